// The mkfifo system call: a FIFO node under a new name, made by the parent's file system.
// Process context.
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "vfs/lookup/namei.h"
#include "vfs/vnode/vnode.h"

namespace rk {

namespace {

constexpr uint32_t MODE_BITS = 07777;

}  // namespace

int mkfifo(proc* p, mkfifo_args* uap) {
    bwillwrite();
    nameidata nd;
    NDINIT(&nd, CREATE, LOCKPARENT, UIO_USERSPACE, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    if (nd.ni_vp != nullptr) {
        NDFREE(&nd, NDF_ONLY_PNBUF);
        vnode* vp = nd.ni_vp;
        release_parent(&nd);
        vrele(vp);
        return EEXIST;
    }
    vattr va;
    vattr_null(&va);
    va.va_type = VFIFO;
    va.va_mode = static_cast<uint32_t>(uap->mode) & MODE_BITS & ~static_cast<uint32_t>(p->p_fd->fd_cmask);
    if (nd.ni_dvp != nullptr) (void)VOP_LEASE(nd.ni_dvp, p, proc_ucred(p), LEASE_WRITE);
    vnode* vp = nullptr;
    int error = VOP_MKNOD(nd.ni_dvp, &vp, &nd.ni_cnd, &va);
    if (error == 0 && vp != nullptr) vput(vp);
    NDFREE(&nd, NDF_ONLY_PNBUF);
    release_parent(&nd);
    return error;
}

}  // namespace rk
