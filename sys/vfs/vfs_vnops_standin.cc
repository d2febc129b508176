// Stand-in for the vnode file operations: waiting for the vnode-backed open files of the
// file-system issue. Open files read and write through the vnode's operations at the file's
// offset (or the given one), answer FIONREAD and stat from its attributes, and are always
// ready for poll. Process context.
#include "kern/fd/file.h"
#include "kern/fd/filio.h"
#include "kern/fd/select.h"
#include "kern/fd/sys_generic.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/stat.h"
#include "vfs/vnode.h"

namespace rk {

namespace {

constexpr uint16_t S_IFREG_MODE = 0100000;

vnode* fvp(file* fp) { return static_cast<vnode*>(fp->f_data); }

int vn_io(file* fp, uio* uio, cred* cr, int flags) {
    vnode* vp = fvp(fp);
    if ((flags & FOF_OFFSET) == 0) uio->uio_offset = static_cast<off_t>(fp->f_offset);
    if (uio->uio_offset < 0) return EINVAL;
    int ioflag = uio->uio_rw == UIO_WRITE && (fp->f_flag & FAPPEND) ? IO_APPEND : 0;
    int error = uio->uio_rw == UIO_READ ? VOP_READ(vp, uio, ioflag, cr) : VOP_WRITE(vp, uio, ioflag, cr);
    if ((flags & FOF_OFFSET) == 0) fp->f_offset = static_cast<uint64_t>(uio->uio_offset);
    return error;
}

int vn_read(file* fp, uio* uio, cred* cr, int flags, proc*) { return vn_io(fp, uio, cr, flags); }
int vn_write(file* fp, uio* uio, cred* cr, int flags, proc*) { return vn_io(fp, uio, cr, flags); }

int vn_ioctl(file* fp, u_long com, caddr_t data, proc* p) {
    vnode* vp = fvp(fp);
    switch (com) {
    case FIONREAD: {
        vattr va;
        if (int error = VOP_GETATTR(vp, &va, fp->f_cred, p); error != 0) return error;
        // Never negative past the end, never beyond what an int holds.
        uint64_t left = fp->f_offset >= va.va_size ? 0 : va.va_size - fp->f_offset;
        *reinterpret_cast<int*>(data) = static_cast<int>(min<uint64_t>(left, 0x7fffffff));
        return 0;
    }
    case FIONBIO:
    case FIOASYNC:
        return 0;
    default:
        return ENOTTY;
    }
}

int vn_poll(file*, int events, cred*, proc* p) { return seltrue(nullptr, events, p); }

int vn_statfile(file* fp, stat* sb, proc* p) {
    vattr va;
    if (int error = VOP_GETATTR(fvp(fp), &va, fp->f_cred, p); error != 0) return error;
    sb->st_mode = static_cast<uint16_t>(S_IFREG_MODE | (va.va_mode & 07777));
    sb->st_nlink = 1;
    sb->st_uid = va.va_uid;
    sb->st_gid = va.va_gid;
    sb->st_size = va.va_size;
    sb->st_blksize = static_cast<uint32_t>(va.va_blocksize);
    sb->st_blocks = (va.va_size + sb->st_blksize - 1) / sb->st_blksize;
    return 0;
}

int vn_closefile(file* fp, proc*) {
    vrele(fvp(fp));
    fp->f_data = nullptr;
    return 0;
}

}  // namespace

const fileops vnops = {vn_read, vn_write, vn_ioctl, vn_poll, vn_statfile, vn_closefile};

int vn_rdwr(uio_rw rw, vnode* vp, void* base, int len, off_t offset, uio_seg seg, int ioflg, cred* cr, int* resid,
            proc* p) {
    if (len < 0 || offset < 0) return EINVAL;
    iovec iov = {base, static_cast<size_t>(len)};
    uio auio = {&iov, 1, offset, len, seg, rw, p};
    int error = rw == UIO_READ ? VOP_READ(vp, &auio, ioflg, cr) : VOP_WRITE(vp, &auio, ioflg, cr);
    if (error == EFBIG && auio.uio_resid == len && rw == UIO_WRITE) error = 0;  // nothing fitted: a short write
    if (error != 0) return error;
    if (resid != nullptr)
        *resid = auio.uio_resid;
    else if (auio.uio_resid != 0)
        return EIO;
    return 0;
}

}  // namespace rk
