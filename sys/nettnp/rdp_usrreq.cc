// User requests of RDP sockets (sequenced packets and streams). Each runs at splnet.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "nettnp/rdp.h"
#include "nettnp/tnp_pcb.h"

namespace rk {

namespace {
int rdp_attach(socket* so, int, proc*) {
    SplGuard g(splnet);
    if (sototcb(so) != nullptr) return EINVAL;
    if (so->so_cred != nullptr && so->so_cred->cr_uid != 0) return EACCES;
    if (int error = tcb_attach(so, TNP_PROTO_RDP)) return error;
    rdp_conn_init(sototcb(so)->tcb_conn, sototcb(so));
    rdp_hpri_start();
    return 0;
}

int rdp_bind(socket* so, sockaddr* nam, proc*) {
    SplGuard g(splnet);
    tcb* t = sototcb(so);
    if (t == nullptr) return EINVAL;
    if (int error = tnp_sockaddr_check(nam)) return error;
    if (int error = tcb_bind(t, reinterpret_cast<const sockaddr_tnp*>(nam))) return error;
    t->tcb_conn->rc_lport = t->tcb_laddr.stnp_port;
    return 0;
}

int rdp_connect(socket* so, sockaddr* nam, proc*) {
    SplGuard g(splnet);
    tcb* t = sototcb(so);
    if (t == nullptr) return EINVAL;
    if (so->so_state & SS_ISCONNECTED) return EISCONN;
    if (int error = tnp_sockaddr_check(nam)) return error;
    auto* a = reinterpret_cast<const sockaddr_tnp*>(nam);
    // Address 0 stands for "no peer" in the lookups; a connection to it would act as a listener.
    if (a->stnp_addr == 0) return EADDRNOTAVAIL;
    if (t->tcb_conn->rc_state != rdp_state::closed) return EINVAL;
    if (int error = tcb_connect(t, a)) return error;
    t->tcb_conn->rc_lport = t->tcb_laddr.stnp_port;
    t->tcb_conn->rc_fport = t->tcb_faddr.stnp_port;
    rdp_open(t->tcb_conn, RDP_RCVMAX, RDP_SEGSIZE, false);
    return 0;
}

int rdp_listen(socket* so, proc*) {
    SplGuard g(splnet);
    tcb* t = sototcb(so);
    if (t == nullptr) return EINVAL;
    if (t->tcb_conn->rc_state == rdp_state::listen) return 0;
    if (t->tcb_conn->rc_state != rdp_state::closed || t->tcb_faddr.stnp_addr != 0) return EINVAL;
    if (t->tcb_laddr.stnp_port == 0)
        if (int error = tcb_bind(t, nullptr)) return error;
    t->tcb_conn->rc_lport = t->tcb_laddr.stnp_port;
    rdp_open(t->tcb_conn, RDP_RCVMAX, RDP_SEGSIZE, true);
    return 0;
}

int rdp_send(socket* so, int, mbuf* m, sockaddr*, mbuf* control, proc*) {
    if (control != nullptr) m_freem(control);
    SplGuard g(splnet);
    tcb* t = sototcb(so);
    if (t == nullptr) {
        m_freem(m);
        return EINVAL;
    }
    if (m == nullptr || m->m_pkthdr.len == 0) {
        m_freem(m);
        return 0;
    }
    if (!(so->so_state & SS_ISCONNECTED)) {
        log(LOG_ERR, "rdp_usr_send(): can't send on disconnected socket\n");
        m_freem(m);
        return ENOTCONN;
    }
    sbappendrecord(&so->so_snd, m);
    return rdp_output(t);
}

int rdp_disconnect(socket* so) {
    SplGuard g(splnet);
    tcb* t = sototcb(so);
    if (t == nullptr) return EINVAL;
    if (!(so->so_state & SS_ISCONNECTED)) return ENOTCONN;
    rdp_close(t->tcb_conn);
    (void)tcb_disconnect(t);
    t->tcb_laddr = {};
    soisdisconnected(so);
    return 0;
}

int rdp_shutdown(socket* so) {
    SplGuard g(splnet);
    tcb* t = sototcb(so);
    if (t == nullptr) return EINVAL;
    socantsendmore(so);
    rdp_close(t->tcb_conn);
    return 0;
}

int rdp_abort(socket* so) {
    SplGuard g(splnet);
    tcb* t = sototcb(so);
    if (t == nullptr) return EINVAL;
    rdp_close(t->tcb_conn);
    soisdisconnected(so);
    tcb_detach(t);
    return 0;
}

int rdp_detach(socket* so) {
    SplGuard g(splnet);
    tcb* t = sototcb(so);
    if (t == nullptr) return EINVAL;
    rdp_close(t->tcb_conn);
    tcb_detach(t);
    return 0;
}

int rdp_peeraddr(socket* so, sockaddr** nam) {
    tcb* t = sototcb(so);
    if (t == nullptr) return EINVAL;
    *nam = tcb_getaddr(&t->tcb_faddr);
    return 0;
}

int rdp_sockaddr(socket* so, sockaddr** nam) {
    tcb* t = sototcb(so);
    if (t == nullptr) return EINVAL;
    *nam = tcb_getaddr(&t->tcb_laddr);
    return 0;
}

int rdp_control(socket* so, u_long, caddr_t, void*, proc*) { return sototcb(so) ? EOPNOTSUPP : EINVAL; }
int rdp_sense(socket* so, stat*) { return sototcb(so) ? EOPNOTSUPP : EINVAL; }
}  // namespace

pr_usrreqs rdp_usrreqs = {
    rdp_abort, rdp_peeraddr, rdp_attach, rdp_bind, rdp_connect, pru_connect2_notsupp,
    rdp_control, rdp_detach, rdp_disconnect, rdp_listen, rdp_peeraddr,
    pru_rcvd_notsupp, pru_rcvoob_notsupp, rdp_send, rdp_sense, rdp_shutdown, rdp_sockaddr,
    sosend, soreceive, sopoll, nullptr,
};

}  // namespace rk
