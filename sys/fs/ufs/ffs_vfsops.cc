// The "ufs" file-system type: its switch (mount, statfs, sync, root, inodes by number), its
// operation vectors and their registration. Process context.
#include "fs/ufs/ffs_softdep.h"
#include "fs/ufs/ufs_inode.h"
#include "fs/ufs/ufs_quota.h"
#include "fs/ufs/ufs_vnops.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/cred/ucred.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vfs/lookup/namei.h"
#include "kern/start/kern_mountroot.h"

namespace rk {

namespace {

constexpr uint32_t MNTK_WANTRDWR_UFS = 0x4000000;  // an update asks for read-write
constexpr uint32_t MNT_RELOAD_UFS = 0x40000;       // an update asks to reread the disk

// What the mount call hands in: the device's path, then the export arguments (unused here).
struct ufs_mount_args {
    char* fspec;
    uint8_t export_args[108];
};
static_assert(sizeof(ufs_mount_args) == 112);

int ffs_statfs(mount* mp, statfs* sbp, proc*);
int ffs_sync(mount* mp, int waitfor, cred* cr, proc* p);

// Copies a user string into a name field of the mount record, zero-filled, at most 79 bytes.
int copy_name(const char* uaddr, char* field) {
    memset(field, 0, MNAMELEN);
    size_t done;
    int error = copyinstr(uaddr, field, MNAMELEN - 1, &done);
    if (error == ENAMETOOLONG) {
        field[MNAMELEN - 1] = '\0';
        error = 0;
    }
    return error;
}

// A change of a mounted file system between read-only and read-write.
int ffs_update_mount(mount* mp, proc* p) {
    ufsmount* ump = VFSTOUFS(mp);
    ffs_superblock* fs = ump->um_fs;
    bool ronly = fs->fs_ronly != 0;
    if (!ronly && (mp->mnt_flag & MNT_RDONLY)) {
        int flags = WRITECLOSE | ((mp->mnt_flag & MNT_FORCE) ? FORCECLOSE : 0);
        // Files no longer open keep delayed writes: they reach the disk before it says clean.
        if (int error = ffs_sync(mp, MNT_WAIT, proc_ucred(p), p); error != 0) return error;
        int error = (mp->mnt_flag & MNT_SOFTDEP) ? softdep_flushfiles(mp, flags, p) : ffs_flushfiles(mp, flags, p);
        if (error != 0) return error;
        ronly = true;
    }
    if (mp->mnt_flag & MNT_RELOAD_UFS) {
        if (int error = ffs_reload(mp, proc_ucred(p), p); error != 0) return error;
    }
    if (ronly && (mp->mnt_kern_flag & MNTK_WANTRDWR_UFS)) {
        cred* cr = proc_ucred(p);
        if (cr != nullptr && cr->cr_uid != 0) {
            vnode* devvp = ump->um_devvp;
            (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, p);
            int error = VOP_ACCESS(devvp, VREAD | VWRITE, cr, p);
            (void)VOP_UNLOCK(devvp, 0, p);
            if (error != 0) return error;
        }
        fs->fs_flags &= static_cast<uint8_t>(~FS_UNCLEAN);
        if (fs->fs_clean == 0) {
            fs->fs_flags |= FS_UNCLEAN;
            if (mp->mnt_flag & MNT_FORCE) {
                printf("WARNING: %s was not properly dismounted\n", fs->fs_fsmnt);
            } else {
                printf("WARNING: R/W mount of %s denied.  Filesystem is not clean - run fsck\n", fs->fs_fsmnt);
                return EPERM;
            }
        }
        if (fs->fs_flags & FS_DOSOFTDEP) {
            if (int error = softdep_mount(ump->um_devvp, mp, fs, proc_ucred(p)); error != 0) return error;
        }
        ronly = false;
    }
    if (mp->mnt_flag & MNT_SOFTDEP) mp->mnt_flag &= ~MNT_ASYNC;
    if (ronly != (fs->fs_ronly != 0)) {
        fs->fs_ronly = ronly ? 1 : 0;
        ump->um_ronly = ronly;
        fs->fs_clean = ronly && (fs->fs_flags & FS_UNCLEAN) == 0 ? 1 : 0;
        if (int error = ffs_sbupdate(ump, true); error != 0) {
            // A disk that cannot say it is in use is not written.
            if (!ronly) {
                fs->fs_ronly = 1;
                ump->um_ronly = true;
            }
            return error;
        }
    }
    return 0;
}

int ffs_mount(mount* mp, char* path, caddr_t data, nameidata* ndp, proc* p) {
    if (path == nullptr) {
        vnode* rootvp;
        if (int error = bdevvp(rootdev, &rootvp); error != 0) {
            printf("ffs_mountroot: can't find rootvp\n");
            return error;
        }
        if (int error = ffs_mountfs(rootvp, mp, p); error != 0) {
            vrele(rootvp);
            return error;
        }
        return ffs_statfs(mp, &mp->mnt_stat, p);
    }
    ufs_mount_args args;
    if (int error = copyin(data, &args, sizeof args); error != 0) return error;
    bool update = (mp->mnt_flag & MNT_UPDATE) != 0;
    if (update) {
        if (int error = ffs_update_mount(mp, p); error != 0) return error;
        if (args.fspec == nullptr) return ufs_export_update(mp, args.export_args);
    }
    if (args.fspec == nullptr) return EINVAL;
    NDINIT(ndp, LOOKUP, FOLLOW, UIO_USERSPACE, args.fspec, p);
    if (int error = namei(ndp); error != 0) return error;
    NDFREE(ndp, NDF_ONLY_PNBUF);
    vnode* devvp = ndp->ni_vp;
    int error = 0;
    if (!vn_isdisk(devvp, &error)) {
        vrele(devvp);
        return error;
    }
    cred* cr = proc_ucred(p);
    if (cr != nullptr && cr->cr_uid != 0) {
        int mode = VREAD | ((mp->mnt_flag & MNT_RDONLY) ? 0 : VWRITE);
        (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, p);
        error = VOP_ACCESS(devvp, mode, cr, p);
        (void)VOP_UNLOCK(devvp, 0, p);
        if (error != 0) {
            vrele(devvp);
            return error;
        }
    }
    if (update) {
        vnode* mine = VFSTOUFS(mp)->um_devvp;
        bool same = devvp == mine || (devvp->v_rdev != nullptr && devvp->v_rdev == mine->v_rdev);
        vrele(devvp);
        if (!same) return EINVAL;
        return copy_name(args.fspec, mp->mnt_stat.f_mntfromname);
    }
    if ((error = copy_name(path, mp->mnt_stat.f_mntonname)) != 0 ||
        (error = copy_name(args.fspec, mp->mnt_stat.f_mntfromname)) != 0 ||
        (error = ffs_mountfs(devvp, mp, p)) != 0) {
        vrele(devvp);
        return error;
    }
    return ffs_statfs(mp, &mp->mnt_stat, p);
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
    (void)qsync(mp);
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

int ffs_init(vfsconf*) {
    softdep_initialize();
    ufs_ihashinit();
    return 0;
}

vfsops ufs_vfsops = {
    ffs_mount, vfs_stdstart, ffs_unmount, ufs_root, ufs_quotactl, ffs_statfs, ffs_sync,
    ffs_vget, ffs_fhtovp, ufs_check_export, ffs_vptofh, ffs_init, vfs_stduninit, vfs_stdextattrctl,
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
