// Console switch: kernel output goes to the console driver in cn_tab; the "console" node
// passes opens, reads, writes, ioctls and polls on to the console's own terminal device.
// The polled routines run in any context; the node's entries in process context.
#include "tty/cons.h"

#include "kern/conf/conf.h"
#include "kern/kernel.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/sysctl/sysctl.h"
#include "tty/tty.h"

SET_DECLARE(cons_set);

namespace rk {

consdev* cn_tab;
int cn_mute;
int cons_unavail;
tty* constty;
consdev* cn_followers[CN_MAX_FOLLOWERS];
int cn_nfollowers;

namespace {

constexpr uint32_t MUTE_MASK = RB_MUTE | RB_SINGLE | RB_VERBOSE | RB_ASKNAME | RB_CONFIG;

// The console device's own open and close while the node stands in front of them; null
// open: not interposed.
d_open_t cn_phys_open;
d_close_t cn_phys_close;
bool cn_is_open;            // through the node
bool cn_phys_is_open;       // the console device itself
int cn_phys_opening;        // inside the device's own open
int cn_open_flags, cn_open_mode;  // of the last open through the node
udev_t cn_udev = NOUDEV;    // the console device's number, exported
int cn_db_depth;            // debugger entries
specinfo* cn_node;          // the "console" node
bool cn_node_muted_open;    // the node was open when the console was muted

bool interposed() { return cn_tab != nullptr && cn_phys_open != nullptr; }

bool is_console_device(specinfo* dev) { return major(dev) == major(cn_tab->cn_dev); }

// The interposed entries are the whole driver's: its other units are not the console and
// open and close as they would without it.
bool other_unit(specinfo* dev) { return is_console_device(dev) && dev != cn_tab->cn_dev; }

// Where the node's output goes: the redirected terminal, else the console device.
specinfo* write_target() {
    if (constty != nullptr) {
        specinfo* dev = udev2dev(constty->t_dev, UDEV_CHR);
        if (dev != NODEV && devsw(dev) != nullptr) return dev;
    }
    return cn_tab->cn_dev;
}

}  // namespace

// The screens that show the console beside the chosen driver; a follower that stops being
// usable is ended.
static void choose_followers(consdev* best) {
    consdev* was[CN_MAX_FOLLOWERS];
    int nwas = cn_nfollowers;
    for (int i = 0; i < nwas; i++) was[i] = cn_followers[i];
    cn_nfollowers = 0;
    for (void** e = SET_BEGIN(cons_set); e < SET_LIMIT(cons_set); e++) {
        auto* cn = static_cast<consdev*>(*e);
        if (cn == best || cn->cn_pri <= 0 || cn->cn_write == nullptr || cn_nfollowers == CN_MAX_FOLLOWERS) continue;
        bool already = false;
        for (int i = 0; i < nwas; i++) already = already || was[i] == cn;
        if (!already && cn->cn_init != nullptr) cn->cn_init(cn);
        cn_followers[cn_nfollowers++] = cn;
    }
    for (int i = 0; i < nwas; i++) {
        bool kept = was[i] == best;
        for (int j = 0; j < cn_nfollowers; j++) kept = kept || cn_followers[j] == was[i];
        if (!kept && was[i]->cn_term != nullptr) was[i]->cn_term(was[i]);
    }
}

void cninit() {
    consdev* best = nullptr;
    for (void** e = SET_BEGIN(cons_set); e < SET_LIMIT(cons_set); e++) {
        auto* cn = static_cast<consdev*>(*e);
        if (cn->cn_probe != nullptr) cn->cn_probe(cn);
        if (cn->cn_pri > 0 && (best == nullptr || cn->cn_pri > best->cn_pri)) best = cn;
    }
    cn_mute = (boothowto & MUTE_MASK) == RB_MUTE;
    choose_followers(best);
    if (best != nullptr) {
        if (best->cn_init != nullptr) best->cn_init(best);
        if (cn_tab != nullptr && cn_tab != best && cn_tab->cn_term != nullptr) cn_tab->cn_term(cn_tab);
    } else if (cn_tab != nullptr && cn_tab->cn_term != nullptr) {
        cn_tab->cn_term(cn_tab);
    }
    cn_tab = best;
}

// Muting silences the console for the system, but a debugger that entered through cndbctl
// still talks through it: otherwise a muted console would leave it waiting for a key that
// cngetc can never deliver.
static bool cn_silent() { return cn_tab == nullptr || (cn_mute && cn_db_depth == 0); }

void cnputc(int c) {
    if (cn_silent() || c == 0) return;
    if (c == '\n') cn_tab->cn_putc(cn_tab, '\r');
    cn_tab->cn_putc(cn_tab, c);
    for (int i = 0; i < cn_nfollowers; i++) {
        if (c == '\n') cn_followers[i]->cn_putc(cn_followers[i], '\r');
        cn_followers[i]->cn_putc(cn_followers[i], c);
    }
}

int cncheckc() {
    if (cn_silent() || cn_tab->cn_checkc == nullptr) return -1;
    return cn_tab->cn_checkc(cn_tab);
}

int cngetc() {
    if (cn_silent()) return -1;
    int c;
    if (cn_tab->cn_getc != nullptr) {
        c = cn_tab->cn_getc(cn_tab);
    } else {
        if (cn_tab->cn_checkc == nullptr) return -1;  // a console that cannot read
        while ((c = cn_tab->cn_checkc(cn_tab)) == -1) {}
    }
    return c == '\r' ? '\n' : c;
}

void cndbctl(int on) {
    if (cn_tab == nullptr) return;
    if (on != 0) {
        if (cn_db_depth++ == 0 && cn_tab->cn_dbctl != nullptr) cn_tab->cn_dbctl(cn_tab, 1);
    } else if (cn_db_depth > 0 && --cn_db_depth == 0 && cn_tab->cn_dbctl != nullptr) {
        cn_tab->cn_dbctl(cn_tab, 0);
    }
}

void cninit_finish() {
    if (cn_tab == nullptr || cn_mute || cn_tab->cn_dev == nullptr || cn_phys_open != nullptr) return;
    cdevsw* sw = devsw(cn_tab->cn_dev);
    if (sw == nullptr) return;
    cn_phys_open = sw->d_open;
    cn_phys_close = sw->d_close;
    sw->d_open = cn_cdevsw.d_open;
    sw->d_close = cn_cdevsw.d_close;
    cn_udev = dev2udev(cn_tab->cn_dev);
}

void cnuninit() {
    if (!interposed()) return;
    cdevsw* sw = devsw(cn_tab->cn_dev);
    sw->d_open = cn_phys_open;
    sw->d_close = cn_phys_close;
    cn_phys_open = nullptr;
    cn_phys_close = nullptr;
    cn_udev = NOUDEV;
}

static int cnopen(specinfo* dev, int flags, int mode, proc* p) {
    if (!interposed()) return 0;
    if (other_unit(dev)) return cn_phys_open(dev, flags, mode, p);
    specinfo* phys = is_console_device(dev) ? dev : cn_tab->cn_dev;
    int error = 0;
    if (!cn_mute) {
        cn_phys_opening++;
        error = cn_phys_open(phys, flags, mode, p);
        cn_phys_opening--;
    }
    if (error != 0) {
        if (!cn_phys_is_open && !cn_is_open) (void)cn_phys_close(dev, flags, mode, p);
        return error;
    }
    if (phys == dev) {
        cn_phys_is_open = true;
    } else {
        cn_node = dev;
        cn_is_open = true;
        cn_open_flags = flags;
        cn_open_mode = mode;
        dev->si_un.tty.si_tty = phys->si_un.tty.si_tty;
    }
    return 0;
}

// The device is really closed only when neither it nor the node is open.
static int cnclose(specinfo* dev, int flags, int mode, proc* p) {
    if (!interposed()) {
        if (dev == cn_node) cn_node_muted_open = false;
        return 0;
    }
    if (other_unit(dev)) return cn_phys_close(dev, flags, mode, p);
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

// What a program writes to the console also shows on the following screens, read from the
// request without consuming it (and without allocating: the console must not grow the kernel).
static void cn_follow_write(const uio* uio) {
    if (cn_nfollowers == 0) return;
    char chunk[128];
    int left = uio->uio_resid;
    for (int i = 0; i < uio->uio_iovcnt && left > 0; i++) {
        const iovec& v = uio->uio_iov[i];
        size_t len = v.iov_len < static_cast<size_t>(left) ? v.iov_len : static_cast<size_t>(left);
        for (size_t off = 0; off < len;) {
            size_t n = len - off < sizeof chunk ? len - off : sizeof chunk;
            const char* from = static_cast<const char*>(v.iov_base) + off;
            if (uio->uio_segflg == UIO_SYSSPACE) memcpy(chunk, from, n);
            else if (copyin(from, chunk, n) != 0) return;
            for (int f = 0; f < cn_nfollowers; f++) cn_followers[f]->cn_write(cn_followers[f], chunk, static_cast<int>(n));
            off += n;
        }
        left -= static_cast<int>(len);
    }
}

// The text also goes to the message buffer, from a copy of the request.
static int cnwrite(specinfo*, uio* uio, int flags) {
    if (!interposed()) {
        uio->uio_resid = 0;
        return 0;
    }
    specinfo* dev = write_target();
    log_console(uio);
    if (dev == cn_tab->cn_dev && !cn_mute) cn_follow_write(uio);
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
    if (!interposed() || cn_mute) return 1;
    specinfo* dev = cn_tab->cn_dev;
    return devsw(dev)->d_poll(dev, events, p);
}

cdevsw cn_cdevsw = {
    cnopen, cnclose, cnread, cnwrite, cnioctl, cnpoll, nommap, nostrategy,
    "console", CONS_CDEV_MAJOR, nodump, nopsize, D_TTY, -1,
};

// Muting undoes the interposition, closing the line the node held; unmuting redoes it and
// opens the line again for the node. A failure leaves the old value.
static int sysctl_kern_consmute(SYSCTL_HANDLER_ARGS) {
    int old = cn_mute;
    int value = cn_mute;
    int error = sysctl_handle_int(oidp, &value, 0, req);
    if (error != 0 || req->newptr == nullptr) return error;
    cn_mute = value != 0;
    if (cn_tab == nullptr || cn_mute == old) return 0;
    if (!cn_mute) {
        cninit_finish();
        if (cn_node_muted_open && interposed()) {
            error = cnopen(cn_node, cn_open_flags, cn_open_mode, curproc);
            if (error != 0) cnuninit();
            else cn_node_muted_open = false;
        }
    } else {
        bool node_open = cn_is_open;
        if (node_open && interposed()) error = cnclose(cn_node, cn_open_flags, cn_open_mode, curproc);
        if (error == 0) {
            cnuninit();
            cn_node_muted_open = node_open;
        }
    }
    if (error != 0) cn_mute = old;
    return error;
}
SYSCTL_PROC(_kern, OID_AUTO, consmute, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_kern_consmute, "I");

static int sysctl_machdep_consdev(SYSCTL_HANDLER_ARGS) {
    return SYSCTL_OUT(req, &cn_udev, sizeof cn_udev);
}
SYSCTL_PROC(_machdep, OID_AUTO, consdev, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_machdep_consdev, "T,dev_t");

static void cn_drvinit(void*) { cn_node = make_dev(&cn_cdevsw, 0, UID_ROOT, GID_WHEEL, 0700, "console"); }
SYSINIT(cndev, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE + CONS_CDEV_MAJOR, cn_drvinit, nullptr);

}  // namespace rk
