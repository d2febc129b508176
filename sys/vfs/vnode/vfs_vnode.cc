// Vnode allocation and recycling, the free lists and the use and hold counts. The free lists,
// freevnodes and the counts that decide them change at splbio: the VM system frees a vnode's
// last page, and buffer completion drops holds, at interrupt level.
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/lookup/vfs_cache.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vfs_vnlist.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/vm_object.h"
#include "vm/vm_zone.h"

namespace rk {

int32_t numvnodes, freevnodes, desiredvnodes, wantfreevnodes = 25, busyprt;
vnode_freelist_t vnode_free_list, vnode_tobefree_list;

namespace {

vm_zone* vnode_zone;
vnode** all_vnodes;  // every vnode ever allocated: numvnodes of them
int all_vnodes_room;

void remember_vnode(vnode* vp) {
    if (numvnodes == all_vnodes_room) {
        int room = max(64, all_vnodes_room * 2);
        auto** a = static_cast<vnode**>(malloc(sizeof(vnode*) * static_cast<unsigned>(room), M_VNODE, M_WAITOK));
        for (int i = 0; i < numvnodes; i++) a[i] = all_vnodes[i];
        if (all_vnodes != nullptr) free(all_vnodes, M_VNODE);
        all_vnodes = a;
        all_vnodes_room = room;
    }
    all_vnodes[numvnodes++] = vp;
}


bool object_busy(const vnode* vp) {
    const vm_object* obj = vp->v_object;
    return obj != nullptr && (obj->ref_count != 0 || obj->resident_page_count != 0);
}

bool vshould_busy(const vnode* vp) {
    return (vp->v_flag & (VFREE | VTOBEFREE)) && (vp->v_holdcnt != 0 || vp->v_usecount != 0);
}

// Moves the to-be-freed vnodes to the free list.
void take_tobefree() {
    while (vnode* vp = vnode_tobefree_list.first()) {
        vnode_tobefree_list.remove(vp);
        if (vp->v_usecount != 0) panic("tobe free vnode isn't");
        if (vp->v_flag & VAGED)
            vnode_free_list.insert_head(vp);
        else
            vnode_free_list.insert_tail(vp);
        vp->v_flag = (vp->v_flag & ~(VTOBEFREE | VAGED)) | VFREE;
        freevnodes++;
    }
}

// The first free vnode that may be recycled; vnodes whose object still holds pages are set
// aside and put back at the tail.
vnode* pick_victim() {
    vnode_freelist_t skipped;
    vnode* found = nullptr;
    for (vnode* vp = vnode_free_list.first(); vp != nullptr && found == nullptr;) {
        vnode* next = vnode_free_list.next(vp);
        if (vp->v_usecount != 0) {
            vprint("free vnode isn't:", vp);
            panic("free vnode isn't");
        }
        if (object_busy(vp)) {
            printf("object inconsistant state: RPC: %d, RC: %d\n", vp->v_object->resident_page_count,
                   vp->v_object->ref_count);
            vnode_free_list.remove(vp);
            skipped.insert_tail(vp);
        } else if (vp->v_cache_src == nullptr) {
            found = vp;
        }
        vp = next;
    }
    while (vnode* vp = skipped.first()) {
        skipped.remove(vp);
        vnode_free_list.insert_tail(vp);
    }
    return found;
}

void recycle(vnode* vp, proc* p) {
    vp->v_flag = (vp->v_flag & ~VFREE) | VDOOMED;
    vnode_free_list.remove(vp);
    freevnodes--;
    cache_purge(vp);
    vp->v_lease = nullptr;
    if (vp->v_type != VBAD) vgonel(vp, p);
    vp->v_flag = 0;
    vp->v_lastw = vp->v_lasta = vp->v_cstart = vp->v_clen = 0;
    vp->v_un.vu_spec.vu_specinfo = nullptr;
    vp->v_writecount = 0;
}

vnode* fresh_vnode() {
    auto* vp = static_cast<vnode*>(zalloc(vnode_zone));
    memset(static_cast<void*>(vp), 0, sizeof *vp);
    vp->v_dd = vp;
    cache_purge(vp);
    remember_vnode(vp);
    return vp;
}

}  // namespace

bool vshould_free(const vnode* vp) {
    return (vp->v_flag & (VFREE | VDOOMED)) == 0 && vp->v_holdcnt == 0 && vp->v_usecount == 0 && !object_busy(vp);
}

void vfree(vnode* vp) {
    SplGuard g(splbio);
    if (vp->v_flag & VTOBEFREE) {
        vnode_tobefree_list.remove(vp);
        vp->v_flag &= ~VTOBEFREE;
    }
    if (vp->v_flag & VAGED)
        vnode_free_list.insert_head(vp);
    else
        vnode_free_list.insert_tail(vp);
    freevnodes++;
    vp->v_flag = (vp->v_flag & ~VAGED) | VFREE;
}

void vbusy(vnode* vp) {
    SplGuard g(splbio);
    if (vp->v_flag & VTOBEFREE) {
        vnode_tobefree_list.remove(vp);
        vp->v_flag &= ~VTOBEFREE;
    } else {
        vnode_free_list.remove(vp);
        freevnodes--;
    }
    vp->v_flag &= ~(VFREE | VAGED);
}

void vntblinit() {
    if (vnode_zone != nullptr) return;
    desiredvnodes = maxproc + static_cast<int32_t>(cnt.v_page_count / 4);
    vnode_free_list.init();
    vnode_tobefree_list.init();
    vnode_zone = zinit("VNODE", sizeof(vnode), 0, 0, 5);
}

int getnewvnode(vtagtype tag, mount* mp, vop_t** vops, vnode** vpp) {
    proc* p = curproc;
    vnode* vp = nullptr;
    {
        SplGuard g(splbio);
        take_tobefree();
        bool grow = wantfreevnodes != 0 ? freevnodes < wantfreevnodes : freevnodes <= desiredvnodes;
        if (!grow) vp = pick_victim();
        if (vp != nullptr)
            recycle(vp, p);
        else
            vp = fresh_vnode();
        vp->v_cleanblkhd.init();
        vp->v_dirtyblkhd.init();
        vp->v_type = VNON;
        vp->v_tag = tag;
        vp->v_op = vops;
        insmntque(vp, mp);
        vp->v_usecount = 1;
        vp->v_data = nullptr;
        vp->v_wberror = 0;
        vp->v_wblost = 0;
    }
    *vpp = vp;
    (void)vfs_object_create(vp, p, p != nullptr ? proc_ucred(p) : nullptr);
    return 0;
}

void insmntque(vnode* vp, mount* mp) {
    if (vp->v_mount != nullptr) {
        decltype(mp->mnt_vnodelist)::remove(vp);
    }
    vp->v_mount = mp;
    if (mp != nullptr) mp->mnt_vnodelist.insert_head(vp);
}

int vget(vnode* vp, uint32_t flags, proc* p) {
    if ((vp->v_flag & VXLOCK) && vp->v_proc != p) {
        vp->v_flag |= VXWANT;
        (void)tsleep(vp, PINOD, "vget", 0);
        return ENOENT;
    }
    if (vp->v_flag & VXLOCK) printf("VXLOCK interlock avoided\n");
    vp->v_usecount++;
    if (vshould_busy(vp)) vbusy(vp);
    if (flags & LK_TYPE_MASK) {
        if (int error = vn_lock(vp, flags | LK_INTERLOCK, p); error != 0) {
            vp->v_usecount--;
            if (vshould_free(vp)) vfree(vp);
            return error;
        }
    }
    return 0;
}

void vref(vnode* vp) { vp->v_usecount++; }

namespace {

// The last use reference goes: the vnode is freed first, so that its file system's inactive
// routine finds it on the free list; then the inactive operation runs locked.
void last_use(vnode* vp, proc* p, bool locked) {
    vp->v_usecount--;
    if (vshould_free(vp)) vfree(vp);
    if (locked || vn_lock(vp, LK_EXCLUSIVE | LK_INTERLOCK, p) == 0) (void)VOP_INACTIVE(vp, p);
}

}  // namespace

void vrele(vnode* vp) {
    if (vp->v_usecount > 1) {
        vp->v_usecount--;
        return;
    }
    if (vp->v_usecount == 1) {
        last_use(vp, curproc, false);
        return;
    }
    printf("vrele: negative use count\n");
    vprint("vrele: negative ref count", vp);
    panic("vrele: negative use cnt");
}

void vput(vnode* vp) {
    proc* p = curproc;
    if (vp->v_usecount > 1) {
        vp->v_usecount--;
        (void)VOP_UNLOCK(vp, LK_INTERLOCK, p);
        return;
    }
    if (vp->v_usecount == 1) {
        last_use(vp, p, true);
        return;
    }
    printf("vput: negative use count\n");
    vprint("vput: negative ref count", vp);
    panic("vput: negative use cnt");
}

void vhold(vnode* vp) {
    SplGuard g(splbio);
    vp->v_holdcnt++;
    if (vshould_busy(vp)) vbusy(vp);
}

void vdrop(vnode* vp) {
    SplGuard g(splbio);
    if (vp->v_holdcnt <= 0) panic("vdrop: holdcnt");
    vp->v_holdcnt--;
    if (vshould_free(vp)) vfree(vp);
}

void vnode_list_replace_op(vop_t** old, vop_t** v) {
    for (int i = 0; i < numvnodes; i++)
        if (all_vnodes[i]->v_op == old) all_vnodes[i]->v_op = v;
}

void vnode_list_kill_op(vop_t** vec) {
    if (vec == dead_vnodeop_p) {
        for (int i = 0; i < numvnodes; i++)
            if (all_vnodes[i]->v_op == vec) panic("vfs_rm_vnodeops: dead vnodes still use the dead vector");
        return;
    }
    for (int i = 0; i < numvnodes; i++) {
        vnode* vp = all_vnodes[i];
        if (vp->v_op != vec) continue;
        vgonel(vp, curproc);
        if (vp->v_op == vec) vp->v_op = dead_vnodeop_p;  // never named by a table at all
    }
}

}  // namespace rk
