// The console's keyboard: the key reader with the console's own keys (screen switching,
// history scrolling, scroll lock, debugger, reboot, halt), the keyboard callback that feeds
// the terminals, and the lock state kept per screen. All of it runs at spltty.
#include "ddb/ddb.h"
#include "dev/kbd/kbdreg.h"
#include "dev/syscons/scvt.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/support/random.h"
#include "kern/systm.h"
#include "tty/cons.h"
#include "tty/tty.h"

namespace rk {

namespace {

constexpr int BELL_DURATION = 5;

tty* screen_tty(sc_softc* sc, int i) {
    if (sc->dev == nullptr || i < 0 || i >= sc->vtys || sc->dev[i] == nullptr) return nullptr;
    return sc_get_tty(sc->dev[i]);
}

bool screen_open(sc_softc* sc, int i) {
    tty* tp = screen_tty(sc, i);
    return tp != nullptr && (tp->t_state & TS_ISOPEN);
}

// The next (or previous) screen after the current one whose terminal is open, wrapping.
void switch_to_open(sc_softc* sc, int step) {
    int cur = sc->cur_scp->index - sc->first_vty;
    for (int n = 1; n <= sc->vtys; n++) {
        int i = (cur + step * n + sc->vtys * n) % sc->vtys;
        if (screen_open(sc, i)) {
            (void)sc_switch_scr(sc, sc->first_vty + i);
            return;
        }
    }
}

void scroll_lock_changed(sc_softc* sc, scr_stat* scp) {
    int state = 0;
    if (sc_kbd_ioctl(sc, KDGKBSTATE, &state) != 0) return;
    if (state & SLKED) {
        scp->status |= SLKED;
        return;
    }
    scp->status &= ~SLKED;
    if (scp->status & BUFFER_SAVED) {
        if (!sc_hist_restore(scp)) sc_remove_cutmarking(scp);
        scp->status &= ~BUFFER_SAVED;
        scp->status |= CURSOR_ENABLED;
        sc_draw_cursor_image(scp);
    }
    sc_start_output(scp);
}

// A history key while the scroll lock holds the screen: true when it was one.
bool history_key(scr_stat* scp, uint32_t c, int flags) {
    constexpr uint32_t HOME = SPCLKEY | FKEY | 0x4b, UP = SPCLKEY | FKEY | 0x4c, PGUP = SPCLKEY | FKEY | 0x4d,
                       END = SPCLKEY | FKEY | 0x53, DOWN = SPCLKEY | FKEY | 0x54, PGDN = SPCLKEY | FKEY | 0x55;
    bool past_end = false;
    switch (c) {
    case HOME: sc_hist_home(scp); break;
    case END: sc_hist_end(scp); break;
    case UP: past_end = sc_hist_up_line(scp) != 0; break;
    case DOWN: past_end = sc_hist_down_line(scp) != 0; break;
    case PGUP:
        for (int i = 0; i < scp->ysize && !past_end; i++) past_end = sc_hist_up_line(scp) != 0;
        break;
    case PGDN:
        for (int i = 0; i < scp->ysize && !past_end; i++) past_end = sc_hist_down_line(scp) != 0;
        break;
    default: return false;
    }
    sc_remove_cutmarking(scp);
    if (past_end && !(flags & SCGETC_CN)) sc_bell(scp, scp->bell_pitch, BELL_DURATION);
    return true;
}

// The console's own special keys: -1 when the key is used up here, else the key to return.
int special_key(sc_softc* sc, scr_stat* scp, uint32_t c) {
    int action = static_cast<int>(KEYCHAR(c));
    switch (action) {
    case SLK: scroll_lock_changed(sc, scp); return -1;
    case NEXT: switch_to_open(sc, 1); return -1;
    case PREV: switch_to_open(sc, -1); return -1;
    case RBT: shutdown_nice(0); return -1;
    case DBG: Debugger("manual escape to debugger"); return -1;
    case PNC:
        if (enable_panic_key) panic("Forced by the panic key");
        return -1;
    case HALT: shutdown_nice(RB_HALT); return -1;
    case PDWN: shutdown_nice(RB_HALT | RB_POWEROFF); return -1;
    default: break;
    }
    if (action >= F_SCR && action <= L_SCR) {
        (void)sc_switch_scr(sc, sc->first_vty + action - F_SCR);
        return -1;
    }
    if (action == 1 || action == BTAB || (action >= F_FN && action <= 127) || (action >= F_ACC && action <= L_ACC) ||
        (action >= LSHA && action <= RALTA) || action >= 163)
        return static_cast<int>(c & ~SPCLKEY);
    return -1;
}

bool is_open(const tty* tp) { return tp != nullptr && (tp->t_state & TS_ISOPEN); }

// Where a key goes: the current screen's terminal, else "consolectl"; on the console screen,
// when neither is open, the console's own terminal (another driver's beside this screen), so
// that typing here reaches whoever reads "console". Null: the key is dropped.
tty* key_target(sc_softc* sc) {
    scr_stat* cur = sc->cur_scp;
    tty* tp = screen_tty(sc, cur->index - sc->first_vty);
    if (is_open(tp)) return tp;
    if (is_open(sc_console_tty)) return sc_console_tty;
    if (cur != sc_console || cn_tab == nullptr || cn_tab->cn_dev == nullptr) return nullptr;
    tp = cn_tab->cn_dev->si_un.tty.si_tty;
    return is_open(tp) ? tp : nullptr;
}

void deliver(sc_softc* sc, tty* tp, int c) {
    auto rint = linesw[tp->t_line].l_rint;
    switch (KEYFLAGS(static_cast<uint32_t>(c))) {
    case 0: (void)rint(static_cast<int>(KEYCHAR(c)), tp); break;
    case FKEY: {
        size_t len = 0;
        const uint8_t* s = kbdsw_of(sc->kbd)->get_fkeystr(sc->kbd, static_cast<int>(KEYCHAR(c)), &len);
        for (size_t i = 0; s != nullptr && i < len; i++) (void)rint(s[i], tp);
        break;
    }
    case MKEY:
        (void)rint(0x1b, tp);
        (void)rint(static_cast<int>(KEYCHAR(c)), tp);
        break;
    case BKEY:
        (void)rint(0x1b, tp);
        (void)rint('[', tp);
        (void)rint('Z', tp);
        break;
    default: break;
    }
}

}  // namespace

int sc_kbd_ioctl(sc_softc* sc, u_long cmd, void* data) {
    if (sc->kbd == nullptr) return ENODEV;
    int error = kbdsw_of(sc->kbd)->ioctl(sc->kbd, cmd, static_cast<caddr_t>(data));
    return error == ENOIOCTL ? ENODEV : error;
}

int scgetc(sc_softc* sc, int flags) {
    if (sc->kbd == nullptr) return NOKEY;
    keyboard_switch* sw = kbdsw_of(sc->kbd);
    for (;;) {
        if (flags & SCGETC_CN) sccnupdate(sc->cur_scp);
        scr_stat* scp = sc->cur_scp;
        uint32_t c = sw->read_char(sc->kbd, !(flags & SCGETC_NONBLOCK));
        if (c == ERRKEY) {
            if (!(flags & SCGETC_CN)) sc_bell(scp, scp->bell_pitch, BELL_DURATION);
            continue;
        }
        if (c == NOKEY) return NOKEY;
        if (!(c & RELKEY)) sc_touch_scrn_saver();
        if (!(flags & SCGETC_CN)) add_keyboard_randomness(static_cast<u_char>(c));
        if (scp->kbd_mode != K_XLATE) return static_cast<int>(KEYCHAR(c));
        if (ISTEXTSC(scp) && scp->history != nullptr && (scp->status & SLKED)) {
            scp->status &= ~CURSOR_ENABLED;
            sc_remove_cursor_image(scp);
            if (!(scp->status & BUFFER_SAVED)) {
                scp->status |= BUFFER_SAVED;
                sc_hist_save(scp);
            }
            if (history_key(scp, c, flags)) continue;
        }
        if (c & RELKEY) continue;
        int key = (c & SPCLKEY) ? special_key(sc, scp, c) : static_cast<int>(c);
        if (key >= 0 && !(sc->flags & SC_KEYS_HELD)) return key;
    }
}

int sckbdevent(kbd_dev* kbd, int event, void* arg) {
    auto* sc = static_cast<sc_softc*>(arg);
    if (event == KBDIO_UNLOADING) {
        sc->kbd = nullptr;
        sc->keyboard = -1;
        (void)kbd_release(kbd, &sc->keyboard);
        return 0;
    }
    if (event != KBDIO_KEYINPUT) return EINVAL;
    for (int c; (c = scgetc(sc, SCGETC_NONBLOCK)) != NOKEY;) {
        scr_stat* cur = sc->cur_scp;
        tty* tp = key_target(sc);
        if (tp == nullptr) continue;
        if (cur->tsw != nullptr && cur->tsw->te_input != nullptr && cur->tsw->te_input(cur, c, tp)) continue;
        deliver(sc, tp, c);
    }
    sc->cur_scp->status |= MOUSE_HIDDEN;
    return 0;
}

void sc_kbd_attach(sc_softc* sc) {
    // Probe only: the keyboard's own attachment sets its hardware up once the machine can.
    (void)kbd_configure(0x10000);
    sc->keyboard = kbd_allocate("*", sc->unit, &sc->keyboard, sckbdevent, sc);
    sc->kbd = kbd_get_keyboard(sc->keyboard);
    if (sc->kbd == nullptr) sc->keyboard = -1;
}

void sc_kbd_release(sc_softc* sc) {
    if (sc->kbd != nullptr) (void)kbd_release(sc->kbd, &sc->keyboard);
    sc->kbd = nullptr;
    sc->keyboard = -1;
}

int sc_kbd_erase_char(sc_softc* sc) {
    keyarg_t key{14, {}};
    if (sc_kbd_ioctl(sc, GIO_KEYMAPENT, &key) != 0) return -1;
    return key.key.map[0];
}

int save_kbd_state(scr_stat* scp) {
    int state = 0;
    if (int error = sc_kbd_ioctl(scp->sc, KDGKBSTATE, &state); error != 0) return error;
    scp->status = (scp->status & ~LOCK_MASK) | (state & LOCK_MASK);
    return 0;
}

int update_kbd_state(scr_stat* scp, int new_bits, int mask) {
    if (mask != LOCK_MASK) {
        int state = 0;
        if (int error = sc_kbd_ioctl(scp->sc, KDGKBSTATE, &state); error != 0) return error;
        new_bits = (state & ~mask) | (new_bits & mask);
    }
    int bits = new_bits & LOCK_MASK;
    return sc_kbd_ioctl(scp->sc, KDSKBSTATE, &bits);
}

int update_kbd_leds(scr_stat* scp, int which) {
    int bits = which & LOCK_MASK;
    return sc_kbd_ioctl(scp->sc, KDSETLED, &bits);
}

}  // namespace rk
