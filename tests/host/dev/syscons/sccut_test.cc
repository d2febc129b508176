// Selection and paste over a fake screen of four 10-column lines: drags forwards and
// backwards (trailing blanks trimmed, blank lines adding nothing, a blank rest of line taking
// the line's end), a word or a run of blanks on double click, a line on triple click,
// extension from either side, a click that empties the buffer, and paste through the reverse
// screen map into the terminal's input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dev/syscons/scmouse.h"
#include "dev/syscons/syscons.h"
#include "fake_screen.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "tty/tty.h"

namespace rk {
namespace {

constexpr int COLS = 10, ROWS = 4;
const char* const TEXT[ROWS] = {"hello     ", "          ", "ab cd   ef", "x         "};

std::string pasted;
int fake_rint(int c, tty*) {
    pasted += static_cast<char>(c);
    return 0;
}

struct Screen {
    uint16_t cells[COLS * ROWS];
    sc_softc sc{};
    scr_stat scp{};
    specinfo dev{};
    specinfo* devs[1] = {&dev};
    tty tp{};

    Screen() {
        for (int i = 0; i < COLS * ROWS; i++) cells[i] = static_cast<uint16_t>(0x0700 | TEXT[i / COLS][i % COLS]);
        for (int i = 0; i < 256; i++) sc.scr_map[i] = sc.scr_rmap[i] = static_cast<uint8_t>(i);
        sc.dev = devs;
        sc.vtys = 1;
        sc.cur_scp = &scp;
        fake_screen(&sc, &scp, 0, COLS, ROWS, cells, &dev, &tp);
        tp.t_state = 0;
        scp.status = MOUSE_VISIBLE;
        sc_alloc_cut_buffer(&scp, 1);
        cut_buffer[0] = '\0';
    }
    void at(int x, int y) { scp.mouse_pos = y * COLS + x; }
    std::string buffer() const { return reinterpret_cast<const char*>(cut_buffer); }
    std::pair<int, int> mark() const { return {scp.mouse_cut_start, scp.mouse_cut_end}; }
};

TEST(ScCut, DragsTrimBlanksAndTakeTheLineEnd) {
    struct Case {
        const char* what;
        int ax, ay, px, py;  // anchor, pointer
        const char* text;
        int mark_start, mark_end;
    } cases[] = {
        {"one line", 0, 0, 3, 0, "hell", 0, 3},
        {"over a blank line to a blank rest", 0, 0, 2, 3, "hello\rab cd   ef\rx\r", 0, 39},
        {"backwards", 3, 2, 1, 0, "ello\rab ", 23, 1},
        {"blanks inside a line are kept", 0, 2, 6, 2, "ab cd  ", 20, 26},
        {"a blank rest of the line", 0, 0, 6, 0, "hello\r", 0, 9},
    };
    for (const Case& c : cases) {
        Screen s;
        s.at(c.ax, c.ay);
        mouse_cut_start(&s.scp);
        s.at(c.px, c.py);
        mouse_cut(&s.scp);
        EXPECT_EQ(s.buffer(), c.text) << c.what;
        EXPECT_EQ(s.mark(), std::make_pair(c.mark_start, c.mark_end)) << c.what;
        EXPECT_TRUE(s.scp.status & MOUSE_CUTTING) << c.what;
    }
}

TEST(ScCut, ClicksWordsLinesAndExtension) {
    Screen s;
    s.at(7, 0);  // only blanks follow on the line
    mouse_cut_start(&s.scp);
    EXPECT_EQ(s.buffer(), "\r");
    EXPECT_EQ(s.mark(), std::make_pair(5, 9));
    s.at(3, 2);
    mouse_cut_start(&s.scp);
    EXPECT_EQ(s.buffer(), "c");
    mouse_cut_start(&s.scp);
    EXPECT_EQ(s.buffer(), "") << "a second click on a one-cell mark empties the buffer";
    mouse_cut_word(&s.scp);
    EXPECT_EQ(s.buffer(), "cd");
    EXPECT_EQ(s.mark(), std::make_pair(23, 24));
    s.at(6, 2);
    mouse_cut_word(&s.scp);
    EXPECT_EQ(s.buffer(), "   ") << "a double click on a blank takes the run of blanks";
    s.at(0, 2);
    mouse_cut_word(&s.scp);
    EXPECT_EQ(s.buffer(), "ab");
    s.at(4, 2);
    mouse_cut_line(&s.scp);
    EXPECT_EQ(s.buffer(), "ab cd   ef\r");
    // Extension: from the word "cd" to the pointer, on the side the pointer is.
    s.at(3, 2);
    mouse_cut_word(&s.scp);
    mouse_cut_end(&s.scp);
    s.at(9, 2);
    mouse_cut_extend(&s.scp);
    EXPECT_EQ(s.buffer(), "cd   ef\r");
    mouse_cut_end(&s.scp);
    s.at(0, 2);
    mouse_cut_extend(&s.scp);
    EXPECT_EQ(s.buffer(), "ab cd   ef\r") << "the far end stays, the pointer's side moves";
    s.scp.status &= ~MOUSE_VISIBLE;
    s.at(0, 0);
    mouse_cut_word(&s.scp);
    EXPECT_EQ(s.buffer(), "ab cd   ef\r") << "nothing without the pointer shown";
}

TEST(ScCut, PasteGoesThroughTheReverseMapToAnOpenTerminal) {
    Screen s;
    linesw_entry saved = linesw[NLINESW - 1];
    linesw[NLINESW - 1].l_rint = fake_rint;
    s.tp.t_line = NLINESW - 1;
    s.sc.scr_rmap[static_cast<uint8_t>('c')] = 'C';
    s.at(3, 2);
    mouse_cut_word(&s.scp);
    pasted.clear();
    mouse_paste(&s.scp);
    EXPECT_EQ(pasted, "") << "the terminal is not open";
    s.tp.t_state |= TS_ISOPEN;
    mouse_paste(&s.scp);
    EXPECT_EQ(pasted, "Cd");
    linesw[NLINESW - 1] = saved;
}

// The mouse ioctl with what a careless or hostile caller hands it: moves far beyond the 16-bit
// pixel fields end at the screen's edge instead of wrapping, motion sums that overflow an int
// are held, and operations, buttons, counts and pointer glyphs out of range are refused with
// the pointer where it was.
TEST(ScMouse, HostileRequestsEndAtTheEdgeOrAreRefused) {
    Screen s;
    s.tp.t_sc = &s.scp;
    s.sc.mouse_char = 208;
    auto ioc = [&](mouse_info& mi) { return sc_mouse_ioctl(&s.tp, CONS_MOUSECTL, reinterpret_cast<caddr_t>(&mi), 0, nullptr); };
    auto pos = [&] { return std::pair<int, int>{s.scp.mouse_xpos, s.scp.mouse_ypos}; };
    const int XMAX = COLS * 8 - 1, YMAX = ROWS * 16 - 1;
    mouse_info mi{};
    struct Case {
        const char* what;
        int32_t op, x, y;
        std::pair<int, int> want;
    } cases[] = {
        {"absolute, 2^16 + 5 across", MOUSE_MOVEABS, 65536 + 5, 70000, {XMAX, YMAX}},
        {"absolute, far negative", MOUSE_MOVEABS, -65536 + 7, INT32_MIN, {0, 0}},
        {"relative by 2^16 from the middle", MOUSE_MOVEREL, 65536, 65536, {XMAX, YMAX}},
        {"relative by the most negative", MOUSE_MOVEREL, INT32_MIN, INT32_MIN, {0, 0}},
        {"a motion event of the largest", MOUSE_MOTION_EVENT, INT32_MAX, INT32_MAX, {XMAX, YMAX}},
        {"and again: the gathered motion is held", MOUSE_MOTION_EVENT, INT32_MAX, INT32_MAX, {XMAX, YMAX}},
        {"an action of the most negative", MOUSE_ACTION, INT32_MIN, INT32_MIN, {0, 0}},
    };
    for (const Case& c : cases) {
        mi = mouse_info{c.op, {}};
        s.scp.mouse_xpos = 40;
        s.scp.mouse_ypos = 30;
        mi.u.data.x = c.x;
        mi.u.data.y = c.y;
        EXPECT_EQ(ioc(mi), 0) << c.what;
        EXPECT_EQ(pos(), c.want) << c.what;
    }
    s.scp.mouse_xpos = 12;
    s.scp.mouse_ypos = 34;
    mouse_info bad[] = {{0, {}}, {11, {}}, {-1, {}}, {MOUSE_BUTTON_EVENT, {}}, {MOUSE_BUTTON_EVENT, {}},
                        {MOUSE_MOUSECHAR, {}}};
    bad[3].u.event = {0, 1};   // no button
    bad[4].u.event = {1, -1};  // a negative click count
    bad[5].u.mouse_char = 251;
    for (mouse_info& b : bad) EXPECT_EQ(ioc(b), EINVAL) << "operation " << b.operation;
    EXPECT_EQ(pos(), (std::pair<int, int>{12, 34}));
    EXPECT_EQ(s.sc.mouse_char, 208);
    old_mouse_info old{8, {}};
    EXPECT_EQ(sc_mouse_ioctl(&s.tp, OLD_CONS_MOUSECTL, reinterpret_cast<caddr_t>(&old), 0, nullptr), EINVAL)
        << "the old request had no operation 8";
    old = old_mouse_info{MOUSE_MOVEREL, {}};
    old.u.data.x = -70000;
    EXPECT_EQ(sc_mouse_ioctl(&s.tp, OLD_CONS_MOUSECTL, reinterpret_cast<caddr_t>(&old), 0, nullptr), 0);
    EXPECT_EQ(pos(), (std::pair<int, int>{0, 34}));
    mi = mouse_info{MOUSE_MODE, {}};
    mi.u.mode = {1, 32};
    EXPECT_EQ(ioc(mi), 0);
    EXPECT_EQ(s.scp.mouse_signal, 0) << "no signal 32";
    mi = mouse_info{MOUSE_MOUSECHAR, {}};
    mi.u.mouse_char = -1;
    EXPECT_EQ(ioc(mi), 0);
    EXPECT_EQ(mi.u.mouse_char, 208);
}

// A process of a uid; with a session, one whose controlling terminal is tp.
struct Caller {
    cred cr{};
    proc_cred pc{};
    session sess{};
    pgrp grp{};
    proc p{};
    Caller(int32_t uid, tty* ctty) {
        cr.cr_uid = uid;
        cr.cr_ref = 1;
        pc.pc_ucred = &cr;
        p.p_cred = &pc;
        if (ctty == nullptr) return;
        grp.pg_session = &sess;
        p.p_pgrp = &grp;
        p.p_flag |= P_CTTY;
        ctty->t_session = &sess;
    }
};

// The cut buffer is shared by every screen, but its text goes only to a paster of the uid that
// selected it, or to the superuser: uid 1000, owner of the screen shown, does not get root's
// selection by either form of a middle click; its own selection it does, and root gets both.
TEST(ScCut, PasteDeliversOnlyTheSelectorsOwnTextOrToTheSuperuser) {
    Screen s;
    s.tp.t_sc = &s.scp;
    s.tp.t_state |= TS_ISOPEN;
    linesw_entry saved = linesw[NLINESW - 1];
    linesw[NLINESW - 1].l_rint = fake_rint;
    s.tp.t_line = NLINESW - 1;
    Caller root(0, nullptr), user(1000, &s.tp);
    auto ioc = [&](Caller& c, mouse_info mi) {
        return sc_mouse_ioctl(&s.tp, CONS_MOUSECTL, reinterpret_cast<caddr_t>(&mi), 0, &c.p);
    };
    auto button = [&](Caller& c, int id, int clicks) {
        mouse_info mi{MOUSE_BUTTON_EVENT, {}};
        mi.u.event = {id, clicks};
        return ioc(c, mi);
    };
    auto action = [&](Caller& c, int buttons) {
        mouse_info mi{MOUSE_ACTION, {}};
        mi.u.data.buttons = buttons;
        return ioc(c, mi);
    };
    // Each form of paste, as c: what reaches the terminal.
    auto pastes = [&](Caller& c) {
        std::string got[2];
        pasted.clear();
        EXPECT_EQ(button(c, 2, 1), 0);
        EXPECT_EQ(button(c, 2, 0), 0);
        got[0] = pasted;
        pasted.clear();
        EXPECT_EQ(action(c, 2), 0);
        EXPECT_EQ(action(c, 0), 0);
        got[1] = pasted;
        EXPECT_EQ(got[0], got[1]) << "both forms alike";
        return got[0];
    };
    s.at(3, 2);
    ASSERT_EQ(button(root, 1, 2), 0);
    ASSERT_EQ(button(root, 1, 0), 0);
    ASSERT_EQ(s.buffer(), "cd") << "root selected a word";
    EXPECT_EQ(pastes(user), "") << "root's text does not reach uid 1000";
    EXPECT_EQ(pastes(root), "cd");
    s.at(0, 2);
    ASSERT_EQ(button(user, 1, 2), 0);
    ASSERT_EQ(button(user, 1, 0), 0);
    ASSERT_EQ(s.buffer(), "ab") << "uid 1000 selected a word";
    EXPECT_EQ(pastes(user), "ab");
    EXPECT_EQ(pastes(root), "ab");
    s.at(3, 2);
    ASSERT_EQ(button(root, 1, 3), 0);
    ASSERT_EQ(button(root, 1, 0), 0);
    EXPECT_EQ(pastes(user), "") << "a line root selects after uid 1000's word";
    linesw[NLINESW - 1] = saved;
}

}  // namespace
}  // namespace rk
