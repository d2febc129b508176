// Stand-in for the vnode operation dispatch the buffer cache uses: waiting for the vnode
// layer's code. A host test's file system answers through these.
#pragma once

#include "vfs/buf.h"

namespace rk {

struct bio_vops {
    int (*strategy)(vnode* vp, buf* bp);
    int (*bwrite)(vnode* vp, buf* bp);
    int (*bmap)(vnode* vp, daddr_t bn, vnode** vpp, daddr_t* bnp, int* runp, int* runb);
    int (*fsync)(vnode* vp, cred* cr, int waitfor, proc* p);
};
extern bio_vops bio_vops_standin;

}  // namespace rk
