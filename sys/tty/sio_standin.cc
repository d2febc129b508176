// Stand-in: waits for the serial driver (its interrupt-driven terminals). Until then the
// console port's terminal device "ttyd0" writes through the polled console routine and has
// nothing to read. Process context.
#include "kern/conf.h"
#include "kern/kernel.h"
#include "kern/systm.h"
#include "kern/fd/uio.h"
#include "tty/cons.h"

namespace rk {

namespace {

constexpr int SIO_CDEV_MAJOR = 28;
constexpr int CHUNK = 64;

int sio_standin_write(specinfo*, uio* uio, int) {
    char buf[CHUNK];
    while (uio->uio_resid > 0) {
        int n = min(uio->uio_resid, CHUNK);
        if (int error = uiomove(buf, n, uio); error != 0) return error;
        for (int i = 0; i < n; i++) cnputc(static_cast<unsigned char>(buf[i]));
    }
    return 0;
}

cdevsw sio_standin_cdevsw = {
    nullopen, nullclose, noread, sio_standin_write, noioctl, seltrue, nommap, nostrategy,
    "sio", SIO_CDEV_MAJOR, nodump, nopsize, D_TTY, -1,
};

// The polled console on the first port gets its terminal device, as the driver's probe gives it.
void sio_standin_init(void*) {
    specinfo* dev = make_dev(&sio_standin_cdevsw, 0, UID_ROOT, GID_WHEEL, 0600, "ttyd0");
    if (cn_tab != nullptr && cn_tab->cn_dev == nullptr) cn_tab->cn_dev = dev;
}
SYSINIT(sio_standin, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE + SIO_CDEV_MAJOR, sio_standin_init, nullptr);

}  // namespace

}  // namespace rk
