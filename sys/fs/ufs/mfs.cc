// The "mfs" file-system type and its pseudo block device. Requests of other processes are
// queued for the server, which copies them from or to its own memory; its own requests (and
// those of an image in kernel memory) are done at once. A request outside the image fails
// with EINVAL instead of reaching memory beyond it.
#include "fs/ufs/mfs.h"

#include "fs/specfs/specfs.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/fd/uio.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vfs/mount/vfs_sync.h"

namespace rk {

vop_t** mfs_vnodeop_p;
int mfs_devices;

namespace {

constexpr int mfs_pri = PCATCH | 0x20;  // the server's sleep: signals wake it
constexpr uint32_t kWantReadWrite = 0x4000000;  // an update asks for read-write

int mfs_rw(specinfo* dev, uio* uio, int ioflag) { return physio(dev, uio, ioflag); }

cdevsw mfs_cdevsw = {
    nullopen, nullclose, mfs_rw, mfs_rw, noioctl, seltrue, nommap, nostrategy,
    "MFS", MFS_MAJOR, nodump, nopsize, D_DISK, MFS_MAJOR,
};

mfs_node* VTOMFS(vnode* vp) { return static_cast<mfs_node*>(vp->v_data); }

// Runs every queued request; only the server may (the addresses are in its memory).
void drain(mfs_node* mfsp) {
    for (;;) {
        int s = splbio();
        buf* bp = mfsp->mfs_buflist.first();
        if (bp != nullptr) mfsp->mfs_buflist.remove(bp);
        splx(s);
        if (bp == nullptr) return;
        mfs_doio(bp, mfsp);
        wakeup(bp);
    }
}

int mfs_open(void* v) {
    if (static_cast<vop_open_args*>(v)->a_vp->v_type != VBLK) panic("mfs_open not VBLK");
    return 0;
}

int mfs_bmap(void* v) {
    auto* ap = static_cast<vop_bmap_args*>(v);
    if (ap->a_vpp != nullptr) *ap->a_vpp = ap->a_vp;
    if (ap->a_bnp != nullptr) *ap->a_bnp = ap->a_bn;
    if (ap->a_runp != nullptr) *ap->a_runp = 0;
    if (ap->a_runb != nullptr) *ap->a_runb = 0;
    return 0;
}

int mfs_strategy(void* v) {
    auto* ap = static_cast<vop_strategy_args*>(v);
    buf* bp = ap->a_bp;
    // The vnode this vector belongs to is the node's own; another alias of the device (a
    // device-file-system node) has other private data.
    vnode* vp = ap->a_vp;
    if (vp->v_data == nullptr || vp->v_usecount == 0) panic("mfs_strategy: bad dev");
    mfs_node* mfsp = VTOMFS(vp);
    int s = splbio();
    if (mfsp->mfs_pid == 0) {
        splx(s);
        mfs_doio(bp, mfsp);
    } else if (curproc != nullptr && curproc == mfsp->mfs_proc) {
        splx(s);
        mfs_doio(bp, mfsp);
    } else if (!mfsp->mfs_active) {
        // The server is gone: nobody would ever answer.
        splx(s);
        bp->b_error = ENXIO;
        bp->b_flags |= B_ERROR;
        biodone(bp);
    } else {
        mfsp->mfs_buflist.insert_tail(bp);
        splx(s);
        wakeup(vp);
    }
    return 0;
}

int mfs_close(void* v) {
    auto* ap = static_cast<vop_close_args*>(v);
    vnode* vp = ap->a_vp;
    mfs_node* mfsp = VTOMFS(vp);
    if (mfsp->mfs_pid == 0 || curproc == mfsp->mfs_proc) {
        drain(mfsp);
    } else {
        // Another process closes: the server empties the queue in its own address space.
        while (mfsp->mfs_active && !mfsp->mfs_buflist.empty()) {
            wakeup(vp);
            (void)tsleep(&mfsp->mfs_buflist, PRIBIO, "mfsdrn", hz / 10 + 1);
        }
    }
    if (int error = vinvalbuf(vp, V_SAVE, ap->a_cred, ap->a_p, 0, 0); error != 0) return error;
    if (vp->v_usecount > 1) printf("mfs_close: ref count %d > 1\n", vp->v_usecount);
    if (vp->v_usecount > 1 || !mfsp->mfs_buflist.empty()) panic("mfs_close");
    mfsp->mfs_active = 0;
    wakeup(vp);
    return 0;
}

int mfs_inactive(void* v) {
    vnode* vp = static_cast<vop_inactive_args*>(v)->a_vp;
    mfs_node* mfsp = VTOMFS(vp);
    if (mfsp != nullptr && !mfsp->mfs_buflist.empty())
        panic("mfs_inactive: not inactive (next buffer %p)", static_cast<void*>(mfsp->mfs_buflist.first()));
    proc* p = static_cast<vop_inactive_args*>(v)->a_p;
    (void)VOP_UNLOCK(vp, 0, p);
    // A device nobody serves any more is of no use: its node goes now.
    if (mfsp != nullptr && !mfsp->mfs_active && !mfsp->mfs_serving) (void)vrecycle(vp, nullptr, p);
    return 0;
}

int mfs_reclaim(void* v) {
    vnode* vp = static_cast<vop_reclaim_args*>(v)->a_vp;
    // The device goes with its node: the record leaves its number (an alias still open keeps
    // it, orphaned, until that goes too), its name leaves /dev, and the minor is free again.
    if (vp->v_rdev != nullptr) destroy_dev(vp->v_rdev);
    if (vp->v_data != nullptr) mfs_devices--;
    free(vp->v_data, M_MFSNODE);
    vp->v_data = nullptr;
    return 0;
}

int mfs_print(void* v) {
    mfs_node* mfsp = VTOMFS(static_cast<vop_print_args*>(v)->a_vp);
    printf("tag VT_MFS, pid %ld, base %p, size %ld\n", static_cast<long>(mfsp->mfs_pid),
           static_cast<void*>(mfsp->mfs_baseoff), mfsp->mfs_size);
    return 0;
}

int mfs_fsync(void* v) {
    auto* ap = static_cast<vop_fsync_args*>(v);
    return spec_flush_dirty(ap->a_vp, ap->a_waitfor);
}

struct vop_any_args {
    vop_desc* a_desc;
};

int mfs_badop(void* v) {
    auto* ap = static_cast<vop_any_args*>(v);
    printf("mfs_badop[%s]\n", ap->a_desc->vdesc_name);
    int error = vop_defaultop(v);
    printf("mfs_badop[%s] = %d\n", ap->a_desc->vdesc_name, error);
    return error;
}

const vnodeopv_entry_desc mfs_entries[] = {
    {&vop_default_desc, mfs_badop},
    {&vop_bmap_desc, mfs_bmap},
    {&vop_bwrite_desc, vop_defaultop},
    {&vop_close_desc, mfs_close},
    {&vop_fsync_desc, mfs_fsync},
    {&vop_getpages_desc, spec_vnoperate},
    {&vop_inactive_desc, mfs_inactive},
    {&vop_ioctl_desc, vop_enotty},
    {&vop_islocked_desc, vop_defaultop},
    {&vop_lock_desc, vop_defaultop},
    {&vop_open_desc, mfs_open},
    {&vop_print_desc, mfs_print},
    {&vop_reclaim_desc, mfs_reclaim},
    {&vop_strategy_desc, mfs_strategy},
    {&vop_unlock_desc, vop_defaultop},
    {nullptr, nullptr},
};
vnodeopv_desc mfs_vnodeop_opv_desc = {&mfs_vnodeop_p, mfs_entries};

// Unit 256 and up take the minor's high bits: the low ones above bit 7 hold the major.
int unit_minor(int unit) { return (unit & 0xff) | ((unit & ~0xff) << 8); }

// The lowest unit no device holds. A record made by number alone is free to take unless a
// vnode (a device node) aliases it: the mount would find the device busy.
int free_unit() {
    for (int unit = 0;; unit++) {
        specinfo* dev = dev_lookup(MFS_MAJOR, unit_minor(unit));
        if (dev == nullptr || (dev->si_devsw == nullptr && dev->si_hlist == nullptr)) return unit;
    }
}

vfsops& ufsops() { return *ufs_vfsconf.vfc_vfsops; }

// A user string into a name field of the mount, zero-filled, cut at 79 bytes.
int copy_name(const char* from, char* field) {
    memset(field, 0, MNAMELEN);
    if (from == nullptr) return 0;
    size_t done;
    int error = copyinstr(from, field, MNAMELEN - 1, &done);
    return error == ENAMETOOLONG ? 0 : error;
}

int mfs_mount(mount* mp, char* path, caddr_t data, nameidata*, proc* p) {
    if (data == nullptr) panic("mfs_mount: mount MFS as root: not configured!");
    mfs_mount_args args;
    if (int error = copyin(data, &args, sizeof args); error != 0) return error;
    if (mp->mnt_flag & MNT_UPDATE) {
        // Only the read-only flag and the exports change: the image stays.
        ufsmount* ump = VFSTOUFS(mp);
        ffs_superblock* fs = ump->um_fs;
        if (fs->fs_ronly == 0 && (mp->mnt_flag & MNT_RDONLY)) {
            int flags = WRITECLOSE | ((mp->mnt_flag & MNT_FORCE) ? FORCECLOSE : 0);
            if (int error = ffs_flushfiles(mp, flags, p); error != 0) return error;
        }
        if (fs->fs_ronly != 0 && (mp->mnt_kern_flag & kWantReadWrite)) {
            fs->fs_ronly = 0;
            ump->um_ronly = false;
        }
        return args.fspec == nullptr ? ufs_export_update(mp, args.export_args) : 0;
    }
    vnode* devvp;
    if (int error = mfs_newdev(args.base, static_cast<long>(args.size), p, &devvp); error != 0) return error;
    int error = copy_name(path, mp->mnt_stat.f_mntonname);
    if (error == 0) error = copy_name(args.fspec, mp->mnt_stat.f_mntfromname);
    if (error == 0) error = ffs_mountfs(devvp, mp, p);
    if (error != 0) {
        VTOMFS(devvp)->mfs_active = 0;
        vrele(devvp);
        return error;
    }
    return ufsops().vfs_statfs(mp, &mp->mnt_stat, p);
}

int mfs_start(mount* mp, int, proc* p) {
    vnode* vp = VFSTOUFS(mp)->um_devvp;
    mfs_node* mfsp = VTOMFS(vp);
    if (p == nullptr || mfsp->mfs_proc != p) return 0;
    // The node must outlive the unmount that ends the loop.
    vhold(vp);
    mfsp->mfs_serving = 1;
    p->p_lock++;
    bool interrupted = false;
    while (mfsp->mfs_active) {
        drain(mfsp);
        wakeup(&mfsp->mfs_buflist);
        if (!mfsp->mfs_active) break;
        if (interrupted) {
            interrupted = false;
            // A signal asks the file system to go; when it cannot, the signal is dropped so
            // that the server can sleep again.
            if (dounmount(mp, 0, p) != 0) {
                if (int sig = CURSIG(p); sig != 0) sigdelset(&p->p_siglist, sig);
            }
            continue;
        }
        if (tsleep(vp, mfs_pri, "mfsidl", 0) != 0) interrupted = true;
    }
    p->p_lock--;
    mfsp->mfs_serving = 0;
    vdrop(vp);
    (void)vrecycle(vp, nullptr, p);
    return 0;
}

int mfs_statfs(mount* mp, statfs* sbp, proc* p) {
    int error = ufsops().vfs_statfs(mp, sbp, p);
    sbp->f_type = mp->mnt_vfc->vfc_typenum;
    return error;
}

int mfs_unmount(mount* mp, int flags, proc* p) { return ufsops().vfs_unmount(mp, flags, p); }
int mfs_root(mount* mp, vnode** vpp) { return ufsops().vfs_root(mp, vpp); }
int mfs_quotactl(mount* mp, int cmd, uid_t uid, caddr_t arg, proc* p) {
    return ufsops().vfs_quotactl(mp, cmd, uid, arg, p);
}
int mfs_sync(mount* mp, int waitfor, cred* cr, proc* p) { return ufsops().vfs_sync(mp, waitfor, cr, p); }
int mfs_vget(mount* mp, uint32_t ino, vnode** vpp) { return ufsops().vfs_vget(mp, ino, vpp); }

int mfs_init(vfsconf*) {
    static bool added;
    if (!added && cdevsw_add(&mfs_cdevsw) == 0) added = true;
    return 0;
}

vfsops mfs_vfsops = {
    mfs_mount, mfs_start, mfs_unmount, mfs_root, mfs_quotactl, mfs_statfs, mfs_sync,
    mfs_vget, ffs_fhtovp, ufs_check_export, ffs_vptofh, mfs_init, vfs_stduninit, vfs_stdextattrctl,
};

void mfs_sinit(void*) { mfs_start_type(); }
SYSINIT(mfs_vfs, STARTUP_VFS, STARTUP_ORDER_ANY, mfs_sinit, nullptr);

}  // namespace

vfsconf mfs_vfsconf = {&mfs_vfsops, "mfs", 0, 0, 0, nullptr};

void mfs_start_type() {
    static bool started;
    if (started) return;
    started = true;
    ffs_start();
    vfs_add_vnodeops(&mfs_vnodeop_opv_desc);
    if (vfs_register(&mfs_vfsconf) != 0) panic("mfs: cannot register");
    (void)mfs_init(&mfs_vfsconf);
}

int mfs_newdev(caddr_t base, long size, proc* server, vnode** vpp) {
    *vpp = nullptr;
    if (size <= 0) return EINVAL;
    auto* mfsp = static_cast<mfs_node*>(malloc(sizeof(mfs_node), M_MFSNODE, M_WAITOK | M_ZERO));
    vnode* devvp;
    if (int error = getnewvnode(VT_MFS, nullptr, mfs_vnodeop_p, &devvp); error != 0) {
        free(mfsp, M_MFSNODE);
        return error;
    }
    devvp->v_type = VBLK;
    int unit = free_unit();
    specinfo* dev = make_dev(&mfs_cdevsw, unit_minor(unit), 0, 0, 0, "MFS%d", unit);
    dev->si_un.disk.si_bsize_phys = 512;
    dev->si_iosize_max = 65536;
    addalias(devvp, dev);
    mfs_devices++;
    devvp->v_data = mfsp;
    mfsp->mfs_vnode = devvp;
    mfsp->mfs_baseoff = base;
    mfsp->mfs_size = size;
    mfsp->mfs_proc = server;
    mfsp->mfs_pid = server != nullptr ? server->p_pid : 0;
    mfsp->mfs_active = 1;
    mfsp->mfs_buflist.init();
    *vpp = devvp;
    return 0;
}

void mfs_doio(buf* bp, mfs_node* mfsp) {
    int64_t off = static_cast<int64_t>(bp->b_blkno) * 512;
    int error = 0;
    if (bp->b_flags & B_FREEBUF) {
        // Nothing to give back: the memory stays the server's.
    } else if (off < 0 || bp->b_bcount < 0 || off + bp->b_bcount > mfsp->mfs_size) {
        error = EINVAL;
    } else {
        caddr_t addr = mfsp->mfs_baseoff + off;
        auto len = static_cast<size_t>(bp->b_bcount);
        if (mfsp->mfs_pid == 0)
            memcpy((bp->b_flags & B_READ) ? bp->b_data : addr, (bp->b_flags & B_READ) ? addr : bp->b_data, len);
        else if (bp->b_flags & B_READ)
            error = copyin(addr, bp->b_data, len);
        else
            error = copyout(bp->b_data, addr, len);
    }
    if (error != 0) {
        bp->b_error = error;
        bp->b_flags |= B_ERROR;
    } else {
        bp->b_resid = 0;
    }
    biodone(bp);
}

}  // namespace rk
