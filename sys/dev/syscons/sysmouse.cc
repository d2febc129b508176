// The sysmouse device: a terminal that one reader opens to get every console mouse event as
// a standard mouse byte stream (five bytes a packet at level 0, eight at level 1).
#include "dev/syscons/scmouse.h"

#include "dev/atkbdc/psm.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "tty/tty.h"

namespace rk {

namespace {

constexpr int SC_MOUSE = 128, SM_MAJOR = 12;
constexpr int MOUSE_SYS_PACKETSIZE = 5, MOUSE_SYS_PACKETSIZE1 = 8;
constexpr int MOUSE_IF_SYSMOUSE = 4;

int mouse_level;
mousestatus mouse_status;
tty* sysmouse_tty;

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The motion gathered until a reader takes the status: held at the ends of an int.
int add_motion(int sum, int d) {
    int64_t v = int64_t{sum} + d;
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int>(v);
}

void smstart(tty* tp) {
    SplGuard s(spltty);
    if (!(tp->t_state & (TS_TIMEOUT | TS_BUSY | TS_TTSTOP))) {
        tp->t_state |= TS_BUSY;
        uint8_t buf[128];
        while (tp->t_outq.c_cc > 0) (void)q_to_b(&tp->t_outq, buf, sizeof(buf));
        tp->t_state &= ~TS_BUSY;
    }
    ttwwakeup(tp);
}

int smparam(tty* tp, termios* t) {
    tp->t_termios.c_ispeed = t->c_ispeed;
    tp->t_termios.c_ospeed = t->c_ospeed;
    tp->t_termios.c_cflag = t->c_cflag;
    return 0;
}

int smopen(specinfo* dev, int, int, proc* p) {
    if (minor(dev) != SC_MOUSE) return ENXIO;
    tty* tp = dev->si_un.tty.si_tty = ttymalloc(dev->si_un.tty.si_tty);
    if (tp == nullptr) return ENXIO;
    if (!(tp->t_state & TS_ISOPEN)) {
        sysmouse_tty = tp;
        tp->t_oproc = smstart;
        tp->t_param = smparam;
        tp->t_stop = nottystop;
        tp->t_dev = dev2udev(dev);
        ttychars(tp);
        tp->t_termios.c_iflag = 0x6b02;
        tp->t_termios.c_oflag = 0x3;
        tp->t_termios.c_cflag = 0x4b00;
        tp->t_termios.c_lflag = 0x5cb;
        tp->t_termios.c_ispeed = tp->t_termios.c_ospeed = 9600;
        (void)smparam(tp, &tp->t_termios);
        (void)linesw[tp->t_line].l_modem(tp, 1);
    } else if ((tp->t_state & TS_XCLUDE) && suser(p) != 0) {
        return EBUSY;
    }
    return linesw[tp->t_line].l_open(dev, tp);
}

int smclose(specinfo* dev, int flag, int, proc*) {
    tty* tp = dev->si_un.tty.si_tty;
    if (tp == nullptr) return 0;
    SplGuard s(spltty);
    mouse_level = 0;
    (void)linesw[tp->t_line].l_close(tp, flag);
    (void)ttyclose(tp);
    return 0;
}

int smread(specinfo* dev, uio* uio, int flag) { return ttyread(dev, uio, flag); }

int smioctl(specinfo* dev, u_long cmd, caddr_t data, int flag, proc* p) {
    tty* tp = dev->si_un.tty.si_tty;
    int* ip = reinterpret_cast<int*>(data);
    switch (cmd) {
    case MOUSE_GETLEVEL: *ip = mouse_level; return 0;
    case MOUSE_SETLEVEL:
        if (*ip < 0 || *ip > 1) return EINVAL;
        mouse_level = *ip;
        return 0;
    case MOUSE_GETHWINFO: {
        auto* hw = reinterpret_cast<mousehw*>(data);
        *hw = mousehw{10, MOUSE_IF_SYSMOUSE, 0, 0, 0};
        return 0;
    }
    case MOUSE_GETSTATUS: {
        SplGuard s(spltty);
        *reinterpret_cast<mousestatus*>(data) = mouse_status;
        mouse_status.flags = 0;
        mouse_status.obutton = mouse_status.button;
        mouse_status.dx = mouse_status.dy = mouse_status.dz = 0;
        return 0;
    }
    case MOUSE_GETMODE: {
        auto* m = reinterpret_cast<mousemode*>(data);
        *m = mousemode{};
        m->rate = -1;
        m->resolution = -1;
        m->accelfactor = 0;
        m->level = mouse_level;
        m->syncmask[0] = 0xf8;
        m->syncmask[1] = 0x80;
        if (mouse_level == 0) {
            m->protocol = 1;  // MouseSystems
            m->packetsize = MOUSE_SYS_PACKETSIZE;
        } else if (mouse_level == 1) {
            m->protocol = MOUSE_PROTO_SYSMOUSE;
            m->packetsize = MOUSE_SYS_PACKETSIZE1;
        }
        return 0;
    }
    case MOUSE_SETMODE: {
        int level = reinterpret_cast<mousemode*>(data)->level;
        if (level == -1) return 0;
        if (level < 0 || level > 1) return EINVAL;
        mouse_level = level;
        return 0;
    }
    case MOUSE_READSTATE:
    case MOUSE_READDATA: return ENODEV;
    default: break;
    }
    if (tp == nullptr) return ENOTTY;
    int error = linesw[tp->t_line].l_ioctl(tp, cmd, data, flag, p);
    if (error != ENOIOCTL) return error;
    error = ttioctl(tp, cmd, data, flag);
    return error != ENOIOCTL ? error : ENOTTY;
}

int smpoll(specinfo* dev, int events, proc* p) { return ttypoll(dev, events, p); }

cdevsw sm_cdevsw = {
    smopen, smclose, smread, nowrite, smioctl, smpoll, nommap, nostrategy,
    "sysmouse", SM_MAJOR, nodump, nopsize, D_TTY, -1,
};

void sm_attach_mouse(void*) {
    (void)make_dev(&sm_cdevsw, SC_MOUSE, UID_ROOT, GID_WHEEL, 0600, "sysmouse");
}
SYSINIT(sysmouse, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE, sm_attach_mouse, nullptr);

}  // namespace

int sysmouse_packet(uint8_t* buf, int level, int buttons, int dx, int dy, int dz) {
    constexpr uint8_t butmap[8] = {7, 3, 5, 1, 6, 2, 4, 0};
    buf[0] = static_cast<uint8_t>(0x80 | butmap[buttons & 7]);
    dx = clamp(dx, -256, 255);
    // Clamped after the sign change: 256 would not fit the two halves.
    int v = clamp(-dy, -256, 255);
    buf[1] = static_cast<uint8_t>(dx >> 1);
    buf[3] = static_cast<uint8_t>(dx - (dx >> 1));
    buf[2] = static_cast<uint8_t>(v >> 1);
    buf[4] = static_cast<uint8_t>(v - (v >> 1));
    if (level < 1) return MOUSE_SYS_PACKETSIZE;
    dz = clamp(dz, -128, 127);
    buf[5] = static_cast<uint8_t>((dz >> 1) & 0x7f);
    buf[6] = static_cast<uint8_t>((dz - (dz >> 1)) & 0x7f);
    buf[7] = static_cast<uint8_t>((~buttons >> 3) & 0x7f);
    return MOUSE_SYS_PACKETSIZE1;
}

int sysmouse_event(const mouse_info* info) {
    int x = 0, y = 0, z = 0;
    mouse_status.obutton = mouse_status.button;
    switch (info->operation) {
    case MOUSE_ACTION:
        mouse_status.button = info->u.data.buttons;
        [[fallthrough]];
    case MOUSE_MOTION_EVENT:
        x = info->u.data.x;
        y = info->u.data.y;
        z = info->u.data.z;
        break;
    case MOUSE_BUTTON_EVENT:
        if (info->u.event.value > 0) mouse_status.button |= info->u.event.id;
        else mouse_status.button &= ~info->u.event.id;
        break;
    default: return 0;
    }
    mouse_status.dx = add_motion(mouse_status.dx, x);
    mouse_status.dy = add_motion(mouse_status.dy, y);
    mouse_status.dz = add_motion(mouse_status.dz, z);
    mouse_status.flags |= ((x || y || z) ? MOUSE_POSCHANGED : 0) | (mouse_status.obutton ^ mouse_status.button);
    if (mouse_status.flags == 0) return 0;
    tty* tp = sysmouse_tty;
    if (tp != nullptr && (tp->t_state & TS_ISOPEN)) {
        uint8_t buf[MOUSE_SYS_PACKETSIZE1];
        int n = sysmouse_packet(buf, mouse_level, mouse_status.button, x, y, z);
        for (int i = 0; i < n; i++) (void)linesw[tp->t_line].l_rint(buf[i], tp);
    }
    return mouse_status.flags;
}

}  // namespace rk
