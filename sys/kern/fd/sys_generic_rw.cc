// read, write, their vector forms and the positioned forms pread and pwrite: one transfer
// on the descriptor's file through its operations. A transfer that moved some bytes before
// a signal or a would-block succeeds with what it moved. Process context.
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"
#include "kern/fd/sys_generic.h"
#include "kern/systm.h"
#include "kern/fd/uio.h"
#include "vfs/bio/buf.h"

namespace rk {

namespace {

void* uptr(uint32_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

// Runs the request through the file's read or write and applies the success rules.
int transfer(proc* p, file* fp, uio* auio, int flags) {
    int cnt = auio->uio_resid;
    int error;
    if (auio->uio_rw == UIO_READ) {
        error = fo_read(fp, auio, fp->f_cred, flags, p);
    } else {
        if (fp->f_type == DTYPE_VNODE) bwillwrite();
        error = fo_write(fp, auio, fp->f_cred, flags, p);
    }
    if (error != 0 && auio->uio_resid != cnt && (error == ERESTART || error == EINTR || error == EWOULDBLOCK))
        error = 0;
    if (error == EPIPE && auio->uio_rw == UIO_WRITE) psignal(p, SIGPIPE);
    p->p_retval[0] = cnt - auio->uio_resid;
    return error;
}

int onefile(proc* p, file* fp, void* buf, uint32_t nbyte, off_t offset, int flags, uio_rw rw) {
    if (nbyte > IO_MAXCOUNT) return EINVAL;
    iovec aiov = {buf, nbyte};
    uio auio = {&aiov, 1, offset, static_cast<int>(nbyte), UIO_USERSPACE, rw, p};
    return transfer(p, fp, &auio, flags);
}

// The positioned forms: vnode files only.
template <typename A>
int positioned(proc* p, const A* uap, int access, uio_rw rw) {
    file* fp = holdfp(p->p_fd, uap->fd, access);
    if (fp == nullptr) return EBADF;
    int error = fp->f_type != DTYPE_VNODE
                    ? ESPIPE
                    : onefile(p, fp, uptr(uap->buf), uap->nbyte, uap->offset, FOF_OFFSET, rw);
    (void)fdrop(fp, p);
    return error;
}

template <typename A>
int vectored(proc* p, const A* uap, int access, uio_rw rw) {
    file* fp = holdfp(p->p_fd, uap->fd, access);
    if (fp == nullptr) return EBADF;
    iovec aiov[UIO_SMALLIOV];
    iovec* iov = aiov;
    uint32_t n = uap->iovcnt;
    int error = 0;
    if (n > UIO_MAXIOV) error = EINVAL;
    else if (n > UIO_SMALLIOV) iov = static_cast<iovec*>(malloc(n * sizeof(iovec), M_IOV, M_WAITOK));
    if (error == 0) error = copyin(uptr(uap->iovp), iov, n * sizeof(iovec));
    uint32_t total = 0;
    for (uint32_t i = 0; error == 0 && i < n; i++) {
        if (iov[i].iov_len > IO_MAXCOUNT - total) error = EINVAL;
        else total += static_cast<uint32_t>(iov[i].iov_len);
    }
    if (error == 0) {
        uio auio = {iov, static_cast<int>(n), -1, static_cast<int>(total), UIO_USERSPACE, rw, p};
        error = transfer(p, fp, &auio, 0);
    }
    if (iov != aiov) free(iov, M_IOV);
    (void)fdrop(fp, p);
    return error;
}

}  // namespace

file* holdfp(filedesc* fdp, uint32_t fd, int flag) {
    file* fp = fd_getfile(fdp, fd);
    if (fp == nullptr || (fp->f_flag & flag) == 0) return nullptr;
    fhold(fp);
    return fp;
}

int dofileread(proc* p, file* fp, int, void* buf, uint32_t nbyte, off_t offset, int flags) {
    return onefile(p, fp, buf, nbyte, offset, flags, UIO_READ);
}

int dofilewrite(proc* p, file* fp, int, const void* buf, uint32_t nbyte, off_t offset, int flags) {
    return onefile(p, fp, const_cast<void*>(buf), nbyte, offset, flags, UIO_WRITE);
}

int read(proc* p, read_args* uap) {
    file* fp = holdfp(p->p_fd, uap->fd, FREAD);
    if (fp == nullptr) return EBADF;
    int error = dofileread(p, fp, static_cast<int>(uap->fd), uptr(uap->buf), uap->nbyte, -1, 0);
    (void)fdrop(fp, p);
    return error;
}

int write(proc* p, write_args* uap) {
    file* fp = holdfp(p->p_fd, uap->fd, FWRITE);
    if (fp == nullptr) return EBADF;
    int error = dofilewrite(p, fp, static_cast<int>(uap->fd), uptr(uap->buf), uap->nbyte, -1, 0);
    (void)fdrop(fp, p);
    return error;
}

int pread(proc* p, pread_args* uap) { return positioned(p, uap, FREAD, UIO_READ); }
int pwrite(proc* p, pwrite_args* uap) { return positioned(p, uap, FWRITE, UIO_WRITE); }
int readv(proc* p, readv_args* uap) { return vectored(p, uap, FREAD, UIO_READ); }
int writev(proc* p, writev_args* uap) { return vectored(p, uap, FWRITE, UIO_WRITE); }

}  // namespace rk
