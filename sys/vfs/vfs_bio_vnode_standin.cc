// Stand-in for the vnode and mount calls the buffer cache makes: waiting for the vnode layer's
// code (holds, pending writes, operation dispatch, mount busying). Operations go to
// bio_vops_standin, which a host test points at its own file system; without it a strategy
// call fails at once as the file stand-in always did.
#include "vfs/vfs_bio_vnode_standin.h"
#include "kern/conf.h"
#include "kern/errno.h"
#include "kern/proc/kern_synch.h"
#include "kern/systm.h"
#include "vfs/buf.h"
#include "vfs/mount.h"
#include "vfs/vnode.h"

namespace rk {

bio_vops bio_vops_standin;
mountlist_t mountlist;

void vhold(vnode* vp) { vp->v_holdcnt++; }
void vdrop(vnode* vp) {
    if (vp->v_holdcnt <= 0) panic("vdrop: holdcnt");
    vp->v_holdcnt--;
}

specinfo* vn_todev(vnode* vp) { return vp->v_type == VBLK || vp->v_type == VCHR ? vp->v_rdev : nullptr; }

int vn_isdisk(vnode* vp, int* errp) {
    int error = 0;
    if (vp->v_type != VBLK && vp->v_type != VCHR)
        error = ENOTBLK;
    else if (vp->v_rdev == nullptr || devsw(vp->v_rdev) == nullptr)
        error = ENXIO;
    else if (!(devsw(vp->v_rdev)->d_flags & D_DISK))
        error = ENOTBLK;
    if (errp != nullptr) *errp = error;
    return error == 0;
}

void vwakeup(buf* bp) {
    vnode* vp = bp->b_vp;
    bp->b_flags &= ~B_WRITEINPROG;
    if (vp == nullptr) return;
    if (--vp->v_numoutput < 0) panic("vwakeup: neg numoutput");
    if (vp->v_numoutput == 0 && (vp->v_flag & VBWAIT)) {
        vp->v_flag &= ~VBWAIT;
        wakeup(&vp->v_numoutput);
    }
}

void vgone(vnode*) {}

int VOP_STRATEGY(vnode* vp, buf* bp) {
    if (bio_vops_standin.strategy != nullptr) return bio_vops_standin.strategy(vp, bp);
    bp->b_flags |= B_ERROR;
    bp->b_error = EOPNOTSUPP;
    biodone(bp);
    return 0;
}

int VOP_BWRITE(vnode* vp, buf* bp) {
    if (bio_vops_standin.bwrite != nullptr) return bio_vops_standin.bwrite(vp, bp);
    return bwrite(bp);
}

int VOP_BMAP(vnode* vp, daddr_t bn, vnode** vpp, daddr_t* bnp, int* runp, int* runb) {
    if (bio_vops_standin.bmap != nullptr) return bio_vops_standin.bmap(vp, bn, vpp, bnp, runp, runb);
    if (vpp != nullptr) *vpp = vp;
    if (bnp != nullptr) *bnp = bn;
    if (runp != nullptr) *runp = 0;
    if (runb != nullptr) *runb = 0;
    return 0;
}

int VOP_FSYNC(vnode* vp, cred* cr, int waitfor, proc* p) {
    return bio_vops_standin.fsync != nullptr ? bio_vops_standin.fsync(vp, cr, waitfor, p) : 0;
}

int VOP_REALLOCBLKS(vnode*, void*) { return EOPNOTSUPP; }

int VOP_ISLOCKED(vnode* vp, proc*) { return vp->v_locked ? LK_EXCLUSIVE : 0; }

int vfs_busy(mount*, int, int*, proc*) { return 0; }
void vfs_unbusy(mount*, proc*) {}
void vfs_msync(mount*, int) {}

}  // namespace rk
