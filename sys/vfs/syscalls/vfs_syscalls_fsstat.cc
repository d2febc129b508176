// File-system statistics (statfs, fstatfs, getfsstat), quotas, and the file-handle calls
// that reach a file by its file system's identity instead of a name (the superuser's only).
// Ordinary callers see no file-system ids. Process context.
#include "kern/cred/jail.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/syscall/sysargs.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vfs/lookup/namei.h"
#include "vfs/mount/mount.h"
#include "vfs/syscalls/stat.h"
#include "vfs/syscalls/vfs_open.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/vnode_pager.h"

namespace rk {

int statfs(proc* p, statfs_args* uap);
int fstatfs(proc* p, fstatfs_args* uap);

namespace {

int prison_quotas = 0;
constexpr int GETFS_NOWAIT = 2, GETFS_WAITMASK = 3;

// Refreshes the mount's record and copies it out; only the superuser sees the fsid.
int statfs_out(struct mount* mp, void* ubuf, proc* p) {
    struct statfs* sp = &mp->mnt_stat;
    if (int error = VFS_STATFS(mp, sp, p); error != 0) return error;
    sp->f_flags = static_cast<int32_t>(mp->mnt_flag & MNT_VISFLAGMASK);
    if (suser(p) == 0) return copyout(sp, ubuf, sizeof *sp);
    struct statfs copy = *sp;
    copy.f_fsid = {};
    return copyout(&copy, ubuf, sizeof copy);
}

// The mount of the file a user path names.
int path_mount(proc* p, const char* path, struct mount** mpp) {
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW, UIO_USERSPACE, path, p);
    if (int error = namei(&nd); error != 0) return error;
    *mpp = nd.ni_vp->v_mount;
    NDFREE(&nd, NDF_ONLY_PNBUF);
    vrele(nd.ni_vp);
    return *mpp != nullptr ? 0 : EBADF;
}

// The vnode a handle names, locked, on a mount found by its fsid.
int handle_vnode(proc* p, const void* ufhp, vnode** vpp) {
    if (int error = suser(p); error != 0) return error;
    fhandle_t fh;
    if (int error = copyin(ufhp, &fh, sizeof fh); error != 0) return error;
    struct mount* mp = vfs_getvfs(&fh.fh_fsid);
    if (mp == nullptr) return ESTALE;
    return VFS_FHTOVP(mp, &fh.fh_fid, vpp);
}

// The checks and steps of opening an existing file, the vnode locked.
int open_vnode(vnode* vp, int fmode, proc* p) {
    cred* cr = proc_ucred(p);
    if (vp->v_type == VLNK) return EMLINK;
    if (vp->v_type == VSOCK) return EOPNOTSUPP;
    int mode = 0;
    if (fmode & (FWRITE | O_TRUNC)) {
        if (vp->v_type == VDIR) return EISDIR;
        if (int error = vn_writechk(vp); error != 0) return error;
        mode |= VWRITE;
    }
    if (fmode & FREAD) mode |= VREAD;
    if (mode != 0) {
        if (int error = VOP_ACCESS(vp, mode, cr, p); error != 0) return error;
    }
    if (fmode & O_TRUNC) {
        vattr va;
        vattr_null(&va);
        va.va_size = 0;
        if (int error = VOP_SETATTR(vp, &va, cr, p); error != 0) return error;
    }
    if (int error = VOP_OPEN(vp, fmode, cr, p); error != 0) return error;
    if (vp->v_type == VREG) {
        if (int error = vfs_object_create(vp, p, cr); error != 0) {
            (void)VOP_CLOSE(vp, fmode, cr, p);
            return error;
        }
    }
    if (fmode & FWRITE) vp->v_writecount++;
    return 0;
}

}  // namespace

SYSCTL_INT(_kern, OID_AUTO, prison_quotas, CTLFLAG_RW, &prison_quotas, 0);

int statfs(proc* p, statfs_args* uap) {
    struct mount* mp;
    if (int error = path_mount(p, uap->path, &mp); error != 0) return error;
    return statfs_out(mp, uap->buf, p);
}

int fstatfs(proc* p, fstatfs_args* uap) {
    file* fp;
    if (int error = getvnode(p->p_fd, uap->fd, &fp); error != 0) return error;
    struct mount* mp = static_cast<vnode*>(fp->f_data)->v_mount;
    if (mp == nullptr) return EBADF;
    return statfs_out(mp, uap->buf, p);
}

int getfsstat(proc* p, getfsstat_args* uap) {
    uint32_t room = uap->bufsize > 0 ? static_cast<uint32_t>(uap->bufsize) / sizeof(struct statfs) : 0;
    auto* sfsp = static_cast<char*>(uap->buf);
    uint32_t count = 0;
    for (struct mount* mp = mountlist.first(), *next; mp != nullptr; mp = next) {
        if (vfs_busy(mp, LK_NOWAIT_BUSY, nullptr, p) != 0) {
            next = mountlist.next(mp);
            continue;
        }
        if (sfsp != nullptr && count < room) {
            struct statfs* sp = &mp->mnt_stat;
            if ((uap->flags & GETFS_WAITMASK) != GETFS_NOWAIT && VFS_STATFS(mp, sp, p) != 0) {
                next = mountlist.next(mp);
                vfs_unbusy(mp, p);
                continue;
            }
            sp->f_flags = static_cast<int32_t>(mp->mnt_flag & MNT_VISFLAGMASK);
            struct statfs copy = *sp;
            if (suser(p) != 0) copy.f_fsid = {};
            if (int error = copyout(&copy, sfsp, sizeof copy); error != 0) {
                vfs_unbusy(mp, p);
                return error;
            }
            sfsp += sizeof copy;
        }
        count++;
        next = mountlist.next(mp);
        vfs_unbusy(mp, p);
    }
    p->p_retval[0] = static_cast<int32_t>(sfsp != nullptr && count > room ? room : count);
    return 0;
}

int quotactl(proc* p, quotactl_args* uap) {
    if (jailed(p) && !prison_quotas) return EPERM;
    struct mount* mp;
    if (int error = path_mount(p, uap->path, &mp); error != 0) return error;
    return mp->mnt_op->vfs_quotactl(mp, uap->cmd, static_cast<uid_t>(uap->uid), static_cast<caddr_t>(uap->arg), p);
}

int getfh(proc* p, getfh_args* uap) {
    if (int error = suser(p); error != 0) return error;
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW | LOCKLEAF, UIO_USERSPACE, uap->fname, p);
    if (int error = namei(&nd); error != 0) return error;
    NDFREE(&nd, NDF_ONLY_PNBUF);
    vnode* vp = nd.ni_vp;
    fhandle_t fh{};
    int error = vp->v_mount != nullptr ? 0 : EBADF;
    if (error == 0) {
        fh.fh_fsid = vp->v_mount->mnt_stat.f_fsid;
        error = VFS_VPTOFH(vp, &fh.fh_fid);
    }
    vput(vp);
    if (error != 0) return error;
    return copyout(&fh, uap->fhp, sizeof fh);
}

int fhopen(proc* p, fhopen_args* uap) {
    if (int error = suser(p); error != 0) return error;
    int fmode = fflags(uap->flags);
    if ((fmode & (FREAD | FWRITE)) == 0 || (fmode & O_CREAT)) return EINVAL;
    vnode* vp;
    if (int error = handle_vnode(p, uap->u_fhp, &vp); error != 0) return error;
    if (int error = open_vnode(vp, fmode, p); error != 0) {
        vput(vp);
        return error;
    }
    file* fp;
    int indx;
    if (int error = falloc(p, &fp, &indx); error != 0) {
        VOP_UNLOCK(vp, 0, p);
        (void)vn_close(vp, fmode & FMASK, proc_ucred(p), p);
        return error;
    }
    fp->f_data = vp;
    fp->f_flag = static_cast<uint16_t>(fmode & FMASK);
    fp->f_wbseen = vnode_pager_wblost(vn_pages_vnode(vp));
    fp->f_ops = &vnops;
    fp->f_type = DTYPE_VNODE;
    if (fmode & (O_SHLOCK | O_EXLOCK)) {
        struct flock lf = {0, 0, 0, (fmode & O_EXLOCK) ? F_WRLCK : F_RDLCK, SEEK_SET};
        int lflags = F_FLOCK | ((fp->f_flag & FNONBLOCK) ? 0 : F_WAIT);
        VOP_UNLOCK(vp, 0, p);
        if (int error = VOP_ADVLOCK(vp, fp, F_SETLK_OP, &lf, lflags); error != 0) {
            if (p->p_fd->fd_ofiles[indx] == fp) (void)fdrop(fdslot_clear(p, p->p_fd, indx), p);
            return error;
        }
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
        fp->f_flag |= FHASLOCK;
    }
    VOP_UNLOCK(vp, 0, p);
    p->p_retval[0] = indx;
    return 0;
}

int fhstat(proc* p, fhstat_args* uap) {
    vnode* vp;
    if (int error = handle_vnode(p, uap->u_fhp, &vp); error != 0) return error;
    struct stat sb;
    int error = vn_stat(vp, &sb, p);
    vput(vp);
    if (error != 0) return error;
    return copyout(&sb, uap->sb, sizeof sb);
}

int fhstatfs(proc* p, fhstatfs_args* uap) {
    vnode* vp;
    if (int error = handle_vnode(p, uap->u_fhp, &vp); error != 0) return error;
    struct mount* mp = vp->v_mount;
    vput(vp);
    if (mp == nullptr) return EBADF;
    return statfs_out(mp, uap->buf, p);
}

}  // namespace rk
