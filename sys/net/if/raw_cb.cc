// The generic raw protocol: the control-block list, input delivery and the user requests.
// Blocks are linked and unlinked at process level, at splnet so that input never sees a
// half-linked block.
#include "net/if/raw_cb.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

rawcb_head rawcb_list;
u_long raw_sendspace = RAW_SENDSPACE;
u_long raw_recvspace = RAW_RECVSPACE;

// ARP's network interrupt is registered by ARP's own start-up: the interface layer does not
// reach into IPv4.
void raw_init() { rawcb_list.init(); }

void raw_ctlinput(int, sockaddr*, void*) {}

int raw_attach(socket* so, int proto) {
    rawcb* rp = sotorawcb(so);
    if (rp == nullptr) return ENOBUFS;
    if (int err = soreserve(so, raw_sendspace, raw_recvspace)) return err;
    rp->rcb_socket = so;
    rp->rcb_proto.sp_family = static_cast<uint16_t>(so->so_proto->pr_domain->dom_family);
    rp->rcb_proto.sp_protocol = static_cast<uint16_t>(proto);
    SplGuard g(splnet);
    rawcb_list.insert_head(rp);
    return 0;
}

void raw_detach(rawcb* rp) {
    socket* so = rp->rcb_socket;
    so->so_pcb = nullptr;
    {
        SplGuard g(splnet);
        rawcb_list.remove(rp);
    }
    sofree(so);
    free(rp, M_PCB);
}

void raw_disconnect(rawcb* rp) {
    if (rp->rcb_socket->so_state & SS_NOFDREF) raw_detach(rp);
}

namespace {

bool same_addr(const sockaddr* mine, const sockaddr* other) {
    return other != nullptr && memcmp(mine, other, mine->sa_len) == 0;
}

bool matches(const rawcb* rp, const sockproto* proto, const sockaddr* src, const sockaddr* dst) {
    if (rp->rcb_proto.sp_family != proto->sp_family) return false;
    if (rp->rcb_proto.sp_protocol != 0 && rp->rcb_proto.sp_protocol != proto->sp_protocol) return false;
    if (rp->rcb_laddr != nullptr && !same_addr(rp->rcb_laddr, dst)) return false;
    if (rp->rcb_faddr != nullptr && !same_addr(rp->rcb_faddr, src)) return false;
    return true;
}

void deliver(socket* so, const sockaddr* src, mbuf* m) {
    if (sbappendaddr(&so->so_rcv, src, m, nullptr) == 0) {
        m_freem(m);
        return;
    }
    sorwakeup(so);
}

}  // namespace

void raw_input(mbuf* m, const sockproto* proto, const sockaddr* src, const sockaddr* dst) {
    socket* last = nullptr;
    for (rawcb* rp = rawcb_list.first(); rp != nullptr; rp = rawcb_head::next(rp)) {
        if (!matches(rp, proto, src, dst)) continue;
        if (last != nullptr) {
            if (mbuf* n = m_copym(m, 0, M_COPYALL, M_DONTWAIT)) deliver(last, src, n);
        }
        last = rp->rcb_socket;
    }
    if (last != nullptr) deliver(last, src, m);
    else m_freem(m);
}

namespace {

int raw_usr_abort(socket* so) {
    rawcb* rp = sotorawcb(so);
    if (rp == nullptr) return EINVAL;
    // Marked first: a socket without its file is gone once the block is.
    soisdisconnected(so);
    raw_disconnect(rp);
    return 0;
}

int raw_usr_attach(socket* so, int proto, proc*) {
    if (sotorawcb(so) == nullptr) return EINVAL;
    if (so->so_cred == nullptr || so->so_cred->cr_uid != 0) return EACCES;
    return raw_attach(so, proto);
}

// Detaches whether or not connected: a refused detach would leave a closed socket behind.
int raw_usr_detach(socket* so) {
    rawcb* rp = sotorawcb(so);
    if (rp == nullptr) return EINVAL;
    raw_detach(rp);
    return 0;
}

int raw_usr_disconnect(socket* so) {
    rawcb* rp = sotorawcb(so);
    if (rp == nullptr) return EINVAL;
    if (rp->rcb_faddr == nullptr) return ENOTCONN;
    soisdisconnected(so);
    raw_disconnect(rp);
    return 0;
}

int raw_usr_peeraddr(socket* so, sockaddr** nam) {
    rawcb* rp = sotorawcb(so);
    if (rp == nullptr) return EINVAL;
    if (rp->rcb_faddr == nullptr) return ENOTCONN;
    *nam = dup_sockaddr(rp->rcb_faddr, 1);
    return 0;
}

int raw_usr_send(socket* so, int, mbuf* m, sockaddr* nam, mbuf* control, proc*) {
    rawcb* rp = sotorawcb(so);
    int err = 0;
    if (control != nullptr) err = EOPNOTSUPP;
    else if (rp == nullptr) err = EINVAL;
    else if (nam != nullptr && rp->rcb_faddr != nullptr) err = EISCONN;
    else if (nam == nullptr && rp->rcb_faddr == nullptr) err = ENOTCONN;
    else if (so->so_proto->pr_output == nullptr) err = EOPNOTSUPP;
    if (control != nullptr) m_freem(control);
    if (err != 0) {
        m_freem(m);
        return err;
    }
    if (nam == nullptr) return so->so_proto->pr_output(m, so);
    rp->rcb_faddr = nam;  // for this send only
    err = so->so_proto->pr_output(m, so);
    rp->rcb_faddr = nullptr;
    return err;
}

int raw_usr_sense(socket* so, stat*) { return sotorawcb(so) != nullptr ? 0 : EINVAL; }

int raw_usr_shutdown(socket* so) {
    if (sotorawcb(so) == nullptr) return EINVAL;
    socantsendmore(so);
    return 0;
}

int raw_usr_bind(socket*, sockaddr*, proc*) { return EOPNOTSUPP; }
int raw_usr_sockaddr(socket*, sockaddr**) { return EOPNOTSUPP; }

}  // namespace

pr_usrreqs raw_usrreqs = {
    raw_usr_abort, pru_accept_notsupp, raw_usr_attach, raw_usr_bind, pru_connect_notsupp,
    pru_connect2_notsupp, pru_control_notsupp, raw_usr_detach, raw_usr_disconnect,
    pru_listen_notsupp, raw_usr_peeraddr, pru_rcvd_notsupp, pru_rcvoob_notsupp, raw_usr_send,
    raw_usr_sense, raw_usr_shutdown, raw_usr_sockaddr, sosend, soreceive, sopoll,
};

}  // namespace rk
