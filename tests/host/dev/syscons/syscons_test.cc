// The console core on a model VGA: chosen and set up as at boot, before the allocator, from
// the screen the loader left; kernel output through the console driver.
#include <gtest/gtest.h>

#include <string>

#include "../fb/vga_model.h"
#include "dev/bus/hints.h"
#include "dev/kbd/kbdreg.h"
#include "dev/syscons/scmouse.h"
#include "dev/syscons/syscons.h"
#include "kern/start/kern_environment.h"
#include "kern/time/timetc.h"
#include "tty/cons.h"

SET_DECLARE(cons_set);

namespace rk {
namespace {

using namespace vga_model;

consdev* sc_cons() {
    for (void** e = SET_BEGIN(cons_set); e < SET_LIMIT(cons_set); e++) {
        auto* cn = static_cast<consdev*>(*e);
        if (strcmp(cn->cn_name, "sc") == 0) return cn;
    }
    return nullptr;
}

class ScConsole : public VgaModelTest {
protected:
    consdev* cn = sc_cons();
    void TearDown() override {
        if (cn != nullptr && cn->cn_term != nullptr) cn->cn_term(cn);
        VgaModelTest::TearDown();
    }
    void boot() {
        ASSERT_NE(cn, nullptr);
        cn->cn_probe(cn);
        ASSERT_EQ(cn->cn_pri, 2);  // the hinted unit
        cn->cn_init(cn);
        ASSERT_NE(sc_console, nullptr);
    }
    void put(const std::string& s) {
        for (char c : s) cn->cn_putc(cn, c);
    }
    uint16_t shown(int x, int y) const {
        uint16_t v;
        memcpy(&v, &m->mem[0xb8000 + 2 * (y * 80 + x)], 2);
        return v;
    }
};

TEST_F(ScConsole, TheBootScreenStaysAndKernelOutputFollowsIt) {
    colour_vga_with_tables();
    const char text[] = "loader was here";
    for (size_t i = 0; i < sizeof text - 1; i++) {
        m->mem[0xb8000 + 2 * i] = static_cast<uint8_t>(text[i]);
        m->mem[0xb8000 + 2 * i + 1] = 0x07;
    }
    m->crtc[1][0x0e] = 0;
    m->crtc[1][0x0f] = 3 * 80 + 5;
    boot();
    scr_stat* scp = sc_console;
    EXPECT_EQ(scp->xsize, 80);
    EXPECT_EQ(scp->ysize, 25);
    EXPECT_EQ(scp->xpos, 5);
    EXPECT_EQ(scp->ypos, 3);
    EXPECT_EQ(sc_vtb_getc(&scp->vtb, 0), 'l');
    EXPECT_EQ(sc_vtb_getc(&scp->vtb, 14), 'e');
    EXPECT_EQ(sc_console_unit, 0);
    put("hi\r\n");
    // Kernel messages in their own attribute, drawn at once by the console's update.
    EXPECT_EQ(shown(5, 3), 'h' | 0x0f00);
    EXPECT_EQ(shown(6, 3), 'i' | 0x0f00);
    EXPECT_EQ(shown(0, 0), 'l' | 0x0700);
    EXPECT_EQ(scp->ypos, 4);
    // Without the blinking (hardware) cursor asked for, the cursor is the cell reversed.
    EXPECT_EQ(shown(0, 4) & 0xff00, 0x7000);
    EXPECT_EQ(m->crtc[1][0x0e] << 8 | m->crtc[1][0x0f], 0xffff);
    // Past the last row the screen scrolls; the loader's line goes first.
    for (int i = 0; i < 25; i++) put("line\r\n");
    EXPECT_EQ(sc_vtb_getc(&scp->vtb, 0), 'l');
    EXPECT_NE(sc_vtb_getc(&scp->vtb, 1), 'o');
}

// A 640x480 graphics mode has 80x30 cells: more than the static buffer before the allocator
// holds. The console keeps to the rows that fit.
TEST_F(ScConsole, ALoaderModeWithMoreCellsThanTheBufferKeepsToIt) {
    colour_vga_with_tables();
    m->mem[0x449] = 0x12;
    boot();
    scr_stat* scp = sc_console;
    EXPECT_TRUE(scp->status & GRAPHICS_MODE);
    EXPECT_EQ(scp->xsize, 80);
    EXPECT_LE(scp->xsize * scp->ysize, 80 * 25);
    EXPECT_EQ(scp->vtb.vtb_size, scp->xsize * scp->ysize);
    std::string lots(3000, 'x');
    put(lots);
    EXPECT_LT(scp->cursor_pos, scp->xsize * scp->ysize);
}

TEST_F(ScConsole, TheUpdateDrawsTheCutMarkReversedAndTrimsTheDirtyRange) {
    colour_vga_with_tables();
    boot();
    scr_stat* scp = sc_console;
    put("\x1b[H\x1b[2Jabcdefgh");
    scp->mouse_cut_start = 2;
    scp->mouse_cut_end = 4;
    scp->start = 0;
    scp->end = 80 * 25 + 500;  // past the screen: trimmed
    scrn_update(scp, 0);
    EXPECT_EQ(scp->start, 80 * 25 - 1);  // nothing left dirty
    EXPECT_EQ(scp->end, 0);
    EXPECT_EQ(shown(1, 0), 'b' | 0x0f00);
    for (int x = 2; x <= 4; x++) EXPECT_EQ(shown(x, 0), ('a' + x) | 0x7800) << x;  // colours swapped, intensity kept
    EXPECT_EQ(shown(5, 0), 'f' | 0x0f00);
    // Marked backwards (end before start): the cells from end up to start - 1.
    scp->mouse_cut_start = 7;
    scp->mouse_cut_end = 5;
    mark_all(scp);
    scrn_update(scp, 0);
    EXPECT_EQ(shown(4, 0), 'e' | 0x0f00);
    EXPECT_EQ(shown(5, 0), 'f' | 0x7800);
    EXPECT_EQ(shown(6, 0), 'g' | 0x7800);
    EXPECT_EQ(shown(7, 0), 'h' | 0x0f00);
    sc_remove_cutmarking(scp);
    EXPECT_EQ(sc_inside_cutmark(scp, 6), 0);
}

// The pointer is four glyphs loaded in the vertical retrace; a display that never shows one
// must not hang the console: the wait is bounded.
TEST_F(ScConsole, ThePointerIsDrawnEvenWithoutARetrace) {
    colour_vga_with_tables();
    boot();
    scr_stat* scp = sc_console;
    m->retrace = false;
    put("\x1b[H\x1b[2J");
    scrn_update(scp, 0);
    for (int i = 0; i < 256 * 16; i++) scp->sc->font_16[i] = 0;  // blank glyphs under the pointer
    scp->font = scp->sc->font_16;
    (*scp->rndr->draw_mouse)(scp, 8 * 10 + 3, 16 * 5 + 2, 1);
    EXPECT_EQ(shown(10, 5) & 0xff, 208);
    EXPECT_EQ(shown(11, 5) & 0xff, 209);
    EXPECT_EQ(shown(10, 6) & 0xff, 210);
    EXPECT_EQ(shown(11, 6) & 0xff, 211);
    // The arrow's tip at pixel row 2, column 3 of the first glyph.
    const uint8_t* glyph = &m->mem[0xa0000 + 208 * 32];
    EXPECT_EQ(glyph[0], 0);
    EXPECT_EQ(glyph[3], 0x40 >> 3);
    // In the last column only the left two cells are replaced.
    (*scp->rndr->draw_mouse)(scp, 8 * 79 + 1, 16 * 10, 1);
    EXPECT_EQ(shown(79, 10) & 0xff, 208);
    EXPECT_NE(shown(0, 11) & 0xff, 209);
}

// The update draws the pointer where it is and remembers that place: a move back to pixel
// (0, 0) is a move like any other, and the cells it left are redrawn.
TEST_F(ScConsole, ThePointerFollowsEveryMoveIncludingToTheCorner) {
    colour_vga_with_tables();
    boot();
    scr_stat* scp = sc_console;
    put("\x1b[H\x1b[2J");
    scp->sc->flags |= SC_MOUSE_ENABLED;
    scp->status &= ~MOUSE_HIDDEN;
    scp->mouse_xpos = 8 * 12 + 4;
    scp->mouse_ypos = 16 * 6 + 4;
    set_mouse_pos(scp);
    EXPECT_EQ(scp->mouse_pos, 6 * 80 + 12);
    scrn_update(scp, 1);
    EXPECT_TRUE(scp->status & MOUSE_VISIBLE);
    EXPECT_EQ(shown(12, 6) & 0xff, 208);
    scp->mouse_xpos = 0;
    scp->mouse_ypos = 0;
    set_mouse_pos(scp);
    EXPECT_EQ(scp->mouse_pos, 0) << "the corner is a new place";
    EXPECT_TRUE(scp->status & MOUSE_MOVED);
    scrn_update(scp, 1);
    EXPECT_EQ(shown(0, 0) & 0xff, 208);
    for (int y = 6; y <= 7; y++)
        for (int x = 12; x <= 13; x++) EXPECT_EQ(shown(x, y), ' ' | 0x0f00) << "left behind at " << x << "," << y;
    EXPECT_EQ(scp->mouse_oldxpos, 0);
    EXPECT_EQ(scp->mouse_oldpos, 0);
}

// A screen made smaller (fewer rows) takes the pointer to its centre, cell included: a click
// there must not read the cells of the larger screen it was on.
TEST_F(ScConsole, AModeWithFewerRowsCentresThePointersCell) {
    colour_vga_with_tables();
    boot();
    scr_stat* scp = sc_console;
    scp->mouse_xpos = 8 * 70;
    scp->mouse_ypos = 16 * 24 + 3;
    set_mouse_pos(scp);
    EXPECT_EQ(scp->mouse_pos, 24 * 80 + 70);
    ASSERT_EQ(sc_set_text_mode(scp, nullptr, scp->mode, 80, 10, 16), 0);
    ASSERT_EQ(scp->ysize, 10);
    EXPECT_EQ(scp->mouse_pos, 5 * 80 + 40);
    EXPECT_EQ(scp->mouse_oldpos, scp->mouse_pos);
    sc_alloc_cut_buffer(scp, 1);
    scp->status |= MOUSE_VISIBLE;
    mouse_cut_start(scp);  // reads the cells at the pointer and after it on its line
    EXPECT_GE(scp->mouse_cut_start, 0);
    EXPECT_LT(scp->mouse_cut_end, 80 * 10);
}

// The console unit from the hints: one with flag 0x200 wins over an earlier one without it, a
// disabled one is passed over, none leaves no console. Only unit 0 has an adapter (one VGA).
TEST_F(ScConsole, TheConsoleUnitIsTheHintedOneWithTheConsoleFlag) {
    kern_envp = nullptr;
    resource_cfgload(nullptr);
    int unit = -5, flags = -5;
    EXPECT_EQ(sc_get_cons_priority(&unit, &flags), 2);
    EXPECT_EQ(unit, 0);
    EXPECT_EQ(flags, SC_AUTODETECT_KBD) << "the compiled-in hint";
    struct Case {
        const char* what;
        int flags0, disabled0, flags1, disabled1, flags2;
        int pri, unit;
    } cases[] = {
        {"a later unit with 0x200 wins", 0x100, 0, 0x200, 0, 0, 2, 1},
        {"the first with 0x200 of two", 0, 0, 0x300, 0, 0x200, 2, 1},
        {"without 0x200 the first seen", 0x100, 0, 0x80, 0, 0, 2, 0},
        {"a disabled unit with 0x200 is passed over", 0, 0, 0x200, 1, 0, 2, 0},
        {"the first enabled one", 0, 1, 0x40, 0, 0, 2, 1},
        {"all disabled: no console", 0x200, 1, 0x200, 1, -1, 0, -1},
    };
    for (const Case& c : cases) {
        resource_cfgload(nullptr);
        ASSERT_EQ(resource_set_int("sc", 0, "flags", c.flags0), 0);
        ASSERT_EQ(resource_set_int("sc", 0, "disabled", c.disabled0), 0);
        ASSERT_EQ(resource_set_int("sc", 1, "flags", c.flags1), 0);
        ASSERT_EQ(resource_set_int("sc", 1, "disabled", c.disabled1), 0);
        if (c.flags2 >= 0) ASSERT_EQ(resource_set_int("sc", 2, "flags", c.flags2), 0);
        else ASSERT_EQ(resource_set_int("sc", 2, "disabled", 1), 0);
        unit = -5;
        EXPECT_EQ(sc_get_cons_priority(&unit, &flags), c.pri) << c.what;
        EXPECT_EQ(unit, c.unit) << c.what;
    }
    // Unit 1 chosen: the console is on the secondary adapter (the model's MDA), its screens
    // numbered from 16, and kernel output shows in the MDA's window.
    colour_vga_with_tables();
    resource_cfgload(nullptr);
    ASSERT_EQ(resource_set_int("sc", 1, "flags", 0x200), 0);
    cn->cn_probe(cn);
    ASSERT_EQ(cn->cn_pri, 2);
    cn->cn_init(cn);
    resource_cfgload(nullptr);
    ASSERT_NE(sc_console, nullptr);
    EXPECT_EQ(sc_console_unit, 1);
    EXPECT_EQ(sc_console->sc->unit, 1);
    EXPECT_EQ(sc_console->index, 16);
    EXPECT_EQ(sc_console->sc->adp->va_unit, 1);
    put("\x1b[H\x1b[2Jon the mono screen");
    std::string row;
    for (int x = 0; x < 18; x++) row += static_cast<char>(m->mem[0xb0000 + 2 * x]);
    EXPECT_EQ(row, "on the mono screen");
    EXPECT_EQ(sc_get_softc(0, 0), nullptr) << "unit 0 has no softc of its own";
}

// The blank timer: idle once the blank time has passed since the last activity, a key (or any
// activity) makes it busy at the next run; a blank time of 0 never blanks; while a saver owns
// the screen (saver mode) the update timer leaves the screen alone.
TEST_F(ScConsole, TheBlankTimerAndTheSaverMode) {
    colour_vga_with_tables();
    boot();
    sc_softc* sc = sc_console->sc;
    auto at = [](uint32_t s) { timecounter->tc_offset_sec = s; };
    uint32_t was = timecounter->tc_offset_sec;
    scrn_blank_time = 5;
    run_scrn_saver = 0;
    at(100);
    scrn_timer(nullptr);
    EXPECT_EQ(sc->last_activity, 100);
    EXPECT_EQ(run_scrn_saver, 1) << "a blank time arms the saver";
    at(105);
    scrn_timer(nullptr);
    EXPECT_FALSE(sc->flags & SC_SCRN_IDLE) << "not before the blank time has passed";
    at(106);
    scrn_timer(nullptr);
    EXPECT_TRUE(sc->flags & SC_SCRN_IDLE);
    sc_touch_scrn_saver();  // a key
    at(107);
    scrn_timer(nullptr);
    EXPECT_FALSE(sc->flags & SC_SCRN_IDLE);
    EXPECT_EQ(sc->last_activity, 107);
    at(200);
    scrn_timer(nullptr);
    EXPECT_TRUE(sc->flags & SC_SCRN_IDLE);

    scrn_blank_time = 0;
    run_scrn_saver = 0;
    scrn_timer(nullptr);
    at(100000);
    scrn_timer(nullptr);
    EXPECT_FALSE(sc->flags & SC_SCRN_IDLE) << "blank time 0: never";
    EXPECT_EQ(run_scrn_saver, 0);

    put("\x1b[H\x1b[2J");
    scrn_timer(nullptr);
    sc_console->status |= SAVER_RUNNING;
    put("S");
    scrn_timer(nullptr);
    EXPECT_NE(shown(0, 0) & 0xff, 'S') << "the saver's screen is redrawn neither by output nor by the timer";
    sc_console->status &= ~SAVER_RUNNING;
    scrn_timer(nullptr);
    EXPECT_EQ(shown(0, 0) & 0xff, 'S');
    at(was);
}

// A cursor asked for below the cell's first line leaves a negative base in the unit; a screen
// made afterwards starts from 0, and the character cursor stays inside its glyph.
TEST_F(ScConsole, ANewScreenTakesNoNegativeCursorBase) {
    colour_vga_with_tables();
    boot();
    put("\x1b[=0;31C");
    sc_softc* sc = sc_console->sc;
    EXPECT_LT(sc->cursor_base, 0);
    scr_stat fresh;
    init_scp(sc, 1, &fresh);
    EXPECT_EQ(fresh.curs_base, 0);
    put("\x1b[=2C");  // the character cursor, drawn with that shape
    scrn_update(sc_console, 1);
    EXPECT_EQ(sc_console->curs_base, 0);
}

// A keyboard that comes after the console: with the unit's configuration 0x100 the update
// timer takes it within 25 runs and gives it the shown screen's mode and lock keys; without
// that flag it is never looked for.
int late_lock_state = -1, late_mode = -1;
int late_ioctl(kbd_dev* kbd, u_long cmd, caddr_t arg) {
    int* ip = reinterpret_cast<int*>(arg);
    switch (cmd) {
    case KDGKBSTATE: *ip = late_lock_state; return 0;
    case KDSKBSTATE: late_lock_state = *ip; return 0;
    case KDSKBMODE: late_mode = *ip; return 0;
    default: return genkbd_commonioctl(kbd, cmd, arg);
    }
}
void late_clear(kbd_dev*) {}
keyboard_switch late_sw = [] {
    keyboard_switch sw{};
    sw.ioctl = late_ioctl;
    sw.clear_state = late_clear;
    return sw;
}();
kbddriver late_driver = {nullptr, "sclatekbd", &late_sw, nullptr};

TEST_F(ScConsole, AKeyboardPluggedInLaterIsTakenWithin25Runs) {
    colour_vga_with_tables();
    boot();
    sc_softc* sc = sc_console->sc;
    ASSERT_EQ(sc->kbd, nullptr) << "no keyboard at boot";
    (void)kbd_add_driver(&late_driver);
    kbd_dev kbd;
    kbd_init_struct(&kbd, "sclatekbd", KB_101, 0, 0, 0, 0);
    ASSERT_GE(kbd_register(&kbd), 0);
    int config = sc->config;
    sc->config &= ~SC_AUTODETECT_KBD;
    for (int i = 0; i < 60; i++) scrn_timer(nullptr);
    EXPECT_EQ(sc->kbd, nullptr) << "not looked for without the flag";
    sc->config |= SC_AUTODETECT_KBD;
    sc_console->kbd_mode = K_RAW;
    sc_console->status = (sc_console->status & ~LOCK_MASK) | NLKED | CLKED;
    int runs = 0;
    while (sc->kbd == nullptr && runs < 30) {
        scrn_timer(nullptr);
        runs++;
    }
    EXPECT_EQ(sc->kbd, &kbd);
    EXPECT_LE(runs, 25);
    EXPECT_EQ(sc->keyboard, kbd.kb_index);
    EXPECT_EQ(late_mode, K_RAW) << "the shown screen's keyboard mode";
    EXPECT_EQ(late_lock_state, NLKED | CLKED) << "and its lock keys";
    sc->config = config;
    EXPECT_EQ(kbd_release(&kbd, &sc->keyboard), 0);
    sc->kbd = nullptr;
    sc->keyboard = -1;
    EXPECT_EQ(kbd_unregister(&kbd), 0);
}

TEST_F(ScConsole, NoAdapterNoConsole) {
    ASSERT_NE(cn, nullptr);
    vga_plat = nullptr;
    cn->cn_probe(cn);
    EXPECT_EQ(cn->cn_pri, 0);
    cn->cn_putc(cn, 'x');  // harmless
}

}  // namespace
}  // namespace rk
