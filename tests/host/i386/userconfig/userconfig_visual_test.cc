// The configuration editor's full-screen mode on a scripted console: keys are typed in steps,
// and before the first key of the next step the screen (the output run through a small 80x25
// ANSI terminal) is checked. Lists and their order, conflicts, moving devices, editing fields,
// saving, the help screen, and key streams a confused terminal or a stuck key would send.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "dev/bus/hints.h"
#include "i386/userconfig/userconfig.h"
#include "i386/userconfig/userconfig_screen.h"
#include "kern/kernel.h"
#include "kern/linker/linker_preload.h"
#include "kern/start/kern_environment.h"
#include "kern/support/malloc.h"
#include "tty/cons.h"

namespace rk {
namespace {

// The terminal: cells with their bold and inverse attributes. Only the sequences the editor
// may send are understood; anything else fails the test.
class Screen {
public:
    struct Cell {
        char c = ' ';
        bool bold = false, inverse = false;
    };
    void put(int ch) {
        if (esc_.empty() && ch != 0x1b) return text(ch);
        esc_.push_back(static_cast<char>(ch));
        if (esc_.size() == 2 && ch != '[') return bad();
        if (esc_.size() > 2 && ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))) sequence();
        if (esc_.size() > 16) bad();
    }
    std::string row(int r) const {
        std::string s;
        for (const Cell& c : cells_[r]) s += c.c;
        return s;
    }
    std::string row_trimmed(int r) const {
        std::string s = row(r);
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }
    const Cell& at(int r, int c) const { return cells_[r][c]; }
    // Rows whose text is wholly in inverse (the selection).
    std::vector<int> inverse_rows(int from, int to) const {
        std::vector<int> v;
        for (int r = from; r < to; r++)
            if (cells_[r][0].inverse && cells_[r][SCREEN_COLS - 1].inverse) v.push_back(r);
        return v;
    }
    int cursor_row() const { return row_; }
    int cursor_col() const { return col_; }
    std::string dump() const {
        std::string s;
        for (int r = 0; r < SCREEN_ROWS; r++) s += row(r) + "|\n";
        return s;
    }

private:
    void bad() {
        ADD_FAILURE() << "unknown escape sequence " << esc_.substr(1);
        esc_.clear();
    }
    void text(int ch) {
        if (ch == '\r') col_ = 0;
        else if (ch == '\t') col_ = std::min(SCREEN_COLS, (col_ + 8) & ~7);
        else if (ch == '\n') scroll_down();
        else if (ch < ' ' || ch > 0x7e) ADD_FAILURE() << "control character " << ch << " on the screen";
        else if (col_ >= SCREEN_COLS) ADD_FAILURE() << "text past column 80 on row " << row_;
        else cells_[row_][col_++] = {static_cast<char>(ch), bold_, inverse_};
    }
    void scroll_down() {
        if (++row_ < SCREEN_ROWS) return;
        row_ = SCREEN_ROWS - 1;
        for (int r = 1; r < SCREEN_ROWS; r++) cells_[r - 1] = cells_[r];
        cells_[row_] = {};
    }
    void sequence() {
        std::string s = esc_.substr(2);
        esc_.clear();
        char op = s.back();
        s.pop_back();
        if (op == 'H' && s.empty()) {
            row_ = col_ = 0;
        } else if (op == 'H') {
            int r = 0, c = 0;
            ASSERT_EQ(sscanf(s.c_str(), "%d;%d", &r, &c), 2) << s;
            ASSERT_TRUE(r >= 1 && r <= SCREEN_ROWS && c >= 1 && c <= SCREEN_COLS) << s;
            row_ = r - 1;
            col_ = c - 1;
        } else if (op == 'J' && s.empty()) {
            for (int r = 0; r < SCREEN_ROWS; r++)
                for (int c = 0; c < SCREEN_COLS; c++)
                    if (r > row_ || (r == row_ && c >= col_)) cells_[r][c] = {};
        } else if (op == 'm' && (s.empty() || s == "1" || s == "7")) {
            if (s.empty()) bold_ = inverse_ = false;
            bold_ |= s == "1";
            inverse_ |= s == "7";
        } else {
            ADD_FAILURE() << "unknown escape sequence [" << s << op;
        }
    }
    std::vector<std::vector<Cell>> cells_{SCREEN_ROWS, std::vector<Cell>(SCREEN_COLS)};
    int row_ = 0, col_ = 0;
    bool bold_ = false, inverse_ = false;
    std::string esc_;
};

// Keys as the console delivers them: characters and the console's own codes above 255.
using Keys = std::vector<int>;
Keys K(const std::string& s) { return Keys(s.begin(), s.end()); }
Keys operator+(Keys a, const Keys& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Keys operator*(int n, const Keys& k) {
    Keys r;
    for (int i = 0; i < n; i++) r = r + k;
    return r;
}
const Keys UP = K("\33[A"), DOWN = K("\33[B"), RIGHT = K("\33[C"), LEFT = K("\33[D"), TAB = K("\t"),
           ENTER = K("\r"), DEL = K("\x7f"), ESC2 = K("\33\33");

// Typed until used up; then, before the next key, the check sees the screen.
struct Step {
    Keys keys;
    std::function<void(const Screen&)> check;
};

// The console under test: at most this many reads once the input has ended.
constexpr int EOF_READS_MAX = 64;

struct FakeConsole {
    Screen screen;
    std::vector<Step> steps;
    size_t step = 0, pos = 0;
    int eof_reads = 0;
};
FakeConsole* fake;

void fake_putc(consdev*, int c) { fake->screen.put(c); }
int fake_getc(consdev*) {
    while (fake->step < fake->steps.size()) {
        Step& s = fake->steps[fake->step];
        if (fake->pos < s.keys.size()) return s.keys[fake->pos++];
        if (s.check) {
            SCOPED_TRACE("before step " + std::to_string(fake->step + 1));
            s.check(fake->screen);
        }
        fake->step++;
        fake->pos = 0;
    }
    // A loop that does not stop at end of input would spin here for ever.
    if (++fake->eof_reads > EOF_READS_MAX) throw std::runtime_error("the editor keeps reading after end of input");
    return -1;
}
consdev fake_cons = {"fake", nullptr, nullptr, fake_putc, nullptr, nullptr, nullptr, fake_getc};

constexpr int ABSENT = -12345;
int hint(const char* name, int unit, const char* key) {
    int v = ABSENT;
    (void)resource_int_value(name, unit, key, &v);
    return v;
}

// Active list of the compiled-in hints with every header expanded, one line each (the pci
// entries hold no resources and are no hints).
const char* const ACTIVE_EXPANDED[] = {
    "Storage :",        " ATA/ATAPI compatible disk controller", " ATA/ATAPI compatible disk controller",
    " ATA/ATAPI compatible disk controller", " Floppy disk controller", "Network :", "Communications :",
    " 8250/16450/16550 Serial port", " 8250/16450/16550 Serial port", "Input :", " Keyboard", " PS/2 Mouse",
    " Syscons console driver", "Multimedia :", "Miscellaneous :", " Unknown device", " Unknown device",
    " Math coprocessor", " PC-card controller",
};
// The device name column of the same lines ("" for headers).
const char* const ACTIVE_NAMES[] = {"", "ata0", "ata1", "ata2", "fdc0", "", "", "sio0", "sio1", "", "atkbd0",
                                    "psm0", "sc0", "", "", "fxp0", "fxp1", "npx0", "pcic0"};
constexpr int LINE_SIO1 = 8, LINE_FDC0 = 4, LINE_PCIC0 = 18;

std::string cut(const std::string& s, size_t at, size_t len) {
    std::string r = s.substr(at, len);
    return r.substr(0, r.find_last_not_of(' ') + 1);
}

class VisualEditor : public ::testing::Test {
protected:
    void SetUp() override {
        saved_cons_ = cn_tab;
        saved_howto_ = boothowto;
        saved_meta_ = preload_metadata;
        preload_metadata = nullptr;
        boothowto |= RB_CONFIG;
        kern_envp = nullptr;
        resource_cfgload(nullptr);
        memuse_ = M_DEVL->ks_memuse;
        fake = &console_;
        cn_tab = &fake_cons;
    }
    void TearDown() override {
        cn_tab = saved_cons_;
        fake = nullptr;
        while (uc_devlist != nullptr) {
            uc_devlist_rec* r = uc_devlist;
            uc_devlist = r->next;
            free(r->dev.name, M_DEVL);
            free(r, M_DEVL);
        }
        EXPECT_EQ(M_DEVL->ks_memuse, memuse_) << "the lists and the table are freed";
        boothowto = saved_howto_;
        preload_metadata = saved_meta_;
        kern_envp = nullptr;
        resource_cfgload(nullptr);
    }
    // Hints over the compiled-in ones, "name.unit.key=value" each.
    void hints(const std::vector<std::string>& entries) {
        env_.clear();
        for (const std::string& e : entries) env_ += "hint." + e + '\0';
        env_ += '\0';
        kern_envp = env_.data();
        resource_cfgload(nullptr);
    }
    // Types "visual" at the command line, then the steps; every step's check must have run.
    void run(std::vector<Step> steps, const Keys& before = {}) {
        console_ = {};
        console_.steps.push_back({before + K("visual\r"), nullptr});
        for (Step& s : steps) console_.steps.push_back(std::move(s));
        userconfig();
        bool all_read = console_.step == console_.steps.size() ||
                        (console_.step + 1 == console_.steps.size() && console_.pos == console_.steps.back().keys.size());
        EXPECT_TRUE(all_read) << "the editor stopped reading early\n" << console_.screen.dump();
    }
    const Screen& screen() const { return console_.screen; }
    int records() const {
        int n = 0;
        for (uc_devlist_rec* r = uc_devlist; r != nullptr; r = r->next) n++;
        return n;
    }

private:
    FakeConsole console_;
    std::string env_;
    consdev* saved_cons_ = nullptr;
    uint32_t saved_howto_ = 0;
    caddr_t saved_meta_ = nullptr;
    long memuse_ = 0;
};

TEST_F(VisualEditor, ListsByClassNameAndUnitWithHiddenDevicesLeftOut) {
    run({
        {{}, [](const Screen& s) {
             EXPECT_EQ(s.row(0).substr(0, 3), "---");
             EXPECT_EQ(cut(s.row(0), 3, 14), "Active-Drivers");
             EXPECT_TRUE(s.at(0, 3).bold && !s.at(0, 9).bold);
             EXPECT_EQ(cut(s.row(0), 63, 15), "Dev---IRQ--Port");
             EXPECT_EQ(s.row(0).find("conflict"), std::string::npos) << "no conflicts in the stock hints";
             EXPECT_EQ(cut(s.row(9), 3, 16), "Inactive-Drivers");
             EXPECT_EQ(cut(s.row(23), 0, 80),
                       "  [TAB]   Change fields           [Q]   Save and Exit             [?] Help");
             // Created collapsed; only headers with devices say so.
             const char* const active[] = {"Storage :          (Collapsed)", "Network :",
                                           "Communications :   (Collapsed)", "Input :            (Collapsed)",
                                           "Multimedia :", "Miscellaneous :    (Collapsed)"};
             for (int i = 0; i < 6; i++) EXPECT_EQ(s.row_trimmed(1 + i), active[i]);
             const char* const inactive[] = {"Storage :", "Network :", "Communications :   (Collapsed)", "Input :",
                                             "Multimedia :", "Miscellaneous :    (Collapsed)"};
             for (int i = 0; i < 6; i++) EXPECT_EQ(s.row_trimmed(10 + i), inactive[i]);
             EXPECT_EQ(s.inverse_rows(1, 17), std::vector<int>{1}) << "the first header is selected";
         }},
        // Expanded, then walked line by line past the end: the window of 8 lines follows.
        {K("X"), [](const Screen& s) {
             for (int i = 0; i < 8; i++) EXPECT_EQ(s.row(1 + i).rfind(ACTIVE_EXPANDED[i], 0), 0u) << i;
         }},
        {15 * DOWN, [](const Screen& s) {
             for (int i = 0; i < 8; i++) EXPECT_EQ(s.row(1 + i).rfind(ACTIVE_EXPANDED[8 + i], 0), 0u) << 8 + i;
             for (int i = 0; i < 8; i++) EXPECT_EQ(cut(s.row(1 + i), 61, 8), ACTIVE_NAMES[8 + i]);
         }},
        {30 * DOWN, [](const Screen& s) {
             for (int i = 0; i < 8; i++) {
                 int line = static_cast<int>(std::size(ACTIVE_EXPANDED)) - 8 + i;
                 EXPECT_EQ(s.row(1 + i).rfind(ACTIVE_EXPANDED[line], 0), 0u) << line;
                 EXPECT_EQ(cut(s.row(1 + i), 61, 8), ACTIVE_NAMES[line]) << s.dump();
             }
             EXPECT_EQ(s.inverse_rows(1, 17), std::vector<int>{8}) << "the last line stays selected";
             EXPECT_EQ(cut(s.row(8), 69, 4), "10");
             EXPECT_EQ(cut(s.row(8), 73, 7), "0x3e0");
             EXPECT_EQ(s.row_trimmed(18), "Port address : 0x3e0      Memory address : 0xd0000");
             EXPECT_EQ(s.row_trimmed(19), "IRQ number   : 10");
             EXPECT_EQ(s.row_trimmed(20), "Flags        : 0x0");
         }},
        {11 * UP, [](const Screen& s) {
             EXPECT_EQ(s.inverse_rows(1, 17), std::vector<int>{1});
             EXPECT_EQ(cut(s.row(1), 61, 8), "sio0") << "the window scrolled back one line at a time";
             EXPECT_EQ(cut(s.row(1), 69, 4), "4");
             EXPECT_EQ(s.row_trimmed(20), "Flags        : 0xb0");
         }},
        // The inactive list: its devices are sorted too and show no IRQ or port column.
        {TAB + K("X"), [](const Screen& s) {
             EXPECT_EQ(s.inverse_rows(1, 9), std::vector<int>{}) << "only the current list shows a selection";
             const char* const names[] = {"", "", "", "sio2", "sio3", "", ""};
             for (int i = 0; i < 7; i++) EXPECT_EQ(cut(s.row(10 + i), 61, 19), names[i]) << i;
             EXPECT_EQ(s.inverse_rows(10, 17), std::vector<int>{10});
         }},
        {K("C"), [](const Screen& s) { EXPECT_EQ(s.row_trimmed(12), "Communications :   (Collapsed)"); }},
        {K("Q") + K("N"), nullptr},
    });
    EXPECT_EQ(uc_devlist, nullptr);
}

TEST_F(VisualEditor, DeviceWithoutADescriptionIsUnknownAndMiscellaneous) {
    hints({"zzq.3.port=0x280", "zzq.3.irq=7", "aaa.0.port=0x100"});
    run({{K("X") + 40 * DOWN,
          [](const Screen& s) {
              EXPECT_EQ(cut(s.row(8), 61, 8), "zzq3") << s.dump();
              EXPECT_EQ(s.row(8).rfind(" Unknown device", 0), 0u);
              EXPECT_EQ(cut(s.row(7), 61, 8), "pcic0") << "sorted by name after pcic";
          }},
         {5 * UP, [](const Screen& s) {
              EXPECT_EQ(cut(s.row(3), 61, 8), "aaa0") << "first of its class";
              EXPECT_EQ(s.inverse_rows(1, 9), std::vector<int>{3});
          }},
         {K("q") + K("n"), nullptr}});
}

TEST_F(VisualEditor, ConflictsAreCountedAndMarked) {
    struct Case {
        std::vector<std::string> hints;
        int count;
        std::vector<std::string> marked;  // active devices showing CONF
    };
    const Case cases[] = {
        {{}, 0, {}},
        {{"sio.1.irq=4"}, 2, {"sio0", "sio1"}},
        {{"sio.1.port=0x3f8"}, 2, {"sio0", "sio1"}},
        {{"pcic.1.irq=4", "vga.0.irq=4"}, 0, {}},  // inactive and hidden devices do not count
        {{"ed.0.maddr=0xcf000", "ed.0.msize=0x1000"}, 0, {}},  // ends just below pcic0's byte
        {{"ed.0.maddr=0xcf000", "ed.0.msize=0x1001"}, 2, {"ed0", "pcic0"}},
        {{"ed.0.maddr=0xd0000"}, 2, {"ed0", "pcic0"}},  // no size: one byte
        {{"ed.0.drq=2"}, 2, {"ed0", "fdc0"}},
        {{"ed.0.drq=0", "ed.0.port=0", "ed.0.irq=0", "ed.1.drq=0"}, 0, {}},  // zero claims nothing
        {{"sio.1.irq=4", "ed.0.drq=2", "ed.0.irq=4"}, 4, {"ed0", "fdc0", "sio0", "sio1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hints.empty() ? "stock" : c.hints[0]);
        hints(c.hints);
        // Walk the whole list a line at a time, collecting the devices marked on the way.
        std::vector<Step> steps = {{K("X"), nullptr}};
        std::set<std::string> seen;
        for (int i = 0; i < 24; i++)
            steps.push_back({DOWN, [&](const Screen& s) {
                                 for (int r = 1; r <= 8; r++) {
                                     std::string line = s.row(r);
                                     if (line.substr(55, 6) == " CONF ") seen.insert(cut(line, 61, 8));
                                 }
                                 std::string top = s.row(0);
                                 std::string want = c.count == 0 ? "" : std::to_string(c.count) + " conflicts-";
                                 if (c.count == 0) EXPECT_EQ(top.find("conflict"), std::string::npos);
                                 else EXPECT_EQ(top.substr(45, want.size()), want);
                                 if (c.count != 0) EXPECT_TRUE(s.at(0, 45).inverse);
                             }});
        steps.push_back({K("Q") + K("N"), nullptr});
        run(std::move(steps));
        EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.end()), c.marked);
    }
}

TEST_F(VisualEditor, ConflictMarkOnTheSelectedLineAndRecountAfterAMove) {
    hints({"sio.1.irq=4"});
    run({{K("X") + 7 * DOWN,
          [](const Screen& s) {
              int r = s.inverse_rows(1, 9).at(0);
              EXPECT_EQ(cut(s.row(r), 61, 8), "sio0");
              EXPECT_EQ(s.row(r).substr(55, 6), " CONF ");
              EXPECT_FALSE(s.at(r, 57).inverse) << "the mark is normal on the inverse line";
              EXPECT_TRUE(s.at(r, 54).inverse && s.at(r, 62).inverse);
              EXPECT_EQ(s.row(0).substr(45, 12), "2 conflicts-");
          }},
         // sio1 to the inactive list: nothing conflicts any more.
         {DOWN + DEL, [](const Screen& s) { EXPECT_EQ(s.row(0).find("conflict"), std::string::npos) << s.dump(); }},
         {K("Q") + K("N"), nullptr}});
}

TEST_F(VisualEditor, MovingDevicesBetweenTheLists) {
    run({
        // sio1 out: the active selection goes to the next line, sio1 sorts before sio2.
        {K("X") + LINE_SIO1 * DOWN + DEL,
         [](const Screen& s) {
             int r = s.inverse_rows(1, 9).at(0);
             EXPECT_EQ(s.row_trimmed(r), "Input :") << s.dump();
             EXPECT_EQ(s.row_trimmed(12), "Communications :   (Collapsed)");
         }},
        // A device that cannot be disabled, a header and the inactive list ignore DEL.
        {3 * DOWN + DEL + 3 * UP + DEL,
         [](const Screen& s) {
             int r = s.inverse_rows(1, 9).at(0);
             EXPECT_EQ(s.row_trimmed(r), "Input :") << s.dump();
             EXPECT_NE(s.dump().find(" Syscons console driver"), std::string::npos) << "sc0 stayed";
         }},
        {TAB + K("X") + DEL,
         [](const Screen& s) {
             const char* const names[] = {"", "", "", "sio1", "sio2", "sio3", ""};
             for (int i = 0; i < 7; i++) EXPECT_EQ(cut(s.row(10 + i), 61, 19), names[i]) << i;
         }},
        // sio3 back: the active list becomes current with sio3 selected under its open header.
        {K("C") + 2 * DOWN + ENTER + 3 * DOWN + ENTER,
         [](const Screen& s) {
             int r = s.inverse_rows(1, 9).at(0);
             EXPECT_EQ(cut(s.row(r), 61, 8), "sio3") << s.dump();
             EXPECT_EQ(cut(s.row(r), 73, 7), "0x2e8");
             EXPECT_TRUE(s.inverse_rows(10, 17).empty());
         }},
        {K("Q") + K("Y"), nullptr},
    });
    EXPECT_EQ(hint("sio", 1, "disabled"), 1);
    EXPECT_EQ(hint("sio", 3, "disabled"), 0);
    EXPECT_EQ(hint("sio", 2, "disabled"), 1) << "sio2 stayed where it was";
    EXPECT_EQ(hint("sc", 0, "disabled"), ABSENT);
    ASSERT_EQ(records(), 2);
    EXPECT_EQ(uc_devlist->dev.unit, 1) << "sio1 saved last (the inactive list after the active one)";
    EXPECT_EQ(uc_devlist->dev.enabled, 0);
    EXPECT_EQ(uc_devlist->next->dev.unit, 3);
    EXPECT_EQ(uc_devlist->next->dev.enabled, 1);
}

TEST_F(VisualEditor, EveryCursorAndDeleteKeyTheConsoleSends) {
    const Keys downs[] = {K("\33[B"), K("\33OB"), Keys{CN_KEY_DOWN}};
    const Keys ups[] = {K("\33[A"), K("\33OA"), Keys{CN_KEY_UP}};
    const Keys dels[] = {K("\x7f"), K("\b"), Keys{CN_KEY_DEL}};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // Down past sio1, up back to it, delete it.
        run({{K("X") + (LINE_SIO1 + 2) * downs[i] + 2 * ups[i] + dels[i], nullptr}, {K("QY"), nullptr}});
        EXPECT_EQ(hint("sio", 1, "disabled"), 1);
        TearDown();
        SetUp();
    }
}

TEST_F(VisualEditor, SaveAnswers) {
    struct Case {
        Keys answer;
        int disabled;  // sio1's hint afterwards
        int records;
    };
    const Case cases[] = {
        {K("Y"), 1, 1}, {K("y"), 1, 1}, {K("N"), ABSENT, 0}, {K("n"), ABSENT, 0},
        {Keys{}, ABSENT, 0},                   // end of input: no
        {K("zz\r\33\33") + K("N"), ABSENT, 0},  // other keys wait for an answer
        {K("C") + K("QY"), 1, 1},             // back to the editor, then out
    };
    for (const Case& c : cases) {
        run({{K("X") + LINE_SIO1 * DOWN + DEL + K("Q"),
              [](const Screen& s) {
                  EXPECT_EQ(s.row_trimmed(22), " Save these parameters before exiting? ([Y]es/[N]o/[C]ancel)");
              }},
             {c.answer, nullptr}});
        EXPECT_EQ(hint("sio", 1, "disabled"), c.disabled);
        EXPECT_EQ(records(), c.records);
        TearDown();
        SetUp();
    }
}

TEST_F(VisualEditor, SecondSaveOfADeviceReplacesItsRecord) {
    // The command line changes sio1 first; the visual editor's save overwrites that record.
    // fdc0 is in the inactive list, so sio1 is a line higher.
    run({{K("X") + (LINE_SIO1 - 1) * DOWN + DEL + K("QY"), nullptr}}, K("port sio1 0x2e8\rdisable fdc0\r"));
    ASSERT_EQ(records(), 2);
    EXPECT_EQ(std::string(uc_devlist->dev.name), "fdc") << "sio1's record kept its place";
    EXPECT_EQ(std::string(uc_devlist->next->dev.name), "sio");
    EXPECT_EQ(uc_devlist->next->dev.enabled, 0);
    EXPECT_EQ(uc_devlist->next->dev.iobase, 0x2e8u) << "the command line's port went into the table";
    EXPECT_EQ(hint("sio", 1, "port"), 0x2e8);
    EXPECT_EQ(hint("sio", 1, "disabled"), 1);
}

TEST_F(VisualEditor, FieldEditing) {
    struct Case {
        int line;
        Keys keys;  // typed in the editor, which starts at the first field taking part
        const char* dev;
        int unit;
        const char* key;
        int value;
    };
    const Case cases[] = {
        {LINE_SIO1, 3 * DEL + K("2e8"), "sio", 1, "port", 0x2e8},
        {LINE_SIO1, 3 * DEL + TAB, "sio", 1, "port", 0x2f8},      // empty: out of range, discarded
        {LINE_SIO1, K("000"), "sio", 1, "port", 0x2f8},           // five digits at most: 0x2f800
        {LINE_SIO1, K("0"), "sio", 1, "port", 0x2f80},
        {LINE_SIO1, DEL + K("gA"), "sio", 1, "port", 0x2fa},       // hex digits only, either case
        {LINE_SIO1, K("1") + ESC2, "sio", 1, "port", 0x2f81},     // two ESC end editing
        {LINE_SIO1, TAB + DEL + K("9"), "sio", 1, "irq", 9},
        {LINE_SIO1, DOWN + DEL + K("a5"), "sio", 1, "irq", 5},    // decimal: no hex digits
        {LINE_SIO1, TAB + DEL + K("16"), "sio", 1, "irq", 3},
        {LINE_SIO1, TAB + DEL + K("0"), "sio", 1, "irq", 3},
        {LINE_SIO1, 2 * TAB + K("1f"), "sio", 1, "flags", 0x1f},
        {LINE_SIO1, 2 * TAB + DEL + K("ffffffff1"), "sio", 1, "flags", -1},
        {LINE_SIO1, 2 * TAB + DEL, "sio", 1, "flags", 0},         // flags take any value, 0 too
        // Fields that take no part are skipped; past the last the first comes again.
        {LINE_SIO1, 3 * TAB + 3 * DEL + K("3e8"), "sio", 1, "port", 0x3e8},
        {LINE_SIO1, UP + 3 * DEL + K("2e8"), "sio", 1, "port", 0x2e8},     // nothing above: stays
        {LINE_SIO1, RIGHT + 3 * DEL + K("2e8"), "sio", 1, "port", 0x2e8},  // nothing across: stays
        {LINE_PCIC0, RIGHT + 5 * DEL + K("d8000"), "pcic", 0, "maddr", 0xd8000},
        {LINE_PCIC0, RIGHT + K("0"), "pcic", 0, "maddr", 0xd0000},  // 0xd00000 is out of range
        {LINE_PCIC0, RIGHT + DOWN + DEL + K("4"), "pcic", 0, "port", 0x3e4},
        {LINE_PCIC0, 2 * TAB + LEFT + DEL + K("1"), "pcic", 0, "maddr", 0xd0001},
        {LINE_PCIC0, 2 * TAB + UP + DEL + K("1"), "pcic", 0, "irq", 11},
        {LINE_PCIC0, RIGHT + LEFT + DEL + K("4"), "pcic", 0, "port", 0x3e4},
        // Fixed fields refuse until ESC; the flags are never fixed.
        {LINE_FDC0, K("1") + K("23\r\t") + K("\33") + 2 * TAB + K("5"), "fdc", 0, "flags", 5},
        {LINE_FDC0, K("1\33") + DEL + K("\33"), "fdc", 0, "port", 0x3f0},
        {LINE_FDC0, 3 * TAB + K("3\33"), "fdc", 0, "drq", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dev << c.unit << " " << c.key << " case " << (&c - cases));
        run({{K("X") + c.line * DOWN + ENTER + c.keys + K("Q"), nullptr}, {K("QY"), nullptr}});
        EXPECT_EQ(hint(c.dev, c.unit, c.key), c.value);
        ASSERT_EQ(records(), 1) << "editing marks the device changed";
        EXPECT_EQ(hint(c.dev, c.unit, "disabled"), 0);
        TearDown();
        SetUp();
    }
}

TEST_F(VisualEditor, EditingScreenAndHelpLines) {
    hints({"ed.0.port=0x300", "ed.0.maddr=0xd8000", "ed.0.msize=0x2000"});
    constexpr int ED0 = 6, SIO1 = LINE_SIO1 + 1, FDC0 = LINE_FDC0;
    const char PORT[] = "  IO Port address (Hexadecimal, 0x1-0xffff)";
    struct Case {
        int line;
        Keys keys;
        const char* help;  // row 22
        int row, col;      // where the value being edited starts
        const char* value;
    };
    const Case cases[] = {
        {SIO1, {}, PORT, 18, 17, "2f8"},
        {SIO1, TAB, "  Interrupt number (Decimal, 1-15)", 19, 15, "3"},
        {SIO1, 2 * TAB, "  Device-specific flag values.", 20, 17, "0"},
        {ED0, RIGHT, "  Device memory start address (Hexadecimal, 0x1-0xfffff)", 18, 45, "d8000"},
        {ED0, RIGHT + DOWN, "  Device memory size (Hexadecimal, 0x1-0x10000)", 19, 45, "2000"},
        {ED0, RIGHT + DOWN + DOWN, PORT, 18, 17, "300"},
        {FDC0, 3 * TAB, "  Device DMA request number (Decimal, 1-7)", 20, 43, "2"},
        {FDC0, K("7"), " This value cannot be edited (Press ESC)", 18, 17, "3f0"},
        {FDC0, K("7\33"), PORT, 18, 17, "3f0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        run({{K("X") + c.line * DOWN + ENTER + c.keys,
              [&](const Screen& s) {
                  EXPECT_EQ(s.row_trimmed(22), c.help);
                  std::string title = c.line == ED0    ? "Parameters-for-device-ed0-"
                                      : c.line == FDC0 ? "Parameters-for-device-fdc0-"
                                                       : "Parameters-for-device-sio1-";
                  EXPECT_EQ(s.row(17).substr(3, title.size()), title);
                  EXPECT_TRUE(s.at(17, 3).bold && !s.at(17, 13).bold);
                  std::string v = c.value;
                  EXPECT_EQ(s.row(c.row).substr(c.col, v.size()), v) << s.dump();
                  EXPECT_TRUE(s.at(c.row, c.col).inverse);
                  EXPECT_FALSE(s.at(c.row, c.col - 1).inverse);
                  if (c.help[1] == 'T') {
                      EXPECT_TRUE(s.at(22, 1).inverse);
                  } else {
                      EXPECT_EQ(s.cursor_row(), c.row);
                      EXPECT_EQ(s.cursor_col(), c.col + static_cast<int>(v.size()));
                  }
              }},
             // A fixed field's notice waits for ESC before Q ends editing.
             {K(c.help[1] == 'T' ? "\33Q" : "Q"),
              [](const Screen& s) { EXPECT_EQ(cut(s.row(17), 0, 80), std::string(80, '-')); }},
             {K("QN"), nullptr}});
        TearDown();
        SetUp();
        hints({"ed.0.port=0x300", "ed.0.maddr=0xd8000", "ed.0.msize=0x2000"});
    }
}

TEST_F(VisualEditor, HelpScreenPages) {
    auto page = [](int first, bool more) {
        return [=](const Screen& s) {
            for (int i = 0; i < 24; i++)
                EXPECT_EQ(s.row_trimmed(i), first + i < UC_HELP_LINES ? uc_visual_help[first + i] : "") << first + i;
            EXPECT_EQ(s.row_trimmed(24), more ? " --MORE-- [U]p [D]own [Q]uit" : " --END-- [U]p [D]own [Q]uit");
            EXPECT_TRUE(s.at(24, 0).inverse);
        };
    };
    run({{K("?"), page(0, true)},
         {K(" "), page(24, true)},
         {K("D"), page(48, false)},
         {K("Dd "), page(48, false)},  // no page past the end
         {K("U"), page(24, true)},
         {K("B"), page(0, true)},
         {K("ub"), page(0, true)},
         {K("Q"), [](const Screen& s) { EXPECT_EQ(cut(s.row(0), 3, 14), "Active-Drivers"); }},
         {K("QN"), nullptr}});
    EXPECT_STREQ(uc_visual_help[0], "                Using the UserConfig kernel settings editor");
    for (const char* line : uc_visual_help) {
        ASSERT_NE(line, nullptr) << "49 lines";
        EXPECT_LE(strlen(line), 80u) << line;
    }
}

TEST_F(VisualEditor, RedrawRestoresAGarbledScreen) {
    run({{K("X") + 3 * DOWN, nullptr},
         {K("\x0c"), [](const Screen& s) {
              EXPECT_EQ(cut(s.row(0), 3, 14), "Active-Drivers");
              EXPECT_EQ(s.inverse_rows(1, 17), std::vector<int>{4});
              EXPECT_EQ(cut(s.row(21), 0, 80), std::string(80, '-'));
          }},
         {K("QN"), nullptr}});
}

TEST(DeviceInfo, RowsClassesAndAttributes) {
    const struct {
        int devclass;
        std::vector<std::string> names;
    } classes[] = {
        {UC_STORAGE, {"adv", "bt", "aha", "aic", "nca", "sea", "stg", "wdc", "ata", "fdc", "mcd", "scd", "matcd", "wt",
                      "wd", "ad", "fd"}},
        {UC_NETWORK, {"cs", "ed", "el", "ep", "ex", "fe", "ie", "le", "lnc", "sn", "xe", "rdp"}},
        {UC_COMMS, {"sio", "cx", "rc", "cy", "dgb", "si", "stl", "stli", "ppc", "gp"}},
        {UC_INPUT, {"atkbdc", "atkbd", "mse", "psm", "joy", "vt", "sc"}},
        {UC_MULTIMEDIA, {"sbc", "gusc", "pcm", "sb", "sbxvi", "sbmidi", "awe", "pas", "gus", "gusxvi", "gusmax", "mss",
                         "opl", "mpu", "sscape", "sscape_mss", "uart", "pca", "ctx", "spigot", "scc", "gsc", "asc"}},
        {UC_MISC, {"apm", "labpc", "pcic", "npx", "vga"}},
    };
    const std::map<std::string, uint32_t> attrib = {
        {"fdc", 0x7c}, {"atkbd", 0x7c}, {"psm", 0x7c}, {"joy", 0x7c}, {"pca", 0x7c}, {"apm", 0x7c}, {"vt", 0x7e},
        {"sc", 0x7e},  {"npx", 0x7e},   {"wd", 0x1},   {"ad", 0x1},   {"fd", 0x1},   {"atkbdc", 0x1}, {"vga", 0x1},
    };
    int row = 0;
    for (const auto& c : classes) {
        for (const std::string& name : c.names) {
            const uc_devinfo& d = device_info[row++];
            EXPECT_EQ(d.dev, name);
            EXPECT_EQ(d.devclass, c.devclass) << name;
            EXPECT_EQ(d.attrib, attrib.count(name) ? attrib.at(name) : 0u) << name;
            EXPECT_GT(strlen(d.desc), 0u) << name;
        }
    }
    EXPECT_EQ(row, UC_DEVINFO_ROWS);
    EXPECT_EQ(device_info[UC_DEVINFO_ROWS].dev[0], '\0');
    EXPECT_STREQ(device_info[0].desc, "AdvanSys SCSI narrow controller");
}

// The changed-device list and the hints agree, one record per device.
void expect_records_match_hints() {
    std::set<uint32_t> ids;
    for (uc_devlist_rec* r = uc_devlist; r != nullptr; r = r->next) {
        const uc_device& d = r->dev;
        EXPECT_TRUE(ids.insert(d.id).second) << "one record per device";
        EXPECT_EQ(hint(d.name, d.unit, "disabled"), d.enabled ? 0 : 1) << d.name << d.unit;
        EXPECT_EQ(hint(d.name, d.unit, "port"), static_cast<int>(d.iobase)) << d.name << d.unit;
        EXPECT_EQ(hint(d.name, d.unit, "flags"), static_cast<int>(d.flags)) << d.name << d.unit;
        EXPECT_EQ(hint(d.name, d.unit, "irq"), irq_number(d.irq)) << d.name << d.unit;
    }
}

TEST_F(VisualEditor, HostileKeyStreamsEndAndLeakNothing) {
    std::mt19937 rng(1214);
    Keys bytes, codes, moves;
    for (int i = 0; i < 2000; i++) bytes.push_back(static_cast<int>(rng() % 256));
    for (int i = 0; i < 2000; i++) codes.push_back(static_cast<int>(rng() % 640));
    const Keys alphabet[] = {UP, DOWN, TAB, ENTER, DEL, K("C"), K("X"), K("\x0c"), K("?Q"), K("Q"), K("C")};
    for (int i = 0; i < 1000; i++) moves = moves + alphabet[rng() % std::size(alphabet)];
    struct Case {
        const char* what;
        Keys keys;
        bool to_the_end = true;  // random keys may well say Q and Y before they end
    };
    const Case cases[] = {
        {"nothing", {}},
        {"an escape flood", 1001 * K("\33")},
        {"CSI without end", 500 * K("\33[")},
        {"SS3 without end", 500 * K("\33O")},
        {"input ends inside a sequence", K("\33[")},
        {"input ends after ESC", K("\33")},
        {"unknown sequences", 300 * K("\33[3~\33[Z\33Ox\33x")},
        {"input ends while editing", K("X") + LINE_SIO1 * DOWN + ENTER + K("12")},
        {"input ends at a fixed field", K("X") + LINE_FDC0 * DOWN + ENTER + K("1")},
        {"escape floods at a fixed field", K("X") + LINE_FDC0 * DOWN + ENTER + K("1") + 999 * K("\33")},
        {"input ends in help", K("?D")},
        {"input ends at the save prompt", K("Q")},
        {"everything out and back", K("X") + 60 * DOWN + 40 * (DEL + UP) + TAB + K("X") + 60 * (ENTER + TAB + K("X")) + K("QY"),
         false},
        {"random bytes", bytes, false},
        {"random console codes", codes, false},
        {"random list keys", moves + K("QY"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeConsole& con = *fake;
        con = {};
        con.steps.push_back({K("visual\r") + c.keys, nullptr});
        userconfig();
        if (c.to_the_end) EXPECT_GT(con.eof_reads, 0) << "the editor ran until the input ended";
        expect_records_match_hints();
        TearDown();
        SetUp();
    }
}

TEST_F(VisualEditor, EverythingOutAndBackAgain) {
    // Every device that may go out goes out and is saved so; the two that may not stay.
    // From the bottom up: after a move the line below is selected, so up is the next one.
    run({{K("X") + 60 * DOWN + DEL + 40 * (UP + DEL) + K("QY"), nullptr}});
    const struct {
        const char* name;
        int unit;
        int disabled;
    } want[] = {{"ata", 0, 1}, {"ata", 2, 1}, {"fdc", 0, 1}, {"sio", 0, 1}, {"psm", 0, 1}, {"sc", 0, ABSENT},
                {"npx", 0, ABSENT}, {"pcic", 0, 1}, {"atkbd", 0, 1}, {"fxp", 0, 1}, {"vga", 0, ABSENT}, {"fd", 0, ABSENT}};
    for (const auto& w : want) EXPECT_EQ(hint(w.name, w.unit, "disabled"), w.disabled) << w.name << w.unit;
    EXPECT_EQ(records(), 11);
    expect_records_match_hints();
}

TEST_F(VisualEditor, CommandLineEntersAndTheEditorEndsAfterwards) {
    FakeConsole& con = *fake;
    con = {};
    con.steps.push_back({K("help\rvis\r") + K("QN") + K("disable sio1\r"), nullptr});
    userconfig();
    EXPECT_EQ(con.eof_reads, 0) << "the line after the visual editor is not read";
    EXPECT_EQ(hint("sio", 1, "disabled"), ABSENT);
}

}  // namespace
}  // namespace rk
