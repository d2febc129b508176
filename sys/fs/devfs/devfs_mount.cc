// Mounting and unmounting the device file system by the kernel itself: on a directory vnode
// (or on none, a plane reached only through its root), and on /dev at start-up. Process
// context.
#include "fs/devfs/devfs.h"

#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"

namespace rk {

int devfs_mount_at(vnode* covered, const char* path, mount** mpp) {
    devfs_vfs_start();
    proc* p = curproc;
    *mpp = nullptr;
    if (covered != nullptr && covered->v_type != VDIR) return ENOTDIR;
    if (covered != nullptr && covered->v_mountedhere != nullptr) return EBUSY;
    mount* mp;
    if (int error = vfs_rootmountalloc("devfs", "devfs", &mp); error != 0) return error;
    mp->mnt_flag &= ~MNT_RDONLY;
    if (int error = VFS_MOUNT(mp, const_cast<char*>(path), nullptr, nullptr, p); error != 0) {
        vfs_unbusy(mp, p);
        mp->mnt_vfc->vfc_refcount--;
        free(mp, M_MOUNT);
        return error;
    }
    if (covered != nullptr) {
        vref(covered);  // the mount keeps the directory it covers
        mp->mnt_vnodecovered = covered;
        covered->v_mountedhere = mp;
    }
    mountlist.insert_tail(mp);
    vfs_unbusy(mp, p);
    *mpp = mp;
    return 0;
}

int devfs_unmount_at(mount* mp, int flags) {
    proc* p = curproc;
    if (int error = VFS_UNMOUNT(mp, flags, p); error != 0) return error;
    if (vnode* covered = mp->mnt_vnodecovered; covered != nullptr) {
        covered->v_mountedhere = nullptr;
        mp->mnt_vnodecovered = nullptr;
        vrele(covered);
    }
    mountlist.remove(mp);
    mp->mnt_vfc->vfc_refcount--;
    free(mp, M_MOUNT);
    return 0;
}

namespace {

// /dev is the device file system's from start-up on, right after the root (a kernel test run
// that mounts no root has none).
void devfs_dev_sinit(void*) {
    if (rootvnode == nullptr) return;
    if (int error = devfs_mount_dev(); error != 0) printf("devfs: /dev not mounted (error %d)\n", error);
}
SYSINIT(devfs_rootdev, STARTUP_MOUNT_ROOT, STARTUP_ORDER_THIRD, devfs_dev_sinit, nullptr);

}  // namespace

int devfs_mount_dev() {
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW, UIO_SYSSPACE, "/dev", curproc);
    if (int error = namei(&nd); error != 0) return error;
    if (nd.ni_vp->v_tag == VT_DEVFS) {  // mounted already
        vrele(nd.ni_vp);
        return 0;
    }
    mount* mp;
    int error = devfs_mount_at(nd.ni_vp, "/dev", &mp);
    vrele(nd.ni_vp);
    return error;
}

}  // namespace rk
