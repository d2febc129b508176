// Extended attributes of a file by path: set, get and delete through the file system's
// attribute operations, and the mount-wide control call. The name is copied in as a string,
// never as a fixed-size block past what the caller owns. Process context.
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/syscall/sysargs.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"

namespace rk {

namespace {

constexpr size_t EXTATTR_MAXNAMELEN = 255;
constexpr u_int IOV_MAX = 1024, IOV_ON_STACK = 8;

int copyin_name(const char* uname, char (&name)[EXTATTR_MAXNAMELEN + 1]) {
    size_t done;
    return copyinstr(uname, name, sizeof name, &done);
}

// Moves the caller's vectors through the file system's set (write) or get (read).
int extattr_rw(proc* p, const char* path, const char* uname, void* uiov, u_int iovcnt, uio_rw rw) {
    char name[EXTATTR_MAXNAMELEN + 1];
    if (int error = copyin_name(uname, name); error != 0) return error;
    if (iovcnt > IOV_MAX) return EINVAL;
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW | LOCKLEAF, UIO_USERSPACE, path, p);
    if (int error = namei(&nd); error != 0) return error;
    iovec stack_iov[IOV_ON_STACK];
    iovec* iov = iovcnt > IOV_ON_STACK ? static_cast<iovec*>(malloc(sizeof(iovec) * iovcnt, M_IOV, M_WAITOK))
                                       : stack_iov;
    int error = copyin(uiov, iov, sizeof(iovec) * iovcnt);
    uint32_t total = 0;
    for (u_int i = 0; error == 0 && i < iovcnt; i++) {
        if (iov[i].iov_len > 0x7fffffff - total) error = EINVAL;
        else total += static_cast<uint32_t>(iov[i].iov_len);
    }
    if (error == 0) {
        uio auio = {iov, static_cast<int>(iovcnt), 0, static_cast<int>(total), UIO_USERSPACE, rw, p};
        error = rw == UIO_WRITE ? VOP_SETEXTATTR(nd.ni_vp, name, &auio, proc_ucred(p), p)
                                : VOP_GETEXTATTR(nd.ni_vp, name, &auio, proc_ucred(p), p);
        p->p_retval[0] = static_cast<int32_t>(total) - auio.uio_resid;
    }
    if (iov != stack_iov) free(iov, M_IOV);
    NDFREE(&nd, 0);
    return error;
}

}  // namespace

int extattr_set_file(proc* p, extattr_set_file_args* uap) {
    return extattr_rw(p, uap->path, uap->attrname, uap->iovp, uap->iovcnt, UIO_WRITE);
}

int extattr_get_file(proc* p, extattr_get_file_args* uap) {
    return extattr_rw(p, uap->path, uap->attrname, uap->iovp, uap->iovcnt, UIO_READ);
}

int extattr_delete_file(proc* p, extattr_delete_file_args* uap) {
    char name[EXTATTR_MAXNAMELEN + 1];
    if (int error = copyin_name(uap->attrname, name); error != 0) return error;
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW | LOCKLEAF, UIO_USERSPACE, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    int error = VOP_SETEXTATTR(nd.ni_vp, name, nullptr, proc_ucred(p), p);
    NDFREE(&nd, 0);
    return error;
}

int extattrctl(proc* p, extattrctl_args* uap) {
    char name[EXTATTR_MAXNAMELEN + 1];
    const char* namep = nullptr;
    if (uap->attrname != nullptr) {
        if (int error = copyin_name(uap->attrname, name); error != 0) return error;
        namep = name;
    }
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW, UIO_USERSPACE, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    mount* mp = nd.ni_vp->v_mount;
    NDFREE(&nd, 0);
    if (mp == nullptr) return EBADF;
    return mp->mnt_op->vfs_extattrctl(mp, uap->cmd, namep, static_cast<caddr_t>(uap->arg), p);
}

}  // namespace rk
