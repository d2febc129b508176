// The console's mouse: motion and buttons handed in through the mouse ioctl of a console
// device move a text-mode pointer, select text (a drag, a word, a line, an extension) into
// the cut buffer shared by all screens and paste it into the current terminal; every event
// also goes to the sysmouse device. Pointer and mark changes run at spltty.
#include "dev/syscons/scmouse.h"

#include "dev/syscons/scvt.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "tty/tty.h"

namespace rk {

uint8_t* cut_buffer;
int cut_buffer_size;

namespace {

MALLOC_DEFINE(M_CUTBUF, "cutbuf");

// The buffer is shared by every screen: its text goes only to a paster of the uid whose
// request selected it, or to the superuser. Requests without a process count as root's.
int32_t cut_uid;
int32_t request_uid;

int32_t uid_of(proc* p) {
    cred* cr = proc_ucred(p);
    return cr == nullptr ? 0 : cr->cr_uid;
}

void cut_taken() { cut_uid = request_uid; }

[[nodiscard]] bool may_paste(proc* p) { return p == nullptr || uid_of(p) == cut_uid || suser(p) == 0; }

constexpr uint32_t MOUSE_BUTTON_LEFT = 1, MOUSE_BUTTON_MIDDLE = 2, MOUSE_BUTTON_RIGHT = 4;

bool is_space(int c) { return (c & 0xff) == ' '; }
int cell(const scr_stat* scp, int pos) { return sc_vtb_getc(&scp->vtb, pos) & 0xff; }
int screen_size(const scr_stat* scp) { return scp->xsize * scp->ysize; }

void mark_range(scr_stat* scp, int from, int to) {
    if (from > to) {
        int t = from;
        from = to;
        to = t;
    }
    if (from < 0) from = 0;
    if (to >= screen_size(scp)) to = screen_size(scp) - 1;
    if (from < scp->start) scp->start = from;
    if (to > scp->end) scp->end = to;
}

// The column of the first non-blank at or after pos on its line, or xsize.
int skip_spc_right(const scr_stat* scp, int pos) {
    int i = pos % scp->xsize;
    for (; i < scp->xsize; i++, pos++)
        if (!is_space(cell(scp, pos))) break;
    return i;
}

// The column of the last non-blank at or before pos on its line, or -1.
int skip_spc_left(const scr_stat* scp, int pos) {
    int i = pos % scp->xsize;
    for (; i >= 0; i--, pos--)
        if (!is_space(cell(scp, pos))) break;
    return i;
}

// The unit's current screen's terminal, when open.
tty* paste_target(sc_softc* sc) {
    scr_stat* cur = sc->cur_scp;
    if (sc->dev == nullptr) return nullptr;
    int i = cur->index - sc->first_vty;
    if (i < 0 || i >= sc->vtys || sc->dev[i] == nullptr) return nullptr;
    tty* tp = sc_get_tty(sc->dev[i]);
    return tp != nullptr && (tp->t_state & TS_ISOPEN) ? tp : nullptr;
}

size_t cut_length() {
    size_t n = 0;
    while (cut_buffer != nullptr && static_cast<int>(n) < cut_buffer_size && cut_buffer[n] != '\0') n++;
    return n;
}

// A pointer coordinate from a caller's value or a sum with one: held to the 16-bit field
// before the screen's limits apply, so that a huge move ends at the far edge, not wrapped.
int16_t coord(int64_t v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

uint32_t swapb(uint32_t b) {
    constexpr uint8_t map[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    return (b & ~7u) | map[b & 7];
}

bool signal_mouse_proc(scr_stat* scp) {
    if (scp->mouse_signal == 0) return false;
    if (scp->mouse_proc != nullptr && pfind(scp->mouse_pid) == scp->mouse_proc) {
        psignal(scp->mouse_proc, scp->mouse_signal);
        return true;
    }
    scp->mouse_proc = nullptr;
    scp->mouse_pid = 0;
    scp->mouse_signal = 0;
    return false;
}

// Events act on the screen shown: its selection reads it and a paste types into its
// terminal. They take that terminal's owner (a process whose controlling terminal it is) or
// the superuser.
[[nodiscard]] int may_act(sc_softc* sc, proc* p) {
    tty* tp = paste_target(sc);
    return tp == nullptr ? 0 : sc_owner_or_superuser(tp, p);
}

int mouse_event(scr_stat* own, mouse_info* mi, proc* p) {
    sc_softc* sc = own->sc;
    scr_stat* cur = sc->cur_scp;
    uint32_t changed = 0;
    bool button_op = mi->operation == MOUSE_BUTTON_EVENT;
    if (button_op) {
        if (mi->u.event.id == 0 || mi->u.event.value < 0) return EINVAL;
    }
    if (int error = may_act(sc, p); error != 0) return error;
    intrmask_t s = spltty();
    if (button_op) {
        if (mi->u.event.value > 0) cur->mouse_buttons = static_cast<int16_t>(cur->mouse_buttons | mi->u.event.id);
        else cur->mouse_buttons = static_cast<int16_t>(cur->mouse_buttons & ~mi->u.event.id);
    } else {
        if (mi->u.data.x != 0 || mi->u.data.y != 0) {
            cur->mouse_xpos = coord(int64_t{cur->mouse_xpos} + mi->u.data.x);
            cur->mouse_ypos = coord(int64_t{cur->mouse_ypos} + mi->u.data.y);
            set_mouse_pos(cur);
        }
        if (mi->operation == MOUSE_ACTION) {
            changed = static_cast<uint32_t>(cur->mouse_buttons ^ mi->u.data.buttons);
            cur->mouse_buttons = static_cast<int16_t>(mi->u.data.buttons);
        }
    }
    splx(s);
    if (sysmouse_event(mi) == 0) return 0;
    bool press = button_op ? mi->u.event.value > 0 : (mi->operation == MOUSE_ACTION && mi->u.data.buttons != 0);
    int64_t dx = button_op ? 0 : mi->u.data.x, dy = button_op ? 0 : mi->u.data.y;
    if (press || static_cast<uint64_t>(dx * dx) + static_cast<uint64_t>(dy * dy) >= 400) sc_touch_scrn_saver();
    cur->status &= ~MOUSE_HIDDEN;
    if (signal_mouse_proc(cur)) return 0;
    if (!ISTEXTSC(cur) || cut_buffer == nullptr) return 0;
    if (button_op) {
        int clicks = mi->u.event.value;
        switch (mi->u.event.id) {
        case MOUSE_BUTTON_LEFT:
            switch (clicks % 4) {
            case 0: mouse_cut_end(cur); break;
            case 1: mouse_cut_start(cur); break;
            case 2: mouse_cut_word(cur); break;
            case 3: mouse_cut_line(cur); break;
            }
            break;
        case MOUSE_BUTTON_MIDDLE:
            if (clicks > 0 && may_paste(p)) mouse_paste(cur);
            break;
        case MOUSE_BUTTON_RIGHT:
            if (clicks > 0) mouse_cut_extend(cur);
            else if (!(cur->mouse_buttons & MOUSE_BUTTON_LEFT)) mouse_cut_end(cur);
            break;
        default: break;
        }
    } else if (mi->operation == MOUSE_ACTION && changed != 0) {
        if (mi->u.data.buttons & MOUSE_BUTTON_LEFT) mouse_cut_start(cur);
        else mouse_cut_end(cur);
        if ((mi->u.data.buttons & (MOUSE_BUTTON_MIDDLE | MOUSE_BUTTON_RIGHT)) && may_paste(p)) mouse_paste(cur);
    }
    return 0;
}

int mouse_char(sc_softc* sc, mouse_info* mi) {
    if (mi->u.mouse_char < 0) {
        mi->u.mouse_char = sc->mouse_char;
        return 0;
    }
    if (mi->u.mouse_char > 250) return EINVAL;
    SplGuard s(spltty);
    sc_remove_all_mouse(sc);
    scr_stat* cur = sc->cur_scp;
    if (ISTEXTSC(cur) && (sc->fonts_loaded & (FONT_8 | FONT_14 | FONT_16)) && cur->font != nullptr)
        sc_load_font(cur, 0, cur->font_size, cur->font, sc->mouse_char, 4);
    sc->mouse_char = static_cast<uint8_t>(mi->u.mouse_char);
    return 0;
}

// The old 16-byte request in the new form; EINVAL for an operation it did not have.
int convert_old(const old_mouse_info* om, mouse_info* mi) {
    if (om->operation < MOUSE_SHOW || om->operation > MOUSE_ACTION) return EINVAL;
    *mi = mouse_info{};
    mi->operation = om->operation;
    switch (om->operation) {
    case MOUSE_SHOW:
    case MOUSE_HIDE:
    case MOUSE_GETINFO: break;
    case MOUSE_MODE:
        mi->u.mode.pid = om->u.mode.pid;
        mi->u.mode.signal = om->u.mode.signal;
        break;
    default:
        mi->u.data.x = om->u.data.x;
        mi->u.data.y = om->u.data.y;
        mi->u.data.z = 0;
        mi->u.data.buttons = static_cast<int32_t>(swapb(static_cast<uint32_t>(om->u.data.buttons)));
        break;
    }
    return 0;
}

}  // namespace

void sc_mouse_move(scr_stat* scp, int x, int y) {
    SplGuard s(spltty);
    scp->mouse_xpos = scp->mouse_oldxpos = static_cast<int16_t>(x);
    scp->mouse_ypos = scp->mouse_oldypos = static_cast<int16_t>(y);
    if (scp->font_size <= 0) scp->mouse_pos = scp->mouse_oldpos = 0;
    else
        scp->mouse_pos = scp->mouse_oldpos =
            (y / scp->font_size - scp->yoff) * scp->xsize + x / 8 - scp->xoff;
    scp->status |= MOUSE_MOVED;
}

void set_mouse_pos(scr_stat* scp) {
    if (scp->mouse_xpos < scp->xoff * 8) scp->mouse_xpos = static_cast<int16_t>(scp->xoff * 8);
    if (scp->mouse_ypos < scp->yoff * scp->font_size) scp->mouse_ypos = static_cast<int16_t>(scp->yoff * scp->font_size);
    if (ISGRAPHSC(scp) || (scp->status & UNKNOWN_MODE)) {
        if (scp->mouse_xpos > scp->xpixel - 1) scp->mouse_xpos = static_cast<int16_t>(scp->xpixel - 1);
        if (scp->mouse_ypos > scp->ypixel - 1) scp->mouse_ypos = static_cast<int16_t>(scp->ypixel - 1);
        return;
    }
    int xmax = (scp->xsize + scp->xoff) * 8 - 1, ymax = (scp->ysize + scp->yoff) * scp->font_size - 1;
    if (scp->mouse_xpos > xmax) scp->mouse_xpos = static_cast<int16_t>(xmax);
    if (scp->mouse_ypos > ymax) scp->mouse_ypos = static_cast<int16_t>(ymax);
    if (scp->mouse_xpos == scp->mouse_oldxpos && scp->mouse_ypos == scp->mouse_oldypos) return;
    scp->status |= MOUSE_MOVED;
    scp->mouse_pos = (scp->mouse_ypos / scp->font_size - scp->yoff) * scp->xsize + scp->mouse_xpos / 8 - scp->xoff;
    if ((scp->status & (MOUSE_CUTTING | MOUSE_VISIBLE)) == (MOUSE_CUTTING | MOUSE_VISIBLE)) mouse_cut(scp);
}

// The pointer is drawn over the cells at its pixel position (text modes); where it was drawn
// is remembered so that the next move is seen and the right cells are redrawn.
void sc_draw_mouse_image(scr_stat* scp) {
    if (ISGRAPHSC(scp) || scp->rndr == nullptr) return;
    scp->sc->videoio_in_progress++;
    (*scp->rndr->draw_mouse)(scp, scp->mouse_xpos, scp->mouse_ypos, 1);
    scp->mouse_oldpos = scp->mouse_pos;
    scp->mouse_oldxpos = scp->mouse_xpos;
    scp->mouse_oldypos = scp->mouse_ypos;
    scp->status |= MOUSE_VISIBLE;
    scp->sc->videoio_in_progress--;
}

// The pointer covers its cell and the right, lower and lower-right ones: those inside the
// screen are redrawn.
void sc_remove_mouse_image(scr_stat* scp) {
    if (ISGRAPHSC(scp) || scp->rndr == nullptr || scp->xsize <= 0) return;
    scp->sc->videoio_in_progress++;
    int at = scp->mouse_oldpos, col = at % scp->xsize, row = at / scp->xsize;
    (*scp->rndr->draw_mouse)(scp, (col + scp->xoff) * 8, (row + scp->yoff) * scp->font_size, 0);
    bool right = col + 1 < scp->xsize, below = row + 1 < scp->ysize;
    mark_range(scp, at, at);
    if (right) mark_range(scp, at + 1, at + 1);
    if (below) mark_range(scp, at + scp->xsize, at + scp->xsize);
    if (right && below) mark_range(scp, at + scp->xsize + 1, at + scp->xsize + 1);
    scp->status &= ~MOUSE_VISIBLE;
    scp->sc->videoio_in_progress--;
}

void sc_remove_all_mouse(sc_softc* sc) {
    for (int i = 0; sc->dev != nullptr && i < sc->vtys; i++) {
        if (sc->dev[i] == nullptr) continue;
        scr_stat* scp = sc_get_scr_stat(sc->dev[i]);
        if (scp == nullptr || !(scp->status & MOUSE_VISIBLE)) continue;
        scp->status &= ~MOUSE_VISIBLE;
        mark_all(scp);
    }
}

void sc_remove_all_cutmarkings(sc_softc* sc) {
    for (int i = 0; sc->dev != nullptr && i < sc->vtys; i++) {
        if (sc->dev[i] == nullptr) continue;
        scr_stat* scp = sc_get_scr_stat(sc->dev[i]);
        if (scp != nullptr) sc_remove_cutmarking(scp);
    }
}

void sc_alloc_cut_buffer(scr_stat* scp, int wait) {
    int size = screen_size(scp) + 1;
    if (cut_buffer != nullptr && cut_buffer_size >= size) return;
    uint8_t* old = cut_buffer;
    cut_buffer = nullptr;
    cut_buffer_size = 0;
    if (old != nullptr) free(old, M_CUTBUF);
    auto* p = static_cast<uint8_t*>(malloc(static_cast<unsigned long>(size), M_CUTBUF, wait ? M_WAITOK : M_NOWAIT));
    if (p == nullptr) return;
    p[0] = '\0';
    cut_buffer = p;
    cut_buffer_size = size;
}

// Copies the cells from..to into the cut buffer: each screen line ends after its last
// non-blank with a carriage return.
void mouse_cut(scr_stat* scp) {
    if (cut_buffer == nullptr) return;
    int start = scp->mouse_cut_start, end = scp->mouse_cut_end;
    int from, to;
    if (scp->mouse_pos >= start) {
        from = start;
        to = end = scp->mouse_pos;
    } else {
        from = end = scp->mouse_pos;
        to = start - 1;
    }
    int i = 0, blank = 0, p;
    for (p = from; p <= to && i < cut_buffer_size - 1; p++) {
        cut_buffer[i] = static_cast<uint8_t>(cell(scp, p));
        if (!is_space(cut_buffer[i++])) blank = i;
        // A line's end trims its trailing blanks; a blank line adds nothing.
        if ((p + 1) % scp->xsize == 0) {
            cut_buffer[blank] = '\r';
            i = blank + 1;
        }
    }
    // Only blanks after the range on its last line: the line's end and a carriage return.
    if (to % scp->xsize != scp->xsize - 1 && skip_spc_right(scp, to + 1) >= scp->xsize) {
        int eol = (to / scp->xsize + 1) * scp->xsize - 1;
        cut_buffer[blank] = '\r';
        i = blank + 1;
        if (scp->mouse_pos >= start) end = eol;
        else start = eol + 1;
    }
    cut_buffer[i] = '\0';
    cut_taken();
    SplGuard s(spltty);
    mark_range(scp, scp->mouse_cut_start, scp->mouse_cut_end);
    scp->mouse_cut_start = start;
    scp->mouse_cut_end = end;
    mark_range(scp, start, end);
}

void mouse_cut_start(scr_stat* scp) {
    if (!(scp->status & MOUSE_VISIBLE) || cut_buffer == nullptr) return;
    bool on_single = scp->mouse_pos == scp->mouse_cut_start && scp->mouse_pos == scp->mouse_cut_end;
    sc_remove_all_cutmarkings(scp->sc);
    if (on_single) {
        cut_buffer[0] = '\0';
        return;
    }
    int pos = scp->mouse_pos;
    if (skip_spc_right(scp, pos) >= scp->xsize) {
        int sol = pos / scp->xsize * scp->xsize;
        scp->mouse_cut_start = sol + skip_spc_left(scp, pos) + 1;
        scp->mouse_cut_end = sol + scp->xsize - 1;
        cut_buffer[0] = '\r';
    } else {
        scp->mouse_cut_start = scp->mouse_cut_end = pos;
        cut_buffer[0] = static_cast<uint8_t>(cell(scp, pos));
    }
    cut_buffer[1] = '\0';
    cut_taken();
    scp->status |= MOUSE_CUTTING;
    mark_all(scp);
}

void mouse_cut_end(scr_stat* scp) {
    if (scp->status & MOUSE_VISIBLE) scp->status &= ~MOUSE_CUTTING;
}

void mouse_cut_word(scr_stat* scp) {
    if (!(scp->status & MOUSE_VISIBLE) || cut_buffer == nullptr) return;
    sc_remove_all_cutmarkings(scp->sc);
    int pos = scp->mouse_pos, sol = pos / scp->xsize * scp->xsize, eol = sol + scp->xsize;
    bool blank = is_space(cell(scp, pos));
    int start = pos, end = pos;
    while (start > sol && is_space(cell(scp, start - 1)) == blank) start--;
    while (end + 1 < eol && is_space(cell(scp, end + 1)) == blank) end++;
    int i = 0;
    for (int p = start; p <= end; p++) cut_buffer[i++] = static_cast<uint8_t>(cell(scp, p));
    cut_buffer[i] = '\0';
    cut_taken();
    scp->mouse_cut_start = start;
    scp->mouse_cut_end = end;
    scp->status |= MOUSE_CUTTING;
    mark_range(scp, start, end);
}

void mouse_cut_line(scr_stat* scp) {
    if (!(scp->status & MOUSE_VISIBLE) || cut_buffer == nullptr) return;
    sc_remove_all_cutmarkings(scp->sc);
    int sol = scp->mouse_pos / scp->xsize * scp->xsize;
    int i = 0;
    for (int p = sol; p < sol + scp->xsize; p++) cut_buffer[i++] = static_cast<uint8_t>(cell(scp, p));
    cut_buffer[i++] = '\r';
    cut_buffer[i] = '\0';
    cut_taken();
    scp->mouse_cut_start = sol;
    scp->mouse_cut_end = sol + scp->xsize - 1;
    scp->status |= MOUSE_CUTTING;
    mark_range(scp, sol, sol + scp->xsize - 1);
}

void mouse_cut_extend(scr_stat* scp) {
    if (!(scp->status & MOUSE_VISIBLE) || (scp->status & MOUSE_CUTTING) || scp->mouse_cut_end < 0) return;
    int low = scp->mouse_cut_start, high = scp->mouse_cut_end;
    if (low > high) {
        low = scp->mouse_cut_end;
        high = scp->mouse_cut_start - 1;
    }
    int p = scp->mouse_pos;
    bool anchor_low = p > high || (p >= low && high - p + 1 < p - low);
    if (anchor_low) {
        scp->mouse_cut_start = low;
        scp->mouse_cut_end = high;
    } else {
        scp->mouse_cut_start = high + 1;
        scp->mouse_cut_end = low;
    }
    mouse_cut(scp);
    scp->status |= MOUSE_CUTTING;
}

void mouse_paste(scr_stat* scp) {
    if (scp->status & MOUSE_VISIBLE) sc_paste(scp, cut_buffer, static_cast<int>(cut_length()));
}

void sc_paste(scr_stat* scp, const uint8_t* p, int count) {
    tty* tp = paste_target(scp->sc);
    if (tp == nullptr || p == nullptr) return;
    const uint8_t* rmap = scp->sc->scr_rmap;
    for (int i = 0; i < count; i++) (void)linesw[tp->t_line].l_rint(rmap[p[i]], tp);
}

int sc_mouse_ioctl(tty* tp, u_long cmd, caddr_t data, int, proc* p) {
    if (cmd != CONS_MOUSECTL && cmd != OLD_CONS_MOUSECTL) return ENOIOCTL;
    auto* scp = static_cast<scr_stat*>(tp->t_sc);
    if (scp == nullptr) return ENXIO;
    request_uid = uid_of(p);
    sc_softc* sc = scp->sc;
    mouse_info buf, *mi = reinterpret_cast<mouse_info*>(data);
    if (cmd == OLD_CONS_MOUSECTL) {
        auto* om = reinterpret_cast<old_mouse_info*>(data);
        if (om->operation == MOUSE_GETINFO) {
            om->u.data.x = scp->mouse_xpos;
            om->u.data.y = scp->mouse_ypos;
            om->u.data.buttons = static_cast<int32_t>(swapb(static_cast<uint32_t>(scp->mouse_buttons)));
            return 0;
        }
        if (int error = convert_old(om, &buf); error != 0) return error;
        mi = &buf;
    }
    switch (mi->operation) {
    case MOUSE_SHOW: {
        SplGuard s(spltty);
        if (!(sc->adp->va_flags & V_ADP_FONT) || (sc->flags & SC_MOUSE_ENABLED)) return EINVAL;
        sc->flags |= SC_MOUSE_ENABLED;
        sc->cur_scp->status &= ~MOUSE_HIDDEN;
        if (ISTEXTSC(sc->cur_scp)) mark_all(sc->cur_scp);
        return 0;
    }
    case MOUSE_HIDE: {
        SplGuard s(spltty);
        if (!(sc->flags & SC_MOUSE_ENABLED)) return EINVAL;
        sc->flags &= ~SC_MOUSE_ENABLED;
        sc_remove_all_mouse(sc);
        return 0;
    }
    case MOUSE_MOVEABS:
    case MOUSE_MOVEREL: {
        SplGuard s(spltty);
        if (mi->operation == MOUSE_MOVEABS) {
            scp->mouse_xpos = coord(mi->u.data.x);
            scp->mouse_ypos = coord(mi->u.data.y);
        } else {
            scp->mouse_xpos = coord(int64_t{scp->mouse_xpos} + mi->u.data.x);
            scp->mouse_ypos = coord(int64_t{scp->mouse_ypos} + mi->u.data.y);
        }
        set_mouse_pos(scp);
        return 0;
    }
    case MOUSE_GETINFO:
        mi->u.data.x = scp->mouse_xpos;
        mi->u.data.y = scp->mouse_ypos;
        mi->u.data.z = 0;
        mi->u.data.buttons = scp->mouse_buttons;
        return 0;
    case MOUSE_MODE:
        if (mi->u.mode.signal > 0 && mi->u.mode.signal < 32) {
            scp->mouse_signal = mi->u.mode.signal;
            scp->mouse_proc = p;
            scp->mouse_pid = p != nullptr ? p->p_pid : 0;
        } else {
            scp->mouse_signal = 0;
            scp->mouse_proc = nullptr;
            scp->mouse_pid = 0;
        }
        return 0;
    case MOUSE_ACTION:
    case MOUSE_MOTION_EVENT:
    case MOUSE_BUTTON_EVENT: return mouse_event(scp, mi, p);
    case MOUSE_MOUSECHAR: return mouse_char(sc, mi);
    default: return EINVAL;
    }
}

}  // namespace rk
