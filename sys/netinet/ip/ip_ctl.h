// Protocol control commands that ICMP input hands to the transports, the error each means to
// the sockets it reaches, and the record that comes with a command.
#pragma once

#include "kern/types.h"

namespace rk {

struct ip;
struct rtb;

enum : int {
    PRC_IFDOWN = 0,
    PRC_ROUTEDEAD = 1,
    PRC_IFUP = 2,
    PRC_QUENCH2 = 3,
    PRC_QUENCH = 4,
    PRC_MSGSIZE = 5,
    PRC_HOSTDEAD = 6,
    PRC_HOSTUNREACH = 7,
    PRC_UNREACH_NET = 8,
    PRC_UNREACH_HOST = 9,
    PRC_UNREACH_PROTOCOL = 10,
    PRC_UNREACH_PORT = 11,
    PRC_UNREACH_NEEDFRAG = 12,
    PRC_UNREACH_SRCFAIL = 13,
    PRC_REDIRECT_NET = 14,
    PRC_REDIRECT_HOST = 15,
    PRC_REDIRECT_TOSNET = 16,
    PRC_REDIRECT_TOSHOST = 17,
    PRC_TIMXCEED_INTRANS = 18,
    PRC_TIMXCEED_REASS = 19,
    PRC_PARAMPROB = 20,
    PRC_NCMDS = 21,
};
constexpr bool prc_is_redirect(int cmd) { return cmd >= PRC_REDIRECT_NET && cmd <= PRC_REDIRECT_TOSHOST; }

extern const uint8_t inetctlerrmap[PRC_NCMDS];

// What ICMP input passes with a command: the quoted header (or null), the table, next-hop MTU.
struct ip_ctlparam {
    const ip* icp_ip;
    rtb* icp_table;
    uint16_t icp_mtu;
};

}  // namespace rk
