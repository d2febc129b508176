// The device file system's directory and symbolic-link vnodes: lookup (with the auto-create
// handlers on a missed last component), access, attributes, directory reading and links.
// Process context; the vnodes lock nothing of their own (one processor, no sleep while the
// tree changes).
#include "fs/devfs/devfs.h"
#include "fs/devfs/devfs_vnops.h"

#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"

namespace rk {

namespace {

devfs_node* VTODN(vnode* vp) { return static_cast<devfs_node*>(vp->v_data); }

bool is_dotdot(const componentname* cnp) {
    return (cnp->cn_flags & ISDOTDOT) ||
           (cnp->cn_namelen == 2 && cnp->cn_nameptr[0] == '.' && cnp->cn_nameptr[1] == '.');
}

// The vnode of a found name for the lookup's operation; dvp unlocked unless kept.
int lookup_found(vnode* dvp, devfs_node* dir, devfs_name* nm, componentname* cnp, vnode** vpp) {
    bool last = (cnp->cn_flags & ISLASTCN) != 0;
    bool lockparent = (cnp->cn_flags & LOCKPARENT) != 0;
    proc* p = cnp->cn_proc;
    devfs_node* dnp = nm->dnp;
    dnp->last_lookup = nm;
    if (last && (cnp->cn_nameiop == DELETE || cnp->cn_nameiop == RENAME)) {
        if (int error = VOP_ACCESS(dvp, VWRITE, cnp->cn_cred, p); error != 0) return error;
        if (dnp == dir) {
            if (cnp->cn_nameiop == RENAME) return EISDIR;
            vref(dvp);
            *vpp = dvp;
            return 0;
        }
        if (int error = devfs_dntovn(dnp, vpp); error != 0) return error;
        if (cnp->cn_nameiop == RENAME) cnp->cn_flags |= SAVENAME;
        if (!lockparent) (void)VOP_UNLOCK(dvp, 0, p);
        return 0;
    }
    if (is_dotdot(cnp)) {
        (void)VOP_UNLOCK(dvp, 0, p);
        int error = devfs_dntovn(dnp, vpp);
        if (lockparent && last) (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, p);
        return error;
    }
    if (dnp == dir) {
        vref(dvp);
        *vpp = dvp;
        return 0;
    }
    if (int error = devfs_dntovn(dnp, vpp); error != 0) return error;
    if (!(lockparent && last)) (void)VOP_UNLOCK(dvp, 0, p);
    return 0;
}

}  // namespace

bool devfs_component(const componentname* cnp, char (&name)[DEVMAXNAMESIZE]) {
    if (cnp->cn_namelen < 0 || static_cast<size_t>(cnp->cn_namelen) >= DEVMAXNAMESIZE) return false;
    memcpy(name, cnp->cn_nameptr, static_cast<size_t>(cnp->cn_namelen));
    name[cnp->cn_namelen] = '\0';
    return true;
}

bool devfs_names_dot(const componentname* cnp) {
    return (cnp->cn_namelen == 1 && cnp->cn_nameptr[0] == '.') || is_dotdot(cnp);
}

cred* devfs_cn_cred(const componentname* cnp) {
    if (cnp->cn_cred != nullptr) return cnp->cn_cred;
    return cnp->cn_proc != nullptr ? proc_ucred(cnp->cn_proc) : nullptr;
}

int devfs_lookup(void* v) {
    auto* ap = static_cast<vop_lookup_args*>(v);
    vnode* dvp = ap->a_dvp;
    componentname* cnp = ap->a_cnp;
    *ap->a_vpp = nullptr;
    if (dvp->v_usecount == 0) printf("dir had no refs ");
    devfs_node* dir;
    if (devfs_vntodn(dvp, &dir) != 0) {
        printf("vnode has changed?\n");
        vprint("=", dvp);
        return EINVAL;
    }
    if (dir->type != DEV_DIR) return ENOTDIR;
    if (int error = VOP_ACCESS(dvp, VEXEC, cnp->cn_cred, cnp->cn_proc); error != 0) return error;
    bool last = (cnp->cn_flags & ISLASTCN) != 0;
    char name[DEVMAXNAMESIZE];
    devfs_name* nm = nullptr;
    if (devfs_component(cnp, name)) {
        nm = dev_findname(dir, name);
        // A handler may make the device; it reaches this plane by propagation.
        if (nm == nullptr && last && cnp->cn_nameiop != RENAME && devfs_autocreate(dir, name) != nullptr)
            nm = dev_findname(dir, name);
    }
    if (nm != nullptr) return lookup_found(dvp, dir, nm, cnp, ap->a_vpp);
    if (!last || (cnp->cn_nameiop != CREATE && cnp->cn_nameiop != RENAME)) return ENOENT;
    if (!devfs_component(cnp, name)) return ENAMETOOLONG;
    if (int error = VOP_ACCESS(dvp, VWRITE, cnp->cn_cred, cnp->cn_proc); error != 0) return error;
    cnp->cn_flags |= SAVENAME;
    if ((cnp->cn_flags & LOCKPARENT) == 0) (void)VOP_UNLOCK(dvp, 0, cnp->cn_proc);
    return EJUSTRETURN;
}

int devfs_access(void* v) {
    auto* ap = static_cast<vop_access_args*>(v);
    if (ap->a_p == nullptr) return 0;  // the kernel's own
    devfs_node* dnp = VTODN(ap->a_vp);
    cred* cr = ap->a_cred != nullptr ? ap->a_cred : proc_ucred(ap->a_p);
    if (cr == nullptr) return 0;
    auto want = static_cast<uint32_t>(ap->a_mode);
    if (static_cast<uint32_t>(cr->cr_uid) != dnp->uid)
        want >>= groupmember(static_cast<int32_t>(dnp->gid), cr) ? 3 : 6;
    if ((dnp->mode & want) == want) return 0;
    if (suser_xxx(cr, ap->a_p, PRISON_ROOT) == 0) return 0;
    return EACCES;
}

int devfs_readlink(void* v) {
    auto* ap = static_cast<vop_readlink_args*>(v);
    vnode* vp = ap->a_vp;
    if (vp->v_type != VLNK) return EINVAL;
    if (int error = VOP_ACCESS(vp, VREAD, ap->a_cred, nullptr); error != 0) return error;
    devfs_node* dnp = VTODN(vp);
    return uiomove(dnp->by.Slnk.name, dnp->by.Slnk.namelen, ap->a_uio);
}

int devfs_xread(void* v) {
    auto* ap = static_cast<vop_read_args*>(v);
    switch (ap->a_vp->v_type) {
    case VREG: return EINVAL;
    case VDIR: return VOP_READDIR(ap->a_vp, ap->a_uio, ap->a_cred, nullptr, nullptr, nullptr);
    case VCHR:
    case VBLK: panic("devfs:  vnode methods");
    default: panic("devfs_read(): bad file type");
    }
}

int devfs_xwrite(void* v) {
    auto* ap = static_cast<vop_write_args*>(v);
    switch (ap->a_vp->v_type) {
    case VREG: return EINVAL;
    case VDIR: return EISDIR;
    case VCHR:
    case VBLK: panic("devfs:  vnode methods");
    default: panic("devfs_xwrite(): bad file type");
    }
}

int devfs_inactive(void* v) {
    auto* ap = static_cast<vop_inactive_args*>(v);
    (void)VOP_UNLOCK(ap->a_vp, 0, ap->a_p);
    return 0;
}

int devfs_reclaim(void* v) {
    vnode* vp = static_cast<vop_reclaim_args*>(v)->a_vp;
    if (devfs_node* dnp = VTODN(vp); dnp != nullptr && dnp->vn == vp) {
        dnp->vn = nullptr;
        dnp->vn_id = 0;
    }
    vp->v_data = nullptr;
    return 0;
}

int devfs_print(void*) {
    printf("tag VT_DEVFS, devfs vnode\n");
    return 0;
}

int devfs_badop(void*) { panic("devfs_badop called"); }

}  // namespace rk
