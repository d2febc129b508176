// The console's terminal emulator on a screen of its own (no adapter): the escape sequences
// as a table of cases, each checked by the cursor and the cells it leaves, and the edges where
// the screen scrolls into the history.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dev/syscons/scterm_sc.h"
#include "dev/syscons/syscons.h"
#include "kern/errno.h"

namespace rk {
namespace {

constexpr int COLS = 80, ROWS = 25;

struct Screen {
    sc_softc sc{};
    scr_stat scp{};
    term_stat ts{};
    void* tsp = &ts;

    Screen() {
        for (int i = 0; i < 256; i++) sc.scr_map[i] = static_cast<uint8_t>(i);
        sc.keyboard = sc.adapter = -1;
        scp.sc = &sc;
        scp.xsize = COLS;
        scp.ysize = ROWS;
        scp.font_size = 16;
        scp.mouse_cut_start = COLS * ROWS;
        scp.mouse_cut_end = -1;
        scp.bell_pitch = 800;
        scp.bell_duration = 5;
        sc_vtb_init(&scp.vtb, VTB_MEMORY, COLS, ROWS, nullptr, 1);
        scp.tsw = &sc_term_sc;
        EXPECT_EQ(sc_term_sc.te_init(&scp, &tsp, SC_TE_COLD_INIT), 0);
        scp.ts = tsp;
        sc_term_sc.te_default_attr(&scp, SC_NORM_ATTR, SC_NORM_REV_ATTR);
        sc_term_sc.te_clear(&scp);
        sc.cur_scp = &scp;
    }
    ~Screen() {
        void* p = scp.ts;
        sc_term_sc.te_term(&scp, &p);
        sc_free_history_buffer(&scp, ROWS);
        sc_vtb_destroy(&scp.vtb);
    }
    void put(const std::string& s) {
        sc_term_sc.te_puts(&scp, reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()));
    }
    void at(int x, int y) { sc_move_cursor(&scp, x, y); }
    uint16_t cell(int x, int y) const { return *sc_vtb_pointer(&scp.vtb, y * COLS + x); }
    char ch(int x, int y) const { return static_cast<char>(cell(x, y) & 0xff); }
    int attr(int x, int y) const { return cell(x, y) & 0xff00; }
    std::string row(int y) const {
        std::string s;
        for (int x = 0; x < COLS; x++) s += ch(x, y);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
    // A row of its own text, the cursor left where it was.
    void fill_row(int y, const std::string& text) {
        for (size_t i = 0; i < text.size(); i++) sc_vtb_putc(&scp.vtb, y * COLS + static_cast<int>(i), text[i], 0x0700);
    }
};

struct Case {
    const char* name;
    int x, y;              // cursor before
    const char* input;
    int ex, ey;            // cursor after
    std::vector<std::pair<int, std::string>> rows;  // rows expected (after a fill of rows 0-3)
};

// Rows 0-3 hold "row0 abcdefghij" .. "row3 abcdefghij" before every case.
const Case cursor_and_erase_cases[] = {
    {"two parameters move to row and column", 0, 0, "\x1b[5;10H", 9, 4, {}},
    {"one parameter of H is ignored", 3, 3, "\x1b[5H", 3, 3, {}},
    {"no parameter of H goes home", 7, 7, "\x1b[H", 0, 0, {}},
    {"f moves like H", 0, 0, "\x1b[2;3f", 2, 1, {}},
    {"up by 0 moves one row", 0, 5, "\x1b[0A", 0, 4, {}},
    {"up stops at the top", 4, 2, "\x1b[9A", 4, 0, {}},
    {"down stops at the last row", 0, 23, "\x1b[3B", 0, 24, {}},
    {"e moves down", 0, 1, "\x1b[2e", 0, 3, {}},
    {"right stops at the last column", 0, 0, "\x1b[100C", 79, 0, {}},
    {"a moves right", 1, 0, "\x1b[4a", 5, 0, {}},
    {"left stops at column 0", 2, 0, "\x1b[7D", 0, 0, {}},
    {"E goes down to column 0", 9, 2, "\x1b[2E", 0, 4, {}},
    {"F goes up to column 0", 9, 2, "\x1b[F", 0, 1, {}},
    {"grave accent sets the column", 0, 3, "\x1b[10`", 9, 3, {}},
    {"grave accent of 0 is column 0", 5, 3, "\x1b[0`", 0, 3, {}},
    {"d sets the row", 4, 0, "\x1b[7d", 4, 6, {}},
    {"back-tab from inside a stop", 10, 0, "\x1b[Z", 8, 0, {}},
    {"back-tab from a stop", 8, 0, "\x1b[Z", 0, 0, {}},
    {"back-tab past column 0", 20, 0, "\x1b[5Z", 0, 0, {}},
    {"ESC 7 and ESC 8 restore the cursor", 6, 2, "\x1b" "7\x1b[H\x1b" "8", 6, 2, {}},
    {"s and u restore the cursor", 6, 2, "\x1b[s\x1b[20;20H\x1b[u", 6, 2, {}},
    {"u without a saved position does nothing", 6, 2, "\x1b[u", 6, 2, {}},
    {"erase to end of line", 5, 1, "\x1b[K", 5, 1, {{1, "row1"}, {0, "row0 abcdefghij"}}},
    {"erase to start of line inclusive", 5, 1, "\x1b[1K", 5, 1, {{1, "      bcdefghij"}}},
    {"erase the whole line", 5, 1, "\x1b[2K", 5, 1, {{1, ""}, {2, "row2 abcdefghij"}}},
    {"erase line with an unknown value does nothing", 5, 1, "\x1b[3K", 5, 1, {{1, "row1 abcdefghij"}}},
    {"erase to end of screen", 5, 1, "\x1b[J", 5, 1, {{0, "row0 abcdefghij"}, {1, "row1"}, {2, ""}, {3, ""}}},
    {"erase to just before the cursor", 5, 1, "\x1b[1J", 5, 1, {{0, ""}, {1, "     abcdefghij"}, {2, "row2 abcdefghij"}}},
    {"erase the screen", 5, 1, "\x1b[2J", 5, 1, {{0, ""}, {1, ""}, {3, ""}}},
    {"insert cells", 1, 0, "\x1b[2@", 1, 0, {{0, "r  ow0 abcdefghij"}}},
    {"delete cells", 1, 0, "\x1b[2P", 1, 0, {{0, "r0 abcdefghij"}}},
    {"delete more cells than the line holds", 70, 0, "\x1b[99P", 70, 0, {{0, "row0 abcdefghij"}}},
    {"blank cells", 0, 0, "\x1b[3X", 0, 0, {{0, "   0 abcdefghij"}}},
    {"insert a line", 0, 1, "\x1b[L", 0, 1, {{0, "row0 abcdefghij"}, {1, ""}, {2, "row1 abcdefghij"}}},
    {"delete lines", 0, 1, "\x1b[2M", 0, 1, {{0, "row0 abcdefghij"}, {1, "row3 abcdefghij"}, {2, ""}}},
    {"scroll up", 0, 0, "\x1b[S", 0, 0, {{0, "row1 abcdefghij"}, {2, "row3 abcdefghij"}}},
    {"scroll down", 0, 0, "\x1b[2T", 0, 0, {{0, ""}, {1, ""}, {2, "row0 abcdefghij"}}},
    {"reverse line feed on the top row inserts a line", 3, 0, "\x1bM", 3, 0, {{0, ""}, {1, "row0 abcdefghij"}}},
    {"reverse line feed below the top moves up", 3, 2, "\x1bM", 3, 1, {{1, "row1 abcdefghij"}}},
    {"ESC ( swallows the next byte", 0, 5, "\x1b(Bx", 1, 5, {{5, "x"}}},
    {"a sixth parameter ends the sequence; the rest is text", 0, 5, "\x1b[1;2;3;4;5;ab", 2, 5, {{5, "ab"}}},
    {"the fifth parameter takes every further digit", 0, 5, "\x1b[1;2;3;4;59z", 0, 5, {{5, ""}}},
    {"a huge parameter is held, not overflowed", 0, 9, "\x1b[99999999999999999999A", 0, 0, {}},
    {"an unknown final byte does nothing", 4, 4, "\x1b[5q", 4, 4, {}},
    {"backspace at column 0 goes to the end of the row above", 0, 3, "\b", 79, 2, {}},
    {"backspace at the first cell stays", 0, 0, "\b", 0, 0, {}},
    {"carriage return", 9, 3, "\r", 0, 3, {}},
    {"line feed keeps the column", 9, 3, "\n", 9, 4, {}},
    {"tab to the next stop", 3, 3, "\t", 8, 3, {}},
    {"vertical tab does nothing", 3, 3, "\v", 3, 3, {}},
    {"text wraps at the line end", 78, 6, "abc", 1, 7, {}},
    {"form feed clears the screen", 7, 7, "\f", 0, 0, {{0, ""}, {3, ""}}},
};

TEST(ScTerm, CursorMovesAndErasesTable) {
    for (const Case& c : cursor_and_erase_cases) {
        SCOPED_TRACE(c.name);
        Screen s;
        for (int y = 0; y < 4; y++) s.fill_row(y, "row" + std::to_string(y) + " abcdefghij");
        s.at(c.x, c.y);
        s.put(c.input);
        EXPECT_EQ(s.scp.xpos, c.ex);
        EXPECT_EQ(s.scp.ypos, c.ey);
        EXPECT_EQ(s.scp.cursor_pos, c.ey * COLS + c.ex);
        for (const auto& [y, text] : c.rows) EXPECT_EQ(s.row(y), text) << "row " << y;
        EXPECT_EQ(static_cast<term_stat*>(s.scp.ts)->esc, 0);
    }
}

struct AttrCase {
    const char* name;
    const char* input;
    int attr;  // of the 'X' written after it
};

const AttrCase attr_cases[] = {
    {"default user attribute", "", 0x0700},
    {"bold red: ANSI 1 is colour 4", "\x1b[1;31m", 0x0c00},
    {"underline toggles intensity too", "\x1b[4m", 0x0f00},
    {"blink", "\x1b[5m", 0x8700},
    {"reverse", "\x1b[7m", 0x7000},
    {"reverse swaps changed colours", "\x1b[32;44;7m", 0x2100},
    {"reverse with only the foreground changed", "\x1b[32;7m", 0x7000},
    {"reverse off", "\x1b[7;27m", 0x0700},
    {"bold off", "\x1b[1;22m", 0x0700},
    {"background blue: ANSI 4 is colour 1", "\x1b[44m", 0x1700},
    {"standard foreground clears bold", "\x1b[1;31;39m", 0x0700},
    {"standard background", "\x1b[44;49m", 0x0700},
    {"no parameter resets", "\x1b[1;44m\x1b[m", 0x0700},
    {"0 resets in the middle", "\x1b[1;0;32m", 0x0200},
    {"unknown values are skipped", "\x1b[3;8;31m", 0x0400},
    {"x 3 sets both colours", "\x1b[3;30x", 0x1e00},
    {"x 1 sets the background by ANSI", "\x1b[1;1x", 0x4700},
    {"x 2 sets the foreground by ANSI", "\x1b[2;1x", 0x0400},
    {"x 0 resets", "\x1b[3;30x\x1b[x", 0x0700},
    {"x 7 sets the reverse pair", "\x1b[7;33x\x1b[7m", 0x2100},
    {"console F sets the foreground", "\x1b[=4F", 0x0400},
    {"console G sets the background", "\x1b[=1G", 0x1700},
    {"console H and I set the reverse pair", "\x1b[=2H\x1b[=5I\x1b[7m", 0x5200},
    {"console F with two parameters does nothing", "\x1b[=4;2F", 0x0700},
    {"ESC c resets", "\x1b[1;31m\x1b" "c", 0x0700},
};

TEST(ScTerm, AttributesTable) {
    for (const AttrCase& c : attr_cases) {
        SCOPED_TRACE(c.name);
        Screen s;
        s.at(0, 10);
        s.put(c.input);
        s.put("X");
        int x = s.scp.xpos - 1, y = s.scp.ypos;
        EXPECT_EQ(s.ch(x, y), 'X');
        EXPECT_EQ(s.attr(x, y), c.attr);
    }
}

TEST(ScTerm, ConsoleSequencesSetBellBorderAndCursor) {
    Screen s;
    s.put("\x1b[=2000;7B");
    EXPECT_EQ(s.scp.bell_pitch, 2000);
    EXPECT_EQ(s.scp.bell_duration, 7);
    s.put("\x1b[=9B");  // one parameter: nothing
    EXPECT_EQ(s.scp.bell_pitch, 2000);
    s.put("\x1b[=5A");
    EXPECT_EQ(s.scp.border, 5);
    s.put("\x1b[=3C");
    EXPECT_EQ(s.sc.flags & (SC_BLINK_CURSOR | SC_CHAR_CURSOR), SC_BLINK_CURSOR | SC_CHAR_CURSOR);
    s.put("\x1b[=0C");
    EXPECT_EQ(s.sc.flags & (SC_BLINK_CURSOR | SC_CHAR_CURSOR), 0);
    s.put("\x1b[=13;15C");  // lines 13-15 of a 16-line cell
    EXPECT_EQ(s.sc.cursor_base, 0);
    EXPECT_EQ(s.sc.cursor_height, 3);
    s.put("\x1b[=99;255C");  // hostile: masked to 5 bits, nothing outside the record changes
    EXPECT_EQ(s.sc.cursor_base, 16 - 31 - 1);
    EXPECT_EQ(s.scp.xpos, 0);
}

TEST(ScTerm, WritingPastTheLastCellScrollsIntoTheHistory) {
    Screen s;
    ASSERT_EQ(sc_alloc_history_buffer(&s.scp, 0, ROWS, 1), 0);
    s.fill_row(0, "first line");
    s.fill_row(1, "second line");
    s.at(79, 24);
    s.put("Z");
    EXPECT_EQ(s.scp.ypos, 24);
    EXPECT_EQ(s.scp.xpos, 0);
    EXPECT_EQ(s.row(0), "second line");
    EXPECT_EQ(s.row(23), std::string(79, ' ') + "Z");
    EXPECT_EQ(s.row(24), "");
    EXPECT_EQ(s.scp.start, 0);
    EXPECT_EQ(s.scp.end, COLS * ROWS - 1);
    // The line that left the top is the newest line of the history.
    sc_vtb* h = s.scp.history;
    int last = sc_vtb_pos(h, sc_vtb_tail(h), -COLS);
    EXPECT_EQ(static_cast<char>(*sc_vtb_pointer(h, last) & 0xff), 'f');
    EXPECT_EQ(static_cast<char>(*sc_vtb_pointer(h, last + 6) & 0xff), 'l');
}

TEST(ScTerm, TabOnTheLastRowGoesBelowAndScrolls) {
    Screen s;
    s.fill_row(0, "gone");
    s.at(78, 24);
    s.put("\t");
    EXPECT_EQ(s.scp.xpos, 0);
    EXPECT_EQ(s.scp.ypos, 24);
    EXPECT_EQ(s.row(0), "");
    s.put("\n");  // a line feed on the last row scrolls too
    EXPECT_EQ(s.scp.ypos, 24);
}

TEST(ScTerm, DirtyRangeCoversWhatChanged) {
    Screen s;
    s.scp.start = COLS * ROWS - 1;
    s.scp.end = 0;
    s.at(10, 2);
    s.put("abc");
    EXPECT_EQ(s.scp.start, 2 * COLS + 10);
    EXPECT_EQ(s.scp.end, 2 * COLS + 12);
    s.put("\x1b[K");
    EXPECT_EQ(s.scp.end, 3 * COLS - 1);
}

TEST(ScTerm, TheReservedStateServesOneScreen) {
    Screen owner;
    scr_stat a{}, b{};
    void* ta = nullptr;
    void* tb = nullptr;
    ASSERT_EQ(sc_term_sc.te_init(&a, &ta, SC_TE_COLD_INIT), 0);
    EXPECT_NE(ta, nullptr);
    EXPECT_EQ(sc_term_sc.te_init(&b, &tb, SC_TE_COLD_INIT), EINVAL);
    EXPECT_EQ(tb, nullptr);
    a.ts = ta;
    sc_term_sc.te_term(&a, &ta);
    EXPECT_EQ(ta, nullptr);
    ASSERT_EQ(sc_term_sc.te_init(&b, &tb, SC_TE_COLD_INIT), 0);  // free again
    b.ts = tb;
    sc_term_sc.te_term(&b, &tb);
}

TEST(ScTerm, AttributeIoctlAndScreenInfo) {
    Screen s;
    s.put("\x1b[1;34m");
    int attr = 0;
    EXPECT_EQ(sc_term_sc.te_ioctl(&s.scp, nullptr, 0x40046100, reinterpret_cast<caddr_t>(&attr), 0, nullptr), 0);
    EXPECT_EQ(attr, 0x09);
    uint8_t info[20] = {};
    info[0] = 19;  // wrong size
    EXPECT_EQ(sc_term_sc.te_ioctl(&s.scp, nullptr, 0xc0146349, reinterpret_cast<caddr_t>(info), 0, nullptr), EINVAL);
    info[0] = 20;
    EXPECT_EQ(sc_term_sc.te_ioctl(&s.scp, nullptr, 0xc0146349, reinterpret_cast<caddr_t>(info), 0, nullptr), ENOIOCTL);
    EXPECT_EQ(info[12], 7);
    EXPECT_EQ(info[13], 0);
    EXPECT_EQ(info[14], 0);
    EXPECT_EQ(info[15], 7);
}

TEST(ScTerm, RegistryMatchesByNameAndNumber) {
    EXPECT_EQ(sc_term_match("sc"), &sc_term_sc);
    EXPECT_EQ(sc_term_match("*"), &sc_term_sc);
    EXPECT_EQ(sc_term_match("vt100"), nullptr);
    EXPECT_EQ(sc_term_match_by_number(1), &sc_term_sc);
    EXPECT_EQ(sc_term_match_by_number(0), nullptr);
    EXPECT_EQ(sc_term_match_by_number(2), nullptr);
}

}  // namespace
}  // namespace rk
