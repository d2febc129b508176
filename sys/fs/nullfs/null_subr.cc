// The null layer's alias hash: one alias per lower vnode and mount, found again through a
// hash keyed by the lower vnode's address. Process context; the hash lock is never held
// across vget or vnode allocation.
#include "fs/nullfs/null.h"

#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/support/lock.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {


namespace {

constexpr int NNULLNODECACHE = 16;
null_node** null_node_hashtbl;
u_long null_node_hash;
lock null_hashlock;

null_node** bucket(vnode* lowervp) {
    return &null_node_hashtbl[(reinterpret_cast<uintptr_t>(lowervp) >> 7) & null_node_hash];
}

void hash_lock(proc* p) { (void)lockmgr(&null_hashlock, LK_EXCLUSIVE, nullptr, p); }
void hash_unlock(proc* p) { (void)lockmgr(&null_hashlock, LK_RELEASE, nullptr, p); }

null_node* search(mount* mp, vnode* lowervp) {
    for (null_node* a = *bucket(lowervp); a != nullptr; a = a->null_hash_next)
        if (a->null_lowervp == lowervp && a->null_vnode->v_mount == mp) return a;
    return nullptr;
}

void insert(null_node* xp) {
    null_node** head = bucket(xp->null_lowervp);
    xp->null_hash_next = *head;
    xp->null_hash_prev = head;
    if (*head != nullptr) (*head)->null_hash_prev = &xp->null_hash_next;
    *head = xp;
}

// The referenced alias of lowervp in mp, or null.
vnode* null_node_find(mount* mp, vnode* lowervp) {
    proc* p = curproc;
    for (;;) {
        hash_lock(p);
        null_node* a = search(mp, lowervp);
        vnode* vp = a != nullptr ? a->null_vnode : nullptr;
        hash_unlock(p);
        if (vp == nullptr) return nullptr;
        if (vget(vp, 0, p) == 0) return vp;
        printf("null_node_find: vget failed.\n");
    }
}

int null_node_alloc(mount* mp, vnode* lowervp, vnode** vpp) {
    proc* p = curproc;
    auto* xp = static_cast<null_node*>(malloc(sizeof(null_node), M_NULLFSNODE, M_WAITOK | M_ZERO));
    vnode* vp;
    if (int error = getnewvnode(VT_NULL, mp, null_vnodeop_p, &vp); error != 0) {
        free(xp, M_NULLFSNODE);
        return error;
    }
    vp->v_type = lowervp->v_type;
    xp->null_vnode = vp;
    vp->v_data = xp;
    xp->null_lowervp = lowervp;
    // Another creation may have won while getnewvnode slept.
    if (vnode* other = null_node_find(mp, lowervp); other != nullptr) {
        vp->v_data = nullptr;
        free(xp, M_NULLFSNODE);
        vp->v_type = VBAD;
        vrele(vp);
        *vpp = other;
        return 0;
    }
    vref(lowervp);
    hash_lock(p);
    insert(xp);
    hash_unlock(p);
    *vpp = vp;
    return 0;
}

}  // namespace

int nullfs_init(vfsconf*) {
    null_node_hashtbl = static_cast<null_node**>(hashinit(NNULLNODECACHE, M_NULLFSHASH, &null_node_hash));
    lockinit(&null_hashlock, PVFS, "nullhs", 0, 0);
    return 0;
}

int nullfs_uninit(vfsconf*) {
    if (null_node_hashtbl != nullptr) free(null_node_hashtbl, M_NULLFSHASH);
    null_node_hashtbl = nullptr;
    return 0;
}

int null_node_create(mount* mp, vnode* lowervp, vnode** vpp) {
    vnode* aliasvp = null_node_find(mp, lowervp);
    if (aliasvp == nullptr) {
        if (int error = null_node_alloc(mp, lowervp, &aliasvp); error != 0) return error;
    }
    vrele(lowervp);
    *vpp = aliasvp;
    return 0;
}

vnode* vn_pages_vnode(vnode* vp) {
    while (vp != nullptr && vp->v_op == null_vnodeop_p && VTONULL(vp) != nullptr) vp = NULLVPTOLOWERVP(vp);
    return vp;
}

void null_node_remove(null_node* xp) {
    proc* p = curproc;
    hash_lock(p);
    if (xp->null_hash_prev != nullptr) {
        *xp->null_hash_prev = xp->null_hash_next;
        if (xp->null_hash_next != nullptr) xp->null_hash_next->null_hash_prev = xp->null_hash_prev;
    }
    xp->null_hash_next = nullptr;
    xp->null_hash_prev = nullptr;
    hash_unlock(p);
}

}  // namespace rk
