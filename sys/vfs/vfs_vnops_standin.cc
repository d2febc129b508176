// Stand-in for the vnode file operations: waiting for the file-system issue. Open files on
// the stand-in's memory files read and write their bytes at the file's offset (or the
// given one), answer FIONREAD and stat, and are always ready for poll. Process context.
#include "kern/fd/file.h"
#include "kern/fd/filio.h"
#include "kern/fd/select.h"
#include "kern/fd/sys_generic.h"
#include "kern/systm.h"
#include "vfs/stat.h"
#include "vfs/vnode.h"

namespace rk {

namespace {

constexpr uint32_t STANDIN_BLKSIZE = 4096;
constexpr uint16_t S_IFREG_MODE = 0100000;

vnode* fvp(file* fp) { return static_cast<vnode*>(fp->f_data); }

int vn_io(file* fp, uio* uio, int flags) {
    vnode* vp = fvp(fp);
    if (uio->uio_rw == UIO_WRITE && vp->v_capacity == 0) return EROFS;
    off_t off = (flags & FOF_OFFSET) ? uio->uio_offset : static_cast<off_t>(fp->f_offset);
    if (uio->uio_rw == UIO_WRITE && (fp->f_flag & FAPPEND)) off = vp->v_size;
    uint32_t limit = uio->uio_rw == UIO_READ ? vp->v_size : vp->v_capacity;
    if (off < 0) return EINVAL;
    uint32_t n = off >= limit ? 0 : static_cast<uint32_t>(min<uint64_t>(static_cast<uint32_t>(uio->uio_resid), limit - off));
    if (n == 0 && uio->uio_rw == UIO_WRITE && uio->uio_resid > 0) return EFBIG;
    int before = uio->uio_resid;
    int error = uiomove(vp->v_bytes + off, static_cast<int>(n), uio);
    off += before - uio->uio_resid;
    if (uio->uio_rw == UIO_WRITE) vp->v_size = max<uint32_t>(vp->v_size, static_cast<uint32_t>(off));
    if ((flags & FOF_OFFSET) == 0) fp->f_offset = static_cast<uint64_t>(off);
    return error;
}

int vn_read(file* fp, uio* uio, cred*, int flags, proc*) { return vn_io(fp, uio, flags); }
int vn_write(file* fp, uio* uio, cred*, int flags, proc*) { return vn_io(fp, uio, flags); }

int vn_ioctl(file* fp, u_long com, caddr_t data, proc*) {
    vnode* vp = fvp(fp);
    switch (com) {
    case FIONREAD:
        *reinterpret_cast<int*>(data) =
            fp->f_offset >= vp->v_size ? 0 : static_cast<int>(vp->v_size - fp->f_offset);
        return 0;
    case FIONBIO:
    case FIOASYNC:
        return 0;
    default:
        return ENOTTY;
    }
}

int vn_poll(file*, int events, cred*, proc* p) { return seltrue(nullptr, events, p); }

int vn_statfile(file* fp, stat* sb, proc*) {
    vnode* vp = fvp(fp);
    sb->st_mode = static_cast<uint16_t>(S_IFREG_MODE | (vp->v_mode & 07777));
    sb->st_nlink = 1;
    sb->st_uid = vp->v_uid;
    sb->st_gid = vp->v_gid;
    sb->st_size = vp->v_size;
    sb->st_blksize = STANDIN_BLKSIZE;
    sb->st_blocks = (vp->v_size + STANDIN_BLKSIZE - 1) / STANDIN_BLKSIZE;
    return 0;
}

int vn_closefile(file* fp, proc*) {
    vrele(fvp(fp));
    fp->f_data = nullptr;
    return 0;
}

}  // namespace

const fileops vnops = {vn_read, vn_write, vn_ioctl, vn_poll, vn_statfile, vn_closefile};

}  // namespace rk
