// Console switch: kernel output goes to the console driver in cn_tab; the "console" node
// passes opens, reads, writes, ioctls and polls on to the console's own terminal device.
// The polled routines run in any context; the node's entries in process context.
#include "tty/cons.h"

#include "kern/conf.h"
#include "kern/kernel.h"
#include "kern/systm.h"
#include "kern/proc/ucred.h"
#include "kern/fd/uio.h"
#include "tty/tty.h"

namespace rk {

consdev* cn_tab;
tty* constty;

namespace {

// The console device's own open and close while the node stands in front of them; null
// open: not interposed.
d_open_t cn_phys_open;
d_close_t cn_phys_close;
bool cn_is_open;            // through the node
bool cn_phys_is_open;       // the console device itself
int cn_phys_opening;        // inside the device's own open

bool interposed() { return cn_tab != nullptr && cn_phys_open != nullptr; }

bool is_console_device(specinfo* dev) { return major(dev) == major(cn_tab->cn_dev); }

// Where the node's output goes: the redirected terminal, else the console device.
specinfo* write_target() {
    if (constty != nullptr) {
        specinfo* dev = udev2dev(constty->t_dev, UDEV_CHR);
        if (dev != NODEV && devsw(dev) != nullptr) return dev;
    }
    return cn_tab->cn_dev;
}

}  // namespace

void cninit() {
    if (cn_tab != nullptr && cn_tab->cn_init != nullptr) cn_tab->cn_init(cn_tab);
}

void cnputc(int c) {
    if (cn_tab == nullptr) return;
    if (c == '\n') cn_tab->cn_putc(cn_tab, '\r');
    cn_tab->cn_putc(cn_tab, c);
}

int cncheckc() { return cn_tab != nullptr && cn_tab->cn_getc != nullptr ? cn_tab->cn_getc(cn_tab) : -1; }

int cngetc() {
    if (cn_tab == nullptr || cn_tab->cn_getc == nullptr) return -1;
    for (;;) {
        int c = cn_tab->cn_getc(cn_tab);
        if (c != -1) return c;
    }
}

void cninit_finish() {
    if (cn_tab == nullptr || cn_tab->cn_dev == nullptr || cn_phys_open != nullptr) return;
    cdevsw* sw = devsw(cn_tab->cn_dev);
    if (sw == nullptr) return;
    cn_phys_open = sw->d_open;
    cn_phys_close = sw->d_close;
    sw->d_open = cn_cdevsw.d_open;
    sw->d_close = cn_cdevsw.d_close;
}

void cnuninit() {
    if (!interposed()) return;
    cdevsw* sw = devsw(cn_tab->cn_dev);
    sw->d_open = cn_phys_open;
    sw->d_close = cn_phys_close;
    cn_phys_open = nullptr;
    cn_phys_close = nullptr;
}

static int cnopen(specinfo* dev, int flags, int mode, proc* p) {
    if (!interposed()) return 0;
    specinfo* phys = is_console_device(dev) ? dev : cn_tab->cn_dev;
    cn_phys_opening++;
    int error = cn_phys_open(phys, flags, mode, p);
    cn_phys_opening--;
    if (error != 0) {
        if (!cn_phys_is_open && !cn_is_open) (void)cn_phys_close(dev, flags, mode, p);
        return error;
    }
    if (phys == dev) {
        cn_phys_is_open = true;
    } else {
        cn_is_open = true;
        dev->si_un.tty.si_tty = phys->si_un.tty.si_tty;
    }
    return 0;
}

// The device is really closed only when neither it nor the node is open.
static int cnclose(specinfo* dev, int flags, int mode, proc* p) {
    if (!interposed()) return 0;
    if (is_console_device(dev)) {
        cn_phys_is_open = false;
        if (cn_is_open) {
            if (tty* tp = dev->si_un.tty.si_tty; tp != nullptr) {
                tp->t_session = nullptr;
                tp->t_pgrp = nullptr;
            }
            return 0;
        }
    } else {
        cn_is_open = false;
        if (cn_phys_is_open) return 0;
        dev = cn_tab->cn_dev;
    }
    return cn_phys_opening == 0 ? cn_phys_close(dev, flags, mode, p) : 0;
}

static int cnread(specinfo*, uio* uio, int flags) {
    if (!interposed()) return 0;
    specinfo* dev = cn_tab->cn_dev;
    return devsw(dev)->d_read(dev, uio, flags);
}

// The text also goes to the message buffer, from a copy of the request.
static int cnwrite(specinfo*, uio* uio, int flags) {
    if (!interposed()) {
        uio->uio_resid = 0;
        return 0;
    }
    specinfo* dev = write_target();
    log_console(uio);
    return devsw(dev)->d_write(dev, uio, flags);
}

static int cnioctl(specinfo*, u_long cmd, caddr_t data, int flags, proc* p) {
    if (!interposed()) return 0;
    if (cmd == TIOCCONS && constty != nullptr) {
        if (int error = suser(p); error != 0) return error;
        constty = nullptr;
        return 0;
    }
    specinfo* dev = cn_tab->cn_dev;
    return devsw(dev)->d_ioctl(dev, cmd, data, flags, p);
}

static int cnpoll(specinfo*, int events, proc* p) {
    if (!interposed()) return 1;
    specinfo* dev = cn_tab->cn_dev;
    return devsw(dev)->d_poll(dev, events, p);
}

cdevsw cn_cdevsw = {
    cnopen, cnclose, cnread, cnwrite, cnioctl, cnpoll, nommap, nostrategy,
    "console", CONS_CDEV_MAJOR, nodump, nopsize, D_TTY, -1,
};

static void cn_drvinit(void*) { make_dev(&cn_cdevsw, 0, UID_ROOT, GID_WHEEL, 0700, "console"); }
SYSINIT(cndev, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE + CONS_CDEV_MAJOR, cn_drvinit, nullptr);

}  // namespace rk
