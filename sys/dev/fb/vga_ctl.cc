// The VGA driver once a mode is set: font glyphs in plane 2, the colour palette, the border,
// the text cursor, blanking, line length and display start, clearing and mapping the frame
// buffer, and the driver's own frame-buffer ioctls.
#include "dev/fb/vgareg.h"

#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

uint8_t seq_read(int reg) {
    vga_out(0x3c4, static_cast<uint8_t>(reg));
    return vga_in(0x3c5);
}
void seq_write(int reg, uint8_t v) {
    vga_out(0x3c4, static_cast<uint8_t>(reg));
    vga_out(0x3c5, v);
}
uint8_t gdc_read(int reg) {
    vga_out(0x3ce, static_cast<uint8_t>(reg));
    return vga_in(0x3cf);
}
void gdc_write(int reg, uint8_t v) {
    vga_out(0x3ce, static_cast<uint8_t>(reg));
    vga_out(0x3cf, v);
}
uint16_t status_port(const vid_adapter* adp) { return static_cast<uint16_t>(adp->va_crtc_addr + 6); }

struct font_mode_regs {
    uint8_t seq2, seq4, gdc4, gdc5, gdc6, attr10;
};

void set_font_mode(const vid_adapter* adp, font_mode_regs* saved) {
    SplGuard g(splhigh);
    if (adp->va_type == KD_VGA) {
        saved->seq2 = seq_read(2);
        saved->seq4 = seq_read(4);
        saved->gdc4 = gdc_read(4);
        saved->gdc5 = gdc_read(5);
        saved->gdc6 = gdc_read(6);
        (void)vga_in(status_port(adp));
        vga_out(0x3c0, 0x10);
        saved->attr10 = vga_in(0x3c1);
    } else {
        const uint8_t* p = get_mode_param(adp->va_mode);
        if (p == nullptr) return;
        saved->seq2 = p[6];
        saved->seq4 = p[8];
        saved->gdc4 = p[59];
        saved->gdc5 = p[60];
        saved->gdc6 = p[61];
        saved->attr10 = p[51];
    }
    (void)vga_in(status_port(adp));
    vga_out(0x3c0, 0x10);
    vga_out(0x3c0, saved->attr10 & 0xfe);
    vga_out(0x3c0, 0x20);
    seq_write(2, 0x04);
    seq_write(4, 0x07);
    gdc_write(4, 0x02);
    gdc_write(5, 0x00);
    gdc_write(6, 0x04);
}

void set_normal_mode(const vid_adapter* adp, const font_mode_regs* saved) {
    SplGuard g(splhigh);
    (void)vga_in(status_port(adp));
    vga_out(0x3c0, 0x10);
    vga_out(0x3c0, saved->attr10);
    vga_out(0x3c0, 0x20);
    seq_write(2, saved->seq2);
    seq_write(4, saved->seq4);
    gdc_write(4, saved->gdc4);
    gdc_write(5, saved->gdc5);
    gdc_write(6, static_cast<uint8_t>((saved->gdc6 & 3) | (adp->va_crtc_addr == 0x3b4 ? 0x08 : 0x0c)));
}

int normal_font_height(int size) { return size <= 13 ? 8 : size <= 15 ? 14 : size <= 31 ? 16 : 32; }

// The page's slots in plane 2, which font mode maps at 0xa0000 (graphics register 6 = 0x04).
constexpr uint32_t FONT_WINDOW = 0xa0000;
volatile uint8_t* font_page(const vid_adapter*, int page) {
    int off = page < 4 ? page * 0x4000 : page * 0x4000 - 0xe000;
    return reinterpret_cast<volatile uint8_t*>(vga_plat->isa_addr(FONT_WINDOW) + static_cast<uintptr_t>(off));
}

// Fonts move 256 glyphs of 32 bytes at most: a request beyond the page would reach the next.
bool font_range_ok(int ch, int count) { return ch >= 0 && count >= 0 && ch <= 256 && count <= 256 - ch; }

int font_access(vid_adapter* adp, int page, int size, uint8_t* data, int ch, int count, bool save) {
    if (!vga_init_done || !(adp->va_flags & V_ADP_FONT)) return ENODEV;
    if (page < 0 || page > 7 || !font_range_ok(ch, count)) return EINVAL;
    size = normal_font_height(size);
    volatile uint8_t* slot = font_page(adp, page) + ch * 32;
    font_mode_regs saved{};
    set_font_mode(adp, &saved);
    for (int c = 0; c < count; c++, slot += 32, data += size) {
        for (int i = 0; i < size; i++) {
            if (save) data[i] = slot[i];
            else slot[i] = data[i];
        }
    }
    set_normal_mode(adp, &saved);
    return 0;
}

int palette_ok(const vid_adapter* adp) { return vga_init_done && (adp->va_flags & V_ADP_PALETTE); }

int vga_save_palette2(vid_adapter* adp, int base, int count, uint8_t* r, uint8_t* g, uint8_t* b) {
    if (!palette_ok(adp)) return ENODEV;
    vga_out(0x3c7, static_cast<uint8_t>(base));
    for (int i = 0; i < count; i++) {
        r[i] = static_cast<uint8_t>(vga_in(0x3c9) << 2);
        g[i] = static_cast<uint8_t>(vga_in(0x3c9) << 2);
        b[i] = static_cast<uint8_t>(vga_in(0x3c9) << 2);
    }
    (void)vga_in(status_port(adp));
    return 0;
}

int vga_load_palette2(vid_adapter* adp, int base, int count, const uint8_t* r, const uint8_t* g, const uint8_t* b) {
    if (!palette_ok(adp)) return ENODEV;
    vga_out(0x3c6, 0xff);
    vga_out(0x3c8, static_cast<uint8_t>(base));
    for (int i = 0; i < count; i++) {
        vga_out(0x3c9, r[i] >> 2);
        vga_out(0x3c9, g[i] >> 2);
        vga_out(0x3c9, b[i] >> 2);
    }
    (void)vga_in(status_port(adp));
    vga_out(0x3c0, 0x20);
    return 0;
}

// The ioctls' palette ranges go through a kernel buffer of the three colour arrays, freed on
// every path.
bool palette_range_ok(int base, int count) { return base >= 0 && base <= 255 && count >= 0 && count <= 256 - base; }
uint8_t* palette_buffer(int count) {
    return static_cast<uint8_t*>(malloc(static_cast<unsigned long>(3 * count), M_DEVBUF, M_WAITOK));
}

int get_palette(vid_adapter* adp, int base, int count, uint32_t red, uint32_t green, uint32_t blue) {
    if (!palette_range_ok(base, count)) return EINVAL;
    if (count == 0) return 0;
    uint8_t* buf = palette_buffer(count);
    uint8_t *r = buf, *g = buf + count, *b = buf + 2 * count;
    size_t n = static_cast<size_t>(count);
    int error = vga_save_palette2(adp, base, count, r, g, b) != 0 ? ENODEV : 0;
    if (error == 0) error = copyout(r, reinterpret_cast<void*>(red), n);
    if (error == 0) error = copyout(g, reinterpret_cast<void*>(green), n);
    if (error == 0) error = copyout(b, reinterpret_cast<void*>(blue), n);
    free(buf, M_DEVBUF);
    return error;
}

int set_palette(vid_adapter* adp, int base, int count, uint32_t red, uint32_t green, uint32_t blue) {
    if (!palette_range_ok(base, count)) return EINVAL;
    if (count == 0) return 0;
    uint8_t* buf = palette_buffer(count);
    uint8_t *r = buf, *g = buf + count, *b = buf + 2 * count;
    size_t n = static_cast<size_t>(count);
    int error = copyin(reinterpret_cast<void*>(red), r, n);
    if (error == 0) error = copyin(reinterpret_cast<void*>(green), g, n);
    if (error == 0) error = copyin(reinterpret_cast<void*>(blue), b, n);
    if (error == 0 && vga_load_palette2(adp, base, count, r, g, b) != 0) error = ENODEV;
    free(buf, M_DEVBUF);
    return error;
}

bool ega_or_vga(const vid_adapter* adp) { return adp->va_type == KD_EGA || adp->va_type == KD_VGA; }

// Line lengths beyond what the offset register can say are refused rather than wrapped.
int set_line_length(vid_adapter* adp, int pixel) {
    if (!ega_or_vga(adp)) return ENODEV;
    const uint8_t* p = get_mode_param(adp->va_mode);
    if (p == nullptr) return EINVAL;
    if (pixel <= 0 || pixel > 4096) return EINVAL;
    const vid_info& info = adp->va_info;
    int count, width;
    switch (info.vi_mem_model) {
    case V_INFO_MM_PLANAR: {
        int bpp = info.vi_planes > 0 ? info.vi_depth / info.vi_planes : 1;
        int ppw = 16 / (bpp > 0 ? bpp : 1);
        count = ((pixel + ppw - 1) / ppw) / 2;
        width = count * 4;
        break;
    }
    case V_INFO_MM_PACKED:
        count = (pixel + 7) / 8;
        width = ((pixel + 7) / 8) * 8;
        break;
    case V_INFO_MM_TEXT:
        count = width = (pixel + 7) / 8;
        break;
    default:
        return ENODEV;
    }
    if (p[10 + 0x17] & 0x40) count *= 2;
    if (count > 255) return EINVAL;
    vga_crtc_write(adp, 0x13, static_cast<uint8_t>(count));
    adp->va_line_width = width;
    return 0;
}

// A start outside the adapter's memory is refused: the offset register would wrap.
int set_display_start(vid_adapter* adp, int x, int y) {
    if (x < 0 || y < 0 || x > 0xffff || y > 0xffff) return EINVAL;
    if (!ega_or_vga(adp)) x &= ~7;
    const vid_info& info = adp->va_info;
    int off, pan, rowscan = 0;
    if (info.vi_flags & V_INFO_GRAPHICS) {
        int bpp = info.vi_planes > 0 ? info.vi_depth / info.vi_planes : 1;
        int ppb = 8 / (bpp > 0 ? bpp : 1);
        if (ppb <= 0) ppb = 1;
        off = y * adp->va_line_width + x / ppb;
        pan = x % ppb;
    } else {
        // The clocking-mode register's bit 0 set means 8-dot characters, clear 9-dot ones (as
        // the adapter and QEMU's model of it draw them).
        int cw = 8;
        if (ega_or_vga(adp)) cw = (seq_read(1) & 1) ? 8 : 9;
        int ch = info.vi_cheight > 0 ? info.vi_cheight : 16;
        off = (y / ch) * adp->va_line_width + x / cw;
        rowscan = y % ch;
        pan = cw == 8 ? x % 8 : (x + 8) % 9;
    }
    if (off > 0xffff) return EINVAL;
    vga_crtc_write(adp, 0x0c, static_cast<uint8_t>(off >> 8));
    vga_crtc_write(adp, 0x0d, static_cast<uint8_t>(off));
    if (ega_or_vga(adp)) {
        (void)vga_in(status_port(adp));
        vga_out(0x3c0, 0x33);
        vga_out(0x3c0, static_cast<uint8_t>(pan));
        (void)vga_in(status_port(adp));
        vga_out(0x3c0, 0x20);
    }
    vga_crtc_write(adp, 8, static_cast<uint8_t>(rowscan));
    adp->va_disp_start_x = x;
    adp->va_disp_start_y = y;
    return 0;
}

void fill_chunks(vid_adapter* adp, int value, void (*fill)(vid_adapter*, uintptr_t, int, int)) {
    int total = adp->va_line_width * adp->va_info.vi_height;
    for (int off = 0; off < total; off += adp->va_window_size) {
        (void)vgavidsw.set_win_org(adp, static_cast<uint32_t>(off));
        int len = total - off < adp->va_window_size ? total - off : adp->va_window_size;
        fill(adp, adp->va_window, len, value);
    }
}

void planar_fill(vid_adapter* adp, uintptr_t w, int len, int value) {
    gdc_write(5, 0);
    gdc_write(3, 0);
    gdc_write(1, 0x0f);
    gdc_write(8, 0xff);
    gdc_write(0, static_cast<uint8_t>(value));
    for (int i = 0; i < len; i++) reinterpret_cast<volatile uint8_t*>(w)[i] = 0;
    gdc_write(0, 0);
    gdc_write(1, 0);
    (void)adp;
}
void packed_fill(vid_adapter*, uintptr_t w, int len, int value) {
    for (int i = 0; i < len; i++) reinterpret_cast<volatile uint8_t*>(w)[i] = static_cast<uint8_t>(value);
}
void direct_fill(vid_adapter* adp, uintptr_t w, int len, int value) {
    if (adp->va_info.vi_pixel_size == 2) {
        for (int i = 0; i < len / 2; i++) reinterpret_cast<volatile uint16_t*>(w)[i] = static_cast<uint16_t>(value);
    } else if (adp->va_info.vi_pixel_size == 4) {
        for (int i = 0; i < len / 4; i++) reinterpret_cast<volatile uint32_t*>(w)[i] = static_cast<uint32_t>(value);
    }
}

}  // namespace

int vga_save_font(vid_adapter* adp, int page, int size, uint8_t* data, int ch, int count) {
    return font_access(adp, page, size, data, ch, count, true);
}
int vga_load_font(vid_adapter* adp, int page, int size, const uint8_t* data, int ch, int count) {
    return font_access(adp, page, size, const_cast<uint8_t*>(data), ch, count, false);
}

int vga_show_font(vid_adapter* adp, int page) {
    static const uint8_t cg[8] = {0x00, 0x05, 0x0a, 0x0f, 0x30, 0x35, 0x3a, 0x3f};
    if (!vga_init_done || !(adp->va_flags & V_ADP_FONT)) return ENODEV;
    if (page < 0 || page > 7) return EINVAL;
    SplGuard g(splhigh);
    seq_write(3, cg[page]);
    return 0;
}

int vga_save_palette(vid_adapter* adp, uint8_t* palette) {
    if (!palette_ok(adp)) return ENODEV;
    vga_out(0x3c7, 0);
    for (int i = 0; i < 768; i++) palette[i] = static_cast<uint8_t>(vga_in(0x3c9) << 2);
    (void)vga_in(status_port(adp));
    return 0;
}

int vga_load_palette(vid_adapter* adp, const uint8_t* palette) {
    if (!palette_ok(adp)) return ENODEV;
    vga_out(0x3c6, 0xff);
    vga_out(0x3c8, 0);
    for (int i = 0; i < 768; i++) vga_out(0x3c9, palette[i] >> 2);
    (void)vga_in(status_port(adp));
    vga_out(0x3c0, 0x20);
    return 0;
}

int vga_set_border(vid_adapter* adp, int colour) {
    if (!vga_init_done || !(adp->va_flags & V_ADP_BORDER)) return ENODEV;
    switch (adp->va_type) {
    case KD_CGA:
        vga_out(static_cast<uint16_t>(adp->va_crtc_addr + 5), static_cast<uint8_t>(colour & 0x0f));
        break;
    case KD_EGA: case KD_VGA:
        (void)vga_in(status_port(adp));
        vga_out(0x3c0, 0x31);
        vga_out(0x3c0, static_cast<uint8_t>(colour));
        break;
    default:
        break;
    }
    return 0;
}

int vga_set_origin(vid_adapter*, uint32_t) { return ENODEV; }

int vga_read_hw_cursor(vid_adapter* adp, int* col, int* row) {
    if (!vga_init_done) return ENXIO;
    if (adp->va_info.vi_flags & V_INFO_GRAPHICS) return ENODEV;
    SplGuard g(spltty);
    int off = vga_crtc_read(adp, 0x0e) << 8;
    off |= vga_crtc_read(adp, 0x0f);
    int width = adp->va_info.vi_width > 0 ? adp->va_info.vi_width : 80;
    *col = off % width;
    *row = off / width;
    return 0;
}

int vga_set_hw_cursor(vid_adapter* adp, int col, int row) {
    if (!vga_init_done) return ENXIO;
    int off;
    if (col == -1 && row == -1) {
        off = 0xffff;
    } else {
        if (adp->va_info.vi_flags & V_INFO_GRAPHICS) return ENODEV;
        off = row * adp->va_info.vi_width + col;
    }
    SplGuard g(spltty);
    vga_crtc_write(adp, 0x0e, static_cast<uint8_t>(off >> 8));
    vga_crtc_write(adp, 0x0f, static_cast<uint8_t>(off));
    return 0;
}

int vga_set_hw_cursor_shape(vid_adapter* adp, int base, int height, int celsize, int) {
    if (!vga_init_done) return ENXIO;
    SplGuard g(spltty);
    if (adp->va_type == KD_EGA) {
        if (height <= 0) {
            vga_crtc_write(adp, 0x0a, static_cast<uint8_t>(celsize));
            vga_crtc_write(adp, 0x0b, 0);
        } else {
            vga_crtc_write(adp, 0x0a, static_cast<uint8_t>(celsize - base - height));
            vga_crtc_write(adp, 0x0b, static_cast<uint8_t>(celsize - base));
        }
    } else if (height <= 0) {
        vga_crtc_write(adp, 0x0a, 0x20);
        vga_crtc_write(adp, 0x0b, 0);
    } else {
        vga_crtc_write(adp, 0x0a, static_cast<uint8_t>(celsize - base - height));
        vga_crtc_write(adp, 0x0b, static_cast<uint8_t>(celsize - base - 1));
    }
    return 0;
}

int vga_blank_display(vid_adapter* adp, int level) {
    SplGuard g(splhigh);
    switch (adp->va_type) {
    case KD_VGA: {
        uint8_t s1 = seq_read(1);
        uint8_t c17 = vga_crtc_read(adp, 0x17);
        switch (level) {
        case 0:
            seq_write(1, s1 & ~0x20);
            vga_crtc_write(adp, 0x17, c17 | 0x80);
            break;
        case 1:
            seq_write(1, s1 | 0x20);
            break;
        case 2: case 3:
            seq_write(1, s1 | 0x20);
            vga_crtc_write(adp, 0x17, c17 & ~0x80);
            break;
        default:
            break;
        }
        return 0;
    }
    case KD_EGA:
        return ENODEV;
    case KD_CGA:
        vga_out(static_cast<uint16_t>(adp->va_crtc_addr + 4), level == 0 ? 0x2d : 0x25);
        return 0;
    case KD_MONO: case KD_HERCULES:
        vga_out(static_cast<uint16_t>(adp->va_crtc_addr + 4), level == 0 ? 0x29 : 0x21);
        return 0;
    default:
        return 0;
    }
}

// The offset is unsigned: nothing below the window can be asked for.
int vga_mmap_buf(vid_adapter* adp, uint32_t offset) {
    if (adp->va_info.vi_flags & V_INFO_LINEAR) return -1;
    if (adp->va_window_size < 4096 || offset > static_cast<uint32_t>(adp->va_window_size) - 4096) return -1;
    return static_cast<int>((adp->va_info.vi_window + offset) >> 12);
}

int vga_clear(vid_adapter* adp) {
    switch (adp->va_info.vi_mem_model) {
    case V_INFO_MM_PLANAR: fill_chunks(adp, 0, planar_fill); break;
    case V_INFO_MM_PACKED: fill_chunks(adp, 0, packed_fill); break;
    case V_INFO_MM_DIRECT: fill_chunks(adp, 0, direct_fill); break;
    default: break;
    }
    return 0;
}

int vga_fill_rect(vid_adapter*, int, int, int, int, int) { return ENODEV; }
int vga_bitblt(vid_adapter*) { return ENODEV; }
int vga_error(vid_adapter*) { return ENODEV; }

int vga_dev_ioctl(vid_adapter* adp, u_long cmd, caddr_t arg) {
    if (adp == nullptr) return ENODEV;
    switch (cmd) {
    case FBIO_GETWINORG:
        *reinterpret_cast<int*>(arg) = 0;
        return 0;
    case FBIOGTYPE: {
        auto* t = reinterpret_cast<fbtype*>(arg);
        SplGuard g(spltty);
        t->fb_type = fb_type(adp->va_type);
        t->fb_height = adp->va_info.vi_height;
        t->fb_width = adp->va_info.vi_width;
        t->fb_depth = adp->va_info.vi_depth;
        t->fb_cmsize = adp->va_info.vi_depth >= 2 && adp->va_info.vi_depth <= 8 ? 1 << adp->va_info.vi_depth : 0;
        t->fb_size = adp->va_buffer_size;
        return 0;
    }
    case FBIO_SETWINORG:
        return ENODEV;
    case FBIO_SETLINEWIDTH: {
        int error = set_line_length(adp, *reinterpret_cast<int*>(arg));
        return error == EINVAL ? EINVAL : error != 0 ? ENODEV : 0;
    }
    case FBIO_SETDISPSTART: {
        int* xy = reinterpret_cast<int*>(arg);
        int error = set_display_start(adp, xy[0], xy[1]);
        return error == EINVAL ? EINVAL : error != 0 ? ENODEV : 0;
    }
    case FBIOGETCMAP: case FBIOPUTCMAP: {
        auto* m = reinterpret_cast<fbcmap*>(arg);
        return cmd == FBIOPUTCMAP ? set_palette(adp, m->index, m->count, m->red, m->green, m->blue)
                                  : get_palette(adp, m->index, m->count, m->red, m->green, m->blue);
    }
    case FBIO_GETPALETTE: case FBIO_SETPALETTE: {
        auto* m = reinterpret_cast<video_color_palette*>(arg);
        int error = cmd == FBIO_SETPALETTE ? set_palette(adp, m->index, m->count, m->red, m->green, m->blue)
                                           : get_palette(adp, m->index, m->count, m->red, m->green, m->blue);
        if (error == 0 && cmd == FBIO_GETPALETTE && m->transparent != 0) {
            for (int i = 0; i < m->count && error == 0; i++)
                error = subyte(reinterpret_cast<uint8_t*>(m->transparent) + i, 0) != 0 ? EFAULT : 0;
        }
        return error;
    }
    case FBIOGATTR: case FBIOSVIDEO: case FBIOGVIDEO: case FBIOSCURSOR: case FBIOGCURSOR: case FBIOSCURPOS:
    case FBIOGCURPOS: case FBIOGCURMAX:
        return ENODEV;
    default:
        return fb_commonioctl(adp, cmd, arg);
    }
}

}  // namespace rk
