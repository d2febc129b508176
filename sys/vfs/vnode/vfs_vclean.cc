// Cleaning vnodes out of their file system (vclean, vgone), flushing a mount's vnodes, the
// default revoke and the device alias lists. VXLOCK and VXWANT serialise cleaning against
// vget, vgonel and revoke; the free lists are touched at splbio.
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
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

namespace rk {

namespace {

void drop_object(vnode* vp) {
    vm_object* obj = vp->v_object;
    if (obj == nullptr) return;
    vp->v_object = nullptr;
    vp->v_flag &= ~VOBJBUF;
    if (obj->ref_count == 0) {
        vm_object_terminate(obj);
    } else {
        // Still mapped: the mappings keep the pages; the vnode memory is never given back,
        // so the object's handle stays a valid (dead) vnode.
        obj->flags |= OBJ_DEAD;
    }
}

void unlink_alias(vnode* vp) {
    specinfo* dev = vp->v_rdev;
    for (vnode** pp = &dev->si_hlist; *pp != nullptr; pp = &(*pp)->v_specnext) {
        if (*pp == vp) {
            *pp = vp->v_specnext;
            break;
        }
    }
    vp->v_specnext = nullptr;
    vp->v_rdev = nullptr;
    freedev(dev);
}

}  // namespace

void vclean(vnode* vp, int flags, proc* p) {
    bool active = vp->v_usecount != 0;
    if (active) vp->v_usecount++;
    if (vp->v_flag & VXLOCK) panic("vclean: deadlock");
    vp->v_flag |= VXLOCK;
    vp->v_proc = p;
    (void)VOP_LOCK(vp, LK_DRAIN | LK_INTERLOCK, p);
    (void)vinvalbuf(vp, V_SAVE, nullptr, p, 0, 0);
    drop_object(vp);
    if (active) {
        if (flags & DOCLOSE) (void)VOP_CLOSE(vp, FNONBLOCK, nullptr, p);
        (void)VOP_INACTIVE(vp, p);
    } else {
        (void)VOP_UNLOCK(vp, 0, p);
    }
    if (VOP_RECLAIM(vp, p) != 0) panic("vclean: cannot reclaim");
    if (active) {
        vp->v_usecount--;
        if (vp->v_usecount <= 0) {
            if (vp->v_usecount < 0 || vp->v_writecount != 0) {
                vprint("vclean: bad ref count", vp);
                panic("vclean: ref cnt");
            }
            vfree(vp);
        }
    }
    cache_purge(vp);
    if (vp->v_vnlock != nullptr) {
        free(vp->v_vnlock, M_VNODE);
        vp->v_vnlock = nullptr;
    }
    if (vshould_free(vp)) vfree(vp);
    vp->v_op = dead_vnodeop_p;
    vn_pollgone(vp);
    vp->v_tag = VT_NON;
    vp->v_flag &= ~VXLOCK;
    vp->v_proc = nullptr;
    if (vp->v_flag & VXWANT) {
        vp->v_flag &= ~VXWANT;
        wakeup(vp);
    }
}

void vgonel(vnode* vp, proc* p) {
    if (vp->v_flag & VXLOCK) {
        vp->v_flag |= VXWANT;
        (void)tsleep(vp, PINOD, "vgone", 0);
        return;
    }
    vclean(vp, DOCLOSE, p);
    if (vp->v_mount != nullptr) insmntque(vp, nullptr);
    if ((vp->v_type == VBLK || vp->v_type == VCHR) && vp->v_rdev != nullptr) unlink_alias(vp);
    if (vp->v_usecount == 0 && (vp->v_flag & VDOOMED) == 0) {
        SplGuard g(splbio);
        if (vp->v_flag & VFREE) {
            vnode_free_list.remove(vp);
        } else {
            if (vp->v_flag & VTOBEFREE) vnode_tobefree_list.remove(vp);
            vp->v_flag &= ~VTOBEFREE;
            freevnodes++;
        }
        vp->v_flag |= VFREE;
        vnode_free_list.insert_head(vp);  // the next one recycled
    }
    vp->v_type = VBAD;
}

void vgone(vnode* vp) { vgonel(vp, curproc); }

int vrecycle(vnode* vp, int*, proc* p) {
    if (vp->v_usecount != 0) return 0;
    vgonel(vp, p);
    return 1;
}

int vop_revoke(void* v) {
    auto* ap = static_cast<vop_revoke_args*>(v);
    vnode* vp = ap->a_vp;
    if (vp->v_flag & VXLOCK) {
        vp->v_flag |= VXWANT;
        (void)tsleep(vp, PINOD, "vop_revokeall", 0);
        return 0;
    }
    if (specinfo* dev = vp->v_rdev; (vp->v_type == VBLK || vp->v_type == VCHR) && dev != nullptr) {
        while (dev->si_hlist != nullptr) vgone(dev->si_hlist);
    }
    return 0;
}

int vflush(mount* mp, vnode* skipvp, int flags) {
    proc* p = curproc;
    int busy = 0;
loop:
    for (vnode* vp = mp->mnt_vnodelist.first(); vp != nullptr;) {
        if (vp->v_mount != mp) goto loop;  // recycled under the walk
        vnode* next = decltype(mp->mnt_vnodelist)::next(vp);
        if (vp == skipvp || ((flags & SKIPSYSTEM) && (vp->v_flag & VSYSTEM)) ||
            ((flags & WRITECLOSE) && (vp->v_writecount == 0 || vp->v_type != VREG))) {
            vp = next;
            continue;
        }
        if (vp->v_usecount == 0) {
            vgonel(vp, p);
        } else if (flags & FORCECLOSE) {
            if ((vp->v_type == VBLK || vp->v_type == VCHR) && spec_vnodeop_p != nullptr) {
                vclean(vp, 0, p);
                vp->v_op = spec_vnodeop_p;
                insmntque(vp, nullptr);
            } else {
                vgonel(vp, p);
            }
        } else {
            if (busyprt) vprint("vflush: busy vnode", vp);
            busy++;
        }
        if (next != nullptr && next->v_mount != mp) goto loop;
        vp = next;
    }
    return busy != 0 ? EBUSY : 0;
}

void addalias(vnode* vp, specinfo* dev) {
    if (vp->v_type != VBLK && vp->v_type != VCHR) panic("addalias on non-special vnode");
    vp->v_rdev = dev;
    vp->v_specnext = dev->si_hlist;
    dev->si_hlist = vp;
}

int bdevvp(specinfo* dev, vnode** vpp) {
    if (dev == NODEV || dev == nullptr) {
        *vpp = nullptr;
        return ENXIO;
    }
    vnode* vp;
    if (int error = getnewvnode(VT_NON, nullptr, spec_vnodeop_p != nullptr ? spec_vnodeop_p : dead_vnodeop_p, &vp);
        error != 0) {
        *vpp = nullptr;
        return error;
    }
    vp->v_type = VBLK;
    addalias(vp, dev);
    *vpp = vp;
    return 0;
}

int vfinddev(specinfo* dev, vtype type, vnode** vpp) {
    for (vnode* vp = dev->si_hlist; vp != nullptr; vp = vp->v_specnext) {
        if (vp->v_type == type) {
            *vpp = vp;
            return 1;
        }
    }
    return 0;
}

int vcount(vnode* vp) {
    int count = 0;
    for (vnode* vq = vp->v_rdev != nullptr ? vp->v_rdev->si_hlist : nullptr; vq != nullptr; vq = vq->v_specnext)
        count += vq->v_usecount;
    return count;
}

int count_dev(specinfo* dev) { return dev->si_hlist != nullptr ? vcount(dev->si_hlist) : 0; }

}  // namespace rk
