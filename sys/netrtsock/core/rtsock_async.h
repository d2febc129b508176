// Asynchronous routing sockets: a socket switched to ROUTE_ASYNC_MODE is a replication
// client instead of a listener and receives the replicated state when its owner reads.
#pragma once

#include "kern/support/container_of.h"
#include "kern/types.h"
#include "netrtsock/core/rtsock.h"

namespace rk {

struct mbuf;
struct ifstate_handle;
struct ifstate;
struct socket;

enum : uint32_t {
    RTS_ASYNC_IFSTATE = 0x1,
    RTS_ASYNC_SUPPRESS_DEL = 0x2,
    RTS_ASYNC_TRACE = 0x4,
    RTS_ASYNC_NEED_RESYNC = 0x8,
};

// The control block whose client field `owner` is.
inline rtcb* rtcb_of_owner(void* owner) {
    return container_of(static_cast<rts_ifs_client**>(owner), &rtcb::rtcb_client);
}

// Routing-domain start-up: listener groups and client type 0.
void rts_init();
[[nodiscard]] int rts_setasyncmode(rtcb* cb, uint32_t mode);
[[nodiscard]] int rts_setasyncflags(rtcb* cb, uint32_t flags, uint32_t mode);
// Delivers a replication message to the socket: 0, or ENOBUFS (the caller frees it).
[[nodiscard]] int rts_inputifstate(mbuf* m, ifstate_handle* h, rtcb* cb);
// A built replication message (null: ENOBUFS) to the socket of the client `owner`; freed when
// the socket cannot take it.
int rts_deliver_ifstate(void* owner, ifstate_handle* h, mbuf* m);
// The read side: adds at most one replication message to the receive buffer.
void rts_async_fill(rtcb* cb);
// Whether an asynchronous socket has a replication message to read.
bool rts_async_ready(rtcb* cb);
// The replication entry a routing socket's client is positioned on, or null when the
// socket has no client or nothing waits; the read event filter asks it.
ifstate* rts_ifstate_ready(const socket* so);

}  // namespace rk
