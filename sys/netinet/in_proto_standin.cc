// Stand-in until the IPv4 protocols land: the "internet" domain's entries without their
// protocols (socket() of them gives EPROTONOSUPPORT) and without the route-table attach.
#include "ipc/domain.h"
#include "ipc/socket.h"
#include "kern/af.h"
#include "kern/sysctl/sysctl.h"

namespace rk {

extern domain inetdomain;

namespace {
constexpr int16_t IPPROTO_IP = 0, IPPROTO_ICMP = 1, IPPROTO_IGMP = 2, IPPROTO_TCP = 6,
                  IPPROTO_UDP = 17, IPPROTO_RSVP = 46, IPPROTO_RAW = 255;
constexpr uint16_t kRawFlags = PR_ATOMIC | PR_ADDR;

constexpr protosw entry(int16_t type, int16_t proto, uint16_t flags) {
    return {type, &inetdomain, proto, flags, nullptr, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, &nousrreqs};
}
}  // namespace

static protosw inetsw[] = {
    entry(0, IPPROTO_IP, 0),  // placeholder: IP itself
    entry(SOCK_DGRAM, IPPROTO_UDP, PR_ATOMIC | PR_ADDR),
    entry(SOCK_STREAM, IPPROTO_TCP, PR_CONNREQUIRED | PR_WANTRCVD | PR_IMPLOPCL),
    entry(SOCK_RAW, IPPROTO_RAW, kRawFlags),
    entry(SOCK_RAW, IPPROTO_ICMP, kRawFlags),
    entry(SOCK_RAW, IPPROTO_IGMP, kRawFlags),
    entry(SOCK_RAW, IPPROTO_RSVP, kRawFlags),
    entry(SOCK_RAW, 0, kRawFlags),  // any other protocol
};

SYSCTL_NODE(_net, AF_INET, inet, CTLFLAG_RW, 0);
SYSCTL_NODE(_net_inet, IPPROTO_IP, ip, CTLFLAG_RW, 0);

domain inetdomain = {AF_INET, "internet", nullptr, nullptr, nullptr, inetsw,
                     inetsw + sizeof inetsw / sizeof inetsw[0], nullptr, nullptr, 32, 16};

}  // namespace rk
