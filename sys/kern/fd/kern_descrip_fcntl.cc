// fcntl: duplication, descriptor and file flags, the signal owner and POSIX record locks.
// The file is held across every command that may sleep (4 to 9). Process context.
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/filio.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/vnode/vnode.h"

namespace rk {

static int fcntl_dupfd(proc* p, filedesc* fdp, int fd, uint32_t base) {
    if (!fd_inlimit(p, base)) return EINVAL;
    int newfd;
    if (int error = fdalloc(p, static_cast<int>(base), &newfd); error != 0) return error;
    return do_dup(p, fdp, fd, newfd);
}

// Non-blocking and asynchronous modes go to the object too; when the second is refused the
// first is taken back, so the flags never claim what the object does not do.
static int fcntl_setfl(proc* p, file* fp, int arg) {
    fp->f_flag = static_cast<uint16_t>((fp->f_flag & ~FCNTLFLAGS) | (arg & FCNTLFLAGS));
    int tmp = (fp->f_flag & FNONBLOCK) != 0;
    if (int error = fo_ioctl(fp, FIONBIO, reinterpret_cast<caddr_t>(&tmp), p); error != 0) return error;
    tmp = (fp->f_flag & FASYNC) != 0;
    int error = fo_ioctl(fp, FIOASYNC, reinterpret_cast<caddr_t>(&tmp), p);
    if (error == 0) return 0;
    fp->f_flag &= static_cast<uint16_t>(~FNONBLOCK);
    tmp = 0;
    (void)fo_ioctl(fp, FIONBIO, reinterpret_cast<caddr_t>(&tmp), p);
    return error;
}

static bool lock_type_valid(int16_t type) { return type == F_RDLCK || type == F_UNLCK || type == F_WRLCK; }

static int fcntl_lock(proc* p, file* fp, int cmd, uint32_t uaddr) {
    if (fp->f_type != DTYPE_VNODE) return EBADF;
    auto* vp = static_cast<vnode*>(fp->f_data);
    void* ulock = reinterpret_cast<void*>(static_cast<uintptr_t>(uaddr));
    struct flock fl;
    if (int error = copyin(ulock, &fl, sizeof fl); error != 0) return error;
    // A start past the largest offset is no range at all.
    if (fl.l_whence == SEEK_CUR && __builtin_add_overflow(fl.l_start, static_cast<int64_t>(fp->f_offset), &fl.l_start))
        return EINVAL;
    if (!lock_type_valid(fl.l_type)) return EINVAL;
    proc* owner = p->p_leader != nullptr ? p->p_leader : p;
    if (cmd == F_GETLK) {
        if (int error = VOP_ADVLOCK(vp, owner, F_GETLK_OP, &fl, F_POSIX); error != 0) return error;
        return copyout(&fl, ulock, sizeof fl);
    }
    int flags = cmd == F_SETLKW ? F_POSIX | F_WAIT : F_POSIX;
    if (fl.l_type == F_UNLCK) return VOP_ADVLOCK(vp, owner, F_UNLCK_OP, &fl, F_POSIX);
    if ((fp->f_flag & (fl.l_type == F_RDLCK ? FREAD : FWRITE)) == 0) return EBADF;
    p->p_flag |= P_HASLOCKS;
    return VOP_ADVLOCK(vp, owner, F_SETLK_OP, &fl, flags);
}

static int fcntl_held(proc* p, file* fp, int cmd, int arg) {
    switch (cmd) {
    case F_SETFL:
        return fcntl_setfl(p, fp, arg);
    case F_GETOWN:
        return fo_ioctl(fp, FIOGETOWN, reinterpret_cast<caddr_t>(&p->p_retval[0]), p);
    case F_SETOWN:
        return fo_ioctl(fp, FIOSETOWN, reinterpret_cast<caddr_t>(&arg), p);
    default:
        return fcntl_lock(p, fp, cmd, static_cast<uint32_t>(arg));
    }
}

int fcntl(proc* p, fcntl_args* uap) {
    filedesc* fdp = p->p_fd;
    file* fp = fd_getfile(fdp, uap->fd);
    if (fp == nullptr) return EBADF;
    int fd = static_cast<int>(uap->fd);
    char* pop = &fdp->fd_ofileflags[fd];
    switch (uap->cmd) {
    case F_DUPFD:
        return fcntl_dupfd(p, fdp, fd, static_cast<uint32_t>(uap->arg));
    case F_GETFD:
        p->p_retval[0] = *pop & FD_CLOEXEC;
        return 0;
    case F_SETFD:
        *pop = static_cast<char>((*pop & ~UF_EXCLOSE) | (uap->arg & FD_CLOEXEC ? UF_EXCLOSE : 0));
        return 0;
    case F_GETFL:
        p->p_retval[0] = oflags(fp->f_flag);
        return 0;
    case F_SETFL:
    case F_GETOWN:
    case F_SETOWN:
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW: {
        fhold(fp);
        int error = fcntl_held(p, fp, uap->cmd, uap->arg);
        (void)fdrop(fp, p);
        return error;
    }
    default:
        return EINVAL;
    }
}

}  // namespace rk
