// Stand-in for the vnode layer's references: waiting for the file-system issue.
#include "kern/errno.h"
#include "vfs/vnode.h"

namespace rk {

int vget(vnode* vp, uint32_t, proc*) {
    if (vp->v_flag & VXLOCK) return ENOENT;
    vp->v_usecount++;
    return 0;
}

void vref(vnode* vp) { vp->v_usecount++; }

void vrele(vnode* vp) {
    if (vp->v_usecount > 0) vp->v_usecount--;
}

// No file system answers path-configuration questions yet.
int VOP_PATHCONF(vnode*, int, int32_t*) { return EINVAL; }

}  // namespace rk
