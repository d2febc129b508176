// Stand-in until the keyboard side lands: no keyboard (no keys, no lock bits), and screen switching without the process-mode hand-shake.
// Switching by ioctl and by the emulator's ESC [ z already moves between screens, each with
// its own text buffer; the keyboard framework replaces this file with the key reader, the
// switch protocol and the virtual-terminal and keyboard ioctls.
#include "dev/syscons/syscons.h"

#include "kern/conf.h"
#include "kern/errno.h"
#include "kern/proc/kern_synch.h"
#include "kern/spl.h"
#include "tty/tty.h"

namespace rk {

namespace {

constexpr u_long VT_OPENQRY = 0x40047601, VT_ACTIVATE = 0x20007605, VT_GETACTIVE = 0x40047607,
                 VT_GETINDEX = 0x40047608;

scr_stat* screen_at(sc_softc* sc, int i) {
    if (sc->dev == nullptr || i < 0 || i >= sc->vtys || sc->dev[i] == nullptr) return nullptr;
    return sc_get_scr_stat(sc->dev[i]);
}

bool tty_open_at(sc_softc* sc, int i) {
    if (sc->dev == nullptr || i < 0 || i >= sc->vtys || sc->dev[i] == nullptr) return false;
    tty* tp = sc_get_tty(sc->dev[i]);
    return tp != nullptr && (tp->t_state & TS_ISOPEN);
}

}  // namespace

int scgetc(sc_softc*, int) { return NOKEY; }

int sckbdevent(kbd_dev*, int event, void*) { return event == 0 || event == 1 ? 0 : EINVAL; }

int sc_switch_scr(sc_softc* sc, int next_scr) {
    if (sc->write_in_progress || sc->blink_in_progress || sc->videoio_in_progress) {
        sc->delayed_next_scr = next_scr + 1;
        sc_touch_scrn_saver();
        return 0;
    }
    SplGuard g(spltty);
    sc->delayed_next_scr = 0;
    int i = next_scr - sc->first_vty;
    scr_stat* cur = sc->cur_scp;
    int cur_i = cur->index - sc->first_vty;
    scr_stat* target = screen_at(sc, i);
    bool may_leave = i == cur_i || !tty_open_at(sc, cur_i) || ISTEXTSC(cur);
    bool may_enter = target != nullptr && (target == sc_console || tty_open_at(sc, i));
    if (!may_leave || !may_enter) {
        sc_bell(cur, cur->bell_pitch, 5);
        return EINVAL;
    }
    if (target == cur) return 0;
    sc->old_scp = cur;
    sc->new_scp = target;
    exchange_scr(sc);
    wakeup(&target->smode);
    return 0;
}

void exchange_scr(sc_softc* sc) {
    scr_stat* old = sc->old_scp;
    scr_stat* scp = sc->new_scp;
    sc_move_cursor(old, old->xpos, old->ypos);
    if (ISTEXTSC(old)) sc_remove_cursor_image(old);
    sc->cur_scp = scp;
    if (old->mode != scp->mode || (old->status & UNKNOWN_MODE)) {
        (void)set_mode(scp);
    } else if (sc->adp != nullptr) {
        sc_vtb_init(&scp->scr, VTB_FRAMEBUFFER, scp->xsize, scp->ysize, reinterpret_cast<void*>(sc->adp->va_window), 0);
    }
    scp->status |= MOUSE_HIDDEN;
    sc_move_cursor(scp, scp->xpos, scp->ypos);
    if (ISTEXTSC(scp)) sc_set_cursor_image(scp);
    if ((old->status & (GRAPHICS_MODE | UNKNOWN_MODE)) && sc->adp != nullptr)
        (void)vidsw_of(sc->adp)->load_palette(sc->adp, sc->palette);
    sc_set_border(scp, scp->border);
    mark_all(scp);
}

int sc_vt_kbd_ioctl(scr_stat* scp, tty*, u_long cmd, caddr_t data, int, proc*) {
    sc_softc* sc = scp->sc;
    int* ip = reinterpret_cast<int*>(data);
    switch (cmd) {
    case VT_OPENQRY:
        for (int i = 0; i < sc->vtys; i++) {
            if (!tty_open_at(sc, i)) {
                *ip = sc->first_vty + i + 1;
                return 0;
            }
        }
        return EINVAL;
    case VT_ACTIVATE: {
        if (int error = sc_clean_up(sc->cur_scp); error != 0) return error;
        return sc_switch_scr(sc, *ip - 1);
    }
    case VT_GETACTIVE:
        *ip = sc->cur_scp->index + 1;
        return 0;
    case VT_GETINDEX:
        *ip = scp->index + 1;
        return 0;
    default:
        return ENOIOCTL;
    }
}

void sc_vt_close(scr_stat*) {}
void sc_kbd_attach(sc_softc*) {}
void sc_kbd_release(sc_softc*) {}
int sc_kbd_erase_char(sc_softc*) { return -1; }

}  // namespace rk
