// Stand-in: waits for the special-device vnodes and the device file system serving /dev. The
// root stand-in's device nodes have no device operations of their own: their open files go
// straight to the device's switch for reads, writes, ioctls and polls. Process context.
#include "kern/conf.h"
#include "kern/errno.h"
#include "kern/fd/file.h"
#include "kern/fd/filio.h"
#include "kern/fd/sys_generic.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/stat.h"
#include "vfs/vfs_open.h"
#include "vfs/vnode.h"

namespace rk {

namespace {

constexpr uint16_t S_IFCHR_MODE = 0020000;
constexpr int ALLPERMS = 07777;
constexpr uint32_t DEV_BLKSIZE = 4096;

vnode* fvp(file* fp) { return static_cast<vnode*>(fp->f_data); }

int ioflags(const file* fp) { return (fp->f_flag & FNONBLOCK) ? IO_NDELAY : 0; }

// A revoked device's vnode is dead: its operations answer for the gone device.
specinfo* live_dev(vnode* vp) { return vp->v_type == VCHR ? vp->v_rdev : nullptr; }

// The file's offset moves with the transfer (a disk reads where the last read ended).
int dev_rw(file* fp, uio* uio, cred* cr, int flags, proc*) {
    vnode* vp = fvp(fp);
    specinfo* dev = live_dev(vp);
    if (dev == nullptr)
        return uio->uio_rw == UIO_READ ? VOP_READ(vp, uio, ioflags(fp), cr) : VOP_WRITE(vp, uio, ioflags(fp), cr);
    cdevsw* sw = devsw(dev);
    if (sw == nullptr) return ENXIO;
    if ((flags & FOF_OFFSET) == 0) uio->uio_offset = static_cast<off_t>(fp->f_offset);
    int error = uio->uio_rw == UIO_READ ? sw->d_read(dev, uio, ioflags(fp)) : sw->d_write(dev, uio, ioflags(fp));
    if ((flags & FOF_OFFSET) == 0) fp->f_offset = static_cast<uint64_t>(uio->uio_offset);
    return error;
}

// A terminal that becomes the controlling terminal is kept by the session through this vnode.
int dev_ioctl(file* fp, u_long com, caddr_t data, proc* p) {
    vnode* vp = fvp(fp);
    specinfo* dev = live_dev(vp);
    if (dev == nullptr) return VOP_IOCTL(vp, com, data, fp->f_flag, fp->f_cred, p);
    cdevsw* sw = devsw(dev);
    if (sw == nullptr) return ENXIO;
    int error = sw->d_ioctl(dev, com, data, fp->f_flag, p);
    if (error == 0 && com == TIOCSCTTY) vn_set_ctty(vp, p);
    return error;
}

int dev_poll(file* fp, int events, cred* cr, proc* p) {
    vnode* vp = fvp(fp);
    specinfo* dev = live_dev(vp);
    if (dev == nullptr) return VOP_POLL(vp, events, cr, p);
    cdevsw* sw = devsw(dev);
    return sw != nullptr ? sw->d_poll(dev, events, p) : 0;
}

int dev_stat(file* fp, stat* sb, proc* p) {
    vnode* vp = fvp(fp);
    vattr va;
    if (int error = VOP_GETATTR(vp, &va, fp->f_cred, p); error != 0) return error;
    *sb = stat{};
    sb->st_mode = static_cast<uint16_t>(S_IFCHR_MODE | (va.va_mode & ALLPERMS));
    sb->st_nlink = 1;
    sb->st_uid = va.va_uid;
    sb->st_gid = va.va_gid;
    sb->st_rdev = vp->v_rdev != nullptr ? dev2udev(vp->v_rdev) : NOUDEV;
    sb->st_blksize = DEV_BLKSIZE;
    return 0;
}

int dev_close(file* fp, proc* p) {
    vnode* vp = fvp(fp);
    fp->f_data = nullptr;
    return vn_close(vp, fp->f_flag, fp->f_cred, p);
}

const fileops devnode_fileops = {dev_rw, dev_rw, dev_ioctl, dev_poll, dev_stat, dev_close};

}  // namespace

const fileops* devnode_fileops_standin(const vnode* vp) {
    return vp->v_type == VCHR && vp->v_tag == VT_MFS ? &devnode_fileops : nullptr;
}

}  // namespace rk
