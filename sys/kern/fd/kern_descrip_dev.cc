// The /dev/fd device: opening /dev/fd/N duplicates descriptor N. The open routine only
// records N and fails with ENODEV; the open path then calls dupfdopen to finish. Process
// context.
#include "kern/conf/conf.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"

namespace rk {

constexpr int FD_CDEV_MAJOR = 22;
constexpr int FD_MINORS = 64;

static int fdopen(specinfo* dev, int, int, proc* p) {
    // The open path reads this sideways descriptor when the error comes back.
    p->p_dupfd = minor(dev);
    return ENODEV;
}

cdevsw fildesc_cdevsw = {
    fdopen, noclose, noread, nowrite, noioctl, seltrue, nommap, nostrategy,
    "FD", FD_CDEV_MAJOR, nodump, nopsize, 0, -1,
};

// A file that sat in slot indx before is dropped; the marks follow the new contents.
static int dupfd_share(proc* p, filedesc* fdp, int indx, int dfd, int mode, file* wfp) {
    // The new descriptor may not grant more than the existing file allows.
    if (((mode & (FREAD | FWRITE)) | wfp->f_flag) != wfp->f_flag) return EACCES;
    file* fp = fdp->fd_ofiles[indx];
    fdp->fd_ofiles[indx] = wfp;
    fdp->fd_ofileflags[indx] = fdp->fd_ofileflags[dfd];
    fhold(wfp);
    if (indx > fdp->fd_lastfile) fdp->fd_lastfile = static_cast<uint16_t>(indx);
    if (fp != nullptr) (void)fdrop(fp, p);
    return 0;
}

static int dupfd_move(proc* p, filedesc* fdp, int indx, int dfd) {
    file* fp = fdp->fd_ofiles[indx];
    fdp->fd_ofiles[indx] = fdp->fd_ofiles[dfd];
    fdp->fd_ofileflags[indx] = fdp->fd_ofileflags[dfd];
    fdp->fd_ofiles[dfd] = nullptr;
    fdp->fd_ofileflags[dfd] = 0;
    if (fp != nullptr) (void)fdrop(fp, p);
    if (indx > fdp->fd_lastfile) fdp->fd_lastfile = static_cast<uint16_t>(indx);
    fdlastfile_trim(fdp);
    if (dfd < fdp->fd_freefile) fdp->fd_freefile = static_cast<uint16_t>(dfd);
    return 0;
}

int dupfdopen(proc* p, filedesc* fdp, int indx, int dfd, int mode, int error) {
    file* wfp = fd_getfile(fdp, static_cast<uint32_t>(dfd));
    if (wfp == nullptr) return EBADF;
    switch (error) {
    case ENODEV:
        return dupfd_share(p, fdp, indx, dfd, mode, wfp);
    case ENXIO:
        return dupfd_move(p, fdp, indx, dfd);
    default:
        return error;
    }
}

static void fildesc_drvinit(void*) {
    // In the switch table too, so records made by number alone are named after it.
    if (cdevsw_add(&fildesc_cdevsw) != 0) return;
    for (int fd = 0; fd < FD_MINORS; fd++)
        make_dev(&fildesc_cdevsw, fd, UID_BIN, GID_SYS, 0666, "fd/%d", fd);
    make_dev(&fildesc_cdevsw, 0, UID_ROOT, GID_WHEEL, 0666, "stdin");
    make_dev(&fildesc_cdevsw, 1, UID_ROOT, GID_WHEEL, 0666, "stdout");
    make_dev(&fildesc_cdevsw, 2, UID_ROOT, GID_WHEEL, 0666, "stderr");
}
SYSINIT(fildescdev, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE + FD_CDEV_MAJOR, fildesc_drvinit, nullptr);

}  // namespace rk
