// The device file system in the booted kernel: a plane mounted with the real devices in it,
// lookup of the memory devices and the descriptor directory, /dev/zero and /dev/null read and
// written through the special-device vnodes, the device closed when a mount goes by force.
#include "fs/devfs/devfs.h"
#include "i386/mem/mem.h"
#include "kern/fd/fcntl.h"
#include "kern/proc/proc.h"
#include "ktest.h"
#include "vfs/mount/mount.h"

namespace rk {

namespace {

vnode* lookup_in(vnode* dvp, const char* name) {
    componentname cn{};
    cn.cn_nameiop = LOOKUP;
    cn.cn_flags = ISLASTCN;
    cn.cn_nameptr = name;
    cn.cn_namelen = static_cast<int32_t>(strlen(name));
    vnode* vp = nullptr;
    return VOP_LOOKUP(dvp, &vp, &cn) == 0 ? vp : nullptr;
}

int rw(uio_rw dir, vnode* vp, void* base, int len, int* resid) {
    iovec iov = {base, static_cast<size_t>(len)};
    uio u = {&iov, 1, 0, len, UIO_SYSSPACE, dir, curproc};
    int error = dir == UIO_READ ? VOP_READ(vp, &u, 0, nullptr) : VOP_WRITE(vp, &u, 0, nullptr);
    *resid = u.uio_resid;
    return error;
}

}  // namespace

KSCENARIO(devfs_vnodes, STARTUP_CONFIG_HOOKS) {
    KCHECK(vfs_byname("devfs") != nullptr, "the devfs type is registered");
    mount* mp;
    KCHECK_EQ(devfs_mount_at(nullptr, "/mnt", &mp), 0, "a plane mounts");
    vnode* root;
    KCHECK_EQ(VFS_ROOT(mp, &root), 0, "its root");
    vnode* zero = lookup_in(root, "zero");
    vnode* null = lookup_in(root, "null");
    vnode* fd = lookup_in(root, "fd");
    KCHECK(zero != nullptr && zero->v_type == VCHR && zero->v_rdev == makedev(CDEV_MAJOR_MEM, MEM_MINOR_ZERO),
           "zero is a character device vnode of the memory device");
    KCHECK(fd != nullptr && fd->v_type == VDIR, "fd is a directory");
    if (zero == nullptr || null == nullptr) return;
    KCHECK_EQ(VOP_OPEN(zero, FREAD | FWRITE, nullptr, curproc), 0, "zero opens");
    char b[100];
    memset(b, 'x', sizeof b);
    int resid;
    KCHECK(rw(UIO_READ, zero, b, sizeof b, &resid) == 0 && resid == 0 && b[0] == 0 && b[99] == 0,
           "zero reads zeroes through its vnode");
    KCHECK_EQ(VOP_OPEN(null, FREAD | FWRITE, nullptr, curproc), 0, "null opens");
    KCHECK(rw(UIO_WRITE, null, b, sizeof b, &resid) == 0 && resid == 0, "null swallows a write");
    KCHECK(rw(UIO_READ, null, b, sizeof b, &resid) == 0 && resid == sizeof b, "and reads end of file");
    KCHECK_EQ(VOP_CLOSE(null, FREAD | FWRITE, nullptr, curproc), 0, "null closes");
    vrele(null);
    vrele(root);
    if (fd != nullptr) vrele(fd);
    KCHECK_EQ(devfs_unmount_at(mp, 0), EBUSY, "a mount with an open device is busy");
    KCHECK_EQ(devfs_unmount_at(mp, MNT_FORCE), 0, "forced, it goes");
    KCHECK(zero->v_mount == nullptr && zero->v_rdev != nullptr, "the open device is left a special-device vnode");
    KCHECK(rw(UIO_READ, zero, b, sizeof b, &resid) == 0 && resid == 0, "and still reads");
    vgone(zero);
    vrele(zero);
}

}  // namespace rk
