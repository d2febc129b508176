// The name-space calls: ocreat, mknod, link, symlink, undelete, unlink, rename, mkdir, rmdir
// and readlink, each one or two lookups and the file system's operation; and getvnode, the
// vnode behind a descriptor. Every path frees the path buffer and releases what its lookups
// returned. Process context.
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/cred/ucred.h"
#include "kern/support/malloc.h"
#include "kern/syscall/sysargs.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vfs/syscalls/vfs_open.h"
#include "vfs/lookup/namei.h"
#include "vfs/vnode/vnode.h"

namespace rk {

MALLOC_DECLARE(M_NAMEI);

namespace {

constexpr int OCREAT_FLAGS = 0x601;  // write, create, truncate
constexpr uint32_t MODE_BITS = 07777, PERM_BITS = 0777;
// Type bits of a mode.
constexpr uint32_t TYPE_MASK = 0170000, TYPE_CHR = 0020000, TYPE_BLK = 0060000, TYPE_WHT = 0160000, TYPE_BAD = 0170000;

uint32_t creation_mode(proc* p, int32_t mode, uint32_t bits) {
    return static_cast<uint32_t>(mode) & bits & ~static_cast<uint32_t>(p->p_fd->fd_cmask);
}

void lease(vnode* vp, proc* p) { (void)VOP_LEASE(vp, p, proc_ucred(p), LEASE_WRITE); }

// A create lookup that found the name taken: everything goes back, EEXIST.
int name_taken(nameidata* nd) {
    NDFREE(nd, NDF_ONLY_PNBUF);
    vnode* vp = nd->ni_vp;
    release_parent(nd);
    vrele(vp);
    return EEXIST;
}

// A CREATE lookup of path with the parent locked; the name must be free.
int create_lookup(nameidata* nd, proc* p, const char* path, uint32_t extra) {
    bwillwrite();
    NDINIT(nd, CREATE, LOCKPARENT | extra, UIO_USERSPACE, path, p);
    if (int error = namei(nd); error != 0) return error;
    if (nd->ni_vp != nullptr) return name_taken(nd);
    return 0;
}

// After a create operation: the new vnode (if any) and the parent go.
int finish_create(nameidata* nd, int error, vnode* vp) {
    if (error == 0 && vp != nullptr) vput(vp);
    NDFREE(nd, NDF_ONLY_PNBUF);
    release_parent(nd);
    return error;
}

}  // namespace

int getvnode(filedesc* fdp, uint32_t fd, file** fpp) {
    if (fdp == nullptr || fd >= static_cast<uint32_t>(fdp->fd_nfiles)) return EBADF;
    file* fp = fdp->fd_ofiles[fd];
    if (fp == nullptr) return EBADF;
    if (fp->f_type != DTYPE_VNODE && fp->f_type != DTYPE_FIFO) return EINVAL;
    *fpp = fp;
    return 0;
}

int ocreat(proc* p, ocreat_args* uap) {
    open_args a = {uap->path, OCREAT_FLAGS, uap->mode};
    return open(p, &a);
}

int mknod(proc* p, mknod_args* uap) {
    auto type = static_cast<uint32_t>(uap->mode) & TYPE_MASK;
    int error = type == TYPE_CHR || type == TYPE_BLK ? suser(p) : suser_xxx(nullptr, p, PRISON_ROOT);
    if (error != 0) return error;
    vtype vt = VNON;
    bool whiteout = false;
    switch (type) {
    case TYPE_BAD: vt = VBAD; break;
    case TYPE_CHR: vt = VCHR; break;
    case TYPE_BLK: vt = VBLK; break;
    case TYPE_WHT: whiteout = true; break;
    default: return EINVAL;  // FIFOs come from mkfifo only
    }
    nameidata nd;
    if (error = create_lookup(&nd, p, uap->path, 0); error != 0) return error;
    vattr va;
    vattr_null(&va);
    va.va_type = vt;
    va.va_mode = creation_mode(p, uap->mode, MODE_BITS);
    va.va_rdev = static_cast<uint32_t>(uap->dev);
    lease(nd.ni_dvp, p);
    vnode* vp = nullptr;
    error = whiteout ? VOP_WHITEOUT(nd.ni_dvp, &nd.ni_cnd, CREATE) : VOP_MKNOD(nd.ni_dvp, &vp, &nd.ni_cnd, &va);
    return finish_create(&nd, error, vp);
}

int link(proc* p, link_args* uap) {
    bwillwrite();
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW | NOOBJ, UIO_USERSPACE, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    NDFREE(&nd, NDF_ONLY_PNBUF);
    vnode* vp = nd.ni_vp;
    if (vp->v_type == VDIR) {
        vrele(vp);
        return EPERM;  // no hard links to directories
    }
    NDINIT(&nd, CREATE, LOCKPARENT | NOOBJ, UIO_USERSPACE, uap->link, p);
    int error = namei(&nd);
    if (error == 0) {
        if (nd.ni_vp != nullptr) {
            error = name_taken(&nd);
        } else {
            lease(nd.ni_dvp, p);
            lease(vp, p);
            error = VOP_LINK(nd.ni_dvp, vp, &nd.ni_cnd);
            NDFREE(&nd, NDF_ONLY_PNBUF);
            release_parent(&nd);
        }
    }
    vrele(vp);
    return error;
}

int symlink(proc* p, symlink_args* uap) {
    auto* target = static_cast<char*>(malloc(MAXPATHLEN, M_NAMEI, M_WAITOK));
    size_t done;
    int error = copyinstr(uap->path, target, MAXPATHLEN, &done);
    nameidata nd;
    if (error == 0) error = create_lookup(&nd, p, uap->link, NOOBJ);
    if (error == 0) {
        vattr va;
        vattr_null(&va);
        va.va_mode = creation_mode(p, PERM_BITS, PERM_BITS);
        lease(nd.ni_dvp, p);
        vnode* vp = nullptr;
        error = VOP_SYMLINK(nd.ni_dvp, &vp, &nd.ni_cnd, &va, target);
        error = finish_create(&nd, error, vp);
    }
    free(target, M_NAMEI);
    return error;
}

int undelete(proc* p, undelete_args* uap) {
    bwillwrite();
    nameidata nd;
    NDINIT(&nd, DELETE, LOCKPARENT | DOWHITEOUT, UIO_USERSPACE, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    int error = EEXIST;
    if (nd.ni_vp == nullptr && (nd.ni_cnd.cn_flags & ISWHITEOUT)) {
        lease(nd.ni_dvp, p);
        error = VOP_WHITEOUT(nd.ni_dvp, &nd.ni_cnd, DELETE);
    }
    NDFREE(&nd, NDF_ONLY_PNBUF);
    vnode* vp = nd.ni_vp;
    release_parent(&nd);
    if (vp != nullptr) vrele(vp);
    return error;
}

int unlink(proc* p, unlink_args* uap) {
    bwillwrite();
    nameidata nd;
    NDINIT(&nd, DELETE, LOCKPARENT, UIO_USERSPACE, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    vnode* vp = nd.ni_vp;
    lease(vp, p);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
    int error = 0;
    if (vp->v_type == VDIR)
        error = EPERM;
    else if (vp->v_flag & VROOT)
        error = EBUSY;
    if (error == 0) {
        lease(nd.ni_dvp, p);
        error = VOP_REMOVE(nd.ni_dvp, vp, &nd.ni_cnd);
    }
    NDFREE(&nd, NDF_ONLY_PNBUF);
    release_parent(&nd);
    vput(vp);
    return error;
}

int rename(proc* p, rename_args* uap) {
    bwillwrite();
    nameidata fromnd;
    NDINIT(&fromnd, DELETE, WANTPARENT | SAVESTART, UIO_USERSPACE, uap->from, p);
    if (int error = namei(&fromnd); error != 0) return error;
    vnode* fvp = fromnd.ni_vp;
    nameidata tond;
    uint32_t tflags = LOCKPARENT | LOCKLEAF | NOCACHE | SAVESTART | NOOBJ | (fvp->v_type == VDIR ? WILLBEDIR : 0);
    NDINIT(&tond, RENAME, tflags, UIO_USERSPACE, uap->to, p);
    if (int error = namei(&tond); error != 0) {
        if (error == EISDIR && fvp->v_type == VDIR) error = EINVAL;  // onto "."
        NDFREE(&fromnd, NDF_ONLY_PNBUF);
        vrele(fromnd.ni_dvp);
        vrele(fvp);
        vrele(fromnd.ni_startdir);
        return error;
    }
    vnode* tdvp = tond.ni_dvp;
    vnode* tvp = tond.ni_vp;
    int error = 0;
    if (tvp != nullptr) {
        if (fvp->v_type == VDIR && tvp->v_type != VDIR)
            error = ENOTDIR;
        else if (fvp->v_type != VDIR && tvp->v_type == VDIR)
            error = EISDIR;
    }
    if (error == 0 && fvp == tdvp) error = EINVAL;  // a directory into itself
    // The same name in the same directory: nothing to do.
    bool same = error == 0 && fvp == tvp && fromnd.ni_dvp == tdvp &&
                fromnd.ni_cnd.cn_namelen == tond.ni_cnd.cn_namelen &&
                memcmp(fromnd.ni_cnd.cn_nameptr, tond.ni_cnd.cn_nameptr,
                       static_cast<size_t>(fromnd.ni_cnd.cn_namelen)) == 0;
    if (error == 0 && !same) {
        lease(tdvp, p);
        if (fromnd.ni_dvp != tdvp) lease(fromnd.ni_dvp, p);
        if (tvp != nullptr) lease(tvp, p);
        // The file system releases all four vnodes.
        error = VOP_RENAME(fromnd.ni_dvp, fvp, &fromnd.ni_cnd, tdvp, tvp, &tond.ni_cnd);
    } else {
        if (tdvp == tvp)
            vrele(tdvp);
        else
            vput(tdvp);
        if (tvp != nullptr) vput(tvp);
        vrele(fromnd.ni_dvp);
        vrele(fvp);
    }
    vrele(tond.ni_startdir);
    NDFREE(&tond, NDF_ONLY_PNBUF);
    if (fromnd.ni_startdir != nullptr) vrele(fromnd.ni_startdir);
    NDFREE(&fromnd, NDF_ONLY_PNBUF);
    return error == -1 ? 0 : error;
}

int mkdir(proc* p, mkdir_args* uap) {
    nameidata nd;
    if (int error = create_lookup(&nd, p, uap->path, WILLBEDIR); error != 0) return error;
    vattr va;
    vattr_null(&va);
    va.va_type = VDIR;
    va.va_mode = creation_mode(p, uap->mode, PERM_BITS);
    lease(nd.ni_dvp, p);
    vnode* vp = nullptr;
    int error = VOP_MKDIR(nd.ni_dvp, &vp, &nd.ni_cnd, &va);
    return finish_create(&nd, error, vp);
}

int rmdir(proc* p, rmdir_args* uap) {
    bwillwrite();
    nameidata nd;
    NDINIT(&nd, DELETE, LOCKPARENT | LOCKLEAF, UIO_USERSPACE, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    vnode* vp = nd.ni_vp;
    int error = 0;
    if (vp->v_type != VDIR)
        error = ENOTDIR;
    else if (nd.ni_dvp == vp)
        error = EINVAL;  // "."
    else if (vp->v_flag & VROOT)
        error = EBUSY;
    if (error == 0) {
        lease(nd.ni_dvp, p);
        lease(vp, p);
        error = VOP_RMDIR(nd.ni_dvp, vp, &nd.ni_cnd);
    }
    NDFREE(&nd, NDF_ONLY_PNBUF);
    release_parent(&nd);
    vput(vp);
    return error;
}

int readlink(proc* p, readlink_args* uap) {
    if (uap->count < 0) return EINVAL;
    nameidata nd;
    NDINIT(&nd, LOOKUP, LOCKLEAF | NOOBJ, UIO_USERSPACE, uap->path, p);
    if (int error = namei(&nd); error != 0) return error;
    NDFREE(&nd, NDF_ONLY_PNBUF);
    vnode* vp = nd.ni_vp;
    int error = EINVAL;
    if (vp->v_type == VLNK) {
        iovec iov = {uap->buf, static_cast<size_t>(uap->count)};
        uio auio = {&iov, 1, 0, uap->count, UIO_USERSPACE, UIO_READ, p};
        error = VOP_READLINK(vp, &auio, proc_ucred(p));
        p->p_retval[0] = uap->count - auio.uio_resid;
    }
    vput(vp);
    return error;
}

}  // namespace rk
