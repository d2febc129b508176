// Renderers: how a screen's cells reach the adapter. The VGA text renderer copies cells into
// the text window and draws the cursor and the mouse pointer; in graphics modes only the
// border is drawn.
#include "dev/fb/vgareg.h"
#include "dev/syscons/syscons.h"

#include "kern/errno.h"
#include "kern/linker/module.h"
#include "kern/kernel.h"
#include "kern/systm.h"

SET_DECLARE(scrndr_set);

namespace rk {

namespace {

sc_renderer* sc_rndr_list;

void vga_nop(scr_stat*) {}

video_switch* sw(const scr_stat* scp) { return vidsw_of(scp->sc->adp); }

void vga_txtclear(scr_stat* scp, int c, int attr) { sc_vtb_clear(&scp->scr, c, attr); }

void vga_txtborder(scr_stat* scp, int colour) { (void)sw(scp)->set_border(scp->sc->adp, colour); }

int flip_attr(int a) { return (a & 0x8800) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4); }

void vga_txtdraw(scr_stat* scp, int from, int count, int flip) {
    if (from + count > scp->xsize * scp->ysize) count = scp->xsize * scp->ysize - from;
    if (count <= 0) return;
    if (!flip) {
        sc_vtb_copy(&scp->vtb, from, &scp->scr, from, count);
        return;
    }
    uint16_t* p = sc_vtb_pointer(&scp->scr, from);
    for (int i = from; count > 0; count--, i++) {
        int c = sc_vtb_getc(&scp->vtb, i);
        int a = flip_attr(sc_vtb_geta(&scp->vtb, i));
        p = sc_vtb_putchar(&scp->scr, p, c, a);
    }
}

void vga_txtcursor_shape(scr_stat* scp, int base, int height, int blink) {
    if (base < 0 || base >= scp->font_size) return;
    (void)sw(scp)->set_hw_cursor_shape(scp->sc->adp, base, height, scp->font_size, blink);
}

void draw_txtcharcursor(scr_stat* scp, int at, int c, int a, int flip) {
    sc_softc* sc = scp->sc;
    scp->cursor_saveunder_char = static_cast<uint16_t>(c);
    scp->cursor_saveunder_attr = static_cast<uint16_t>(a);
    if (sc->flags & SC_CHAR_CURSOR) {
        const uint8_t* font;
        int h;
        if (scp->font_size < 14) {
            font = sc->font_8;
            h = 8;
        } else if (scp->font_size >= 16) {
            font = sc->font_16;
            h = 16;
        } else {
            font = sc->font_14;
            h = 14;
        }
        if (font == nullptr || scp->curs_base >= h) return;
        uint8_t glyph[16];
        memcpy(glyph, font + (c & 0xff) * h, static_cast<size_t>(h));
        int from = h - scp->curs_base - scp->curs_height;
        if (from < 0) from = 0;
        for (int i = from; i < h - scp->curs_base; i++) glyph[i] ^= 0xff;
        sc->font_loading_in_progress = 1;
        (void)sw(scp)->load_font(sc->adp, 0, h, glyph, sc->cursor_char, 1);
        sc->font_loading_in_progress = 0;
        sc_vtb_putc(&scp->scr, at, sc->cursor_char, flip ? flip_attr(a) : a);
        return;
    }
    if ((a & 0x7000) == 0x7000) {
        a &= 0x8f00;
        if ((a & 0x0700) == 0) a |= 0x0700;
    } else {
        a |= 0x7000;
        if ((a & 0x0700) == 0x0700) a &= 0xf000;
    }
    if (flip) a = flip_attr(a);
    sc_vtb_putc(&scp->scr, at, c, a);
}

void vga_txtcursor(scr_stat* scp, int at, int blink, int on, int flip) {
    if (scp->curs_height <= 0) return;
    bool was_on = scp->status & VR_CURSOR_ON;
    if (blink) {
        scp->status |= VR_CURSOR_BLINK;
        if (on) {
            scp->status |= VR_CURSOR_ON;
            (void)sw(scp)->set_hw_cursor(scp->sc->adp, at % scp->xsize, at / scp->xsize);
        } else if (was_on) {
            (void)sw(scp)->set_hw_cursor(scp->sc->adp, -1, -1);
        }
    } else {
        scp->status &= ~VR_CURSOR_BLINK;
        if (on) {
            scp->status |= VR_CURSOR_ON;
            draw_txtcharcursor(scp, at, sc_vtb_getc(&scp->vtb, at), sc_vtb_geta(&scp->vtb, at), flip);
        } else if (was_on) {
            int a = scp->cursor_saveunder_attr;
            sc_vtb_putc(&scp->scr, at, scp->cursor_saveunder_char, flip ? flip_attr(a) : a);
        }
    }
    if (!on) scp->status &= ~VR_CURSOR_ON;
}

void vga_txtblink(scr_stat*, int, int) {}
void vga_txtsetmouse(scr_stat*) {}

const uint16_t mouse_and_mask[16] = {0xc000, 0xe000, 0xf000, 0xf800, 0xfc00, 0xfe00, 0xff00, 0xff80,
                                     0xfe00, 0x1e00, 0x1f00, 0x0f00, 0x0f00, 0, 0, 0};
const uint16_t mouse_or_mask[16] = {0, 0x4000, 0x6000, 0x7000, 0x7800, 0x7c00, 0x7e00, 0x6800,
                                    0x0c00, 0x0c00, 0x0600, 0x0600, 0, 0, 0, 0};

// Vertical retrace comes 60-70 times a second; a display that never shows it must not hang
// the console, so the wait gives up after a bounded number of polls.
constexpr int RETRACE_POLLS = 100000;

void draw_txtmouse(scr_stat* scp, int x, int y) {
    sc_softc* sc = scp->sc;
    int fs = scp->font_size;
    if (scp->font == nullptr || fs <= 0 || x < 0 || y < 0) return;
    int pos = (y / fs - scp->yoff) * scp->xsize + x / 8 - scp->xoff;
    int size = scp->xsize * scp->ysize;
    if (pos < 0 || pos >= size) return;
    int right = pos + 1 < size ? pos + 1 : pos;
    int below = pos + scp->xsize < size ? pos + scp->xsize : pos;
    int below_right = below + 1 < size ? below + 1 : below;
    uint16_t rows[32];
    int c0 = sc_vtb_getc(&scp->scr, pos), c1 = sc_vtb_getc(&scp->scr, right);
    int c2 = sc_vtb_getc(&scp->scr, below), c3 = sc_vtb_getc(&scp->scr, below_right);
    for (int i = 0; i < fs; i++) {
        rows[i] = static_cast<uint16_t>(scp->font[c0 * fs + i] << 8 | scp->font[c1 * fs + i]);
        rows[i + fs] = static_cast<uint16_t>(scp->font[c2 * fs + i] << 8 | scp->font[c3 * fs + i]);
    }
    int xo = x % 8, yo = y % fs;
    for (int i = 0; i < 16 && yo + i < 2 * fs; i++)
        rows[yo + i] = static_cast<uint16_t>((rows[yo + i] & ~(mouse_and_mask[i] >> xo)) | (mouse_or_mask[i] >> xo));
    uint8_t glyphs[4 * 32] = {};
    for (int i = 0; i < fs; i++) {
        glyphs[i] = static_cast<uint8_t>(rows[i] >> 8);
        glyphs[32 + i] = static_cast<uint8_t>(rows[i]);
        glyphs[64 + i] = static_cast<uint8_t>(rows[i + fs] >> 8);
        glyphs[96 + i] = static_cast<uint8_t>(rows[i + fs]);
    }
    if (vga_plat != nullptr) {
        uint16_t status = static_cast<uint16_t>(sc->adp->va_crtc_addr + 6);
        for (int i = 0; i < RETRACE_POLLS && !(vga_in(status) & 0x08); i++) {}
    }
    sc->font_loading_in_progress = 1;
    (void)sw(scp)->load_font(sc->adp, 0, 32, glyphs, sc->mouse_char, 4);
    sc->font_loading_in_progress = 0;
    sc_vtb_putc(&scp->scr, pos, sc->mouse_char, sc_vtb_geta(&scp->scr, pos));
    sc_vtb_putc(&scp->scr, below, sc->mouse_char + 2, sc_vtb_geta(&scp->scr, below));
    if (x < (scp->xsize - 1) * 8) {
        sc_vtb_putc(&scp->scr, right, sc->mouse_char + 1, sc_vtb_geta(&scp->scr, right));
        sc_vtb_putc(&scp->scr, below_right, sc->mouse_char + 3, sc_vtb_geta(&scp->scr, below_right));
    }
}

void vga_txtmouse(scr_stat* scp, int x, int y, int on) {
    if (on) draw_txtmouse(scp, x, y);
}

void vga_grborder(scr_stat* scp, int colour) { (void)sw(scp)->set_border(scp->sc->adp, colour); }

void nop_clear(scr_stat*, int, int) {}
void nop_draw(scr_stat*, int, int, int) {}
void nop_cursor(scr_stat*, int, int, int) {}
void nop_draw_cursor(scr_stat*, int, int, int, int) {}
void nop_blink(scr_stat*, int, int) {}
void nop_mouse(scr_stat*, int, int, int) {}

sc_rndr_sw txtrndrsw = {vga_txtclear, vga_txtborder, vga_txtdraw, vga_txtcursor_shape,
                        vga_txtcursor, vga_txtblink, vga_txtsetmouse, vga_txtmouse};
sc_rndr_sw grrndrsw = {nop_clear, vga_grborder, nop_draw, nop_cursor, nop_draw_cursor, nop_blink, vga_nop, nop_mouse};

sc_renderer mda_txt = {"mda", 0, &txtrndrsw, nullptr};
sc_renderer cga_txt = {"cga", 0, &txtrndrsw, nullptr};
sc_renderer ega_txt = {"ega", 0, &txtrndrsw, nullptr};
sc_renderer vga_txt = {"vga", 0, &txtrndrsw, nullptr};
sc_renderer cga_gr = {"cga", GRAPHICS_MODE, &grrndrsw, nullptr};
sc_renderer ega_gr = {"ega", GRAPHICS_MODE, &grrndrsw, nullptr};
sc_renderer vga_gr = {"vga", GRAPHICS_MODE, &grrndrsw, nullptr};
sc_renderer* const vga_set[] = {&mda_txt, &cga_txt, &ega_txt, &vga_txt, &cga_gr, &ega_gr, &vga_gr};

int scrndr_vga_event(module_t, int event, void*) {
    switch (event) {
    case MOD_LOAD:
        for (sc_renderer* r : vga_set)
            if (int error = sc_render_add(r); error != 0) return error;
        return 0;
    case MOD_UNLOAD:
        for (sc_renderer* r : vga_set) (void)sc_render_remove(r);
        return EBUSY;
    default:
        return 0;
    }
}
moduledata scrndr_vga_mod = {"scrndr-vga", scrndr_vga_event, nullptr};

}  // namespace

RENDERER(mda_txt);
RENDERER(cga_txt);
RENDERER(ega_txt);
RENDERER(vga_txt);
RENDERER(cga_gr);
RENDERER(ega_gr);
RENDERER(vga_gr);
DECLARE_MODULE(scrndr_vga, scrndr_vga_mod, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);

int sc_render_add(sc_renderer* rndr) {
    rndr->next = sc_rndr_list;
    sc_rndr_list = rndr;
    return 0;
}

int sc_render_remove(sc_renderer*) { return EBUSY; }

sc_rndr_sw* sc_render_match(scr_stat* scp, const char* name, int mode) {
    if (sc_rndr_list != nullptr) {
        for (sc_renderer* r = sc_rndr_list; r != nullptr; r = r->next) {
            if (strcmp(r->name, name) == 0 && r->mode == mode) {
                scp->status &= ~(VR_CURSOR_ON | VR_CURSOR_BLINK);
                return r->rndrsw;
            }
        }
        return nullptr;
    }
    for (void** e = SET_BEGIN(scrndr_set); e < SET_LIMIT(scrndr_set); e++) {
        auto* r = static_cast<sc_renderer*>(*e);
        if (strcmp(r->name, name) == 0 && r->mode == mode) {
            scp->status &= ~(VR_CURSOR_ON | VR_CURSOR_BLINK);
            return r->rndrsw;
        }
    }
    return nullptr;
}

}  // namespace rk
