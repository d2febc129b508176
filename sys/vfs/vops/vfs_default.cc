// Default vnode operations, the default vector a file system inherits through vop_defaultop,
// and the default file-system switch functions.
#include "kern/errno.h"
#include "kern/event/select.h"
#include "kern/sched/kern_synch.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"

namespace rk {

vop_t** default_vnodeop_p;

int vop_eopnotsupp(void*) { return EOPNOTSUPP; }
int vop_ebadf(void*) { return EBADF; }
int vop_enotty(void*) { return ENOTTY; }
int vop_einval(void*) { return EINVAL; }
int vop_null(void*) { return 0; }

int vop_defaultop(void* ap) { return vop_call(default_vnodeop_p, ap); }

int vop_panic(void* ap) {
    printf("vop_panic[%s]\n", (*static_cast<vop_desc**>(ap))->vdesc_name);
    panic("Filesystem goof");
}

int vop_nostrategy(void* v) {
    auto* ap = static_cast<vop_strategy_args*>(v);
    printf("No strategy for buffer at %p\n", static_cast<void*>(ap->a_bp));
    vprint("", ap->a_vp);
    if (ap->a_bp->b_vp != nullptr) vprint("", ap->a_bp->b_vp);
    ap->a_bp->b_flags |= B_ERROR;
    ap->a_bp->b_error = EOPNOTSUPP;
    biodone(ap->a_bp);
    return EOPNOTSUPP;
}

int vop_stdpathconf(void* v) {
    auto* ap = static_cast<vop_pathconf_args*>(v);
    enum { LINK_MAX = 1, MAX_CANON = 2, MAX_INPUT = 3, PIPE_BUF = 6, CHOWN_RESTRICTED = 7, VDISABLE = 9 };
    switch (ap->a_name) {
    case LINK_MAX: *ap->a_retval = 32767; return 0;
    case MAX_CANON:
    case MAX_INPUT:
    case VDISABLE: *ap->a_retval = 255; return 0;
    case PIPE_BUF: *ap->a_retval = 512; return 0;
    case CHOWN_RESTRICTED: *ap->a_retval = 1; return 0;
    default: return EINVAL;
    }
}

// For file systems whose node begins with a lock-manager lock (vop_stdlock and vop_stdunlock
// live beside VOP_LOCK and VOP_UNLOCK in vnode/vnode_if.cc, which call them without the dispatch).
int vop_stdislocked(void* v) {
    auto* ap = static_cast<vop_islocked_args*>(v);
    auto* l = static_cast<lock*>(ap->a_vp->v_data);
    return l == nullptr ? 0 : lockstatus(l, ap->a_p);
}

namespace {
constexpr int POLLSTANDARD = 0x1ff;
}

int vop_nopoll(void* v) {
    auto* ap = static_cast<vop_poll_args*>(v);
    if (ap->a_events & ~POLLSTANDARD) return POLLNVAL;
    return ap->a_events & (POLLIN | POLLOUT | POLLRDNORM);
}

int vop_stdpoll(void* v) {
    auto* ap = static_cast<vop_poll_args*>(v);
    if (ap->a_events & ~POLLSTANDARD) return vn_pollrecord(ap->a_vp, ap->a_p, ap->a_events);
    return ap->a_events & (POLLOUT | POLLRDNORM);
}

int vop_stdbwrite(void* v) { return bwrite(static_cast<vop_bwrite_args*>(v)->a_bp); }

// One shared lock per vnode, made on first use; exclusive requests take it shared too.
int vop_sharedlock(void* v) {
    auto* ap = static_cast<vop_lock_args*>(v);
    vnode* vp = ap->a_vp;
    uint32_t op = ap->a_flags & LK_TYPE_MASK;
    if (vp->v_vnlock == nullptr) {
        if (op == LK_DRAIN) return 0;
        vp->v_vnlock = static_cast<lock*>(malloc(sizeof(lock), M_VNODE, M_WAITOK));
        lockinit(vp->v_vnlock, PVFS, "vnlock", 0, LK_NOPAUSE);
    }
    uint32_t flags = ap->a_flags & ~LK_TYPE_MASK;
    switch (op) {
    case LK_SHARED:
    case LK_EXCLUSIVE: return lockmgr(vp->v_vnlock, flags | LK_SHARED, &vp->v_interlock, ap->a_p);
    case LK_UPGRADE:
    case LK_EXCLUPGRADE:
    case LK_DOWNGRADE: return 0;
    case LK_DRAIN: return lockmgr(vp->v_vnlock, flags | LK_DRAIN, &vp->v_interlock, ap->a_p);
    default: panic("vop_sharedlock: bad operation %d", static_cast<int>(op));
    }
}

int vop_nolock(void*) { return 0; }

int vop_nounlock(void* v) {
    auto* ap = static_cast<vop_unlock_args*>(v);
    vnode* vp = ap->a_vp;
    if (vp->v_vnlock == nullptr) return 0;
    return lockmgr(vp->v_vnlock, (ap->a_flags & ~LK_TYPE_MASK) | LK_RELEASE, &vp->v_interlock, ap->a_p);
}

int vop_noislocked(void* v) {
    auto* ap = static_cast<vop_islocked_args*>(v);
    return ap->a_vp->v_vnlock == nullptr ? 0 : lockstatus(ap->a_vp->v_vnlock, ap->a_p);
}

namespace {

const vnodeopv_entry_desc default_vnodeop_entries[] = {
    {&vop_default_desc, vop_eopnotsupp},
    {&vop_advlock_desc, vop_einval},
    {&vop_bwrite_desc, vop_stdbwrite},
    {&vop_close_desc, vop_null},
    {&vop_fsync_desc, vop_null},
    {&vop_ioctl_desc, vop_enotty},
    {&vop_islocked_desc, vop_noislocked},
    {&vop_lease_desc, vop_null},
    {&vop_lock_desc, vop_nolock},
    {&vop_mmap_desc, vop_einval},
    {&vop_open_desc, vop_null},
    {&vop_pathconf_desc, vop_einval},
    {&vop_poll_desc, vop_nopoll},
    {&vop_readlink_desc, vop_einval},
    {&vop_reallocblks_desc, vop_eopnotsupp},
    {&vop_revoke_desc, vop_revoke},
    {&vop_strategy_desc, vop_nostrategy},
    {&vop_unlock_desc, vop_nounlock},
    {&vop_getacl_desc, vop_eopnotsupp},
    {&vop_setacl_desc, vop_eopnotsupp},
    {&vop_aclcheck_desc, vop_eopnotsupp},
    {&vop_getextattr_desc, vop_eopnotsupp},
    {&vop_setextattr_desc, vop_eopnotsupp},
    {nullptr, nullptr},
};

}  // namespace

vnodeopv_desc default_vnodeop_opv_desc = {&default_vnodeop_p, default_vnodeop_entries};

int vfs_stdmount(mount*, char*, caddr_t, nameidata*, proc*) { return 0; }
int vfs_stdunmount(mount*, int, proc*) { return 0; }
int vfs_stdstart(mount*, int, proc*) { return 0; }
int vfs_stdsync(mount*, int, cred*, proc*) { return 0; }
int vfs_stdinit(vfsconf*) { return 0; }
int vfs_stduninit(vfsconf*) { return 0; }
int vfs_stdroot(mount*, vnode**) { return EOPNOTSUPP; }
int vfs_stdstatfs(mount*, statfs*, proc*) { return EOPNOTSUPP; }
int vfs_stdvptofh(vnode*, fid*) { return EOPNOTSUPP; }
int vfs_stdquotactl(mount*, int, uid_t, caddr_t, proc*) { return EOPNOTSUPP; }
int vfs_stdvget(mount*, uint32_t, vnode**) { return EOPNOTSUPP; }
int vfs_stdfhtovp(mount*, fid*, vnode**) { return EOPNOTSUPP; }
int vfs_stdcheckexp(mount*, sockaddr*, int*, cred**) { return EOPNOTSUPP; }
int vfs_stdextattrctl(mount*, int, const char*, caddr_t, proc*) { return EOPNOTSUPP; }

}  // namespace rk
