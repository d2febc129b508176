// Core files by name: created through vn_open without following a symbolic link, and only
// a regular file with one link is ever truncated and written (a link or a hard link planted
// at the name must not aim the dump at another file). The vnode stays locked from the open to
// the close: the writer writes with IO_NODELOCKED, and a second dump to the same name (the
// last numbered core is shared) must not cut or grow the file under it.
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"
#include "vfs/lookup/namei.h"
#include "vfs/syscalls/vfs_open.h"
#include "vfs/vnode/vnode.h"

namespace rk {

namespace {

constexpr int CORE_MODE = 0660;

int core_open(const char* name, bool exclusive, vnode** vpp) {
    proc* p = curproc;
    cred* cr = proc_ucred(p);
    nameidata nd;
    NDINIT(&nd, LOOKUP, 0, UIO_SYSSPACE, name, p);
    int fmode = O_CREAT | FWRITE | O_NOFOLLOW | (exclusive ? O_EXCL : 0);
    if (int error = vn_open(&nd, fmode, CORE_MODE); error != 0) return error;
    vnode* vp = nd.ni_vp;
    if (exclusive) {  // a name probe: the new file stays empty
        *vpp = vp;
        return 0;
    }
    vattr va;
    int error = VOP_GETATTR(vp, &va, cr, p);
    if (error == 0 && (vp->v_type != VREG || va.va_nlink != 1)) error = EFAULT;
    if (error == 0) {
        (void)VOP_LEASE(vp, p, cr, LEASE_WRITE);
        vattr_null(&va);
        va.va_size = 0;
        error = VOP_SETATTR(vp, &va, cr, p);
    }
    if (error != 0) {
        (void)VOP_UNLOCK(vp, 0, p);
        (void)vn_close(vp, FWRITE, cr, p);
        return error;
    }
    *vpp = vp;
    return 0;
}

int core_close(vnode* vp) {
    proc* p = curproc;
    (void)VOP_UNLOCK(vp, 0, p);
    return vn_close(vp, FWRITE, proc_ucred(p), p);
}

void core_files_init(void*) {
    core_vn_open_hook = core_open;
    core_vn_close_hook = core_close;
}
SYSINIT(core_files, STARTUP_DEVFS, STARTUP_ORDER_ANY, core_files_init, nullptr);

}  // namespace

}  // namespace rk
