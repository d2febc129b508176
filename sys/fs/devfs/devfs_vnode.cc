// Between the device file system's nodes and the vnodes that show them: a vnode's node,
// checked to be one of ours, a node's vnode (its live one or a new one), and a node's vnode
// made dead when the node goes. Process context.
#include "fs/devfs/devfs.h"

#include "ddb/ddb.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"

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

namespace {

// The node's vnode while it still shows this node (a recycled or cleaned vnode does not).
vnode* live_vnode(const devfs_node* dnp) {
    vnode* vp = dnp->vn;
    if (vp == nullptr || vp->v_id != dnp->vn_id || vp->v_tag != VT_DEVFS || vp->v_data != dnp) return nullptr;
    return vp;
}

vtype node_vtype(const devfs_node* dnp) {
    switch (dnp->type) {
    case DEV_DIR: return VDIR;
    case DEV_BDEV: return VBLK;
    case DEV_CDEV:
    case DEV_DDEV: return VCHR;
    case DEV_SLNK: return VLNK;
    default: return VNON;
    }
}

}  // namespace

int devfs_dntovn(devfs_node* dnp, vnode** vpp) {
    proc* p = curproc;
    *vpp = nullptr;
    while (vnode* vp = live_vnode(dnp)) {
        if (vget(vp, LK_EXCLUSIVE, p) == 0) {
            *vpp = vp;
            return 0;
        }
    }
    if (dnp->ops == nullptr || *dnp->ops == nullptr) return ENXIO;  // the vectors are not registered
    vtype type = node_vtype(dnp);
    if (type == VNON) return EINVAL;
    vnode* vp;
    if (int error = getnewvnode(VT_DEVFS, dnp->dvm != nullptr ? dnp->dvm->mount : nullptr, *dnp->ops, &vp);
        error != 0)
        return error;
    vp->v_data = dnp;
    vp->v_type = type;
    if (dnp->type == DEV_DIR && dnp->by.Dir.parent == dnp) vp->v_flag |= VROOT;
    if ((dnp->type == DEV_BDEV || dnp->type == DEV_CDEV) && dnp->by.Dev.dev != nullptr)
        addalias(vp, dnp->by.Dev.dev);
    dnp->vn = vp;
    dnp->vn_id = vp->v_id;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
    *vpp = vp;
    return 0;
}

// Whoever still holds the vnode of a node that goes gets a dead vnode, and an open device
// is closed on the way.
void devfs_dropvnode(devfs_node* dnp) {
    if (vnode* vp = live_vnode(dnp); vp != nullptr) vgone(vp);
    dnp->vn = nullptr;
    dnp->vn_id = 0;
}

// The kernel opens a device by its path in the back plane.
vnode* devfs_open_device(const char* path, int kind) {
    if (path == nullptr || path[0] != '/') {
        printf("devfs_open_device: caller supplied bad path\n");
        return nullptr;
    }
    if (strlen(path) >= DEVMAXPATHSIZE) return nullptr;
    char dirpart[DEVMAXPATHSIZE];
    strlcpy(dirpart, path, sizeof dirpart);
    char* leaf = dirpart;
    for (char* s = dirpart; *s != '\0'; s++)
        if (*s == '/') leaf = s;
    *leaf++ = '\0';
    devfs_node* dir = nullptr;
    if (dirpart[0] != '\0' && dev_finddir(dirpart, nullptr, false, &dir) != 0) return nullptr;
    if (*leaf == '\0') return nullptr;
    devfs_name* nm = dev_findname(dir, leaf);
    if (nm == nullptr) return nullptr;
    const uint16_t type = nm->dnp->type;
    if ((kind == DV_CHR && type != DEV_CDEV) || (kind == DV_BLK && type != DEV_BDEV)) return nullptr;
    vnode* vp;
    return devfs_dntovn(nm->dnp, &vp) == 0 ? vp : nullptr;
}

void devfs_close_device(vnode* vp) { vput(vp); }

}  // namespace rk
