// Stand-in until the forwarding-engine transport's sockets land: the "tnp" domain's entries
// without their protocols (socket() of them gives EPROTONOSUPPORT).
#include "ipc/domain.h"
#include "ipc/socket.h"
#include "kern/af.h"

namespace rk {

extern domain tnpdomain;

namespace {
constexpr protosw entry(int16_t type, int16_t proto, uint16_t flags) {
    return {type, &tnpdomain, proto, flags, nullptr, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, &nousrreqs};
}
constexpr uint16_t kRdpFlags = PR_CONNREQUIRED | PR_WANTRCVD | PR_IMPLOPCL;
}  // namespace

static protosw tnpsw[] = {
    entry(SOCK_RAW, 2, PR_ATOMIC | PR_ADDR),
    entry(SOCK_SEQPACKET, 3, PR_ATOMIC | kRdpFlags),
    entry(SOCK_STREAM, 6, kRdpFlags),
    entry(SOCK_DGRAM, 4, PR_ATOMIC | PR_ADDR),
    entry(SOCK_RAW, 0, PR_ATOMIC | PR_ADDR),
};

domain tnpdomain = {AF_TNP, "tnp", nullptr, nullptr, nullptr, tnpsw,
                    tnpsw + sizeof tnpsw / sizeof tnpsw[0], nullptr, nullptr, 0, 0};

}  // namespace rk
