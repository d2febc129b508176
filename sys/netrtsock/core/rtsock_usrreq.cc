// Routing-socket control blocks and options: attach and detach, and the options of level
// 17 through which a socket listens, numbers its reports, names itself and turns into a
// replication client. Shared lists change at splnet.
#include "kern/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"
#include "net/nexthop/rnh_kinds.h"
#include "net/route/route.h"
#include "netrtsock/core/rtsock_async.h"
#include "netrtsock/msg/rtsock_ifmulti.h"
#include "netrtsock/core/rtsock_listen.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/core/rtsock_usrreq.h"

namespace rk {

rtcb* routecb_list;
uint32_t rts_sendspace = 32768;
uint32_t rts_recvspace = 32768;

int rts_attach(socket* so, int proto, uint32_t pid, bool superuser) {
    if (so->so_pcb != nullptr) panic("rts_usrreq PRU_ATTACH");
    auto* cb = static_cast<rtcb*>(malloc(sizeof(rtcb), M_PCB, M_WAITOK | M_ZERO));
    if (cb == nullptr) return ENOBUFS;
    cb->rtcb_socket = so;
    cb->rtcb_pid = pid;
    cb->rtcb_family = static_cast<uint8_t>(proto);
    cb->rtcb_rtsid = RTS_ID_DEFAULT;
    cb->rtcb_perms = RTS_SLAVE_DEFAULT;
    cb->rtcb_flags = superuser ? ROUTE_F_SUPERUSER : 0;
    SplGuard g(splnet);
    if (int error = soreserve(so, rts_sendspace, rts_recvspace)) {
        free(cb, M_PCB);
        return error;
    }
    so->so_pcb = cb;
    rtcb** tail = &routecb_list;
    while (*tail != nullptr) tail = &(*tail)->rtcb_next;
    *tail = cb;
    return 0;
}

int rts_detach(socket* so) {
    auto* cb = static_cast<rtcb*>(so->so_pcb);
    if (cb == nullptr) return EINVAL;
    (void)rts_setasyncmode(cb, 0);
    (void)rts_setflags(cb, 0);
    rts_delifmulti(cb);
    if (cb->rtcb_pending_filter != nullptr) free(cb->rtcb_pending_filter, M_IPFW);
    rtcb_delete_allroutes(cb);
    SplGuard g(splnet);
    if (cb->rtcb_stats != nullptr) free(cb->rtcb_stats, M_IFSTAT);
    so->so_pcb = nullptr;
    for (rtcb** p = &routecb_list; *p != nullptr; p = &(*p)->rtcb_next)
        if (*p == cb) {
            *p = cb->rtcb_next;
            break;
        }
    free(cb, M_PCB);
    return 0;
}

int rtcb_add_route(rtcb* cb, rt* r, rtb* t) {
    if (r == nullptr || t == nullptr) return EINVAL;
    SplGuard g(splnet);
    for (rtcb_route* h = cb->rtcb_routes; h != nullptr; h = h->next)
        if (h->route == r) return EEXIST;
    auto* h = static_cast<rtcb_route*>(malloc(sizeof(rtcb_route), M_RTABLE, M_NOWAIT | M_ZERO));
    if (h == nullptr) return ENOMEM;
    h->route = r;
    h->table = t;
    h->next = cb->rtcb_routes;
    h->prevp = &cb->rtcb_routes;
    if (h->next != nullptr) h->next->prevp = &h->next;
    cb->rtcb_routes = h;
    return 0;
}

static void forget(rtcb_route* h) {
    *h->prevp = h->next;
    if (h->next != nullptr) h->next->prevp = h->prevp;
    free(h, M_RTABLE);
}

void rtcb_delete_route(rtcb* cb, const rt* r) {
    SplGuard g(splnet);
    for (rtcb_route* h = cb->rtcb_routes; h != nullptr; h = h->next)
        if (h->route == r) {
            forget(h);
            return;
        }
}

void rtcb_delete_allroutes(rtcb* cb) {
    SplGuard g(splnet);
    while (rtcb_route* h = cb->rtcb_routes) {
        rt* r = h->route;
        rtb* t = h->table;
        forget(h);
        // The next hop may outlive its route (held elsewhere): it must not call a socket
        // that is gone.
        if (r->rt_nh != nullptr && r->rt_nh->rnh_type == RNH_RESOLVE) {
            auto* res = reinterpret_cast<rnh_resolve*>(r->rt_nh);
            if (res->rnhr_cookie == cb) res->rnhr_callback = nullptr;
        }
        rtr_delete(t, r);
    }
}

int rts_setslavemode(rtcb* cb, uint32_t mode) {
    if (mode != 12 && mode != RTS_SLAVE_DEFAULT && mode != 15) return EINVAL;
    cb->rtcb_perms = mode;
    return 0;
}

// As for requests: the socket's bit, and the setting process must still be root.
static bool superuser(const rtcb* cb, const sockopt* sopt) {
    return (cb->rtcb_flags & ROUTE_F_SUPERUSER) != 0 && (sopt->sopt_p == nullptr || suser(sopt->sopt_p) == 0);
}

// Option values of fixed size: copy in exactly, or refuse.
template <typename T>
static int copy_in(sockopt* sopt, T* v) {
    return sooptcopyin(sopt, v, sizeof *v, sizeof *v);
}

static int set_option(rtcb* cb, sockopt* sopt) {
    uint32_t u = 0;
    uint8_t id = 0;
    uint64_t mask = 0;
    int err = 0;
    switch (sopt->sopt_name) {
    case ROUTE_FLAGS:
        return (err = copy_in(sopt, &u)) != 0 ? err : rts_setflags(cb, u);
    case ROUTE_IFFILTER:  // {u16 index, u16 on}
        if ((err = copy_in(sopt, &u)) != 0) return err;
        return cb->rtcb_family == 0 ? EPROTOTYPE : rts_setifmulti(cb, u & 0xffff, u >> 16);
    case ROUTE_SEQ:
        if ((err = copy_in(sopt, &u)) == 0) cb->rtcb_seq = u - 1;
        return err;
    case ROUTE_RTSID:
        if ((err = copy_in(sopt, &id)) != 0) return err;
        // 0 and 1 are the origins "own process" and "kernel": nobody else may pose as them.
        if (id <= RTS_ORIGIN_KERNEL && !superuser(cb, sopt)) return EPERM;
        cb->rtcb_rtsid = id;
        return 0;
    case ROUTE_OWNMASK:
        if ((err = copy_in(sopt, &mask)) == 0) cb->rtcb_ownmask = mask;
        return err;
    case ROUTE_ASYNC_MODE:
        if ((err = copy_in(sopt, &u)) != 0) return err;
        // A client pins entries and indexes until it reads them.
        if (u != 0 && !superuser(cb, sopt)) return EPERM;
        return rts_setasyncmode(cb, u);
    case ROUTE_SLAVE_MODE:
        if ((err = copy_in(sopt, &u)) != 0) return err;
        return superuser(cb, sopt) ? rts_setslavemode(cb, u) : EPERM;
    default:
        return ENOPROTOOPT;
    }
}

static int get_option(rtcb* cb, sockopt* sopt) {
    uint32_t u;
    switch (sopt->sopt_name) {
    case ROUTE_FLAGS: u = cb->rtcb_flags; return sooptcopyout(sopt, &u, sizeof u);
    case ROUTE_SEQ: u = cb->rtcb_seq + 1; return sooptcopyout(sopt, &u, sizeof u);
    case ROUTE_RTSID: return sooptcopyout(sopt, &cb->rtcb_rtsid, 1);
    case ROUTE_VERSIONS: return sooptcopyout(sopt, rts_versions, sizeof rts_versions);
    case ROUTE_OWNMASK: return sooptcopyout(sopt, &cb->rtcb_ownmask, sizeof cb->rtcb_ownmask);
    case ROUTE_ASYNC_MODE: u = cb->rtcb_async; return sooptcopyout(sopt, &u, sizeof u);
    default: return ENOPROTOOPT;
    }
}

int rts_ctloutput(socket* so, sockopt* sopt) {
    auto* cb = static_cast<rtcb*>(so->so_pcb);
    if (sopt->sopt_level != RTS_SOL_ROUTE || cb == nullptr) return EINVAL;
    if (sopt->sopt_dir == SOPT_SET) return set_option(cb, sopt);
    if (sopt->sopt_dir == SOPT_GET) return get_option(cb, sopt);
    return 0;
}

}  // namespace rk
