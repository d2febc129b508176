// Descriptor system calls: dup, dup2, close, fstat, fpathconf, getdtablesize and flock.
// Descriptor numbers from user space are unsigned, so a negative one fails the range check
// like any number past the table. Process context.
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/pipe/pipe.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/systm.h"
#include "vfs/syscalls/stat.h"
#include "vfs/vnode/vnode.h"

namespace rk {

constexpr int PC_PIPE_BUF = 6;  // pathconf name: bytes written atomically to a pipe

file* fd_getfile(filedesc* fdp, uint32_t fd) {
    if (fd >= static_cast<uint32_t>(fdp->fd_nfiles)) return nullptr;
    return fdp->fd_ofiles[fd];
}

// A target below both the soft open-file limit and maxfilesperproc.
bool fd_inlimit(proc* p, uint32_t fd) {
    return static_cast<int64_t>(fd) < p->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_cur &&
           fd < static_cast<uint32_t>(maxfilesperproc);
}

int do_dup(proc* p, filedesc* fdp, int old, int newfd) {
    file* fp = fdp->fd_ofiles[old];
    file* delfp = fdp->fd_ofiles[newfd];
    fdp->fd_ofiles[newfd] = fp;
    fdp->fd_ofileflags[newfd] = static_cast<char>(fdp->fd_ofileflags[old] & ~UF_EXCLOSE);
    fhold(fp);
    if (newfd > fdp->fd_lastfile) fdp->fd_lastfile = static_cast<uint16_t>(newfd);
    p->p_retval[0] = newfd;
    // Closed last: its close may sleep, and the slot already holds the copy.
    if (delfp != nullptr) (void)closef(delfp, p);
    return 0;
}

int getdtablesize(proc* p, getdtablesize_args*) {
    p->p_retval[0] = fd_limit(p);
    return 0;
}

int dup(proc* p, dup_args* uap) {
    filedesc* fdp = p->p_fd;
    if (fd_getfile(fdp, uap->fd) == nullptr) return EBADF;
    int newfd;
    if (int error = fdalloc(p, 0, &newfd); error != 0) return error;
    return do_dup(p, fdp, static_cast<int>(uap->fd), newfd);
}

int dup2(proc* p, dup2_args* uap) {
    filedesc* fdp = p->p_fd;
    uint32_t old = uap->from, to = uap->to;
    for (;;) {
        if (fd_getfile(fdp, old) == nullptr || !fd_inlimit(p, to)) return EBADF;
        if (old == to) {
            p->p_retval[0] = static_cast<int32_t>(to);
            return 0;
        }
        if (to < static_cast<uint32_t>(fdp->fd_nfiles)) break;
        // Growing may sleep: everything is checked again afterwards.
        int i;
        if (int error = fdalloc(p, static_cast<int>(to), &i); error != 0) return error;
        if (i != static_cast<int>(to)) panic("dup2: fdalloc");
    }
    return do_dup(p, fdp, static_cast<int>(old), static_cast<int>(to));
}

int close(proc* p, close_args* uap) {
    filedesc* fdp = p->p_fd;
    if (fd_getfile(fdp, uap->fd) == nullptr) return EBADF;
    file* fp = fdslot_clear(p, fdp, static_cast<int>(uap->fd));
    fdlastfile_trim(fdp);
    return closef(fp, p);
}

// The stat record of descriptor fd, converted to the layout the caller asked for.
template <typename Out, typename A>
static int fstat_as(proc* p, const A* uap, void (*convert)(const stat*, Out*)) {
    file* fp = fd_getfile(p->p_fd, uap->fd);
    if (fp == nullptr) return EBADF;
    struct stat ub = {};
    if (int error = fo_stat(fp, &ub, p); error != 0) return error;
    Out out;
    convert(&ub, &out);
    return copyout(&out, reinterpret_cast<void*>(static_cast<uintptr_t>(uap->sb)), sizeof out);
}

int fstat(proc* p, fstat_args* v) {
    return fstat_as<struct stat>(p, v, [](const struct stat* in, struct stat* out) {
        *out = *in;
    });
}

int ofstat(proc* p, ofstat_args* v) { return fstat_as<ostat>(p, v, cvtstat); }

int nfstat(proc* p, nfstat_args* v) { return fstat_as<nstat>(p, v, cvtnstat); }

int fpathconf(proc* p, fpathconf_args* uap) {
    file* fp = fd_getfile(p->p_fd, uap->fd);
    if (fp == nullptr) return EBADF;
    switch (fp->f_type) {
    case DTYPE_PIPE:
    case DTYPE_SOCKET:
        if (uap->name != PC_PIPE_BUF) return EINVAL;
        p->p_retval[0] = static_cast<int32_t>(PIPE_BUF);
        return 0;
    case DTYPE_FIFO:
    case DTYPE_VNODE:
        return VOP_PATHCONF(static_cast<vnode*>(fp->f_data), uap->name, &p->p_retval[0]);
    default:
        return EOPNOTSUPP;
    }
}

int flock(proc* p, flock_args* uap) {
    file* fp = fd_getfile(p->p_fd, uap->fd);
    if (fp == nullptr) return EBADF;
    if (fp->f_type != DTYPE_VNODE) return EOPNOTSUPP;
    auto* vp = static_cast<vnode*>(fp->f_data);
    struct flock lf = {0, 0, 0, F_UNLCK, SEEK_SET};
    if (uap->how & LOCK_UN) {
        fp->f_flag &= static_cast<uint16_t>(~FHASLOCK);
        return VOP_ADVLOCK(vp, fp, F_UNLCK_OP, &lf, F_FLOCK);
    }
    if (uap->how & LOCK_EX)
        lf.l_type = F_WRLCK;
    else if (uap->how & LOCK_SH)
        lf.l_type = F_RDLCK;
    else
        return EBADF;
    fp->f_flag |= FHASLOCK;
    return VOP_ADVLOCK(vp, fp, F_SETLK_OP, &lf, (uap->how & LOCK_NB) ? F_FLOCK : F_FLOCK | F_WAIT);
}

}  // namespace rk
