// Local-socket control blocks: creation and destruction, binding to a socket node, connecting
// by path or pairwise, disconnecting and dropping. A stream pcb and its peer point at each
// other; a datagram pcb points at its peer, which lists it among its references. Process
// context at splnet.
#include "ipc/local/unpcb.h"
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/vnode/vnode.h"
#include "vm/vm_zone.h"

namespace rk {

u_long unpst_sendspace = 8192, unpst_recvspace = 8192;
u_long unpdg_sendspace = 2048, unpdg_recvspace = 4096;  // the send space bounds a datagram

vm_zone* unp_zone;
unp_list unp_shead, unp_dhead;
int unp_count;
uint64_t unp_gencnt;
uint32_t unp_ino;

namespace {

constexpr uint32_t ACCESSPERMS = 0777;

unp_list& list_of(int type) { return type == SOCK_STREAM ? unp_shead : unp_dhead; }

void unp_free(unpcb* unp) {
    if (unp->unp_addr != nullptr) free(unp->unp_addr, M_SONAME);
    zfree(unp_zone, unp);
}

// Off the list, with a new generation so listings can tell.
void unp_unlist(unpcb* unp) {
    unp_list::remove(unp);
    unp->unp_gencnt = ++unp_gencnt;
    unp_count--;
}

// The path of a local address as a terminated string in buf; EINVAL for an empty path.
int path_of(const sockaddr* nam, char (&buf)[256]) {
    int len = nam->sa_len - SUN_HDRLEN;
    if (len <= 0) return EINVAL;
    memcpy(buf, reinterpret_cast<const char*>(nam) + SUN_HDRLEN, static_cast<size_t>(len));
    buf[len] = '\0';
    return 0;
}

}  // namespace

void unp_init() {
    unp_zone = zinit("unpcb", sizeof(unpcb), nmbclusters, 0, 0);
    if (unp_zone == nullptr) panic("unp_init");
    unp_shead.init();
    unp_dhead.init();
}

int unp_attach(socket* so) {
    if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
        int error;
        if (so->so_type == SOCK_STREAM) error = soreserve(so, unpst_sendspace, unpst_recvspace);
        else if (so->so_type == SOCK_DGRAM) error = soreserve(so, unpdg_sendspace, unpdg_recvspace);
        else panic("unp_attach");
        if (error != 0) return error;
    }
    auto* unp = static_cast<unpcb*>(zalloc(unp_zone));
    if (unp == nullptr) return ENOBUFS;
    *unp = unpcb{};
    unp->unp_gencnt = ++unp_gencnt;
    unp_count++;
    unp->unp_socket = so;
    proc* p = curproc;
    unp->unp_rvnode = p != nullptr && p->p_fd != nullptr ? p->p_fd->fd_rdir : nullptr;
    list_of(so->so_type).insert_head(unp);
    so->so_pcb = unp;
    return 0;
}

void unp_detach(unpcb* unp) {
    unp_unlist(unp);
    if (vnode* vp = unp->unp_vnode) {
        vp->v_socket = nullptr;
        vrele(vp);
        unp->unp_vnode = nullptr;
    }
    if (unp->unp_conn != nullptr) unp_disconnect(unp);
    while (unp->unp_refs != nullptr) unp_drop(unp->unp_refs, ECONNRESET);
    socket* so = unp->unp_socket;
    soisdisconnected(so);
    so->so_pcb = nullptr;
    if (unp_rights != 0) {
        // Rights waiting here may be the last way to reach a cycle of sockets in flight.
        sorflush(so);
        unp_gc();
    }
    unp_free(unp);
}

int unp_bind(unpcb* unp, sockaddr* nam, proc* p) {
    if (unp->unp_vnode != nullptr) return EINVAL;
    char buf[256];
    if (int error = path_of(nam, buf)) return error;
    nameidata nd;
    NDINIT(&nd, CREATE, FOLLOW | LOCKPARENT | SAVENAME, UIO_SYSSPACE, buf, p);
    if (int error = namei(&nd)) return error;
    if (nd.ni_vp != nullptr) {
        NDFREE(&nd, NDF_ONLY_PNBUF);
        if (nd.ni_dvp != nullptr) vput(nd.ni_dvp);
        vrele(nd.ni_vp);
        return EADDRINUSE;
    }
    uint16_t mask = p != nullptr && p->p_fd != nullptr ? p->p_fd->fd_cmask : cmask;
    vattr va = {};
    va.va_type = VSOCK;
    va.va_mode = ACCESSPERMS & ~static_cast<uint32_t>(mask);
    int error = VOP_CREATE(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &va);
    NDFREE(&nd, NDF_ONLY_PNBUF);
    if (nd.ni_dvp != nullptr) vput(nd.ni_dvp);
    if (error != 0) return error;
    vnode* vp = nd.ni_vp;
    vp->v_socket = unp->unp_socket;
    unp->unp_vnode = vp;
    unp->unp_addr = reinterpret_cast<sockaddr_un*>(dup_sockaddr(nam, 1));
    VOP_UNLOCK(vp, 0, p);
    return 0;
}

// The socket a connection to vp reaches: the bound one, or for a stream a new one queued on
// the listener, named like it.
static int connect_target(socket* so, vnode* vp, proc* p, socket** target) {
    if (vp->v_type != VSOCK) return ENOTSOCK;
    if (int error = VOP_ACCESS(vp, VWRITE, p != nullptr ? proc_ucred(p) : nullptr, p)) return error;
    socket* so2 = vp->v_socket;
    if (so2 == nullptr) return ECONNREFUSED;
    if (so2->so_type != so->so_type) return EPROTOTYPE;
    if (so->so_proto->pr_flags & PR_CONNREQUIRED) {
        socket* so3 = (so2->so_options & SO_ACCEPTCONN) ? sonewconn3(so2, 0, p) : nullptr;
        if (so3 == nullptr) return ECONNREFUSED;
        unpcb* unp2 = sotounpcb(so2);
        if (unp2->unp_addr != nullptr)
            sotounpcb(so3)->unp_addr = reinterpret_cast<sockaddr_un*>(
                dup_sockaddr(reinterpret_cast<sockaddr*>(unp2->unp_addr), 1));
        so2 = so3;
    }
    *target = so2;
    return 0;
}

int unp_connect(socket* so, sockaddr* nam, proc* p) {
    char buf[256];
    if (int error = path_of(nam, buf)) return error;
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW | LOCKLEAF, UIO_SYSSPACE, buf, p);
    if (int error = namei(&nd)) return error;
    vnode* vp = nd.ni_vp;
    NDFREE(&nd, NDF_ONLY_PNBUF);
    socket* so2 = nullptr;
    int error = connect_target(so, vp, p, &so2);
    if (error == 0) error = unp_connect2(so, so2);
    vput(vp);
    return error;
}

int unp_connect2(socket* so, socket* so2) {
    if (so2->so_type != so->so_type) return EPROTOTYPE;
    unpcb* unp = sotounpcb(so);
    unpcb* unp2 = sotounpcb(so2);
    unp->unp_conn = unp2;
    switch (so->so_type) {
    case SOCK_DGRAM:
        unp->unp_reflink.next = unp2->unp_refs;
        if (unp2->unp_refs != nullptr) unp2->unp_refs->unp_reflink.prev = &unp->unp_reflink.next;
        unp2->unp_refs = unp;
        unp->unp_reflink.prev = &unp2->unp_refs;
        soisconnected(so);
        break;
    case SOCK_STREAM:
        unp2->unp_conn = unp;
        soisconnected(so);
        soisconnected(so2);  // a queued one moves to its listener's complete queue
        break;
    default:
        panic("unp_connect2");
    }
    return 0;
}

void unp_disconnect(unpcb* unp) {
    unpcb* unp2 = unp->unp_conn;
    if (unp2 == nullptr) return;
    unp->unp_conn = nullptr;
    socket* so = unp->unp_socket;
    if (so->so_type == SOCK_DGRAM) {
        unp_reflist::remove(unp);
        so->so_state &= ~SS_ISCONNECTED;
    } else if (so->so_type == SOCK_STREAM) {
        soisdisconnected(so);
        unp2->unp_conn = nullptr;
        soisdisconnected(unp2->unp_socket);
    }
}

void unp_shutdown(unpcb* unp) {
    if (unp->unp_socket->so_type == SOCK_STREAM && unp->unp_conn != nullptr)
        socantrcvmore(unp->unp_conn->unp_socket);
}

void unp_drop(unpcb* unp, int error) {
    socket* so = unp->unp_socket;
    so->so_error = static_cast<uint16_t>(error);
    unp_disconnect(unp);
    // A socket no descriptor holds (still queued, or taken off a closing listener's queue)
    // has nobody left to close it: it goes now.
    if (so->so_head != nullptr || (so->so_state & SS_NOFDREF)) {
        unp_unlist(unp);
        so->so_pcb = nullptr;
        unp_free(unp);
        sofree(so);
    }
}

}  // namespace rk
