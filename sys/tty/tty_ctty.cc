// The node "tty": the calling process's controlling terminal, whichever line that is. Every
// operation goes to the terminal's device through the vnode its session keeps; a process
// without one (or whose terminal was revoked) is told so. Process context.
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/fd/uio.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "tty/tty.h"
#include "tty/ttycom.h"
#include "vfs/vnode/vnode.h"

namespace rk {

namespace {

constexpr int CTTY_CDEV_MAJOR = 1;

// The controlling terminal's device, null when the process has none or it was revoked.
specinfo* ctty_dev(proc* p) {
    if (p == nullptr || !(p->p_flag & P_CTTY) || p->p_pgrp == nullptr) return nullptr;
    vnode* vp = proc_session(p)->s_ttyvp;
    if (vp == nullptr || vp->v_type != VCHR || vp->v_rdev == nullptr) return nullptr;
    return devsw(vp->v_rdev) != nullptr ? vp->v_rdev : nullptr;
}

int cttyopen(specinfo*, int flag, int mode, proc* p) {
    specinfo* dev = ctty_dev(p);
    if (dev == nullptr) return ENXIO;
    return devsw(dev)->d_open(dev, flag, mode, p);
}

int cttyread(specinfo*, uio* uio, int flag) {
    specinfo* dev = ctty_dev(uio->uio_procp);
    return dev == nullptr ? EIO : devsw(dev)->d_read(dev, uio, flag);
}

int cttywrite(specinfo*, uio* uio, int flag) {
    specinfo* dev = ctty_dev(uio->uio_procp);
    return dev == nullptr ? EIO : devsw(dev)->d_write(dev, uio, flag);
}

int cttyioctl(specinfo*, u_long cmd, caddr_t data, int flag, proc* p) {
    specinfo* dev = ctty_dev(p);
    if (dev == nullptr) return EIO;
    if (cmd == TIOCSCTTY) return EINVAL;
    if (cmd == TIOCNOTTY) {
        if (proc_session(p)->s_leader == p) return EINVAL;
        p->p_flag &= ~P_CTTY;
        return 0;
    }
    return devsw(dev)->d_ioctl(dev, cmd, data, flag, p);
}

// Without a terminal the descriptor polls ready, so that the next call reports the error.
int cttypoll(specinfo* self, int events, proc* p) {
    specinfo* dev = ctty_dev(p);
    return dev == nullptr ? seltrue(self, events, p) : devsw(dev)->d_poll(dev, events, p);
}

cdevsw ctty_cdevsw = {
    cttyopen, nullclose, cttyread, cttywrite, cttyioctl, cttypoll, nommap, nostrategy,
    "ctty", CTTY_CDEV_MAJOR, nodump, nopsize, D_TTY, -1,
};

void ctty_drvinit(void*) { make_dev(&ctty_cdevsw, 0, UID_ROOT, GID_WHEEL, 0666, "tty"); }
SYSINIT(cttydev, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE + CTTY_CDEV_MAJOR, ctty_drvinit, nullptr);

}  // namespace

}  // namespace rk
