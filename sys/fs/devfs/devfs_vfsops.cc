// The device file system's type: a mount shows a plane of its own (a copy of the back plane
// kept in step by propagation), the operation vectors of directories and device nodes, and
// their registration at start-up. Process context.
#include "fs/devfs/devfs.h"
#include "fs/devfs/devfs_vnops.h"
#include "fs/specfs/specfs.h"

#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"

namespace rk {

namespace {

constexpr int32_t DEVFS_STAT_BSIZE = 128, DEVFS_STAT_IOSIZE = 1024, DEVFS_STAT_BLOCKS = 128, DEVFS_STAT_FILES = 128;

devfs_mntdata* VFSTODEVFS(mount* mp) { return static_cast<devfs_mntdata*>(mp->mnt_data); }

int devfs_statfs(mount* mp, statfs* sbp, proc*) {
    sbp->f_type = mp->mnt_vfc->vfc_typenum;
    sbp->f_flags = 0;
    sbp->f_bsize = DEVFS_STAT_BSIZE;
    sbp->f_iosize = DEVFS_STAT_IOSIZE;
    sbp->f_blocks = DEVFS_STAT_BLOCKS;
    sbp->f_bfree = 0;
    sbp->f_bavail = 0;
    sbp->f_files = DEVFS_STAT_FILES;
    sbp->f_ffree = 0;
    if (sbp != &mp->mnt_stat) {
        sbp->f_fsid = mp->mnt_stat.f_fsid;
        memcpy(sbp->f_fstypename, mp->mnt_stat.f_fstypename, MFSNAMELEN);
        memcpy(sbp->f_mntonname, mp->mnt_stat.f_mntonname, MNAMELEN);
        memcpy(sbp->f_mntfromname, mp->mnt_stat.f_mntfromname, MNAMELEN);
    }
    return 0;
}

int devfs_mount(mount* mp, char* path, caddr_t, nameidata* ndp, proc* p) {
    if (mp->mnt_flag & MNT_UPDATE) return 0;
    auto* dvm = static_cast<devfs_mntdata*>(malloc(sizeof(devfs_mntdata), M_DEVFSMNT, M_WAITOK | M_ZERO));
    if (dvm == nullptr) return ENOMEM;
    dvm->mount = mp;
    mp->mnt_data = dvm;
    mp->mnt_stat.f_type = mp->mnt_vfc->vfc_typenum;
    // A counter, not the plane's address: the file-system id is shown to every user.
    vfs_getnewfsid(mp);
    mp->mnt_flag |= MNT_LOCAL;
    if (int error = dev_dup_plane(dvm); error != 0) {
        mp->mnt_data = nullptr;
        free(dvm, M_DEVFSMNT);
        return error;
    }
    memset(mp->mnt_stat.f_mntonname, 0, MNAMELEN);
    // The kernel's own mounts pass no lookup record and a path in kernel memory; the mount
    // call passes the caller's.
    size_t done;
    if (path == nullptr || !devfs_up_and_going)
        strlcpy(mp->mnt_stat.f_mntonname, "dummy_mount", MNAMELEN);
    else if (ndp == nullptr)
        strlcpy(mp->mnt_stat.f_mntonname, path, MNAMELEN);
    else if (copyinstr(path, mp->mnt_stat.f_mntonname, MNAMELEN - 1, &done) != 0)
        strlcpy(mp->mnt_stat.f_mntonname, "?", MNAMELEN);
    memset(mp->mnt_stat.f_mntfromname, 0, MNAMELEN);
    strlcpy(mp->mnt_stat.f_mntfromname, "devfs", MNAMELEN);
    return devfs_statfs(mp, &mp->mnt_stat, p);
}

int devfs_unmount(mount* mp, int mntflags, proc*) {
    int flags = (static_cast<uint32_t>(mntflags) & MNT_FORCE) ? FORCECLOSE : 0;
    if (int error = vflush(mp, nullptr, flags); error != 0) return error;
    devfs_mntdata* dvm = VFSTODEVFS(mp);
    devfs_free_plane(dvm);
    free(dvm, M_DEVFSMNT);
    mp->mnt_data = nullptr;
    mp->mnt_flag &= ~MNT_LOCAL;
    return 0;
}

int devfs_root(mount* mp, vnode** vpp) { return devfs_dntovn(VFSTODEVFS(mp)->plane_root->dnp, vpp); }

// Dirty block devices of the mount are written back; the last error is reported.
int devfs_sync(mount* mp, int waitfor, cred* cr, proc* p) {
    int result = 0;
loop:
    for (vnode* vp = mp->mnt_vnodelist.first(); vp != nullptr;) {
        if (vp->v_mount != mp) goto loop;
        vnode* next = decltype(mp->mnt_vnodelist)::next(vp);
        if (vp->v_type != VBLK || vp->v_dirtyblkhd.empty() || VOP_ISLOCKED(vp, nullptr)) {
            vp = next;
            continue;
        }
        if (vget(vp, LK_EXCLUSIVE, p) != 0) goto loop;
        if (int error = VOP_FSYNC(vp, cr, waitfor, p); error != 0) result = error;
        vput(vp);
        if (next != nullptr && next->v_mount != mp) goto loop;
        vp = next;
    }
    return result;
}

int devfs_init(vfsconf*) {
    printf("DEVFS: ready to run\n");
    return 0;
}

vfsops devfs_vfsops = {
    devfs_mount, vfs_stdstart, devfs_unmount, devfs_root, vfs_stdquotactl, devfs_statfs, devfs_sync,
    vfs_stdvget, vfs_stdfhtovp, vfs_stdcheckexp, vfs_stdvptofh, devfs_init, vfs_stduninit, vfs_stdextattrctl,
};
vfsconf devfs_vfsconf = {&devfs_vfsops, "devfs", 0, 0, 0, nullptr};

const vnodeopv_entry_desc devfs_vnodeop_entries[] = {
    {&vop_default_desc, vop_defaultop},
    {&vop_access_desc, devfs_access},
    {&vop_bmap_desc, devfs_badop},
    {&vop_getattr_desc, devfs_getattr},
    {&vop_inactive_desc, devfs_inactive},
    {&vop_link_desc, devfs_link},
    {&vop_lookup_desc, devfs_lookup},
    {&vop_pathconf_desc, vop_stdpathconf},
    {&vop_print_desc, devfs_print},
    {&vop_read_desc, devfs_xread},
    {&vop_readdir_desc, devfs_readdir},
    {&vop_readlink_desc, devfs_readlink},
    {&vop_reclaim_desc, devfs_reclaim},
    {&vop_remove_desc, devfs_remove},
    {&vop_rename_desc, devfs_rename},
    {&vop_setattr_desc, devfs_setattr},
    {&vop_symlink_desc, devfs_symlink},
    {&vop_write_desc, devfs_xwrite},
    {nullptr, nullptr},
};
vnodeopv_desc devfs_vnodeop_opv_desc = {&devfs_vnodeop_p, devfs_vnodeop_entries};

const vnodeopv_entry_desc devfs_spec_vnodeop_entries[] = {
    {&vop_default_desc, vop_defaultop},
    {&vop_access_desc, devfs_access},
    {&vop_advlock_desc, devfs_advlock},
    {&vop_bmap_desc, devfs_bmap},
    {&vop_close_desc, devfs_close},
    {&vop_create_desc, devfs_badop},
    {&vop_freeblks_desc, devfs_freeblks},
    {&vop_fsync_desc, devfs_fsync},
    {&vop_getpages_desc, devfs_getpages},
    {&vop_getattr_desc, devfs_getattr},
    {&vop_inactive_desc, devfs_inactive},
    {&vop_ioctl_desc, devfs_ioctl},
    {&vop_lease_desc, vop_null},
    {&vop_link_desc, devfs_badop},
    {&vop_lookup_desc, devfs_lookup},
    {&vop_mkdir_desc, devfs_badop},
    {&vop_mknod_desc, devfs_badop},
    {&vop_open_desc, devfs_open},
    {&vop_pathconf_desc, vop_stdpathconf},
    {&vop_poll_desc, devfs_poll},
    {&vop_print_desc, devfs_print},
    {&vop_read_desc, devfs_read},
    {&vop_readdir_desc, devfs_badop},
    {&vop_readlink_desc, devfs_badop},
    {&vop_reallocblks_desc, devfs_badop},
    {&vop_reclaim_desc, devfs_reclaim},
    {&vop_remove_desc, devfs_badop},
    {&vop_rename_desc, devfs_badop},
    {&vop_rmdir_desc, devfs_badop},
    {&vop_setattr_desc, devfs_setattr},
    {&vop_strategy_desc, devfs_strategy},
    {&vop_symlink_desc, devfs_symlink},
    {&vop_write_desc, devfs_write},
    {nullptr, nullptr},
};
vnodeopv_desc devfs_spec_vnodeop_opv_desc = {&devfs_spec_vnodeop_p, devfs_spec_vnodeop_entries};

void devfs_vfs_sinit(void*) { devfs_vfs_start(); }
SYSINIT(devfs_vfs, STARTUP_VFS, STARTUP_ORDER_THIRD, devfs_vfs_sinit, nullptr);

}  // namespace

void devfs_vfs_start() {
    static bool started;
    if (started) return;
    started = true;
    specfs_start();
    vfs_add_vnodeops(&devfs_vnodeop_opv_desc);
    vfs_add_vnodeops(&devfs_spec_vnodeop_opv_desc);
    if (vfs_register(&devfs_vfsconf) != 0) panic("devfs: cannot register");
}

}  // namespace rk
