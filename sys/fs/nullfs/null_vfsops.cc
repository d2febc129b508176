// The null layer's type: mounting a tree a second time, unmounting, its root and statistics
// (the lower file system's counts under the layer's own id and names). Process context.
#include "fs/nullfs/null.h"

#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/lookup/namei.h"
#include "vfs/mount/mount.h"

namespace rk {

extern vnodeopv_desc null_vnodeop_opv_desc;

namespace {

constexpr int32_t VFCF_LOOPBACK = 0x100000;

int nullfs_statfs(mount* mp, statfs* sbp, proc* p) {
    statfs mstat{};
    if (int error = VFS_STATFS(MOUNTTONULLMOUNT(mp)->nullm_vfs, &mstat, p); error != 0) return error;
    sbp->f_type = mstat.f_type;
    sbp->f_flags = mstat.f_flags;
    sbp->f_bsize = mstat.f_bsize;
    sbp->f_iosize = mstat.f_iosize;
    sbp->f_blocks = mstat.f_blocks;
    sbp->f_bfree = mstat.f_bfree;
    sbp->f_bavail = mstat.f_bavail;
    sbp->f_files = mstat.f_files;
    sbp->f_ffree = mstat.f_ffree;
    if (sbp != &mp->mnt_stat) {
        sbp->f_fsid = mp->mnt_stat.f_fsid;
        memcpy(sbp->f_fstypename, mp->mnt_stat.f_fstypename, MFSNAMELEN);
        memcpy(sbp->f_mntonname, mp->mnt_stat.f_mntonname, MNAMELEN);
        memcpy(sbp->f_mntfromname, mp->mnt_stat.f_mntfromname, MNAMELEN);
    }
    return 0;
}

bool is_alias(vnode* vp) { return vp != nullptr && vp->v_op == null_vnodeop_p && vp->v_data != nullptr; }

int nullfs_mount(mount* mp, char* path, caddr_t data, nameidata* ndp, proc* p) {
    if (mp->mnt_flag & MNT_UPDATE) return EOPNOTSUPP;
    null_args args;
    if (int error = copyin(data, &args, sizeof args); error != 0) return error;
    vnode* covered = mp->mnt_vnodecovered;
    bool relock = false;
    if (is_alias(covered) && VOP_ISLOCKED(covered, nullptr)) {
        (void)VOP_UNLOCK(covered, 0, p);
        relock = true;
    }
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW | WANTPARENT | LOCKLEAF, UIO_USERSPACE, args.target, p);
    int error = namei(&nd);
    if (relock && (error != 0 || !VOP_ISLOCKED(covered, nullptr))) (void)vn_lock(covered, LK_EXCLUSIVE | LK_RETRY, p);
    if (error != 0) return error;
    NDFREE(&nd, NDF_ONLY_PNBUF);
    vrele(nd.ni_dvp);
    nd.ni_dvp = nullptr;
    vnode* lowerrootvp = nd.ni_vp;
    // A layer over its own alias would lock against itself.
    if (is_alias(covered) && NULLVPTOLOWERVP(covered) == lowerrootvp) {
        vput(lowerrootvp);
        return EDEADLK;
    }
    auto* xmp = static_cast<null_mount*>(malloc(sizeof(null_mount), M_NULLFSMNT, M_WAITOK | M_ZERO));
    xmp->nullm_vfs = lowerrootvp->v_mount;
    vnode* vp;
    mp->mnt_data = xmp;
    if (error = null_node_create(mp, lowerrootvp, &vp); error != 0) {
        mp->mnt_data = nullptr;
        vput(lowerrootvp);
        free(xmp, M_NULLFSMNT);
        return error;
    }
    (void)VOP_UNLOCK(vp, 0, p);
    vp->v_flag |= VROOT;
    xmp->nullm_rootvp = vp;
    if (xmp->nullm_vfs->mnt_flag & MNT_LOCAL) mp->mnt_flag |= MNT_LOCAL;
    vfs_getnewfsid(mp);
    size_t size;
    memset(mp->mnt_stat.f_mntonname, 0, MNAMELEN);
    if (ndp == nullptr)
        strlcpy(mp->mnt_stat.f_mntonname, path, MNAMELEN);
    else
        (void)copyinstr(path, mp->mnt_stat.f_mntonname, MNAMELEN - 1, &size);
    memset(mp->mnt_stat.f_mntfromname, 0, MNAMELEN);
    (void)copyinstr(args.target, mp->mnt_stat.f_mntfromname, MNAMELEN - 1, &size);
    mp->mnt_stat.f_mntonname[MNAMELEN - 1] = '\0';
    mp->mnt_stat.f_mntfromname[MNAMELEN - 1] = '\0';
    return nullfs_statfs(mp, &mp->mnt_stat, p);
}

int nullfs_root(mount* mp, vnode** vpp) {
    vnode* vp = MOUNTTONULLMOUNT(mp)->nullm_rootvp;
    vref(vp);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curproc);
    *vpp = vp;
    return 0;
}

int nullfs_unmount(mount* mp, int mntflags, proc* p) {
    int flags = (static_cast<uint32_t>(mntflags) & MNT_FORCE) ? FORCECLOSE : 0;
    vnode* rootvp;
    if (int error = VFS_ROOT(mp, &rootvp); error != 0) return error;
    if (rootvp->v_usecount > 2) {
        vput(rootvp);
        return EBUSY;
    }
    (void)VOP_UNLOCK(rootvp, 0, p);
    if (int error = vflush(mp, rootvp, flags); error != 0) {
        vrele(rootvp);
        return error;
    }
    vrele(rootvp);
    vrele(rootvp);
    vgone(rootvp);
    free(mp->mnt_data, M_NULLFSMNT);
    mp->mnt_data = nullptr;
    return 0;
}

mount* lower(mount* mp) { return MOUNTTONULLMOUNT(mp)->nullm_vfs; }

int nullfs_quotactl(mount* mp, int cmd, uid_t uid, caddr_t arg, proc* p) {
    return lower(mp)->mnt_op->vfs_quotactl(lower(mp), cmd, uid, arg, p);
}
int nullfs_sync(mount*, int, cred*, proc*) { return 0; }
int nullfs_vget(mount* mp, uint32_t ino, vnode** vpp) { return VFS_VGET(lower(mp), ino, vpp); }
int nullfs_fhtovp(mount* mp, fid* fidp, vnode** vpp) { return VFS_FHTOVP(lower(mp), fidp, vpp); }
int nullfs_checkexp(mount* mp, sockaddr* nam, int* extflagsp, cred** credanonp) {
    return lower(mp)->mnt_op->vfs_checkexp(lower(mp), nam, extflagsp, credanonp);
}
int nullfs_vptofh(vnode* vp, fid* fhp) { return VFS_VPTOFH(NULLVPTOLOWERVP(vp), fhp); }
int nullfs_extattrctl(mount* mp, int cmd, const char* attrname, caddr_t arg, proc* p) {
    return lower(mp)->mnt_op->vfs_extattrctl(lower(mp), cmd, attrname, arg, p);
}

vfsops null_vfsops = {
    nullfs_mount, vfs_stdstart, nullfs_unmount, nullfs_root, nullfs_quotactl, nullfs_statfs, nullfs_sync,
    nullfs_vget, nullfs_fhtovp, nullfs_checkexp, nullfs_vptofh, nullfs_init, nullfs_uninit, nullfs_extattrctl,
};
vfsconf null_vfsconf = {&null_vfsops, "null", 0, 0, VFCF_LOOPBACK, nullptr};

void nullfs_sinit(void*) {
    vfs_add_vnodeops(&null_vnodeop_opv_desc);
    if (vfs_register(&null_vfsconf) != 0) panic("nullfs: cannot register");
}
SYSINIT(nullfs_vfs, STARTUP_VFS, STARTUP_ORDER_ANY, nullfs_sinit, nullptr);

}  // namespace

}  // namespace rk
