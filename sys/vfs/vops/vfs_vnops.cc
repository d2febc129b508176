// Open files whose data is a vnode, and the vnode services under them: open by name with the
// open-time checks, close, kernel reads and writes at an offset, the stat record and locking
// that waits out a vnode being cleaned. Process context.
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/fd/file.h"
#include "kern/fd/filio.h"
#include "kern/fd/sys_generic.h"
#include "kern/sched/kern_synch.h"
#include "kern/proc/proc.h"
#include "kern/cred/ucred.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"
#include "vfs/syscalls/stat.h"
#include "vfs/syscalls/vfs_open.h"
#include "vfs/lookup/namei.h"
#include "vfs/vnode/vnode.h"

namespace rk {

namespace {

constexpr u_long FIODTYPE = 0x4004667a;   // int: the device-type code of a device file
// Type bits of the stat mode.
constexpr uint32_t T_FIFO = 0x1000, T_CHR = 0x2000, T_DIR = 0x4000, T_BLK = 0x6000, T_REG = 0x8000,
                   T_LNK = 0xa000, T_SOCK = 0xc000;
constexpr uint32_t ALL_ACCESS = 0777, ALL_MODE = 07777;
constexpr int SEQ_BLOCK = 16384, SEQ_MAX = 127, IO_SEQSHIFT = 16;
constexpr uint32_t DEV_MINBLKSIZE = 4096;

vnode* fvp(const file* fp) { return static_cast<vnode*>(fp->f_data); }

// The sequential-access count a transfer at uio's offset adds to the I/O flags: it grows with
// each transfer that starts where the last one ended.
int sequential_heuristic(const uio* uio, file* fp) {
    if ((uio->uio_offset == 0 && fp->f_seqcount > 0) || uio->uio_offset == static_cast<off_t>(fp->f_nextoff)) {
        int grow = (uio->uio_resid + SEQ_BLOCK - 1) / SEQ_BLOCK;
        fp->f_seqcount = min(fp->f_seqcount + max(grow, 0), SEQ_MAX);
        return fp->f_seqcount << IO_SEQSHIFT;
    }
    fp->f_seqcount = fp->f_seqcount > 1 ? 1 : 0;
    return 0;
}

int vn_read(file* fp, uio* uio, cred* cr, int flags, proc* p) {
    vnode* vp = fvp(fp);
    (void)VOP_LEASE(vp, p, cr, LEASE_READ);
    (void)vn_lock(vp, LK_SHARED | LK_NOPAUSE | LK_RETRY, p);
    int ioflag = (fp->f_flag & FNONBLOCK) ? IO_NDELAY : 0;
    if ((flags & FOF_OFFSET) == 0) uio->uio_offset = static_cast<off_t>(fp->f_offset);
    int error = 0;
    if (uio->uio_offset < 0) {
        error = EINVAL;  // lseek may leave a device's offset negative; no file reads there
    } else {
        ioflag |= sequential_heuristic(uio, fp);
        error = VOP_READ(vp, uio, ioflag, cr);
        if ((flags & FOF_OFFSET) == 0) fp->f_offset = static_cast<uint64_t>(uio->uio_offset);
        fp->f_nextoff = static_cast<uint64_t>(uio->uio_offset);
    }
    (void)VOP_UNLOCK(vp, 0, p);
    return error;
}

int vn_write(file* fp, uio* uio, cred* cr, int flags, proc* p) {
    vnode* vp = fvp(fp);
    if (vp->v_type == VREG) bwillwrite();
    int ioflag = IO_UNIT;
    if (vp->v_type == VREG && (fp->f_flag & FAPPEND)) ioflag |= IO_APPEND;
    if (fp->f_flag & FNONBLOCK) ioflag |= IO_NDELAY;
    if ((fp->f_flag & FFSYNC) || (vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MNT_SYNCHRONOUS)))
        ioflag |= IO_SYNC;
    (void)VOP_LEASE(vp, p, cr, LEASE_WRITE);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
    if ((flags & FOF_OFFSET) == 0) uio->uio_offset = static_cast<off_t>(fp->f_offset);
    int error = 0;
    if (uio->uio_offset < 0 && (ioflag & IO_APPEND) == 0) {
        error = EINVAL;
    } else {
        ioflag |= sequential_heuristic(uio, fp);
        error = VOP_WRITE(vp, uio, ioflag, cr);
        if ((flags & FOF_OFFSET) == 0) fp->f_offset = static_cast<uint64_t>(uio->uio_offset);
        fp->f_nextoff = static_cast<uint64_t>(uio->uio_offset);
    }
    (void)VOP_UNLOCK(vp, 0, p);
    return error;
}

// The file becomes its session's controlling terminal's vnode.
void set_ttyvp(vnode* vp, proc* p) {
    session* s = proc_session(p);
    if (s->s_ttyvp == vp) return;
    vnode* old = s->s_ttyvp;
    vref(vp);
    s->s_ttyvp = vp;
    if (old != nullptr) vrele(old);
}

int vn_ioctl(file* fp, u_long com, caddr_t data, proc* p) {
    vnode* vp = fvp(fp);
    switch (vp->v_type) {
    case VREG:
    case VDIR:
        if (com == FIONREAD) {
            vattr va;
            if (int error = VOP_GETATTR(vp, &va, p->p_cred->pc_ucred, p); error != 0) return error;
            // Never negative past the end, never beyond what an int holds.
            uint64_t left = fp->f_offset >= va.va_size ? 0 : va.va_size - fp->f_offset;
            *reinterpret_cast<int*>(data) = static_cast<int>(min<uint64_t>(left, 0x7fffffff));
            return 0;
        }
        if (com == FIONBIO || com == FIOASYNC) return 0;
        break;
    default:
        break;
    }
    if (com == FIODTYPE) {
        if (vp->v_type != VCHR && vp->v_type != VBLK) return ENOTTY;
        cdevsw* sw = vp->v_rdev != nullptr ? devsw(vp->v_rdev) : nullptr;
        *reinterpret_cast<int*>(data) = sw != nullptr ? static_cast<int>(sw->d_flags & D_TYPEMASK) : 0;
        return 0;
    }
    int error = VOP_IOCTL(vp, com, data, fp->f_flag, p->p_cred->pc_ucred, p);
    if (error == 0 && com == TIOCSCTTY) set_ttyvp(vp, p);
    return error;
}

int vn_poll(file* fp, int events, cred* cr, proc* p) { return VOP_POLL(fvp(fp), events, cr, p); }

int vn_statfile(file* fp, stat* sb, proc* p) { return vn_stat(fvp(fp), sb, p); }

int vn_closefile(file* fp, proc* p) {
    fp->f_ops = &badfileops;
    vnode* vp = fvp(fp);
    return vn_close(vp, fp->f_flag, fp->f_cred, p);
}

// The type bits of a vnode type; 0 for one that has none.
uint32_t type_bits(vtype t) {
    switch (t) {
    case VREG: return T_REG;
    case VDIR: return T_DIR;
    case VBLK: return T_BLK;
    case VCHR: return T_CHR;
    case VLNK: return T_LNK;
    case VSOCK: return T_SOCK;
    case VFIFO: return T_FIFO;
    default: return 0;
    }
}

// The access an open asks for, checked against the file's mode.
[[nodiscard]] int open_access(vnode* vp, int fmode, cred* cr, proc* p) {
    int mode = 0;
    if (fmode & (FWRITE | O_TRUNC)) {
        if (vp->v_type == VDIR) return EISDIR;
        if (int error = vn_writechk(vp); error != 0) return error;
        mode |= VWRITE;
    }
    if (fmode & FREAD) mode |= VREAD;
    return mode != 0 ? VOP_ACCESS(vp, mode, cr, p) : 0;
}

}  // namespace

void vn_set_ctty(vnode* vp, proc* p) { set_ttyvp(vp, p); }

const fileops vnops = {vn_read, vn_write, vn_ioctl, vn_poll, vn_statfile, vn_closefile};

int vn_open(nameidata* ndp, int fmode, int cmode) {
    componentname* cnp = &ndp->ni_cnd;
    proc* p = cnp->cn_proc;
    cred* cr = p->p_cred->pc_ucred;
    vnode* vp;
    if (fmode & O_CREAT) {
        cnp->cn_nameiop = CREATE;
        cnp->cn_flags = LOCKPARENT | LOCKLEAF;
        if ((fmode & O_EXCL) == 0 && (fmode & O_NOFOLLOW) == 0) cnp->cn_flags |= FOLLOW;
        bwillwrite();
        if (int error = namei(ndp); error != 0) return error;
        if (ndp->ni_vp == nullptr) {
            vattr va;
            vattr_null(&va);
            va.va_type = VREG;
            va.va_mode = static_cast<uint32_t>(cmode);
            if (fmode & O_EXCL) va.va_vaflags |= VA_EXCLUSIVE;
            if (ndp->ni_dvp != nullptr) (void)VOP_LEASE(ndp->ni_dvp, p, cr, LEASE_WRITE);
            int error = VOP_CREATE(ndp->ni_dvp, &ndp->ni_vp, cnp, &va);
            if (error != 0) {
                NDFREE(ndp, NDF_ONLY_PNBUF);
                release_parent(ndp);
                return error;
            }
            release_parent(ndp);
            fmode &= ~O_TRUNC;
        } else {
            release_parent(ndp);
            if (fmode & O_EXCL) {
                NDFREE(ndp, NDF_ONLY_PNBUF);
                vput(ndp->ni_vp);
                ndp->ni_vp = nullptr;
                return EEXIST;
            }
            fmode &= ~O_CREAT;
        }
    } else {
        cnp->cn_nameiop = LOOKUP;
        cnp->cn_flags = LOCKLEAF | ((fmode & O_NOFOLLOW) ? 0 : FOLLOW);
        if (int error = namei(ndp); error != 0) return error;
    }
    vp = ndp->ni_vp;
    int error = 0;
    if (vp->v_type == VLNK)
        error = EMLINK;
    else if (vp->v_type == VSOCK)
        error = EOPNOTSUPP;
    else if ((fmode & O_CREAT) == 0)
        error = open_access(vp, fmode, cr, p);
    if (error == 0 && (fmode & O_TRUNC)) {
        (void)VOP_UNLOCK(vp, 0, p);
        (void)VOP_LEASE(vp, p, cr, LEASE_WRITE);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
        vattr va;
        vattr_null(&va);
        va.va_size = 0;
        error = VOP_SETATTR(vp, &va, cr, p);
    }
    if (error == 0) error = VOP_OPEN(vp, fmode, cr, p);
    if (error == 0) error = vfs_object_create(vp, p, cr);
    if (error != 0) {
        NDFREE(ndp, NDF_ONLY_PNBUF);
        vput(vp);
        ndp->ni_vp = nullptr;
        return error;
    }
    if (fmode & FWRITE) vp->v_writecount++;
    NDFREE(ndp, NDF_ONLY_PNBUF);
    return 0;
}

int vn_close(vnode* vp, int flags, cred* cr, proc* p) {
    if (flags & FWRITE) vp->v_writecount--;
    int error = VOP_CLOSE(vp, flags, cr, p);
    vrele(vp);
    return error;
}

// A program run through a null-layer alias marks the vnode its pages come from.
int vn_writechk(vnode* vp) { return ((vp->v_flag | vn_pages_vnode(vp)->v_flag) & VTEXT) ? ETXTBSY : 0; }

int vn_rdwr(uio_rw rw, vnode* vp, void* base, int len, off_t offset, uio_seg seg, int ioflg, cred* cr, int* resid,
            proc* p) {
    if (len < 0 || offset < 0) return EINVAL;
    if ((ioflg & IO_NODELOCKED) == 0) (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, p);
    iovec iov = {base, static_cast<size_t>(len)};
    uio auio = {&iov, 1, offset, len, seg, rw, p};
    int error = rw == UIO_READ ? VOP_READ(vp, &auio, ioflg, cr) : VOP_WRITE(vp, &auio, ioflg, cr);
    if (resid != nullptr)
        *resid = auio.uio_resid;
    else if (auio.uio_resid != 0 && error == 0)
        error = EIO;
    if ((ioflg & IO_NODELOCKED) == 0) (void)VOP_UNLOCK(vp, 0, p);
    return error;
}

int vn_stat(vnode* vp, stat* sb, proc* p) {
    vattr va;
    if (int error = VOP_GETATTR(vp, &va, p != nullptr ? proc_ucred(p) : nullptr, p); error != 0) return error;
    uint32_t type = type_bits(vp->v_type);
    if (type == 0) return EBADF;
    *sb = stat{};
    sb->st_dev = va.va_fsid != static_cast<uint32_t>(VNOVAL) || vp->v_mount == nullptr
                     ? va.va_fsid
                     : vp->v_mount->mnt_stat.f_fsid.val[0];
    sb->st_ino = static_cast<uint32_t>(va.va_fileid);
    uint32_t perms = va.va_mode & ALL_MODE;
    if (vp->v_type == VLNK)
        perms = vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MNT_NOSYMFOLLOW) ? 0 : ALL_ACCESS;
    sb->st_mode = static_cast<uint16_t>(perms | type);
    sb->st_nlink = static_cast<uint16_t>(va.va_nlink);
    sb->st_uid = va.va_uid;
    sb->st_gid = va.va_gid;
    sb->st_rdev = va.va_rdev;
    sb->st_size = static_cast<int64_t>(va.va_size);
    sb->st_atimespec = va.va_atime;
    sb->st_mtimespec = va.va_mtime;
    sb->st_ctimespec = va.va_ctime;
    if (vp->v_type == VREG) {
        sb->st_blksize = static_cast<uint32_t>(va.va_blocksize);
    } else if (vn_isdisk(vp, nullptr)) {
        const auto& disk = vp->v_rdev->si_un.disk;
        auto best = static_cast<uint32_t>(max(disk.si_bsize_best, disk.si_bsize_phys));
        sb->st_blksize = max(best, DEV_MINBLKSIZE);
    }
    sb->st_flags = va.va_flags;
    sb->st_gen = p != nullptr && suser(p) == 0 ? va.va_gen : 0;
    sb->st_blocks = static_cast<int64_t>(va.va_bytes / 512);
    return 0;
}

int vn_lock(vnode* vp, uint32_t flags, proc* p) {
    for (;;) {
        if ((vp->v_flag & VXLOCK) && vp->v_proc != p) {
            vp->v_flag |= VXWANT;
            (void)tsleep(vp, PINOD, "vn_lock", 0);
            if ((flags & LK_RETRY) == 0) return ENOENT;
            continue;
        }
        if (vp->v_flag & VXLOCK) printf("VXLOCK interlock avoided in vn_lock\n");
        int error = VOP_LOCK(vp, flags | LK_NOPAUSE, p);
        if (error == 0 || (flags & LK_RETRY) == 0) return error;
    }
}

}  // namespace rk
