// The internet domain and its protocol switch: UDP, TCP, and raw IP for every protocol
// without an entry of its own.
#include "ipc/domain.h"
#include "ipc/socket.h"
#include "kern/af.h"
#include "kern/sysctl/sysctl.h"
#include "netinet/in.h"
#include "netinet/raw_ip.h"
#include "netinet/tcp_var.h"
#include "netinet/udp_var.h"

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
}  // namespace

protosw inetsw[] = {
    none(0, IPPROTO_IP, 0),  // IP itself
    {SOCK_DGRAM, &inetdomain, IPPROTO_UDP, PR_ATOMIC | PR_ADDR, udp_input, nullptr, udp_ctlinput,
     udp_ctloutput, nullptr, udp_init, nullptr, nullptr, nullptr, &udp_usrreqs},
    {SOCK_STREAM, &inetdomain, IPPROTO_TCP, PR_CONNREQUIRED | PR_WANTRCVD | PR_IMPLOPCL, tcp_input, nullptr,
     tcp_ctlinput, tcp_ctloutput, nullptr, tcp_init, nullptr, tcp_slowtimo, tcp_drain, &tcp_usrreqs},
    raw(IPPROTO_RAW),
    raw(IPPROTO_ICMP),
    raw(IPPROTO_IGMP),
    raw(46),  // RSVP
    raw(0),   // any other protocol
};
static_assert(sizeof inetsw / sizeof inetsw[0] == kRawDefault + 1);

static void in_proto_init() {
    for (auto& x : ip_protox) x = kRawDefault;
    for (int i = 1; i < kRawDefault; i++)
        if (inetsw[i].pr_protocol != IPPROTO_RAW && inetsw[i].pr_input != nullptr)
            ip_protox[inetsw[i].pr_protocol] = static_cast<uint8_t>(i);
    rip_init();
}

SYSCTL_NODE(_net, AF_INET, inet, CTLFLAG_RW, 0);
SYSCTL_NODE(_net_inet, IPPROTO_IP, ip, CTLFLAG_RW, 0);

domain inetdomain = {AF_INET, "internet", in_proto_init, nullptr, nullptr, inetsw,
                     inetsw + sizeof inetsw / sizeof inetsw[0], nullptr, nullptr, 32, 16};

}  // namespace rk
