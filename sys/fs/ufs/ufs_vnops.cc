// UFS vnode operations on attributes and access, symbolic links, the end of a vnode's use, and
// the operation vector of files, directories and links. The vnode layer's
// locking conventions hold on entry.
#include "fs/fifofs/fifo.h"
#include "fs/specfs/specfs.h"
#include "fs/ufs/ufs_dir.h"
#include "fs/ufs/ufs_inode.h"
#include "fs/ufs/ufs_vnops.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/fd/uio.h"
#include "kern/lockf/lockf.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/lookup/vfs_cache.h"
#include "vfs/mount/mount.h"

namespace rk {

vop_t** ffs_vnodeop_p;
vop_t** ffs_specop_p;
vop_t** ffs_fifoop_p;

namespace {

constexpr int32_t UFS_LINK_MAX = 32767;
constexpr int32_t UFS_PATH_MAX = 1024, UFS_PIPE_BUF = 512;
// pathconf names.
constexpr int PC_LINK_MAX = 1, PC_NAME_MAX = 4, PC_PATH_MAX = 5, PC_PIPE_BUF = 6, PC_CHOWN_RESTRICTED = 7,
              PC_NO_TRUNC = 8;

int ufs_access(void* v) {
    auto* ap = static_cast<vop_access_args*>(v);
    vnode* vp = ap->a_vp;
    inode* ip = VTOI(vp);
    int mode = ap->a_mode;
    if ((mode & VWRITE) && (vp->v_type == VREG || vp->v_type == VDIR || vp->v_type == VLNK) &&
        (vp->v_mount->mnt_flag & MNT_RDONLY))
        return EROFS;
    if ((mode & VWRITE) && (ip->i_din.di_flags & IMMUTABLE_FLAGS)) return EPERM;
    cred* cr = ap->a_cred;
    if (cr == nullptr || cr == FSCRED || cr->cr_uid == 0) return 0;
    int shift;
    if (static_cast<uint32_t>(cr->cr_uid) == ip->i_din.di_uid) shift = 0;
    else if (groupmember(static_cast<int32_t>(ip->i_din.di_gid), cr)) shift = 3;
    else shift = 6;
    int granted = (ip->i_din.di_mode << shift) & (VREAD | VWRITE | VEXEC);
    return (mode & ~granted & (VREAD | VWRITE | VEXEC)) == 0 ? 0 : EACCES;
}

int ufs_getattr(void* v) {
    auto* ap = static_cast<vop_getattr_args*>(v);
    vnode* vp = ap->a_vp;
    inode* ip = VTOI(vp);
    vattr* va = ap->a_vap;
    ufs_itimes(vp);
    vattr_null(va);
    const ufs_dinode& d = ip->i_din;
    va->va_fsid = static_cast<uint32_t>(vp->v_mount->mnt_stat.f_fsid.val[0]);
    va->va_fileid = static_cast<int32_t>(ip->i_number);
    va->va_mode = d.di_mode & ~IFMT;
    va->va_nlink = ip->i_effnlink;
    va->va_uid = d.di_uid;
    va->va_gid = d.di_gid;
    va->va_rdev = static_cast<uint32_t>(d.di_db[0]);
    va->va_size = d.di_size;
    va->va_atime = {d.di_atime, d.di_atimensec};
    va->va_mtime = {d.di_mtime, d.di_mtimensec};
    va->va_ctime = {d.di_ctime, d.di_ctimensec};
    va->va_flags = d.di_flags;
    va->va_gen = static_cast<uint32_t>(d.di_gen);
    va->va_blocksize = static_cast<int32_t>(vp->v_mount->mnt_stat.f_iosize);
    va->va_bytes = static_cast<uint64_t>(static_cast<uint32_t>(d.di_blocks)) * FFS_SECTOR;
    va->va_type = vp->v_type;
    va->va_filerev = ip->i_modrev;
    return 0;
}

int ufs_open(void* v) {
    auto* ap = static_cast<vop_open_args*>(v);
    inode* ip = VTOI(ap->a_vp);
    if ((ip->i_din.di_flags & APPEND_FLAGS) && (ap->a_mode & (FWRITE | FAPPEND)) == FWRITE) return EPERM;
    return 0;
}

int ufs_close(void* v) {
    auto* ap = static_cast<vop_close_args*>(v);
    if (ap->a_vp->v_usecount > 1) ufs_itimes(ap->a_vp);
    return 0;
}

int ufs_readlink(void* v) {
    auto* ap = static_cast<vop_readlink_args*>(v);
    vnode* vp = ap->a_vp;
    inode* ip = VTOI(vp);
    if (vp->v_type != VLNK) return EINVAL;
    uint64_t size = ip->i_din.di_size;
    if (size < static_cast<uint64_t>(vp->v_mount->mnt_maxsymlinklen) ||
        (vp->v_mount->mnt_maxsymlinklen == 0 && ip->i_din.di_blocks == 0)) {
        if (size > FFS_MAXSYMLINKLEN) return EIO;
        return uiomove(reinterpret_cast<char*>(ip->i_din.di_db), static_cast<int>(size), ap->a_uio);
    }
    return VOP_READ(vp, ap->a_uio, 0, ap->a_cred);
}

// Called locked; unlocks. An inode whose mode is gone is recycled at once.
int ufs_inactive(void* v) {
    auto* ap = static_cast<vop_inactive_args*>(v);
    vnode* vp = ap->a_vp;
    vreport_active("ufs_inactive: pushing active", vp);
    inode* ip = VTOI(vp);
    if (ip != nullptr && ip->i_din.di_nlink <= 0 && vp->v_type != VNON) ufs_release_inode(vp);
    if (ip != nullptr && (ip->i_flag & (IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFIED)))
        (void)ffs_update(vp, false);
    bool recycle = ip == nullptr || ip->i_din.di_mode == 0 || vp->v_type == VNON;
    (void)VOP_UNLOCK(vp, 0, ap->a_p);
    if (recycle) (void)vrecycle(vp, nullptr, ap->a_p);
    return 0;
}

int ufs_print(void* v) {
    vnode* vp = static_cast<vop_print_args*>(v)->a_vp;
    inode* ip = VTOI(vp);
    vnode* devvp = ip->i_devvp;
    specinfo* dev = devvp != nullptr && (devvp->v_type == VBLK || devvp->v_type == VCHR) ? devvp->v_rdev : nullptr;
    if (dev != nullptr)
        printf("tag VT_UFS, ino %lu, on dev %s (%d, %d)", static_cast<u_long>(ip->i_number), devtoname(dev), major(dev),
               minor(dev));
    else
        printf("tag VT_UFS, ino %lu", static_cast<u_long>(ip->i_number));
    if (vp->v_type == VFIFO) fifo_printinfo(vp);
    lockmgr_printinfo(&ip->i_lock);
    printf("\n");
    return 0;
}

int ufs_pathconf(void* v) {
    auto* ap = static_cast<vop_pathconf_args*>(v);
    switch (ap->a_name) {
    case PC_LINK_MAX: *ap->a_retval = UFS_LINK_MAX; return 0;
    case PC_NAME_MAX: *ap->a_retval = UFS_MAXNAMLEN; return 0;
    case PC_PATH_MAX: *ap->a_retval = UFS_PATH_MAX; return 0;
    case PC_PIPE_BUF: *ap->a_retval = UFS_PIPE_BUF; return 0;
    case PC_CHOWN_RESTRICTED:
    case PC_NO_TRUNC: *ap->a_retval = 1; return 0;
    default: return EINVAL;
    }
}

int ufs_mmap(void*) { return EINVAL; }

// Advisory record locks, kept on the inode while it is in memory.
int ufs_advlock(void* v) {
    auto* ap = static_cast<vop_advlock_args*>(v);
    inode* ip = VTOI(ap->a_vp);
    advlock_args a{ap->a_id, ap->a_op, ap->a_fl, ap->a_flags};
    return lf_advlock(&a, &ip->i_lockf, static_cast<off_t>(ip->i_din.di_size));
}

const vnodeopv_entry_desc ffs_vnodeop_entries[] = {
    {&vop_default_desc, vop_defaultop},
    {&vop_access_desc, ufs_access},
    {&vop_advlock_desc, ufs_advlock},
    {&vop_bmap_desc, ufs_bmap},
    {&vop_close_desc, ufs_close},
    {&vop_create_desc, ufs_create},
    {&vop_link_desc, ufs_link},
    {&vop_mkdir_desc, ufs_mkdir},
    {&vop_mknod_desc, ufs_mknod},
    {&vop_remove_desc, ufs_remove},
    {&vop_rename_desc, ufs_rename},
    {&vop_rmdir_desc, ufs_rmdir},
    {&vop_setattr_desc, ufs_setattr},
    {&vop_write_desc, ffs_write},
    {&vop_fsync_desc, ffs_fsync},
    {&vop_getpages_desc, ffs_getpages},
    {&vop_putpages_desc, ffs_putpages},
    {&vop_reallocblks_desc, ffs_reallocblks},
    {&vop_getattr_desc, ufs_getattr},
    {&vop_inactive_desc, ufs_inactive},
    {&vop_islocked_desc, vop_stdislocked},
    {&vop_lock_desc, vop_stdlock},
    {&vop_lookup_desc, vfs_cache_lookup},
    {&vop_cachedlookup_desc, ufs_lookup},
    {&vop_mmap_desc, ufs_mmap},
    {&vop_open_desc, ufs_open},
    {&vop_pathconf_desc, ufs_pathconf},
    {&vop_poll_desc, vop_stdpoll},
    {&vop_print_desc, ufs_print},
    {&vop_read_desc, ffs_read},
    {&vop_readdir_desc, ufs_readdir},
    {&vop_readlink_desc, ufs_readlink},
    {&vop_reclaim_desc, ufs_reclaim},
    {&vop_strategy_desc, ufs_strategy},
    {&vop_symlink_desc, ufs_symlink},
    {&vop_unlock_desc, vop_stdunlock},
    {&vop_whiteout_desc, ufs_whiteout},
    {nullptr, nullptr},
};

// Device nodes and FIFOs: the data goes to the device or the pipe, the inode keeps the times.
void mark_times(vnode* vp, int error, int before, int after, uint32_t flags) {
    inode* ip = VTOI(vp);
    if (ip != nullptr && (before > after || (error == 0 && before != 0))) ip->i_flag |= flags;
}

// The read, write and close of a device node or a FIFO: Op moves the data. A FIFO's reads
// keep the mount's noatime; a device's always mark the access.
template <int (*Op)(void*), bool KeepNoatime>
int timed_read(void* v) {
    auto* ap = static_cast<vop_read_args*>(v);
    int before = ap->a_uio->uio_resid;
    int error = Op(v);
    if (!KeepNoatime || (ap->a_vp->v_mount->mnt_flag & MNT_NOATIME) == 0)
        mark_times(ap->a_vp, error, before, ap->a_uio->uio_resid, IN_ACCESS);
    return error;
}

template <int (*Op)(void*)>
int timed_write(void* v) {
    auto* ap = static_cast<vop_write_args*>(v);
    int before = ap->a_uio->uio_resid;
    int error = Op(v);
    mark_times(ap->a_vp, error, before, ap->a_uio->uio_resid, IN_CHANGE | IN_UPDATE);
    return error;
}

template <int (*Op)(void*)>
int timed_close(void* v) {
    auto* ap = static_cast<vop_close_args*>(v);
    if (ap->a_vp->v_usecount > 1 && VTOI(ap->a_vp) != nullptr) ufs_itimes(ap->a_vp);
    return Op(v);
}

int ufsspec_read(void* v) { return timed_read<spec_vnoperate, false>(v); }
int ufsspec_write(void* v) { return timed_write<spec_vnoperate>(v); }
int ufsspec_close(void* v) { return timed_close<spec_vnoperate>(v); }
int ufsfifo_read(void* v) { return timed_read<fifo_vnoperate, true>(v); }
int ufsfifo_write(void* v) { return timed_write<fifo_vnoperate>(v); }
int ufsfifo_close(void* v) { return timed_close<fifo_vnoperate>(v); }

const vnodeopv_entry_desc ffs_specop_entries[] = {
    {&vop_default_desc, spec_vnoperate},
    {&vop_access_desc, ufs_access},
    {&vop_close_desc, ufsspec_close},
    {&vop_fsync_desc, ffs_fsync},
    {&vop_getattr_desc, ufs_getattr},
    {&vop_inactive_desc, ufs_inactive},
    {&vop_islocked_desc, vop_stdislocked},
    {&vop_lock_desc, vop_stdlock},
    {&vop_print_desc, ufs_print},
    {&vop_read_desc, ufsspec_read},
    {&vop_reclaim_desc, ufs_reclaim},
    {&vop_setattr_desc, ufs_setattr},
    {&vop_unlock_desc, vop_stdunlock},
    {&vop_write_desc, ufsspec_write},
    {nullptr, nullptr},
};

const vnodeopv_entry_desc ffs_fifoop_entries[] = {
    {&vop_default_desc, fifo_vnoperate},
    {&vop_access_desc, ufs_access},
    {&vop_close_desc, ufsfifo_close},
    {&vop_fsync_desc, ffs_fsync},
    {&vop_getattr_desc, ufs_getattr},
    {&vop_inactive_desc, ufs_inactive},
    {&vop_islocked_desc, vop_stdislocked},
    {&vop_lock_desc, vop_stdlock},
    {&vop_print_desc, ufs_print},
    {&vop_read_desc, ufsfifo_read},
    {&vop_reclaim_desc, ufs_reclaim},
    {&vop_setattr_desc, ufs_setattr},
    {&vop_unlock_desc, vop_stdunlock},
    {&vop_write_desc, ufsfifo_write},
    {nullptr, nullptr},
};

}  // namespace

vnodeopv_desc ffs_vnodeop_opv_desc = {&ffs_vnodeop_p, ffs_vnodeop_entries};
vnodeopv_desc ffs_specop_opv_desc = {&ffs_specop_p, ffs_specop_entries};
vnodeopv_desc ffs_fifoop_opv_desc = {&ffs_fifoop_p, ffs_fifoop_entries};

}  // namespace rk
