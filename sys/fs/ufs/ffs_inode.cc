// Inodes in and out of their inode blocks: the vnode of an inode number (from the cache or read
// from disk), the write-back of a changed inode, the pending time marks, and the vnode's end.
// Process context, the inode's lock held.
#include "fs/ufs/ffs_softdep.h"
#include "fs/ufs/ufs_dir.h"
#include "fs/ufs/ufs_inode.h"
#include "fs/ufs/ufs_quota.h"
#include "fs/ufs/ufs_vnops.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/support/malloc.h"
#include "kern/support/random.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "vfs/bio/buf.h"

namespace rk {

vtype ufs_iftovt(uint16_t mode) {
    switch (mode & IFMT) {
    case IFIFO: return VFIFO;
    case IFCHR: return VCHR;
    case IFDIR: return VDIR;
    case IFBLK: return VBLK;
    case IFREG: return VREG;
    case IFLNK: return VLNK;
    case IFSOCK: return VSOCK;
    default: return VNON;
    }
}

uint16_t ufs_vttoif(vtype t) {
    switch (t) {
    case VFIFO: return IFIFO;
    case VCHR: return IFCHR;
    case VDIR: return IFDIR;
    case VBLK: return IFBLK;
    case VREG: return IFREG;
    case VLNK: return IFLNK;
    case VSOCK: return IFSOCK;
    default: return 0;
    }
}

uint8_t ufs_iftodt(uint16_t mode) { return static_cast<uint8_t>((mode & IFMT) >> 12); }

void ufs_fserr(const ffs_superblock* fs, uint32_t ino, const char* what) {
    log(LOG_ERR, "%s: inode %u: %s\n", fs->fs_fsmnt, ino, what);
}

void ufs_itimes(vnode* vp) {
    inode* ip = VTOI(vp);
    if ((ip->i_flag & (IN_ACCESS | IN_CHANGE | IN_UPDATE)) == 0) return;
    timespec ts;
    vfs_timestamp(&ts);
    // The file system's own state: while a change to read-only flushes, it is still writable.
    if (!ip->i_ump->um_ronly) {
        if (ip->i_flag & IN_ACCESS) {
            ip->i_din.di_atime = static_cast<int32_t>(ts.tv_sec);
            ip->i_din.di_atimensec = static_cast<int32_t>(ts.tv_nsec);
        }
        if (ip->i_flag & IN_UPDATE) {
            ip->i_din.di_mtime = static_cast<int32_t>(ts.tv_sec);
            ip->i_din.di_mtimensec = static_cast<int32_t>(ts.tv_nsec);
            ip->i_modrev++;
        }
        if (ip->i_flag & IN_CHANGE) {
            ip->i_din.di_ctime = static_cast<int32_t>(ts.tv_sec);
            ip->i_din.di_ctimensec = static_cast<int32_t>(ts.tv_nsec);
        }
        ip->i_flag |= IN_MODIFIED;
    }
    ip->i_flag &= ~(IN_ACCESS | IN_CHANGE | IN_UPDATE);
}

int ffs_inode_hash_lock;

static void inode_hash_unlock() {
    bool sleepers = ffs_inode_hash_lock < 0;
    ffs_inode_hash_lock = 0;
    if (sleepers) wakeup(&ffs_inode_hash_lock);
}

int ffs_vget(mount* mp, uint32_t ino, vnode** vpp) {
    ufsmount* ump = VFSTOUFS(mp);
    ffs_superblock* fs = ump->um_fs;
    *vpp = nullptr;
    // Numbers come from directory entries on the disk: one outside the inode table is damage.
    if (ino < FFS_ROOTINO || ino >= static_cast<uint32_t>(fs->fs_ncg) * static_cast<uint32_t>(fs->fs_ipg)) {
        ufs_fserr(fs, ino, "inode number out of range");
        return EIO;
    }
    // The allocations below may sleep: a second finder of the same inode meanwhile would make
    // a second vnode of it, so creators go one at a time and a waiter looks again.
    for (;;) {
        if ((*vpp = ufs_ihashget(ump->um_devvp, ino)) != nullptr) return 0;
        if (ffs_inode_hash_lock == 0) break;
        ffs_inode_hash_lock = -1;
        (void)tsleep(&ffs_inode_hash_lock, PVM, "ffsvgt", 0);
    }
    ffs_inode_hash_lock = 1;
    auto* ip = static_cast<inode*>(malloc(sizeof(inode), M_FFSNODE, M_WAITOK | M_ZERO));
    vnode* vp;
    if (int error = getnewvnode(VT_UFS, mp, ffs_vnodeop_p, &vp); error != 0) {
        inode_hash_unlock();
        free(ip, M_FFSNODE);
        return error;
    }
    lockinit(&ip->i_lock, PINOD, "inode", 0, 0);
    vp->v_data = ip;
    ip->i_vnode = vp;
    ip->i_devvp = ump->um_devvp;
    ip->i_ump = ump;
    ip->i_fs = fs;
    ip->i_number = ino;
    (void)lockmgr(&ip->i_lock, LK_EXCLUSIVE, nullptr, curproc);
    ufs_ihashins(ip);
    inode_hash_unlock();
    buf* bp = nullptr;
    int error = bread(ump->um_devvp, static_cast<daddr_t>(fsbtodb(fs, ino_to_fsba(fs, ino))), fs->fs_bsize, nullptr, &bp);
    if (error != 0) {
        // The vnode has no type: it is recycled when put.
        brelse(bp);
        vput(vp);
        return error;
    }
    memcpy(&ip->i_din, bp->b_data + ino_to_fsbo(fs, ino) * FFS_DINODE_SIZE, sizeof(ufs_dinode));
    brelse(bp);
    if (DOINGSOFTDEP(vp)) softdep_load_inodeblock(ip);
    else ip->i_effnlink = ip->i_din.di_nlink;
    if (fs->fs_inodefmt < FFS_INODEFMT_CURRENT) {
        ip->i_din.di_uid = ip->i_din.di_ouid;
        ip->i_din.di_gid = ip->i_din.di_ogid;
    }
    if ((error = ufs_vinit(mp, ffs_specop_p, ffs_fifoop_p, &vp)) != 0) {
        vput(vp);
        return error;
    }
    vref(ump->um_devvp);
    ip->i_devref = true;
    // File handles name an inode with its generation: one made without (an image written by
    // another tool) gets one now, kept on the disk when the mount can write.
    if (ip->i_din.di_gen == 0) {
        ip->i_din.di_gen = static_cast<int32_t>(static_cast<uint32_t>(random()) / 2 + 1);
        if (!ump->um_ronly) ip->i_flag |= IN_MODIFIED;
    }
    *vpp = vp;
    return 0;
}

int ufs_vinit(mount*, vop_t** specops, vop_t** fifoops, vnode** vpp) {
    vnode* vp = *vpp;
    inode* ip = VTOI(vp);
    vp->v_type = ufs_iftovt(ip->i_din.di_mode);
    if (vp->v_type == VCHR || vp->v_type == VBLK) {
        // Device nodes of one device share its record, whatever file system names them.
        vp->v_op = specops;
        specinfo* dev = udev2dev(static_cast<udev_t>(ip->i_din.di_db[0]), vp->v_type == VBLK ? UDEV_BLK : UDEV_CHR);
        if (dev != nullptr && dev != NODEV) addalias(vp, dev);
    } else if (vp->v_type == VFIFO) {
        vp->v_op = fifoops;
    }
    if (ip->i_number == FFS_ROOTINO) vp->v_flag |= VROOT;
    return 0;
}

int ffs_update(vnode* vp, bool waitfor) {
    ufs_itimes(vp);
    inode* ip = VTOI(vp);
    if ((ip->i_flag & IN_MODIFIED) == 0 && !waitfor) return 0;
    ip->i_flag &= ~(IN_LAZYMOD | IN_MODIFIED);
    if (ip->i_ump->um_ronly) return 0;
    ffs_superblock* fs = ip->i_fs;
    buf* bp = nullptr;
    int error = bread(ip->i_devvp, static_cast<daddr_t>(fsbtodb(fs, ino_to_fsba(fs, ip->i_number))), fs->fs_bsize,
                      nullptr, &bp);
    if (error != 0) {
        brelse(bp);
        ip->i_flag |= IN_MODIFIED;  // written when the block can be read
        return error;
    }
    if (fs->fs_inodefmt < FFS_INODEFMT_CURRENT) {
        ip->i_din.di_ouid = static_cast<uint16_t>(ip->i_din.di_uid);
        ip->i_din.di_ogid = static_cast<uint16_t>(ip->i_din.di_gid);
    }
    if (DOINGSOFTDEP(vp)) softdep_update_inodeblock(ip, bp, waitfor);
    memcpy(bp->b_data + ino_to_fsbo(fs, ip->i_number) * FFS_DINODE_SIZE, &ip->i_din, sizeof(ufs_dinode));
    if (waitfor) return bwrite(bp);
    bdwrite(bp);
    return 0;
}

int ufs_reclaim(void* v) {
    vnode* vp = static_cast<vop_reclaim_args*>(v)->a_vp;
    vreport_active("ufs_reclaim: pushing active", vp);
    inode* ip = VTOI(vp);
    if (ip == nullptr) return 0;
    if (ip->i_flag & IN_MODIFIED) (void)ffs_update(vp, false);
    ufs_ihashrem(ip);
    ufs_quota_detach(ip);
    ufs_dirsum_free(ip);
    if (ip->i_devref) vrele(ip->i_devvp);
    vp->v_data = nullptr;
    free(ip, M_FFSNODE);
    return 0;
}

}  // namespace rk
