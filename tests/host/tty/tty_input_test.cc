// The line discipline over a fake terminal whose driver only counts start and stop calls:
// tables of received bytes against the line handed to readers and the echo queued for output,
// output processing, flow control and water marks. Every case leaves the block pool as found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clist_pool.h"
#include "host.h"
#include "kern/fd/fcntl.h"
#include "tty/tty.h"

namespace rk {
namespace {

constexpr tcflag_t IDEF = ICRNL | IXON | IMAXBEL;
constexpr tcflag_t LDEF = ECHOKE | ECHOE | ECHO | ECHOCTL | ISIG | ICANON | IEXTEN;
constexpr tcflag_t ODEF = OPOST | ONLCR;

int starts;
std::vector<int> stops;
void fake_start(tty*) { starts++; }
void fake_stop(tty*, int rw) { stops.push_back(rw); }

struct InputCase {
    const char* name;
    tcflag_t iflag, lflag;
    std::string input, line, raw, echo;
};

class Tty : public ::testing::Test {
protected:
    void SetUp() override {
        pool_.take();
        starts = 0;
        stops.clear();
        t_ = tty{};
        termios& m = t_.t_termios;
        m.c_iflag = IDEF;
        m.c_oflag = ODEF;
        m.c_cflag = CREAD | CS8;
        m.c_lflag = LDEF;
        m.c_ispeed = m.c_ospeed = 9600;
        ttychars(&t_);
        t_.t_oproc = fake_start;
        t_.t_stop = fake_stop;
        t_.t_state = TS_ISOPEN | TS_CONNECTED | TS_CARR_ON;
        ttsetwater(&t_);
    }
    void TearDown() override {
        ttyflush(&t_, FREAD | FWRITE);
        clist_free_cblocks(&t_.t_rawq);
        clist_free_cblocks(&t_.t_canq);
        clist_free_cblocks(&t_.t_outq);
        pool_.expect_back();
    }
    void feed(const std::string& s) {
        for (unsigned char c : s) ttyinput(c, &t_);
    }
    // Queue contents with quoted bytes marked as "{x}".
    static std::string take(clist* q) {
        std::string s;
        for (int c; (c = getc(q)) != CLIST_NONE;) {
            if (c & TTY_QUOTE) s += '{';
            s.push_back(static_cast<char>(c & TTY_CHARMASK));
            if (c & TTY_QUOTE) s += '}';
        }
        return s;
    }
    std::string out() { return take(&t_.t_outq); }
    void set_modes(tcflag_t iflag, tcflag_t lflag, tcflag_t oflag = ODEF) {
        t_.t_termios.c_iflag = iflag;
        t_.t_termios.c_lflag = lflag;
        t_.t_termios.c_oflag = oflag;
    }

    // Each case from a clean terminal: the line handed to readers, what stays raw, the echo.
    template <size_t N>
    void run(const InputCase (&cases)[N]) {
        for (const InputCase& c : cases) {
            SCOPED_TRACE(c.name);
            set_modes(c.iflag, c.lflag);
            feed(c.input);
            EXPECT_EQ(take(&t_.t_canq), c.line);
            EXPECT_EQ(take(&t_.t_rawq), c.raw);
            EXPECT_EQ(out(), c.echo);
            ttyflush(&t_, FREAD | FWRITE);
            t_.t_column = 0;
        }
    }

    tty t_{};
    PoolBaseline pool_;
};

TEST_F(Tty, CanonicalInput) {
    const InputCase cases[] = {
        {"line", IDEF, LDEF, "abc\r", "abc\n", "", "abc\r\n"},
        {"igncr", IGNCR, LDEF, "a\rb\n", "ab\n", "", "ab\r\n"},
        {"inlcr", INLCR, LDEF, "a\nb", "", "a\rb", "a^Mb"},
        {"erase", IDEF, LDEF, "ab\x7f" "c\n", "ac\n", "", "ab\b \bc\r\n"},
        {"erase empty line", IDEF, LDEF, "\x7f\x7f", "", "", ""},
        {"bs is ordinary", IDEF, LDEF, "ab\bc\n", "ab\bc\n", "", "ab^Hc\r\n"},
        {"bs erases too", IDEF | IBACKDEL, LDEF, "ab\bc\n", "ac\n", "", "ab\b \bc\r\n"},
        {"erase control", IDEF, LDEF, "a\x01\x7f\n", "a\n", "", "a^A\b \b\b \b\r\n"},
        {"erase plain", IDEF, ECHO | ECHOCTL | ICANON, "ab\x7f\n", "a\n", "", "ab^?\r\n"},
        {"erase printed", IDEF, ECHO | ECHOPRT | ICANON, "abc\x7f\x7f" "d\n", "ad\n", "", "abc\\cb/d\r\n"},
        {"erase tab", IDEF, LDEF, "a\t\x7f\n", "a\n", "", "a\t\b\b\b\b\b\b\b\r\n"},
        {"kill rubs out", IDEF, LDEF, "abc\x15x\n", "x\n", "", "abc\b \b\b \b\b \bx\r\n"},
        {"kill echoes", IDEF, ECHOK | ECHOE | ECHO | ECHOCTL | ICANON, "ab\x15x\n", "x\n", "", "ab^U\r\nx\r\n"},
        {"word erase", IDEF, LDEF, "one two  \x17x\n", "one x\n", "",
         "one two  \b \b\b \b\b \b\b \b\b \bx\r\n"},
        {"word erase alt", IDEF, LDEF | ALTWERASE, "ab.cd\x17\n", "ab.\n", "", "ab.cd\b \b\b \b\r\n"},
        {"word erase whole", IDEF, LDEF, "ab.cd\x17\n", "\n", "", "ab.cd\b \b\b \b\b \b\b \b\b \b\r\n"},
        {"literal next", IDEF, LDEF, "a\x16\x7f\n", "a{\x7f}\n", "", "a^\b^?\r\n"},
        {"literal kill", IDEF, LDEF, "\x16\x15\x7f\n", "\n", "", "^\b^U\b \b\b \b\r\n"},
        {"literal without echoe", IDEF, ECHO | ECHOCTL | ICANON | IEXTEN, "\x16\x03\n", "{\x03}\n", "", "^V^C\r\n"},
        {"eof", IDEF, LDEF, "ab\x04", "ab\x04", "", "ab^D\b\b"},
        {"eof without echo", IDEF, ICANON, "ab\x04", "ab\x04", "", ""},
        {"255 matches no disabled slot", IDEF, ECHO | ICANON | IEXTEN, "a\xff", "", "a\xff", "a\xff"},
        {"reprint", IDEF, LDEF, "x\nab\x12", "x\n", "ab", "x\r\nab^R\r\nx\r\nab"},
        {"interrupt flushes", IDEF, LDEF, "x\nab\x03", "", "", "^C"},
        {"noflsh", IDEF, LDEF | NOFLSH, "ab\x03\n", "ab\n", "", "ab^C\r\n"},
        {"suspend keeps output", IDEF, LDEF, "ab\x1a", "", "", "ab^Z"},
        {"no isig", IDEF, LDEF & ~ISIG, "a\x03\n", "a\x03\n", "", "a^C\r\n"},
        {"discard", IDEF, LDEF, "a\x0f", "", "a", "^O^R\r\na"},
        {"istrip", ISTRIP, LDEF, "\xe1\n", "a\n", "", "a\r\n"},
        {"extproc", IDEF, LDEF | EXTPROC, "a\x7f\x03\n", "a\x7f\x03\n", "", ""},
    };
    run(cases);
}

TEST_F(Tty, RawInput) {
    constexpr tcflag_t LRAW = ECHO | ECHOCTL | ISIG | IEXTEN;
    const InputCase cases[] = {
        {"editing is data", IDEF, LRAW, "a\x7f\x15\x17\x04\n", "", "a\x7f\x15\x17\x04\n", "a^?^U^W^D\r\n"},
        {"signals still act", IDEF, LRAW, "ab\x1c", "", "", "^\\"},
        {"no isig", IDEF, LRAW & ~ISIG, "\x03", "", "\x03", "^C"},
        {"cr mapped", IDEF, LRAW, "\r", "", "\n", "\r\n"},
        {"no echo", IDEF, ISIG, "xy", "", "xy", ""},
        {"echonl only", IDEF, ECHONL | ICANON, "a\n", "a\n", "", "\r\n"},
    };
    run(cases);
}

// Receive errors and parity marking, in raw mode without echo.
TEST_F(Tty, ReceiveErrors) {
    struct Case { const char* name; tcflag_t iflag; int c; std::string raw; bool flushed; };
    const Case cases[] = {
        {"parity checked", INPCK, 'x' | TTY_PE, std::string(1, '\0'), false},
        {"parity unchecked", 0, 'x' | TTY_PE, "x", false},
        {"parity ignored", INPCK | IGNPAR, 'x' | TTY_PE, "", false},
        {"parity marked", INPCK | PARMRK, 'x' | TTY_PE, std::string("{\xff}{\0}{x}", 9), false},
        {"framing", 0, 'x' | TTY_FE, std::string(1, '\0'), false},
        {"overrun passes", INPCK, 'x' | TTY_OE, "x", false},
        {"break ignored", IGNBRK, TTY_BI, "", false},
        {"break interrupts", BRKINT, TTY_BI, "", true},
        {"break marked", PARMRK, TTY_BI, std::string("{\xff}{\0}{\0}", 9), false},
        {"ff doubled", PARMRK, 0xff, "{\xff}\xff", false},
        {"ff stripped", PARMRK | ISTRIP, 0xff, "\x7f", false},
        {"ff not doubled", PARMRK | IGNBRK | IGNPAR, 0xff, "\xff", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_modes(c.iflag, 0, 0);
        feed("ab");
        ttyinput(c.c, &t_);
        EXPECT_EQ(take(&t_.t_rawq), (c.flushed ? "" : "ab") + c.raw);
        ttyflush(&t_, FREAD | FWRITE);
    }
}

TEST_F(Tty, FullInputDropsAndRingsOncePerCharacter) {
    set_modes(IMAXBEL, ICANON);
    feed(std::string(TTYHOG, 'a'));
    EXPECT_EQ(t_.t_rawq.c_cc, TTYHOG);
    feed("bc");
    EXPECT_EQ(t_.t_rawq.c_cc, TTYHOG);
    EXPECT_EQ(out(), "\a\a");
    t_.t_termios.c_iflag = 0;
    feed("d");
    EXPECT_EQ(out(), "");
}

TEST_F(Tty, PendingInputIsEditedWhenCanonicalModeComesOn) {
    set_modes(IDEF, ECHO);
    feed("ab\x7f" "c\nd");
    EXPECT_EQ(t_.t_rawq.c_cc, 6);
    out();
    t_.t_termios.c_lflag = LDEF | PENDIN;
    feed("e\n");
    EXPECT_EQ(take(&t_.t_canq), "ac\nde\n");
    EXPECT_EQ(t_.t_termios.c_lflag & PENDIN, 0u);
}

struct OutputCase {
    const char* name;
    tcflag_t oflag, lflag;
    int column;
    std::string chars, queued;
    int column_after;
};

TEST_F(Tty, OutputProcessing) {
    const OutputCase cases[] = {
        {"onlcr", ODEF, 0, 5, "a\n", "a\r\n", 0},
        {"nl kept", OPOST, 0, 0, "a\n", "a\n", 0},
        {"no opost", ONLCR | OXTABS, 0, 3, "a\n\t", "a\n\t", 3},
        {"tab expanded", OPOST | OXTABS, 0, 0, "ab\t", "ab      ", 8},
        {"tab at stop", OPOST | OXTABS, 0, 8, "\t", "        ", 16},
        {"tab kept", OPOST, 0, 3, "\t", "\t", 8},
        {"tab under extproc", OPOST | OXTABS, EXTPROC, 0, "\t", "\t", 8},
        {"eot dropped", OPOST | ONOEOT, 0, 0, "a\x04" "b", "ab", 2},
        {"eot kept", OPOST, 0, 0, "a\x04", "a\x04", 1},
        {"backspace", OPOST, 0, 0, "abc\b\b\b\b", "abc\b\b\b\b", 0},
        {"return and controls", OPOST, 0, 4, "x\x01\x07\ry", "x\x01\x07\ry", 1},
        {"form feed", OPOST, 0, 4, "\f", "\f", 4},
        {"high bytes count", OPOST, 0, 0, "\xe9\x80", "\xe9\x80", 2},
        {"flusho discards", ODEF | OXTABS, FLUSHO, 0, "ab\tc\n", "", 0},
        {"flusho counts tabs", OPOST | OXTABS, FLUSHO, 1, "\t", "", 8},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        set_modes(0, c.lflag, c.oflag);
        t_.t_column = c.column;
        for (unsigned char ch : c.chars) EXPECT_EQ(ttyoutput(ch, &t_), -1);
        EXPECT_EQ(out(), c.queued);
        EXPECT_EQ(t_.t_column, c.column_after);
    }
}

TEST_F(Tty, OutputWithoutRoomGivesTheCharacterBack) {
    set_modes(0, 0, ODEF | OXTABS);
    int room = 0;
    while (ttyoutput('x', &t_) == -1) room++;
    EXPECT_EQ(room, t_.t_outq.c_cbmax * CBSIZE);
    EXPECT_EQ(ttyoutput('\t', &t_), '\t');
    // Room comes back a block at a time, from the head.
    ndflush(&t_.t_outq, CBSIZE);
    for (int i = 0; i < CBSIZE - 1; i++) ASSERT_EQ(ttyoutput('x', &t_), -1);
    EXPECT_EQ(ttyoutput('\n', &t_), '\n');  // the CR took the last place
    EXPECT_EQ(unputc(&t_.t_outq), '\r');
    ndflush(&t_.t_outq, CBSIZE);  // one place left and a block more
    for (int i = 0; i < CBSIZE - 2; i++) ASSERT_EQ(ttyoutput('x', &t_), -1);
    t_.t_column = 0;
    EXPECT_EQ(ttyoutput('\t', &t_), -1);  // three of eight spaces fitted
    EXPECT_EQ(t_.t_column, 3);
}

TEST_F(Tty, OutputFlowControl) {
    struct Case { const char* name; tcflag_t iflag; cc_t start, stop; std::string input; bool stopped; int starts; };
    const Case cases[] = {
        {"stop", IXON, 17, 19, "\x13", true, 0},
        {"stop then echo waits", IXON, 17, 19, "\x13" "a", true, 0},
        {"start", IXON, 17, 19, "\x13" "a\x11", false, 1},
        {"second stop ignored", IXON, 17, 19, "\x13\x13", true, 0},
        {"any restarts", IXON | IXANY, 17, 19, "\x13" "a", false, 1},
        {"toggle", IXON, 19, 19, "\x13\x13", false, 1},
        {"no ixon", 0, 17, 19, "\x13", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_modes(c.iflag, ECHO);
        t_.t_termios.c_cc[VSTART] = c.start;
        t_.t_termios.c_cc[VSTOP] = c.stop;
        starts = 0;
        stops.clear();
        feed(c.input);
        EXPECT_EQ((t_.t_state & TS_TTSTOP) != 0, c.stopped);
        EXPECT_EQ(starts, c.starts);
        if (c.iflag & IXON) EXPECT_EQ(stops, std::vector<int>{0});
        ttyflush(&t_, FREAD | FWRITE);
        out();
    }
}

// Input flow control: the stop character goes out just past high water - 3, the start
// character once a reader has drained to low water.
TEST_F(Tty, InputFlowControlAtWaterMarks) {
    struct Case { const char* name; tcflag_t iflag, cflag, lflag; bool canq_line; std::string sent; };
    const Case cases[] = {
        {"ixoff raw", IXOFF, 0, 0, false, "\x13"},
        {"rts only", 0, CRTS_IFLOW, 0, false, ""},
        {"canonical with a line", IXOFF, 0, ICANON, true, "\x13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_modes(c.iflag, c.lflag, 0);
        t_.t_termios.c_cflag = CREAD | CS8 | c.cflag;
        if (c.canq_line) feed("\n");
        int below = t_.t_ihiwat - 2 - (c.canq_line ? 1 : 0);
        feed(std::string(below, 'x'));
        EXPECT_EQ(t_.t_state & TS_TBLOCK, 0);
        feed("y");
        EXPECT_NE(t_.t_state & TS_TBLOCK, 0);
        EXPECT_EQ(out(), c.sent);
        feed("z");  // blocked once only
        EXPECT_EQ(out(), "");

        // A reader drains to low water and unblocks.
        ndflush(&t_.t_canq, t_.t_canq.c_cc);
        ndflush(&t_.t_rawq, t_.t_rawq.c_cc - t_.t_ilowat);
        ttyunblock(&t_);
        EXPECT_EQ(t_.t_state & TS_TBLOCK, 0);
        EXPECT_EQ(out(), c.sent.empty() ? "" : "\x11");
        ttyflush(&t_, FREAD | FWRITE);
    }
}

TEST_F(Tty, CanonicalInputWithoutACompleteLineIsNotBlocked) {
    set_modes(IXOFF, ICANON, 0);
    feed(std::string(t_.t_ihiwat + 10, 'x'));
    EXPECT_EQ(t_.t_state & TS_TBLOCK, 0);
    EXPECT_EQ(out(), "");
}

TEST_F(Tty, ReadFlushWhileBlockedSendsStart) {
    set_modes(IXOFF, 0, 0);
    feed(std::string(t_.t_ihiwat, 'x'));
    ASSERT_NE(t_.t_state & TS_TBLOCK, 0);
    ttyflush(&t_, FREAD);
    EXPECT_EQ(t_.t_state & TS_TBLOCK, 0);
    EXPECT_EQ(out(), "\x13\x11");
    EXPECT_EQ(t_.t_rawq.c_cc, 0);
}

TEST_F(Tty, WaterMarksFromSpeeds) {
    struct Case {
        speed_t ispeed, ospeed, iwat, owat;
        int ififo, ihi, ilo, rawlimit, ohi, olo, outlimit;
    };
    const Case cases[] = {
        {9600, 9600, 0, 0, 512, 512, 448, 1024, 1296, 256, 2252},
        {115200, 115200, TTY_WATER_FROM_SPEED, TTY_WATER_FROM_SPEED, 0, 11520, 10080, 11520, 4104, 256, 4304},
        {300, 300, 0, 0, 512, 512, 448, 1024, 108, 32, 2252},
        {9600, 9600, 38400, 1000000, 0, 3840, 3360, 3840, 16416, 256, 16616},
        {0, 0, TTY_WATER_FROM_SPEED, TTY_WATER_FROM_SPEED, 0, 0, 0, 0, 108, 32, 2252},
    };
    auto blocks = [](int chars) { return chars == 0 ? 0 : (chars + 2 * CBSIZE - 2) / CBSIZE; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ispeed);
        t_.t_termios.c_ispeed = c.ispeed;
        t_.t_termios.c_ospeed = c.ospeed;
        t_.t_ispeedwat = c.iwat;
        t_.t_ospeedwat = c.owat;
        t_.t_ififosize = 0;
        ttsetwater(&t_);
        EXPECT_EQ(t_.t_ififosize, c.ififo);
        EXPECT_EQ(t_.t_ihiwat, c.ihi);
        EXPECT_EQ(t_.t_ilowat, c.ilo);
        EXPECT_EQ(t_.t_rawq.c_cbmax, blocks(c.rawlimit));
        EXPECT_EQ(t_.t_rawq.c_cbreserved, blocks(c.rawlimit));
        EXPECT_EQ(t_.t_ohiwat, c.ohi);
        EXPECT_EQ(t_.t_olowat, c.olo);
        EXPECT_EQ(t_.t_outq.c_cbreserved, blocks(c.outlimit));
        EXPECT_EQ(t_.t_canq.c_cbmax, blocks(TTYHOG));
        EXPECT_EQ(t_.t_canq.c_cbreserved, blocks(TTY_CANQ_RESERVE));
    }
}

TEST_F(Tty, CharacterClasses) {
    struct Case { int c; CharClass k; bool word, odd; };
    const Case cases[] = {
        {'a', CharClass::Ordinary, true, true},  {'_', CharClass::Ordinary, true, false},
        {'.', CharClass::Ordinary, false, false}, {'\b', CharClass::Backspace, false, true},
        {'\t', CharClass::Tab, false, false},     {'\n', CharClass::Newline, false, false},
        {'\f', CharClass::Vtab, false, false},    {'\r', CharClass::Return, false, true},
        {127, CharClass::Control, false, true},   {0xe9, CharClass::Ordinary, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(char_class(c.c), c.k) << c.c;
        EXPECT_EQ(char_is_word(c.c), c.word) << c.c;
        EXPECT_EQ((char_type[c.c] & CT_PARITY) != 0, c.odd) << c.c;
    }
}

}  // namespace
}  // namespace rk
