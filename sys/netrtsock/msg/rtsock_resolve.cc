// The resolve request (type 11): a resolve route's next hop asks the daemon that added the
// route for a host it cannot place, and tells it when the route is deleted by a request.
// Runs in the forwarding path of the resolve next hop, at splnet; appends to the owner's
// socket directly.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "net/nexthop/rnh.h"
#include "net/nexthop/rnh_kinds.h"
#include "netrtsock/msg/rtsock_rtmsg.h"
#include "netrtsock/msg/rtsock_rtproc.h"
#include "netrtsock/core/rtsock_usrreq.h"

namespace rk {

struct rts_resolvemsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t zero17;
    uint8_t af;       // the receiving socket's family
    uint8_t reserved19;
    uint16_t nhindex;
    uint16_t ifl;     // where the packet arrived
    uint16_t zero24;
    uint16_t bits;    // address length; the address follows
};
static_assert(sizeof(rts_resolvemsg) == 28);
static_assert(offsetof(rts_resolvemsg, af) == 18 && offsetof(rts_resolvemsg, bits) == 26);


int rts_resolve(void* cookie, rnh* nh, u_int ifl, u_int bits, const uint8_t* addr, rt** out) {
    auto* cb = static_cast<rtcb*>(cookie);
    if (addr == nullptr) {
        rtcb_delete_route(cb, nh->rnh_rt);
        return 0;
    }
    if (out != nullptr) *out = nullptr;
    if (bits > RTR_MAX_KEYBYTES * 8) return EINVAL;
    socket* so = cb->rtcb_socket;
    int len = static_cast<int>(sizeof(rts_resolvemsg)) + rts_keybytes(bits);
    SplGuard g(splnet);
    if (so == nullptr || sbspace(&so->so_rcv) < len) return ENOBUFS;
    mbuf* m = rts_getbuf(len, nullptr, M_DONTWAIT);
    if (m == nullptr) return ENOBUFS;
    rts_resolvemsg msg = {};
    msg.h.len = static_cast<uint16_t>(len);
    msg.h.version = rts_version(RTS_MSG_RESOLVE);
    msg.h.type = RTS_MSG_RESOLVE;
    msg.h.seq = ++cb->rtcb_seq;
    msg.h.origin = RTS_ORIGIN_KERNEL;
    msg.h.fixedlen = sizeof msg;
    msg.h.op = RTM_OP_ADD;
    msg.af = cb->rtcb_family;
    msg.nhindex = nh->rnh_index;
    msg.ifl = static_cast<uint16_t>(ifl);
    msg.bits = static_cast<uint16_t>(bits);
    uint8_t key[RTR_MAX_KEYBYTES] = {};
    u_int whole = bits / 8, part = bits % 8;
    memcpy(key, addr, whole);
    if (part != 0) key[whole] = static_cast<uint8_t>(addr[whole] & (0xff << (8 - part)));
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &msg, sizeof msg);
    rts_wput(&w, key, rts_keybytes(bits), false);
    rts_check_put("rts_resolve", len, w.total);
    m->m_flags |= M_EOR;
    sbappendrecord(&so->so_rcv, m);
    sorwakeup(so);
    return 0;
}

}  // namespace rk
