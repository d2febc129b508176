// A file's logical blocks to fragment addresses, through the direct pointers and up to three
// levels of indirect blocks, and the strategy that sends a file's buffer to its device.
// Every pointer read from the disk is checked against the file system's size first.
#include "fs/ufs/ufs_bmap.h"
#include "fs/ufs/ufs_inode.h"
#include "kern/errno.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"

namespace rk {

int ufs_getlbns(const ffs_superblock* fs, daddr_t bn, indir* ap, int* nump) {
    *nump = 0;
    if (bn < 0) return EINVAL;
    if (bn < FFS_NDADDR) return 0;
    int64_t n = fs->fs_nindir, b = bn - FFS_NDADDR, first = FFS_NDADDR, span = n;
    int level = 0;
    for (; level < FFS_NIADDR; level++) {
        if (b < span) break;
        b -= span;
        first += span;
        span *= n;
    }
    if (level == FFS_NIADDR) return EFBIG;
    // The top block covers `span` data blocks from `first`; a block of height h covering data
    // from f is named -(f + h).
    ap[0] = {static_cast<daddr_t>(-(first + level)), 0};
    int num = 1;
    for (int h = level; h >= 0; h--) {
        span /= n;
        int64_t idx = b / span;
        b %= span;
        ap[num - 1].in_off = static_cast<int>(idx);
        first += idx * span;
        if (h > 0) ap[num++] = {static_cast<daddr_t>(-(first + h - 1)), 0};
    }
    *nump = num;
    return 0;
}

namespace {

bool bad_pointer(const ffs_superblock* fs, daddr_t d) { return d < 0 || d >= fs->fs_size; }

int damaged(inode* ip) {
    ufs_fserr(ip->i_fs, ip->i_number, "block pointer outside the file system");
    return EIO;
}

// Consecutive pointers after ptrs[i] that continue it on the disk, at most maxrun.
int run_after(const ffs_superblock* fs, const int32_t* ptrs, int i, int count, int maxrun) {
    int run = 0;
    for (int k = i + 1; k < count && run < maxrun; k++, run++)
        if (bad_pointer(fs, ptrs[k]) || ptrs[k] != ptrs[k - 1] + fs->fs_frag) break;
    return run;
}

}  // namespace

int ufs_read_indirect(vnode* vp, daddr_t lbn, daddr_t daddr, buf** bpp) {
    inode* ip = VTOI(vp);
    buf* bp = getblk(vp, lbn, ip->i_fs->fs_bsize, 0, 0);
    // Its address even when nothing is read: a buffer made again from pages still valid (one
    // released clean while memory was short) is B_CACHE with its logical block as address, which
    // no block map resolves for an indirect block; its next write went to the disk's block 0.
    bp->b_blkno = fsbtodb(ip->i_fs, daddr);
    // B_CACHE, not B_DONE: getblk clears B_DONE on every hit, which made each mapping read
    // the indirect block again.
    if ((bp->b_flags & B_CACHE) == 0) {
        bp->b_flags |= B_READ;
        bp->b_flags &= ~(B_INVAL | B_ERROR);
        bp->b_blkno = fsbtodb(ip->i_fs, daddr);
        vfs_busy_pages(bp, 0);
        VOP_STRATEGY(vp, bp);
        if (int error = biowait(bp); error != 0) {
            brelse(bp);
            return error;
        }
    }
    *bpp = bp;
    return 0;
}

int ufs_bmaparray(vnode* vp, daddr_t bn, daddr_t* bnp, int* runp) {
    inode* ip = VTOI(vp);
    ffs_superblock* fs = ip->i_fs;
    int maxrun = max(0, static_cast<int>(vp->v_mount->mnt_iosize_max) / fs->fs_bsize - 1);
    if (runp != nullptr) *runp = 0;
    indir a[FFS_NIADDR + 1];
    int num;
    if (int error = ufs_getlbns(fs, bn, a, &num); error != 0) return error;
    if (num == 0) {
        daddr_t d = ip->i_din.di_db[bn];
        if (bad_pointer(fs, d)) return damaged(ip);
        *bnp = d;
        if (runp != nullptr && d != 0) *runp = run_after(fs, ip->i_din.di_db, bn, FFS_NDADDR, maxrun);
        return 0;
    }
    daddr_t d = ip->i_din.di_ib[num - 1];
    for (int i = 0; i < num; i++) {
        if (bad_pointer(fs, d)) return damaged(ip);
        if (d == 0) break;
        buf* bp;
        if (int error = ufs_read_indirect(vp, a[i].in_lbn, d, &bp); error != 0) return error;
        const auto* ptrs = reinterpret_cast<const int32_t*>(bp->b_data);
        d = ptrs[a[i].in_off];
        if (i == num - 1 && runp != nullptr && d != 0 && !bad_pointer(fs, d))
            *runp = run_after(fs, ptrs, a[i].in_off, fs->fs_nindir, maxrun);
        bqrelse(bp);
    }
    if (bad_pointer(fs, d)) return damaged(ip);
    *bnp = d;
    return 0;
}

int ufs_bmap(void* v) {
    auto* ap = static_cast<vop_bmap_args*>(v);
    inode* ip = VTOI(ap->a_vp);
    if (ap->a_vpp != nullptr) *ap->a_vpp = ip->i_devvp;
    if (ap->a_runb != nullptr) *ap->a_runb = 0;
    if (ap->a_bnp == nullptr) return 0;
    daddr_t d;
    if (int error = ufs_bmaparray(ap->a_vp, ap->a_bn, &d, ap->a_runp); error != 0) return error;
    *ap->a_bnp = d == 0 ? -1 : static_cast<daddr_t>(fsbtodb(ip->i_fs, d));
    return 0;
}

int ufs_strategy(void* v) {
    auto* ap = static_cast<vop_strategy_args*>(v);
    buf* bp = ap->a_bp;
    vnode* vp = ap->a_vp;
    inode* ip = VTOI(vp);
    if (vp->v_type == VBLK || vp->v_type == VCHR) panic("ufs_strategy: spec");
    if (bp->b_blkno == bp->b_lblkno) {
        daddr_t d;
        if (int error = ufs_bmaparray(vp, bp->b_lblkno, &d, nullptr); error != 0) {
            bp->b_error = error;
            bp->b_flags |= B_ERROR;
            biodone(bp);
            return error;
        }
        bp->b_blkno = d == 0 ? -1 : fsbtodb(ip->i_fs, d);
        if (d == 0) vfs_bio_clrbuf(bp);
    }
    if (bp->b_blkno == -1) {
        biodone(bp);
        return 0;
    }
    bp->b_dev = ip->i_devvp->v_rdev;
    VOP_STRATEGY(ip->i_devvp, bp);
    return 0;
}

}  // namespace rk
