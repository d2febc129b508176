// Renaming in the device file system: a name moved within a plane, a directory possibly to
// another parent (never below itself). Every vnode passed in is released on every path, and
// a failure leaves the names and the link counts as they were. Process context.
#include "fs/devfs/devfs.h"
#include "fs/devfs/devfs_vnops.h"

#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"

namespace rk {

namespace {

devfs_node* VTODN(vnode* vp) { return static_cast<devfs_node*>(vp->v_data); }

// Whether dir is dnp or lies below it.
bool below(const devfs_node* dir, const devfs_node* dnp) {
    for (const devfs_node* d = dir;; d = d->by.Dir.parent) {
        if (d == dnp) return true;
        if (d->by.Dir.parent == nullptr || d->by.Dir.parent == d) return false;
    }
}

struct RenameArgs {
    vnode *fdvp, *fvp, *tdvp, *tvp;
    componentname *fcnp, *tcnp;
};

int checked_rename(const RenameArgs& a) {
    char tname[DEVMAXNAMESIZE], fname[DEVMAXNAMESIZE];
    if (!devfs_component(a.tcnp, tname)) return ENAMETOOLONG;
    if (!devfs_component(a.fcnp, fname)) return ENOENT;
    const vnode* const all[] = {a.fdvp, a.fvp, a.tdvp, a.tvp};
    for (const vnode* vp : all)
        if (vp != nullptr && (vp->v_tag != VT_DEVFS || vp->v_data == nullptr)) return EXDEV;
    devfs_node* fdir = VTODN(a.fdvp);
    devfs_node* fnode = VTODN(a.fvp);
    devfs_node* tdir = VTODN(a.tdvp);
    devfs_node* tnode = a.tvp != nullptr ? VTODN(a.tvp) : nullptr;
    if (fdir->dvm != tdir->dvm || fnode->dvm != tdir->dvm) return EXDEV;
    devfs_name* fnm = dev_findname(fdir, fname);
    if (fnm == nullptr || fnm->dnp != fnode) return ENOENT;
    if (fnode->type == DEV_DIR) {
        if (devfs_names_dot(a.fcnp) || devfs_names_dot(a.tcnp) || fnode == tdir) return EINVAL;
        if (fdir != tdir) {
            if (int error = VOP_ACCESS(a.fvp, VWRITE, a.tcnp->cn_cred, a.tcnp->cn_proc); error != 0) return error;
            if (below(tdir, fnode)) return EINVAL;
        }
    }
    getnanotime(&fnode->atime);
    if (fnode == tnode) {
        if (fnode->type == DEV_DIR) return EINVAL;
        return dev_free_name(fnm);  // two names of one node: only the source name goes
    }
    if (tnode != nullptr) {
        devfs_name* tnm = dev_findname(tdir, tname);
        if (tnm == nullptr || tnm->dnp != tnode) return ENOENT;
        cred* cr = devfs_cn_cred(a.tcnp);
        if ((tdir->mode & VSVTX) && cr != nullptr && cr->cr_uid != 0 &&
            static_cast<uint32_t>(cr->cr_uid) != tdir->uid && static_cast<uint32_t>(cr->cr_uid) != tnode->uid)
            return EPERM;
        if (tnode->type == DEV_DIR && tnode->links > 2) {
            printf("nlink = %d\n", tnode->links);
            return ENOTEMPTY;
        }
        if (tnode->type == DEV_DIR && fnode->type != DEV_DIR) return EISDIR;
        if (tnode->type != DEV_DIR && fnode->type == DEV_DIR) return ENOTDIR;
        if (int error = dev_free_name(tnm); error != 0) return error;
    }
    devfs_name* moved;
    return dev_move_name(fnm, tdir, tname, &moved);
}

}  // namespace

int devfs_rename(void* v) {
    auto* ap = static_cast<vop_rename_args*>(v);
    RenameArgs a{ap->a_fdvp, ap->a_fvp, ap->a_tdvp, ap->a_tvp, ap->a_fcnp, ap->a_tcnp};
    int error = checked_rename(a);
    // The target's vnode may have lost its node above: released after the tree settled.
    if (a.tvp != nullptr) vrele(a.tvp);
    vrele(a.tdvp);
    vrele(a.fvp);
    vrele(a.fdvp);
    return error;
}

}  // namespace rk
