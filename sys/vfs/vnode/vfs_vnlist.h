// The vnode layer's own bookkeeping shared between its files: every vnode ever allocated (they
// are never given back), walked when a vector is rebuilt or removed.
#pragma once

#include "vfs/vnode/vnode.h"

namespace rk {

// Points every vnode holding vector old at vector v.
void vnode_list_replace_op(vop_t** old, vop_t** v);
// Cleans out every vnode still on vector vec (a table going away) and makes it dead.
void vnode_list_kill_op(vop_t** vec);
// Free-list moves (at splbio).
void vfree(vnode* vp);
void vbusy(vnode* vp);
bool vshould_free(const vnode* vp);
void vclean(vnode* vp, int flags, proc* p);

}  // namespace rk
