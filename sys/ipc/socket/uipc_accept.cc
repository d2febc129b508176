// accept and the address queries getsockname and getpeername, each with its old form, which
// returns the address with a 16-bit family over the length and family bytes. Process
// context; the listener's queue is taken at splnet.
#include "ipc/socket/socketvar.h"
#include "ipc/socket/uipc_syscalls.h"
#include "kern/errno.h"
#include "kern/event/event.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/sig/sigio.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

namespace {

// Copies out min(*lenp, the address's length) bytes of sa (null: none) and that length.
// A null lenp means the caller asked for no address.
int name_out(sockaddr* sa, void* uname, int32_t len, int32_t* lenp, bool compat) {
    if (lenp == nullptr) return 0;
    if (sa == nullptr) len = 0;
    else len = min(len, static_cast<int32_t>(sa->sa_len));
    if (len > 0) {
        if (compat) reinterpret_cast<osockaddr*>(sa)->sa_family = sa->sa_family;
        if (int error = copyout(sa, uname, static_cast<size_t>(len))) return error;
    }
    return copyout(&len, lenp, sizeof len);
}

// Waits for a completed connection on the listener; a pending error is handed over once.
int accept_wait(socket* head) {
    while (head->so_comp.empty() && head->so_error == 0) {
        if (head->so_state & SS_CANTRCVMORE) {
            head->so_error = ECONNABORTED;
            break;
        }
        if (int error = tsleep(&head->so_timeo, PSOCK | PCATCH, "accept", 0)) return error;
    }
    int error = head->so_error;
    head->so_error = 0;
    return error;
}

// Takes the first completed connection for a new descriptor; the connection goes back to
// the head of the queue when no descriptor can be had.
int accept_dequeue(proc* p, socket* head, socket** sop, file** fpp, int* fdp) {
    if (!(head->so_options & SO_ACCEPTCONN)) return EINVAL;
    if ((head->so_state & SS_NBIO) && head->so_comp.empty()) return EWOULDBLOCK;
    if (int error = accept_wait(head)) return error;
    socket* so = head->so_comp.first();
    head->so_comp.remove(so);
    head->so_qlen--;
    if (int error = falloc(p, fpp, fdp)) {
        head->so_comp.insert_head(so);
        head->so_qlen++;
        wakeup_one(&head->so_timeo);
        return error;
    }
    *sop = so;
    return 0;
}

template <typename A>
int accept1(proc* p, const A* uap, bool compat) {
    int32_t namelen = 0;
    if (uap->name != nullptr) {
        if (int error = copyin(uap->anamelen, &namelen, sizeof namelen)) return error;
        if (namelen < 0) return EINVAL;
    }
    file* lfp;
    if (int error = holdsock(p->p_fd, uap->s, &lfp)) return error;
    auto* head = static_cast<socket*>(lfp->f_data);
    SplGuard g(splnet);
    socket* so;
    file* nfp;
    int fd;
    if (int error = accept_dequeue(p, head, &so, &nfp, &fd)) {
        (void)fdrop(lfp, p);
        return error;
    }
    fhold(nfp);  // the copies below may sleep while another thread closes fd
    p->p_retval[0] = fd;
    knote(&head->so_rcv.sb_sel.sel_note, 0);
    so->so_state &= ~SS_COMP;
    so->so_head = nullptr;
    if (head->so_sigio != nullptr) (void)fsetown(fgetown(head->so_sigio), &so->so_sigio);
    nfp->f_flag = lfp->f_flag;
    nfp->f_type = DTYPE_SOCKET;
    nfp->f_data = so;
    nfp->f_ops = &socketops;
    sockaddr* sa = nullptr;
    int32_t* lenp = uap->name != nullptr ? uap->anamelen : nullptr;
    int error = soaccept(so, &sa);
    if (error != 0) (void)name_out(nullptr, nullptr, 0, lenp, compat);
    else error = name_out(sa, uap->name, namelen, lenp, compat);
    if (error != 0) fd_withdraw(p, fd, nfp);
    if (sa != nullptr) free(sa, M_SONAME);
    (void)fdrop(nfp, p);
    (void)fdrop(lfp, p);
    return error;
}

// getsockname and getpeername: the protocol's address request, copied out.
template <typename A>
int sockname1(proc* p, const A* uap, bool compat, bool peer) {
    file* fp;
    if (int error = holdsock(p->p_fd, uap->fdes, &fp)) return error;
    auto* so = static_cast<socket*>(fp->f_data);
    int32_t len = 0;
    int error = 0;
    if (peer && !(so->so_state & (SS_ISCONNECTED | SS_ISCONFIRMING))) error = ENOTCONN;
    else if ((error = copyin(uap->alen, &len, sizeof len)) == 0 && len < 0) error = EINVAL;
    sockaddr* sa = nullptr;
    if (error == 0) {
        pr_usrreqs* pru = so->so_proto->pr_usrreqs;
        error = peer ? pru->pru_peeraddr(so, &sa) : pru->pru_sockaddr(so, &sa);
    }
    if (error == 0) error = name_out(sa, uap->asa, len, uap->alen, compat);
    if (sa != nullptr) free(sa, M_SONAME);
    (void)fdrop(fp, p);
    return error;
}

}  // namespace

int accept(proc* p, accept_args* uap) { return accept1(p, uap, false); }
int oaccept(proc* p, oaccept_args* uap) { return accept1(p, uap, true); }

int getsockname(proc* p, getsockname_args* uap) { return sockname1(p, uap, false, false); }
int ogetsockname(proc* p, ogetsockname_args* uap) { return sockname1(p, uap, true, false); }
int getpeername(proc* p, getpeername_args* uap) { return sockname1(p, uap, false, true); }
int ogetpeername(proc* p, ogetpeername_args* uap) { return sockname1(p, uap, true, true); }

}  // namespace rk
