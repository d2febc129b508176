// User requests of the transport's datagram and raw sockets.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "nettnp/tnp_hdr.h"
#include "nettnp/tnp_pcb.h"

namespace rk {

namespace {
int tnp_abort(socket* so) {
    tcb* t = sototcb(so);
    if (t == nullptr) return EINVAL;
    tcb_detach(t);
    soisdisconnected(so);
    return 0;
}

int tnp_peer(socket* so, sockaddr** nam) {
    tcb* t = sototcb(so);
    if (t == nullptr) return EINVAL;
    if (!(so->so_state & SS_ISCONNECTED)) return ENOTCONN;
    *nam = tcb_getaddr(&t->tcb_faddr);
    return 0;
}

int tnp_accept(socket* so, sockaddr** nam) {
    tcb* t = sototcb(so);
    if (t == nullptr) return EINVAL;
    *nam = tcb_getaddr(&t->tcb_faddr);
    return 0;
}

int tnp_attach(socket* so, int proto, proc* p) {
    if (sototcb(so) != nullptr) return EINVAL;
    if (so->so_type == SOCK_RAW) {
        if (p != nullptr)
            if (int error = suser(p)) return error;
        // The protocol becomes the type of every frame sent: only types that may be sent.
        if (proto < 0 || proto > TNP_TYPE_MAX) return EPROTONOSUPPORT;
    }
    return tcb_attach(so, proto);
}

int tnp_bind(socket* so, sockaddr* nam, proc*) {
    tcb* t = sototcb(so);
    if (t == nullptr || so->so_type == SOCK_RAW) return EINVAL;
    if (int error = tnp_sockaddr_check(nam)) return error;
    SplGuard g(splnet);
    return tcb_bind(t, reinterpret_cast<const sockaddr_tnp*>(nam));
}

int tnp_connect(socket* so, sockaddr* nam, proc*) {
    tcb* t = sototcb(so);
    if (t == nullptr || so->so_type == SOCK_RAW) return EINVAL;
    if (int error = tnp_sockaddr_check(nam)) return error;
    SplGuard g(splnet);
    return tcb_connect(t, reinterpret_cast<const sockaddr_tnp*>(nam));
}

int tnp_detach(socket* so) {
    tcb* t = sototcb(so);
    if (t == nullptr) return EINVAL;
    tcb_detach(t);
    return 0;
}

int tnp_disconnect(socket* so) {
    tcb* t = sototcb(so);
    if (t == nullptr || so->so_type == SOCK_RAW) return EINVAL;
    SplGuard g(splnet);
    if (int error = tcb_disconnect(t)) return error;
    // Still usable: only the peer is forgotten.
    so->so_state &= ~SS_ISCONNECTED;
    return 0;
}

int tnp_notsupp_control(socket* so, u_long, caddr_t, void*, proc*) { return sototcb(so) ? EOPNOTSUPP : EINVAL; }
int tnp_notsupp_listen(socket* so, proc*) { return sototcb(so) ? EOPNOTSUPP : EINVAL; }
int tnp_notsupp_rcvd(socket* so, int) { return sototcb(so) ? EOPNOTSUPP : EINVAL; }
int tnp_notsupp_rcvoob(socket* so, mbuf*, int) { return sototcb(so) ? EOPNOTSUPP : EINVAL; }

// With an address the socket is connected for this send only: the peer is set and put back
// without touching the socket's state.
int tnp_send(socket* so, int, mbuf* m, sockaddr* nam, mbuf* control, proc*) {
    if (control != nullptr) m_freem(control);
    tcb* t = sototcb(so);
    int error = 0;
    if (t == nullptr) error = EINVAL;
    else if (nam != nullptr && (error = tnp_sockaddr_check(nam)) == 0 && (so->so_state & SS_ISCONNECTED))
        error = EISCONN;
    else if (nam == nullptr && !(so->so_state & SS_ISCONNECTED))
        error = ENOTCONN;
    if (error != 0) {
        m_freem(m);
        return error;
    }
    SplGuard g(splnet);
    sockaddr_tnp saved = t->tcb_faddr;
    if (nam != nullptr) {
        auto* a = reinterpret_cast<const sockaddr_tnp*>(nam);
        t->tcb_faddr = {sizeof(sockaddr_tnp), a->stnp_family, a->stnp_port, a->stnp_addr};
    }
    error = tcb_output(t, m);
    t->tcb_faddr = saved;
    return error;
}

int tnp_sense(socket* so, stat*) { return sototcb(so) ? 0 : EINVAL; }

int tnp_shutdown(socket* so) {
    if (sototcb(so) == nullptr) return EINVAL;
    socantsendmore(so);
    return 0;
}

int tnp_sockaddr(socket* so, sockaddr** nam) {
    tcb* t = sototcb(so);
    if (t == nullptr || t->tcb_laddr.stnp_len == 0) return EINVAL;
    *nam = tcb_getaddr(&t->tcb_laddr);
    return 0;
}
}  // namespace

pr_usrreqs tnp_usrreqs = {
    tnp_abort, tnp_accept, tnp_attach, tnp_bind, tnp_connect, pru_connect2_notsupp,
    tnp_notsupp_control, tnp_detach, tnp_disconnect, tnp_notsupp_listen, tnp_peer,
    tnp_notsupp_rcvd, tnp_notsupp_rcvoob, tnp_send, tnp_sense, tnp_shutdown, tnp_sockaddr,
    sosend, soreceive, sopoll, nullptr,
};

}  // namespace rk
