// The "tnp" domain (family 34) and its protocol switch: raw control messages, RDP as
// sequenced packets and as a stream, datagrams, and the default raw entry.
#include "ipc/socket/domain.h"
#include "ipc/socket/socket.h"
#include "kern/af.h"
#include "nettnp/rdp.h"
#include "nettnp/tnp_ether.h"

namespace rk {

extern domain tnpdomain;
extern pr_usrreqs tnp_usrreqs;

namespace {
constexpr protosw plain(int16_t type, int16_t proto, uint16_t flags) {
    return {type, &tnpdomain, proto, flags, nullptr, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, &tnp_usrreqs};
}
// Both RDP entries carry the timer hooks, so each hook runs twice per period.
constexpr protosw rdp(int16_t type, int16_t proto, uint16_t flags) {
    return {type, &tnpdomain, proto, flags, nullptr, nullptr, nullptr, nullptr, nullptr,
            rdp_init, rdp_fasttimo, rdp_slowtimo, nullptr, &rdp_usrreqs};
}
constexpr uint16_t kRdpFlags = PR_CONNREQUIRED | PR_WANTRCVD | PR_IMPLOPCL;
}  // namespace

static protosw tnpsw[] = {
    plain(SOCK_RAW, 2, PR_ATOMIC | PR_ADDR),
    rdp(SOCK_SEQPACKET, 3, PR_ATOMIC | kRdpFlags),
    rdp(SOCK_STREAM, 6, kRdpFlags),
    plain(SOCK_DGRAM, 4, PR_ATOMIC | PR_ADDR),
    plain(SOCK_RAW, 0, PR_ATOMIC | PR_ADDR),
};

domain tnpdomain = {AF_TNP, "tnp", tnp_init, nullptr, nullptr, tnpsw,
                    tnpsw + sizeof tnpsw / sizeof tnpsw[0], nullptr, nullptr, 0, 0};

}  // namespace rk
