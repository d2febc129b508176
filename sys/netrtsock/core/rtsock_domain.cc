// The route domain and its one protocol: the user requests of routing sockets. Requests run
// in the calling process; shared lists change at splnet.
#include "kern/af.h"
#include "kern/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"
#include "kern/fd/uio.h"
#include "netrtsock/core/rtsock_async.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/core/rtsock_usrreq.h"

namespace rk {

extern domain routedomain;

namespace {

rtcb* cb_of(socket* so) { return static_cast<rtcb*>(so->so_pcb); }

[[noreturn]] int fatal(socket*) { panic("rts_usrreq"); }
[[noreturn]] int fatal_accept(socket*, sockaddr**) { panic("rts_usrreq"); }

// A socket made by the kernel itself (no process) acts with the kernel's rights.
int attach(socket* so, int proto, proc* p) {
    bool root = p == nullptr || suser(p) == 0;
    int error = rts_attach(so, proto, p != nullptr ? static_cast<uint32_t>(p->p_pid) : 0, root);
    if (error == 0) soisconnected(so);
    return error;
}

int detach(socket* so) {
    int error = rts_detach(so);
    if (error == 0) sofree(so);
    return error;
}

int disconnect(socket* so) {
    if (cb_of(so) == nullptr) return EINVAL;
    {
        SplGuard g(splnet);
        soisdisconnected(so);
    }
    if (so->so_state & SS_NOFDREF) return detach(so);
    return 0;
}

int address(socket* so, sockaddr** nam) {
    if (cb_of(so) == nullptr) return EINVAL;
    const sockaddr route = {2, AF_ROUTE, {}};
    *nam = dup_sockaddr(&route, 1);
    return *nam != nullptr ? 0 : ENOBUFS;
}

// Control data has no meaning here: a request that carries any is refused.
int send(socket* so, int, mbuf* m, sockaddr*, mbuf* control, proc* p) {
    bool refused = cb_of(so) == nullptr || (control != nullptr && control->m_len != 0);
    if (control != nullptr) m_freem(control);
    if (refused) {
        m_freem(m);
        return EINVAL;
    }
    return rts_output(m, so, p);
}

int sense(socket* so, stat*) { return cb_of(so) != nullptr ? 0 : EINVAL; }

int shutdown(socket* so) {
    if (cb_of(so) == nullptr) return EINVAL;
    socantsendmore(so);
    return 0;
}

int refuse_addr(socket*, sockaddr*, proc*) { return EOPNOTSUPP; }
int refuse_control(socket*, u_long, caddr_t, void*, proc*) { return EOPNOTSUPP; }
int refuse_listen(socket*, proc*) { return EOPNOTSUPP; }
int refuse_rcvd(socket*, int) { return EOPNOTSUPP; }
int refuse_rcvoob(socket*, mbuf*, int) { return EOPNOTSUPP; }

// Whether a reader that found nothing buffered may wait for the next replication message.
bool may_wait(const socket* so, const uio* uio, int flags) {
    return uio != nullptr && uio->uio_resid > 0 && !(flags & MSG_DONTWAIT) && !(so->so_state & SS_NBIO) &&
           !(so->so_state & SS_CANTRCVMORE) && so->so_error == 0;
}

}  // namespace

// A replication message is built only when its reader asks: an asynchronous socket adds at
// most one before the socket layer hands out the oldest record. The socket layer's own wait
// would sleep through the replication engine's wake-up (nothing lands in the buffer until a
// read builds it), so an empty asynchronous socket waits here instead.
int rts_usr_receive(socket* so, sockaddr** psa, uio* uio, mbuf** mp0, mbuf** controlp, int* flagsp) {
    rtcb* cb = cb_of(so);
    int flags = flagsp != nullptr ? *flagsp : 0;
    if (cb != nullptr && (so->so_options & SO_ASYNC_IFSTATE)) {
        SplGuard g(splnet);
        for (;;) {
            rts_async_fill(cb);
            if (so->so_rcv.sb_cc != 0 || cb->rtcb_client == nullptr || !(so->so_options & SO_ASYNC_IFSTATE) ||
                !may_wait(so, uio, flags) || rts_async_ready(cb))
                break;
            if (int error = sbwait(&so->so_rcv)) return error;
        }
    }
    return soreceive(so, psa, uio, mp0, controlp, flagsp);
}

int rts_usr_poll(socket* so, int events, cred* cr, proc* p) {
    rtcb* cb = cb_of(so);
    SplGuard g(splnet);
    int ready = 0;
    if (cb != nullptr && rts_async_ready(cb)) ready = events & (POLLIN | POLLRDNORM);
    return ready | sopoll(so, events & ~ready, cr, p);
}

// An asynchronous socket's replication message is built by the read itself.
static bool rts_usr_readable(const socket* so) {
    return (so->so_options & SO_ASYNC_IFSTATE) && rts_ifstate_ready(so) != nullptr;
}

pr_usrreqs rts_usrreqs = {
    fatal, fatal_accept, attach, refuse_addr, refuse_addr, pru_connect2_notsupp, refuse_control, detach,
    disconnect, refuse_listen, address, refuse_rcvd, refuse_rcvoob, send, sense, shutdown, address,
    sosend, rts_usr_receive, rts_usr_poll, rts_usr_readable,
};

static void rts_slowtimo() {}

static protosw routesw[] = {
    {SOCK_SEQPACKET, &routedomain, 0, PR_ATOMIC, nullptr, rts_output, nullptr, rts_ctloutput, nullptr, nullptr,
     nullptr, rts_slowtimo, nullptr, &rts_usrreqs},
};

domain routedomain = {AF_ROUTE, "route", rts_init, nullptr, nullptr, routesw,
                      routesw + sizeof routesw / sizeof routesw[0], nullptr, nullptr, 0, 0};

}  // namespace rk
