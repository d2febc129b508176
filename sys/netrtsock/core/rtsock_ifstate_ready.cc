// Readiness of an asynchronous routing socket for the socket's read event filter, which may
// ask from interrupt level: it only looks, at splnet.
#include "ipc/socket/socketvar.h"
#include "kern/spl.h"
#include "netrtsock/core/rtsock_async.h"
#include "netrtsock/repl/rtsock_ifstate.h"

namespace rk {

ifstate* rts_ifstate_ready(const socket* so) {
    SplGuard g(splnet);
    const auto* cb = static_cast<const rtcb*>(so->so_pcb);
    if (cb == nullptr || cb->rtcb_client == nullptr) return nullptr;
    return cb->rtcb_client->position;
}

}  // namespace rk
