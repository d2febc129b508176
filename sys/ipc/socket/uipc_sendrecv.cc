// The send and receive calls and their engines sendit and recvit: sendto, sendmsg,
// recvfrom, recvmsg and the old forms, whose rights travel without a control-message header
// and whose addresses carry a 16-bit family. A call interrupted after moving some data
// reports the bytes moved. Process context.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "ipc/socket/uipc_syscalls.h"
#include "kern/errno.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr int32_t kMaxResid = 0x7fffffff;
constexpr uint32_t kCmsgLen = sizeof(cmsghdr);

// The request over the message's regions; EINVAL when their total does not fit an int.
int msg_uio(proc* p, msghdr* mp, uio_rw rw, uio* auio) {
    *auio = {mp->msg_iov, static_cast<int>(mp->msg_iovlen), 0, 0, UIO_USERSPACE, rw, p};
    for (uint32_t i = 0; i < mp->msg_iovlen; i++) {
        if (mp->msg_iov[i].iov_len > static_cast<size_t>(kMaxResid - auio->uio_resid)) return EINVAL;
        auio->uio_resid += static_cast<int>(mp->msg_iov[i].iov_len);
    }
    return 0;
}

// Some data moved: an interruption or a full buffer then ends the call with a count.
int partial_ok(int error, const uio& auio, int len) {
    if (auio.uio_resid != len && (error == ERESTART || error == EINTR || error == EWOULDBLOCK)) return 0;
    return error;
}

// Old senders hand bare rights: they get the header of a rights message in front.
int wrap_rights(mbuf** mp) {
    mbuf* m = *mp;
    uint32_t rights = static_cast<uint32_t>(m->m_len);
    if (rights + kCmsgLen <= static_cast<uint32_t>(MLEN)) {
        ovbcopy(mtod<char*>(m), mtod<char*>(m) + kCmsgLen, rights);
        m->m_len += static_cast<int32_t>(kCmsgLen);
    } else if ((m = m_prepend(m, kCmsgLen, M_WAIT)) == nullptr) {
        *mp = nullptr;
        return ENOBUFS;
    }
    if (m->m_flags & M_PKTHDR) m->m_pkthdr.len += static_cast<int32_t>(kCmsgLen);
    *mtod<cmsghdr*>(m) = {rights + kCmsgLen, SOL_SOCKET, SCM_RIGHTS};
    *mp = m;
    return 0;
}

int control_in(msghdr* mp, mbuf** controlp) {
    bool compat = mp->msg_flags & MSG_COMPAT;
    if (mp->msg_controllen < kCmsgLen && !compat) return EINVAL;
    if (int error = sockargs(controlp, mp->msg_control, mp->msg_controllen, MT_CONTROL)) return error;
    return compat ? wrap_rights(controlp) : 0;
}

// Where the descriptor numbers of m start when it is a rights message, or -1.
int rights_at(const mbuf* m, bool bare) {
    if (bare) return 0;
    if (m->m_len < static_cast<int32_t>(kCmsgLen)) return -1;
    const auto* cm = mtod<const cmsghdr*>(m);
    return cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS ? static_cast<int>(kCmsgLen) : -1;
}

// The descriptors of a rights message whose numbers did not reach the caller whole (a short
// buffer cut them, or the copy failed) are closed: nothing could ever name them.
void close_unshown(proc* p, mbuf* m, int first, uint32_t shown) {
    filedesc* fdp = p->p_fd;
    for (uint32_t off = static_cast<uint32_t>(first); off + sizeof(int32_t) <= static_cast<uint32_t>(m->m_len);
         off += sizeof(int32_t)) {
        if (off + sizeof(int32_t) <= shown) continue;
        int32_t fd;
        memcpy(&fd, mtod<char*>(m) + off, sizeof fd);
        if (fd >= 0 && fd_getfile(fdp, static_cast<uint32_t>(fd)) != nullptr) (void)closef(fdslot_clear(p, fdp, fd), p);
    }
    fdlastfile_trim(fdp);
}

// A call that shows the caller no control: every rights message in it is closed.
void close_all_rights(proc* p, mbuf* control) {
    for (mbuf* m = control; m != nullptr; m = m->m_next)
        if (int first = rights_at(m, false); first >= 0) close_unshown(p, m, first, 0);
}

// Copies the control chain out while room remains; what does not fit is cut (MSG_CTRUNC).
// The old form passes only a rights message, without its header. Descriptors cut off are
// closed (see close_unshown); rights are only in the control of domains that pass them.
int control_out(proc* p, msghdr* mp, mbuf* control, bool compat, bool rights) {
    if (compat && control != nullptr) {
        auto* cm = mtod<cmsghdr*>(control);
        if (control->m_len < static_cast<int32_t>(kCmsgLen) || cm->cmsg_level != SOL_SOCKET ||
            cm->cmsg_type != SCM_RIGHTS) {
            if (rights) close_all_rights(p, control);
            mp->msg_controllen = 0;
            return 0;
        }
        control->m_len -= static_cast<int32_t>(kCmsgLen);
        control->m_data += kCmsgLen;
    }
    uint32_t room = mp->msg_controllen, copied = 0;
    int error = 0;
    for (mbuf* m = control; m != nullptr; m = m->m_next) {
        uint32_t n = min(static_cast<uint32_t>(m->m_len), room - copied);
        if (n < static_cast<uint32_t>(m->m_len)) mp->msg_flags |= MSG_CTRUNC;
        if (error == 0 && n > 0) error = copyout(mtod<char*>(m), static_cast<char*>(mp->msg_control) + copied, n);
        if (error != 0) n = 0;
        copied += n;
        int first = rights ? rights_at(m, compat && m == control) : -1;
        if (first >= 0) close_unshown(p, m, first, n);
    }
    mp->msg_controllen = copied;
    return error;
}

// The sender's address, copied out in at most the room the caller gave.
int name_out(msghdr* mp, sockaddr* from, void* namelenp, bool compat) {
    int32_t len = static_cast<int32_t>(mp->msg_namelen);
    if (len <= 0 || from == nullptr) {
        len = 0;
    } else {
        len = min(len, static_cast<int32_t>(from->sa_len));
        if (compat) reinterpret_cast<osockaddr*>(from)->sa_family = from->sa_family;
        if (int error = copyout(from, mp->msg_name, static_cast<size_t>(len))) return error;
    }
    mp->msg_namelen = static_cast<uint32_t>(len);
    if (namelenp == nullptr) return 0;
    int error = copyout(&len, namelenp, sizeof len);
    return compat ? 0 : error;  // old programs never learnt of this failure
}

}  // namespace

int sendit(proc* p, uint32_t s, msghdr* mp, int flags) {
    file* fp;
    if (int error = holdsock(p->p_fd, s, &fp)) return error;
    auto* so = static_cast<socket*>(fp->f_data);
    uio auio;
    sockaddr* to = nullptr;
    mbuf* control = nullptr;
    int error = msg_uio(p, mp, UIO_WRITE, &auio);
    if (error == 0 && mp->msg_name != nullptr) error = getsockaddr(&to, mp->msg_name, mp->msg_namelen);
    if (error == 0 && mp->msg_control != nullptr) error = control_in(mp, &control);
    if (error == 0) {
        int len = auio.uio_resid;
        error = so->so_proto->pr_usrreqs->pru_sosend(so, to, &auio, nullptr, control, flags, p);
        control = nullptr;  // the send consumed it
        error = partial_ok(error, auio, len);
        if (error == EPIPE) psignal(p, SIGPIPE);
        if (error == 0) p->p_retval[0] = len - auio.uio_resid;
    }
    m_freem(control);
    if (to != nullptr) free(to, M_SONAME);
    (void)fdrop(fp, p);
    return error;
}

int recvit(proc* p, uint32_t s, msghdr* mp, void* namelenp) {
    file* fp;
    if (int error = holdsock(p->p_fd, s, &fp)) return error;
    auto* so = static_cast<socket*>(fp->f_data);
    bool compat = mp->msg_flags & MSG_COMPAT;
    uio auio;
    sockaddr* from = nullptr;
    mbuf* control = nullptr;
    int error = msg_uio(p, mp, UIO_READ, &auio);
    if (error == 0) {
        int len = auio.uio_resid;
        int flags = mp->msg_flags;
        error = so->so_proto->pr_usrreqs->pru_soreceive(so, &from, &auio, nullptr,
                                                        mp->msg_control != nullptr ? &control : nullptr, &flags);
        mp->msg_flags = flags;
        error = partial_ok(error, auio, len);
        if (error == 0) p->p_retval[0] = len - auio.uio_resid;
    }
    if (error == 0 && mp->msg_name != nullptr) error = name_out(mp, from, namelenp, compat);
    bool rights = so->so_proto->pr_domain->dom_externalize != nullptr;
    if (error == 0 && mp->msg_control != nullptr) {
        error = control_out(p, mp, control, compat, rights);
    } else if (rights) {
        close_all_rights(p, control);  // the call failed, or asked for no control
    }
    if (from != nullptr) free(from, M_SONAME);
    m_freem(control);
    (void)fdrop(fp, p);
    return error;
}

int sendto(proc* p, sendto_args* uap) {
    iovec aiov = {const_cast<void*>(uap->buf), uap->len};
    msghdr msg = {const_cast<void*>(uap->to), uap->tolen, &aiov, 1, nullptr, 0, 0};
    return sendit(p, uap->s, &msg, uap->flags);
}

int osend(proc* p, osend_args* uap) {
    iovec aiov = {const_cast<void*>(uap->buf), uap->len};
    msghdr msg = {nullptr, 0, &aiov, 1, nullptr, 0, 0};
    return sendit(p, uap->s, &msg, uap->flags);
}

// The header's regions copied in for the engine, which runs on msg.
static int msg_call(proc* p, uint32_t s, msghdr* msg, int flags, bool send, void* namelenp) {
    iovec aiov[UIO_SMALLIOV];
    iovec* iov;
    if (int error = iov_copyin(msg->msg_iov, msg->msg_iovlen, aiov, &iov)) return error;
    iovec* uiov = msg->msg_iov;
    msg->msg_iov = iov;
    int error = send ? sendit(p, s, msg, flags) : recvit(p, s, msg, namelenp);
    msg->msg_iov = uiov;
    iov_free(iov, aiov);
    return error;
}

int send_iovecs(proc* p, uint32_t s, iovec* uiov, uint32_t cnt, int32_t* sent) {
    msghdr msg = {nullptr, 0, uiov, cnt, nullptr, 0, 0};
    int error = msg_call(p, s, &msg, 0, true, nullptr);
    *sent = error == 0 ? p->p_retval[0] : 0;
    return error;
}

int sendmsg(proc* p, sendmsg_args* uap) {
    msghdr msg;
    if (int error = copyin(uap->msg, &msg, sizeof msg)) return error;
    msg.msg_flags = 0;
    return msg_call(p, uap->s, &msg, uap->flags, true, nullptr);
}

static msghdr from_old(const omsghdr& om, int flags) {
    return {om.msg_name, static_cast<uint32_t>(om.msg_namelen), om.msg_iov, static_cast<uint32_t>(om.msg_iovlen),
            om.msg_accrights, static_cast<uint32_t>(om.msg_accrightslen), flags | MSG_COMPAT};
}

int osendmsg(proc* p, osendmsg_args* uap) {
    omsghdr om;
    if (int error = copyin(uap->msg, &om, sizeof om)) return error;
    msghdr msg = from_old(om, 0);
    return msg_call(p, uap->s, &msg, uap->flags, true, nullptr);
}

template <typename A>
static int recvfrom1(proc* p, const A* uap, int flags) {
    int32_t fromlen = 0;
    if (uap->fromlenaddr != nullptr)
        if (int error = copyin(uap->fromlenaddr, &fromlen, sizeof fromlen)) return error;
    iovec aiov = {uap->buf, uap->len};
    msghdr msg = {uap->from, static_cast<uint32_t>(fromlen), &aiov, 1, nullptr, 0, flags};
    return recvit(p, uap->s, &msg, uap->fromlenaddr);
}

int recvfrom(proc* p, recvfrom_args* uap) { return recvfrom1(p, uap, uap->flags); }
int orecvfrom(proc* p, orecvfrom_args* uap) { return recvfrom1(p, uap, uap->flags | MSG_COMPAT); }

int orecv(proc* p, orecv_args* uap) {
    iovec aiov = {uap->buf, uap->len};
    msghdr msg = {nullptr, 0, &aiov, 1, nullptr, 0, uap->flags};
    return recvit(p, uap->s, &msg, nullptr);
}

int recvmsg(proc* p, recvmsg_args* uap) {
    msghdr msg;
    if (int error = copyin(uap->msg, &msg, sizeof msg)) return error;
    msg.msg_flags = uap->flags & ~MSG_COMPAT;
    int error = msg_call(p, uap->s, &msg, 0, false, nullptr);
    if (error == 0) error = copyout(&msg, uap->msg, sizeof msg);
    return error;
}

// Writes back the name length and the rights length only.
int orecvmsg(proc* p, orecvmsg_args* uap) {
    omsghdr om;
    if (int error = copyin(uap->msg, &om, sizeof om)) return error;
    msghdr msg = from_old(om, uap->flags);
    auto* uom = static_cast<omsghdr*>(uap->msg);
    int error = msg_call(p, uap->s, &msg, 0, false, &uom->msg_namelen);
    int32_t rights = msg.msg_control != nullptr ? static_cast<int32_t>(msg.msg_controllen) : 0;
    if (error == 0) error = copyout(&rights, &uom->msg_accrightslen, sizeof rights);
    return error;
}

}  // namespace rk
