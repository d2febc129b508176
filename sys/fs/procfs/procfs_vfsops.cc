// The process file system's type: mounting (with the exit hook that removes a process's
// nodes as it ends), unmounting, the root and the statistics. Process context.
#include "kern/trace/procfs.h"

#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"

namespace rk {

extern vnodeopv_desc procfs_vnodeop_opv_desc;

namespace {

constexpr int32_t VFCF_SYNTHETIC = 0x80000;
int procfs_mounts;

int procfs_statfs(mount* mp, statfs* sbp, proc*) {
    sbp->f_bsize = PAGE_SIZE;
    sbp->f_iosize = PAGE_SIZE;
    sbp->f_blocks = 1;
    sbp->f_bfree = 0;
    sbp->f_bavail = 0;
    sbp->f_files = maxproc;
    sbp->f_ffree = maxproc - nprocs;
    if (sbp != &mp->mnt_stat) {
        sbp->f_type = mp->mnt_vfc->vfc_typenum;
        sbp->f_fsid = mp->mnt_stat.f_fsid;
        memcpy(sbp->f_fstypename, mp->mnt_stat.f_fstypename, MFSNAMELEN);
        memcpy(sbp->f_mntonname, mp->mnt_stat.f_mntonname, MNAMELEN);
        memcpy(sbp->f_mntfromname, mp->mnt_stat.f_mntfromname, MNAMELEN);
    }
    return 0;
}

int procfs_mount(mount* mp, char* path, caddr_t, nameidata* ndp, proc* p) {
    if (mp->mnt_flag & MNT_UPDATE) return EOPNOTSUPP;
    if (procfs_mounts == 0) {
        if (int error = at_exit(procfs_exit); error != 0) {
            printf("procfs:  cannot register procfs_exit with at_exit\n");
            return error;
        }
    }
    procfs_mounts++;
    mp->mnt_flag |= MNT_LOCAL;
    mp->mnt_data = nullptr;
    vfs_getnewfsid(mp);
    memset(mp->mnt_stat.f_mntonname, 0, MNAMELEN);
    size_t done;
    if (path == nullptr)
        strlcpy(mp->mnt_stat.f_mntonname, "/proc", MNAMELEN);
    else if (ndp == nullptr)
        strlcpy(mp->mnt_stat.f_mntonname, path, MNAMELEN);
    else if (copyinstr(path, mp->mnt_stat.f_mntonname, MNAMELEN - 1, &done) != 0)
        strlcpy(mp->mnt_stat.f_mntonname, "?", MNAMELEN);
    memset(mp->mnt_stat.f_mntfromname, 0, MNAMELEN);
    strlcpy(mp->mnt_stat.f_mntfromname, "procfs", MNAMELEN);
    return procfs_statfs(mp, &mp->mnt_stat, p);
}

int procfs_unmount(mount* mp, int mntflags, proc*) {
    int flags = (static_cast<uint32_t>(mntflags) & MNT_FORCE) ? FORCECLOSE : 0;
    if (int error = vflush(mp, nullptr, flags); error != 0) return error;
    if (--procfs_mounts == 0) (void)rm_at_exit(procfs_exit);
    return 0;
}

int procfs_root(mount* mp, vnode** vpp) { return procfs_allocvp(mp, vpp, 0, Proot); }

vfsops procfs_vfsops = {
    procfs_mount, vfs_stdstart, procfs_unmount, procfs_root, vfs_stdquotactl, procfs_statfs, vfs_stdsync,
    vfs_stdvget, vfs_stdfhtovp, vfs_stdcheckexp, vfs_stdvptofh, vfs_stdinit, vfs_stduninit, vfs_stdextattrctl,
};
vfsconf procfs_vfsconf = {&procfs_vfsops, "procfs", 0, 0, VFCF_SYNTHETIC, nullptr};

void procfs_sinit(void*) {
    vfs_add_vnodeops(&procfs_vnodeop_opv_desc);
    if (vfs_register(&procfs_vfsconf) != 0) panic("procfs: cannot register");
}
SYSINIT(procfs_vfs, STARTUP_VFS, STARTUP_ORDER_ANY, procfs_sinit, nullptr);

}  // namespace

}  // namespace rk
