// Moving between the console's screens: the switch protocol with its optional hand-shake with
// a controlling process (release and acquire signals), the exchange of the shown screen, and
// the virtual-terminal and keyboard ioctls of a console device. Switches run at spltty; the
// exchange itself runs at the caller's level.
#include "dev/kbd/kbdreg.h"
#include "dev/syscons/scvt.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "tty/cons.h"
#include "tty/tty.h"

namespace rk {

namespace {

constexpr int BELL_DURATION = 5;
constexpr u_long VT_OPENQRY = 0x40047601, VT_SETMODE = 0x80087602, VT_GETMODE = 0x40087603, VT_RELDISP = 0x20007604,
                 VT_ACTIVATE = 0x20007605, VT_WAITACTIVE = 0x20007606, VT_GETACTIVE = 0x40047607,
                 VT_GETINDEX = 0x40047608, CONS_SETKBD = 0x2000636e, CONS_RELKBD = 0x2000636f;
constexpr int VT_FALSE = 0, VT_TRUE = 1, VT_ACKACQ = 2;

// Calls from the kernel itself carry no process.
int superuser(proc* p) { return p == nullptr ? 0 : suser(p); }

scr_stat* screen_at(sc_softc* sc, int i) {
    if (sc->dev == nullptr || i < 0 || i >= sc->vtys || sc->dev[i] == nullptr) return nullptr;
    return sc_get_scr_stat(sc->dev[i]);
}

bool tty_open_at(sc_softc* sc, int i) {
    if (sc->dev == nullptr || i < 0 || i >= sc->vtys || sc->dev[i] == nullptr) return false;
    tty* tp = sc_get_tty(sc->dev[i]);
    return tp != nullptr && (tp->t_state & TS_ISOPEN);
}

void set_cons_unavail(sc_softc* sc, bool on) {
    if (sc->unit == sc_console_unit) cons_unavail = on ? 1 : 0;
}

// A switch in progress meets another request; 0 lets the request go on.
int switch_in_progress(sc_softc* sc, intrmask_t* s) {
    scr_stat* cur = sc->cur_scp;
    if (cur->proc != nullptr && pfind(cur->pid) == cur->proc) {
        int step = sc->switch_in_progress++;
        if (cur->status & SWITCH_WAIT_REL) {
            if (step == 2) (void)signal_vt_rel(cur);
            if (step >= 4) {
                cur->status &= ~SWITCH_WAIT_REL;
                sc->switch_in_progress = 0;
                return EINVAL;
            }
        } else if (cur->status & SWITCH_WAIT_ACQ) {
            if (step == 2) (void)signal_vt_acq(cur);
            if (step >= 4) {
                cur->status &= ~SWITCH_WAIT_ACQ;
                sc->switch_in_progress = 0;
            }
        }
        return 0;
    }
    // The owner died.
    if (cur->status & SWITCH_WAIT_REL) {
        cur->status &= ~SWITCH_WAIT_REL;
        *s = do_switch_scr(sc, *s);
        return EINVAL;
    }
    if (cur->status & SWITCH_WAIT_ACQ) {
        cur->status &= ~SWITCH_WAIT_ACQ;
        sc->switch_in_progress = 0;
    }
    return 0;
}

int vt_setmode(scr_stat* scp, const vt_mode* mode, proc* p) {
    sc_softc* sc = scp->sc;
    if (scp->smode.mode == VT_PROCESS && scp->proc != nullptr && scp->proc != p && pfind(scp->pid) == scp->proc)
        return EPERM;
    if (mode->mode != VT_AUTO) {
        auto bad = [](int sig) { return sig < 1 || sig > 31; };
        if (bad(mode->relsig) || bad(mode->acqsig) || bad(mode->frsig)) return EINVAL;
    }
    intrmask_t s = spltty();
    if (mode->mode == VT_AUTO) {
        scp->smode.mode = VT_AUTO;
        scp->proc = nullptr;
        scp->pid = 0;
        if (scp == sc->cur_scp) set_cons_unavail(sc, false);
        if (scp->status & SWITCH_WAIT_REL) {
            scp->status &= ~SWITCH_WAIT_REL;
            s = do_switch_scr(sc, s);
        }
        if (scp->status & SWITCH_WAIT_ACQ) {
            scp->status &= ~SWITCH_WAIT_ACQ;
            sc->switch_in_progress = 0;
        }
    } else {
        scp->smode = *mode;
        scp->proc = p;
        scp->pid = p != nullptr ? p->p_pid : 0;
        if (scp == sc->cur_scp) set_cons_unavail(sc, true);
    }
    splx(s);
    return 0;
}

int vt_reldisp(scr_stat* scp, int answer, proc* p) {
    sc_softc* sc = scp->sc;
    if (scp != sc->cur_scp || scp->smode.mode != VT_PROCESS) return EINVAL;
    if (scp->proc != p) return EPERM;
    intrmask_t s = spltty();
    int error = EINVAL;
    switch (answer) {
    case VT_FALSE:
        if (scp->status & SWITCH_WAIT_REL) {
            sc->switch_in_progress = 0;
            scp->status &= ~SWITCH_WAIT_REL;
            error = 0;
        }
        break;
    case VT_TRUE:
        if (scp->status & SWITCH_WAIT_REL) {
            scp->status &= ~SWITCH_WAIT_REL;
            s = do_switch_scr(sc, s);
            error = 0;
        }
        break;
    case VT_ACKACQ:
        if (scp->status & SWITCH_WAIT_ACQ) {
            scp->status &= ~SWITCH_WAIT_ACQ;
            sc->switch_in_progress = 0;
            error = 0;
        }
        break;
    default: break;
    }
    splx(s);
    return error;
}

int vt_waitactive(scr_stat* scp, int n) {
    sc_softc* sc = scp->sc;
    scr_stat* target = scp;
    if (n != 0) {
        if (n <= sc->first_vty || n > sc->first_vty + sc->vtys) return EINVAL;
        target = screen_at(sc, n - sc->first_vty - 1);
        if (target == nullptr) return EINVAL;
    }
    if (int error = sc_clean_up(sc->cur_scp); error != 0) return error;
    int error = 0;
    intrmask_t s = spltty();
    while (target != sc->cur_scp) {
        error = tsleep(&target->smode, PZERO | PCATCH, "waitvt", 0);
        if (error != 0 && error != ERESTART) break;
        error = 0;
    }
    splx(s);
    return error;
}

int set_keyboard(sc_softc* sc, int index) {
    kbd_dev* newkbd = kbd_get_keyboard(index);
    if (newkbd == nullptr) return EINVAL;
    if (newkbd == sc->kbd) return 0;
    intrmask_t s = spltty();
    int got = kbd_allocate(newkbd->kb_name, newkbd->kb_unit, &sc->keyboard, sckbdevent, sc);
    if (got != index) {
        if (got >= 0) (void)kbd_release(kbd_get_keyboard(got), &sc->keyboard);
        splx(s);
        return EPERM;
    }
    if (sc->kbd != nullptr) {
        (void)save_kbd_state(sc->cur_scp);
        (void)kbd_release(sc->kbd, &sc->keyboard);
    }
    sc->keyboard = index;
    sc->kbd = newkbd;
    int mode = sc->cur_scp->kbd_mode;
    (void)sc_kbd_ioctl(sc, KDSKBMODE, &mode);
    (void)update_kbd_state(sc->cur_scp, sc->cur_scp->status, LOCK_MASK);
    splx(s);
    return 0;
}

int release_keyboard(sc_softc* sc) {
    if (sc->kbd == nullptr) return 0;
    intrmask_t s = spltty();
    (void)save_kbd_state(sc->cur_scp);
    int error = kbd_release(sc->kbd, &sc->keyboard);
    if (error == 0) {
        sc->kbd = nullptr;
        sc->keyboard = -1;
    }
    splx(s);
    return error;
}

// The keyboard's own ioctls as a screen sees them.
int keyboard_ioctl(scr_stat* scp, u_long cmd, caddr_t data, proc* p) {
    sc_softc* sc = scp->sc;
    int* ip = reinterpret_cast<int*>(data);
    bool current = scp == sc->cur_scp;
    switch (cmd) {
    case KDGKBMODE: *ip = scp->kbd_mode; return 0;
    case KDSKBMODE:
        if (*ip != K_RAW && *ip != K_XLATE && *ip != K_CODE) return EINVAL;
        scp->kbd_mode = *ip;
        return current ? sc_kbd_ioctl(sc, KDSKBMODE, ip) : 0;
    case KDGKBSTATE:
        if (current) (void)save_kbd_state(scp);
        *ip = scp->status & LOCK_MASK;
        return 0;
    case KDSKBSTATE: {
        if (*ip & ~LOCK_MASK) return EINVAL;
        SplGuard s(spltty);
        scp->status = (scp->status & ~LOCK_MASK) | *ip;
        return current ? update_kbd_state(scp, *ip, LOCK_MASK) : 0;
    }
    case KDGETLED:
        if (current) (void)save_kbd_state(scp);
        *ip = scp->status & LED_MASK;
        return 0;
    case KDSETLED: {
        if (*ip & ~LED_MASK) return EINVAL;
        SplGuard s(spltty);
        scp->status = (scp->status & ~LED_MASK) | *ip;
        return current ? update_kbd_leds(scp, *ip) : 0;
    }
    case KDSETRAD:
        if (*ip & ~0x7f) return EINVAL;
        return sc_kbd_ioctl(sc, cmd, data);
    case KDGKBTYPE:
        if (sc_kbd_ioctl(sc, cmd, data) != 0) *ip = 0;
        return 0;
    case KDGETREPEAT:
    case KDSETREPEAT:
    case KDGKBINFO:
    case GIO_KEYMAP:
    case GIO_DEADKEYMAP:
    case GETFKEY: return sc_kbd_ioctl(sc, cmd, data);
    // The maps and the keyboard are the unit's, shared by every screen: what the owner of one
    // screen changed there would be typed on the others (a function key's string into root's
    // shell), so only the superuser changes them.
    case PIO_KEYMAP:
    case PIO_DEADKEYMAP:
    case SETFKEY:
        if (int error = superuser(p); error != 0) return error;
        return sc_kbd_ioctl(sc, cmd, data);
    case CONS_SETKBD:
        if (int error = superuser(p); error != 0) return error;
        return set_keyboard(sc, *ip);
    case CONS_RELKBD:
        if (int error = superuser(p); error != 0) return error;
        return release_keyboard(sc);
    default: return ENOIOCTL;
    }
}

}  // namespace

// The driver never sees who owns the node: the owner is a process whose controlling
// terminal it is.
int sc_owner_or_superuser(tty* tp, proc* p) {
    if (p == nullptr || (tp != nullptr && tty_isctty(p, tp))) return 0;
    return suser(p);
}

int vt_proc_alive(scr_stat* scp) {
    if (scp->proc == nullptr) return 0;
    if (pfind(scp->pid) == scp->proc) return 1;
    scp->proc = nullptr;
    scp->smode.mode = VT_AUTO;
    return 0;
}

int signal_vt_rel(scr_stat* scp) {
    if (scp->smode.mode != VT_PROCESS) return 0;
    scp->status |= SWITCH_WAIT_REL;
    psignal(scp->proc, scp->smode.relsig);
    return 1;
}

int signal_vt_acq(scr_stat* scp) {
    if (scp->smode.mode != VT_PROCESS) return 0;
    set_cons_unavail(scp->sc, true);
    scp->status |= SWITCH_WAIT_ACQ;
    psignal(scp->proc, scp->smode.acqsig);
    return 1;
}

int sc_switch_scr(sc_softc* sc, int next_scr) {
    if ((sc->flags & SC_KEYS_HELD) || sc->write_in_progress || sc->blink_in_progress || sc->videoio_in_progress) {
        sc->delayed_next_scr = next_scr + 1;
        sc_touch_scrn_saver();
        return 0;
    }
    intrmask_t s = spltty();
    scr_stat* cur = sc->cur_scp;
    if (sc->switch_in_progress && cur->smode.mode == VT_PROCESS) {
        if (int error = switch_in_progress(sc, &s); error != 0) {
            splx(s);
            return error;
        }
    }
    cur = sc->cur_scp;
    int i = next_scr - sc->first_vty;
    int cur_i = cur->index - sc->first_vty;
    scr_stat* target = screen_at(sc, i);
    bool may_leave = i == cur_i || !tty_open_at(sc, cur_i) || cur->smode.mode == VT_PROCESS ||
                     !(cur->status & (GRAPHICS_MODE | UNKNOWN_MODE));
    bool may_enter = target != nullptr && (target == sc_console || tty_open_at(sc, i));
    if (sc->switch_in_progress || i < 0 || i >= sc->vtys || !may_leave || !may_enter) {
        splx(s);
        sc_bell(cur, cur->bell_pitch, BELL_DURATION);
        return EINVAL;
    }
    sc->switch_in_progress = 1;
    sc->delayed_next_scr = 0;
    sc->old_scp = cur;
    sc->new_scp = target;
    if (target == cur) {
        sc->switch_in_progress = 0;
        wakeup(&target->smode);
        splx(s);
        return 0;
    }
    (void)vt_proc_alive(cur);
    (void)vt_proc_alive(target);
    if (signal_vt_rel(cur)) {
        splx(s);
        return 0;
    }
    splx(s);
    exchange_scr(sc);
    s = spltty();
    wakeup(&target->smode);
    if (!signal_vt_acq(target)) {
        sc->switch_in_progress = 0;
        set_cons_unavail(sc, false);
    }
    splx(s);
    return 0;
}

intrmask_t do_switch_scr(sc_softc* sc, intrmask_t s) {
    (void)vt_proc_alive(sc->new_scp);
    splx(s);
    exchange_scr(sc);
    s = spltty();
    wakeup(&sc->new_scp->smode);
    if (!signal_vt_acq(sc->new_scp)) {
        sc->switch_in_progress = 0;
        set_cons_unavail(sc, false);
    }
    return s;
}

void exchange_scr(sc_softc* sc) {
    scr_stat* old = sc->old_scp;
    scr_stat* scp = sc->new_scp;
    sc_move_cursor(old, old->xpos, old->ypos);
    if (ISTEXTSC(old)) sc_remove_cursor_image(old);
    if (old->kbd_mode == K_XLATE) (void)save_kbd_state(old);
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
    if (old->kbd_mode != scp->kbd_mode) {
        int mode = scp->kbd_mode;
        (void)sc_kbd_ioctl(sc, KDSKBMODE, &mode);
    }
    (void)update_kbd_state(scp, scp->status, LOCK_MASK);
    mark_all(scp);
}

void sc_vt_close(scr_stat* scp) {
    sc_softc* sc = scp->sc;
    if (sc->cur_scp == scp) set_cons_unavail(sc, false);
    if (scp->status & SWITCH_WAIT_REL) {
        scp->status &= ~SWITCH_WAIT_REL;
        (void)do_switch_scr(sc, spltty());
    }
    if (scp->status & SWITCH_WAIT_ACQ) {
        scp->status &= ~SWITCH_WAIT_ACQ;
        sc->switch_in_progress = 0;
    }
    scp->proc = nullptr;
    scp->pid = 0;
    scp->smode.mode = VT_AUTO;
    scp->kbd_mode = K_XLATE;
    if (scp == sc->cur_scp) {
        int mode = K_XLATE;
        (void)sc_kbd_ioctl(sc, KDSKBMODE, &mode);
    }
}

int sc_vt_kbd_ioctl(scr_stat* scp, tty* tp, u_long cmd, caddr_t data, int, proc* p) {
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
    case VT_GETMODE: *reinterpret_cast<vt_mode*>(data) = scp->smode; return 0;
    case VT_SETMODE: return vt_setmode(scp, reinterpret_cast<const vt_mode*>(data), p);
    case VT_RELDISP: return vt_reldisp(scp, *ip, p);
    case VT_ACTIVATE:
        if (*ip < 1 || *ip > sc->first_vty + sc->vtys) return EINVAL;
        if (int error = sc_clean_up(sc->cur_scp); error != 0) return error;
        return sc_switch_scr(sc, *ip - 1);
    case VT_WAITACTIVE: return vt_waitactive(scp, *ip);
    case VT_GETACTIVE: *ip = sc->cur_scp->index + 1; return 0;
    case VT_GETINDEX: *ip = scp->index + 1; return 0;
    default: return keyboard_ioctl(scp, cmd, data, p);
    }
}

}  // namespace rk
