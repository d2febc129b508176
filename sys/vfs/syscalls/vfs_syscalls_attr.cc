// The attribute calls: access, the stat family, pathconf, and the change calls for flags,
// mode, owner, times and size by path or descriptor, each through one shared routine per
// attribute group; and fsync. Process context.
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/fd/file.h"
#include "kern/proc/proc.h"
#include "kern/syscall/sysargs.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "vfs/bio/buf.h"
#include "vfs/mount/mount.h"
#include "vfs/syscalls/stat.h"
#include "vfs/syscalls/vfs_open.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/vm_object.h"
#include "vm/object/vnode_pager.h"

namespace rk {

namespace {

constexpr uint32_t MODE_BITS = 07777;
constexpr int ACCESS_R = 4, ACCESS_W = 2, ACCESS_X = 1;

// A path lookup with the leaf locked; follow or not the final link.
int lookup_leaf(nameidata* nd, proc* p, const char* path, bool follow) {
    NDINIT(nd, LOOKUP, (follow ? FOLLOW : 0) | LOCKLEAF | NOOBJ, UIO_USERSPACE, path, p);
    if (int error = namei(nd); error != 0) return error;
    NDFREE(nd, NDF_ONLY_PNBUF);
    return 0;
}

// A path lookup with the leaf unlocked, for the change routines, which lock it themselves.
int lookup_ref(nameidata* nd, proc* p, const char* path, bool follow) {
    NDINIT(nd, LOOKUP, follow ? FOLLOW : 0, UIO_USERSPACE, path, p);
    if (int error = namei(nd); error != 0) return error;
    NDFREE(nd, NDF_ONLY_PNBUF);
    return 0;
}

// Leases, locks, sets the fields of va and unlocks.
int change(vnode* vp, vattr* va, proc* p) {
    (void)VOP_LEASE(vp, p, proc_ucred(p), LEASE_WRITE);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
    int error = VOP_SETATTR(vp, va, proc_ucred(p), p);
    VOP_UNLOCK(vp, 0, p);
    return error;
}

int setfflags(vnode* vp, int32_t flags, proc* p) {
    // A device's flags are the superuser's to change, whoever owns the node.
    if ((vp->v_type == VCHR || vp->v_type == VBLK)) {
        if (int error = suser_xxx(nullptr, p, PRISON_ROOT); error != 0) return error;
    }
    vattr va;
    vattr_null(&va);
    va.va_flags = static_cast<uint32_t>(flags);
    return change(vp, &va, p);
}

int setfmode(vnode* vp, int32_t mode, proc* p) {
    vattr va;
    vattr_null(&va);
    va.va_mode = static_cast<uint32_t>(mode) & MODE_BITS;
    return change(vp, &va, p);
}

int setfown(vnode* vp, int32_t uid, int32_t gid, proc* p) {
    vattr va;
    vattr_null(&va);
    va.va_uid = static_cast<uid_t>(uid);
    va.va_gid = static_cast<gid_t>(gid);
    return change(vp, &va, p);
}

int setutimes(vnode* vp, const timespec ts[2], bool now, proc* p) {
    vattr va;
    vattr_null(&va);
    va.va_atime = ts[0];
    va.va_mtime = ts[1];
    if (now) va.va_vaflags |= VA_UTIMES_NULL;
    return change(vp, &va, p);
}

// The two times of a utimes call: now, or the caller's (seconds, microseconds) pairs.
int getutimes(const void* usrtvp, timespec ts[2]) {
    timeval tv[2];
    if (usrtvp == nullptr) {
        microtime(&tv[0]);
        tv[1] = tv[0];
    } else if (int error = copyin(usrtvp, tv, sizeof tv); error != 0) {
        return error;
    }
    for (int i = 0; i < 2; i++) ts[i] = {tv[i].tv_sec, tv[i].tv_usec * 1000};
    return 0;
}

int utimes_path(proc* p, const char* path, const void* tptr, bool follow) {
    timespec ts[2];
    if (int error = getutimes(tptr, ts); error != 0) return error;
    nameidata nd;
    if (int error = lookup_ref(&nd, p, path, follow); error != 0) return error;
    int error = setutimes(nd.ni_vp, ts, tptr == nullptr, p);
    vrele(nd.ni_vp);
    return error;
}

// The vnode of an open file for the descriptor forms.
int fd_vnode(proc* p, uint32_t fd, file** fpp, vnode** vpp) {
    if (int error = getvnode(p->p_fd, fd, fpp); error != 0) return error;
    *vpp = static_cast<vnode*>((*fpp)->f_data);
    return 0;
}

void copy_stat(const struct stat* from, struct stat* to) { *to = *from; }

// A stat record of the path, in the layout Convert gives it.
template <typename Rec, void (*Convert)(const struct stat*, Rec*)>
int stat_path(proc* p, const char* path, void* ub, bool follow) {
    nameidata nd;
    if (int error = lookup_leaf(&nd, p, path, follow); error != 0) return error;
    struct stat sb;
    int error = vn_stat(nd.ni_vp, &sb, p);
    vput(nd.ni_vp);
    if (error != 0) return error;
    Rec out;
    Convert(&sb, &out);
    return copyout(&out, ub, sizeof out);
}

// The size change shared by truncate and ftruncate, the vnode unlocked on entry.
int set_size(vnode* vp, off_t length, cred* cr, bool check_access, proc* p) {
    (void)VOP_LEASE(vp, p, cr, LEASE_WRITE);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
    int error = 0;
    if (vp->v_type == VDIR)
        error = EISDIR;
    else if ((error = vn_writechk(vp)) == 0 && check_access)
        error = VOP_ACCESS(vp, VWRITE, cr, p);
    if (error == 0) {
        vattr va;
        vattr_null(&va);
        va.va_size = static_cast<uint64_t>(length);
        error = VOP_SETATTR(vp, &va, cr, p);
    }
    VOP_UNLOCK(vp, 0, p);
    return error;
}

int truncate_path(proc* p, const char* path, off_t length) {
    if (length < 0) return EINVAL;
    nameidata nd;
    if (int error = lookup_ref(&nd, p, path, true); error != 0) return error;
    int error = set_size(nd.ni_vp, length, proc_ucred(p), true, p);
    vrele(nd.ni_vp);
    return error;
}

int truncate_fd(proc* p, uint32_t fd, off_t length) {
    if (length < 0) return EINVAL;
    file* fp;
    vnode* vp;
    if (int error = fd_vnode(p, fd, &fp, &vp); error != 0) return error;
    if ((fp->f_flag & FWRITE) == 0) return EINVAL;
    return set_size(vp, length, fp->f_cred, false, p);
}

}  // namespace

int access(proc* p, access_args* uap) {
    // The real user and group are checked: a set-id program asks for its invoker.
    proc_cred* pc = p->p_cred;
    cred* saved = pc->pc_ucred;
    cred* real = crdup(saved);
    real->cr_uid = pc->p_ruid;
    real->cr_groups[0] = pc->p_rgid;
    pc->pc_ucred = real;
    nameidata nd;
    int error = lookup_leaf(&nd, p, uap->path, true);
    if (error == 0) {
        vnode* vp = nd.ni_vp;
        int mode = 0;
        if (uap->flags & ACCESS_R) mode |= VREAD;
        if (uap->flags & ACCESS_W) mode |= VWRITE;
        if (uap->flags & ACCESS_X) mode |= VEXEC;
        if (mode & VWRITE) error = vn_writechk(vp);
        if (error == 0 && mode != 0) error = VOP_ACCESS(vp, mode, real, p);
        vput(vp);
    }
    pc->pc_ucred = saved;
    crfree(real);
    return error;
}

int stat(proc* p, stat_args* uap) { return stat_path<struct stat, copy_stat>(p, uap->path, uap->ub, true); }
int lstat(proc* p, lstat_args* uap) { return stat_path<struct stat, copy_stat>(p, uap->path, uap->ub, false); }
int ostat(proc* p, ostat_args* uap) { return stat_path<struct ostat, cvtstat>(p, uap->path, uap->ub, true); }
int olstat(proc* p, olstat_args* uap) { return stat_path<struct ostat, cvtstat>(p, uap->path, uap->ub, false); }
int nstat(proc* p, nstat_args* uap) { return stat_path<struct nstat, cvtnstat>(p, uap->path, uap->ub, true); }
int nlstat(proc* p, nlstat_args* uap) { return stat_path<struct nstat, cvtnstat>(p, uap->path, uap->ub, false); }

int pathconf(proc* p, pathconf_args* uap) {
    nameidata nd;
    if (int error = lookup_leaf(&nd, p, uap->path, true); error != 0) return error;
    int error = VOP_PATHCONF(nd.ni_vp, uap->name, &p->p_retval[0]);
    vput(nd.ni_vp);
    return error;
}

int chflags(proc* p, chflags_args* uap) {
    nameidata nd;
    if (int error = lookup_ref(&nd, p, uap->path, true); error != 0) return error;
    int error = setfflags(nd.ni_vp, uap->flags, p);
    vrele(nd.ni_vp);
    return error;
}

int fchflags(proc* p, fchflags_args* uap) {
    file* fp;
    vnode* vp;
    if (int error = fd_vnode(p, uap->fd, &fp, &vp); error != 0) return error;
    return setfflags(vp, uap->flags, p);
}

namespace {

int chmod_path(proc* p, const char* path, int32_t mode, bool follow) {
    nameidata nd;
    if (int error = lookup_ref(&nd, p, path, follow); error != 0) return error;
    int error = setfmode(nd.ni_vp, mode, p);
    vrele(nd.ni_vp);
    return error;
}

int chown_path(proc* p, const char* path, int32_t uid, int32_t gid, bool follow) {
    nameidata nd;
    if (int error = lookup_ref(&nd, p, path, follow); error != 0) return error;
    int error = setfown(nd.ni_vp, uid, gid, p);
    vrele(nd.ni_vp);
    return error;
}

}  // namespace

int chmod(proc* p, chmod_args* uap) { return chmod_path(p, uap->path, uap->mode, true); }
int lchmod(proc* p, lchmod_args* uap) { return chmod_path(p, uap->path, uap->mode, false); }

int fchmod(proc* p, fchmod_args* uap) {
    file* fp;
    vnode* vp;
    if (int error = fd_vnode(p, uap->fd, &fp, &vp); error != 0) return error;
    return setfmode(vp, uap->mode, p);
}

int chown(proc* p, chown_args* uap) { return chown_path(p, uap->path, uap->uid, uap->gid, true); }
int lchown(proc* p, lchown_args* uap) { return chown_path(p, uap->path, uap->uid, uap->gid, false); }

int fchown(proc* p, fchown_args* uap) {
    file* fp;
    vnode* vp;
    if (int error = fd_vnode(p, uap->fd, &fp, &vp); error != 0) return error;
    return setfown(vp, uap->uid, uap->gid, p);
}

int utimes(proc* p, utimes_args* uap) { return utimes_path(p, uap->path, uap->tptr, true); }
int lutimes(proc* p, lutimes_args* uap) { return utimes_path(p, uap->path, uap->tptr, false); }

int futimes(proc* p, futimes_args* uap) {
    timespec ts[2];
    if (int error = getutimes(uap->tptr, ts); error != 0) return error;
    file* fp;
    vnode* vp;
    if (int error = fd_vnode(p, uap->fd, &fp, &vp); error != 0) return error;
    return setutimes(vp, ts, uap->tptr == nullptr, p);
}

int truncate(proc* p, truncate_args* uap) { return truncate_path(p, uap->path, uap->length); }
int ftruncate(proc* p, ftruncate_args* uap) { return truncate_fd(p, uap->fd, uap->length); }
int otruncate(proc* p, otruncate_args* uap) { return truncate_path(p, uap->path, uap->length); }
int oftruncate(proc* p, oftruncate_args* uap) { return truncate_fd(p, uap->fd, uap->length); }

int fsync(proc* p, fsync_args* uap) {
    file* fp;
    vnode* vp;
    if (int error = fd_vnode(p, uap->fd, &fp, &vp); error != 0) return error;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
    vnode* pvp = vn_pages_vnode(vp);
    int failed = 0;
    if (vm_object* obj = pvp->v_object; obj != nullptr) failed = vm_object_page_clean(obj, 0, 0, 0);
    int error = VOP_FSYNC(vp, fp->f_cred, MNT_WAIT, p);
    if (error == 0 && vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MNT_SOFTDEP) && bioops.io_fsync != nullptr)
        error = bioops.io_fsync(vp);
    // A writer hears of pages that could not be written now (tried again by each fsync while
    // they stay dirty) and of write-backs given up since it last looked; a reader lost nothing.
    if (error == 0 && (fp->f_flag & FWRITE)) error = vnode_pager_wberror(pvp, failed, &fp->f_wbseen);
    VOP_UNLOCK(vp, 0, p);
    return error;
}

}  // namespace rk
