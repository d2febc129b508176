// The process side of a terminal without a process to stop: termios settings through ttioctl
// (canonical switches, speeds, the old interface's translation tables), non-blocking reads and
// writes against the queue limits, and carrier loss. Every case leaves the block pool as found.
#include <gtest/gtest.h>

#include <string>

#include "clist_pool.h"
#include "host.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/fd/uio.h"
#include "kern/conf/conf.h"
#include "tty/tty.h"
#include "tty/tty_compat.h"
#include "tty/ttycom.h"

namespace rk {
namespace {

constexpr tcflag_t LDEF = ECHOKE | ECHOE | ECHO | ECHOCTL | ISIG | ICANON | IEXTEN;

class TtyIoctl : public ::testing::Test {
protected:
    void SetUp() override {
        pool_.take();
        t_ = tty{};
        termios& m = t_.t_termios;
        m.c_iflag = ICRNL | IXON;
        m.c_oflag = OPOST | ONLCR;
        m.c_cflag = CREAD | CS8 | CLOCAL;
        m.c_lflag = LDEF;
        m.c_ispeed = m.c_ospeed = 9600;
        ttychars(&t_);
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
    int rw(uio_rw dir, std::string& buf, int flag) {
        iovec iov{buf.data(), buf.size()};
        uio u{&iov, 1, 0, static_cast<int>(buf.size()), UIO_SYSSPACE, dir, nullptr};
        int error = dir == UIO_READ ? ttread(&t_, &u, flag) : ttwrite(&t_, &u, flag);
        if (dir == UIO_READ) buf.resize(buf.size() - u.uio_resid);
        resid_ = u.uio_resid;
        return error;
    }
    termios modes() const { return t_.t_termios; }
    int set(termios t, u_long cmd = TIOCSETA) { return ttioctl(&t_, cmd, &t, 0); }

    tty t_{};
    int resid_ = 0;
    PoolBaseline pool_;
};

TEST_F(TtyIoctl, CanonicalSwitchKeepsInput) {
    termios t = modes();
    t.c_lflag &= ~ICANON;
    ASSERT_EQ(set(t), 0);
    feed("ab\x7f" "c\n");
    t.c_lflag |= ICANON;
    ASSERT_EQ(set(t), 0);
    EXPECT_TRUE(t_.t_termios.c_lflag & PENDIN) << "input from raw mode is edited again";
    std::string buf(16, '\0');
    ASSERT_EQ(rw(UIO_READ, buf, IO_NDELAY), 0);
    EXPECT_EQ(buf, "ac\n");

    feed("line\nrest");
    t.c_lflag &= ~ICANON;
    ASSERT_EQ(set(t), 0);
    buf.assign(16, '\0');
    ASSERT_EQ(rw(UIO_READ, buf, IO_NDELAY), 0);
    EXPECT_EQ(buf, "line\nrest") << "leaving canonical mode hands lines and the partial line over";
}

TEST_F(TtyIoctl, NonBlockingReads) {
    std::string buf(8, '\0');
    EXPECT_EQ(rw(UIO_READ, buf, IO_NDELAY), EWOULDBLOCK) << "canonical, nothing queued";
    feed("ab\x04");
    buf.assign(8, '\0');
    ASSERT_EQ(rw(UIO_READ, buf, IO_NDELAY), 0);
    EXPECT_EQ(buf, "ab") << "VEOF ends the line and is not delivered";
    feed("\x04");
    buf.assign(8, '\0');
    ASSERT_EQ(rw(UIO_READ, buf, IO_NDELAY), 0);
    EXPECT_EQ(buf, "") << "VEOF alone reads as end of file";

    termios t = modes();
    t.c_lflag &= ~ICANON;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ASSERT_EQ(set(t), 0);
    buf.assign(8, '\0');
    EXPECT_EQ(rw(UIO_READ, buf, 0), 0);
    EXPECT_EQ(buf, "") << "VMIN 0 VTIME 0 returns at once";
    t.c_cc[VMIN] = 1;
    ASSERT_EQ(set(t), 0);
    buf.assign(8, '\0');
    EXPECT_EQ(rw(UIO_READ, buf, IO_NDELAY), EWOULDBLOCK);
}

TEST_F(TtyIoctl, NonBlockingWriteShortCount) {
    std::string big(t_.t_ohiwat + 1, 'x');
    ASSERT_EQ(rw(UIO_WRITE, big, IO_NDELAY), 0);
    EXPECT_EQ(resid_, 0) << "a write may pass high water once";
    std::string more(300, 'y');
    EXPECT_EQ(rw(UIO_WRITE, more, IO_NDELAY), EWOULDBLOCK) << "above high water nothing is taken";
    EXPECT_EQ(resid_, 300);
    ndflush(&t_.t_outq, t_.t_outq.c_cc - (t_.t_ohiwat - 50));
    EXPECT_EQ(rw(UIO_WRITE, more, IO_NDELAY), 0) << "with some room the count is short";
    EXPECT_GT(resid_, 0);
    EXPECT_LT(resid_, 300);
    t_.t_state |= TS_ZOMBIE;
    std::string one("z");
    EXPECT_EQ(rw(UIO_WRITE, one, 0), EIO) << "a hung-up terminal takes nothing";
}

TEST_F(TtyIoctl, SpeedsAndErrors) {
    termios t = modes();
    t.c_ispeed = t.c_ospeed = 0;
    ASSERT_EQ(set(t), 0);
    EXPECT_EQ(t_.t_termios.c_ispeed, 9600u) << "speed 0 keeps the current speed";
    t_.t_termios.c_ospeed = 0;
    EXPECT_EQ(set(t), EINVAL);
    t_.t_termios.c_ospeed = 9600;
    int d = 9;
    EXPECT_EQ(ttioctl(&t_, TIOCSETD, &d, 0), ENXIO);
    d = 0;
    EXPECT_EQ(ttioctl(&t_, TIOCSETD, &d, 0), 0) << "the current discipline";
    int pg = 0;
    EXPECT_EQ(ttioctl(&t_, TIOCGPGRP, &pg, 0), ENOTTY);
    winsize ws{24, 80, 0, 0}, out{};
    EXPECT_EQ(ttioctl(&t_, TIOCSWINSZ, &ws, 0), 0);
    EXPECT_EQ(ttioctl(&t_, TIOCGWINSZ, &out, 0), 0);
    EXPECT_EQ(out.ws_col, 80);
    EXPECT_EQ(ttioctl(&t_, 0x20007499, nullptr, 0), ENOIOCTL) << "unknown to both layers";
}

TEST_F(TtyIoctl, CarrierLossHangsUp) {
    t_.t_termios.c_cflag &= ~CLOCAL;
    feed("abc");
    EXPECT_EQ(ttymodem(&t_, 0), 0);
    EXPECT_TRUE(t_.t_state & TS_ZOMBIE);
    EXPECT_FALSE(t_.t_state & TS_CONNECTED);
    EXPECT_EQ(t_.t_rawq.c_cc, 0) << "queues flushed";
    std::string buf(4, '\0');
    EXPECT_EQ(rw(UIO_READ, buf, 0), 0);
    EXPECT_EQ(buf, "") << "end of file";
    termios t = modes();
    t.c_cflag |= CLOCAL;
    ASSERT_EQ(set(t), 0);
    EXPECT_FALSE(t_.t_state & TS_ZOMBIE) << "CLOCAL revives the line";
    EXPECT_TRUE(t_.t_state & TS_CONNECTED);
}

TEST(TtyCompatTables, SpeedCodes) {
    const struct {
        int speed, code;
    } cases[] = {{0, 0}, {49, 0}, {50, 1}, {134, 4}, {9600, 13}, {14400, 13}, {38400, 15}, {115200, 17},
                 {230400, 17}};
    for (auto c : cases) EXPECT_EQ(ttcompatspeedtab(c.speed), c.code) << c.speed;
    for (int code = 1; code < NSPCODES; code++) EXPECT_EQ(ttcompatspeedtab(compatspcodes[code]), code);
}

// Mode words set through the old interface read back as the same word.
TEST(TtyCompatTables, ModeWordsRoundTrip) {
    const int words[] = {
        OLD_ECHO | OLD_CRMOD,
        OLD_CBREAK | OLD_ECHO,
        OLD_RAW,
        OLD_ECHO | OLD_EVENP,
        OLD_ECHO | OLD_ODDP | OLD_TANDEM,
        OLD_ECHO | OLD_LITOUT,
        OLD_ECHO | OLD_CRMOD | OLD_XTABS,
        OLD_PASS8 | OLD_ECHO,
        OLD_CBREAK | OLD_PASS8 | OLD_DECCTQ,
    };
    for (int w : words) {
        termios t{};
        t.c_cflag = CREAD | HUPCL;
        t.c_lflag = ECHOE | ECHOKE | ECHOCTL;
        ttcompatsetflags(w, &t);
        // Input still stripped (no pass8, not raw) and no parity asked for reads back as any parity.
        int want = w;
        if (!(w & (OLD_ANYP | OLD_PASS8 | OLD_RAW))) want |= OLD_ANYP;
        EXPECT_EQ(ttcompatgetflags(&t) & 0xffff, want & 0xffff) << std::hex << w;
    }
    termios t{};
    t.c_cflag = CS8;
    t.c_lflag = ECHO;
    int f = ttcompatgetflags(&t);
    EXPECT_TRUE(f & OLD_RAW) << "eight bits, no parity, no processing: raw";
    EXPECT_TRUE(f & OLD_NOHANG);
    t.c_iflag = IXON;
    EXPECT_TRUE(ttcompatgetflags(&t) & OLD_CBREAK) << "flow control makes it cbreak";
}

TEST(TtyCompatTables, LocalWord) {
    termios t{};
    t.c_cflag = CS8;
    ttcompatsetlflags(OLD_CRTERA | OLD_CRTKIL | OLD_CTLECH | OLD_TOSTOP | OLD_NOHANG | OLD_LITOUT, &t);
    EXPECT_EQ(t.c_lflag & (ECHOE | ECHOKE | ECHOCTL | TOSTOP), ECHOE | ECHOKE | ECHOCTL | TOSTOP);
    EXPECT_FALSE(t.c_cflag & HUPCL);
    EXPECT_FALSE(t.c_oflag & OPOST) << "literal output";
    EXPECT_TRUE(t.c_iflag & IXANY);
    ttcompatsetlflags(OLD_DECCTQ | OLD_MDMBUF, &t);
    EXPECT_FALSE(t.c_iflag & IXANY);
    EXPECT_TRUE(t.c_cflag & MDMBUF);
    EXPECT_TRUE(t.c_cflag & HUPCL);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB), CS7 | PARENB);
}

TEST_F(TtyIoctl, OldCalls) {
    sgttyb sg{};
    ASSERT_EQ(ttioctl(&t_, TIOCGETP, &sg, 0), 0);
    EXPECT_EQ(sg.sg_ispeed, 13);
    EXPECT_EQ(sg.sg_ospeed, 13);
    EXPECT_EQ(sg.sg_erase, 127);
    t_.t_termios.c_ispeed = t_.t_termios.c_ospeed = 14400;
    ASSERT_EQ(ttioctl(&t_, TIOCGETP, &sg, 0), 0);
    EXPECT_EQ(sg.sg_ospeed, 13) << "an odd speed reads as the code below it";
    ASSERT_EQ(ttioctl(&t_, TIOCSETN, &sg, 0), 0);
    EXPECT_EQ(t_.t_termios.c_ospeed, 14400u) << "the same code keeps the exact speed";
    termios before = t_.t_termios;
    sg.sg_ispeed = 18;
    EXPECT_EQ(ttioctl(&t_, TIOCSETP, &sg, 0), EINVAL);
    EXPECT_EQ(memcmp(&before, &t_.t_termios, sizeof before), 0) << "a bad code changes nothing";
    sg.sg_ispeed = 11;
    sg.sg_flags = OLD_CBREAK | OLD_CRMOD;
    ASSERT_EQ(ttioctl(&t_, TIOCSETN, &sg, 0), 0);
    EXPECT_EQ(t_.t_termios.c_ispeed, 2400u);
    EXPECT_FALSE(t_.t_termios.c_lflag & (ICANON | ECHO));

    tchars tc{3, 28, 17, 19, 4, -1};
    ASSERT_EQ(ttioctl(&t_, TIOCSETC, &tc, 0), 0);
    EXPECT_EQ(t_.t_termios.c_cc[VEOL], VDISABLE);
    EXPECT_EQ(t_.t_termios.c_cc[VEOL2], VDISABLE) << "a disabled break character disables VEOL2";
    int d = -1;
    ASSERT_EQ(ttioctl(&t_, OTIOCGETD, &d, 0), 0);
    EXPECT_EQ(d, 2) << "discipline 0 reads as 2";
    int bits = OLD_CTLECH >> 16;
    ASSERT_EQ(ttioctl(&t_, TIOCLBIC, &bits, 0), 0);
    EXPECT_FALSE(t_.t_termios.c_lflag & ECHOCTL);
    int local = -1;
    ASSERT_EQ(ttioctl(&t_, TIOCLGET, &local, 0), 0);
    EXPECT_FALSE(local & (OLD_CTLECH >> 16));
}

}  // namespace
}  // namespace rk
