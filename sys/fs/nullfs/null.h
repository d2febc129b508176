// The null layer: an existing directory tree mounted a second time elsewhere. Each vnode of
// the layer is an alias of one lower vnode, to which nearly every operation is passed on.
#pragma once

#include "kern/types.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"

namespace rk {

// The mount argument: the path of the tree to show.
struct null_args {
    char* target;
};
static_assert(sizeof(null_args) == 4);

struct null_mount {
    mount* nullm_vfs;      // the lower mount
    vnode* nullm_rootvp;   // the root alias
};

struct null_node {
    null_node* null_hash_next;
    null_node** null_hash_prev;  // the link that points here
    vnode* null_lowervp;         // referenced while the alias lives
    vnode* null_vnode;
};

inline null_node* VTONULL(vnode* vp) { return static_cast<null_node*>(vp->v_data); }
inline vnode* NULLVPTOLOWERVP(vnode* vp) { return VTONULL(vp)->null_lowervp; }
inline null_mount* MOUNTTONULLMOUNT(mount* mp) { return static_cast<null_mount*>(mp->mnt_data); }

extern vop_t** null_vnodeop_p;
extern int null_bug_bypass;  // debug.nullfs_bug_bypass

int nullfs_init(vfsconf* vfc);
int nullfs_uninit(vfsconf* vfc);
// The alias of lowervp in mp, found or made; consumes one reference of lowervp.
[[nodiscard]] int null_node_create(mount* mp, vnode* lowervp, vnode** vpp);
int null_bypass(void* ap);
// Takes the node off its hash chain.
void null_node_remove(null_node* xp);

}  // namespace rk
