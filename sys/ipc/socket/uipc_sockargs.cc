// What the socket calls copy in from user space: the socket behind a descriptor, socket
// addresses, control messages and iovec arrays. Every user length is taken as unsigned, so
// a negative one is simply too large. Process context; the copies may sleep.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "ipc/socket/uipc_syscalls.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"

namespace rk {

int holdsock(filedesc* fdp, uint32_t fd, file** fpp) {
    file* fp = fd_getfile(fdp, fd);
    if (fp == nullptr) return EBADF;
    if (fp->f_type != DTYPE_SOCKET) return ENOTSOCK;
    fhold(fp);
    *fpp = fp;
    return 0;
}

// Old programs wrote a 16-bit family where the length and family bytes are now.
static void sa_fixup(sockaddr* sa, uint32_t len) {
    if (sa->sa_family == 0 && sa->sa_len < AF_MAX) sa->sa_family = sa->sa_len;
    sa->sa_len = static_cast<uint8_t>(len);
}

int getsockaddr(sockaddr** namp, const void* uaddr, uint32_t len) {
    if (len > SOCK_MAXADDRLEN) return ENAMETOOLONG;
    // Room for the two header bytes even when the caller gave fewer.
    auto* sa = static_cast<sockaddr*>(malloc(len < 2 ? 2 : len, M_SONAME, M_WAITOK | M_ZERO));
    if (int error = copyin(uaddr, sa, len)) {
        free(sa, M_SONAME);
        return error;
    }
    sa_fixup(sa, len);
    *namp = sa;
    return 0;
}

int sockargs(mbuf** mp, const void* buf, uint32_t buflen, int type) {
    if (buflen > static_cast<uint32_t>(MLEN)) return EINVAL;
    mbuf* m = m_get(M_WAIT, static_cast<int16_t>(type));
    if (m == nullptr) return ENOBUFS;
    m->m_len = static_cast<int32_t>(buflen);
    if (int error = copyin(buf, mtod<char*>(m), buflen)) {
        m_free(m);
        return error;
    }
    if (type == MT_SONAME && buflen >= 2) sa_fixup(mtod<sockaddr*>(m), buflen);
    *mp = m;
    return 0;
}

void fd_withdraw(proc* p, int fd, file* fp) {
    filedesc* fdp = p->p_fd;
    if (fd_getfile(fdp, static_cast<uint32_t>(fd)) != fp) return;
    (void)fdslot_clear(p, fdp, fd);
    fdlastfile_trim(fdp);
    (void)fdrop(fp, p);
}

int iov_copyin(const iovec* uiov, uint32_t iovcnt, iovec* aiov, iovec** iovp) {
    if (iovcnt >= UIO_MAXIOV) return EMSGSIZE;
    iovec* iov = aiov;
    if (iovcnt >= UIO_SMALLIOV) iov = static_cast<iovec*>(malloc(iovcnt * sizeof(iovec), M_IOV, M_WAITOK));
    if (int error = copyin(uiov, iov, iovcnt * sizeof(iovec))) {
        iov_free(iov, aiov);
        return error;
    }
    *iovp = iov;
    return 0;
}

void iov_free(iovec* iov, iovec* aiov) {
    if (iov != aiov) free(iov, M_IOV);
}

}  // namespace rk
