// The internet domain and its protocol switch: UDP, TCP, and raw IP for every protocol
// without an entry of its own.
#include "ipc/socket/domain.h"
#include "ipc/socket/socket.h"
#include "kern/af.h"
#include "kern/sysctl/sysctl.h"
#include "netinet/mcast/igmp.h"
#include "netinet/ip/in.h"
#include "netinet/ip/in_rttable.h"
#include "netinet/icmp/ip_icmp.h"
#include "netinet/ip/ip_var.h"
#include "netinet/raw/raw_ip.h"
#include "netinet/tcp/tcp_var.h"
#include "netinet/udp/udp_var.h"

namespace rk {

extern domain inetdomain;
uint8_t ip_protox[256];

namespace {
constexpr uint16_t kRawFlags = PR_ATOMIC | PR_ADDR;

constexpr protosw none(int16_t type, int16_t proto, uint16_t flags) {
    return {type, &inetdomain, proto, flags, nullptr, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, &nousrreqs};
}
constexpr protosw raw(int16_t proto) {
    return {SOCK_RAW, &inetdomain, proto, kRawFlags, rip_input_hook, nullptr, nullptr, rip_ctloutput,
            nullptr, nullptr, nullptr, nullptr, nullptr, &rip_usrreqs};
}
constexpr int kRawDefault = 7;  // the entry of every protocol without one

// IP itself: no sockets, but reassembly's timer and drain run through this entry.
constexpr protosw ipsw() {
    protosw p = none(0, IPPROTO_IP, 0);
    p.pr_slowtimo = ip_slowtimo;
    p.pr_drain = ip_drain;
    return p;
}

// ICMP is handled by the kernel first and reaches raw sockets from there.
void icmp_input_hook(mbuf* m, int hlen) { icmp_input(m, hlen, IPPROTO_ICMP); }
constexpr protosw icmp() {
    protosw p = raw(IPPROTO_ICMP);
    p.pr_input = icmp_input_hook;
    return p;
}
// IGMP keeps the router's own memberships and hands every message on to raw sockets.
constexpr protosw igmpsw() {
    protosw p = raw(IPPROTO_IGMP);
    p.pr_input = igmp_input;
    p.pr_init = igmp_init;
    return p;
}
}  // namespace

protosw inetsw[] = {
    ipsw(),
    {SOCK_DGRAM, &inetdomain, IPPROTO_UDP, PR_ATOMIC | PR_ADDR, udp_input, nullptr, udp_ctlinput,
     udp_ctloutput, nullptr, udp_init, nullptr, nullptr, nullptr, &udp_usrreqs},
    {SOCK_STREAM, &inetdomain, IPPROTO_TCP, PR_CONNREQUIRED | PR_WANTRCVD | PR_IMPLOPCL, tcp_input, nullptr,
     tcp_ctlinput, tcp_ctloutput, nullptr, tcp_init, nullptr, tcp_slowtimo, tcp_drain, &tcp_usrreqs},
    raw(IPPROTO_RAW),
    icmp(),
    igmpsw(),
    raw(46),  // RSVP
    raw(0),   // any other protocol
};
static_assert(sizeof inetsw / sizeof inetsw[0] == kRawDefault + 1);

// ip_init builds the dispatch table again at the family's start-up; this one serves the
// host builds, which add the domain without it.
static void in_proto_init() {
    (void)ip_protox_init();
    rip_init();
}

SYSCTL_NODE(_net, AF_INET, inet, CTLFLAG_RW, 0);
SYSCTL_NODE(_net_inet, IPPROTO_IP, ip, CTLFLAG_RW, 0);

domain inetdomain = {AF_INET, "internet", in_proto_init, nullptr, nullptr, inetsw,
                     inetsw + sizeof inetsw / sizeof inetsw[0], nullptr, nullptr, 32, 16};

}  // namespace rk
