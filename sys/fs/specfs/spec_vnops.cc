// The special-device vector: open, close, ioctl, poll, strategy and the rest handed to the
// device's switch. Driver calls that may sleep run with the vnode unlocked. Process context,
// except that buffer completions arrive at splbio.
#include "fs/specfs/specfs.h"

#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"
#include "vm/page/vm_page.h"

namespace rk {

vop_t** spec_vnodeop_p;

namespace {

constexpr int DEFAULT_IOSIZE_MAX = 65536;
constexpr int DEFAULT_PHYS_BSIZE = 512;

// A write open of a disk with a file system on it or on another node over the same sectors:
// refused while that file system is writable, and at a raised security level.
int disk_write_check(vnode* vp, cred* cr) {
    if (cr == FSCRED) return 0;
    mount* mp = vfs_mounted_over(vp->v_rdev);
    if (mp != nullptr && (mp->mnt_flag & MNT_RDONLY) == 0) return EBUSY;
    if ((securelevel >= 1 && mp != nullptr) || securelevel >= 2) return EPERM;
    return 0;
}

}  // namespace

cdevsw* spec_devsw(vnode* vp) {
    if ((vp->v_type != VBLK && vp->v_type != VCHR) || vp->v_rdev == nullptr || vp->v_rdev == NODEV) return nullptr;
    return devsw(vp->v_rdev);
}

int spec_vnoperate(void* ap) { return vop_call(spec_vnodeop_p, ap); }

int spec_open(void* v) {
    auto* ap = static_cast<vop_open_args*>(v);
    vnode* vp = ap->a_vp;
    if (vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MNT_NODEV)) return ENXIO;
    cdevsw* sw = spec_devsw(vp);
    if (sw == nullptr || sw->d_open == nullptr) return ENXIO;
    specinfo* dev = vp->v_rdev;
    if (dev->si_iosize_max == 0) dev->si_iosize_max = DEFAULT_IOSIZE_MAX;
    bool disk = (sw->d_flags & D_TYPEMASK) == D_DISK;
    if (disk && (ap->a_mode & FWRITE)) {
        if (int error = disk_write_check(vp, ap->a_cred); error != 0) return error;
    }
    if ((sw->d_flags & D_TYPEMASK) == D_TTY) vp->v_flag |= VISTTY;
    (void)VOP_UNLOCK(vp, 0, ap->a_p);
    int error = sw->d_open(dev, ap->a_mode, vp->v_type == VBLK ? BLK_OPEN_TYPE : CHR_OPEN_TYPE, ap->a_p);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, ap->a_p);
    if (error != 0) return error;
    if (disk && dev->si_un.disk.si_bsize_phys == 0) dev->si_un.disk.si_bsize_phys = DEFAULT_PHYS_BSIZE;
    if (!disk && dev->si_name[0] == '#' && (sw->d_flags & D_SPEC_COMPLAINED) == 0) {
        printf("WARNING: driver %s should register devices with make_dev() (dev_t = \"%s\")\n", sw->d_name,
               dev->si_name);
        sw->d_flags |= D_SPEC_COMPLAINED;
    }
    return 0;
}

int spec_read(void* v) {
    auto* ap = static_cast<vop_read_args*>(v);
    if (ap->a_uio->uio_resid == 0) return 0;
    if (ap->a_vp->v_type == VBLK) return spec_blk_rw(ap->a_vp, ap->a_uio, ap->a_ioflag, ap->a_cred);
    return spec_chr_rw(ap->a_vp, ap->a_uio, ap->a_ioflag);
}

int spec_write(void* v) {
    auto* ap = static_cast<vop_write_args*>(v);
    if (ap->a_uio->uio_resid == 0) return 0;
    if (ap->a_vp->v_type == VBLK) return spec_blk_rw(ap->a_vp, ap->a_uio, ap->a_ioflag, ap->a_cred);
    return spec_chr_rw(ap->a_vp, ap->a_uio, ap->a_ioflag);
}

int spec_chr_rw(vnode* vp, uio* uio, int ioflag) {
    cdevsw* sw = spec_devsw(vp);
    if (sw == nullptr) return ENXIO;
    proc* p = uio->uio_procp;
    (void)VOP_UNLOCK(vp, 0, p);
    int error = uio->uio_rw == UIO_READ ? sw->d_read(vp->v_rdev, uio, ioflag) : sw->d_write(vp->v_rdev, uio, ioflag);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
    return error;
}

int spec_ioctl(void* v) {
    auto* ap = static_cast<vop_ioctl_args*>(v);
    cdevsw* sw = spec_devsw(ap->a_vp);
    if (sw == nullptr) return ENXIO;
    return sw->d_ioctl(ap->a_vp->v_rdev, ap->a_command, ap->a_data, ap->a_fflag, ap->a_p);
}

int spec_poll(void* v) {
    auto* ap = static_cast<vop_poll_args*>(v);
    cdevsw* sw = spec_devsw(ap->a_vp);
    if (sw == nullptr) return 0;
    return sw->d_poll(ap->a_vp->v_rdev, ap->a_events, ap->a_p);
}

int spec_strategy(void* v) {
    auto* ap = static_cast<vop_strategy_args*>(v);
    buf* bp = ap->a_bp;
    if ((bp->b_flags & B_READ) == 0 && bp->b_dep != nullptr && bioops.io_start != nullptr) bioops.io_start(bp);
    specinfo* dev = bp->b_dev;
    if (vn_isdisk(ap->a_vp, nullptr) && dev != nullptr && dev != NODEV) {
        if (mount* mp = dev->si_un.disk.si_mountpoint; mp != nullptr) {
            bool async = bp->b_lock.lk_lockholder == LK_KERNPROC;
            if (bp->b_flags & B_READ)
                (async ? mp->mnt_stat.f_asyncreads : mp->mnt_stat.f_syncreads)++;
            else
                (async ? mp->mnt_stat.f_asyncwrites : mp->mnt_stat.f_syncwrites)++;
        }
    }
    cdevsw* sw = dev != nullptr && dev != NODEV ? devsw(dev) : nullptr;
    if (sw == nullptr || sw->d_strategy == nullptr) {
        // The driver went away under the buffer: the request fails rather than hangs.
        bp->b_flags |= B_ERROR;
        bp->b_error = ENXIO;
        biodone(bp);
        return 0;
    }
    sw->d_strategy(bp);
    return 0;
}

int spec_bmap(void* v) {
    auto* ap = static_cast<vop_bmap_args*>(v);
    vnode* vp = ap->a_vp;
    int runs = 0;
    if (vp->v_mount != nullptr && vp->v_mount->mnt_stat.f_iosize > 0)
        runs = MAXBSIZE / vp->v_mount->mnt_stat.f_iosize;
    if (ap->a_vpp != nullptr) *ap->a_vpp = vp;
    if (ap->a_bnp != nullptr) *ap->a_bnp = ap->a_bn;
    if (ap->a_runp != nullptr) *ap->a_runp = runs;
    if (ap->a_runb != nullptr) *ap->a_runb = runs;
    return 0;
}

void spec_freeblks_dev(vnode* vp, daddr_t addr, daddr_t length) {
    cdevsw* sw = spec_devsw(vp);
    if (sw == nullptr || (sw->d_flags & D_CANFREE) == 0 || length <= 0 || length > MAXBSIZE) return;
    buf* bp = geteblk(length);
    bp->b_flags |= B_FREEBUF;
    bp->b_dev = vp->v_rdev;
    bp->b_blkno = addr;
    bp->b_offset = static_cast<int64_t>(addr) * DEV_BSIZE;
    bp->b_bcount = length;
    sw->d_strategy(bp);
}

int spec_freeblks(void* v) {
    auto* ap = static_cast<vop_freeblks_args*>(v);
    spec_freeblks_dev(ap->a_vp, ap->a_addr, ap->a_length);
    return 0;
}

int spec_fsync(void* v) {
    auto* ap = static_cast<vop_fsync_args*>(v);
    if (!vn_isdisk(ap->a_vp, nullptr)) return 0;
    return spec_flush_dirty(ap->a_vp, ap->a_waitfor);
}

void spec_release_ctty(vnode* vp, proc* p) {
    if (p == nullptr || (vp->v_flag & VXLOCK) || vcount(vp) != 2 || p->p_pgrp == nullptr) return;
    session* s = proc_session(p);
    if (s == nullptr || s->s_ttyvp != vp) return;
    s->s_ttyvp = nullptr;
    vrele(vp);
}

bool spec_close_reaches_driver(vnode* vp) {
    cdevsw* sw = spec_devsw(vp);
    if (sw == nullptr) return false;
    if ((vp->v_flag & VXLOCK) || (sw->d_flags & D_TRACKCLOSE)) return true;
    return vcount(vp) <= 1;
}

int spec_close(void* v) {
    auto* ap = static_cast<vop_close_args*>(v);
    vnode* vp = ap->a_vp;
    if (vp->v_type == VCHR) spec_release_ctty(vp, ap->a_p);
    if (!spec_close_reaches_driver(vp)) return 0;
    cdevsw* sw = spec_devsw(vp);
    return sw->d_close(vp->v_rdev, ap->a_fflag, vp->v_type == VBLK ? BLK_OPEN_TYPE : CHR_OPEN_TYPE, ap->a_p);
}

int spec_advlock(void* v) {
    auto* ap = static_cast<vop_advlock_args*>(v);
    return (ap->a_flags & F_FLOCK) ? EOPNOTSUPP : EINVAL;
}

int spec_inactive(void* v) {
    auto* ap = static_cast<vop_inactive_args*>(v);
    (void)VOP_UNLOCK(ap->a_vp, 0, ap->a_p);
    return 0;
}

int spec_print(void* v) {
    vnode* vp = static_cast<vop_print_args*>(v)->a_vp;
    printf("tag VT_NON, dev %s\n", vp->v_rdev != nullptr && vp->v_rdev != NODEV ? devtoname(vp->v_rdev) : "none");
    return 0;
}

namespace {

const vnodeopv_entry_desc spec_vnodeop_entries[] = {
    {&vop_default_desc, vop_defaultop},
    {&vop_access_desc, vop_ebadf},
    {&vop_advlock_desc, spec_advlock},
    {&vop_bmap_desc, spec_bmap},
    {&vop_close_desc, spec_close},
    {&vop_create_desc, vop_panic},
    {&vop_freeblks_desc, spec_freeblks},
    {&vop_fsync_desc, spec_fsync},
    {&vop_getpages_desc, spec_getpages},
    {&vop_inactive_desc, spec_inactive},
    {&vop_ioctl_desc, spec_ioctl},
    {&vop_lease_desc, vop_null},
    {&vop_link_desc, vop_panic},
    {&vop_mkdir_desc, vop_panic},
    {&vop_mknod_desc, vop_panic},
    {&vop_open_desc, spec_open},
    {&vop_pathconf_desc, vop_stdpathconf},
    {&vop_poll_desc, spec_poll},
    {&vop_print_desc, spec_print},
    {&vop_read_desc, spec_read},
    {&vop_readdir_desc, vop_panic},
    {&vop_readlink_desc, vop_panic},
    {&vop_reallocblks_desc, vop_panic},
    {&vop_reclaim_desc, vop_null},
    {&vop_remove_desc, vop_panic},
    {&vop_rename_desc, vop_panic},
    {&vop_rmdir_desc, vop_panic},
    {&vop_setattr_desc, vop_ebadf},
    {&vop_strategy_desc, spec_strategy},
    {&vop_symlink_desc, vop_panic},
    {&vop_write_desc, spec_write},
    {nullptr, nullptr},
};

void specfs_sinit(void*) { specfs_start(); }
SYSINIT(specfs, STARTUP_VFS, STARTUP_ORDER_THIRD, specfs_sinit, nullptr);

}  // namespace

vnodeopv_desc spec_vnodeop_opv_desc = {&spec_vnodeop_p, spec_vnodeop_entries};

void specfs_start() {
    static bool started;
    if (started) return;
    started = true;
    vfs_add_vnodeops(&spec_vnodeop_opv_desc);
}

}  // namespace rk
