// The null layer's vnode operations: a generic bypass that swaps aliases for their lower
// vnodes, calls the lower operation and wraps any vnode it returns, and the few operations
// that add the layer's own read-only rules or keep the alias's state. Process context.
#include "fs/nullfs/null.h"

#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"

namespace rk {


vop_t** null_vnodeop_p;
int null_bug_bypass = 0;
SYSCTL_INT(_debug, OID_AUTO, nullfs_bug_bypass, CTLFLAG_RW, &null_bug_bypass, 0);

namespace {

constexpr int VDESC_MAX_VPS = 16;
constexpr int VDESC_NOMAP_VPP = 0x100, VDESC_VPP_WILLRELE = 0x200;

bool is_alias(vnode* vp) { return vp != nullptr && vp->v_op == null_vnodeop_p; }
bool rdonly(vnode* vp) { return (vp->v_mount->mnt_flag & MNT_RDONLY) != 0; }

}  // namespace

int null_bypass(void* v) {
    vop_desc* desc = *static_cast<vop_desc**>(v);
    auto* base = static_cast<char*>(v);
    if (null_bug_bypass) printf("null_bypass: %s\n", desc->vdesc_name);
    vnode** vps_p[VDESC_MAX_VPS] = {};
    vnode* old_vps[VDESC_MAX_VPS] = {};
    auto reles = static_cast<uint32_t>(desc->vdesc_flags);
    int n = 0;
    for (; n < VDESC_MAX_VPS && desc->vdesc_vp_offsets[n] != VDESC_NO_OFFSET; n++) {
        vps_p[n] = reinterpret_cast<vnode**>(base + desc->vdesc_vp_offsets[n]);
        vnode* vp = *vps_p[n];
        // Only the first argument is always ours; a later one may be absent or foreign.
        if (n == 0 ? vp == nullptr || VTONULL(vp) == nullptr : !is_alias(vp) || VTONULL(vp) == nullptr) continue;
        old_vps[n] = vp;
        *vps_p[n] = NULLVPTOLOWERVP(vp);
        if (reles & (1u << n)) vref(*vps_p[n]);
    }
    if (n == 0 || old_vps[0] == nullptr) {
        printf("null_bypass: no map for %s\n", desc->vdesc_name);
        return EINVAL;
    }
    int error = vop_call((*vps_p[0])->v_op, v);
    for (int i = 0; i < n; i++) {
        if (old_vps[i] == nullptr) continue;
        *vps_p[i] = old_vps[i];
        if (reles & (1u << i)) vrele(old_vps[i]);
    }
    if (desc->vdesc_vpp_offset != VDESC_NO_OFFSET && error == 0 &&
        (desc->vdesc_flags & (VDESC_NOMAP_VPP | VDESC_VPP_WILLRELE)) == 0) {
        vnode** vppp = *reinterpret_cast<vnode***>(base + desc->vdesc_vpp_offset);
        if (vppp != nullptr && *vppp != nullptr) error = null_node_create(old_vps[0]->v_mount, *vppp, vppp);
    }
    return error;
}

namespace {

int null_lookup(void* v) {
    auto* ap = static_cast<vop_lookup_args*>(v);
    componentname* cnp = ap->a_cnp;
    vnode* dvp = ap->a_dvp;
    uint32_t flags = cnp->cn_flags;
    uint32_t op = cnp->cn_nameiop;
    bool last_ro = (flags & ISLASTCN) && rdonly(dvp);
    if (last_ro && (op == DELETE || op == RENAME)) return EROFS;
    int error = null_bypass(ap);
    if (error == EJUSTRETURN && last_ro && (op == CREATE || op == RENAME)) error = EROFS;
    // The alias's lock is its lower vnode's; there is no state of its own to bring in line.
    return error;
}

int null_setattr(void* v) {
    auto* ap = static_cast<vop_setattr_args*>(v);
    vnode* vp = ap->a_vp;
    vattr* vap = ap->a_vap;
    constexpr uint32_t NOVAL = static_cast<uint32_t>(VNOVAL);
    bool ro = rdonly(vp);
    if (ro && (vap->va_flags != NOVAL || vap->va_uid != static_cast<uid_t>(VNOVAL) ||
               vap->va_gid != static_cast<gid_t>(VNOVAL) || vap->va_atime.tv_sec != VNOVAL ||
               vap->va_mtime.tv_sec != VNOVAL || vap->va_mode != NOVAL))
        return EROFS;
    if (vap->va_size != static_cast<uint64_t>(static_cast<int64_t>(VNOVAL))) {
        switch (vp->v_type) {
        case VDIR: return EISDIR;
        case VCHR:
        case VBLK:
        case VSOCK:
        case VFIFO:
            if (vap->va_flags != NOVAL) return EOPNOTSUPP;
            return 0;
        default:
            if (ro) return EROFS;
        }
    }
    return null_bypass(ap);
}

int null_access(void* v) {
    auto* ap = static_cast<vop_access_args*>(v);
    vnode* vp = ap->a_vp;
    if ((ap->a_mode & VWRITE) && rdonly(vp) && (vp->v_type == VREG || vp->v_type == VDIR || vp->v_type == VLNK))
        return EROFS;
    return null_bypass(ap);
}

int null_getattr(void* v) { return null_bypass(v); }

int null_lock(void* v) {
    auto* ap = static_cast<vop_lock_args*>(v);
    (void)vop_nolock(ap);
    if ((ap->a_flags & LK_TYPE_MASK) == LK_DRAIN) return 0;
    ap->a_flags &= ~LK_INTERLOCK;
    return null_bypass(ap);
}

int null_unlock(void* v) {
    auto* ap = static_cast<vop_unlock_args*>(v);
    ap->a_flags &= ~LK_INTERLOCK;
    return null_bypass(ap);
}

// The alias keeps its lower vnode so that it is found again until reclaimed. A lower file
// whose last name is gone is let go now, so that its space comes back without waiting for
// the alias to be recycled.
int null_inactive(void* v) {
    auto* ap = static_cast<vop_inactive_args*>(v);
    vnode* vp = ap->a_vp;
    vnode* lowervp = NULLVPTOLOWERVP(vp);
    vattr va;
    bool unlinked = VOP_GETATTR(lowervp, &va, nullptr, ap->a_p) == 0 && va.va_nlink == 0;
    (void)VOP_UNLOCK(lowervp, 0, ap->a_p);
    if (unlinked) (void)vrecycle(vp, nullptr, ap->a_p);
    return 0;
}

int null_reclaim(void* v) {
    vnode* vp = static_cast<vop_reclaim_args*>(v)->a_vp;
    null_node* xp = VTONULL(vp);
    if (xp == nullptr) return 0;
    vnode* lowervp = xp->null_lowervp;
    xp->null_lowervp = nullptr;
    null_node_remove(xp);
    vp->v_data = nullptr;
    free(xp, M_NULLFSNODE);
    if (lowervp != nullptr) vrele(lowervp);
    return 0;
}

int null_print(void* v) {
    vnode* vp = static_cast<vop_print_args*>(v)->a_vp;
    null_node* xp = VTONULL(vp);
    printf("\ttag VT_NULLFS, vp=%p, lowervp=%p\n", static_cast<void*>(vp),
           static_cast<void*>(xp != nullptr ? xp->null_lowervp : nullptr));
    return 0;
}

const vnodeopv_entry_desc null_vnodeop_entries[] = {
    {&vop_default_desc, null_bypass},
    {&vop_access_desc, null_access},
    {&vop_getattr_desc, null_getattr},
    {&vop_inactive_desc, null_inactive},
    {&vop_lock_desc, null_lock},
    {&vop_lookup_desc, null_lookup},
    {&vop_print_desc, null_print},
    {&vop_reclaim_desc, null_reclaim},
    {&vop_setattr_desc, null_setattr},
    {&vop_unlock_desc, null_unlock},
    {nullptr, nullptr},
};

}  // namespace

vnodeopv_desc null_vnodeop_opv_desc = {&null_vnodeop_p, null_vnodeop_entries};

}  // namespace rk
