// Vnode operations: descriptors, argument records and the VOP_ calls that dispatch through the
// vnode's operation vector. Every record starts with its descriptor; offsets are what the
// descriptors' offset lists describe, so they are asserted.
#pragma once

#include "kern/types.h"

namespace rk {

struct vnode;
struct componentname;
struct vattr;
struct cred;
struct proc;
struct uio;
struct buf;
struct vm_page;
struct flock;

using daddr_t = int32_t;
using vop_t = int(void*);

// One operation: its slot in every vector (0 until a registered table names it).
struct vop_desc {
    int vdesc_offset;
    const char* vdesc_name;
    int vdesc_flags;  // bit n: the operation releases its n-th vnode argument
    const int* vdesc_vp_offsets;  // ends with VDESC_NO_OFFSET
    int vdesc_vpp_offset;
    int vdesc_cred_offset;
    int vdesc_proc_offset;
    int vdesc_componentname_offset;
    void* vdesc_transports;
};
constexpr int VDESC_NO_OFFSET = -1;

extern vop_desc vop_default_desc;
// Every descriptor the system knows, ending with null.
extern vop_desc* const vfs_op_descs_all[];

// Calls the operation of the record's descriptor through the vector (inline: every VOP_ call
// passes here, and the emulator pays for each call and return).
inline int vop_call(vop_t** vops, void* ap) { return vops[(*static_cast<vop_desc**>(ap))->vdesc_offset](ap); }

struct vop_islocked_args {
    vop_desc* a_desc;
    vnode* a_vp;
    proc* a_p;
};
static_assert(offsetof(vop_islocked_args, a_vp) == 4);
static_assert(offsetof(vop_islocked_args, a_p) == 8);
extern vop_desc vop_islocked_desc;
int VOP_ISLOCKED(vnode* vp, proc* p);
struct vop_lookup_args {
    vop_desc* a_desc;
    vnode* a_dvp;
    vnode** a_vpp;
    componentname* a_cnp;
};
static_assert(offsetof(vop_lookup_args, a_dvp) == 4);
static_assert(offsetof(vop_lookup_args, a_vpp) == 8);
static_assert(offsetof(vop_lookup_args, a_cnp) == 12);
extern vop_desc vop_lookup_desc;
int VOP_LOOKUP(vnode* dvp, vnode** vpp, componentname* cnp);
struct vop_cachedlookup_args {
    vop_desc* a_desc;
    vnode* a_dvp;
    vnode** a_vpp;
    componentname* a_cnp;
};
static_assert(offsetof(vop_cachedlookup_args, a_dvp) == 4);
static_assert(offsetof(vop_cachedlookup_args, a_vpp) == 8);
static_assert(offsetof(vop_cachedlookup_args, a_cnp) == 12);
extern vop_desc vop_cachedlookup_desc;
int VOP_CACHEDLOOKUP(vnode* dvp, vnode** vpp, componentname* cnp);
struct vop_create_args {
    vop_desc* a_desc;
    vnode* a_dvp;
    vnode** a_vpp;
    componentname* a_cnp;
    vattr* a_vap;
};
static_assert(offsetof(vop_create_args, a_dvp) == 4);
static_assert(offsetof(vop_create_args, a_vpp) == 8);
static_assert(offsetof(vop_create_args, a_cnp) == 12);
static_assert(offsetof(vop_create_args, a_vap) == 16);
extern vop_desc vop_create_desc;
int VOP_CREATE(vnode* dvp, vnode** vpp, componentname* cnp, vattr* vap);
struct vop_whiteout_args {
    vop_desc* a_desc;
    vnode* a_dvp;
    componentname* a_cnp;
    int a_flags;
};
static_assert(offsetof(vop_whiteout_args, a_dvp) == 4);
static_assert(offsetof(vop_whiteout_args, a_cnp) == 8);
static_assert(offsetof(vop_whiteout_args, a_flags) == 12);
extern vop_desc vop_whiteout_desc;
int VOP_WHITEOUT(vnode* dvp, componentname* cnp, int flags);
struct vop_mknod_args {
    vop_desc* a_desc;
    vnode* a_dvp;
    vnode** a_vpp;
    componentname* a_cnp;
    vattr* a_vap;
};
static_assert(offsetof(vop_mknod_args, a_dvp) == 4);
static_assert(offsetof(vop_mknod_args, a_vpp) == 8);
static_assert(offsetof(vop_mknod_args, a_cnp) == 12);
static_assert(offsetof(vop_mknod_args, a_vap) == 16);
extern vop_desc vop_mknod_desc;
int VOP_MKNOD(vnode* dvp, vnode** vpp, componentname* cnp, vattr* vap);
struct vop_open_args {
    vop_desc* a_desc;
    vnode* a_vp;
    int a_mode;
    cred* a_cred;
    proc* a_p;
};
static_assert(offsetof(vop_open_args, a_vp) == 4);
static_assert(offsetof(vop_open_args, a_mode) == 8);
static_assert(offsetof(vop_open_args, a_cred) == 12);
static_assert(offsetof(vop_open_args, a_p) == 16);
extern vop_desc vop_open_desc;
int VOP_OPEN(vnode* vp, int mode, cred* cred, proc* p);
struct vop_close_args {
    vop_desc* a_desc;
    vnode* a_vp;
    int a_fflag;
    cred* a_cred;
    proc* a_p;
};
static_assert(offsetof(vop_close_args, a_vp) == 4);
static_assert(offsetof(vop_close_args, a_fflag) == 8);
static_assert(offsetof(vop_close_args, a_cred) == 12);
static_assert(offsetof(vop_close_args, a_p) == 16);
extern vop_desc vop_close_desc;
int VOP_CLOSE(vnode* vp, int fflag, cred* cred, proc* p);
struct vop_access_args {
    vop_desc* a_desc;
    vnode* a_vp;
    int a_mode;
    cred* a_cred;
    proc* a_p;
};
static_assert(offsetof(vop_access_args, a_vp) == 4);
static_assert(offsetof(vop_access_args, a_mode) == 8);
static_assert(offsetof(vop_access_args, a_cred) == 12);
static_assert(offsetof(vop_access_args, a_p) == 16);
extern vop_desc vop_access_desc;
int VOP_ACCESS(vnode* vp, int mode, cred* cred, proc* p);
struct vop_getattr_args {
    vop_desc* a_desc;
    vnode* a_vp;
    vattr* a_vap;
    cred* a_cred;
    proc* a_p;
};
static_assert(offsetof(vop_getattr_args, a_vp) == 4);
static_assert(offsetof(vop_getattr_args, a_vap) == 8);
static_assert(offsetof(vop_getattr_args, a_cred) == 12);
static_assert(offsetof(vop_getattr_args, a_p) == 16);
extern vop_desc vop_getattr_desc;
int VOP_GETATTR(vnode* vp, vattr* vap, cred* cred, proc* p);
struct vop_setattr_args {
    vop_desc* a_desc;
    vnode* a_vp;
    vattr* a_vap;
    cred* a_cred;
    proc* a_p;
};
static_assert(offsetof(vop_setattr_args, a_vp) == 4);
static_assert(offsetof(vop_setattr_args, a_vap) == 8);
static_assert(offsetof(vop_setattr_args, a_cred) == 12);
static_assert(offsetof(vop_setattr_args, a_p) == 16);
extern vop_desc vop_setattr_desc;
int VOP_SETATTR(vnode* vp, vattr* vap, cred* cred, proc* p);
struct vop_read_args {
    vop_desc* a_desc;
    vnode* a_vp;
    uio* a_uio;
    int a_ioflag;
    cred* a_cred;
};
static_assert(offsetof(vop_read_args, a_vp) == 4);
static_assert(offsetof(vop_read_args, a_uio) == 8);
static_assert(offsetof(vop_read_args, a_ioflag) == 12);
static_assert(offsetof(vop_read_args, a_cred) == 16);
extern vop_desc vop_read_desc;
int VOP_READ(vnode* vp, uio* uio, int ioflag, cred* cred);
struct vop_write_args {
    vop_desc* a_desc;
    vnode* a_vp;
    uio* a_uio;
    int a_ioflag;
    cred* a_cred;
};
static_assert(offsetof(vop_write_args, a_vp) == 4);
static_assert(offsetof(vop_write_args, a_uio) == 8);
static_assert(offsetof(vop_write_args, a_ioflag) == 12);
static_assert(offsetof(vop_write_args, a_cred) == 16);
extern vop_desc vop_write_desc;
int VOP_WRITE(vnode* vp, uio* uio, int ioflag, cred* cred);
struct vop_lease_args {
    vop_desc* a_desc;
    vnode* a_vp;
    proc* a_p;
    cred* a_cred;
    int a_flag;
};
static_assert(offsetof(vop_lease_args, a_vp) == 4);
static_assert(offsetof(vop_lease_args, a_p) == 8);
static_assert(offsetof(vop_lease_args, a_cred) == 12);
static_assert(offsetof(vop_lease_args, a_flag) == 16);
extern vop_desc vop_lease_desc;
int VOP_LEASE(vnode* vp, proc* p, cred* cred, int flag);
constexpr int LEASE_READ = 1, LEASE_WRITE = 2;
struct vop_ioctl_args {
    vop_desc* a_desc;
    vnode* a_vp;
    u_long a_command;
    caddr_t a_data;
    int a_fflag;
    cred* a_cred;
    proc* a_p;
};
static_assert(offsetof(vop_ioctl_args, a_vp) == 4);
static_assert(offsetof(vop_ioctl_args, a_command) == 8);
static_assert(offsetof(vop_ioctl_args, a_data) == 12);
static_assert(offsetof(vop_ioctl_args, a_fflag) == 16);
static_assert(offsetof(vop_ioctl_args, a_cred) == 20);
static_assert(offsetof(vop_ioctl_args, a_p) == 24);
extern vop_desc vop_ioctl_desc;
int VOP_IOCTL(vnode* vp, u_long command, caddr_t data, int fflag, cred* cred, proc* p);
struct vop_poll_args {
    vop_desc* a_desc;
    vnode* a_vp;
    int a_events;
    cred* a_cred;
    proc* a_p;
};
static_assert(offsetof(vop_poll_args, a_vp) == 4);
static_assert(offsetof(vop_poll_args, a_events) == 8);
static_assert(offsetof(vop_poll_args, a_cred) == 12);
static_assert(offsetof(vop_poll_args, a_p) == 16);
extern vop_desc vop_poll_desc;
int VOP_POLL(vnode* vp, int events, cred* cred, proc* p);
struct vop_revoke_args {
    vop_desc* a_desc;
    vnode* a_vp;
    int a_flags;
};
static_assert(offsetof(vop_revoke_args, a_vp) == 4);
static_assert(offsetof(vop_revoke_args, a_flags) == 8);
extern vop_desc vop_revoke_desc;
int VOP_REVOKE(vnode* vp, int flags);
struct vop_mmap_args {
    vop_desc* a_desc;
    vnode* a_vp;
    int a_fflags;
    cred* a_cred;
    proc* a_p;
};
static_assert(offsetof(vop_mmap_args, a_vp) == 4);
static_assert(offsetof(vop_mmap_args, a_fflags) == 8);
static_assert(offsetof(vop_mmap_args, a_cred) == 12);
static_assert(offsetof(vop_mmap_args, a_p) == 16);
extern vop_desc vop_mmap_desc;
int VOP_MMAP(vnode* vp, int fflags, cred* cred, proc* p);
struct vop_fsync_args {
    vop_desc* a_desc;
    vnode* a_vp;
    cred* a_cred;
    int a_waitfor;
    proc* a_p;
};
static_assert(offsetof(vop_fsync_args, a_vp) == 4);
static_assert(offsetof(vop_fsync_args, a_cred) == 8);
static_assert(offsetof(vop_fsync_args, a_waitfor) == 12);
static_assert(offsetof(vop_fsync_args, a_p) == 16);
extern vop_desc vop_fsync_desc;
int VOP_FSYNC(vnode* vp, cred* cred, int waitfor, proc* p);
struct vop_remove_args {
    vop_desc* a_desc;
    vnode* a_dvp;
    vnode* a_vp;
    componentname* a_cnp;
};
static_assert(offsetof(vop_remove_args, a_dvp) == 4);
static_assert(offsetof(vop_remove_args, a_vp) == 8);
static_assert(offsetof(vop_remove_args, a_cnp) == 12);
extern vop_desc vop_remove_desc;
int VOP_REMOVE(vnode* dvp, vnode* vp, componentname* cnp);
struct vop_link_args {
    vop_desc* a_desc;
    vnode* a_tdvp;
    vnode* a_vp;
    componentname* a_cnp;
};
static_assert(offsetof(vop_link_args, a_tdvp) == 4);
static_assert(offsetof(vop_link_args, a_vp) == 8);
static_assert(offsetof(vop_link_args, a_cnp) == 12);
extern vop_desc vop_link_desc;
int VOP_LINK(vnode* tdvp, vnode* vp, componentname* cnp);
struct vop_rename_args {
    vop_desc* a_desc;
    vnode* a_fdvp;
    vnode* a_fvp;
    componentname* a_fcnp;
    vnode* a_tdvp;
    vnode* a_tvp;
    componentname* a_tcnp;
};
static_assert(offsetof(vop_rename_args, a_fdvp) == 4);
static_assert(offsetof(vop_rename_args, a_fvp) == 8);
static_assert(offsetof(vop_rename_args, a_fcnp) == 12);
static_assert(offsetof(vop_rename_args, a_tdvp) == 16);
static_assert(offsetof(vop_rename_args, a_tvp) == 20);
static_assert(offsetof(vop_rename_args, a_tcnp) == 24);
extern vop_desc vop_rename_desc;
int VOP_RENAME(vnode* fdvp, vnode* fvp, componentname* fcnp, vnode* tdvp, vnode* tvp, componentname* tcnp);
struct vop_mkdir_args {
    vop_desc* a_desc;
    vnode* a_dvp;
    vnode** a_vpp;
    componentname* a_cnp;
    vattr* a_vap;
};
static_assert(offsetof(vop_mkdir_args, a_dvp) == 4);
static_assert(offsetof(vop_mkdir_args, a_vpp) == 8);
static_assert(offsetof(vop_mkdir_args, a_cnp) == 12);
static_assert(offsetof(vop_mkdir_args, a_vap) == 16);
extern vop_desc vop_mkdir_desc;
int VOP_MKDIR(vnode* dvp, vnode** vpp, componentname* cnp, vattr* vap);
struct vop_rmdir_args {
    vop_desc* a_desc;
    vnode* a_dvp;
    vnode* a_vp;
    componentname* a_cnp;
};
static_assert(offsetof(vop_rmdir_args, a_dvp) == 4);
static_assert(offsetof(vop_rmdir_args, a_vp) == 8);
static_assert(offsetof(vop_rmdir_args, a_cnp) == 12);
extern vop_desc vop_rmdir_desc;
int VOP_RMDIR(vnode* dvp, vnode* vp, componentname* cnp);
struct vop_symlink_args {
    vop_desc* a_desc;
    vnode* a_dvp;
    vnode** a_vpp;
    componentname* a_cnp;
    vattr* a_vap;
    char* a_target;
};
static_assert(offsetof(vop_symlink_args, a_dvp) == 4);
static_assert(offsetof(vop_symlink_args, a_vpp) == 8);
static_assert(offsetof(vop_symlink_args, a_cnp) == 12);
static_assert(offsetof(vop_symlink_args, a_vap) == 16);
static_assert(offsetof(vop_symlink_args, a_target) == 20);
extern vop_desc vop_symlink_desc;
int VOP_SYMLINK(vnode* dvp, vnode** vpp, componentname* cnp, vattr* vap, char* target);
struct vop_readdir_args {
    vop_desc* a_desc;
    vnode* a_vp;
    uio* a_uio;
    cred* a_cred;
    int* a_eofflag;
    int* a_ncookies;
    u_long** a_cookies;
};
static_assert(offsetof(vop_readdir_args, a_vp) == 4);
static_assert(offsetof(vop_readdir_args, a_uio) == 8);
static_assert(offsetof(vop_readdir_args, a_cred) == 12);
static_assert(offsetof(vop_readdir_args, a_eofflag) == 16);
static_assert(offsetof(vop_readdir_args, a_ncookies) == 20);
static_assert(offsetof(vop_readdir_args, a_cookies) == 24);
extern vop_desc vop_readdir_desc;
int VOP_READDIR(vnode* vp, uio* uio, cred* cred, int* eofflag, int* ncookies, u_long** cookies);
struct vop_readlink_args {
    vop_desc* a_desc;
    vnode* a_vp;
    uio* a_uio;
    cred* a_cred;
};
static_assert(offsetof(vop_readlink_args, a_vp) == 4);
static_assert(offsetof(vop_readlink_args, a_uio) == 8);
static_assert(offsetof(vop_readlink_args, a_cred) == 12);
extern vop_desc vop_readlink_desc;
int VOP_READLINK(vnode* vp, uio* uio, cred* cred);
struct vop_inactive_args {
    vop_desc* a_desc;
    vnode* a_vp;
    proc* a_p;
};
static_assert(offsetof(vop_inactive_args, a_vp) == 4);
static_assert(offsetof(vop_inactive_args, a_p) == 8);
extern vop_desc vop_inactive_desc;
int VOP_INACTIVE(vnode* vp, proc* p);
struct vop_reclaim_args {
    vop_desc* a_desc;
    vnode* a_vp;
    proc* a_p;
};
static_assert(offsetof(vop_reclaim_args, a_vp) == 4);
static_assert(offsetof(vop_reclaim_args, a_p) == 8);
extern vop_desc vop_reclaim_desc;
int VOP_RECLAIM(vnode* vp, proc* p);
struct vop_lock_args {
    vop_desc* a_desc;
    vnode* a_vp;
    uint32_t a_flags;
    proc* a_p;
};
static_assert(offsetof(vop_lock_args, a_vp) == 4);
static_assert(offsetof(vop_lock_args, a_flags) == 8);
static_assert(offsetof(vop_lock_args, a_p) == 12);
extern vop_desc vop_lock_desc;
int VOP_LOCK(vnode* vp, uint32_t flags, proc* p);
struct vop_unlock_args {
    vop_desc* a_desc;
    vnode* a_vp;
    uint32_t a_flags;
    proc* a_p;
};
static_assert(offsetof(vop_unlock_args, a_vp) == 4);
static_assert(offsetof(vop_unlock_args, a_flags) == 8);
static_assert(offsetof(vop_unlock_args, a_p) == 12);
extern vop_desc vop_unlock_desc;
int VOP_UNLOCK(vnode* vp, uint32_t flags, proc* p);
struct vop_bmap_args {
    vop_desc* a_desc;
    vnode* a_vp;
    daddr_t a_bn;
    vnode** a_vpp;
    daddr_t* a_bnp;
    int* a_runp;
    int* a_runb;
};
static_assert(offsetof(vop_bmap_args, a_vp) == 4);
static_assert(offsetof(vop_bmap_args, a_bn) == 8);
static_assert(offsetof(vop_bmap_args, a_vpp) == 12);
static_assert(offsetof(vop_bmap_args, a_bnp) == 16);
static_assert(offsetof(vop_bmap_args, a_runp) == 20);
static_assert(offsetof(vop_bmap_args, a_runb) == 24);
extern vop_desc vop_bmap_desc;
int VOP_BMAP(vnode* vp, daddr_t bn, vnode** vpp, daddr_t* bnp, int* runp, int* runb);
struct vop_strategy_args {
    vop_desc* a_desc;
    vnode* a_vp;
    buf* a_bp;
};
static_assert(offsetof(vop_strategy_args, a_vp) == 4);
static_assert(offsetof(vop_strategy_args, a_bp) == 8);
extern vop_desc vop_strategy_desc;
// VOP_STRATEGY is declared with the buffer (vfs/bio/buf.h).
struct vop_print_args {
    vop_desc* a_desc;
    vnode* a_vp;
};
static_assert(offsetof(vop_print_args, a_vp) == 4);
extern vop_desc vop_print_desc;
int VOP_PRINT(vnode* vp);
struct vop_pathconf_args {
    vop_desc* a_desc;
    vnode* a_vp;
    int a_name;
    int32_t* a_retval;
};
static_assert(offsetof(vop_pathconf_args, a_vp) == 4);
static_assert(offsetof(vop_pathconf_args, a_name) == 8);
static_assert(offsetof(vop_pathconf_args, a_retval) == 12);
extern vop_desc vop_pathconf_desc;
int VOP_PATHCONF(vnode* vp, int name, int32_t* retval);
struct vop_advlock_args {
    vop_desc* a_desc;
    vnode* a_vp;
    void* a_id;
    int a_op;
    struct flock* a_fl;
    int a_flags;
};
static_assert(offsetof(vop_advlock_args, a_vp) == 4);
static_assert(offsetof(vop_advlock_args, a_id) == 8);
static_assert(offsetof(vop_advlock_args, a_op) == 12);
static_assert(offsetof(vop_advlock_args, a_fl) == 16);
static_assert(offsetof(vop_advlock_args, a_flags) == 20);
extern vop_desc vop_advlock_desc;
int VOP_ADVLOCK(vnode* vp, void* id, int op, struct flock* fl, int flags);
struct vop_balloc_args {
    vop_desc* a_desc;
    vnode* a_vp;
    off_t a_startoffset;
    int a_size;
    cred* a_cred;
    int a_flags;
    buf** a_bpp;
};
static_assert(offsetof(vop_balloc_args, a_vp) == 4);
static_assert(offsetof(vop_balloc_args, a_startoffset) == 8);
static_assert(offsetof(vop_balloc_args, a_size) == 16);
static_assert(offsetof(vop_balloc_args, a_cred) == 20);
static_assert(offsetof(vop_balloc_args, a_flags) == 24);
static_assert(offsetof(vop_balloc_args, a_bpp) == 28);
extern vop_desc vop_balloc_desc;
int VOP_BALLOC(vnode* vp, off_t startoffset, int size, cred* cred, int flags, buf** bpp);
struct vop_reallocblks_args {
    vop_desc* a_desc;
    vnode* a_vp;
    void* a_buflist;
};
static_assert(offsetof(vop_reallocblks_args, a_vp) == 4);
static_assert(offsetof(vop_reallocblks_args, a_buflist) == 8);
extern vop_desc vop_reallocblks_desc;
int VOP_REALLOCBLKS(vnode* vp, void* buflist);
struct vop_getpages_args {
    vop_desc* a_desc;
    vnode* a_vp;
    vm_page** a_m;
    int a_count;
    int a_reqpage;
    int64_t a_offset;
};
static_assert(offsetof(vop_getpages_args, a_vp) == 4);
static_assert(offsetof(vop_getpages_args, a_m) == 8);
static_assert(offsetof(vop_getpages_args, a_count) == 12);
static_assert(offsetof(vop_getpages_args, a_reqpage) == 16);
static_assert(offsetof(vop_getpages_args, a_offset) == 20);
extern vop_desc vop_getpages_desc;
int VOP_GETPAGES(vnode* vp, vm_page** m, int count, int reqpage, int64_t offset);
struct vop_putpages_args {
    vop_desc* a_desc;
    vnode* a_vp;
    vm_page** a_m;
    int a_count;
    int a_sync;
    int* a_rtvals;
    int64_t a_offset;
};
static_assert(offsetof(vop_putpages_args, a_vp) == 4);
static_assert(offsetof(vop_putpages_args, a_m) == 8);
static_assert(offsetof(vop_putpages_args, a_count) == 12);
static_assert(offsetof(vop_putpages_args, a_sync) == 16);
static_assert(offsetof(vop_putpages_args, a_rtvals) == 20);
static_assert(offsetof(vop_putpages_args, a_offset) == 24);
extern vop_desc vop_putpages_desc;
int VOP_PUTPAGES(vnode* vp, vm_page** m, int count, int sync, int* rtvals, int64_t offset);
struct vop_freeblks_args {
    vop_desc* a_desc;
    vnode* a_vp;
    daddr_t a_addr;
    daddr_t a_length;
};
static_assert(offsetof(vop_freeblks_args, a_vp) == 4);
static_assert(offsetof(vop_freeblks_args, a_addr) == 8);
static_assert(offsetof(vop_freeblks_args, a_length) == 12);
extern vop_desc vop_freeblks_desc;
int VOP_FREEBLKS(vnode* vp, daddr_t addr, daddr_t length);
struct vop_bwrite_args {
    vop_desc* a_desc;
    vnode* a_vp;
    buf* a_bp;
};
static_assert(offsetof(vop_bwrite_args, a_vp) == 4);
static_assert(offsetof(vop_bwrite_args, a_bp) == 8);
extern vop_desc vop_bwrite_desc;
int VOP_BWRITE(vnode* vp, buf* bp);
struct vop_getacl_args {
    vop_desc* a_desc;
    vnode* a_vp;
    int a_type;
    void* a_aclp;
    cred* a_cred;
    proc* a_p;
};
static_assert(offsetof(vop_getacl_args, a_vp) == 4);
static_assert(offsetof(vop_getacl_args, a_type) == 8);
static_assert(offsetof(vop_getacl_args, a_aclp) == 12);
static_assert(offsetof(vop_getacl_args, a_cred) == 16);
static_assert(offsetof(vop_getacl_args, a_p) == 20);
extern vop_desc vop_getacl_desc;
int VOP_GETACL(vnode* vp, int type, void* aclp, cred* cred, proc* p);
struct vop_setacl_args {
    vop_desc* a_desc;
    vnode* a_vp;
    int a_type;
    void* a_aclp;
    cred* a_cred;
    proc* a_p;
};
static_assert(offsetof(vop_setacl_args, a_vp) == 4);
static_assert(offsetof(vop_setacl_args, a_type) == 8);
static_assert(offsetof(vop_setacl_args, a_aclp) == 12);
static_assert(offsetof(vop_setacl_args, a_cred) == 16);
static_assert(offsetof(vop_setacl_args, a_p) == 20);
extern vop_desc vop_setacl_desc;
int VOP_SETACL(vnode* vp, int type, void* aclp, cred* cred, proc* p);
struct vop_aclcheck_args {
    vop_desc* a_desc;
    vnode* a_vp;
    int a_type;
    void* a_aclp;
    cred* a_cred;
    proc* a_p;
};
static_assert(offsetof(vop_aclcheck_args, a_vp) == 4);
static_assert(offsetof(vop_aclcheck_args, a_type) == 8);
static_assert(offsetof(vop_aclcheck_args, a_aclp) == 12);
static_assert(offsetof(vop_aclcheck_args, a_cred) == 16);
static_assert(offsetof(vop_aclcheck_args, a_p) == 20);
extern vop_desc vop_aclcheck_desc;
int VOP_ACLCHECK(vnode* vp, int type, void* aclp, cred* cred, proc* p);
struct vop_getextattr_args {
    vop_desc* a_desc;
    vnode* a_vp;
    const char* a_name;
    uio* a_uio;
    cred* a_cred;
    proc* a_p;
};
static_assert(offsetof(vop_getextattr_args, a_vp) == 4);
static_assert(offsetof(vop_getextattr_args, a_name) == 8);
static_assert(offsetof(vop_getextattr_args, a_uio) == 12);
static_assert(offsetof(vop_getextattr_args, a_cred) == 16);
static_assert(offsetof(vop_getextattr_args, a_p) == 20);
extern vop_desc vop_getextattr_desc;
int VOP_GETEXTATTR(vnode* vp, const char* name, uio* uio, cred* cred, proc* p);
struct vop_setextattr_args {
    vop_desc* a_desc;
    vnode* a_vp;
    const char* a_name;
    uio* a_uio;
    cred* a_cred;
    proc* a_p;
};
static_assert(offsetof(vop_setextattr_args, a_vp) == 4);
static_assert(offsetof(vop_setextattr_args, a_name) == 8);
static_assert(offsetof(vop_setextattr_args, a_uio) == 12);
static_assert(offsetof(vop_setextattr_args, a_cred) == 16);
static_assert(offsetof(vop_setextattr_args, a_p) == 20);
extern vop_desc vop_setextattr_desc;
int VOP_SETEXTATTR(vnode* vp, const char* name, uio* uio, cred* cred, proc* p);

}  // namespace rk

namespace rk {

// One entry of a file system's operation table: a descriptor and its function. Tables end
// with a pair of nulls and name the default descriptor.
struct vnodeopv_entry_desc {
    vop_desc* opve_op;
    vop_t* opve_impl;
};

// A table and the variable that holds its run-time vector.
struct vnodeopv_desc {
    vop_t*** opv_desc_vector_p;
    const vnodeopv_entry_desc* opv_desc_ops;
};

extern int vfs_opv_numops;  // the length of every vector
extern vop_t** default_vnodeop_p;
extern vop_t** dead_vnodeop_p;
extern vop_t** spec_vnodeop_p;  // null until the special-device vnodes register theirs
// The FIFO file system's table (fs/fifofs), and the call that forwards a FIFO operation of
// another file system's vector to it.
extern vnodeopv_desc fifo_vnodeop_opv_desc;
int fifo_vnoperate(void* ap);
extern vnodeopv_desc default_vnodeop_opv_desc, dead_vnodeop_opv_desc;

// Registers a table and rebuilds every vector; live vnodes move to the rebuilt ones.
void vfs_add_vnodeops(const vnodeopv_desc* opv);
// Unregisters it: the vnodes still on its vector are made dead first.
void vfs_rm_vnodeops(const vnodeopv_desc* opv);
void vfs_opv_recalc();

// Default operations.
int vop_eopnotsupp(void* ap);
int vop_ebadf(void* ap);
int vop_enotty(void* ap);
int vop_einval(void* ap);
int vop_null(void* ap);
int vop_defaultop(void* ap);
int vop_panic(void* ap);
int vop_nostrategy(void* ap);
int vop_stdpathconf(void* ap);
int vop_stdlock(void* ap);
int vop_stdunlock(void* ap);
int vop_stdislocked(void* ap);
int vop_nopoll(void* ap);
int vop_stdpoll(void* ap);
int vop_stdbwrite(void* ap);
int vop_sharedlock(void* ap);
int vop_nolock(void* ap);
int vop_nounlock(void* ap);
int vop_noislocked(void* ap);
int vop_revoke(void* ap);

}  // namespace rk
