// Name-space operations: create, mknod, symlink, remove, link, mkdir and rmdir. A link count
// is raised and written before a name for the inode is written, and lowered only after the name is gone;
// every failure undoes the counts it raised. The vnode layer's locking conventions hold:
// the directory stays locked, a new vnode comes back locked.
#include "fs/ufs/ffs_alloc.h"
#include "fs/ufs/ffs_fs.h"
#include "fs/ufs/ffs_softdep.h"
#include "fs/ufs/ufs_quota.h"
#include "fs/ufs/ufs_dirops.h"
#include "fs/ufs/ufs_vnops.h"
#include "kern/errno.h"
#include "kern/cred/ucred.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vfs/syscalls/dirent.h"
#include "vfs/lookup/namei.h"
#include "vfs/lookup/vfs_cache.h"

namespace rk {

namespace {

constexpr int16_t UFS_LINK_MAX = 32767;

uid_t caller_uid(const componentname* cnp) {
    return cnp->cn_cred != nullptr ? static_cast<uid_t>(cnp->cn_cred->cr_uid) : 0;
}

// A new inode of mode, owned by the caller in dvp's group and charged to its quota, with no
// link yet.
int alloc_inode(uint16_t mode, vnode* dvp, componentname* cnp, vnode** tvpp) {
    vnode* tvp;
    if (int error = ffs_valloc(dvp, mode, cnp->cn_cred, &tvp); error != 0) return error;
    inode* ip = VTOI(tvp);
    ip->i_din.di_gid = VTOI(dvp)->i_din.di_gid;
    ip->i_din.di_uid = caller_uid(cnp);
    if (int error = ufs_quota_charge_inode(ip, cnp->cn_cred); error != 0) {
        (void)ffs_vfree(tvp, ip->i_number, mode);
        vput(tvp);
        return error;
    }
    ip->i_din.di_mode = mode;
    ip->i_din.di_size = 0;
    tvp->v_type = ufs_iftovt(mode);
    ip->i_flag |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
    *tvpp = tvp;
    return 0;
}

// A new inode whose name could not be entered: it is freed when its vnode goes.
void drop_new_inode(vnode* tvp) {
    inode* ip = VTOI(tvp);
    ip->i_effnlink = 0;
    ip->i_din.di_nlink = 0;
    ip->i_flag |= IN_CHANGE;
    if (DOINGSOFTDEP(tvp)) softdep_change_linkcnt(ip);
    vput(tvp);
}

// A new inode of mode with one name, cnp, in dvp.
int ufs_makeinode(uint16_t mode, vnode* dvp, vnode** vpp, componentname* cnp) {
    *vpp = nullptr;
    if ((mode & IFMT) == 0) mode |= IFREG;
    vnode* tvp;
    if (int error = alloc_inode(mode, dvp, cnp, &tvp); error != 0) return error;
    inode* ip = VTOI(tvp);
    ip->i_effnlink = 1;
    ip->i_din.di_nlink = 1;
    if (DOINGSOFTDEP(tvp)) softdep_change_linkcnt(ip);
    int error = ffs_update(tvp, !DOINGSOFTDEP(tvp));
    if (error == 0) {
        ufs_newentry newdir(ip, cnp);
        error = ufs_direnter(dvp, tvp, newdir.get(), cnp->cn_cred);
    }
    if (error != 0) {
        drop_new_inode(tvp);
        return error;
    }
    *vpp = tvp;
    return 0;
}

}  // namespace

int ufs_create(void* v) {
    auto* ap = static_cast<vop_create_args*>(v);
    auto mode = static_cast<uint16_t>(ufs_vttoif(ap->a_vap->va_type) | (ap->a_vap->va_mode & IPERMS));
    return ufs_makeinode(mode, ap->a_dvp, ap->a_vpp, ap->a_cnp);
}

int ufs_remove(void* v) {
    auto* ap = static_cast<vop_remove_args*>(v);
    inode* ip = VTOI(ap->a_vp);
    inode* dp = VTOI(ap->a_dvp);
    if (ap->a_vp->v_type == VDIR) return EPERM;
    if ((ip->i_din.di_flags & (NOUNLINK_FLAGS | IMMUTABLE_FLAGS | APPEND_FLAGS)) ||
        (dp->i_din.di_flags & APPEND_FLAGS))
        return EPERM;
    // The lower link count goes out with the inode's next update: at once when its last use
    // ends (a file nobody holds open), else at the next sync.
    return ufs_dirremove(ap->a_dvp, ip);
}

int ufs_link(void* v) {
    auto* ap = static_cast<vop_link_args*>(v);
    vnode* tdvp = ap->a_tdvp;
    vnode* vp = ap->a_vp;
    if (tdvp->v_mount != vp->v_mount) return EXDEV;
    if (vp->v_type == VDIR) return EPERM;
    bool lock = tdvp != vp;
    if (lock) {
        if (int error = vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, ap->a_cnp->cn_proc); error != 0) return error;
    }
    inode* ip = VTOI(vp);
    int error = 0;
    if (ip->i_din.di_nlink >= UFS_LINK_MAX) error = EMLINK;
    else if (ip->i_din.di_flags & (IMMUTABLE_FLAGS | APPEND_FLAGS)) error = EPERM;
    if (error == 0) {
        ip->i_effnlink++;
        ip->i_din.di_nlink++;
        ip->i_flag |= IN_CHANGE;
        if (DOINGSOFTDEP(vp)) softdep_change_linkcnt(ip);
        error = ffs_update(vp, !DOINGSOFTDEP(vp));
        if (error == 0) {
            ufs_newentry newdir(ip, ap->a_cnp);
            error = ufs_direnter(tdvp, lock ? vp : nullptr, newdir.get(), ap->a_cnp->cn_cred);
        }
        if (error != 0) {
            ip->i_effnlink--;
            ip->i_din.di_nlink--;
            ip->i_flag |= IN_CHANGE;
            if (DOINGSOFTDEP(vp)) softdep_change_linkcnt(ip);
        }
    }
    if (lock) (void)VOP_UNLOCK(vp, 0, ap->a_cnp->cn_proc);
    return error;
}

const ufs_dirtemplate mastertemplate = {0, 12, DT_DIR, 1, ".", 0, DIRBLKSIZ - 12, DT_DIR, 2, ".."};
const ufs_dirtemplate omastertemplate = {0, 12, 1, 0, ".", 0, DIRBLKSIZ - 12, 2, 0, ".."};

namespace {

// The first chunk of a new directory: "." and "..", the rest of the chunk in "..". With soft
// updates the block is left in *bpp for the name's entry to carry.
int init_dir(vnode* tvp, inode* dp, componentname* cnp, buf** bpp) {
    inode* ip = VTOI(tvp);
    bool soft = DOINGSOFTDEP(tvp);
    *bpp = nullptr;
    buf* bp;
    if (int error = ffs_balloc(tvp, 0, DIRBLKSIZ, cnp->cn_cred, BA_CLRBUF, &bp); error != 0) return error;
    ip->i_din.di_size = DIRBLKSIZ;
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    ufs_dirtemplate t = ufs_olddirfmt(tvp) ? omastertemplate : mastertemplate;
    t.dot_ino = ip->i_number;
    t.dotdot_ino = dp->i_number;
    memcpy(bp->b_data, &t, sizeof t);
    if (soft)
        for (long c = DIRBLKSIZ; c < bp->b_bcount; c += DIRBLKSIZ)
            reinterpret_cast<ufs_direct*>(bp->b_data + c)->d_reclen = DIRBLKSIZ;
    if (int error = ffs_update(tvp, !soft); error != 0) {
        (void)bwrite(bp);
        return error;
    }
    if (soft) {
        *bpp = bp;
        return 0;
    }
    return bwrite(bp);
}

}  // namespace

int ufs_mkdir(void* v) {
    auto* ap = static_cast<vop_mkdir_args*>(v);
    vnode* dvp = ap->a_dvp;
    componentname* cnp = ap->a_cnp;
    inode* dp = VTOI(dvp);
    *ap->a_vpp = nullptr;
    if (dp->i_din.di_nlink >= UFS_LINK_MAX) return EMLINK;
    auto mode = static_cast<uint16_t>(IFDIR | (ap->a_vap->va_mode & 0777));
    vnode* tvp;
    if (int error = alloc_inode(mode, dvp, cnp, &tvp); error != 0) return error;
    inode* ip = VTOI(tvp);
    ip->i_effnlink = 2;
    ip->i_din.di_nlink = 2;
    dp->i_effnlink++;
    dp->i_din.di_nlink++;
    dp->i_flag |= IN_CHANGE;
    bool soft = DOINGSOFTDEP(dvp);
    if (soft) {
        softdep_change_linkcnt(ip);
        softdep_change_linkcnt(dp);
    }
    int error = ffs_update(dvp, !soft);
    buf* dirbp = nullptr;
    if (error == 0) error = init_dir(tvp, dp, cnp, &dirbp);
    if (error == 0) {
        ufs_newentry newdir(ip, cnp);
        error = ufs_direnter(dvp, tvp, newdir.get(), cnp->cn_cred, dirbp);
    }
    if (error != 0) {
        dp->i_effnlink--;
        dp->i_din.di_nlink--;
        dp->i_flag |= IN_CHANGE;
        if (soft) softdep_change_linkcnt(dp);
        (void)ffs_update(dvp, !soft);
        drop_new_inode(tvp);
        return error;
    }
    *ap->a_vpp = tvp;
    return 0;
}

int ufs_rmdir(void* v) {
    auto* ap = static_cast<vop_rmdir_args*>(v);
    vnode* vp = ap->a_vp;
    vnode* dvp = ap->a_dvp;
    inode* ip = VTOI(vp);
    inode* dp = VTOI(dvp);
    if (dp == ip || (ip->i_flag & IN_RENAME)) return EINVAL;
    if (ip->i_effnlink != 2 || !ufs_dirempty(ip, dp->i_number)) return ENOTEMPTY;
    if ((dp->i_din.di_flags & APPEND_FLAGS) || (ip->i_din.di_flags & (NOUNLINK_FLAGS | IMMUTABLE_FLAGS | APPEND_FLAGS)))
        return EPERM;
    if (vp->v_mountedhere != nullptr) return EINVAL;
    // Names under the directory and the parent's names lead nowhere once it goes.
    cache_purge(dvp);
    cache_purge(vp);
    if (DOINGSOFTDEP(dvp)) {
        // The links go when the block without the name is on disk (the removal's work item).
        dp->i_effnlink--;
        softdep_change_linkcnt(dp);
        ip->i_effnlink--;
        softdep_change_linkcnt(ip);
        if (int error = ufs_dirremove(dvp, ip, true); error != 0) {
            dp->i_effnlink++;
            softdep_change_linkcnt(dp);
            ip->i_effnlink++;
            softdep_change_linkcnt(ip);
            return error;
        }
        return 0;
    }
    if (int error = ufs_dirremove(dvp, nullptr); error != 0) return error;
    dp->i_effnlink--;
    dp->i_din.di_nlink--;
    dp->i_flag |= IN_CHANGE;
    ip->i_effnlink -= 2;
    ip->i_din.di_nlink = static_cast<int16_t>(ip->i_din.di_nlink - 2);
    ip->i_flag |= IN_CHANGE;
    int error = ffs_update(dvp, true);
    if (int e = ffs_truncate(vp, 0, IO_SYNC, ap->a_cnp->cn_cred); e != 0 && error == 0) error = e;
    return error;
}

int ufs_symlink(void* v) {
    auto* ap = static_cast<vop_symlink_args*>(v);
    auto mode = static_cast<uint16_t>(IFLNK | (ap->a_vap->va_mode & IPERMS));
    if (int error = ufs_makeinode(mode, ap->a_dvp, ap->a_vpp, ap->a_cnp); error != 0) return error;
    vnode* vp = *ap->a_vpp;
    inode* ip = VTOI(vp);
    size_t len = strlen(ap->a_target);
    int error = 0;
    if (len < static_cast<size_t>(vp->v_mount->mnt_maxsymlinklen)) {
        memcpy(ip->i_din.di_db, ap->a_target, len);
        ip->i_din.di_size = len;
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
    } else {
        error = vn_rdwr(UIO_WRITE, vp, ap->a_target, static_cast<int>(len), 0, UIO_SYSSPACE, IO_NODELOCKED,
                        ap->a_cnp->cn_cred, nullptr, ap->a_cnp->cn_proc);
    }
    if (error != 0) {
        vput(vp);
        *ap->a_vpp = nullptr;
    }
    return error;
}

// A device node or FIFO. Its vnode is made again from the disk so that it gets the device or
// FIFO operations and joins the device's aliases.
int ufs_mknod(void* v) {
    auto* ap = static_cast<vop_mknod_args*>(v);
    vattr* va = ap->a_vap;
    auto mode = static_cast<uint16_t>(ufs_vttoif(va->va_type) | (va->va_mode & IPERMS));
    if (int error = ufs_makeinode(mode, ap->a_dvp, ap->a_vpp, ap->a_cnp); error != 0) return error;
    vnode* vp = *ap->a_vpp;
    inode* ip = VTOI(vp);
    ip->i_flag |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
    if (va->va_rdev != static_cast<uint32_t>(VNOVAL)) ip->i_din.di_db[0] = static_cast<int32_t>(va->va_rdev);
    int error = ffs_update(vp, true);
    uint32_t ino = ip->i_number;
    vput(vp);
    vp->v_type = VNON;
    vgone(vp);
    *ap->a_vpp = nullptr;
    if (error != 0) return error;
    return VFS_VGET(ap->a_dvp->v_mount, ino, ap->a_vpp);
}

// A whiteout: an entry that hides a name of a lower layer, inode FFS_WINO, type DT_WHT. The
// old directory format has no type to mark it with.
int ufs_whiteout(void* v) {
    auto* ap = static_cast<vop_whiteout_args*>(v);
    vnode* dvp = ap->a_dvp;
    componentname* cnp = ap->a_cnp;
    bool oldfmt = ufs_olddirfmt(dvp);
    switch (ap->a_flags) {
    case LOOKUP: return oldfmt ? EOPNOTSUPP : 0;
    case CREATE: {
        if (oldfmt) return EOPNOTSUPP;
        ufs_newentry newdir(FFS_WINO, DT_WHT, cnp);
        return ufs_direnter(dvp, nullptr, newdir.get(), cnp->cn_cred);
    }
    case DELETE:
        cnp->cn_flags &= ~DOWHITEOUT;
        return ufs_dirremove(dvp, nullptr);
    default: panic("ufs_whiteout: unknown op");
    }
}

// An inode without links gives its blocks and itself back when its last use ends.
void ufs_release_inode(vnode* vp) {
    inode* ip = VTOI(vp);
    if (ip->i_din.di_nlink > 0 || ip->i_din.di_mode == 0 || ip->i_ump->um_ronly) return;
    // An empty file has nothing to free: the update below writes what a cut would.
    if (ip->i_din.di_size != 0 || ip->i_din.di_blocks != 0) (void)ffs_truncate(vp, 0, 0, nullptr);
    uint16_t mode = ip->i_din.di_mode;
    ip->i_din.di_mode = 0;
    ip->i_din.di_db[0] = 0;  // a device node's number, where a file's first block would be
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    if (DOINGSOFTDEP(vp)) {
        // The number is freed once the cleared inode is on disk.
        (void)ffs_vfree(vp, ip->i_number, mode);
        (void)ffs_update(vp, false);
        return;
    }
    // Not waited for: the name is gone from the disk (or queued ahead in order), and a cleared
    // inode or a free number alone is what a checker mends after a crash.
    (void)ffs_vfree(vp, ip->i_number, mode);
    (void)ffs_update(vp, false);
    ufs_quota_free_inode(ip);
}

}  // namespace rk
