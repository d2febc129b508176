// Stand-in: waits for the file-system issue (its open and name-space calls and the special-
// file vnode operations). open over the file stand-in: the preloaded and memory files (read
// and written through vnops), and the device nodes, whose open, close, reads, writes, ioctls
// and polls go to the device's switch. Nothing is created. Process context.
#include "kern/conf.h"
#include "kern/errno.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/filio.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "kern/proc/ucred.h"
#include "vfs/stat.h"
#include "vfs/rootfs_standin.h"
#include "vfs/vfs_open.h"
#include "vfs/vnode.h"

namespace rk {

namespace {

constexpr uint16_t S_IFCHR_MODE = 0020000;
constexpr int ALLPERMS = 07777, S_ISTXT = 01000;
constexpr uint32_t DEV_BLKSIZE = 4096;

vnode* fvp(file* fp) { return static_cast<vnode*>(fp->f_data); }

int ioflags(const file* fp) { return (fp->f_flag & FNONBLOCK) ? IO_NDELAY : 0; }

// A revoked device's vnode is dead: its operations answer for the gone device.
specinfo* live_dev(vnode* vp) { return vp->v_type == VCHR ? vp->v_rdev : nullptr; }

int dev_rw(file* fp, uio* uio, cred* cr, int, proc*) {
    vnode* vp = fvp(fp);
    specinfo* dev = live_dev(vp);
    if (dev == nullptr)
        return uio->uio_rw == UIO_READ ? VOP_READ(vp, uio, ioflags(fp), cr) : VOP_WRITE(vp, uio, ioflags(fp), cr);
    cdevsw* sw = devsw(dev);
    if (sw == nullptr) return ENXIO;
    return uio->uio_rw == UIO_READ ? sw->d_read(dev, uio, ioflags(fp)) : sw->d_write(dev, uio, ioflags(fp));
}

// A terminal that becomes the controlling terminal is kept by the session through this vnode.
int dev_ioctl(file* fp, u_long com, caddr_t data, proc* p) {
    vnode* vp = fvp(fp);
    specinfo* dev = live_dev(vp);
    if (dev == nullptr) return VOP_IOCTL(vp, com, data, fp->f_flag, fp->f_cred, p);
    cdevsw* sw = devsw(dev);
    if (sw == nullptr) return ENXIO;
    int error = sw->d_ioctl(dev, com, data, fp->f_flag, p);
    if (error == 0 && com == TIOCSCTTY) {
        session* s = proc_session(p);
        vnode* old = s->s_ttyvp;
        vref(vp);
        s->s_ttyvp = vp;
        if (old != nullptr) vrele(old);
    }
    return error;
}

int dev_poll(file* fp, int events, cred* cr, proc* p) {
    vnode* vp = fvp(fp);
    specinfo* dev = live_dev(vp);
    if (dev == nullptr) return VOP_POLL(vp, events, cr, p);
    cdevsw* sw = devsw(dev);
    return sw != nullptr ? sw->d_poll(dev, events, p) : 0;
}

int dev_stat(file* fp, stat* sb, proc* p) {
    vnode* vp = fvp(fp);
    vattr va;
    if (int error = VOP_GETATTR(vp, &va, fp->f_cred, p); error != 0) return error;
    *sb = stat{};
    sb->st_mode = static_cast<uint16_t>(S_IFCHR_MODE | (va.va_mode & ALLPERMS));
    sb->st_nlink = 1;
    sb->st_uid = va.va_uid;
    sb->st_gid = va.va_gid;
    sb->st_rdev = vp->v_rdev != nullptr ? dev2udev(vp->v_rdev) : NOUDEV;
    sb->st_blksize = DEV_BLKSIZE;
    return 0;
}

int dev_close(file* fp, proc* p) {
    vnode* vp = fvp(fp);
    fp->f_data = nullptr;
    return vn_close(vp, fp->f_flag, fp->f_cred, p);
}

const fileops devnode_fileops = {dev_rw, dev_rw, dev_ioctl, dev_poll, dev_stat, dev_close};

// The access an open asks for, checked against the file's mode.
[[nodiscard]] int open_access(vnode* vp, int fmode, cred* cr, proc* p) {
    if (vp->v_type == VLNK) return EMLINK;
    if (vp->v_type == VSOCK) return EOPNOTSUPP;
    if (fmode & (FWRITE | O_TRUNC)) {
        if (vp->v_type == VDIR) return EISDIR;
        if (int error = VOP_ACCESS(vp, VWRITE, cr, p); error != 0) return error;
    }
    if (fmode & FREAD) return VOP_ACCESS(vp, VREAD, cr, p);
    return 0;
}

// The whole-file lock open flags O_SHLOCK and O_EXLOCK ask for, owned by the open file.
[[nodiscard]] int open_lock(file* fp, vnode* vp, int flags) {
    if ((flags & (O_SHLOCK | O_EXLOCK)) == 0) return 0;
    struct flock lf = {0, 0, 0, (flags & O_EXLOCK) ? F_WRLCK : F_RDLCK, SEEK_SET};
    int lflags = F_FLOCK | ((fp->f_flag & FNONBLOCK) ? 0 : F_WAIT);
    if (int error = VOP_ADVLOCK(vp, fp, F_SETLK_OP, &lf, lflags); error != 0) return error;
    fp->f_flag |= FHASLOCK;
    return 0;
}

// Gives the slot back after a failed open.
void open_undo(proc* p, int indx, file* fp) {
    if (p->p_fd->fd_ofiles[indx] == fp) (void)fdrop(fdslot_clear(p, p->p_fd, indx), p);
}

}  // namespace

int vn_open(nameidata* ndp, int fmode, int) {
    ndp->ni_flags |= LOCKLEAF;
    if (int error = namei(ndp); error != 0) return error == ENOENT && (fmode & O_CREAT) ? EROFS : error;
    vnode* vp = ndp->ni_vp;
    proc* p = ndp->ni_proc;
    cred* cr = p->p_cred->pc_ucred;
    int error = (fmode & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) ? EEXIST : open_access(vp, fmode, cr, p);
    if (error == 0 && (fmode & O_TRUNC) && vp->v_type == VREG) {
        vattr va;
        vattr_null(&va);
        va.va_size = 0;
        error = VOP_SETATTR(vp, &va, cr, p);
    }
    if (error == 0) error = VOP_OPEN(vp, fmode, cr, p);
    // Only files that never change get an object: nothing would keep the pages of a
    // writable memory file in step with its writes.
    if (error == 0 && vp->v_type == VREG && vfs_standin_fixed(vp)) error = vfs_object_create(vp, p, cr);
    if (error != 0) {
        vput(vp);
        ndp->ni_vp = nullptr;
    }
    return error;
}

int vn_close(vnode* vp, int flags, cred* cr, proc* p) {
    int error = VOP_CLOSE(vp, flags, cr, p);
    vrele(vp);
    return error;
}

int open(proc* p, open_args* uap) {
    if ((uap->flags & O_ACCMODE) == O_ACCMODE) return EINVAL;
    int flags = fflags(uap->flags);
    file* fp;
    int indx;
    if (int error = falloc(p, &fp, &indx); error != 0) return error;
    int cmode = (uap->mode & ~p->p_fd->fd_cmask & ALLPERMS) & ~S_ISTXT;
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW, UIO_USERSPACE, uap->path, p);
    p->p_dupfd = -indx - 1;  // a descriptor device's open puts its descriptor here
    fhold(fp);
    int error = vn_open(&nd, flags, cmode);
    if (error != 0) {
        (void)fdrop(fp, p);
        if ((error == ENODEV || error == ENXIO) && p->p_dupfd >= 0 &&
            (error = dupfdopen(p, p->p_fd, indx, p->p_dupfd, flags, error)) == 0) {
            p->p_retval[0] = indx;
            return 0;
        }
        open_undo(p, indx, fp);
        return error == ERESTART ? EINTR : error;
    }
    p->p_dupfd = 0;
    vnode* vp = nd.ni_vp;
    VOP_UNLOCK(vp, 0, p);
    if (fp->f_count == 1) {  // the descriptor was closed meanwhile
        (void)vn_close(vp, flags & FMASK, fp->f_cred, p);
        (void)fdrop(fp, p);
        p->p_retval[0] = indx;
        return 0;
    }
    fp->f_data = vp;
    fp->f_flag = static_cast<uint16_t>(flags & FMASK);
    fp->f_ops = vp->v_type == VCHR ? &devnode_fileops : &vnops;
    if (vp->v_type == VCHR && vp->v_rdev != nullptr && devsw(vp->v_rdev) != nullptr &&
        (devsw(vp->v_rdev)->d_flags & D_TYPEMASK) == D_TTY)
        vp->v_flag |= VISTTY;  // once revoked it reads end of file
    fp->f_type = DTYPE_VNODE;
    if (error = open_lock(fp, vp, flags); error != 0) {
        open_undo(p, indx, fp);
        (void)fdrop(fp, p);
        return error;
    }
    (void)fdrop(fp, p);
    p->p_retval[0] = indx;
    return 0;
}

// Every descriptor on a device loses it: the owner's or the superuser's to ask.
int revoke(proc* p, revoke_args* uap) {
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW, UIO_USERSPACE, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    vnode* vp = nd.ni_vp;
    int error = 0;
    vattr va;
    if (vp->v_type != VCHR && vp->v_type != VBLK) {
        error = EINVAL;
    } else if ((error = VOP_GETATTR(vp, &va, p->p_cred->pc_ucred, p)) == 0) {
        if (static_cast<uid_t>(p->p_cred->pc_ucred->cr_uid) != va.va_uid) error = suser(p);
        if (error == 0 && vp->v_usecount > 1) error = VOP_REVOKE(vp, REVOKEALL);
    }
    vrele(vp);
    return error;
}

}  // namespace rk
