// The open system call: a descriptor for a file opened by name through vn_open, with the
// whole-file lock O_SHLOCK and O_EXLOCK ask for. Process context.
#include "kern/errno.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/conf/conf.h"
#include "kern/proc/proc.h"
#include "kern/cred/ucred.h"
#include "kern/systm.h"
#include "vfs/syscalls/vfs_open.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/vnode_pager.h"

namespace rk {

namespace {

constexpr int ALLPERMS = 07777, S_ISTXT = 01000;

// Gives the slot back after a failed open.
void open_undo(proc* p, int indx, file* fp) {
    if (p->p_fd->fd_ofiles[indx] == fp) (void)fdrop(fdslot_clear(p, p->p_fd, indx), p);
}

// The whole-file lock the open flags ask for, owned by the open file; the vnode is unlocked
// while it waits.
[[nodiscard]] int open_lock(file* fp, vnode* vp, int flags, proc* p) {
    struct flock lf = {0, 0, 0, (flags & O_EXLOCK) ? F_WRLCK : F_RDLCK, SEEK_SET};
    int lflags = F_FLOCK | ((fp->f_flag & FNONBLOCK) ? 0 : F_WAIT);
    (void)VOP_UNLOCK(vp, 0, p);
    if (int error = VOP_ADVLOCK(vp, fp, F_SETLK_OP, &lf, lflags); error != 0) return error;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
    fp->f_flag |= FHASLOCK;
    return 0;
}

}  // namespace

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
    if (fp->f_count == 1) {  // the descriptor was closed meanwhile
        (void)VOP_UNLOCK(vp, 0, p);
        (void)vn_close(vp, flags & FMASK, fp->f_cred, p);
        (void)fdrop(fp, p);
        p->p_retval[0] = indx;
        return 0;
    }
    fp->f_data = vp;
    fp->f_flag = static_cast<uint16_t>(flags & FMASK);
    fp->f_wbseen = vnode_pager_wblost(vn_pages_vnode(vp));
    fp->f_ops = &vnops;
    if (vp->v_type == VCHR && vp->v_rdev != nullptr && devsw(vp->v_rdev) != nullptr &&
        (devsw(vp->v_rdev)->d_flags & D_TYPEMASK) == D_TTY)
        vp->v_flag |= VISTTY;  // once revoked it reads end of file
    fp->f_type = vp->v_type == VFIFO ? DTYPE_FIFO : DTYPE_VNODE;
    if (flags & (O_SHLOCK | O_EXLOCK)) {
        if (error = open_lock(fp, vp, flags, p); error != 0) {
            open_undo(p, indx, fp);
            (void)fdrop(fp, p);
            return error;
        }
    }
    (void)VOP_UNLOCK(vp, 0, p);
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
