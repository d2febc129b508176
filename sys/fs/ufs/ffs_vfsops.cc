// The "ufs" file-system type: its switch (statfs, sync, root, inodes by number), its operation
// vectors and their registration. Process context.
#include "fs/ufs/ufs_inode.h"
#include "fs/ufs/ufs_vnops.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/buf.h"

namespace rk {

namespace {

int ffs_mount(mount* mp, char* path, caddr_t, nameidata*, proc*) {
    // Mounts from user space wait for the mount system call of the disk work; the kernel
    // mounts through ffs_mountfs with a device vnode of its own.
    (void)mp;
    (void)path;
    return EOPNOTSUPP;
}

int ffs_statfs(mount* mp, statfs* sbp, proc*) {
    ffs_superblock* fs = VFSTOUFS(mp)->um_fs;
    sbp->f_bsize = fs->fs_fsize;
    sbp->f_iosize = fs->fs_bsize;
    sbp->f_blocks = fs->fs_dsize;
    sbp->f_bfree = fs->fs_cstotal.cs_nbfree * fs->fs_frag + fs->fs_cstotal.cs_nffree;
    int64_t reserve = static_cast<int64_t>(fs->fs_dsize) * fs->fs_minfree / 100;
    sbp->f_bavail = static_cast<int32_t>((static_cast<int64_t>(fs->fs_cstotal.cs_nbfree) << fs->fs_fragshift) +
                                         fs->fs_cstotal.cs_nffree - reserve);
    sbp->f_files = fs->fs_ncg * fs->fs_ipg - static_cast<int32_t>(FFS_ROOTINO);
    sbp->f_ffree = fs->fs_cstotal.cs_nifree;
    if (sbp != &mp->mnt_stat) {
        sbp->f_type = mp->mnt_vfc->vfc_typenum;
        sbp->f_fsid = mp->mnt_stat.f_fsid;
        sbp->f_flags = static_cast<int32_t>(mp->mnt_flag & MNT_VISFLAGMASK);
        memcpy(sbp->f_fstypename, mp->mnt_stat.f_fstypename, MFSNAMELEN);
        memcpy(sbp->f_mntonname, mp->mnt_stat.f_mntonname, MNAMELEN);
        memcpy(sbp->f_mntfromname, mp->mnt_stat.f_mntfromname, MNAMELEN);
    }
    return 0;
}

// Writes back every changed inode and dirty buffer, then the device's buffers and the superblock.
int ffs_sync(mount* mp, int waitfor, cred* cr, proc* p) {
    ufsmount* ump = VFSTOUFS(mp);
    int result = 0;
loop:
    for (vnode* vp = mp->mnt_vnodelist.first(); vp != nullptr;) {
        if (vp->v_mount != mp) goto loop;
        vnode* next = decltype(mp->mnt_vnodelist)::next(vp);
        inode* ip = VTOI(vp);
        if (vp->v_type == VNON || ip == nullptr ||
            ((ip->i_flag & (IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFIED)) == 0 && vp->v_dirtyblkhd.empty())) {
            vp = next;
            continue;
        }
        if (int error = vget(vp, LK_EXCLUSIVE | LK_NOWAIT, p); error != 0) {
            if (error == ENOENT) goto loop;
            vp = next;
            continue;
        }
        if (int error = VOP_FSYNC(vp, cr, waitfor, p); error != 0) result = error;
        vput(vp);
        if (next != nullptr && next->v_mount != mp) goto loop;
        vp = next;
    }
    (void)vn_lock(ump->um_devvp, LK_EXCLUSIVE | LK_RETRY, p);
    if (int error = VOP_FSYNC(ump->um_devvp, cr, waitfor, p); error != 0) result = error;
    (void)VOP_UNLOCK(ump->um_devvp, 0, p);
    if (ump->um_fs->fs_fmod != 0) {
        if (ump->um_ronly) panic("ffs_sync: rofs mod");
        if (int error = ffs_sbupdate(ump, waitfor == MNT_WAIT); error != 0) result = error;
    }
    return result;
}

int ufs_root(mount* mp, vnode** vpp) { return ffs_vget(mp, FFS_ROOTINO, vpp); }

int ufs_quotactl(mount*, int, uid_t, caddr_t, proc*) { return EOPNOTSUPP; }

int ffs_init(vfsconf*) {
    ufs_ihashinit();
    return 0;
}

vfsops ufs_vfsops = {
    ffs_mount, vfs_stdstart, ffs_unmount, ufs_root, ufs_quotactl, ffs_statfs, ffs_sync,
    ffs_vget, vfs_stdfhtovp, vfs_stdcheckexp, vfs_stdvptofh, ffs_init, vfs_stduninit, vfs_stdextattrctl,
};

void ffs_sinit(void*) { ffs_start(); }
SYSINIT(ffs_vfs, STARTUP_VFS, STARTUP_ORDER_THIRD, ffs_sinit, nullptr);

}  // namespace

vfsconf ufs_vfsconf = {&ufs_vfsops, "ufs", 0, 0, 0, nullptr};

void ffs_start() {
    static bool started;
    if (started) return;
    started = true;
    vfs_add_vnodeops(&ffs_vnodeop_opv_desc);
    vfs_add_vnodeops(&ffs_specop_opv_desc);
    vfs_add_vnodeops(&ffs_fifoop_opv_desc);
    if (vfs_register(&ufs_vfsconf) != 0) panic("ffs: cannot register");
}

}  // namespace rk
