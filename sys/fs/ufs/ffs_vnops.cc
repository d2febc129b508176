// Reading UFS files and directories through the buffer cache (clustered and read ahead), the
// directory block at an offset, and fsync. Process context, the vnode locked.
#include "fs/specfs/specfs.h"
#include "fs/ufs/ffs_softdep.h"
#include "fs/ufs/ufs_inode.h"
#include "fs/ufs/ufs_vnops.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vfs/bio/vfs_bio_priv.h"
#include "vfs/mount/mount.h"
#include "vm/object/vnode_pager.h"

namespace rk {

namespace {
constexpr int kSeqShift = 16;  // the caller's sequential count sits above the I/O flags
}  // namespace

int ffs_blkatoff(vnode* vp, off_t offset, char** res, buf** bpp) {
    inode* ip = VTOI(vp);
    ffs_superblock* fs = ip->i_fs;
    int32_t lbn = lblkno(fs, offset);
    buf* bp = nullptr;
    *bpp = nullptr;
    // Past the end there is no buffer to read into (a damaged directory can say it is empty).
    if (offset < 0 || static_cast<uint64_t>(offset) >= ip->i_din.di_size) {
        ufs_dirbad(ip, offset, "read past the directory's end");
        return EIO;
    }
    if (int error = bread(vp, lbn, blksize(fs, ip->i_din.di_size, lbn), nullptr, &bp); error != 0) {
        brelse(bp);
        return error;
    }
    if (res != nullptr) *res = bp->b_data + blkoff(fs, offset);
    *bpp = bp;
    return 0;
}

namespace {

// The block at lbn (size bytes) for a read with resid bytes to go: with the blocks after it read
// ahead, clustered into large transfers unless the mount says not to, when the file goes on.
// No credential rides on the buffers: they outlive the reader in the cache.
int read_block(vnode* vp, int32_t lbn, int size, int resid, int seqcount, buf** bpp) {
    cred* cr = nullptr;
    inode* ip = VTOI(vp);
    ffs_superblock* fs = ip->i_fs;
    uint64_t filesize = ip->i_din.di_size;
    if (static_cast<uint64_t>(lblktosize(fs, lbn + 1)) >= filesize) return bread(vp, lbn, size, cr, bpp);
    if ((vp->v_mount->mnt_flag & MNT_NOCLUSTERR) == 0) return cluster_read(vp, filesize, lbn, size, cr, resid, seqcount, bpp);
    if (seqcount > 1) {
        daddr_t ra = lbn + 1;
        int rasize = blksize(fs, filesize, lbn + 1);
        return breadn(vp, lbn, size, &ra, &rasize, 1, cr, bpp);
    }
    return bread(vp, lbn, size, cr, bpp);
}

}  // namespace

int ffs_read(void* v) {
    auto* ap = static_cast<vop_read_args*>(v);
    vnode* vp = ap->a_vp;
    inode* ip = VTOI(vp);
    uio* uio = ap->a_uio;
    ffs_superblock* fs = ip->i_fs;
    if (vp->v_type != VREG && vp->v_type != VDIR && vp->v_type != VLNK) return EOPNOTSUPP;
    if (uio->uio_offset < 0) return EINVAL;
    if (static_cast<uint64_t>(uio->uio_offset) > fs->fs_maxfilesize) return EFBIG;
    int error = 0;
    const int start_resid = uio->uio_resid;
    buf* bp = nullptr;
    while (uio->uio_resid > 0) {
        auto size = static_cast<int64_t>(ip->i_din.di_size);
        int64_t left = size - uio->uio_offset;
        if (left <= 0) break;
        int32_t lbn = lblkno(fs, uio->uio_offset);
        int32_t off = blkoff(fs, uio->uio_offset);
        int64_t xfer = min(static_cast<int64_t>(fs->fs_bsize - off), static_cast<int64_t>(uio->uio_resid));
        xfer = min(xfer, left);
        // File data already in memory needs no buffer; the pager's own reads fill pages instead.
        // Several blocks at once: one window and one copy for the run.
        if (vp->v_type == VREG && (ap->a_ioflag & IO_VMIO) == 0) {
            int run = static_cast<int>(min(static_cast<int64_t>(uio->uio_resid), left));
            int done = vfs_read_resident(vp, fs->fs_bsize, run, uio, &error);
            if (error != 0) break;
            if (done > 0) continue;
        }
        if ((error = read_block(vp, lbn, blksize(fs, ip->i_din.di_size, lbn), uio->uio_resid, ap->a_ioflag >> kSeqShift,
                                &bp)) != 0) {
            brelse(bp);
            bp = nullptr;
            break;
        }
        // A short buffer means the size changed under a read that slept: stop here.
        int64_t valid = bp->b_bcount - bp->b_resid - off;
        if (valid < xfer) xfer = valid;
        if (xfer <= 0) {
            brelse(bp);
            break;
        }
        if ((error = uiomove(bp->b_data + off, static_cast<int>(xfer), uio)) != 0) {
            brelse(bp);
            break;
        }
        // The pager's own reads keep the data in the pages: the buffer need not stay.
        if ((ap->a_ioflag & IO_VMIO) && bp->b_dep == nullptr) {
            bp->b_flags |= B_RELBUF;
            brelse(bp);
        } else {
            bqrelse(bp);
        }
    }
    // Every mount made by a caller carries the no-access-time flag: a read then dirties nothing.
    if ((vp->v_mount->mnt_flag & (MNT_RDONLY | MNT_NOATIME)) == 0 && (error == 0 || uio->uio_resid != start_resid))
        ip->i_flag |= IN_ACCESS;
    return error;
}

namespace {

constexpr int kFsyncPasses = 4;
constexpr int kFsyncRounds = 8;  // inode writes a waiting fsync tries under soft updates
constexpr int kFsyncPri = 20;

// The first dirty buffer not yet visited in this round.
buf* next_unscanned(vnode* vp) {
    for (buf* bp : vp->v_dirtyblkhd)
        if ((bp->b_flags & B_SCANNED) == 0) return bp;
    return nullptr;
}

// One round over the dirty buffers: each written (or, past a file's end, dropped) once. Data
// before metadata when skipmeta; without waiting, a buffer whose write soft updates would roll
// back is put off once. On the last pass of a waiting fsync the writes are synchronous and the
// first failure is the answer.
int fsync_round(vnode* vp, SplGuard& g, bool wait, bool skipmeta, int passes, daddr_t cutoff) {
    for (buf* bp : vp->v_dirtyblkhd) bp->b_flags &= ~B_SCANNED;
    while (buf* bp = next_unscanned(vp)) {
        bp->b_flags |= B_SCANNED;
        if (skipmeta && bp->b_lblkno < 0) continue;
        if (!wait && bp->b_dep != nullptr && (bp->b_flags & B_DEFERRED) == 0 && bioops.io_countdeps != nullptr &&
            bioops.io_countdeps(bp, 0) != 0) {
            bp->b_flags |= B_DEFERRED;
            continue;
        }
        if (BUF_LOCK(bp, LK_NOWAIT) != 0) continue;
        if ((bp->b_flags & B_DELWRI) == 0) panic("ffs_fsync: not dirty");
        if (bp->b_vp != vp) panic("ffs_fsync: vp != vp->b_vp");
        if (wait || (vp->v_type != VREG && vp->v_type != VBLK)) {
            if (wait && passes == 0) {
                bremfree(bp);
                int error = 0;
                g.lowered([&] { error = bwrite(bp); });
                if (error != 0) return error;
            } else if ((bp->b_flags & B_CLUSTEROK) && !wait) {
                BUF_UNLOCK(bp);
                g.lowered([bp] { (void)vfs_bio_awrite(bp); });
            } else {
                bremfree(bp);
                g.lowered([bp] { bawrite(bp); });
            }
        } else if (vp->v_type == VREG && bp->b_lblkno >= cutoff) {
            bremfree(bp);
            bp->b_flags |= B_INVAL | B_NOCACHE;
            g.lowered([bp] { brelse(bp); });
        } else {
            BUF_UNLOCK(bp);
            g.lowered([bp] { (void)vfs_bio_awrite(bp); });
        }
    }
    return 0;
}

// The file's buffers written (waiting: and what soft updates hold back), the inode not.
int fsync_once(vnode* vp, vop_fsync_args* ap, bool wait, daddr_t cutoff) {
    int passes = kFsyncPasses;
    bool skipmeta = wait;
    {
        SplGuard g(splbio);
        for (;;) {
            if (int error = fsync_round(vp, g, wait, skipmeta, passes, cutoff); error != 0) return error;
            if (skipmeta) {
                skipmeta = false;
                continue;
            }
            if (!wait) break;
            while (vp->v_numoutput > 0) {
                vp->v_flag |= VBWAIT;
                (void)tsleep(&vp->v_numoutput, kFsyncPri, "ffsfsn", 0);
            }
            if (DOINGSOFTDEP(vp)) {
                int error = 0;
                g.lowered([&] { error = softdep_sync_metadata(vp, ap->a_cred, ap->a_waitfor, ap->a_p); });
                if (error != 0) return error;
            }
            // A device's buffers may be dirtied again all the time: a good effort is all it gets.
            if (vp->v_dirtyblkhd.empty() || passes == 0) break;
            passes--;
        }
    }
    return 0;
}

}  // namespace

// Writes every dirty buffer of the file, then the inode. Waiting, data goes before the indirect
// blocks that point at it, and what soft updates still hold back is pushed too.
int ffs_fsync(void* v) {
    auto* ap = static_cast<vop_fsync_args*>(v);
    vnode* vp = ap->a_vp;
    inode* ip = VTOI(vp);
    bool wait = ap->a_waitfor == MNT_WAIT || ap->a_waitfor == FFS_WAIT_NEWDIR;
    daddr_t cutoff;
    if (vp->v_type == VBLK || vp->v_type == VCHR) {
        cutoff = INT32_MAX;
        if (vp->v_type == VBLK && vp->v_rdev != nullptr && vp->v_rdev != NODEV) {
            mount* mp = vp->v_rdev->si_un.disk.si_mountpoint;
            if (mp != nullptr && (mp->mnt_flag & MNT_SOFTDEP)) softdep_fsync_mountdev(vp);
        }
    } else {
        ffs_superblock* fs = ip->i_fs;
        cutoff = lblkno(fs, static_cast<int64_t>(ip->i_din.di_size) + fs->fs_bsize - 1);
    }
    // Soft updates roll back the pointers and size whose blocks or maps were still on their
    // way when the inode went out: a waiting fsync goes again until the inode went out whole.
    for (int round = 0;; round++) {
        int error = fsync_once(vp, ap, wait, cutoff);
        if (error == 0) error = ffs_update(vp, wait);
        if (error != 0 || !wait || !DOINGSOFTDEP(vp) || (vp->v_type != VREG && vp->v_type != VDIR) ||
            !softdep_inode_pending(ip))
            return error;
        if (round == kFsyncRounds) {
            printf("ffs_fsync: inode %u still waits for its blocks\n", ip->i_number);
            return EIO;
        }
    }
}

}  // namespace rk

namespace rk {

namespace {

// A written block goes out at once under pressure; a full block joins a cluster, which may
// move the blocks gathered so far to one contiguous run; a partial block waits.
void write_back(vnode* vp, buf* bp, bool full, int seqcount) {
    // Clustering counts in the mount's I/O size: a mount not set up for it writes plainly.
    if (vp->v_mount->mnt_stat.f_iosize != VTOI(vp)->i_fs->fs_bsize) full = false;
    if (buf_vm_short() || numdirtybuffers >= hidirtybuffers) {
        bp->b_flags |= B_CLUSTEROK;
        bawrite(bp);
    } else if (full && (vp->v_mount->mnt_flag & MNT_NOCLUSTERW)) {
        bawrite(bp);
    } else if (full) {
        bp->b_flags |= B_CLUSTEROK;
        cluster_write(bp, VTOI(vp)->i_din.di_size, seqcount);
    } else {
        bp->b_flags |= B_CLUSTEROK;
        bdwrite(bp);
    }
}

// The buffer of a block whose copy from the user failed part-way. It holds the file's bytes
// (read, zeroed for a new block, moved with grown fragments, or earlier writes not yet on
// disk) and, under soft updates, the records of its allocation: it is written as any other.
// Only an existing block taken whole without a read may hold neither the disk's bytes nor
// earlier data; the disk keeps the file's bytes then, and the buffer is dropped.
void write_failed_copy(buf* bp, bool unread) {
    if (unread && (bp->b_flags & (B_CACHE | B_DELWRI)) == 0 && bp->b_dep == nullptr) {
        bp->b_flags |= B_INVAL | B_NOCACHE;
        brelse(bp);
        return;
    }
    bdwrite(bp);
}

}  // namespace

int ffs_write(void* v) {
    auto* ap = static_cast<vop_write_args*>(v);
    vnode* vp = ap->a_vp;
    inode* ip = VTOI(vp);
    uio* uio = ap->a_uio;
    ffs_superblock* fs = ip->i_fs;
    int ioflag = ap->a_ioflag;
    if (vp->v_type != VREG && vp->v_type != VDIR && vp->v_type != VLNK) return EOPNOTSUPP;
    if (ip->i_ump->um_ronly) return EROFS;
    if (ioflag & IO_APPEND) uio->uio_offset = static_cast<off_t>(ip->i_din.di_size);
    if ((ip->i_din.di_flags & APPEND_FLAGS) && uio->uio_offset != static_cast<off_t>(ip->i_din.di_size)) return EPERM;
    if (uio->uio_offset < 0 || uio->uio_resid < 0 ||
        static_cast<uint64_t>(uio->uio_offset) + static_cast<uint64_t>(uio->uio_resid) > fs->fs_maxfilesize)
        return EFBIG;
    // A file past the writer's file-size limit: the signal tells it why.
    if (proc* p = uio->uio_procp; vp->v_type == VREG && p != nullptr && p->p_limit != nullptr &&
        uio->uio_offset + uio->uio_resid > p->p_limit->pl_rlimit[RLIMIT_FSIZE].rlim_cur) {
        psignal(p, SIGXFSZ);
        return EFBIG;
    }
    uint64_t osize = ip->i_din.di_size;
    if (static_cast<uint64_t>(uio->uio_offset) > osize && uio->uio_resid > 0) {
        if (int error = ffs_clear_past_end(vp, ioflag, ap->a_cred); error != 0) return error;
    }
    int resid = uio->uio_resid;
    int error = 0;
    off_t done = uio->uio_offset;  // the end of the blocks written whole
    while (uio->uio_resid > 0) {
        int32_t off = blkoff(fs, uio->uio_offset);
        int xfer = min(fs->fs_bsize - off, uio->uio_resid);
        buf* bp;
        const int32_t held = ip->i_din.di_blocks;
        error = ffs_balloc(vp, uio->uio_offset, xfer, ap->a_cred, xfer < fs->fs_bsize ? BA_CLRBUF : 0, &bp);
        if (error != 0) break;
        if (static_cast<uint64_t>(uio->uio_offset) + static_cast<uint64_t>(xfer) > ip->i_din.di_size) {
            ip->i_din.di_size = static_cast<uint64_t>(uio->uio_offset) + static_cast<uint64_t>(xfer);
            vnode_pager_setsize(vp, static_cast<vm_ooffset_t>(ip->i_din.di_size));  // mappings see the growth
        }
        error = uiomove(bp->b_data + off, xfer, uio);
        if (error != 0) {
            write_failed_copy(bp, xfer == fs->fs_bsize && ip->i_din.di_blocks == held);
            break;
        }
        if (ioflag & IO_SYNC) {
            if ((error = bwrite(bp)) != 0) break;
        } else {
            write_back(vp, bp, off + xfer == fs->fs_bsize, ioflag >> kSeqShift);
        }
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
        done = uio->uio_offset;
    }
    // Another user's data in a set-id program must not keep running with the owner's rights.
    // Pages a user stored to count as that user's write, whoever writes them back.
    if (resid > uio->uio_resid &&
        ((ioflag & IO_CLRSETID) || (ap->a_cred != nullptr && ap->a_cred != FSCRED && ap->a_cred->cr_uid != 0)))
        ip->i_din.di_mode &= static_cast<uint16_t>(~(ISUID | ISGID));
    if (error != 0) {
        // A failed write leaves the file as it was, or is a short write of what it did: bytes
        // written below the old size cannot be taken back. The last fragments grown to a block
        // for a block that then could not be had go back too.
        uio->uio_resid += static_cast<int>(uio->uio_offset - done);
        uio->uio_offset = done;
        uint64_t keep = uio->uio_resid < resid ? max(osize, static_cast<uint64_t>(done)) : osize;
        if (ip->i_din.di_size > keep) (void)ffs_truncate(vp, static_cast<off_t>(keep), ioflag & IO_SYNC, ap->a_cred);
        if (resid > uio->uio_resid) {
            error = 0;
            if (ioflag & IO_SYNC) error = ffs_update(vp, true);
        }
    } else if (resid > uio->uio_resid && (ioflag & IO_SYNC)) {
        error = ffs_update(vp, true);
    }
    return error;
}

}  // namespace rk
