// The kernel's printf family: conversions, the console, the log and terminals.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "host.h"
#include "kern/support/log.h"
#include "kern/support/msgbuf.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "kern/fd/uio.h"
#include "tty/cons.h"
#include "tty/tty.h"

namespace rk {
namespace {

// Formats through kvprintf without the compiler's printf checks: the kernel's conversions
// (%b, %D, %r, %z ...) are not the C library's.
std::string kfmt(int radix, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = kvprintf(fmt, nullptr, buf, radix, ap);
    va_end(ap);
    return std::string(buf, static_cast<size_t>(n));
}

int ksnprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

TEST(Kvprintf, Conversions) {
    const u_char mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xff};
    const u_char bytes16[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    struct Case { std::string got, want; } cases[] = {
        {kfmt(10, "%d|%i", -3, 7), "-3|%i"},  // unknown conversions print themselves
        {kfmt(10, "%u", -1), "4294967295"},
        {kfmt(10, "%5d|%-5d|", 42, 42), "   42|42   |"},
        {kfmt(10, "%05d", -3), "000-3"},      // padding goes before the sign
        {kfmt(10, "%#x %#x %#o %o", 255, 0, 8, 8), "0xff 0 010 10"},
        {kfmt(10, "%#08x", 255), "00000xff"},  // and before the prefix
        {kfmt(10, "%X", 0xab), "ab"},
        {kfmt(10, "%lld %qd %llx", -5ll, 6ll, 0x123456789abcdefull), "-5 6 123456789abcdef"},
        {kfmt(10, "%ld %lu", -2l, 3ul), "-2 3"},
        {kfmt(10, "%z %+z", -1, -1), "ffffffff -1"},
        {kfmt(10, "%p|%8p", reinterpret_cast<void*>(0x1234), reinterpret_cast<void*>(0x1234)),
         "0x1234|    1234"},
        {kfmt(10, "%c%c", 'o', 'k'), "ok"},
        {kfmt(10, "%s|%.3s|%-6s|%6s", static_cast<char*>(nullptr), "abcdef", "ab", "ab"),
         "(null)|abc|ab    |    ab"},
        {kfmt(10, "%*d|%*d|%.*s", 4, 7, -4, 7, 2, "xyz"), "   7|7   |xy"},
        {kfmt(10, "%-*d|", -4, 7), "7   |"},  // a negative width left-justifies, even after '-'
        {kfmt(10, "%.99999999999999s|", "ab"), "ab|"},  // a long digit run saturates
        {kfmt(10, "%c%c", 0x141, 'k'), "Ak"},
        {kfmt(10, "100%%"), "100%"},
        {kfmt(10, "%y %ly"), "%y %ly"},
        {kfmt(10, "end %"), "end %"},  // a trailing "%" stops at the terminator
        {kfmt(10, "%b", 5, "\012\001ONE\003THREE"), "5<ONE,THREE>"},
        {kfmt(10, "%b", 0, "\012\001ONE"), "0"},
        {kfmt(10, "%b", 2, "\012\001ONE\003THREE"), "2"},
        {kfmt(10, "%b", 0x81, "\020\001UP\010RUNNING"), "81<UP,RUNNING>"},
        {kfmt(10, "%b|%b", 5, "\001\001ONE", 5, ""), "5<ONE>|5"},  // bad radix: decimal
        {kfmt(10, "%6D", mac, ":"), "00:1a:2b:3c:4d:ff"},
        {kfmt(10, "%D", bytes16, ""), "000102030405060708090a0b0c0d0e0f"},
        {kfmt(2, "%r", 5), "101"},
        {kfmt(36, "%n", 35), "z"},
        {kfmt(16, "%r %+r", -1, -1), "ffffffff -1"},
        {kfmt(99, "%r", 12), "12"},  // a radix outside 2..36 means 10
        {kfmt(10, static_cast<const char*>(nullptr)), "(fmt null)\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Huge widths pad without overflowing: the output function stops the run after a while.
struct Enough {};
void count_until_enough(int c, void* arg) {
    auto* out = static_cast<std::string*>(arg);
    out->push_back(static_cast<char>(c));
    if (out->size() == 300) throw Enough{};
}

std::string kfmt_head(const char* fmt, ...) {
    std::string out;
    va_list ap;
    va_start(ap, fmt);
    try {
        kvprintf(fmt, count_until_enough, &out, 10, ap);
    } catch (Enough) {
    }
    va_end(ap);
    return out;
}

TEST(Kvprintf, HugeWidthsPadWithoutOverflow) {
    EXPECT_EQ(kfmt_head("%*d|", INT32_MIN, 7), "7" + std::string(299, ' '));
    EXPECT_EQ(kfmt_head("%99999999999999d|", 7), std::string(300, ' '));
    EXPECT_EQ(kfmt_head("%*d|", INT32_MAX, 7), std::string(300, ' '));
}

// Emitting 2^31 characters takes too long for a test: the count's step is checked alone.
TEST(Kvprintf, CountStopsAtIntMax) {
    const struct {
        int count, next;
    } cases[] = {{0, 1}, {INT32_MAX - 1, INT32_MAX}, {INT32_MAX, INT32_MAX}};
    for (const auto& c : cases) EXPECT_EQ(kvprintf_count_next(c.count), c.next) << c.count;
}

TEST(Kvprintf, StringVariants) {
    char buf[8];
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(ksnprintf(buf, 4, "%s", "hello"), 5);
    EXPECT_STREQ(buf, "hel");
    EXPECT_EQ(buf[4], 'z');

    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(ksnprintf(buf, 0, "%s", "hello"), 5);
    EXPECT_EQ(buf[0], 'z');  // size 0 writes nothing, not even the 0
    EXPECT_EQ(ksnprintf(buf, 1, "%d", 12345), 5);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(ksnprintf(buf, sizeof buf, "%d", 12), 2);
    EXPECT_STREQ(buf, "12");

    char big[32];
    EXPECT_EQ(sprintf(big, "%s-%d", "if", 3), 4);
    EXPECT_STREQ(big, "if-3");
}

// A fresh message buffer and console per test.
class PrfTest : public ::testing::Test {
protected:
    void SetUp() override {
        msgbufmapped = 0;
        msgbufp = nullptr;
        lastpri = -1;
        dangling = 0;
        area_.assign(4096, 0);
        msgbufinit(area_.data(), area_.size());
        host::console_take();
        log_open = 0;
        msgbuftrigger = 0;
    }
    void TearDown() override {
        msgbufmapped = 0;
        msgbufp = nullptr;
        constty = nullptr;
        curproc = nullptr;
        log_open = 0;
        panicstr = nullptr;
    }
    static std::string logged() {
        std::string s;
        for (uint32_t i = msgbufp->msg_bufr; i != msgbufp->msg_bufx; i = (i + 1) % msgbufp->msg_size)
            s.push_back(msgbuf_text(msgbufp)[i]);
        return s;
    }
    static void open_tty(tty& t) {
        t.t_state = TS_ISOPEN | TS_CONNECTED;
        if (t.t_outq.c_cbreserved == 0) clist_alloc_cblocks(&t.t_outq, 1024, 1024);
    }
    static void close_tty(tty& t) {
        ndflush(&t.t_outq, t.t_outq.c_cc);
        clist_free_cblocks(&t.t_outq);
    }
    static std::string tty_text(tty& t) {
        std::string s;
        int c;
        for (uint8_t* p = firstc(&t.t_outq, &c); p != nullptr; p = nextc(&t.t_outq, p, &c))
            s.push_back(static_cast<char>(c));
        return s;
    }

    std::vector<char> area_;
};

TEST_F(PrfTest, CharacterIsOneByteBeforeTheConsoleSkipsNul) {
    host::console_take();
    printf("a%cb%c\n", 0x100, 0x141);
    EXPECT_EQ(host::console_take(), "abA\n");
}

TEST_F(PrfTest, LogLinesCarryTheirPriority) {
    log_open = 1;
    log(LOG_ERR, "a\nb\n");
    printf("c\n");
    EXPECT_EQ(logged(), "<3>a\n<3>b\nc\n");
    EXPECT_EQ(host::console_take(), "c\n");  // log output stays off the console while open

    log(LOG_INFO, "x");
    log(LOG_ERR, "y\n");
    addlog("z");
    addlog("\n");
    EXPECT_EQ(logged(), "<3>a\n<3>b\nc\n<6>x\n<3>y\nz\n");
}

TEST_F(PrfTest, LogGoesToTheConsoleWhileTheDeviceIsClosed) {
    tablefull("proc");
    EXPECT_EQ(host::console_take(), "proc: table is full\n");
    EXPECT_EQ(logged(), "");
    EXPECT_EQ(msgbuftrigger, 1);
}

TEST_F(PrfTest, PrintfTriggerAndPanic) {
    printf("up\n");
    EXPECT_EQ(msgbuftrigger, 1);
    msgbuftrigger = 0;
    panicstr = "test";
    printf("down\n");
    EXPECT_EQ(msgbuftrigger, 0);
    EXPECT_EQ(logged(), "up\ndown\n");
    EXPECT_EQ(host::console_take(), "up\ndown\n");
}

TEST_F(PrfTest, RedirectedConsole) {
    tty t{};
    open_tty(t);
    constty = &t;
    printf("one\n");
    EXPECT_EQ(tty_text(t), "one\r\n");
    EXPECT_EQ(host::console_take(), "");
    EXPECT_EQ(logged(), "one\n");

    // A terminal that refuses output loses the console; the character still reaches it.
    t.t_state = 0;
    printf("two\n");
    EXPECT_EQ(constty, nullptr);
    EXPECT_EQ(host::console_take(), "two\n");

    // During a panic the redirection is dropped before anything is written.
    open_tty(t);
    constty = &t;
    panicstr = "test";
    printf("three\n");
    EXPECT_EQ(constty, nullptr);
    EXPECT_EQ(host::console_take(), "three\n");
    EXPECT_EQ(tty_text(t), "one\r\n");
    close_tty(t);
}

TEST_F(PrfTest, ConsoleTerminalWithoutQueueBlocksIsDropped) {
    tty t{};
    t.t_state = TS_ISOPEN | TS_CONNECTED;  // open, but its output queue has nothing reserved
    constty = &t;
    printf("x\n");
    EXPECT_EQ(constty, nullptr);
    EXPECT_EQ(host::console_take(), "x\n");
    EXPECT_EQ(t.t_outq.c_cc, 0);
}

TEST_F(PrfTest, TerminalOutput) {
    tty t{};
    open_tty(t);
    session s{};
    s.s_count = 1;
    s.s_ttyp = &t;
    s.s_ttyvp = reinterpret_cast<vnode*>(&s);  // any non-null vnode
    pgrp g{};
    g.pg_session = &s;
    proc p{};
    p.p_pgrp = &g;

    curproc = &p;
    EXPECT_EQ(uprintf("no tty\n"), 0);  // without P_CTTY nothing is written
    p.p_flag = P_CTTY;
    EXPECT_EQ(uprintf("u%d\n", 1), 3);
    EXPECT_EQ(ttyprintf(&t, "t\n"), 2);
    EXPECT_EQ(tty_text(t), "u1\r\nt\r\n");

    session* held = tprintf_open(&p);
    ASSERT_EQ(held, &s);
    EXPECT_EQ(s.s_count, 2);
    tprintf(held, "job done\n");
    EXPECT_EQ(tty_text(t), "u1\r\nt\r\njob done\r\n");
    t.t_state = 0;  // the terminal cannot take output: only the log gets it
    tprintf(held, "again\n");
    EXPECT_EQ(tty_text(t), "u1\r\nt\r\njob done\r\n");
    EXPECT_EQ(logged(), "<6>job done\n<6>again\n");
    tprintf_close(held);
    EXPECT_EQ(s.s_count, 1);
    EXPECT_EQ(host::console_take(), "");

    p.p_flag = 0;
    EXPECT_EQ(tprintf_open(&p), nullptr);
    close_tty(t);
}

TEST_F(PrfTest, ConsoleOutputCopiedIntoTheLog) {
    char a[] = "boot ";
    char b[] = "done";
    iovec iov[3] = {{a, 5}, {nullptr, 0}, {b, 4}};
    uio u{iov, 3, 0, 9, UIO_SYSSPACE, UIO_WRITE, nullptr};
    log_console(&u);
    EXPECT_EQ(logged(), "<118>boot done\n");  // the missing newline is added
    EXPECT_EQ(u.uio_resid, 9);                // the caller's request is untouched
    EXPECT_EQ(u.uio_iov, iov);
    EXPECT_EQ(iov[0].iov_len, 5u);
    EXPECT_EQ(msgbuftrigger, 1);

    char c[] = "line\n";
    iovec iov2 = {c, 5};
    uio u2{&iov2, 1, 0, 5, UIO_SYSSPACE, UIO_WRITE, nullptr};
    log_console(&u2);
    EXPECT_EQ(logged(), "<118>boot done\n<118>line\n");
}

TEST_F(PrfTest, ConsoleCopyStopsAtABadAddress) {
    std::string big(300, 'q');
    iovec iov = {big.data(), big.size()};
    uio u{&iov, 1, 0, 300, UIO_USERSPACE, UIO_WRITE, nullptr};
    static int copies;
    copies = 0;
    host::copy_hook = [](const void*, void*, size_t, bool) { return ++copies == 2 ? EFAULT : 0; };
    log_console(&u);
    host::copy_hook = nullptr;
    EXPECT_EQ(logged(), "<118>" + std::string(128, 'q') + "\n");
}

__attribute__((noinline)) void* who_called_me() {
    void* r = get_caller();  // not a tail call: that would drop this frame
    asm volatile("" ::: "memory");
    return r;
}
__attribute__((noinline)) void* call_site() {
    void* r = who_called_me();
    asm volatile("" ::: "memory");
    return r;
}

TEST(StackHelpers, CallerIsTheCallersCaller) {
    // get_caller, called from who_called_me, names the return address in call_site.
    auto r = reinterpret_cast<uintptr_t>(call_site());
    auto lo = reinterpret_cast<uintptr_t>(&call_site);
    EXPECT_GT(r, lo);
    EXPECT_LT(r, lo + 256);
}

}  // namespace
}  // namespace rk
