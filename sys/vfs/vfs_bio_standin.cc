// Stand-in for the buffer cache's completion and physical-buffer association: waiting for the
// buffer-cache issue. Runs at splbio like the real completion path.
#include "kern/spl.h"
#include "kern/errno.h"
#include "kern/proc/kern_synch.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/buf.h"
#include "vfs/vnode.h"

namespace rk {

const char* buf_wmesg = "bufwait";
int buftimelock;

void biodone(buf* bp) {
    SplGuard g(splbio);
    bp->b_flags |= B_DONE;
    if (bp->b_flags & B_WRITEINPROG) vwakeup(bp);
    if (bp->b_flags & B_CALL) {
        bp->b_flags &= ~B_CALL;
        bp->b_iodone(bp);
        return;
    }
    if ((bp->b_flags & B_ASYNC) && buflists::linked(bp)) {
        brelse(bp);
        return;
    }
    wakeup(bp);
}

// No dirty buffers exist to throttle for.
void bwillwrite() {}

void pbgetvp(vnode* vp, buf* bp) {
    if (bp->b_vp != nullptr) panic("pbgetvp: not free");
    bp->b_vp = vp;
    bp->b_flags |= B_PAGING;
}

void pbrelvp(buf* bp) {
    if (bp->b_vp == nullptr) panic("pbrelvp: NULL");
    bp->b_vp = nullptr;
    bp->b_flags &= ~B_PAGING;
}

// A buffer on its vnode's clean or dirty list, holding the vnode.
void bgetvp(vnode* vp, buf* bp) {
    if (bp->b_vp != nullptr) panic("bgetvp: not free");
    vhold(vp);
    bp->b_vp = vp;
    if (bp->b_flags & B_DELWRI)
        vp->v_dirtyblkhd.insert_tail(bp);
    else
        vp->v_cleanblkhd.insert_tail(bp);
}

void brelvp(buf* bp) {
    vnode* vp = bp->b_vp;
    if (vp == nullptr) panic("brelvp: NULL");
    if (buflists::linked(bp)) (bp->b_flags & B_DELWRI ? vp->v_dirtyblkhd : vp->v_cleanblkhd).remove(bp);
    bp->b_vp = nullptr;
    vdrop(vp);
}

// No free queues and no cache: a released buffer leaves its vnode and is unlocked; its
// memory stays with whoever made it.
void brelse(buf* bp) {
    if (bp->b_vp != nullptr) brelvp(bp);
    bp->b_flags &= ~B_DELWRI;
    if (lockstatus(&bp->b_lock, nullptr) != LK_UNLOCKED) (void)lockmgr(&bp->b_lock, LK_RELEASE, nullptr, curproc);
}

void bremfree(buf*) {}

// The buffer goes to its vnode's strategy; synchronous writes wait for it.
int bwrite(buf* bp) {
    vnode* vp = bp->b_vp;
    bool async = bp->b_flags & B_ASYNC;
    if (vp != nullptr && (bp->b_flags & B_DELWRI)) {
        vp->v_dirtyblkhd.remove(bp);
        vp->v_cleanblkhd.insert_tail(bp);
    }
    bp->b_flags &= ~(B_DELWRI | B_DONE | B_ERROR | B_READ);
    if (vp != nullptr) {
        vp->v_numoutput++;
        bp->b_flags |= B_WRITEINPROG;
    }
    VOP_STRATEGY(vp, bp);
    if (async) return 0;
    {
        SplGuard g(splbio);
        while ((bp->b_flags & B_DONE) == 0) (void)tsleep(bp, PRIBIO, "biowait", 0);
    }
    int error = (bp->b_flags & B_ERROR) ? (bp->b_error != 0 ? bp->b_error : EIO) : 0;
    brelse(bp);
    return error;
}

int vfs_bio_awrite(buf* bp) {
    bp->b_flags |= B_ASYNC;
    return bwrite(bp);
}

}  // namespace rk
