// The local domain and its user requests: what the socket layer asks of a local socket.
// Data written on one end goes straight into the peer's receive buffer; the sender's send
// buffer only carries the back-pressure (its limits shrink as the peer's buffer fills, and
// grow back as the peer reads). Process context at splnet, through the socket layer.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "ipc/local/unpcb.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/resource/resourcevar.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"
#include "net/if/raw_cb.h"
#include "vfs/syscalls/stat.h"

namespace rk {

const sockaddr sun_noname = {sizeof(sockaddr), AF_LOCAL, {}};

namespace {

int uipc_abort(socket* so) {
    unpcb* unp = sotounpcb(so);
    if (unp == nullptr) return EINVAL;
    unp_drop(unp, ECONNABORTED);
    return 0;
}

// The bound name of u, or the unnamed address, as a new copy.
sockaddr* name_of(const unpcb* u) {
    const sockaddr* sa = u != nullptr && u->unp_addr != nullptr ? reinterpret_cast<const sockaddr*>(u->unp_addr)
                                                                : &sun_noname;
    return dup_sockaddr(sa, 1);
}

int uipc_accept(socket* so, sockaddr** nam) {
    unpcb* unp = sotounpcb(so);
    if (unp == nullptr) return EINVAL;
    *nam = name_of(unp->unp_conn);
    return 0;
}

int uipc_attach(socket* so, int, proc*) { return sotounpcb(so) != nullptr ? EISCONN : unp_attach(so); }

int uipc_bind(socket* so, sockaddr* nam, proc* p) {
    unpcb* unp = sotounpcb(so);
    return unp == nullptr ? EINVAL : unp_bind(unp, nam, p);
}

int uipc_connect(socket* so, sockaddr* nam, proc* p) {
    return sotounpcb(so) == nullptr ? EINVAL : unp_connect(so, nam, p);
}

int uipc_connect2(socket* so1, socket* so2) {
    return sotounpcb(so1) == nullptr ? EINVAL : unp_connect2(so1, so2);
}

int uipc_detach(socket* so) {
    unpcb* unp = sotounpcb(so);
    if (unp == nullptr) return EINVAL;
    unp_detach(unp);
    return 0;
}

int uipc_disconnect(socket* so) {
    unpcb* unp = sotounpcb(so);
    if (unp == nullptr) return EINVAL;
    unp_disconnect(unp);
    return 0;
}

int uipc_listen(socket* so, proc*) {
    unpcb* unp = sotounpcb(so);
    return unp == nullptr || unp->unp_vnode == nullptr ? EINVAL : 0;
}

int uipc_peeraddr(socket* so, sockaddr** nam) {
    unpcb* unp = sotounpcb(so);
    if (unp == nullptr) return EINVAL;
    if (unp->unp_conn != nullptr && unp->unp_conn->unp_addr != nullptr)
        *nam = dup_sockaddr(reinterpret_cast<sockaddr*>(unp->unp_conn->unp_addr), 1);
    return 0;
}

// The sender's send limits shrink by the growth of the peer's receive buffer since the last
// accounting (grow back by its shrinking after reads); the charge follows the high-water
// mark without a limit. Unsigned arithmetic: a shrinking buffer is a negative growth.
void account(socket* sender, unpcb* rcvpcb) {
    const sockbuf* rcv = &rcvpcb->unp_socket->so_rcv;
    sockbuf* snd = &sender->so_snd;
    snd->sb_mbmax -= rcv->sb_mbcnt - rcvpcb->unp_mbcnt;
    rcvpcb->unp_mbcnt = rcv->sb_mbcnt;
    uint32_t hiwat = snd->sb_hiwat - (rcv->sb_cc - rcvpcb->unp_cc);
    if (sender->so_cred != nullptr && sender->so_cred->cr_uidinfo != nullptr)
        (void)chgsbsize(sender->so_cred->cr_uidinfo, &snd->sb_hiwat, hiwat, RLIM_INFINITY);
    else
        snd->sb_hiwat = hiwat;
    rcvpcb->unp_cc = rcv->sb_cc;
}

int uipc_rcvd(socket* so, int) {
    unpcb* unp = sotounpcb(so);
    if (unp == nullptr) return EINVAL;
    if (so->so_type == SOCK_DGRAM) panic("uipc_rcvd DGRAM?");
    if (so->so_type != SOCK_STREAM) panic("uipc_rcvd unknown socktype");
    if (unp->unp_conn == nullptr) return 0;
    socket* so2 = unp->unp_conn->unp_socket;
    account(so2, unp);
    sowwakeup(so2);
    return 0;
}

// A datagram to the connected peer, or to addr through a connection made for this send.
int send_dgram(socket* so, mbuf* m, sockaddr* addr, mbuf* control, proc* p, bool* consumed) {
    unpcb* unp = sotounpcb(so);
    if (addr != nullptr) {
        if (unp->unp_conn != nullptr) return EISCONN;
        if (int error = unp_connect(so, addr, p)) return error;
    } else if (unp->unp_conn == nullptr) {
        return ENOTCONN;
    }
    socket* so2 = unp->unp_conn->unp_socket;
    const sockaddr* from = unp->unp_addr != nullptr ? reinterpret_cast<sockaddr*>(unp->unp_addr) : &sun_noname;
    int error = 0;
    if (sbappendaddr(&so2->so_rcv, from, m, control)) {
        *consumed = true;
        sorwakeup(so2);
    } else {
        error = ENOBUFS;
    }
    if (addr != nullptr) unp_disconnect(unp);
    return error;
}

int send_stream(socket* so, mbuf* m, sockaddr* addr, mbuf* control, proc* p, bool* consumed) {
    unpcb* unp = sotounpcb(so);
    if (!(so->so_state & SS_ISCONNECTED)) {
        if (addr == nullptr) return ENOTCONN;
        if (int error = unp_connect(so, addr, p)) return error;
    }
    if (so->so_state & SS_CANTSENDMORE) return EPIPE;
    if (unp->unp_conn == nullptr) panic("uipc_send connected but no connection?");
    socket* so2 = unp->unp_conn->unp_socket;
    if (control != nullptr) {
        // No room for the record: refused rather than lost.
        if (!sbappendcontrol(&so2->so_rcv, m, control)) return ENOBUFS;
    } else {
        sbappend(&so2->so_rcv, m);
    }
    *consumed = true;
    account(so, unp->unp_conn);
    sorwakeup(so2);
    return 0;
}

int uipc_send(socket* so, int flags, mbuf* m, sockaddr* addr, mbuf* control, proc* p) {
    unpcb* unp = sotounpcb(so);
    int error = 0;
    bool internalized = false, consumed = false;
    if (unp == nullptr) {
        error = EINVAL;
    } else if (flags & PRUS_OOB) {
        error = EOPNOTSUPP;
    } else if (control != nullptr && (error = unp_internalize(control, p)) == 0) {
        internalized = true;
    }
    if (error == 0) {
        if (so->so_type == SOCK_DGRAM) error = send_dgram(so, m, addr, control, p, &consumed);
        else if (so->so_type == SOCK_STREAM) error = send_stream(so, m, addr, control, p, &consumed);
        else panic("uipc_send unknown socktype");
    }
    if (unp != nullptr && (flags & PRUS_EOF)) {
        socantsendmore(so);
        unp_shutdown(unp);
    }
    if (!consumed) {
        // Descriptors already turned into file references go back as never received.
        if (control != nullptr && internalized) unp_dispose(control);
        if (control != nullptr) m_freem(control);
        if (m != nullptr) m_freem(m);
    }
    return error;
}

int uipc_sense(socket* so, stat* sb) {
    unpcb* unp = sotounpcb(so);
    if (unp == nullptr) return EINVAL;
    sb->st_blksize = so->so_snd.sb_hiwat;
    if (so->so_type == SOCK_STREAM && unp->unp_conn != nullptr)
        sb->st_blksize += unp->unp_conn->unp_socket->so_rcv.sb_cc;
    sb->st_dev = static_cast<uint32_t>(-1);
    if (unp->unp_ino == 0) {
        if (++unp_ino == 0) unp_ino++;  // 0 means none given
        unp->unp_ino = unp_ino;
    }
    sb->st_ino = unp->unp_ino;
    return 0;
}

int uipc_shutdown(socket* so) {
    unpcb* unp = sotounpcb(so);
    if (unp == nullptr) return EINVAL;
    socantsendmore(so);
    unp_shutdown(unp);
    return 0;
}

int uipc_sockaddr(socket* so, sockaddr** nam) {
    unpcb* unp = sotounpcb(so);
    if (unp == nullptr) return EINVAL;
    if (unp->unp_addr != nullptr) *nam = dup_sockaddr(reinterpret_cast<sockaddr*>(unp->unp_addr), 1);
    return 0;
}

}  // namespace

pr_usrreqs uipc_usrreqs = {
    uipc_abort, uipc_accept, uipc_attach, uipc_bind, uipc_connect, uipc_connect2,
    pru_control_notsupp, uipc_detach, uipc_disconnect, uipc_listen, uipc_peeraddr, uipc_rcvd,
    pru_rcvoob_notsupp, uipc_send, uipc_sense, uipc_shutdown, uipc_sockaddr,
    sosend, soreceive, sopoll,
};

extern domain localdomain;

static protosw localsw[] = {
    {SOCK_STREAM, &localdomain, 0, PR_CONNREQUIRED | PR_WANTRCVD | PR_RIGHTS, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &uipc_usrreqs},
    {SOCK_DGRAM, &localdomain, 0, PR_ATOMIC | PR_ADDR | PR_RIGHTS, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &uipc_usrreqs},
    // The generic raw protocol: its initialiser runs with the local domain's.
    {0, &localdomain, 0, 0, nullptr, nullptr, raw_ctlinput, nullptr, nullptr, raw_init, nullptr,
     nullptr, nullptr, &raw_usrreqs},
};

domain localdomain = {AF_LOCAL, "local", unp_init, unp_externalize, unp_dispose, localsw,
                      localsw + sizeof localsw / sizeof localsw[0], nullptr, nullptr, 0, 0};

}  // namespace rk
