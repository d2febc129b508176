// The calls that move a process's current and root directories, set its creation mask,
// position an open file and read directory entries.
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/syscall/sysargs.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"
#include "vfs/syscalls/dirent.h"
#include "vfs/syscalls/vfs_chroot.h"
#include "vfs/vnode/vnode.h"

namespace rk {

// 0: chroot refused while any directory is open; 1: only once confined; else never.
int chroot_allow_open_directories = 1;
SYSCTL_INT(_kern, OID_AUTO, chroot_allow_open_directories, CTLFLAG_RW, &chroot_allow_open_directories, 0);

namespace {

constexpr int SEEK_FROM_START = 0, SEEK_FROM_HERE = 1, SEEK_FROM_END = 2;

// The vnode-backed open file (FIFOs included) on descriptor fd.
int fd_vnode_file(filedesc* fdp, uint32_t fd, file** fpp) {
    if (fd >= static_cast<uint32_t>(fdp->fd_nfiles)) return EBADF;
    file* fp = fdp->fd_ofiles[fd];
    if (fp == nullptr) return EBADF;
    if (fp->f_type != DTYPE_VNODE && fp->f_type != DTYPE_FIFO) return EINVAL;
    *fpp = fp;
    return 0;
}

// Looks the path up and checks it is a directory the process may search; the vnode comes
// back referenced and unlocked.
int change_dir(nameidata* nd, proc* p) {
    if (int error = namei(nd); error != 0) return error;
    vnode* vp = nd->ni_vp;
    int error = vp->v_type != VDIR ? ENOTDIR : VOP_ACCESS(vp, VEXEC, proc_ucred(p), p);
    if (error != 0) {
        vput(vp);
        nd->ni_vp = nullptr;
        return error;
    }
    VOP_UNLOCK(vp, 0, p);
    return 0;
}

int chroot_refuse_vdir_fds(proc* p, filedesc* fdp) {
    for (int fd = 0; fd < fdp->fd_nfiles; fd++) {
        file* fp;
        if (fd_vnode_file(fdp, static_cast<uint32_t>(fd), &fp) != 0) continue;
        if (static_cast<vnode*>(fp->f_data)->v_type == VDIR) return EPERM;
    }
    (void)p;
    return 0;
}

void replace_dir(vnode** slot, vnode* vp) {
    vnode* old = *slot;
    *slot = vp;
    if (old != nullptr) vrele(old);
}

// Reads entries at the file's offset into a uio of the caller's buffer; the offset before in
// *base.
int read_entries(proc* p, file* fp, uio* auio, off_t* base) {
    auto* vp = static_cast<vnode*>(fp->f_data);
    if (vp->v_type != VDIR) return EINVAL;
    auio->uio_offset = fp->f_offset;
    *base = fp->f_offset;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
    int error = VOP_READDIR(vp, auio, fp->f_cred, nullptr, nullptr, nullptr);
    fp->f_offset = auio->uio_offset;
    VOP_UNLOCK(vp, 0, p);
    return error;
}

// The entries of an open directory into the user's buffer; a union mount's root, once read
// to its end, goes on in the directory it covers.
int getdirentries_common(proc* p, uint32_t fd, char* buf, uint32_t count, int32_t* basep) {
    file* fp;
    if (int error = fd_vnode_file(p->p_fd, fd, &fp); error != 0) return error == EINVAL ? EBADF : error;
    if ((fp->f_flag & FREAD) == 0) return EBADF;
    if (count > INT32_MAX) return EINVAL;
    off_t base;
    for (;;) {
        iovec iov = {buf, count};
        uio auio = {&iov, 1, 0, static_cast<int>(count), UIO_USERSPACE, UIO_READ, p};
        if (int error = read_entries(p, fp, &auio, &base); error != 0) return error;
        p->p_retval[0] = static_cast<int32_t>(count) - auio.uio_resid;
        auto* vp = static_cast<vnode*>(fp->f_data);
        if (auio.uio_resid != static_cast<int>(count) || (vp->v_flag & VROOT) == 0 || vp->v_mount == nullptr ||
            (vp->v_mount->mnt_flag & MNT_UNION) == 0)
            break;
        vnode* covered = vp->v_mount->mnt_vnodecovered;
        vref(covered);
        fp->f_data = covered;
        fp->f_offset = 0;
        vrele(vp);
    }
    if (basep == nullptr) return 0;
    auto b = static_cast<int32_t>(base);
    return copyout(&b, basep, sizeof b);
}

}  // namespace

int chdir(proc* p, chdir_args* uap) {
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW | LOCKLEAF, UIO_USERSPACE, uap->path, p);
    if (int error = change_dir(&nd, p); error != 0) return error;
    NDFREE(&nd, NDF_ONLY_PNBUF);
    replace_dir(&p->p_fd->fd_cdir, nd.ni_vp);
    return 0;
}

int fchdir(proc* p, fchdir_args* uap) {
    file* fp;
    if (int error = fd_vnode_file(p->p_fd, uap->fd, &fp); error != 0) return error == EINVAL ? EBADF : error;
    auto* vp = static_cast<vnode*>(fp->f_data);
    vref(vp);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
    int error = vp->v_type != VDIR ? ENOTDIR : VOP_ACCESS(vp, VEXEC, proc_ucred(p), p);
    // A directory something is mounted on: the mounted root, as often as mounts are stacked.
    while (error == 0 && vp->v_mountedhere != nullptr) {
        mount* mp = vp->v_mountedhere;
        if (vfs_busy(mp, 0, nullptr, p) != 0) continue;
        vnode* root;
        error = VFS_ROOT(mp, &root);
        vfs_unbusy(mp, p);
        if (error != 0) break;
        vput(vp);
        vp = root;
        if (!VOP_ISLOCKED(vp, p)) (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
    }
    if (error != 0) {
        vput(vp);
        return error;
    }
    VOP_UNLOCK(vp, 0, p);
    replace_dir(&p->p_fd->fd_cdir, vp);
    return 0;
}

int chroot(proc* p, chroot_args* uap) {
    if (int error = suser_xxx(nullptr, p, PRISON_ROOT); error != 0) return error;
    filedesc* fdp = p->p_fd;
    bool confined = fdp->fd_rdir != nullptr && fdp->fd_rdir != rootvnode;
    if (chroot_allow_open_directories == 0 || (chroot_allow_open_directories == 1 && confined)) {
        if (int error = chroot_refuse_vdir_fds(p, fdp); error != 0) return error;
    }
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW | LOCKLEAF, UIO_USERSPACE, uap->path, p);
    if (int error = change_dir(&nd, p); error != 0) return error;
    NDFREE(&nd, NDF_ONLY_PNBUF);
    replace_dir(&fdp->fd_rdir, nd.ni_vp);
    if (fdp->fd_jdir == nullptr) {
        vref(nd.ni_vp);
        fdp->fd_jdir = nd.ni_vp;
    }
    return 0;
}

int umask(proc* p, umask_args* uap) {
    filedesc* fdp = p->p_fd;
    p->p_retval[0] = fdp->fd_cmask;
    fdp->fd_cmask = static_cast<uint16_t>(uap->newmask & 07777);
    return 0;
}

int lseek(proc* p, lseek_args* uap) {
    filedesc* fdp = p->p_fd;
    if (uap->fd >= static_cast<uint32_t>(fdp->fd_nfiles) || fdp->fd_ofiles[uap->fd] == nullptr) return EBADF;
    file* fp = fdp->fd_ofiles[uap->fd];
    if (fp->f_type != DTYPE_VNODE) return ESPIPE;
    switch (uap->whence) {
    case SEEK_FROM_START: fp->f_offset = uap->offset; break;
    case SEEK_FROM_HERE: fp->f_offset = fp->f_offset + uap->offset; break;
    case SEEK_FROM_END: {
        vattr va;
        if (int error = VOP_GETATTR(static_cast<vnode*>(fp->f_data), &va, proc_ucred(p), p); error != 0)
            return error;
        fp->f_offset = static_cast<off_t>(va.va_size) + uap->offset;
        break;
    }
    default: return EINVAL;
    }
    auto off = static_cast<uint64_t>(fp->f_offset);
    p->p_retval[0] = static_cast<int32_t>(off);
    p->p_retval[1] = static_cast<int32_t>(off >> 32);
    return 0;
}

int olseek(proc* p, olseek_args* uap) {
    lseek_args a = {};
    a.fd = uap->fd;
    a.offset = uap->offset;
    a.whence = uap->whence;
    return lseek(p, &a);
}

int getdirentries(proc* p, getdirentries_args* uap) {
    return getdirentries_common(p, uap->fd, uap->buf, uap->count, uap->basep);
}

int getdents(proc* p, getdents_args* uap) { return getdirentries_common(p, uap->fd, uap->buf, uap->count, nullptr); }

// The old entry layout: the u16 at offset 6 is the name length. Read into a kernel buffer no
// larger than a directory block's worth of entries, rewritten, then copied out.
int ogetdirentries(proc* p, ogetdirentries_args* uap) {
    constexpr uint32_t OLD_DIRBUF_MAX = 64 * 1024;
    file* fp;
    if (int error = fd_vnode_file(p->p_fd, uap->fd, &fp); error != 0) return error == EINVAL ? EBADF : error;
    if ((fp->f_flag & FREAD) == 0) return EBADF;
    uint32_t count = min(uap->count, OLD_DIRBUF_MAX);
    auto* kbuf = static_cast<char*>(malloc(count == 0 ? 1 : count, M_TEMP, M_WAITOK));
    iovec iov = {kbuf, count};
    uio auio = {&iov, 1, 0, static_cast<int>(count), UIO_SYSSPACE, UIO_READ, p};
    off_t base;
    int error = read_entries(p, fp, &auio, &base);
    uint32_t done = count - static_cast<uint32_t>(auio.uio_resid);
    for (uint32_t off = 0; error == 0 && off < done;) {
        uint16_t reclen;
        memcpy(&reclen, kbuf + off + 4, sizeof reclen);
        if (reclen == 0 || off + 8 > done) {
            error = EIO;
            break;
        }
        kbuf[off + 6] = kbuf[off + 7];
        kbuf[off + 7] = 0;
        off += reclen;
    }
    if (error == 0) error = copyout(kbuf, uap->buf, done);
    free(kbuf, M_TEMP);
    if (error != 0) return error;
    p->p_retval[0] = static_cast<int32_t>(done);
    auto b = static_cast<int32_t>(base);
    return copyout(&b, uap->basep, sizeof b);
}

}  // namespace rk
