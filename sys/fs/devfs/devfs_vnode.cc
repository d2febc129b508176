// Between the device file system's nodes and the vnodes that show them: a vnode's node,
// checked to be one of ours, and a node forgetting its vnode when it goes.
#include "fs/devfs/devfs.h"

#include "ddb/ddb.h"
#include "kern/errno.h"
#include "kern/systm.h"

namespace rk {

int devfs_vntodn(vnode* vp, devfs_node** dnpp) {
    // Another file system's private data is not a node: reading it as one would let a
    // caller steer the tree code through foreign memory.
    if (vp->v_tag != VT_DEVFS) {
        printf("bad-tag2 ");
        Debugger("bad-tag ");
        return EINVAL;
    }
    if (vp->v_type == VBAD) {
        printf("bad-type2 (VBAD)");
        return EINVAL;
    }
    *dnpp = static_cast<devfs_node*>(vp->v_data);
    return 0;
}

// No vnode records a node until the device file system's vnode operations show one, so
// there is nothing to revoke yet.
void devfs_dropvnode(devfs_node* dnp) {
    dnp->vn = nullptr;
    dnp->vn_id = 0;
}

}  // namespace rk
