// The console's own terminal emulator "sc": control characters, ANSI-style escape sequences
// and the console's ESC [ = sequences for colours, border, bell and cursor shape. It edits the
// screen's text buffer and marks what changed; the screen update draws it later.
#include "dev/syscons/scterm_sc.h"

#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/linker/module.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr int MAX_ESC_PAR = 5;
// A parameter stops growing here: longer digit strings mean nothing to any sequence.
constexpr int MAX_PARAM_VALUE = 65535;
constexpr int TS_IN_USE = 0x1;
constexpr int BLINK_ATTR = 0x1, BOLD_ATTR = 0x2, UNDERLINE_ATTR = 0x4, REVERSE_ATTR = 0x8, FG_CHANGED = 0x10,
              BG_CHANGED = 0x20;
constexpr u_long GIO_ATTR = 0x40046100, CONS_GETINFO = 0xc0146349;

const int ansi_col[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

term_stat reserved_term_stat;

void mark_for_update(scr_stat* scp, int at) {
    if (at < scp->start) scp->start = at;
    if (at > scp->end) scp->end = at;
}

int mask2attr(const term_stat* tcp) {
    int fg, bg;
    if (tcp->attr_mask & REVERSE_ATTR) {
        fg = (tcp->attr_mask & FG_CHANGED) ? tcp->cur_color.bg : tcp->rev_color.fg;
        bg = (tcp->attr_mask & BG_CHANGED) ? tcp->cur_color.fg : tcp->rev_color.bg;
    } else {
        fg = tcp->cur_color.fg;
        bg = tcp->cur_color.bg;
    }
    int attr = (fg & 0xff) | (bg & 0xff) << 4;
    if (tcp->attr_mask & (BOLD_ATTR | UNDERLINE_ATTR)) attr ^= 0x08;
    if (tcp->attr_mask & BLINK_ATTR) attr ^= 0x80;
    return (attr & 0xff) << 8;
}

void recompute(term_stat* tcp) { tcp->cur_attr = mask2attr(tcp); }

int blank(const scr_stat* scp) { return scp->sc->scr_map[0x20]; }

void erase(scr_stat* scp, const term_stat* tcp, int at, int count) {
    sc_vtb_erase(&scp->vtb, at, count, blank(scp), tcp->cur_attr);
}

void scroll_up_one(scr_stat* scp, const term_stat* tcp) {
    sc_remove_cutmarking(scp);
    sc_hist_save_one_line(scp, 0);
    sc_vtb_delete(&scp->vtb, 0, scp->xsize, blank(scp), tcp->cur_attr);
    scp->cursor_pos -= scp->xsize;
    scp->ypos--;
    mark_all(scp);
}

int param_at_least_1(const term_stat* tcp) { return tcp->param[0] < 1 ? 1 : tcp->param[0]; }

void reset_colours(scr_stat* scp, term_stat* tcp) {
    (void)scp;
    tcp->attr_mask = 0;
    tcp->std_color = tcp->dflt_std_color;
    tcp->rev_color = tcp->dflt_rev_color;
    tcp->cur_color = tcp->std_color;
    recompute(tcp);
}

void csi(scr_stat* scp, term_stat* tcp, uint8_t c) {
    sc_softc* sc = scp->sc;
    int n, count;
    switch (c) {
    case '@':
        n = param_at_least_1(tcp);
        if (n > scp->xsize - scp->xpos) n = scp->xsize - scp->xpos;
        count = scp->xsize - (scp->xpos + n);
        sc_vtb_move(&scp->vtb, scp->cursor_pos, scp->cursor_pos + n, count);
        erase(scp, tcp, scp->cursor_pos, n);
        mark_for_update(scp, scp->cursor_pos);
        mark_for_update(scp, scp->cursor_pos + n + count - 1);
        break;
    case 'A':
        sc_move_cursor(scp, scp->xpos, scp->ypos - param_at_least_1(tcp));
        break;
    case 'B': case 'e':
        sc_move_cursor(scp, scp->xpos, scp->ypos + param_at_least_1(tcp));
        break;
    case 'C': case 'a':
        sc_move_cursor(scp, scp->xpos + param_at_least_1(tcp), scp->ypos);
        break;
    case 'D':
        sc_move_cursor(scp, scp->xpos - param_at_least_1(tcp), scp->ypos);
        break;
    case 'E':
        sc_move_cursor(scp, 0, scp->ypos + param_at_least_1(tcp));
        break;
    case 'F':
        sc_move_cursor(scp, 0, scp->ypos - param_at_least_1(tcp));
        break;
    case 'H': case 'f':
        if (tcp->num_param == 0) sc_move_cursor(scp, 0, 0);
        else if (tcp->num_param == 2) sc_move_cursor(scp, tcp->param[1] - 1, tcp->param[0] - 1);
        break;
    case 'J':
        n = tcp->num_param == 0 ? 0 : tcp->param[0];
        switch (n) {
        case 0:
            erase(scp, tcp, scp->cursor_pos, scp->xsize * scp->ysize - scp->cursor_pos);
            mark_for_update(scp, scp->cursor_pos);
            mark_for_update(scp, scp->xsize * scp->ysize - 1);
            sc_remove_cutmarking(scp);
            break;
        case 1:
            erase(scp, tcp, 0, scp->cursor_pos);
            mark_for_update(scp, 0);
            if (scp->cursor_pos > 0) mark_for_update(scp, scp->cursor_pos - 1);
            sc_remove_cutmarking(scp);
            break;
        case 2:
            erase(scp, tcp, 0, scp->xsize * scp->ysize);
            mark_all(scp);
            sc_remove_cutmarking(scp);
            break;
        default:
            break;
        }
        break;
    case 'K':
        n = tcp->num_param == 0 ? 0 : tcp->param[0];
        switch (n) {
        case 0:
            erase(scp, tcp, scp->cursor_pos, scp->xsize - scp->xpos);
            mark_for_update(scp, scp->cursor_pos);
            mark_for_update(scp, scp->cursor_pos + scp->xsize - 1 - scp->xpos);
            break;
        case 1:
            erase(scp, tcp, scp->cursor_pos - scp->xpos, scp->xpos + 1);
            mark_for_update(scp, scp->ypos * scp->xsize);
            mark_for_update(scp, scp->cursor_pos);
            break;
        case 2:
            erase(scp, tcp, scp->cursor_pos - scp->xpos, scp->xsize);
            mark_for_update(scp, scp->ypos * scp->xsize);
            mark_for_update(scp, (scp->ypos + 1) * scp->xsize - 1);
            break;
        default:
            break;
        }
        break;
    case 'L':
        n = param_at_least_1(tcp);
        if (n > scp->ysize - scp->ypos) n = scp->ysize - scp->ypos;
        sc_vtb_ins(&scp->vtb, scp->ypos * scp->xsize, n * scp->xsize, blank(scp), tcp->cur_attr);
        mark_for_update(scp, scp->ypos * scp->xsize);
        mark_for_update(scp, scp->xsize * scp->ysize - 1);
        break;
    case 'M':
        n = param_at_least_1(tcp);
        if (n > scp->ysize - scp->ypos) n = scp->ysize - scp->ypos;
        sc_vtb_delete(&scp->vtb, scp->ypos * scp->xsize, n * scp->xsize, blank(scp), tcp->cur_attr);
        mark_for_update(scp, scp->ypos * scp->xsize);
        mark_for_update(scp, scp->xsize * scp->ysize - 1);
        break;
    case 'P':
        n = param_at_least_1(tcp);
        if (n > scp->xsize - scp->xpos) n = scp->xsize - scp->xpos;
        count = scp->xsize - (scp->xpos + n);
        sc_vtb_move(&scp->vtb, scp->cursor_pos + n, scp->cursor_pos, count);
        erase(scp, tcp, scp->cursor_pos + count, n);
        mark_for_update(scp, scp->cursor_pos);
        mark_for_update(scp, scp->cursor_pos + n + count - 1);
        break;
    case 'S':
        n = param_at_least_1(tcp);
        if (n > scp->ysize) n = scp->ysize;
        sc_vtb_delete(&scp->vtb, 0, n * scp->xsize, blank(scp), tcp->cur_attr);
        mark_all(scp);
        break;
    case 'T':
        n = param_at_least_1(tcp);
        if (n > scp->ysize) n = scp->ysize;
        sc_vtb_ins(&scp->vtb, 0, n * scp->xsize, blank(scp), tcp->cur_attr);
        mark_all(scp);
        break;
    case 'X':
        n = param_at_least_1(tcp);
        if (n > scp->xsize - scp->xpos) n = scp->xsize - scp->xpos;
        erase(scp, tcp, scp->cursor_pos, n);
        mark_for_update(scp, scp->cursor_pos);
        mark_for_update(scp, scp->cursor_pos + n - 1);
        break;
    case 'Z': {
        n = param_at_least_1(tcp);
        int x = (scp->xpos & ~7) + ((scp->xpos & 7) ? 8 : 0) - 8 * n;
        sc_move_cursor(scp, x < 0 ? 0 : x, scp->ypos);
        break;
    }
    case '`':
        sc_move_cursor(scp, tcp->param[0] <= 0 ? 0 : tcp->param[0] - 1, scp->ypos);
        break;
    case 'd':
        sc_move_cursor(scp, scp->xpos, tcp->param[0] <= 0 ? 0 : tcp->param[0] - 1);
        break;
    case 'm':
        if (tcp->num_param == 0) {
            tcp->attr_mask = 0;
            tcp->cur_color = tcp->std_color;
            recompute(tcp);
            break;
        }
        for (int i = 0; i < tcp->num_param; i++) {
            int p = tcp->param[i];
            switch (p) {
            case 0:
                tcp->attr_mask = 0;
                tcp->cur_color = tcp->std_color;
                break;
            case 1: tcp->attr_mask |= BOLD_ATTR; break;
            case 4: tcp->attr_mask |= UNDERLINE_ATTR; break;
            case 5: tcp->attr_mask |= BLINK_ATTR; break;
            case 7: tcp->attr_mask |= REVERSE_ATTR; break;
            case 22: tcp->attr_mask &= ~BOLD_ATTR; break;
            case 24: tcp->attr_mask &= ~UNDERLINE_ATTR; break;
            case 25: tcp->attr_mask &= ~BLINK_ATTR; break;
            case 27: tcp->attr_mask &= ~REVERSE_ATTR; break;
            case 30: case 31: case 32: case 33: case 34: case 35: case 36: case 37:
                tcp->attr_mask |= FG_CHANGED;
                tcp->cur_color.fg = static_cast<int16_t>(ansi_col[p - 30]);
                break;
            case 39:
                tcp->attr_mask &= ~(FG_CHANGED | BOLD_ATTR);
                tcp->cur_color.fg = tcp->std_color.fg;
                break;
            case 40: case 41: case 42: case 43: case 44: case 45: case 46: case 47:
                tcp->attr_mask |= BG_CHANGED;
                tcp->cur_color.bg = static_cast<int16_t>(ansi_col[p - 40]);
                break;
            case 49:
                tcp->attr_mask &= ~BG_CHANGED;
                tcp->cur_color.bg = tcp->std_color.bg;
                break;
            default:
                break;
            }
            recompute(tcp);
        }
        break;
    case 's':
        tcp->saved_xpos = scp->xpos;
        tcp->saved_ypos = scp->ypos;
        break;
    case 'u':
        if (tcp->saved_xpos >= 0 && tcp->saved_ypos >= 0) sc_move_cursor(scp, tcp->saved_xpos, tcp->saved_ypos);
        break;
    case 'x': {
        n = tcp->num_param == 0 ? 0 : tcp->param[0];
        int v = tcp->param[1];
        switch (n) {
        case 0:
            reset_colours(scp, tcp);
            break;
        case 1:
            tcp->attr_mask &= ~BG_CHANGED;
            tcp->cur_color.bg = tcp->std_color.bg = static_cast<int16_t>(ansi_col[v & 0xf]);
            break;
        case 2:
            tcp->attr_mask &= ~FG_CHANGED;
            tcp->cur_color.fg = tcp->std_color.fg = static_cast<int16_t>(ansi_col[v & 0xf]);
            break;
        case 3:
            tcp->attr_mask &= ~(FG_CHANGED | BG_CHANGED);
            tcp->cur_color.fg = tcp->std_color.fg = static_cast<int16_t>(v & 0xf);
            tcp->cur_color.bg = tcp->std_color.bg = static_cast<int16_t>((v >> 4) & 0xf);
            break;
        case 5: tcp->rev_color.bg = static_cast<int16_t>(ansi_col[v & 0xf]); break;
        case 6: tcp->rev_color.fg = static_cast<int16_t>(ansi_col[v & 0xf]); break;
        case 7:
            tcp->rev_color.fg = static_cast<int16_t>(v & 0xf);
            tcp->rev_color.bg = static_cast<int16_t>((v >> 4) & 0xf);
            break;
        default:
            break;
        }
        recompute(tcp);
        break;
    }
    case 'z':
        if (tcp->num_param == 1) (void)sc_switch_scr(sc, tcp->param[0]);
        break;
    default:
        break;
    }
}

void console_seq(scr_stat* scp, term_stat* tcp, uint8_t c) {
    sc_softc* sc = scp->sc;
    int n = tcp->param[0];
    switch (c) {
    case 'A':
        if (tcp->num_param == 1) {
            scp->border = static_cast<uint8_t>(n);
            if (scp == sc->cur_scp) sc_set_border(scp, scp->border);
        }
        break;
    case 'B':
        if (tcp->num_param == 2) {
            scp->bell_pitch = static_cast<uint16_t>(tcp->param[0]);
            scp->bell_duration = static_cast<uint16_t>(tcp->param[1]);
        }
        break;
    case 'C':
        if (tcp->num_param == 1) {
            SplGuard g(spltty);
            if (sc->cur_scp != nullptr && ISTEXTSC(sc->cur_scp)) sc_remove_cursor_image(sc->cur_scp);
            sc->flags = (sc->flags & ~(SC_BLINK_CURSOR | SC_CHAR_CURSOR)) | ((n & 1) ? SC_BLINK_CURSOR : 0) |
                        ((n & 2) ? SC_CHAR_CURSOR : 0);
            if (sc->cur_scp != nullptr && ISTEXTSC(sc->cur_scp)) {
                sc_set_cursor_image(sc->cur_scp);
                sc_draw_cursor_image(sc->cur_scp);
            }
        } else if (tcp->num_param == 2) {
            SplGuard g(spltty);
            if (sc->cur_scp != nullptr && ISTEXTSC(sc->cur_scp)) sc_remove_cursor_image(sc->cur_scp);
            sc->cursor_base = static_cast<int8_t>(scp->font_size - (tcp->param[1] & 0x1f) - 1);
            sc->cursor_height = static_cast<int8_t>((tcp->param[1] & 0x1f) - (tcp->param[0] & 0x1f) + 1);
            if (sc->cur_scp != nullptr && ISTEXTSC(sc->cur_scp)) {
                sc_set_cursor_image(sc->cur_scp);
                sc_draw_cursor_image(sc->cur_scp);
            }
        }
        break;
    case 'F':
        if (tcp->num_param == 1) {
            tcp->attr_mask &= ~FG_CHANGED;
            tcp->cur_color.fg = tcp->std_color.fg = static_cast<int16_t>(n & 0xf);
            recompute(tcp);
        }
        break;
    case 'G':
        if (tcp->num_param == 1) {
            tcp->attr_mask &= ~BG_CHANGED;
            tcp->cur_color.bg = tcp->std_color.bg = static_cast<int16_t>(n & 0xf);
            recompute(tcp);
        }
        break;
    case 'H':
        if (tcp->num_param == 1) {
            tcp->rev_color.fg = static_cast<int16_t>(n & 0xf);
            recompute(tcp);
        }
        break;
    case 'I':
        if (tcp->num_param == 1) {
            tcp->rev_color.bg = static_cast<int16_t>(n & 0xf);
            recompute(tcp);
        }
        break;
    default:
        break;
    }
}

void scan_esc(scr_stat* scp, term_stat* tcp, uint8_t c) {
    if (tcp->esc == 1) {
        switch (c) {
        case '[':
            tcp->esc = 2;
            tcp->last_param = -1;
            for (int& p : tcp->param) p = 1;
            tcp->num_param = 0;
            return;
        case '(':
            tcp->esc = 5;
            return;
        case '7':
            tcp->saved_xpos = scp->xpos;
            tcp->saved_ypos = scp->ypos;
            break;
        case '8':
            if (tcp->saved_xpos >= 0 && tcp->saved_ypos >= 0) sc_move_cursor(scp, tcp->saved_xpos, tcp->saved_ypos);
            break;
        case 'M':
            if (scp->ypos > 0) {
                sc_move_cursor(scp, scp->xpos, scp->ypos - 1);
            } else {
                sc_vtb_ins(&scp->vtb, 0, scp->xsize, blank(scp), tcp->cur_attr);
                mark_all(scp);
            }
            break;
        case 'c':
            reset_colours(scp, tcp);
            sc_clear_screen(scp);
            break;
        default:
            break;
        }
        tcp->esc = 0;
        return;
    }
    if (tcp->esc == 5) {
        tcp->esc = 0;
        return;
    }
    // States 2 and 3: parameters, then the final byte.
    if (c >= '0' && c <= '9' && tcp->num_param < MAX_ESC_PAR) {
        int& p = tcp->param[tcp->num_param];
        if (tcp->last_param != tcp->num_param) {
            tcp->last_param = tcp->num_param;
            p = 0;
        } else {
            p = p > MAX_PARAM_VALUE / 10 ? MAX_PARAM_VALUE : p * 10;
        }
        p = p + (c - '0') > MAX_PARAM_VALUE ? MAX_PARAM_VALUE : p + (c - '0');
        return;
    }
    tcp->num_param = tcp->last_param + 1;
    if (c == ';' && tcp->num_param < MAX_ESC_PAR) return;
    if (c == '=' && tcp->esc == 2) {
        tcp->esc = 3;
        tcp->last_param = -1;
        for (int i = tcp->num_param; i < MAX_ESC_PAR; i++) tcp->param[i] = 1;
        tcp->num_param = 0;
        return;
    }
    int state = tcp->esc;
    tcp->esc = 0;
    if (c == ';') return;
    if (state == 2) csi(scp, tcp, c);
    else if (state == 3) console_seq(scp, tcp, c);
}

bool printable(uint8_t c) { return !((c >= 7 && c <= 13) || c == 27); }

void ansi_put(scr_stat* scp, const uint8_t* buf, int len) {
    auto* tcp = static_cast<term_stat*>(scp->ts);
    sc_softc* sc = scp->sc;
    while (len > 0) {
        sc->write_in_progress++;
        uint8_t c = *buf;
        if (tcp->esc != 0) {
            scan_esc(scp, tcp, c);
            buf++;
            len--;
        } else if (printable(c)) {
            int cnt = len < scp->xsize - scp->xpos ? len : scp->xsize - scp->xpos;
            int attr = tcp->cur_attr;
            uint16_t* p = sc_vtb_pointer(&scp->vtb, scp->cursor_pos);
            mark_for_update(scp, scp->cursor_pos);
            int i = 0;
            do {
                p = sc_vtb_putchar(&scp->vtb, p, sc->scr_map[buf[i]], attr);
                i++;
            } while (i < cnt && printable(buf[i]));
            buf += i;
            len -= i;
            scp->cursor_pos += i;
            scp->xpos += i;
            mark_for_update(scp, scp->cursor_pos - 1);
            if (scp->xpos >= scp->xsize) {
                scp->xpos = 0;
                scp->ypos++;
            }
        } else {
            switch (c) {
            case 7:
                sc_bell(scp, scp->bell_pitch, scp->bell_duration);
                break;
            case 8:
                if (scp->cursor_pos > 0) {
                    scp->cursor_pos--;
                    if (scp->xpos > 0) {
                        scp->xpos--;
                    } else {
                        scp->xpos += scp->xsize - 1;
                        scp->ypos--;
                    }
                }
                break;
            case 9: {
                int x = (scp->xpos / 8 + 1) * 8;
                if (x < scp->xsize) {
                    sc_move_cursor(scp, x, scp->ypos);
                } else {
                    scp->xpos = 0;
                    scp->ypos++;
                    scp->cursor_pos = scp->ypos * scp->xsize;
                }
                break;
            }
            case 10:
                scp->cursor_pos += scp->xsize;
                scp->ypos++;
                break;
            case 12:
                sc_clear_screen(scp);
                break;
            case 13:
                scp->cursor_pos -= scp->xpos;
                scp->xpos = 0;
                break;
            case 27:
                tcp->esc = 1;
                tcp->num_param = 0;
                break;
            default:
                break;
            }
            buf++;
            len--;
        }
        while (scp->cursor_pos >= scp->ysize * scp->xsize) scroll_up_one(scp, tcp);
        sc->write_in_progress--;
    }
}

int scterm_init(scr_stat* scp, void** softc, int code) {
    auto* tcp = static_cast<term_stat*>(*softc);
    if (tcp == nullptr) {
        if (reserved_term_stat.flags & TS_IN_USE) return EINVAL;
        tcp = &reserved_term_stat;
    }
    switch (code) {
    case SC_TE_COLD_INIT:
        memset(tcp, 0, sizeof *tcp);
        tcp->flags = TS_IN_USE;
        tcp->esc = 0;
        tcp->saved_xpos = tcp->saved_ypos = -1;
        tcp->attr_mask = 0;
        tcp->dflt_std_color = {7, 0};
        tcp->dflt_rev_color = {0, 7};
        tcp->std_color = tcp->dflt_std_color;
        tcp->rev_color = tcp->dflt_rev_color;
        tcp->cur_color = tcp->std_color;
        recompute(tcp);
        *softc = tcp;
        sc_term_sc.te_refcount++;
        break;
    case SC_TE_WARM_INIT:
        tcp->esc = 0;
        tcp->saved_xpos = tcp->saved_ypos = -1;
        tcp->cur_color = tcp->std_color;
        recompute(tcp);
        break;
    default:
        break;
    }
    (void)scp;
    return 0;
}

int scterm_term(scr_stat* scp, void** softc) {
    if (*softc == &reserved_term_stat) {
        memset(&reserved_term_stat, 0, sizeof reserved_term_stat);
        *softc = nullptr;
        scp->ts = nullptr;
    }
    sc_term_sc.te_refcount--;
    return 0;
}

void scterm_puts(scr_stat* scp, const uint8_t* buf, int len) { ansi_put(scp, buf, len); }

int scterm_ioctl(scr_stat* scp, tty*, u_long cmd, caddr_t data, int, proc*) {
    auto* tcp = static_cast<term_stat*>(scp->ts);
    switch (cmd) {
    case GIO_ATTR:
        *reinterpret_cast<int*>(data) = (tcp->cur_attr >> 8) & 0xff;
        return 0;
    case CONS_GETINFO: {
        auto* b = reinterpret_cast<uint8_t*>(data);
        if (*reinterpret_cast<uint16_t*>(b) != 20) return EINVAL;
        b[12] = static_cast<uint8_t>(tcp->std_color.fg);
        b[13] = static_cast<uint8_t>(tcp->std_color.bg);
        b[14] = static_cast<uint8_t>(tcp->rev_color.fg);
        b[15] = static_cast<uint8_t>(tcp->rev_color.bg);
        return ENOIOCTL;
    }
    default:
        return ENOIOCTL;
    }
}

int scterm_reset(scr_stat*, int) { return 0; }

void scterm_default_attr(scr_stat* scp, int norm, int rev) {
    auto* tcp = static_cast<term_stat*>(scp->ts);
    tcp->dflt_std_color = {static_cast<int16_t>(norm & 0xf), static_cast<int16_t>((norm >> 4) & 0xf)};
    tcp->dflt_rev_color = {static_cast<int16_t>(rev & 0xf), static_cast<int16_t>((rev >> 4) & 0xf)};
    tcp->std_color = tcp->dflt_std_color;
    tcp->rev_color = tcp->dflt_rev_color;
    tcp->cur_color = tcp->std_color;
    recompute(tcp);
}

int scterm_clear(scr_stat* scp) {
    auto* tcp = static_cast<term_stat*>(scp->ts);
    sc_move_cursor(scp, 0, 0);
    sc_vtb_clear(&scp->vtb, blank(scp), tcp->cur_attr);
    mark_all(scp);
    return 0;
}

void scterm_notify(scr_stat*, int) {}
int scterm_input(scr_stat*, int, tty*) { return 0; }

int scterm_sc_event(module_t, int event, void*) {
    switch (event) {
    case 0:
        return sc_term_add(&sc_term_sc);
    case 1:
        if (sc_term_sc.te_refcount > 0) return EBUSY;
        return sc_term_remove(&sc_term_sc);
    default:
        return 0;
    }
}

}  // namespace

sc_term_sw sc_term_sc = {
    nullptr, "sc", "syscons terminal", "*", sizeof(term_stat), 0,
    scterm_init, scterm_term, scterm_puts, scterm_ioctl, scterm_reset, scterm_default_attr,
    scterm_clear, scterm_notify, scterm_input,
};
SCTERM_MODULE(sc_term_sc);

int scterm_sc_module_event(module_t mod, int event, void* arg) { return scterm_sc_event(mod, event, arg); }

namespace {
moduledata scterm_sc_mod = {"scterm-sc", scterm_sc_event, nullptr};
}
DECLARE_MODULE(scterm_sc, scterm_sc_mod, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

}  // namespace rk
