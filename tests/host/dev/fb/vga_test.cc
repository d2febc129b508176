// The VGA driver against a model of the adapter's registers, its memory, the BIOS data and
// the CMOS: finding the adapters, the mode maps, mode changes, register state, fonts,
// palettes, cursor, blanking, display start, mapping, and hostile arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "dev/fb/vgareg.h"
#include "kern/errno.h"
#include "vga_model.h"

namespace rk {
namespace {

using namespace vga_model;

class Vga : public VgaModelTest {};

TEST_F(Vga, ModeNumberMaps) {
    struct { int type, colour, mode, want; } gen[] = {
        {KD_VGA, 0, M_TEXT_80x25, 25}, {KD_VGA, 1, M_TEXT_80x25, 24}, {KD_CGA, 1, M_TEXT_80x25, 3},
        {KD_EGA, 1, M_TEXT_80x25, 22}, {KD_EGA, 0, M_TEXT_80x25, 7}, {KD_MONO, 0, M_TEXT_80x25, 7},
        {KD_TGA, 1, M_TEXT_80x25, -1}, {KD_VGA, 1, M_TEXT_80x50, 30}, {KD_VGA, 0, M_TEXT_80x60, 35},
        {KD_VGA, 1, 13, 13}, {KD_VGA, 1, -7, -7},
    };
    for (auto& c : gen) EXPECT_EQ(map_gen_mode_num(c.type, c.colour, c.mode), c.want) << c.type << " " << c.mode;
    struct { int type, colour, bios, want; } bios[] = {
        {KD_VGA, 1, 3, 24}, {KD_VGA, 1, 7, 25}, {KD_VGA, 1, 19, 28}, {KD_VGA, 1, 20, 24}, {KD_VGA, 0, 99, 25},
        {KD_EGA, 1, 16, 18}, {KD_EGA, 0, 17, 7}, {KD_CGA, 1, 6, 6}, {KD_CGA, 1, 9, 3}, {KD_MONO, 0, 3, 7},
        {KD_PC98, 1, 3, -1}, {KD_VGA, 1, -1, 24},
    };
    for (auto& c : bios) EXPECT_EQ(map_bios_mode_num(c.type, c.colour, c.bios), c.want) << c.type << " " << c.bios;
    EXPECT_EQ(map_mode_num(112), 21);
    EXPECT_EQ(map_mode_num(37), 28);
    EXPECT_EQ(map_mode_num(3), 3);
    EXPECT_EQ(get_mode_param(-1), nullptr);
    EXPECT_EQ(get_mode_param(1000), nullptr);
}

TEST_F(Vga, CmosChoosesMdaPrimaryAndCgaSecondary) {
    m->cmos[0x14] = 3 << 4;  // no save pointer: the CMOS equipment bits decide
    vid_adapter* adp = probe_primary();
    ASSERT_NE(adp, nullptr);
    EXPECT_EQ(adp->va_type, KD_MONO);
    EXPECT_STREQ(adp->va_name, "mda");
    EXPECT_EQ(adp->va_initial_mode, 7);
    vid_adapter* second = nullptr;
    ASSERT_EQ(vgavidsw.probe(1, &second, nullptr, 0), 0);
    EXPECT_EQ(second->va_type, KD_CGA);
    EXPECT_EQ(second->va_flags & (V_ADP_COLOR | V_ADP_BORDER), V_ADP_COLOR | V_ADP_BORDER);
    EXPECT_EQ(vgavidsw.probe(2, &second, nullptr, 0), ENXIO);
    // No mode switching on either.
    EXPECT_EQ(vgavidsw.set_mode(adp, 7), ENODEV);
    EXPECT_EQ(vgavidsw.save_state(adp, nullptr, 0), 0);
}

TEST_F(Vga, EgaAnsweringTheIndexIsAVga) {
    colour_vga_with_tables();
    vid_adapter* adp = probe_primary();
    ASSERT_NE(adp, nullptr);
    EXPECT_EQ(adp->va_type, KD_VGA);
    EXPECT_STREQ(adp->va_name, "vga");
    int want = V_ADP_COLOR | V_ADP_MODECHANGE | V_ADP_STATESAVE | V_ADP_STATELOAD | V_ADP_FONT | V_ADP_PALETTE |
               V_ADP_BORDER | V_ADP_PROBED;
    EXPECT_EQ(adp->va_flags & want, want);
    EXPECT_EQ(adp->va_initial_mode, 24);
    EXPECT_EQ(adp->va_io_base, 0x3c0);
    EXPECT_EQ(adp->va_io_size, 32);
    EXPECT_EQ(rows_offset, 1);
    EXPECT_EQ(vgavidsw.save_state(adp, nullptr, 0), 68);
    EXPECT_EQ(adp->va_line_width, 80);
    EXPECT_EQ(adp->va_window, model_addr(0xb8000));
}

TEST_F(Vga, AnEgaHasNoStateSaveAndCannotBlank) {
    colour_vga_with_tables();
    m->crtc_index_reads_back = false;
    vid_adapter* adp = probe_primary();
    ASSERT_NE(adp, nullptr);
    EXPECT_EQ(adp->va_type, KD_EGA);
    EXPECT_EQ(vgavidsw.save_state(adp, nullptr, 0), 0);
    uint8_t buf[68];
    EXPECT_EQ(vgavidsw.save_state(adp, buf, sizeof buf), ENODEV);
    EXPECT_EQ(vgavidsw.blank_display(adp, 1), ENODEV);
    uint8_t pal[768];
    EXPECT_EQ(vgavidsw.save_palette(adp, pal), ENODEV);
}

TEST_F(Vga, ModeChangesProgramTheRegisters) {
    colour_vga_with_tables();
    vid_adapter* adp = probe_primary();
    ASSERT_NE(adp, nullptr);
    EXPECT_EQ(vgavidsw.set_mode(adp, 36), EINVAL);
    EXPECT_EQ(vgavidsw.set_mode(adp, -5), EINVAL);
    EXPECT_EQ(vgavidsw.set_mode(adp, 0x7fffffff), EINVAL);
    EXPECT_EQ(adp->va_mode, 24);
    ASSERT_EQ(vgavidsw.set_mode(adp, M_TEXT_80x50), 0);
    EXPECT_EQ(adp->va_mode, 30);
    EXPECT_EQ(m->crtc[1][9], 0x07);
    EXPECT_EQ(adp->va_info.vi_height, 50);
    EXPECT_EQ(m->crtc[1][0x0e], 0xff);  // the cursor is hidden
    ASSERT_EQ(vgavidsw.set_mode(adp, 32), 0);  // 80x30: the 480-line timings
    EXPECT_EQ(m->crtc[1][0x12], 0xdf);
    EXPECT_EQ(m->misc & 0xc0, 0xc0);
    // A mono mode on a colour adapter is not in its map.
    vid_info info;
    EXPECT_EQ(vgavidsw.get_info(adp, 7, &info), EINVAL);
    EXPECT_EQ(vgavidsw.get_info(adp, 24, &info), 0);
    EXPECT_EQ(info.vi_buffer_size, 32768);
    // Register state: "bios" and the table, then loaded back.
    uint8_t state[68];
    EXPECT_EQ(vgavidsw.save_state(adp, state, 67), EINVAL);
    ASSERT_EQ(vgavidsw.save_state(adp, state, sizeof state), 0);
    EXPECT_EQ(memcmp(state, "bios", 4), 0);
    EXPECT_EQ(state[4 + 0], 80);
    EXPECT_EQ(state[4 + 1], 29);
    state[0] = 'x';
    EXPECT_EQ(vgavidsw.load_state(adp, state), EINVAL);
    // A mode search by size.
    vid_info want{};
    want.vi_width = 80;
    want.vi_height = 60;
    ASSERT_EQ(vgavidsw.query_mode(adp, &want), 0);
    EXPECT_EQ(want.vi_mode, 34);
    want = {};
    want.vi_width = 1024;
    EXPECT_EQ(vgavidsw.query_mode(adp, &want), ENODEV);
}

TEST_F(Vga, FontsGoToPlaneTwoPages) {
    colour_vga_with_tables();
    vid_adapter* adp = probe_primary();
    ASSERT_NE(adp, nullptr);
    uint8_t glyphs[2 * 15];
    for (int i = 0; i < 30; i++) glyphs[i] = static_cast<uint8_t>(i + 1);
    // Height 15 copies 14 bytes a glyph; page 5 lies at 0x6000.
    ASSERT_EQ(vgavidsw.load_font(adp, 5, 15, glyphs, 65, 2), 0);
    const uint8_t* slot = &m->mem[0xa0000 + 0x6000 + 65 * 32];
    EXPECT_EQ(slot[0], 1);
    EXPECT_EQ(slot[13], 14);
    EXPECT_EQ(slot[14], 0);
    EXPECT_EQ(slot[32], 15);
    uint8_t back[2 * 14] = {};
    ASSERT_EQ(vgavidsw.save_font(adp, 5, 14, back, 65, 2), 0);
    EXPECT_EQ(back[14], 15);
    // Plane access is closed again: graphics register 6 back to the text map.
    EXPECT_EQ(m->gdc[6] & 0x0c, 0x0c);
    // Hostile pages and ranges change nothing.
    uint8_t before[0x10000];
    memcpy(before, &m->mem[0xa0000], sizeof before);
    EXPECT_EQ(vgavidsw.load_font(adp, 8, 16, glyphs, 0, 1), EINVAL);
    EXPECT_EQ(vgavidsw.load_font(adp, -1, 16, glyphs, 0, 1), EINVAL);
    EXPECT_EQ(vgavidsw.load_font(adp, 0, 16, glyphs, 250, 10), EINVAL);
    EXPECT_EQ(vgavidsw.load_font(adp, 0, 16, glyphs, -1, 1), EINVAL);
    EXPECT_EQ(vgavidsw.load_font(adp, 0, 16, glyphs, 0, -1), EINVAL);
    EXPECT_EQ(memcmp(before, &m->mem[0xa0000], sizeof before), 0);
    EXPECT_EQ(vgavidsw.show_font(adp, 8), EINVAL);
    ASSERT_EQ(vgavidsw.show_font(adp, 5), 0);
    EXPECT_EQ(m->seq[3], 0x35);
}

TEST_F(Vga, PaletteRequestsInRangeOnly) {
    colour_vga_with_tables();
    vid_adapter* adp = probe_primary();
    ASSERT_NE(adp, nullptr);
    uint8_t r[256], g[256], b[256];
    for (int i = 0; i < 256; i++) r[i] = g[i] = b[i] = static_cast<uint8_t>(i & 0xfc);
    fbcmap put{0, 256, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r)),
               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g)), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b))};
    ASSERT_EQ(vgavidsw.ioctl(adp, FBIOPUTCMAP, reinterpret_cast<caddr_t>(&put)), 0);
    EXPECT_EQ(m->dac[3 * 200], 200 >> 2);
    uint8_t dac[768];
    memcpy(dac, m->dac, sizeof dac);
    struct { int index, count; } bad[] = {{255, 2}, {-1, 1}, {0, 257}, {256, 0}, {10, -1}, {0x7fffffff, 1}, {1, 0x7fffffff}};
    for (auto& c : bad) {
        fbcmap q = put;
        q.index = c.index;
        q.count = c.count;
        EXPECT_EQ(vgavidsw.ioctl(adp, FBIOPUTCMAP, reinterpret_cast<caddr_t>(&q)), EINVAL) << c.index << " " << c.count;
        EXPECT_EQ(vgavidsw.ioctl(adp, FBIOGETCMAP, reinterpret_cast<caddr_t>(&q)), EINVAL);
    }
    EXPECT_EQ(memcmp(dac, m->dac, sizeof dac), 0);
    uint8_t rr[2], gg[2], bb[2];
    fbcmap get{254, 2, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rr)),
               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(gg)), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bb))};
    ASSERT_EQ(vgavidsw.ioctl(adp, FBIOGETCMAP, reinterpret_cast<caddr_t>(&get)), 0);
    EXPECT_EQ(rr[1], 252);
}

TEST_F(Vga, CursorBlankingDisplayStartAndMapping) {
    colour_vga_with_tables();
    vid_adapter* adp = probe_primary();
    ASSERT_NE(adp, nullptr);
    ASSERT_EQ(vgavidsw.set_hw_cursor(adp, 5, 2), 0);
    int col = -1, row = -1;
    ASSERT_EQ(vgavidsw.read_hw_cursor(adp, &col, &row), 0);
    EXPECT_EQ(col, 5);
    EXPECT_EQ(row, 2);
    adp->va_info.vi_flags |= V_INFO_GRAPHICS;
    EXPECT_EQ(vgavidsw.set_hw_cursor(adp, 1, 1), ENODEV);
    ASSERT_EQ(vgavidsw.set_hw_cursor(adp, -1, -1), 0);  // hidden even in graphics modes
    EXPECT_EQ(m->crtc[1][0x0e], 0xff);
    EXPECT_EQ(m->crtc[1][0x0f], 0xff);
    adp->va_info.vi_flags &= ~V_INFO_GRAPHICS;
    ASSERT_EQ(vgavidsw.set_hw_cursor_shape(adp, 0, 2, 16, 0), 0);
    EXPECT_EQ(m->crtc[1][0x0a], 14);
    EXPECT_EQ(m->crtc[1][0x0b], 15);
    // Level 2 loses the sync signals.
    m->crtc[1][0x17] = 0xa3;
    ASSERT_EQ(vgavidsw.blank_display(adp, 2), 0);
    EXPECT_EQ(m->seq[1] & 0x20, 0x20);
    EXPECT_EQ(m->crtc[1][0x17] & 0x80, 0);
    ASSERT_EQ(vgavidsw.blank_display(adp, 0), 0);
    EXPECT_EQ(m->seq[1] & 0x20, 0);
    EXPECT_EQ(m->crtc[1][0x17] & 0x80, 0x80);
    // Display start x = 13: with 9-dot characters (clocking-mode bit 0 clear, as the BIOS sets
    // its 80x25 text mode) one cell in and a pan of (13 + 8) % 9 = 3; with 8-dot ones one cell
    // in and a pan of 5. A row scan from y.
    struct { int seq1, x, y, offset, pan, rowscan; } starts[] = {
        {0x00, 13, 0, 1, 3, 0}, {0x01, 13, 0, 1, 5, 0}, {0x00, 0, 35, 2 * 80, 8, 3}, {0x01, 17, 16, 80 + 2, 1, 0},
    };
    for (auto& c : starts) {
        m->seq[1] = static_cast<uint8_t>((m->seq[1] & ~1) | c.seq1);
        int at[2] = {c.x, c.y};
        ASSERT_EQ(vgavidsw.ioctl(adp, FBIO_SETDISPSTART, reinterpret_cast<caddr_t>(at)), 0);
        EXPECT_EQ(m->crtc[1][0x0c] << 8 | m->crtc[1][0x0d], c.offset) << c.seq1 << " " << c.x << " " << c.y;
        EXPECT_EQ(m->attr[0x13], c.pan) << c.seq1 << " " << c.x;
        EXPECT_EQ(m->crtc[1][0x08], c.rowscan) << c.y;
    }
    int xy[2] = {13, 0};
    m->seq[1] &= ~1;
    ASSERT_EQ(vgavidsw.ioctl(adp, FBIO_SETDISPSTART, reinterpret_cast<caddr_t>(xy)), 0);
    int bad[][2] = {{-1, 0}, {0, -1}, {0, 0x7fffffff}, {0x7fffffff, 0}};
    for (auto& b : bad) EXPECT_EQ(vgavidsw.ioctl(adp, FBIO_SETDISPSTART, reinterpret_cast<caddr_t>(b)), EINVAL);
    EXPECT_EQ(adp->va_disp_start_x, 13);
    int len = -8;
    EXPECT_EQ(vgavidsw.ioctl(adp, FBIO_SETLINEWIDTH, reinterpret_cast<caddr_t>(&len)), EINVAL);
    len = 0x7fffffff;
    EXPECT_EQ(vgavidsw.ioctl(adp, FBIO_SETLINEWIDTH, reinterpret_cast<caddr_t>(&len)), EINVAL);
    EXPECT_EQ(adp->va_line_width, 80);
    // Mapping: inside the window only; the offset is unsigned, so nothing lies below it.
    EXPECT_EQ(vgavidsw.mmap(adp, 0), 0xb8000 >> 12);
    EXPECT_EQ(vgavidsw.mmap(adp, 32768 - 4096), (0xb8000 + 32768 - 4096) >> 12);
    EXPECT_EQ(vgavidsw.mmap(adp, 32768 - 4095), -1);
    EXPECT_EQ(vgavidsw.mmap(adp, 0xfffff000u), -1);
    EXPECT_EQ(vgavidsw.mmap(adp, 0x80000000u), -1);
}

TEST_F(Vga, RegistryAndCommonIoctls) {
    colour_vga_with_tables();
    ASSERT_EQ(vid_configure(0), 0);
    int index = vid_find_adapter("vga", 0);
    ASSERT_GE(index, 0);
    EXPECT_EQ(vid_find_adapter("*", -1), index);
    EXPECT_EQ(vid_find_adapter("cga", -1), -1);
    int token1, token2;
    EXPECT_EQ(vid_allocate("*", 0, &token1), index);
    EXPECT_EQ(vid_allocate("*", 0, &token2), -1);
    vid_adapter* adp = vid_get_adapter(index);
    EXPECT_EQ(vid_release(adp, &token2), EPERM);
    EXPECT_EQ(vid_release(adp, &token1), 0);
    EXPECT_EQ(vid_release(adp, &token1), EINVAL);
    EXPECT_EQ(vid_get_adapter(-1), nullptr);
    EXPECT_EQ(vid_get_adapter(1000), nullptr);
    video_adapter_info info;
    memset(&info, 0x5a, sizeof info);
    ASSERT_EQ(vgavidsw.ioctl(adp, FBIO_ADPINFO, reinterpret_cast<caddr_t>(&info)), 0);
    EXPECT_STREQ(info.va_name, "vga");
    EXPECT_EQ(info.va_mode, 24);
    EXPECT_EQ(info.va_reserved[0], 0x5a);  // left as the caller passed it
    int orig = -1;
    ASSERT_EQ(vgavidsw.ioctl(adp, FBIO_GETWINORG, reinterpret_cast<caddr_t>(&orig)), 0);
    EXPECT_EQ(orig, 0);
    EXPECT_EQ(vgavidsw.ioctl(adp, 0x12345678, reinterpret_cast<caddr_t>(&orig)), ENODEV);
    vid_info mi{};
    mi.vi_mode = 999;
    EXPECT_EQ(vgavidsw.ioctl(adp, FBIO_MODEINFO, reinterpret_cast<caddr_t>(&mi)), ENODEV);
    EXPECT_EQ(fb_type(KD_VGA), 24);
    EXPECT_EQ(fb_type(9), -1);
    EXPECT_STREQ(adapter_name(KD_HERCULES), "Hercules");
    EXPECT_STREQ(adapter_name(0), "Unknown");
    EXPECT_EQ(vid_unregister(adp), 0);
    EXPECT_EQ(vid_unregister(adp), ENOENT);
}

// The registry has one slot before the allocator works (the console's adapter at boot); a
// second registration then fails and changes nothing. Afterwards it grows in steps of four,
// keeps every index, and a freed slot is the next one taken.
TEST_F(Vga, RegistryGrowsOnlyOnceTheAllocatorWorks) {
    vid_reset_registry();  // as at boot: before the allocator
    vid_adapter a[6];
    for (auto& r : a) {
        memset(&r, 0, sizeof r);
        r.va_name = "vga";
        r.va_index = -1;
    }
    ASSERT_EQ(vid_register(&a[0]), 0);
    EXPECT_EQ(vid_register(&a[1]), -1);
    EXPECT_EQ(vid_get_adapter(1), nullptr);
    EXPECT_EQ(vid_get_adapter(0), &a[0]);
    vid_malloc_init(nullptr);
    for (int i = 1; i < 6; i++) EXPECT_EQ(vid_register(&a[i]), i);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(vid_get_adapter(i), &a[i]);
        EXPECT_EQ(vid_switch_of(i), &vgavidsw);
    }
    EXPECT_EQ(vid_get_adapter(8), nullptr);
    ASSERT_EQ(vid_unregister(&a[2]), 0);
    EXPECT_EQ(vid_get_adapter(2), nullptr);
    vid_adapter other{};
    other.va_name = "no such driver";
    EXPECT_EQ(vid_register(&other), -1);
    EXPECT_EQ(vid_get_adapter(2), nullptr) << "nothing stored for a name no driver has";
    EXPECT_EQ(vid_register(&a[2]), 2) << "the freed slot first";
    a[5].va_index = 1000;
    EXPECT_EQ(vid_unregister(&a[5]), ENOENT);
    a[5].va_index = 5;
    EXPECT_EQ(vid_unregister(&a[5]), 0);
}

}  // namespace
}  // namespace rk
