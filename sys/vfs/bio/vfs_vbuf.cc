// A vnode's buffers: flushing and invalidating them all, discarding those past a new end, and
// counting its writes down. Buffer lists and v_numoutput change at splbio (biodone).
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/vm_object.h"

namespace rk {

namespace {

// Waits until the vnode's writes are done; the sleep's error (caller's flags and time-out).
int wait_output(vnode* vp, int prio, const char* wmesg, int timo) {
    while (vp->v_numoutput > 0) {
        vp->v_flag |= VBWAIT;
        if (int error = tsleep(&vp->v_numoutput, prio, wmesg, timo); error != 0) return error;
    }
    return 0;
}

// Locks a buffer, sleeping for it when busy: 0, ENOLCK (slept: look again) or the error.
int lock_buffer(buf* bp, int slpflag, proc* p) {
    if (lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, nullptr, p) == 0) return 0;
    (void)slpflag;
    return lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_SLEEPFAIL, nullptr, p);
}

void discard(buf* bp) {
    bremfree(bp);
    bp->b_flags |= B_INVAL | B_NOCACHE | B_RELBUF;
    bp->b_flags &= ~B_ASYNC;
    brelse(bp);
}

// Writes a delayed-write buffer found while saving; the lists change under it.
void flush_one(vnode* vp, buf* bp) {
    if (bp->b_vp == vp) {
        if (bp->b_flags & B_CLUSTEROK) {
            (void)lockmgr(&bp->b_lock, LK_RELEASE, nullptr, curproc);
            (void)vfs_bio_awrite(bp);
            return;
        }
        bremfree(bp);
        bp->b_flags |= B_ASYNC;
        (void)VOP_BWRITE(bp->b_vp, bp);
        return;
    }
    bremfree(bp);
    (void)VOP_BWRITE(bp->b_vp, bp);
}

}  // namespace

int vinvalbuf(vnode* vp, int flags, cred* cr, proc* p, int slpflag, int slptimeo) {
    if (flags & V_SAVE) {
        SplGuard g(splbio);
        if (int error = wait_output(vp, PRIBIO + 1 + slpflag, "vinvlbuf", slptimeo); error != 0) return error;
        // A failed write leaves its buffer dirty until the cache gives it up (kWriteRetries):
        // sync again until then rather than find dirty buffers after one pass.
        for (int pass = 0; !vp->v_dirtyblkhd.empty() && pass <= kWriteRetries; pass++) {
            if (int error = VOP_FSYNC(vp, cr, MNT_WAIT, p); error != 0) return error;
            if (int error = wait_output(vp, PRIBIO + 1 + slpflag, "vinvlbuf", slptimeo); error != 0) return error;
        }
        if (vp->v_numoutput > 0 || !vp->v_dirtyblkhd.empty()) panic("vinvalbuf: dirty bufs");
    }
    {
        SplGuard g(splbio);
        for (;;) {
            buf* bp = vp->v_cleanblkhd.first();
            if (bp == nullptr) bp = vp->v_dirtyblkhd.first();
            if (bp == nullptr) break;
            while (bp != nullptr) {
                buf* next = buflists::next(bp);
                int error = lock_buffer(bp, slpflag, p);
                if (error == ENOLCK) break;
                if (error != 0) return error;
                if ((bp->b_flags & (B_DELWRI | B_INVAL)) == B_DELWRI && (flags & V_SAVE)) {
                    flush_one(vp, bp);
                    break;
                }
                discard(bp);
                bp = next;
            }
        }
        (void)wait_output(vp, PVM, "vnvlbv", 0);
    }
    if (vm_object* obj = vp->v_object; obj != nullptr) vm_object_page_remove(obj, 0, 0, (flags & V_SAVE) != 0);
    if (!vp->v_dirtyblkhd.empty() || !vp->v_cleanblkhd.empty()) panic("vinvalbuf: flush failed");
    return 0;
}

namespace {

// One pass discarding the buffers of a list at or past block trunc; true when it found any.
bool trunc_pass(vnode* vp, buflists& list, daddr_t trunc, proc* p) {
    bool found = false;
restart:
    for (buf* bp = list.first(); bp != nullptr; bp = buflists::next(bp)) {
        if (bp->b_lblkno < trunc) continue;
        if (lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, nullptr, p) != 0) {
            (void)lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_SLEEPFAIL, nullptr, p);
            goto restart;
        }
        bremfree(bp);
        bp->b_flags |= B_INVAL | B_RELBUF;
        bp->b_flags &= ~B_ASYNC;
        brelse(bp);
        found = true;
        goto restart;
    }
    (void)vp;
    return found;
}

}  // namespace

int vtruncbuf(vnode* vp, cred*, proc* p, off_t length, int blksize) {
    auto trunc = static_cast<daddr_t>((length + blksize - 1) / blksize);
    SplGuard g(splbio);
    for (;;) {
        bool any = trunc_pass(vp, vp->v_cleanblkhd, trunc, p);
        any = trunc_pass(vp, vp->v_dirtyblkhd, trunc, p) || any;
        if (!any) break;
    }
    if (length > 0) {
        // Meta-data (negative blocks) goes out before the file shrinks.
        for (buf* bp = vp->v_dirtyblkhd.first(); bp != nullptr;) {
            if ((bp->b_flags & B_DELWRI) == 0 || bp->b_lblkno >= 0) {
                bp = buflists::next(bp);
                continue;
            }
            if (lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, nullptr, p) != 0) {
                (void)lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_SLEEPFAIL, nullptr, p);
                bp = vp->v_dirtyblkhd.first();
                continue;
            }
            bremfree(bp);
            if (bp->b_vp == vp)
                bp->b_flags |= B_ASYNC;
            else
                bp->b_flags &= ~B_ASYNC;
            (void)VOP_BWRITE(bp->b_vp, bp);
            bp = vp->v_dirtyblkhd.first();
        }
    }
    (void)wait_output(vp, PVM, "vbtrunc", 0);
    if (vm_object* obj = vp->v_object; obj != nullptr) obj->un_pager.vnp.vnp_size = static_cast<uint32_t>(length);
    return 0;
}

void vwakeup(buf* bp) {
    bp->b_flags &= ~B_WRITEINPROG;
    vnode* vp = bp->b_vp;
    if (vp == nullptr) return;
    if (--vp->v_numoutput < 0) panic("vwakeup: neg numoutput");
    if (vp->v_numoutput == 0 && (vp->v_flag & VBWAIT)) {
        vp->v_flag &= ~VBWAIT;
        wakeup(&vp->v_numoutput);
    }
}

}  // namespace rk
