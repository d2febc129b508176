// Chained buffers: one parent transfer split into physical-buffer children. The chain
// bookkeeping runs at splbio, where completion interrupts run.
#include "kern/errno.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vm/object/vm_pager_buf.h"

namespace rk {

constexpr int kChainWaitPri = 20;
constexpr int kMaxChildren = 4;

// A parent whose bytes did not all arrive has failed, even when no child said so.
static void chain_fail_short(buf* bp) {
    if (bp->b_resid != 0 && (bp->b_flags & B_ERROR) == 0) {
        bp->b_flags |= B_ERROR;
        bp->b_error = EINVAL;
    }
}

void waitchainbuf(buf* bp, int limit, bool done) {
    SplGuard g(splbio);
    while (bp->b_chain.count > limit) {
        bp->b_flags |= B_WANTED;
        tsleep(bp, kChainWaitPri, "bpchain", 0);
    }
    if (done) {
        chain_fail_short(bp);
        biodone(bp);
    }
}

void vm_pager_chain_iodone(buf* nbp) {
    if (buf* bp = nbp->b_chain.parent) {
        if (nbp->b_flags & B_ERROR) {
            bp->b_flags |= B_ERROR;
            bp->b_error = nbp->b_error;
        } else if (nbp->b_resid != 0) {
            bp->b_flags |= B_ERROR;
            bp->b_error = EINVAL;
        } else {
            bp->b_resid -= nbp->b_bcount;
        }
        nbp->b_chain.parent = nullptr;
        --bp->b_chain.count;
        if (bp->b_flags & B_WANTED) {
            bp->b_flags &= ~B_WANTED;
            wakeup(bp);
        }
        if (bp->b_chain.count == 0 && (bp->b_flags & B_AUTOCHAINDONE)) {
            bp->b_flags &= ~B_AUTOCHAINDONE;
            chain_fail_short(bp);
            biodone(bp);
        }
    }
    nbp->b_flags |= B_DONE;
    nbp->b_flags &= ~B_ASYNC;
    relpbuf(nbp, nullptr);
}

buf* getchainbuf(buf* bp, vnode* vp, uint32_t flags) {
    buf* nbp = getpbuf(nullptr);
    if (++bp->b_chain.count > kMaxChildren) waitchainbuf(bp, kMaxChildren, false);
    nbp->b_flags = flags | (bp->b_flags & B_ORDERED) | B_CALL;
    // Credentials come with processes; children carry none until then.
    nbp->b_iodone = vm_pager_chain_iodone;
    nbp->b_chain.parent = bp;
    if (vp != nullptr) pbgetvp(vp, nbp);
    return nbp;
}

void flushchainbuf(buf* nbp) {
    if (nbp->b_bcount == 0) {
        biodone(nbp);
        return;
    }
    nbp->b_bufsize = nbp->b_bcount;
    if ((nbp->b_flags & B_READ) == 0) nbp->b_dirtyend = static_cast<int>(nbp->b_bcount);
    nbp->b_lock.lk_lockholder = LK_KERNPROC;  // completion releases it, not this process
    VOP_STRATEGY(nbp->b_vp, nbp);
}

void autochaindone(buf* bp) {
    SplGuard g(splbio);
    if (bp->b_chain.count == 0) biodone(bp);
    else bp->b_flags |= B_AUTOCHAINDONE;
}

}  // namespace rk
