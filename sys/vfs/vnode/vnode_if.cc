// The vnode operation descriptors and their VOP_ calls: each fills the operation's argument
// record and calls the function at the descriptor's slot of the vnode's vector.
#include "kern/errno.h"
#include "vfs/vnode/vnode.h"

namespace rk {

const int vop_default_vp_offsets[] = {-1};
vop_desc vop_default_desc = {1, "default", 0, vop_default_vp_offsets, -1, -1, -1, -1, nullptr};

const int vop_islocked_vp_offsets[] = {4, -1};
vop_desc vop_islocked_desc = {0, "vop_islocked", 0, vop_islocked_vp_offsets, -1, -1, 8, -1, nullptr};
int VOP_ISLOCKED(vnode* vp, proc* p) {
    vop_islocked_args a = {&vop_islocked_desc, vp, p};
    return vop_call(vp->v_op, &a);
}
const int vop_lookup_vp_offsets[] = {4, -1};
vop_desc vop_lookup_desc = {0, "vop_lookup", 0, vop_lookup_vp_offsets, 8, -1, -1, 12, nullptr};
int VOP_LOOKUP(vnode* dvp, vnode** vpp, componentname* cnp) {
    vop_lookup_args a = {&vop_lookup_desc, dvp, vpp, cnp};
    return vop_call(dvp->v_op, &a);
}
const int vop_cachedlookup_vp_offsets[] = {4, -1};
vop_desc vop_cachedlookup_desc = {0, "vop_cachedlookup", 0, vop_cachedlookup_vp_offsets, 8, -1, -1, 12, nullptr};
int VOP_CACHEDLOOKUP(vnode* dvp, vnode** vpp, componentname* cnp) {
    vop_cachedlookup_args a = {&vop_cachedlookup_desc, dvp, vpp, cnp};
    return vop_call(dvp->v_op, &a);
}
const int vop_create_vp_offsets[] = {4, -1};
vop_desc vop_create_desc = {0, "vop_create", 0, vop_create_vp_offsets, 8, -1, -1, 12, nullptr};
int VOP_CREATE(vnode* dvp, vnode** vpp, componentname* cnp, vattr* vap) {
    vop_create_args a = {&vop_create_desc, dvp, vpp, cnp, vap};
    return vop_call(dvp->v_op, &a);
}
const int vop_whiteout_vp_offsets[] = {4, -1};
vop_desc vop_whiteout_desc = {0, "vop_whiteout", 0, vop_whiteout_vp_offsets, -1, -1, -1, 8, nullptr};
int VOP_WHITEOUT(vnode* dvp, componentname* cnp, int flags) {
    vop_whiteout_args a = {&vop_whiteout_desc, dvp, cnp, flags};
    return vop_call(dvp->v_op, &a);
}
const int vop_mknod_vp_offsets[] = {4, -1};
vop_desc vop_mknod_desc = {0, "vop_mknod", 0, vop_mknod_vp_offsets, 8, -1, -1, 12, nullptr};
int VOP_MKNOD(vnode* dvp, vnode** vpp, componentname* cnp, vattr* vap) {
    vop_mknod_args a = {&vop_mknod_desc, dvp, vpp, cnp, vap};
    return vop_call(dvp->v_op, &a);
}
const int vop_open_vp_offsets[] = {4, -1};
vop_desc vop_open_desc = {0, "vop_open", 0, vop_open_vp_offsets, -1, 12, 16, -1, nullptr};
int VOP_OPEN(vnode* vp, int mode, cred* cred, proc* p) {
    vop_open_args a = {&vop_open_desc, vp, mode, cred, p};
    return vop_call(vp->v_op, &a);
}
const int vop_close_vp_offsets[] = {4, -1};
vop_desc vop_close_desc = {0, "vop_close", 0, vop_close_vp_offsets, -1, 12, 16, -1, nullptr};
int VOP_CLOSE(vnode* vp, int fflag, cred* cred, proc* p) {
    vop_close_args a = {&vop_close_desc, vp, fflag, cred, p};
    return vop_call(vp->v_op, &a);
}
const int vop_access_vp_offsets[] = {4, -1};
vop_desc vop_access_desc = {0, "vop_access", 0, vop_access_vp_offsets, -1, 12, 16, -1, nullptr};
int VOP_ACCESS(vnode* vp, int mode, cred* cred, proc* p) {
    vop_access_args a = {&vop_access_desc, vp, mode, cred, p};
    return vop_call(vp->v_op, &a);
}
const int vop_getattr_vp_offsets[] = {4, -1};
vop_desc vop_getattr_desc = {0, "vop_getattr", 0, vop_getattr_vp_offsets, -1, 12, 16, -1, nullptr};
int VOP_GETATTR(vnode* vp, vattr* vap, cred* cred, proc* p) {
    vop_getattr_args a = {&vop_getattr_desc, vp, vap, cred, p};
    return vop_call(vp->v_op, &a);
}
const int vop_setattr_vp_offsets[] = {4, -1};
vop_desc vop_setattr_desc = {0, "vop_setattr", 0, vop_setattr_vp_offsets, -1, 12, 16, -1, nullptr};
int VOP_SETATTR(vnode* vp, vattr* vap, cred* cred, proc* p) {
    vop_setattr_args a = {&vop_setattr_desc, vp, vap, cred, p};
    return vop_call(vp->v_op, &a);
}
const int vop_read_vp_offsets[] = {4, -1};
vop_desc vop_read_desc = {0, "vop_read", 0, vop_read_vp_offsets, -1, 16, -1, -1, nullptr};
int VOP_READ(vnode* vp, uio* uio, int ioflag, cred* cred) {
    vop_read_args a = {&vop_read_desc, vp, uio, ioflag, cred};
    return vop_call(vp->v_op, &a);
}
const int vop_write_vp_offsets[] = {4, -1};
vop_desc vop_write_desc = {0, "vop_write", 0, vop_write_vp_offsets, -1, 16, -1, -1, nullptr};
int VOP_WRITE(vnode* vp, uio* uio, int ioflag, cred* cred) {
    vop_write_args a = {&vop_write_desc, vp, uio, ioflag, cred};
    return vop_call(vp->v_op, &a);
}
const int vop_lease_vp_offsets[] = {4, -1};
vop_desc vop_lease_desc = {0, "vop_lease", 0, vop_lease_vp_offsets, -1, 12, 8, -1, nullptr};
int VOP_LEASE(vnode* vp, proc* p, cred* cred, int flag) {
    vop_lease_args a = {&vop_lease_desc, vp, p, cred, flag};
    return vop_call(vp->v_op, &a);
}
const int vop_ioctl_vp_offsets[] = {4, -1};
vop_desc vop_ioctl_desc = {0, "vop_ioctl", 0, vop_ioctl_vp_offsets, -1, 20, 24, -1, nullptr};
int VOP_IOCTL(vnode* vp, u_long command, caddr_t data, int fflag, cred* cred, proc* p) {
    vop_ioctl_args a = {&vop_ioctl_desc, vp, command, data, fflag, cred, p};
    return vop_call(vp->v_op, &a);
}
const int vop_poll_vp_offsets[] = {4, -1};
vop_desc vop_poll_desc = {0, "vop_poll", 0, vop_poll_vp_offsets, -1, 12, 16, -1, nullptr};
int VOP_POLL(vnode* vp, int events, cred* cred, proc* p) {
    vop_poll_args a = {&vop_poll_desc, vp, events, cred, p};
    return vop_call(vp->v_op, &a);
}
const int vop_revoke_vp_offsets[] = {4, -1};
vop_desc vop_revoke_desc = {0, "vop_revoke", 0, vop_revoke_vp_offsets, -1, -1, -1, -1, nullptr};
int VOP_REVOKE(vnode* vp, int flags) {
    vop_revoke_args a = {&vop_revoke_desc, vp, flags};
    return vop_call(vp->v_op, &a);
}
const int vop_mmap_vp_offsets[] = {4, -1};
vop_desc vop_mmap_desc = {0, "vop_mmap", 0, vop_mmap_vp_offsets, -1, 12, 16, -1, nullptr};
int VOP_MMAP(vnode* vp, int fflags, cred* cred, proc* p) {
    vop_mmap_args a = {&vop_mmap_desc, vp, fflags, cred, p};
    return vop_call(vp->v_op, &a);
}
const int vop_fsync_vp_offsets[] = {4, -1};
vop_desc vop_fsync_desc = {0, "vop_fsync", 0, vop_fsync_vp_offsets, -1, 8, 16, -1, nullptr};
int VOP_FSYNC(vnode* vp, cred* cred, int waitfor, proc* p) {
    vop_fsync_args a = {&vop_fsync_desc, vp, cred, waitfor, p};
    return vop_call(vp->v_op, &a);
}
const int vop_remove_vp_offsets[] = {4, 8, -1};
vop_desc vop_remove_desc = {0, "vop_remove", 0, vop_remove_vp_offsets, -1, -1, -1, 12, nullptr};
int VOP_REMOVE(vnode* dvp, vnode* vp, componentname* cnp) {
    vop_remove_args a = {&vop_remove_desc, dvp, vp, cnp};
    return vop_call(dvp->v_op, &a);
}
const int vop_link_vp_offsets[] = {4, 8, -1};
vop_desc vop_link_desc = {0, "vop_link", 0, vop_link_vp_offsets, -1, -1, -1, 12, nullptr};
int VOP_LINK(vnode* tdvp, vnode* vp, componentname* cnp) {
    vop_link_args a = {&vop_link_desc, tdvp, vp, cnp};
    return vop_call(tdvp->v_op, &a);
}
const int vop_rename_vp_offsets[] = {4, 8, 16, 20, -1};
vop_desc vop_rename_desc = {0, "vop_rename", 0xf, vop_rename_vp_offsets, -1, -1, -1, 12, nullptr};
int VOP_RENAME(vnode* fdvp, vnode* fvp, componentname* fcnp, vnode* tdvp, vnode* tvp, componentname* tcnp) {
    vop_rename_args a = {&vop_rename_desc, fdvp, fvp, fcnp, tdvp, tvp, tcnp};
    return vop_call(fdvp->v_op, &a);
}
const int vop_mkdir_vp_offsets[] = {4, -1};
vop_desc vop_mkdir_desc = {0, "vop_mkdir", 0, vop_mkdir_vp_offsets, 8, -1, -1, 12, nullptr};
int VOP_MKDIR(vnode* dvp, vnode** vpp, componentname* cnp, vattr* vap) {
    vop_mkdir_args a = {&vop_mkdir_desc, dvp, vpp, cnp, vap};
    return vop_call(dvp->v_op, &a);
}
const int vop_rmdir_vp_offsets[] = {4, 8, -1};
vop_desc vop_rmdir_desc = {0, "vop_rmdir", 0, vop_rmdir_vp_offsets, -1, -1, -1, 12, nullptr};
int VOP_RMDIR(vnode* dvp, vnode* vp, componentname* cnp) {
    vop_rmdir_args a = {&vop_rmdir_desc, dvp, vp, cnp};
    return vop_call(dvp->v_op, &a);
}
const int vop_symlink_vp_offsets[] = {4, -1};
vop_desc vop_symlink_desc = {0, "vop_symlink", 0, vop_symlink_vp_offsets, 8, -1, -1, 12, nullptr};
int VOP_SYMLINK(vnode* dvp, vnode** vpp, componentname* cnp, vattr* vap, char* target) {
    vop_symlink_args a = {&vop_symlink_desc, dvp, vpp, cnp, vap, target};
    return vop_call(dvp->v_op, &a);
}
const int vop_readdir_vp_offsets[] = {4, -1};
vop_desc vop_readdir_desc = {0, "vop_readdir", 0, vop_readdir_vp_offsets, -1, 12, -1, -1, nullptr};
int VOP_READDIR(vnode* vp, uio* uio, cred* cred, int* eofflag, int* ncookies, u_long** cookies) {
    vop_readdir_args a = {&vop_readdir_desc, vp, uio, cred, eofflag, ncookies, cookies};
    return vop_call(vp->v_op, &a);
}
const int vop_readlink_vp_offsets[] = {4, -1};
vop_desc vop_readlink_desc = {0, "vop_readlink", 0, vop_readlink_vp_offsets, -1, 12, -1, -1, nullptr};
int VOP_READLINK(vnode* vp, uio* uio, cred* cred) {
    vop_readlink_args a = {&vop_readlink_desc, vp, uio, cred};
    return vop_call(vp->v_op, &a);
}
const int vop_inactive_vp_offsets[] = {4, -1};
vop_desc vop_inactive_desc = {0, "vop_inactive", 0, vop_inactive_vp_offsets, -1, -1, 8, -1, nullptr};
int VOP_INACTIVE(vnode* vp, proc* p) {
    vop_inactive_args a = {&vop_inactive_desc, vp, p};
    return vop_call(vp->v_op, &a);
}
const int vop_reclaim_vp_offsets[] = {4, -1};
vop_desc vop_reclaim_desc = {0, "vop_reclaim", 0, vop_reclaim_vp_offsets, -1, -1, 8, -1, nullptr};
int VOP_RECLAIM(vnode* vp, proc* p) {
    vop_reclaim_args a = {&vop_reclaim_desc, vp, p};
    return vop_call(vp->v_op, &a);
}
const int vop_lock_vp_offsets[] = {4, -1};
vop_desc vop_lock_desc = {0, "vop_lock", 0, vop_lock_vp_offsets, -1, -1, 12, -1, nullptr};
namespace {

// The lock most vectors name: the lock manager's lock at the start of the node's data.
int std_lock(vnode* vp, uint32_t flags, proc* p) {
    auto* l = static_cast<lock*>(vp->v_data);
    return l == nullptr ? 0 : lockmgr(l, flags, &vp->v_interlock, p);
}

}  // namespace

int vop_stdlock(void* v) {
    auto* ap = static_cast<vop_lock_args*>(v);
    return std_lock(ap->a_vp, ap->a_flags, ap->a_p);
}

int vop_stdunlock(void* v) {
    auto* ap = static_cast<vop_unlock_args*>(v);
    return std_lock(ap->a_vp, ap->a_flags | LK_RELEASE, ap->a_p);
}

// A lookup takes and drops a score of vnode locks: the standard lock is called straight,
// without the record and the dispatch, each a step of the emulator.
int VOP_LOCK(vnode* vp, uint32_t flags, proc* p) {
    if (vp->v_op[vop_lock_desc.vdesc_offset] == vop_stdlock) return std_lock(vp, flags, p);
    vop_lock_args a = {&vop_lock_desc, vp, flags, p};
    return vop_call(vp->v_op, &a);
}
const int vop_unlock_vp_offsets[] = {4, -1};
vop_desc vop_unlock_desc = {0, "vop_unlock", 0, vop_unlock_vp_offsets, -1, -1, 12, -1, nullptr};
int VOP_UNLOCK(vnode* vp, uint32_t flags, proc* p) {
    if (vp->v_op[vop_unlock_desc.vdesc_offset] == vop_stdunlock) return std_lock(vp, flags | LK_RELEASE, p);
    vop_unlock_args a = {&vop_unlock_desc, vp, flags, p};
    return vop_call(vp->v_op, &a);
}
const int vop_bmap_vp_offsets[] = {4, -1};
vop_desc vop_bmap_desc = {0, "vop_bmap", 0, vop_bmap_vp_offsets, 12, -1, -1, -1, nullptr};
int VOP_BMAP(vnode* vp, daddr_t bn, vnode** vpp, daddr_t* bnp, int* runp, int* runb) {
    vop_bmap_args a = {&vop_bmap_desc, vp, bn, vpp, bnp, runp, runb};
    return vop_call(vp->v_op, &a);
}
const int vop_strategy_vp_offsets[] = {4, -1};
vop_desc vop_strategy_desc = {0, "vop_strategy", 0, vop_strategy_vp_offsets, -1, -1, -1, -1, nullptr};
// A buffer with no vnode to take it fails at once.
void VOP_STRATEGY(vnode* vp, buf* bp) {
    if (vp == nullptr || vp->v_op == nullptr) {
        bp->b_flags |= B_ERROR;
        bp->b_error = EOPNOTSUPP;
        biodone(bp);
        return;
    }
    vop_strategy_args a = {&vop_strategy_desc, vp, bp};
    (void)vop_call(vp->v_op, &a);
}
const int vop_print_vp_offsets[] = {4, -1};
vop_desc vop_print_desc = {0, "vop_print", 0, vop_print_vp_offsets, -1, -1, -1, -1, nullptr};
int VOP_PRINT(vnode* vp) {
    vop_print_args a = {&vop_print_desc, vp};
    return vop_call(vp->v_op, &a);
}
const int vop_pathconf_vp_offsets[] = {4, -1};
vop_desc vop_pathconf_desc = {0, "vop_pathconf", 0, vop_pathconf_vp_offsets, -1, -1, -1, -1, nullptr};
int VOP_PATHCONF(vnode* vp, int name, int32_t* retval) {
    vop_pathconf_args a = {&vop_pathconf_desc, vp, name, retval};
    return vop_call(vp->v_op, &a);
}
const int vop_advlock_vp_offsets[] = {4, -1};
vop_desc vop_advlock_desc = {0, "vop_advlock", 0, vop_advlock_vp_offsets, -1, -1, -1, -1, nullptr};
int VOP_ADVLOCK(vnode* vp, void* id, int op, struct flock* fl, int flags) {
    vop_advlock_args a = {&vop_advlock_desc, vp, id, op, fl, flags};
    return vop_call(vp->v_op, &a);
}
const int vop_balloc_vp_offsets[] = {4, -1};
vop_desc vop_balloc_desc = {0, "vop_balloc", 0, vop_balloc_vp_offsets, -1, 20, -1, -1, nullptr};
int VOP_BALLOC(vnode* vp, off_t startoffset, int size, cred* cred, int flags, buf** bpp) {
    vop_balloc_args a = {&vop_balloc_desc, vp, startoffset, size, cred, flags, bpp};
    return vop_call(vp->v_op, &a);
}
const int vop_reallocblks_vp_offsets[] = {4, -1};
vop_desc vop_reallocblks_desc = {0, "vop_reallocblks", 0, vop_reallocblks_vp_offsets, -1, -1, -1, -1, nullptr};
int VOP_REALLOCBLKS(vnode* vp, void* buflist) {
    vop_reallocblks_args a = {&vop_reallocblks_desc, vp, buflist};
    return vop_call(vp->v_op, &a);
}
const int vop_getpages_vp_offsets[] = {4, -1};
vop_desc vop_getpages_desc = {0, "vop_getpages", 0, vop_getpages_vp_offsets, -1, -1, -1, -1, nullptr};
int VOP_GETPAGES(vnode* vp, vm_page** m, int count, int reqpage, int64_t offset) {
    vop_getpages_args a = {&vop_getpages_desc, vp, m, count, reqpage, offset};
    return vop_call(vp->v_op, &a);
}
const int vop_putpages_vp_offsets[] = {4, -1};
vop_desc vop_putpages_desc = {0, "vop_putpages", 0, vop_putpages_vp_offsets, -1, -1, -1, -1, nullptr};
int VOP_PUTPAGES(vnode* vp, vm_page** m, int count, int sync, int* rtvals, int64_t offset) {
    vop_putpages_args a = {&vop_putpages_desc, vp, m, count, sync, rtvals, offset};
    return vop_call(vp->v_op, &a);
}
const int vop_freeblks_vp_offsets[] = {4, -1};
vop_desc vop_freeblks_desc = {0, "vop_freeblks", 0, vop_freeblks_vp_offsets, -1, -1, -1, -1, nullptr};
int VOP_FREEBLKS(vnode* vp, daddr_t addr, daddr_t length) {
    vop_freeblks_args a = {&vop_freeblks_desc, vp, addr, length};
    return vop_call(vp->v_op, &a);
}
const int vop_bwrite_vp_offsets[] = {4, -1};
vop_desc vop_bwrite_desc = {0, "vop_bwrite", 0, vop_bwrite_vp_offsets, -1, -1, -1, -1, nullptr};
int VOP_BWRITE(vnode* vp, buf* bp) {
    vop_bwrite_args a = {&vop_bwrite_desc, vp, bp};
    return vop_call(vp->v_op, &a);
}
const int vop_getacl_vp_offsets[] = {4, -1};
vop_desc vop_getacl_desc = {0, "vop_getacl", 0, vop_getacl_vp_offsets, -1, 16, 20, -1, nullptr};
int VOP_GETACL(vnode* vp, int type, void* aclp, cred* cred, proc* p) {
    vop_getacl_args a = {&vop_getacl_desc, vp, type, aclp, cred, p};
    return vop_call(vp->v_op, &a);
}
const int vop_setacl_vp_offsets[] = {4, -1};
vop_desc vop_setacl_desc = {0, "vop_setacl", 0, vop_setacl_vp_offsets, -1, 16, 20, -1, nullptr};
int VOP_SETACL(vnode* vp, int type, void* aclp, cred* cred, proc* p) {
    vop_setacl_args a = {&vop_setacl_desc, vp, type, aclp, cred, p};
    return vop_call(vp->v_op, &a);
}
const int vop_aclcheck_vp_offsets[] = {4, -1};
vop_desc vop_aclcheck_desc = {0, "vop_aclcheck", 0, vop_aclcheck_vp_offsets, -1, 16, 20, -1, nullptr};
int VOP_ACLCHECK(vnode* vp, int type, void* aclp, cred* cred, proc* p) {
    vop_aclcheck_args a = {&vop_aclcheck_desc, vp, type, aclp, cred, p};
    return vop_call(vp->v_op, &a);
}
const int vop_getextattr_vp_offsets[] = {4, -1};
vop_desc vop_getextattr_desc = {0, "vop_getextattr", 0, vop_getextattr_vp_offsets, -1, 16, 20, -1, nullptr};
int VOP_GETEXTATTR(vnode* vp, const char* name, uio* uio, cred* cred, proc* p) {
    vop_getextattr_args a = {&vop_getextattr_desc, vp, name, uio, cred, p};
    return vop_call(vp->v_op, &a);
}
const int vop_setextattr_vp_offsets[] = {4, -1};
vop_desc vop_setextattr_desc = {0, "vop_setextattr", 0, vop_setextattr_vp_offsets, -1, 16, 20, -1, nullptr};
int VOP_SETEXTATTR(vnode* vp, const char* name, uio* uio, cred* cred, proc* p) {
    vop_setextattr_args a = {&vop_setextattr_desc, vp, name, uio, cred, p};
    return vop_call(vp->v_op, &a);
}

vop_desc* const vfs_op_descs_all[] = {
    &vop_default_desc,
    &vop_islocked_desc,
    &vop_lookup_desc,
    &vop_cachedlookup_desc,
    &vop_create_desc,
    &vop_whiteout_desc,
    &vop_mknod_desc,
    &vop_open_desc,
    &vop_close_desc,
    &vop_access_desc,
    &vop_getattr_desc,
    &vop_setattr_desc,
    &vop_read_desc,
    &vop_write_desc,
    &vop_lease_desc,
    &vop_ioctl_desc,
    &vop_poll_desc,
    &vop_revoke_desc,
    &vop_mmap_desc,
    &vop_fsync_desc,
    &vop_remove_desc,
    &vop_link_desc,
    &vop_rename_desc,
    &vop_mkdir_desc,
    &vop_rmdir_desc,
    &vop_symlink_desc,
    &vop_readdir_desc,
    &vop_readlink_desc,
    &vop_inactive_desc,
    &vop_reclaim_desc,
    &vop_lock_desc,
    &vop_unlock_desc,
    &vop_bmap_desc,
    &vop_strategy_desc,
    &vop_print_desc,
    &vop_pathconf_desc,
    &vop_advlock_desc,
    &vop_balloc_desc,
    &vop_reallocblks_desc,
    &vop_getpages_desc,
    &vop_putpages_desc,
    &vop_freeblks_desc,
    &vop_bwrite_desc,
    &vop_getacl_desc,
    &vop_setacl_desc,
    &vop_aclcheck_desc,
    &vop_getextattr_desc,
    &vop_setextattr_desc,
    nullptr,
};

}  // namespace rk
