// Bringing the shown screen up to date: the update timer, the redraw of the dirty cells with
// the cut mark reversed, the text cursor and the mouse pointer on top, programming a screen's
// mode with its font, the border, and the bell.
#include "dev/fb/vgareg.h"
#include "dev/kbd/kbdreg.h"
#include "dev/syscons/scmouse.h"
#include "dev/syscons/scvt.h"

#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"

namespace rk {

namespace {

int uptime_seconds() {
    timeval tv;
    getmicrouptime(&tv);
    return static_cast<int>(tv.tv_sec);
}

struct VideoBusy {
    explicit VideoBusy(sc_softc* sc) : sc_(sc) { sc_->videoio_in_progress++; }
    ~VideoBusy() { sc_->videoio_in_progress--; }
    sc_softc* sc_;
};

bool unit_ready(const scr_stat* scp) { return scp->sc->adp != nullptr && scp->rndr != nullptr; }

void blink_screen(void* arg);

// A unit without a keyboard that may find one later looks for it every 25th run (once a
// second), and gives a keyboard it takes the shown screen's mode and lock keys.
constexpr int KBD_RETRY_RUNS = 25;
int kbd_retry_count;

void find_late_keyboard(sc_softc* sc) {
    if (sc->kbd != nullptr || !(sc->config & SC_AUTODETECT_KBD)) return;
    if (++kbd_retry_count < KBD_RETRY_RUNS) return;
    kbd_retry_count = 0;
    int index = kbd_allocate("*", -1, &sc->keyboard, sckbdevent, sc);
    sc->kbd = kbd_get_keyboard(index);
    if (sc->kbd == nullptr) {
        sc->keyboard = -1;
        return;
    }
    sc->keyboard = index;
    if (scr_stat* scp = sc->cur_scp; scp != nullptr) {
        int mode = scp->kbd_mode;
        (void)sc_kbd_ioctl(sc, KDSKBMODE, &mode);
        (void)update_kbd_state(scp, scp->status, LOCK_MASK);
    }
}

}  // namespace

bool and_region(int* s1, int* e1, int s2, int e2) {
    if (*e1 < s2 || e2 < *s1) return false;
    if (*s1 < s2) *s1 = s2;
    if (*e1 > e2) *e1 = e2;
    return true;
}

void sc_touch_scrn_saver() { run_scrn_saver = 0; }

void scrn_timer(void* arg) {
    auto* sc = static_cast<sc_softc*>(arg);
    bool again = sc != nullptr;
    if (sc == nullptr) {
        if (sc_console == nullptr) return;
        sc = sc_console->sc;
    }
    if (sc->font_loading_in_progress || sc->videoio_in_progress) {
        if (again) (void)timeout(scrn_timer, sc, hz / 10 > 0 ? hz / 10 : 1);
        return;
    }
    SplGuard g(spltty);
    find_late_keyboard(sc);
    int now = uptime_seconds();
    if (sc_debugger > 0 || panicstr != nullptr || shutdown_in_progress) sc_touch_scrn_saver();
    if (run_scrn_saver) {
        if (now > sc->last_activity + scrn_blank_time) sc->flags |= SC_SCRN_IDLE;
        else sc->flags &= ~SC_SCRN_IDLE;
    } else {
        sc->last_activity = now;
        sc->flags &= ~SC_SCRN_IDLE;
        if (scrn_blank_time > 0) run_scrn_saver = 1;
    }
    scr_stat* scp = sc->cur_scp;
    if (sc->blink_in_progress || sc->switch_in_progress || sc->write_in_progress) {
        if (again) (void)timeout(scrn_timer, sc, hz / 10 > 0 ? hz / 10 : 1);
        return;
    }
    if (scp != nullptr && !(scp->status & (SAVER_RUNNING | GRAPHICS_MODE | UNKNOWN_MODE | PIXEL_MODE)))
        scrn_update(scp, 1);
    if (again) (void)timeout(scrn_timer, sc, hz / 25 > 0 ? hz / 25 : 1);
}

void sccnupdate(scr_stat* scp) {
    sc_softc* sc = scp->sc;
    if (sc->font_loading_in_progress || sc->videoio_in_progress) return;
    if (sc_debugger > 0 || panicstr != nullptr || shutdown_in_progress) sc_touch_scrn_saver();
    else if (scp != sc->cur_scp) return;
    if (!run_scrn_saver) sc->flags &= ~SC_SCRN_IDLE;
    if (scp == sc->cur_scp && !sc->blink_in_progress && !sc->switch_in_progress &&
        !(scp->status & (SAVER_RUNNING | GRAPHICS_MODE | UNKNOWN_MODE | PIXEL_MODE)))
        scrn_update(scp, 1);
}

void scrn_update(scr_stat* scp, int show_cursor) {
    if (!unit_ready(scp)) return;
    sc_softc* sc = scp->sc;
    VideoBusy busy(sc);
    int size = scp->xsize * scp->ysize;
    if (scp->status & MOUSE_VISIBLE) {
        int s = scp->mouse_oldpos, e = scp->mouse_oldpos + scp->xsize + 1;
        int ds = scp->start, de = scp->end;
        int cs = scp->cursor_pos, ce = scp->cursor_pos, os = scp->cursor_oldpos, oe = scp->cursor_oldpos;
        if ((scp->status & (MOUSE_MOVED | MOUSE_HIDDEN)) || and_region(&ds, &de, s, e) ||
            (show_cursor && (scp->status & CURSOR_ENABLED) && (and_region(&cs, &ce, s, e) || and_region(&os, &oe, s, e)))) {
            sc_remove_mouse_image(scp);
            if (scp->end >= size) scp->end = size - 1;
        }
    }
    if (scp->end >= size) {
        printf("scrn_update(): scp->end %d > size_of_screen!!\n", scp->end);
        scp->end = size - 1;
    }
    if (scp->start < 0) {
        printf("scrn_update(): scp->start %d < 0\n", scp->start);
        scp->start = 0;
    }
    if (scp->start <= scp->end) {
        int s, e;
        if (sc_cutmark_range(scp, &s, &e)) {
            int s1 = scp->start, e1 = scp->end;
            if (and_region(&s1, &e1, s, e)) {
                if (s1 > scp->start) (*scp->rndr->draw)(scp, scp->start, s1 - scp->start, 0);
                (*scp->rndr->draw)(scp, s1, e1 - s1 + 1, 1);
                if (e1 < scp->end) (*scp->rndr->draw)(scp, e1 + 1, scp->end - e1, 0);
            } else {
                (*scp->rndr->draw)(scp, scp->start, scp->end - scp->start + 1, 0);
            }
        } else {
            (*scp->rndr->draw)(scp, scp->start, scp->end - scp->start + 1, 0);
        }
    }
    if (show_cursor && (scp->status & CURSOR_ENABLED)) {
        if (scp->cursor_oldpos != scp->cursor_pos) {
            if (scp->cursor_oldpos < scp->start || scp->cursor_oldpos > scp->end) sc_remove_cursor_image(scp);
            sc_draw_cursor_image(scp);
        } else if (scp->cursor_pos >= scp->start && scp->cursor_pos <= scp->end) {
            sc_draw_cursor_image(scp);
        } else if (sc->flags & SC_BLINK_CURSOR) {
            (*scp->rndr->blink_cursor)(scp, scp->cursor_pos, sc_inside_cutmark(scp, scp->cursor_pos));
        }
    }
    if ((sc->flags & SC_MOUSE_ENABLED) && !(scp->status & (MOUSE_VISIBLE | MOUSE_HIDDEN))) {
        scp->status &= ~MOUSE_MOVED;
        sc_draw_mouse_image(scp);
    }
    scp->start = size - 1;
    scp->end = 0;
}

void sc_draw_cursor_image(scr_stat* scp) {
    if (!unit_ready(scp)) return;
    VideoBusy busy(scp->sc);
    (*scp->rndr->draw_cursor)(scp, scp->cursor_pos, scp->sc->flags & SC_BLINK_CURSOR, 1,
                              sc_inside_cutmark(scp, scp->cursor_pos));
    scp->cursor_oldpos = scp->cursor_pos;
}

void sc_remove_cursor_image(scr_stat* scp) {
    if (!unit_ready(scp)) return;
    VideoBusy busy(scp->sc);
    (*scp->rndr->draw_cursor)(scp, scp->cursor_oldpos, scp->sc->flags & SC_BLINK_CURSOR, 0,
                              sc_inside_cutmark(scp, scp->cursor_oldpos));
}

void sc_set_cursor_image(scr_stat* scp) {
    if (!unit_ready(scp)) return;
    sc_softc* sc = scp->sc;
    if (sc->flags & SC_CHAR_CURSOR) {
        scp->curs_base = sc->cursor_base < 0 ? 0 : sc->cursor_base;
        scp->curs_height = sc->cursor_height < scp->font_size ? sc->cursor_height : static_cast<int8_t>(scp->font_size);
    } else {
        scp->curs_base = 0;
        scp->curs_height = static_cast<int8_t>(scp->font_size);
    }
    VideoBusy busy(sc);
    (*scp->rndr->set_cursor)(scp, scp->curs_base, scp->curs_height, sc->flags & SC_BLINK_CURSOR);
}

void update_cursor_image(scr_stat* scp) {
    sc_remove_cursor_image(scp);
    sc_set_cursor_image(scp);
    sc_draw_cursor_image(scp);
}

int set_mode(scr_stat* scp) {
    sc_softc* sc = scp->sc;
    if (sc->adp == nullptr) return 1;
    video_switch* vsw = vidsw_of(sc->adp);
    vid_info info;
    if (vsw->get_info(sc->adp, scp->mode, &info) != 0) return 1;
    if (scp != sc->cur_scp) return 0;
    (void)vsw->set_mode(sc->adp, scp->mode);
    sc_vtb_init(&scp->scr, VTB_FRAMEBUFFER, scp->xsize, scp->ysize, reinterpret_cast<void*>(sc->adp->va_window), 0);
    if (!(scp->status & (GRAPHICS_MODE | PIXEL_MODE)) && (sc->adp->va_flags & V_ADP_FONT)) {
        const uint8_t* font = nullptr;
        if (scp->font_size < 14 && (sc->fonts_loaded & FONT_8)) font = sc->font_8;
        else if (scp->font_size >= 16 && (sc->fonts_loaded & FONT_16)) font = sc->font_16;
        else if (scp->font_size >= 14 && scp->font_size < 16 && (sc->fonts_loaded & FONT_14)) font = sc->font_14;
        if (font != nullptr) sc_load_font(scp, 0, scp->font_size, font, 0, 256);
        sc_show_font(scp, 0);
    }
    mark_all(scp);
    sc_set_border(scp, scp->border);
    sc_set_cursor_image(scp);
    return 0;
}

void sc_set_border(scr_stat* scp, int colour) {
    if (!unit_ready(scp)) return;
    VideoBusy busy(scp->sc);
    (*scp->rndr->draw_border)(scp, colour);
}

void sc_load_font(scr_stat* scp, int page, int size, const uint8_t* buf, int base, int count) {
    sc_softc* sc = scp->sc;
    if (sc->adp == nullptr) return;
    sc->font_loading_in_progress = 1;
    (void)vidsw_of(sc->adp)->load_font(sc->adp, page, size, buf, base, count);
    sc->font_loading_in_progress = 0;
}

void sc_save_font(scr_stat* scp, int page, int size, uint8_t* buf, int base, int count) {
    sc_softc* sc = scp->sc;
    if (sc->adp == nullptr) return;
    sc->font_loading_in_progress = 1;
    (void)vidsw_of(sc->adp)->save_font(sc->adp, page, size, buf, base, count);
    sc->font_loading_in_progress = 0;
}

void sc_show_font(scr_stat* scp, int page) {
    if (scp->sc->adp == nullptr) return;
    (void)vidsw_of(scp->sc->adp)->show_font(scp->sc->adp, page);
}

void sc_bell(scr_stat* scp, int pitch, int duration) {
    if (cold || shutdown_in_progress) return;
    sc_softc* sc = scp->sc;
    if (scp != sc->cur_scp && (sc->flags & SC_QUIET_BELL)) return;
    if (sc->flags & SC_VISUAL_BELL) {
        if (sc->blink_in_progress) return;
        sc->blink_in_progress = scp == sc->cur_scp ? 3 : 5;
        if (sc->cur_scp != nullptr) blink_screen(sc->cur_scp);
    } else if (vga_plat != nullptr && vga_plat->sysbeep != nullptr) {
        (void)vga_plat->sysbeep(scp != sc->cur_scp ? pitch * 2 : pitch, duration);
    }
}

namespace {

void blink_screen(void* arg) {
    auto* scp = static_cast<scr_stat*>(arg);
    sc_softc* sc = scp->sc;
    if (ISGRAPHSC(scp) || sc->blink_in_progress <= 1) {
        sc->blink_in_progress = 0;
        mark_all(scp);
        sc_start_output(scp);
        sc_run_delayed_switch(sc);
        return;
    }
    if (unit_ready(scp)) {
        VideoBusy busy(sc);
        (*scp->rndr->draw)(scp, 0, scp->xsize * scp->ysize, sc->blink_in_progress & 1);
    }
    sc->blink_in_progress--;
    (void)timeout(blink_screen, scp, hz / 10 > 0 ? hz / 10 : 1);
}

}  // namespace

int sc_tone(int hz_) {
    if (vga_plat == nullptr || vga_plat->tone == nullptr) return 0;
    return vga_plat->tone(hz_ > 0 ? hz_ : 0);
}

}  // namespace rk
