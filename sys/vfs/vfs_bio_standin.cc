// Stand-in for the buffer cache's completion and physical-buffer association: waiting for the
// buffer-cache issue. Runs at splbio like the real completion path.
#include "kern/spl.h"
#include "kern/errno.h"
#include "kern/proc/kern_synch.h"
#include "kern/systm.h"
#include "vfs/buf.h"
#include "vfs/vnode.h"

namespace rk {

const char* buf_wmesg = "bufwait";
int buftimelock;

void biodone(buf* bp) {
    SplGuard g(splbio);
    bp->b_flags |= B_DONE;
    if (bp->b_flags & B_CALL) {
        bp->b_flags &= ~B_CALL;
        bp->b_iodone(bp);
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

// No file system can take I/O yet: the buffer fails at once.
void VOP_STRATEGY(vnode*, buf* bp) {
    bp->b_flags |= B_ERROR;
    bp->b_error = EOPNOTSUPP;
    biodone(bp);
}

}  // namespace rk
