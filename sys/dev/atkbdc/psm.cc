// The PS/2 mouse driver. Probing talks to the device through the controller with the keyboard
// port held off; the interrupt routine assembles packets, drops those out of sync, decodes the
// model's extras (wheel, extra buttons) and queues the packet rewritten for the open level.
#include "dev/atkbdc/psm.h"

#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/fd/uio.h"
#include "kern/kernel.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr int PSMC_SET_SCALING11 = 0xe6, PSMC_SET_SCALING21 = 0xe7, PSMC_SET_RESOLUTION = 0xe8,
              PSMC_SEND_DEV_STATUS = 0xe9, PSMC_SET_STREAM_MODE = 0xea,
              PSMC_SEND_DEV_DATA = 0xeb, PSMC_SEND_DEV_ID = 0xf2,
              PSMC_SET_SAMPLING_RATE = 0xf3, PSMC_ENABLE_DEV = 0xf4, PSMC_DISABLE_DEV = 0xf5;
constexpr int PSM_KEY_MASK = 0x10;  // keyboard port off, aux port on, interrupts off

constexpr int NPSM = 1;
psm_softc* psm_units[NPSM];

struct model_probe {
    int model;
    uint8_t syncmask;
    int packetsize;
    bool (*probe)(psm_softc* sc);
};

const char* model_name(int model) {
    switch (model) {
    case MOUSE_MODEL_NET: return "NetMouse/NetScroll Optical";
    case MOUSE_MODEL_NETSCROLL: return "NetScroll";
    case MOUSE_MODEL_GLIDEPOINT: return "GlidePoint";
    case MOUSE_MODEL_THINK: return "ThinkingMouse";
    case MOUSE_MODEL_INTELLI: return "IntelliMouse";
    case MOUSE_MODEL_MOUSEMANPLUS: return "MouseMan+";
    case MOUSE_MODEL_VERSAPAD: return "VersaPad";
    case MOUSE_MODEL_EXPLORER: return "IntelliMouse Explorer";
    case MOUSE_MODEL_4D: return "4D Mouse";
    case MOUSE_MODEL_4DPLUS: return "4D+ Mouse";
    case MOUSE_MODEL_GENERIC: return "Generic PS/2 mouse";
    default: return "Unknown";
    }
}

// --- device commands

// The driver's verbosity: raised by one during probe and attach on a verbose boot; above 1
// every device command is traced.
int verbose;
struct VerboseBoot {
    VerboseBoot() { verbose += bootverbose ? 1 : 0; }
    ~VerboseBoot() { verbose -= bootverbose ? 1 : 0; }
};


int get_aux_id(kbdc_state* k) {
    empty_aux_buffer(k, 5);
    int code = send_aux_command(k, PSMC_SEND_DEV_ID);
    if (verbose > 1) log(LOG_DEBUG, "psm: SEND_DEV_ID return code:%04x\n", code);
    if (code != PSM_ACK) return -1;
    int id = read_aux_data(k);  // waits for the id itself (up to 200 ms)
    if (verbose > 1) log(LOG_DEBUG, "psm: device ID: %04x\n", id);
    return id;
}

int get_mouse_status(kbdc_state* k, int* status, int flag, int len) {
    empty_aux_buffer(k, 5);
    int code = send_aux_command(k, flag ? PSMC_SEND_DEV_DATA : PSMC_SEND_DEV_STATUS);
    if (verbose > 1) log(LOG_DEBUG, "psm: SEND_AUX_DEV_%s return code:%04x\n", flag ? "DATA" : "STATUS", code);
    if (code != PSM_ACK) return 0;
    int i = 0;
    for (; i < len; i++) {
        status[i] = read_aux_data(k);
        if (status[i] < 0) break;
    }
    if (verbose > 0 && i >= 3)
        log(LOG_DEBUG, "psm: %s %02x %02x %02x\n", flag ? "data" : "status", status[0], status[1], status[2]);
    return i;
}

int set_mouse_sampling_rate(kbdc_state* k, int rate) {
    int code = send_aux_command_and_data(k, PSMC_SET_SAMPLING_RATE, rate);
    if (verbose > 1) log(LOG_DEBUG, "psm: SET_SAMPLING_RATE (%d) %04x\n", rate, code);
    return code == PSM_ACK ? rate : -1;
}
int set_mouse_resolution(kbdc_state* k, int res) {
    int code = send_aux_command_and_data(k, PSMC_SET_RESOLUTION, res);
    if (verbose > 1) log(LOG_DEBUG, "psm: SET_RESOLUTION (%d) %04x\n", res, code);
    return code == PSM_ACK ? res : -1;
}
bool set_mouse_scaling(kbdc_state* k, int scale) {
    int code = send_aux_command(k, scale == 2 ? PSMC_SET_SCALING21 : PSMC_SET_SCALING11);
    if (verbose > 1) log(LOG_DEBUG, "psm: SET_SCALING%s return code:%04x\n", scale == 2 ? "21" : "11", code);
    return code == PSM_ACK;
}
bool set_mouse_scaling11(kbdc_state* k) { return set_mouse_scaling(k, 1); }
bool set_mouse_mode(kbdc_state* k) {
    int code = send_aux_command(k, PSMC_SET_STREAM_MODE);
    if (verbose > 1) log(LOG_DEBUG, "psm: SET_STREAM_MODE return code:%04x\n", code);
    return code == PSM_ACK;
}
bool enable_aux_dev(kbdc_state* k) {
    int code = send_aux_command(k, PSMC_ENABLE_DEV);
    if (verbose > 1) log(LOG_DEBUG, "psm: ENABLE_DEV return code:%04x\n", code);
    return code == PSM_ACK;
}
bool disable_aux_dev(kbdc_state* k) {
    int code = send_aux_command(k, PSMC_DISABLE_DEV);
    if (verbose > 1) log(LOG_DEBUG, "psm: DISABLE_DEV return code:%04x\n", code);
    return code == PSM_ACK;
}

int get_mouse_buttons(kbdc_state* k) {
    int status[3];
    if (set_mouse_resolution(k, 0) == 0 && set_mouse_scaling11(k) && set_mouse_scaling11(k) &&
        set_mouse_scaling11(k) && get_mouse_status(k, status, 0, 3) >= 3 && status[1] != 0)
        return status[1];
    return 2;
}

void recover_from_error(kbdc_state* k) {
    empty_both_buffers(k, 10);
    if (!test_controller(k)) log(LOG_ERR, "psm: keyboard controller failed.\n");
    if (test_kbd_port(k) != 0 && verbose) log(LOG_ERR, "psm: keyboard port failed.\n");
}

void restore_controller(kbdc_state* k, int command_byte) {
    empty_both_buffers(k, 10);
    if (!set_controller_command_byte(k, 0xff, command_byte))
        log(LOG_ERR, "psm: failed to restore the keyboard controller command byte.\n");
    empty_both_buffers(k, 10);
}

// The knock most vendors answer in the status bytes: a resolution, a scaling three times, a status.
bool mouse_id_proc1(kbdc_state* k, int res, int scale, int* status) {
    if (set_mouse_resolution(k, res) != res) return false;
    for (int i = 0; i < 3; i++)
        if (!set_mouse_scaling(k, scale)) return false;
    return get_mouse_status(k, status, 0, 3) >= 3;
}

// --- model probes

bool enable_gmouse(psm_softc* sc) {
    int status[3];
    return mouse_id_proc1(sc->kbdc, 3, 1, status) && status[1] == '3' && status[2] == 'U';
}

bool enable_groller(psm_softc* sc) {
    int status[3];
    if (!mouse_id_proc1(sc->kbdc, 3, 1, status) || status[1] != '3' || status[2] != 'D') return false;
    sc->hw.buttons = 4;
    return true;
}

// A PS2++ packet: the marker bits, the check nibble in byte 2 echoing byte 3's low bits.
bool is_ps2pp(int b1, int b2, int b3) {
    return (b1 & 0x48) == 0x48 && (b2 & 0xc3) == 0xc2 && (((b3 & 0x03) << 2) | 0x02) == (b2 & 0x0f);
}
int ps2pp_type(int b1, int b2) { return ((b1 & 0x30) >> 2) | ((b2 & 0x30) >> 4); }

bool enable_mmanplus(psm_softc* sc) {
    static const int steps[] = {-1, 0, 3, 2, 1, -1, 3, 1, 2, 3};
    for (int r : steps) {
        if (r < 0 ? !set_mouse_scaling(sc->kbdc, 1) : set_mouse_resolution(sc->kbdc, r) != r) return false;
    }
    int data[3];
    if (get_mouse_status(sc->kbdc, data, 1, 3) < 3) return false;
    if (!is_ps2pp(data[0], data[1], data[2]) || ps2pp_type(data[0], data[1]) != 0) return false;
    sc->hw.hwid |= data[2] << 8;
    return true;
}

bool rates_then_id(psm_softc* sc, const int* rates, int n, int id) {
    for (int i = 0; i < n; i++)
        if (set_mouse_sampling_rate(sc->kbdc, rates[i]) != rates[i]) return false;
    int got = get_aux_id(sc->kbdc);
    if (got != id) return false;
    sc->hw.hwid = got;
    return true;
}

bool enable_msexplorer(psm_softc* sc) {
    static const int rates[] = {200, 200, 80};
    if (!rates_then_id(sc, rates, 3, 4)) return false;
    sc->hw.buttons = 5;
    return true;
}
bool enable_4dmouse(psm_softc* sc) {
    static const int rates[] = {200, 100, 80, 60, 40, 20};
    if (!rates_then_id(sc, rates, 6, 6)) return false;
    sc->hw.buttons = 3;
    return true;
}
bool enable_4dplus(psm_softc* sc) {
    if (get_aux_id(sc->kbdc) != 8) return false;
    sc->hw.hwid = 8;
    sc->hw.buttons = 4;
    return true;
}
bool enable_msintelli(psm_softc* sc) {
    static const int rates[] = {200, 100, 80};
    if (!rates_then_id(sc, rates, 3, 3)) return false;
    sc->hw.buttons = 3;
    return true;
}

bool enable_aglide(psm_softc* sc) {
    int status[3];
    if (set_mouse_sampling_rate(sc->kbdc, 100) != 100) return false;
    return mouse_id_proc1(sc->kbdc, 0, 2, status) && status[1] != 0 && status[2] != 100;
}

bool enable_kmouse(psm_softc* sc) {
    static const int rates[] = {20, 60, 40, 20, 20, 60, 40, 20, 20};
    kbdc_state* k = sc->kbdc;
    int id1 = get_aux_id(k);
    (void)set_mouse_sampling_rate(k, 10);
    int id2 = get_aux_id(k);
    if (id1 == id2 || id2 != 2) return false;
    if (set_mouse_resolution(k, 0) != 0) return false;
    for (int r : rates)
        if (set_mouse_sampling_rate(k, r) != r) return false;
    int status[3];
    bool found = get_mouse_status(k, status, 0, 3) >= 3 && status[1] != 0 && status[2] != 20;
    if (found) {
        (void)disable_aux_dev(k);
        empty_aux_buffer(k, 5);
    }
    return found;
}

bool enable_versapad(psm_softc* sc) {
    kbdc_state* k = sc->kbdc;
    (void)set_mouse_resolution(k, 2);
    (void)set_mouse_sampling_rate(k, 100);
    for (int i = 0; i < 4; i++)
        if (!set_mouse_scaling(k, 1)) return false;
    int status[3];
    if (get_mouse_status(k, status, 0, 3) < 3 || status[2] != 10 || status[1] != 0) return false;
    (void)set_mouse_scaling(k, 1);
    sc->config |= PSM_CONFIG_HOOKRESUME | PSM_CONFIG_INITAFTERSUSPEND;
    return true;
}

const model_probe vendortype[] = {
    {MOUSE_MODEL_NET, 0x08, 4, enable_gmouse},
    {MOUSE_MODEL_NETSCROLL, 0xc8, 6, enable_groller},
    {MOUSE_MODEL_MOUSEMANPLUS, 0x08, 3, enable_mmanplus},
    {MOUSE_MODEL_EXPLORER, 0x08, 4, enable_msexplorer},
    {MOUSE_MODEL_4D, 0x08, 3, enable_4dmouse},
    {MOUSE_MODEL_4DPLUS, 0xc8, 3, enable_4dplus},
    {MOUSE_MODEL_INTELLI, 0x08, 4, enable_msintelli},
    {MOUSE_MODEL_GLIDEPOINT, 0xc0, 3, enable_aglide},
    {MOUSE_MODEL_THINK, 0x80, 3, enable_kmouse},
    {MOUSE_MODEL_VERSAPAD, 0xe8, 6, enable_versapad},
    {MOUSE_MODEL_GENERIC, 0xc0, 3, nullptr},
};

// --- the byte stream

constexpr uint8_t butmapps2[8] = {0, 1, 4, 5, 2, 3, 6, 7};  // PS/2 bits to button values
constexpr uint8_t butmap[8] = {0, 1, 4, 5, 2, 3, 6, 7};     // button values back to PS/2 bits
constexpr uint8_t butmap_sysmouse[8] = {7, 3, 5, 1, 6, 2, 4, 0};

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Rewrites the packet for levels 0 and 1; returns its new length.
int tame_mouse(psm_softc* sc, const mousestatus& st, uint8_t* buf) {
    if (sc->mode.level == 2) return sc->inputbytes;
    int dx = clamp(st.dx, -256, 255), dy = clamp(st.dy, -256, 255);
    if (sc->mode.level == 0) {
        int b = st.button;
        if (b & MOUSE_BUTTON4DOWN) b |= MOUSE_BUTTON1DOWN;
        buf[0] = static_cast<uint8_t>(butmap[b & 7] | 0x08 | (dx < 0 ? 0x10 : 0) | (dy < 0 ? 0x20 : 0));
        buf[1] = static_cast<uint8_t>(dx);
        buf[2] = static_cast<uint8_t>(dy);
        return 3;
    }
    int dz = clamp(st.dz, -128, 127);
    buf[0] = static_cast<uint8_t>(butmap_sysmouse[st.button & 7] | 0x80);
    buf[1] = static_cast<uint8_t>(dx >> 1);
    buf[3] = static_cast<uint8_t>(dx - (dx >> 1));
    buf[2] = static_cast<uint8_t>(dy >> 1);
    buf[4] = static_cast<uint8_t>(dy - (dy >> 1));
    buf[5] = static_cast<uint8_t>(dz >> 1);
    buf[6] = static_cast<uint8_t>((dz - (dz >> 1)) & 0x7f);
    buf[7] = static_cast<uint8_t>((~st.button >> 3) & 0x7f);
    return 8;
}

int sign4(int v) { return (v & 0x08) ? (v | ~0x0f) : (v & 0x0f); }
int accel(int v, int a) {
    if (a < 1 || v == 0) return v;
    int m = v * v / a;
    if (m == 0) m = 1;
    return v < 0 ? -m : m;
}

// Byte 3 of a PS2++ packet carries the wheel and the extra buttons (type 1) or a tilt/roll
// (type 2); the motion bytes are the marker, not motion.
void decode_ps2pp(psm_softc* sc, const uint8_t* p, mousestatus* ms, int* x, int* y, int* z) {
    int ax = *x < 0 ? -*x : *x;
    if ((p[0] & 0x48) != 0x48 || ax <= 191 || (((p[2] & 0x03) << 2) | 0x02) != (p[1] & 0x0f)) {
        ms->button |= sc->button & MOUSE_EXTBUTTONS;
        return;
    }
    *x = *y = 0;
    switch (ps2pp_type(p[0], p[1])) {
    case 1:
        *z = (p[2] & 0x80) ? 0 : sign4(p[2] & 0x0f);
        ms->button |= (p[2] & 0x10) ? MOUSE_BUTTON4DOWN : 0;
        ms->button |= (p[2] & 0x20) ? MOUSE_BUTTON5DOWN : 0;
        break;
    case 2:
        if (p[2] & 0x0f) *z = (p[2] & 0x08) ? -2 : 2;
        if (p[2] & 0xf0) *z = (p[2] & 0x80) ? -1 : 1;
        break;
    default:
        ms->button = sc->button;
        if (bootverbose)
            log(LOG_DEBUG, "psmintr: unknown PS2++ packet type %d: 0x%02x 0x%02x 0x%02x\n", ps2pp_type(p[0], p[1]),
                p[0], p[1], p[2]);
        break;
    }
}

int sign12(int v) { return (v & 0x800) ? v - 0x1000 : v; }
int toward_zero(int v) { return v > 0 ? v - 1 : v < 0 ? v + 1 : 0; }

// The pad reports absolute positions while a finger touches it; motion is the difference
// from the last one.
void decode_versapad(psm_softc* sc, uint8_t* p, mousestatus* ms, int* x, int* y) {
    static const uint8_t butmap_versapad[6] = {0, MOUSE_BUTTON3DOWN, 0, MOUSE_BUTTON3DOWN, MOUSE_BUTTON1DOWN,
                                               MOUSE_BUTTON1DOWN | MOUSE_BUTTON3DOWN};
    ms->button = butmap_versapad[p[0] & 0x05] | ((p[0] & 0x02) ? MOUSE_BUTTON4DOWN : 0);
    *x = *y = 0;
    if (p[0] & 0x10) {
        int nx = sign12(p[1] | ((p[4] & 0x0f) << 8));
        int ny = sign12(p[2] | ((p[4] & 0xf0) << 4));
        if (sc->flags & PSM_FLAGS_FINGERDOWN) {
            *x = toward_zero(sc->xold - nx);
            *y = toward_zero(ny - sc->yold);
        } else {
            sc->flags |= PSM_FLAGS_FINGERDOWN;
        }
        sc->xold = nx;
        sc->yold = ny;
    } else {
        sc->flags &= ~PSM_FLAGS_FINGERDOWN;
    }
    p[0] = static_cast<uint8_t>((p[0] & ~0x30) | (*x < 0 ? 0x10 : 0) | (*y < 0 ? 0x20 : 0));
}

void psmtimeout(void* arg);

}  // namespace

void psm_input(psm_softc* sc, int c) {
    if (!(sc->state & PSM_OPEN)) return;
    sc->ipacket[sc->inputbytes++] = static_cast<uint8_t>(c);
    if (sc->inputbytes < sc->mode.packetsize) return;
    uint8_t* p = sc->ipacket;
    if ((p[0] & sc->mode.syncmask[0]) != sc->mode.syncmask[1]) {
        log(LOG_DEBUG, "psmintr: out of sync (%04x != %04x).\n", p[0] & sc->mode.syncmask[0], sc->mode.syncmask[1]);
        sc->inputbytes = 0;
        return;
    }
    mousestatus ms{};
    if (sc->hw.model == MOUSE_MODEL_THINK) p[1] = static_cast<uint8_t>((p[1] & 0x7f) | ((p[0] & 0x40) << 1));
    ms.button = butmapps2[p[0] & 7];
    if ((sc->config & PSM_CONFIG_FORCETAP) && !(p[0] & 0x08)) ms.button |= MOUSE_BUTTON4DOWN;
    int x = (p[0] & 0x10) ? p[1] - 256 : p[1];
    int y = (p[0] & 0x20) ? p[2] - 256 : p[2];
    int z = 0;
    switch (sc->hw.model) {
    case MOUSE_MODEL_GLIDEPOINT:
        ms.button |= (p[0] & 0x08) ? 0 : MOUSE_BUTTON4DOWN;
        break;
    case MOUSE_MODEL_NETSCROLL:
        ms.button |= (p[3] & 0x02) ? MOUSE_BUTTON4DOWN : 0;
        ms.button |= (p[3] & 0x01) ? MOUSE_BUTTON5DOWN : 0;
        z = (p[3] & 0x10) ? p[4] - 256 : p[4];
        break;
    case MOUSE_MODEL_THINK:
        ms.button |= (p[0] & 0x08) ? MOUSE_BUTTON4DOWN : 0;
        break;
    case MOUSE_MODEL_MOUSEMANPLUS: decode_ps2pp(sc, p, &ms, &x, &y, &z); break;
    case MOUSE_MODEL_VERSAPAD: decode_versapad(sc, p, &ms, &x, &y); break;
    case MOUSE_MODEL_INTELLI:
    case MOUSE_MODEL_NET:
        z = static_cast<int8_t>(p[3]);
        if (z < -6 || z > 6) z = 0;
        ms.button |= (p[0] & 0x40) ? MOUSE_BUTTON4DOWN : 0;
        ms.button |= (p[0] & 0x80) ? MOUSE_BUTTON5DOWN : 0;
        break;
    case MOUSE_MODEL_EXPLORER:
        z = sign4(p[3]);
        ms.button |= (p[3] & 0x10) ? MOUSE_BUTTON4DOWN : 0;
        ms.button |= (p[3] & 0x20) ? MOUSE_BUTTON5DOWN : 0;
        break;
    case MOUSE_MODEL_4D:
        x = static_cast<int8_t>(p[1]);
        y = static_cast<int8_t>(p[2]);
        switch (p[0] >> 4) {
        case 0x1: z = 1; break;
        case 0x3: z = -1; break;
        case 0x4: z = 2; break;
        case 0xc: z = -2; break;
        default: z = 0;
        }
        break;
    case MOUSE_MODEL_4DPLUS:
        if (x < -240 && y < -240) {
            x = y = 0;
            ms.button |= (p[2] & 0x08) ? MOUSE_BUTTON4DOWN : 0;
            z = (p[2] & 0x04) ? (p[2] & 7) - 8 : (p[2] & 7);
        } else {
            ms.button |= sc->button & MOUSE_EXTBUTTONS;
        }
        break;
    default: break;
    }
    int a = sc->mode.accelfactor;
    x = accel(x, a);
    y = accel(y, a);
    ms.flags = ((x || y || z) ? MOUSE_POSCHANGED : 0) | (sc->button ^ ms.button);
    ms.dx = x;
    ms.dy = y;
    ms.dz = z;

    uint8_t out[16];
    int len = sc->inputbytes;
    for (int i = 0; i < len; i++) out[i] = p[i];
    if (sc->mode.level < 2) len = tame_mouse(sc, ms, out);
    sc->inputbytes = 0;

    sc->status.flags |= ms.flags;
    sc->status.dx += x;
    sc->status.dy += y;
    sc->status.dz += z;
    sc->status.button = ms.button;
    sc->button = ms.button;
    sc->watchdog = 0;
    if (sc->queue.count + len < PSM_BUFSIZE) {
        for (int i = 0; i < len; i++) {
            sc->queue.buf[sc->queue.tail] = out[i];
            sc->queue.tail = (sc->queue.tail + 1) % PSM_BUFSIZE;
        }
        sc->queue.count += len;
    }
    if (sc->state & PSM_ASLP) {
        sc->state &= ~PSM_ASLP;
        wakeup(sc);
    }
    selwakeup(&sc->rsel);
}

void psmintr(void* arg) {
    psm_softc* sc = static_cast<psm_softc*>(arg);
    for (int c; (c = read_aux_data_no_wait(sc->kbdc)) != -1;) psm_input(sc, c);
}

namespace {

void psmtimeout(void* arg) {
    psm_softc* sc = static_cast<psm_softc*>(arg);
    SplGuard g(spltty);
    if (sc->watchdog && kbdc_lock(sc->kbdc, true)) {
        if (verbose > 3) log(LOG_DEBUG, "psm%d: lost interrupt?\n", sc->unit);
        psmintr(sc);
        kbdc_lock(sc->kbdc, false);
    }
    sc->watchdog = 1;
    sc->callout = timeout(psmtimeout, sc, hz);
}

psm_softc* unit_of(specinfo* dev) {
    int unit = minor(dev) / 2;
    return unit >= 0 && unit < NPSM ? psm_units[unit] : nullptr;
}

int doopen(psm_softc* sc, int command_byte) {
    if (!enable_aux_dev(sc->kbdc)) {
        recover_from_error(sc->kbdc);
        restore_controller(sc->kbdc, command_byte);
        sc->state &= ~PSM_VALID;
        log(LOG_ERR, "psm%d: failed to enable the device (doopen).\n", sc->unit);
        return EIO;
    }
    int stat[3];
    if (get_mouse_status(sc->kbdc, stat, 0, 3) < 3)
        log(LOG_DEBUG, "psm%d: failed to get status (doopen).\n", sc->unit);
    if (!set_controller_command_byte(sc->kbdc, kbdc_get_device_mask(sc->kbdc),
                                     (command_byte & KBD_KBD_CONTROL_BITS) | KBD_ENABLE_AUX_INT)) {
        disable_aux_dev(sc->kbdc);
        restore_controller(sc->kbdc, command_byte);
        log(LOG_ERR, "psm%d: failed to enable the aux interrupt (doopen).\n", sc->unit);
        return EIO;
    }
    sc->watchdog = 0;
    sc->callout = timeout(psmtimeout, sc, 2 * hz);
    return 0;
}

int psmopen(specinfo* dev, int flag, int fmt, proc* p) {
    psm_softc* sc = unit_of(dev);
    if (sc == nullptr || !(sc->state & PSM_VALID)) return ENXIO;
    if (sc->state & PSM_OPEN) return EBUSY;
    sc->rsel = select_info{};
    sc->mode.level = sc->dflt_mode.level;
    sc->mode.protocol = sc->dflt_mode.protocol;
    sc->watchdog = 0;
    sc->queue.count = sc->queue.head = sc->queue.tail = 0;
    sc->status = mousestatus{};
    sc->button = 0;
    sc->inputbytes = 0;
    if (!kbdc_lock(sc->kbdc, true)) return EIO;
    int command_byte;
    {
        SplGuard g(spltty);
        command_byte = get_controller_command_byte(sc->kbdc);
        if (command_byte == -1 || !set_controller_command_byte(sc->kbdc, kbdc_get_device_mask(sc->kbdc),
                                                               PSM_KEY_MASK)) {
            kbdc_lock(sc->kbdc, false);
            log(LOG_ERR, "psm%d: unable to set the command byte (psmopen).\n", sc->unit);
            return EIO;
        }
    }
    int err = doopen(sc, command_byte);
    if (err == 0) sc->state |= PSM_OPEN;
    kbdc_lock(sc->kbdc, false);
    return err;
}

int psmclose(specinfo* dev, int flag, int fmt, proc* p) {
    psm_softc* sc = unit_of(dev);
    if (sc == nullptr) return ENXIO;
    if (!kbdc_lock(sc->kbdc, true)) return EIO;
    SplGuard g(spltty);
    int command_byte = get_controller_command_byte(sc->kbdc);
    if (command_byte == -1) {
        kbdc_lock(sc->kbdc, false);
        return EIO;
    }
    if (!set_controller_command_byte(sc->kbdc, kbdc_get_device_mask(sc->kbdc), PSM_KEY_MASK))
        log(LOG_ERR, "psm%d: failed to disable the aux int (psmclose).\n", sc->unit);
    untimeout(psmtimeout, sc, sc->callout);
    empty_aux_buffer(sc->kbdc, 10);
    if (sc->state & PSM_VALID) {
        if (!disable_aux_dev(sc->kbdc)) log(LOG_ERR, "psm%d: failed to disable the device (psmclose).\n", sc->unit);
        int stat[3];
        if (get_mouse_status(sc->kbdc, stat, 0, 3) < 3)
            log(LOG_DEBUG, "psm%d: failed to get status (psmclose).\n", sc->unit);
    }
    if (!set_controller_command_byte(sc->kbdc, kbdc_get_device_mask(sc->kbdc),
                                     (command_byte & KBD_KBD_CONTROL_BITS) | KBD_DISABLE_AUX_PORT))
        log(LOG_ERR, "psm%d: failed to disable the aux port (psmclose).\n", sc->unit);
    empty_aux_buffer(sc->kbdc, 10);
    sc->state &= ~PSM_OPEN;
    kbdc_lock(sc->kbdc, false);
    return 0;
}

int psmread(specinfo* dev, uio* uio, int flag) {
    psm_softc* sc = unit_of(dev);
    if (sc == nullptr || !(sc->state & PSM_VALID)) return EIO;
    intrmask_t s = spltty();
    while (sc->queue.count <= 0) {
        if (minor(dev) & 1) {
            splx(s);
            return EWOULDBLOCK;
        }
        sc->state |= PSM_ASLP;
        int error = tsleep(sc, PZERO | PCATCH, "psmrea", 0);
        sc->state &= ~PSM_ASLP;
        if (error != 0) {
            splx(s);
            return error;
        }
        if (!(sc->state & PSM_VALID)) {
            splx(s);
            return EIO;
        }
    }
    splx(s);
    int error = 0;
    uint8_t buf[PSM_SMALLBUFSIZE];
    while (sc->queue.count > 0 && uio->uio_resid > 0 && error == 0) {
        s = spltty();
        int l = uio->uio_resid < sc->queue.count ? uio->uio_resid : sc->queue.count;
        if (l > PSM_SMALLBUFSIZE) l = PSM_SMALLBUFSIZE;
        for (int i = 0; i < l; i++) {
            buf[i] = sc->queue.buf[sc->queue.head];
            sc->queue.head = (sc->queue.head + 1) % PSM_BUFSIZE;
        }
        sc->queue.count -= l;
        splx(s);
        error = uiomove(buf, l, uio);
    }
    return error;
}

int psmpoll(specinfo* dev, int events, proc* p) {
    psm_softc* sc = unit_of(dev);
    if (sc == nullptr) return 0;
    SplGuard g(spltty);
    if (!(events & (POLLIN | POLLRDNORM))) return 0;
    if (sc->queue.count > 0) return events & (POLLIN | POLLRDNORM);
    selrecord(p, &sc->rsel);
    return 0;
}

// Holds the mouse still while a command runs; the saved command byte, or -1 (EIO).
int block_mouse_data(psm_softc* sc) {
    if (!kbdc_lock(sc->kbdc, true)) return -1;
    SplGuard g(spltty);
    int c = get_controller_command_byte(sc->kbdc);
    if (c == -1 || !set_controller_command_byte(sc->kbdc, kbdc_get_device_mask(sc->kbdc), PSM_KEY_MASK)) {
        kbdc_lock(sc->kbdc, false);
        return -1;
    }
    empty_aux_buffer(sc->kbdc, 0);
    (void)read_aux_data_no_wait(sc->kbdc);
    sc->inputbytes = 0;
    return c;
}

int unblock_mouse_data(psm_softc* sc, int c) {
    empty_aux_buffer(sc->kbdc, 0);
    int err = set_controller_command_byte(sc->kbdc, kbdc_get_device_mask(sc->kbdc), c & 0x33) ? 0 : EIO;
    kbdc_lock(sc->kbdc, false);
    return err;
}

int set_mode(psm_softc* sc, mousemode m) {
    if (m.rate >= 256) return EINVAL;
    if (m.rate == 0) m.rate = sc->dflt_mode.rate;
    else if (m.rate < -1) return EINVAL;
    if (m.resolution >= 255) return EINVAL;
    if (m.resolution >= 200) m.resolution = -5;
    else if (m.resolution >= 100) m.resolution = -4;
    else if (m.resolution >= 50) m.resolution = -3;
    else if (m.resolution > 0) m.resolution = -2;
    if (m.resolution == 0) m.resolution = sc->dflt_mode.resolution;
    else if (m.resolution < -1) m.resolution = -m.resolution - 2;
    if (m.level == -1) m.level = sc->mode.level;
    else if (m.level < 0 || m.level > 2) return EINVAL;
    if (m.accelfactor == -1) m.accelfactor = sc->mode.accelfactor;
    else if (m.accelfactor < 0) return EINVAL;
    int c = block_mouse_data(sc);
    if (c == -1) return EIO;
    if (m.rate > 0) m.rate = set_mouse_sampling_rate(sc->kbdc, m.rate);
    if (m.resolution >= 0) m.resolution = set_mouse_resolution(sc->kbdc, m.resolution);
    (void)set_mouse_scaling11(sc->kbdc);
    int stat[3];
    (void)get_mouse_status(sc->kbdc, stat, 0, 3);
    sc->mode.rate = m.rate;
    sc->mode.resolution = m.resolution;
    sc->mode.accelfactor = m.accelfactor;
    sc->mode.level = m.level;
    return unblock_mouse_data(sc, c);
}

int psmioctl(specinfo* dev, u_long cmd, caddr_t addr, int flag, proc* p) {
    psm_softc* sc = unit_of(dev);
    if (sc == nullptr) return ENXIO;
    switch (cmd) {
    case MOUSE_GETLEVEL: *reinterpret_cast<int32_t*>(addr) = sc->mode.level; return 0;
    case OLD_MOUSE_GETHWINFO: {
        auto* h = reinterpret_cast<old_mousehw*>(addr);
        *h = {sc->hw.buttons, sc->hw.iftype, sc->hw.type, sc->hw.hwid};
        return 0;
    }
    case OLD_MOUSE_GETMODE: {
        auto* m = reinterpret_cast<old_mousemode*>(addr);
        *m = {sc->mode.level == 1 ? MOUSE_PROTO_SYSMOUSE : MOUSE_PROTO_PS2, sc->mode.rate, sc->mode.resolution,
              sc->mode.accelfactor};
        return 0;
    }
    case MOUSE_GETHWINFO: {
        auto* h = reinterpret_cast<mousehw*>(addr);
        *h = sc->hw;
        if (sc->mode.level == 0) h->model = MOUSE_MODEL_GENERIC;
        return 0;
    }
    case MOUSE_GETSTATUS: {
        SplGuard g(spltty);
        *reinterpret_cast<mousestatus*>(addr) = sc->status;
        sc->status.flags = 0;
        sc->status.obutton = sc->status.button;
        sc->status.button = 0;
        sc->status.dx = sc->status.dy = sc->status.dz = 0;
        return 0;
    }
    case MOUSE_GETMODE: {
        auto* m = reinterpret_cast<mousemode*>(addr);
        *m = sc->mode;
        m->resolution = -2 - m->resolution;
        m->pad = 0;
        switch (m->level) {
        case 0: m->protocol = MOUSE_PROTO_PS2; m->packetsize = 3; break;
        case 1:
            m->protocol = MOUSE_PROTO_SYSMOUSE;
            m->packetsize = 8;
            m->syncmask[0] = 0xf8;
            m->syncmask[1] = 0x80;
            break;
        default: m->protocol = MOUSE_PROTO_PS2; break;
        }
        return 0;
    }
    case MOUSE_GETVARS: {
        auto* v = reinterpret_cast<mousevar*>(addr);
        *v = {};
        v->var[0] = 'P' | ('S' << 8) | ('2' << 16);
        v->var[1] = sc->config;
        v->var[2] = sc->flags;
        return 0;
    }
    case MOUSE_SETLEVEL: {
        int l = *reinterpret_cast<int32_t*>(addr);
        if (l < 0 || l > 2) return EINVAL;
        sc->mode.level = l;
        return 0;
    }
    case OLD_MOUSE_SETMODE: {
        auto* o = reinterpret_cast<old_mousemode*>(addr);
        mousemode m{};
        m.rate = o->rate;
        m.resolution = o->resolution > 0 ? -(o->resolution + 1) : o->resolution;
        m.accelfactor = o->accelfactor;
        m.level = -1;
        return set_mode(sc, m);
    }
    case MOUSE_SETMODE: return set_mode(sc, *reinterpret_cast<mousemode*>(addr));
    case MOUSE_SETVARS: return ENODEV;
    case MOUSE_READSTATE:
    case MOUSE_READDATA: {
        auto* d = reinterpret_cast<mousedata*>(addr);
        if (d->len > 16 || d->len < 0) return EINVAL;
        int c = block_mouse_data(sc);
        if (c == -1) return EIO;
        d->len = get_mouse_status(sc->kbdc, d->buf, cmd == MOUSE_READDATA ? 1 : 0, d->len);
        int err = d->len <= 0 ? EIO : 0;
        int e2 = unblock_mouse_data(sc, c);
        return err != 0 ? err : e2;
    }
    default: return ENOTTY;
    }
}

cdevsw psm_cdevsw = {
    psmopen, psmclose, psmread, nowrite, psmioctl, psmpoll, nommap, nostrategy,
    "psm", PSM_CDEV_MAJOR, nodump, nopsize, 0, -1,
};

// Tests the port, resets the device, finds its model and sets the mode up: at probe time and
// again after a suspend (`again`, which logs rather than prints).
bool setup_device(psm_softc* sc, bool again) {
    kbdc_state* kbdc = sc->kbdc;
    int unit = sc->unit;
    int t = test_aux_port(kbdc);
    empty_both_buffers(kbdc, 10);
    if (t == 1 || t == PSM_ACK) {
        if (again) log(LOG_DEBUG, "psm%d: strange result for test aux port (%d).\n", unit, t);
        else if (bootverbose) printf("psm%d: strange result for test aux port (%d).\n", unit, t);
    } else if (t != 0 && !(sc->config & PSM_CONFIG_IGNPORTERROR)) {
        recover_from_error(kbdc);
        if (again) log(LOG_ERR, "psm%d: the aux port is not functioning (%d).\n", unit, t);
        else if (bootverbose) printf("psm%d: the aux port is not functioning (%d).\n", unit, t);
        return false;
    }
    if (!(sc->config & PSM_CONFIG_NORESET) && !reset_aux_dev(kbdc)) {
        recover_from_error(kbdc);
        if (again) log(LOG_ERR, "psm%d: failed to reset the aux device.\n", unit);
        else if (bootverbose) printf("psm%d: failed to reset the aux device.\n", unit);
        return false;
    }
    if (!enable_aux_dev(kbdc) || !disable_aux_dev(kbdc)) {
        recover_from_error(kbdc);
        if (again) log(LOG_ERR, "psm%d: failed to enable the aux device.\n", unit);
        else if (bootverbose) printf("psm%d: failed to enable the aux device.\n", unit);
        return false;
    }
    int stat[3];
    if (get_mouse_status(kbdc, stat, 0, 3) >= 3) {
        sc->dflt_mode.rate = sc->mode.rate = stat[2];
        sc->dflt_mode.resolution = sc->mode.resolution = stat[1];
    } else {
        sc->dflt_mode.rate = sc->mode.rate = -1;
        sc->dflt_mode.resolution = sc->mode.resolution = -1;
    }
    int id = get_aux_id(kbdc);
    sc->hw.hwid = id;
    sc->hw.iftype = MOUSE_IF_PS2;
    sc->hw.type = (id > 8 || id == 1 || id == 5 || id == 7) ? -1 : id == 2 ? 1 : 0;
    const model_probe* found = &vendortype[sizeof vendortype / sizeof vendortype[0] - 1];
    if (sc->config & PSM_CONFIG_NOIDPROBE) {
        sc->hw.buttons = 2;
    } else {
        sc->hw.buttons = get_mouse_buttons(kbdc);
        for (const model_probe& m : vendortype) {
            if (m.probe == nullptr || m.probe(sc)) {
                found = &m;
                if (again && bootverbose) log(LOG_DEBUG, "psm%d: found %s\n", unit, model_name(m.model));
                else if (verbose > 1) printf("psm%d: found %s\n", unit, model_name(m.model));
                break;
            }
        }
    }
    sc->hw.model = found->model;
    sc->mode.level = 0;
    sc->mode.protocol = MOUSE_PROTO_PS2;
    sc->mode.packetsize = 3;
    sc->mode.accelfactor = (sc->config & PSM_CONFIG_ACCEL) >> 4;
    uint8_t sync = (sc->config & PSM_CONFIG_NOCHECKSYNC) ? 0 : found->syncmask;
    if (sc->config & PSM_CONFIG_FORCETAP) sync &= static_cast<uint8_t>(~0x08);
    sc->mode.syncmask[0] = sync;
    sc->mode.syncmask[1] = 0;
    sc->dflt_mode = sc->mode;
    sc->mode.packetsize = found->packetsize;
    if (sc->config & PSM_CONFIG_RESOLUTION)
        sc->mode.resolution = set_mouse_resolution(kbdc, (sc->config & PSM_CONFIG_RESOLUTION) - 1);
    if (sc->mode.rate > 0) sc->mode.rate = set_mouse_sampling_rate(kbdc, sc->mode.rate);
    (void)set_mouse_scaling11(kbdc);
    if (get_mouse_status(kbdc, stat, 1, 3) < 3) {
        if (again) log(LOG_ERR, "psm%d: failed to get data (reinitialize).\n", unit);
        else printf("psm%d: failed to get data.\n", unit);
        sc->mode.syncmask[0] = 0;
    } else {
        sc->mode.syncmask[1] = static_cast<uint8_t>(stat[0] & sc->mode.syncmask[0]);
    }
    empty_aux_buffer(kbdc, 5);
    if (get_mouse_status(kbdc, stat, 0, 3) < 3) {
        if (again) log(LOG_ERR, "psm%d: failed to get status (reinitialize).\n", unit);
        else printf("psm%d: failed to get status.\n", unit);
    }
    return true;
}

// The probe's set-up again after a suspend; the operator's rate, resolution, acceleration and
// level are put back. Whether the device works.
bool reinitialize(psm_softc* sc) {
    mousemode saved = sc->mode;
    if (!setup_device(sc, true)) return false;
    kbdc_state* k = sc->kbdc;
    if (saved.rate > 0) sc->mode.rate = set_mouse_sampling_rate(k, saved.rate);
    if (saved.resolution >= 0) sc->mode.resolution = set_mouse_resolution(k, saved.resolution);
    (void)set_mouse_scaling11(k);
    (void)set_mouse_mode(k);
    sc->mode.accelfactor = saved.accelfactor;
    sc->mode.level = saved.level;
    return true;
}

}  // namespace

int psmprobe(psm_softc* sc, kbdc_state* kbdc, int unit, int flags, const psm_irq_check* irq) {
    VerboseBoot raised;
    sc->unit = unit;
    sc->kbdc = kbdc;
    if (kbdc == nullptr) return ENXIO;
    sc->config = flags & 0x7fff;
    if (!kbdc_lock(kbdc, true)) {
        printf("psm%d: unable to lock the controller.\n", unit);
        return ENXIO;
    }
    empty_both_buffers(kbdc, 10);
    int mask = kbdc_get_device_mask(kbdc) & ~KBD_AUX_CONTROL_BITS;
    int command_byte = get_controller_command_byte(kbdc);
    if (bootverbose) printf("psm%d: current command byte:%04x\n", unit, command_byte);
    auto fail = [&](bool restore) {
        if (restore) restore_controller(kbdc, command_byte);
        kbdc_lock(kbdc, false);
        return ENXIO;
    };
    if (command_byte == -1) {
        printf("psm%d: unable to get the current command byte value.\n", unit);
        return fail(false);
    }
    if (!set_controller_command_byte(kbdc, KBD_KBD_CONTROL_BITS | KBD_AUX_CONTROL_BITS, PSM_KEY_MASK)) {
        printf("psm%d: unable to set the command byte.\n", unit);
        return fail(true);
    }
    (void)write_controller_command(kbdc, KBDC_ENABLE_AUX_PORT);
    if (!setup_device(sc, false)) return fail(true);
    // The aux bits are not ours yet; the keyboard's go back as they were.
    if (!set_controller_command_byte(kbdc, KBD_KBD_CONTROL_BITS | KBD_AUX_CONTROL_BITS,
                                     (command_byte & KBD_KBD_CONTROL_BITS) | KBD_DISABLE_AUX_PORT)) {
        printf("psm%d: unable to set the command byte.\n", unit);
        return fail(true);
    }
    if (irq != nullptr && !irq->available(irq->arg)) {
        printf("psm%d: unable to allocate the IRQ resource (%d).\n", unit, irq->line);
        return fail(true);
    }
    kbdc_set_device_mask(kbdc, mask | KBD_AUX_CONTROL_BITS);
    kbdc_lock(kbdc, false);
    return 0;
}

int psmresume(psm_softc* sc) {
    if (!(sc->config & PSM_CONFIG_HOOKRESUME)) return 0;
    int unit = sc->unit;
    kbdc_state* k = sc->kbdc;
    if (verbose > 1) log(LOG_NOTICE, "psm%d: system resume hook called.\n", unit);
    if (!kbdc_lock(k, true)) return EIO;
    int err = 0;
    {
        SplGuard g(spltty);
        untimeout(psmtimeout, sc, sc->callout);
        empty_both_buffers(k, 10);
        int c = get_controller_command_byte(k);
        if (verbose > 1) log(LOG_DEBUG, "psm%d: current command byte: %04x (psmresume).\n", unit, c);
        if (c == -1 || !set_controller_command_byte(k, kbdc_get_device_mask(k), PSM_KEY_MASK)) {
            log(LOG_ERR, "psm%d: unable to set the command byte (psmresume).\n", unit);
            kbdc_lock(k, false);
            return EIO;
        }
        if (sc->state & PSM_VALID) {
            (void)disable_aux_dev(k);
            empty_aux_buffer(k, 10);
        }
        if (sc->config & PSM_CONFIG_INITAFTERSUSPEND) {
            if (reinitialize(sc)) {
                sc->state |= PSM_VALID;
            } else {
                restore_controller(k, c);
                sc->state &= ~PSM_VALID;
                log(LOG_ERR, "psm%d: the aux device has gone! (psmresume).\n", unit);
                err = ENXIO;
            }
        }
        if (err == 0 && (sc->state & PSM_OPEN) && (sc->state & PSM_VALID)) {
            sc->inputbytes = 0;
            if ((err = doopen(sc, c)) != 0) log(LOG_ERR, "psm%d: failed to enable the device (psmresume).\n", unit);
        } else if (err == 0 && !set_controller_command_byte(k, kbdc_get_device_mask(k),
                                                            (c & KBD_KBD_CONTROL_BITS) | KBD_DISABLE_AUX_PORT)) {
            log(LOG_ERR, "psm%d: failed to disable the aux port (psmresume).\n", unit);
            err = EIO;
        }
    }
    kbdc_lock(k, false);
    if ((sc->state & PSM_ASLP) && !(sc->state & PSM_VALID)) {
        sc->state &= ~PSM_ASLP;
        wakeup(sc);
    }
    if (verbose > 1) log(LOG_DEBUG, "psm%d: system resume hook exiting.\n", unit);
    return err;
}

void psmattach(psm_softc* sc) {
    VerboseBoot raised;
    sc->state = PSM_VALID;
    callout_handle_init(&sc->callout);
    if (sc->unit >= 0 && sc->unit < NPSM) psm_units[sc->unit] = sc;
    sc->dev = make_dev(&psm_cdevsw, sc->unit * 2 + 1, UID_ROOT, GID_WHEEL, 0666, "psm%d", sc->unit);
    sc->bdev = make_dev(&psm_cdevsw, sc->unit * 2, UID_ROOT, GID_WHEEL, 0666, "bpsm%d", sc->unit);
    if (!bootverbose) {
        printf("psm%d: model %s, device ID %d\n", sc->unit, model_name(sc->hw.model), sc->hw.hwid & 0xff);
    } else {
        printf("psm%d: model %s, device ID %d-%02x, %d buttons\n", sc->unit, model_name(sc->hw.model),
               sc->hw.hwid & 0xff, sc->hw.hwid >> 8, sc->hw.buttons);
        printf("psm%d: config:%08x, flags:%08x, packet size:%d\n", sc->unit, sc->config, sc->flags,
               sc->mode.packetsize);
        printf("psm%d: syncmask:%02x, syncbits:%02x\n", sc->unit, sc->mode.syncmask[0], sc->mode.syncmask[1]);
    }
}

}  // namespace rk
