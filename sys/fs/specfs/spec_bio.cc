// Block devices through the buffer cache: reads and writes of whole BLKDEV_IOSIZE blocks
// (block numbers in DEV_BSIZE units, as the device vnode's buffers are named) and the
// write-back of a disk vnode's dirty buffers. Process context; the dirty list is walked at
// splbio because write completions change it from interrupts.
#include "fs/specfs/specfs.h"

#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "vfs/bio/vfs_bio_priv.h"
#include "vfs/mount/mount.h"
#include "vm/object/vnode_pager.h"
#include "vm/page/vm_page.h"

namespace rk {

namespace {

constexpr int BSCALE = BLKDEV_IOSIZE / DEV_BSIZE;
// The last block whose number still fits a buffer's 32-bit block number.
constexpr int64_t BLK_OFFSET_LIMIT = (int64_t{INT32_MAX} - BSCALE) * DEV_BSIZE;

// The device's size in bytes from its driver, or -1 when the driver does not say.
int64_t device_bytes(vnode* vp) {
    cdevsw* sw = spec_devsw(vp);
    int sectors = sw != nullptr && sw->d_psize != nullptr ? sw->d_psize(vp->v_rdev) : -1;
    return sectors > 0 ? int64_t{sectors} * DEV_BSIZE : -1;
}

// One block's worth of the request: bread (or a fresh buffer for a whole-block write), the
// copy, and the release or write. *moved is the bytes copied; 0 at the device's end. The
// block that holds the device's end is only as long as the device: a buffer reaching past
// it could not be written back.
int blk_step(vnode* vp, uio* uio, int ioflag, cred* cr, int64_t end, int* moved) {
    *moved = 0;
    auto bn = static_cast<daddr_t>((uio->uio_offset / DEV_BSIZE) & ~int64_t{BSCALE - 1});
    int64_t start = int64_t{bn} * DEV_BSIZE;
    if (end >= 0 && start >= end) return 0;
    int bsize = end >= 0 && end - start < BLKDEV_IOSIZE ? static_cast<int>(end - start) : BLKDEV_IOSIZE;
    int on = static_cast<int>(uio->uio_offset % BLKDEV_IOSIZE);
    if (on >= bsize) return 0;
    int n = min(bsize - on, uio->uio_resid);
    buf* bp;
    if (uio->uio_rw == UIO_WRITE && n == bsize) {
        bp = getblk(vp, bn, bsize, 0, 0);
    } else if (int error = bread(vp, bn, bsize, cr, &bp); error != 0) {
        brelse(bp);
        return error;
    }
    int valid = bsize - static_cast<int>(bp->b_resid);
    if (uio->uio_rw == UIO_READ) n = max(0, min(n, valid - on));
    int error = uiomove(bp->b_data + on, n, uio);
    *moved = n;
    if (uio->uio_rw == UIO_READ) {
        brelse(bp);
        return error;
    }
    if (error != 0) {
        // The block may be half copied: it must not reach the device as it stands.
        bp->b_flags |= B_INVAL | B_NOCACHE;
        brelse(bp);
        return error;
    }
    if (ioflag & IO_SYNC) return bwrite(bp);
    if (on + n == bsize)
        bawrite(bp);
    else
        bdwrite(bp);
    return 0;
}

}  // namespace

int spec_blk_rw(vnode* vp, uio* uio, int ioflag, cred* cr) {
    if (uio->uio_offset < 0 || uio->uio_resid < 0) return EINVAL;
    if (uio->uio_resid == 0) return 0;
    if (spec_devsw(vp) == nullptr) return ENXIO;
    int64_t end = device_bytes(vp);
    // A write is refused here, not at write-back when nobody hears of it: past the end as the
    // disk layer refuses it, across the end cut short to what fits.
    int beyond = 0;
    if (uio->uio_rw == UIO_WRITE && end >= 0) {
        if (uio->uio_offset >= end) return uio->uio_offset > end ? EINVAL : ENOSPC;
        if (uio->uio_resid > end - uio->uio_offset) {
            beyond = uio->uio_resid - static_cast<int>(end - uio->uio_offset);
            uio->uio_resid -= beyond;
        }
    }
    int error = 0;
    while (uio->uio_resid > 0) {
        if (uio->uio_offset > BLK_OFFSET_LIMIT) {
            error = uio->uio_rw == UIO_READ ? 0 : EFBIG;
            break;
        }
        int moved;
        if ((error = blk_step(vp, uio, ioflag, cr, end, &moved)) != 0 || moved == 0) break;
    }
    uio->uio_resid += beyond;
    return error;
}

namespace {

// The first dirty buffer not yet visited on this pass.
buf* next_unscanned(vnode* vp) {
    for (buf* bp : vp->v_dirtyblkhd)
        if ((bp->b_flags & B_SCANNED) == 0) return bp;
    return nullptr;
}

void start_writes(vnode* vp) {
    SplGuard g(splbio);
    for (buf* bp : vp->v_dirtyblkhd) bp->b_flags &= ~B_SCANNED;
    while (buf* bp = next_unscanned(vp)) {
        bp->b_flags |= B_SCANNED;
        if (BUF_LOCK(bp, LK_NOWAIT) != 0) continue;
        if ((bp->b_flags & B_DELWRI) == 0) panic("spec_fsync: not dirty");
        if ((vp->v_flag & VOBJBUF) && (bp->b_flags & B_CLUSTEROK)) {
            BUF_UNLOCK(bp);
            g.lowered([bp] { (void)vfs_bio_awrite(bp); });
        } else {
            bremfree(bp);
            g.lowered([bp] { bawrite(bp); });
        }
    }
}

bool only_rolled_back(vnode* vp) {
    for (buf* bp : vp->v_dirtyblkhd)
        if (bp->b_dep == nullptr) return false;
    return true;
}

}  // namespace

// Buffers dirty again after their writes drained are no failure by themselves (soft updates
// re-dirty a block written with its dependencies rolled back, other writers go on): only a
// write given up loses data, and that is kept on the vnode.
int spec_flush_dirty(vnode* vp, int waitfor) {
    for (int tries = 0;; tries++) {
        start_writes(vp);
        if (waitfor != MNT_WAIT) return 0;
        SplGuard g(splbio);
        while (vp->v_numoutput > 0) {
            vp->v_flag |= VBWAIT;
            (void)tsleep(&vp->v_numoutput, PRIBIO + 1, "spfsyn", 0);
        }
        if (vp->v_dirtyblkhd.empty()) return vnode_pager_take_error(vp);
        // Blocks whose writes had changes rolled out (soft updates) are dirty again at once and
        // go out whole only after what they wait for, which no pass here writes: done.
        if (tries + 1 >= SPEC_ROLLED_BACK_PASSES && only_rolled_back(vp)) return vnode_pager_take_error(vp);
        if (tries + 1 >= SPEC_FSYNC_TRIES) {
            vprint("spec_fsync: giving up on dirty", vp);
            return EIO;
        }
    }
}

}  // namespace rk
