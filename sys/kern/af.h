// Address-family numbers: the one place they are written.
#pragma once

namespace rk {

enum : int {
    AF_UNSPEC = 0,
    AF_LOCAL = 1,    // local (Unix-domain) sockets
    AF_INET = 2,
    AF_ISO = 7,
    AF_ROUTE = 17,   // the routing socket
    AF_LINK = 18,    // link-level socket addresses
    AF_INET6 = 28,
    AF_MPLS = 33,    // label routes; the tables cross-connects search
    AF_TNP = 34,     // forwarding-engine transport
    AF_CCC = 36,     // circuit cross-connect
    AF_RAWIF = 37,   // raw-interface sockets
    AF_TCC = 42,     // translational cross-connect
    AF_MAX = 46,     // family numbers are 0 to AF_MAX - 1
};

constexpr bool af_valid(int af) { return af >= 1 && af < AF_MAX; }

// Families that take no part in choosing a route table's primary family.
constexpr bool af_no_primary(int af) { return (af >= 38 && af <= 41) || af == 44; }

}  // namespace rk
