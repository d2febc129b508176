// Dead vnodes: what a vnode answers once it was cleaned out of its file system while still
// referenced (a revoked terminal, a forcibly unmounted file). An operation arriving while the
// vnode is still being cleaned waits and goes through whatever vector it has afterwards.
// Also the asynchronous I/O calls, which this system does not have.
#include "kern/errno.h"
#include "kern/event/select.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/systm.h"
#include "vfs/vnode/vnode.h"

namespace rk {

vop_t** dead_vnodeop_p;

namespace {

// Waits while another process cleans the vnode; true when it waited. The cleaner itself
// goes on: vclean locks the vnode it cleans, which would otherwise wait for itself.
bool chkvnlock(vnode* vp) {
    bool waited = false;
    while ((vp->v_flag & VXLOCK) && vp->v_proc != curproc) {
        vp->v_flag |= VXWANT;
        (void)tsleep(vp, PINOD, "ckvnlk", 0);
        waited = true;
    }
    return waited;
}

int dead_lookup(void* v) {
    *static_cast<vop_lookup_args*>(v)->a_vpp = nullptr;
    return ENOTDIR;
}

int dead_open(void*) { return ENXIO; }

int dead_read(void* v) {
    auto* ap = static_cast<vop_read_args*>(v);
    if (chkvnlock(ap->a_vp)) panic("dead_read: lock");
    return (ap->a_vp->v_flag & VISTTY) ? 0 : EIO;  // a revoked terminal reads end of file
}

int dead_write(void* v) {
    if (chkvnlock(static_cast<vop_write_args*>(v)->a_vp)) panic("dead_write: lock");
    return EIO;
}

int dead_ioctl(void* v) {
    auto* ap = static_cast<vop_ioctl_args*>(v);
    if (!chkvnlock(ap->a_vp)) return ENOTTY;
    return vop_call(ap->a_vp->v_op, ap);
}

int dead_lock(void* v) {
    auto* ap = static_cast<vop_lock_args*>(v);
    ap->a_flags &= ~LK_INTERLOCK;
    if (!chkvnlock(ap->a_vp)) return 0;
    return vop_call(ap->a_vp->v_op, ap);
}

int dead_bmap(void* v) {
    auto* ap = static_cast<vop_bmap_args*>(v);
    if (!chkvnlock(ap->a_vp)) return EIO;
    return vop_call(ap->a_vp->v_op, ap);
}

int dead_poll(void*) { return POLLHUP; }

int dead_print(void*) {
    printf("tag VT_NON, dead vnode\n");
    return 0;
}

int dead_badop(void*) { panic("dead_badop called"); }

const vnodeopv_entry_desc dead_vnodeop_entries[] = {
    {&vop_default_desc, vop_defaultop},
    {&vop_access_desc, vop_ebadf},
    {&vop_advlock_desc, vop_ebadf},
    {&vop_bmap_desc, dead_bmap},
    {&vop_create_desc, dead_badop},
    {&vop_getattr_desc, vop_ebadf},
    {&vop_inactive_desc, vop_null},
    {&vop_ioctl_desc, dead_ioctl},
    {&vop_link_desc, dead_badop},
    {&vop_lock_desc, dead_lock},
    {&vop_lookup_desc, dead_lookup},
    {&vop_mkdir_desc, dead_badop},
    {&vop_mknod_desc, dead_badop},
    // A dead vnode cannot be mapped: the caller gets an error, not a panic.
    {&vop_mmap_desc, vop_ebadf},
    {&vop_open_desc, dead_open},
    {&vop_pathconf_desc, vop_ebadf},
    {&vop_poll_desc, dead_poll},
    {&vop_print_desc, dead_print},
    {&vop_read_desc, dead_read},
    {&vop_readdir_desc, vop_ebadf},
    {&vop_readlink_desc, vop_ebadf},
    {&vop_reclaim_desc, vop_null},
    {&vop_remove_desc, dead_badop},
    {&vop_rename_desc, dead_badop},
    {&vop_rmdir_desc, dead_badop},
    {&vop_setattr_desc, vop_ebadf},
    {&vop_symlink_desc, dead_badop},
    {&vop_write_desc, dead_write},
    {nullptr, nullptr},
};

}  // namespace

vnodeopv_desc dead_vnodeop_opv_desc = {&dead_vnodeop_p, dead_vnodeop_entries};

// The asynchronous I/O calls exist only to say they are absent.
int aio_return(proc*, void*) { return ENOSYS; }
int aio_suspend(proc*, void*) { return ENOSYS; }
int aio_cancel(proc*, void*) { return ENOSYS; }
int aio_error(proc*, void*) { return ENOSYS; }
int aio_read(proc*, void*) { return ENOSYS; }
int aio_write(proc*, void*) { return ENOSYS; }
int lio_listio(proc*, void*) { return ENOSYS; }
int aio_waitcomplete(proc*, void*) { return ENOSYS; }

}  // namespace rk
