// The device file system's device nodes: opens with the disk and security-level rules, closes
// that reach the driver on the last reference, and I/O through the special-device pieces
// (block devices through the buffer cache, character devices straight to the driver), with the
// node's times kept. Process context.
#include "fs/devfs/devfs.h"
#include "fs/devfs/devfs_vnops.h"
#include "fs/specfs/specfs.h"

#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"

namespace rk {

namespace {

devfs_node* VTODN(vnode* vp) { return static_cast<devfs_node*>(vp->v_data); }

int open_block(vnode* vp, vop_open_args* ap, cdevsw* sw) {
    if ((ap->a_mode & FWRITE) && (sw->d_flags & D_TYPEMASK) == D_DISK && securelevel > 1 && ap->a_cred != FSCRED)
        return EPERM;
    if (int error = vfs_mountedon(vp); error != 0) return error;
    return sw->d_open(vp->v_rdev, ap->a_mode, BLK_OPEN_TYPE, ap->a_p);
}

int open_char(vnode* vp, vop_open_args* ap, cdevsw* sw) {
    if ((ap->a_mode & FWRITE) && ap->a_cred != FSCRED && vn_isdisk(vp, nullptr)) {
        // Writing under a file system that is mounted writable would corrupt it, through its own
        // node or through any other node of the disk over its sectors.
        mount* mp = vfs_mounted_over(vp->v_rdev);
        if (mp != nullptr && (mp->mnt_flag & MNT_RDONLY) == 0) return EBUSY;
        if (securelevel > 1 || (securelevel > 0 && mp != nullptr)) return EPERM;
    }
    if ((sw->d_flags & D_TYPEMASK) == D_TTY) vp->v_flag |= VISTTY;
    (void)VOP_UNLOCK(vp, 0, ap->a_p);
    int error = sw->d_open(vp->v_rdev, ap->a_mode, CHR_OPEN_TYPE, ap->a_p);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, ap->a_p);
    return error;
}

}  // namespace

int devfs_open(void* v) {
    auto* ap = static_cast<vop_open_args*>(v);
    vnode* vp = ap->a_vp;
    if (vp->v_type != VBLK && vp->v_type != VCHR) return 0;
    if (vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MNT_NODEV)) return ENXIO;
    cdevsw* sw = spec_devsw(vp);
    if (sw == nullptr || sw->d_open == nullptr) return ENXIO;
    return vp->v_type == VBLK ? open_block(vp, ap, sw) : open_char(vp, ap, sw);
}

int devfs_close(void* v) {
    auto* ap = static_cast<vop_close_args*>(v);
    vnode* vp = ap->a_vp;
    if (vp->v_type == VBLK) {
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, ap->a_p);
        int error = vinvalbuf(vp, V_SAVE, ap->a_cred, ap->a_p, 0, 0);
        (void)VOP_UNLOCK(vp, 0, ap->a_p);
        if (error != 0) return error;
    } else if (vp->v_type == VCHR) {
        spec_release_ctty(vp, ap->a_p);
    } else {
        panic("devfs_close: not special");
    }
    if (!spec_close_reaches_driver(vp)) return 0;
    cdevsw* sw = spec_devsw(vp);
    return sw->d_close(vp->v_rdev, ap->a_fflag, vp->v_type == VBLK ? BLK_OPEN_TYPE : CHR_OPEN_TYPE, ap->a_p);
}

int devfs_read(void* v) {
    auto* ap = static_cast<vop_read_args*>(v);
    if (devfs_node* dnp = VTODN(ap->a_vp); dnp != nullptr) getnanotime(&dnp->atime);
    return vop_call(spec_vnodeop_p, ap);
}

int devfs_write(void* v) {
    auto* ap = static_cast<vop_write_args*>(v);
    if (devfs_node* dnp = VTODN(ap->a_vp); dnp != nullptr) getnanotime(&dnp->mtime);
    return vop_call(spec_vnodeop_p, ap);
}

int devfs_ioctl(void* v) {
    auto* ap = static_cast<vop_ioctl_args*>(v);
    if (ap->a_vp->v_type != VBLK && ap->a_vp->v_type != VCHR) panic("devfs_ioctl");
    return spec_ioctl(ap);
}

int devfs_poll(void* v) {
    auto* ap = static_cast<vop_poll_args*>(v);
    if (ap->a_vp->v_type == VCHR) return spec_poll(ap);
    return vop_defaultop(ap);
}

int devfs_fsync(void* v) {
    auto* ap = static_cast<vop_fsync_args*>(v);
    if (!vn_isdisk(ap->a_vp, nullptr)) return 0;
    return spec_flush_dirty(ap->a_vp, ap->a_waitfor);
}

int devfs_strategy(void* v) {
    auto* ap = static_cast<vop_strategy_args*>(v);
    if (ap->a_vp->v_type != VBLK && ap->a_vp->v_type != VCHR) panic("devfs_strat:badvnode type");
    return spec_strategy(ap);
}

int devfs_getpages(void* v) {
    auto* ap = static_cast<vop_getpages_args*>(v);
    return spec_read_pages(ap->a_vp, ap->a_m, ap->a_count, ap->a_reqpage, ap->a_offset, true);
}

int devfs_freeblks(void* v) {
    auto* ap = static_cast<vop_freeblks_args*>(v);
    spec_freeblks_dev(ap->a_vp, ap->a_addr, ap->a_length);
    return 0;
}

int devfs_bmap(void* v) {
    auto* ap = static_cast<vop_bmap_args*>(v);
    if (ap->a_vpp != nullptr) *ap->a_vpp = ap->a_vp;
    if (ap->a_bnp != nullptr) *ap->a_bnp = ap->a_bn;
    if (ap->a_runp != nullptr) *ap->a_runp = 0;
    if (ap->a_runb != nullptr) *ap->a_runb = 0;
    return 0;
}

int devfs_advlock(void* v) { return spec_advlock(v); }

}  // namespace rk
