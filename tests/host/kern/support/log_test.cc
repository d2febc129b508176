// The log device: one reader, reads, polls, ioctls and wake-ups of the reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host.h"
#include "i386/intr/spl.h"
#include "kern/fd/filio.h"
#include "kern/kernel.h"
#include "kern/support/log.h"
#include "kern/support/msgbuf.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"
#include "kern/fd/uio.h"

namespace rk {
namespace {

class LogDevTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (wheel_.empty()) {  // the callout wheel, as cpu_startup lays it out
            wheel_.resize(callout_tables_layout(0) + 16);
            auto base = static_cast<vm_offset_t>((reinterpret_cast<uintptr_t>(wheel_.data()) + 15) & ~15u);
            callout_tables_layout(base);
            callout_tables_setup();
        }
        msgbufmapped = 0;
        msgbufp = nullptr;
        lastpri = -1;
        dangling = 0;
        area_.assign(16 + sizeof(msgbuf), 0);  // a ring of 16
        msgbufinit(area_.data(), area_.size());
        saved_cpl_ = cpl;
        cpl = 0;
        // The reader is the running process, in group 99 of its own session, so that it can
        // own the device's signals.
        reader_.p_pid = 42;
        group_.pg_id = 99;
        group_.pg_session = &session_;
        reader_.p_pgrp = &group_;
        cred_.pc_ucred = crget();
        reader_.p_cred = &cred_;
        curproc = &reader_;
        ASSERT_EQ(logopen(nullptr, 0, 0, &reader_), 0);
    }
    void TearDown() override {
        if (log_open) EXPECT_EQ(logclose(nullptr, 0, 0, &reader_), 0);
        curproc = nullptr;
        crfree(cred_.pc_ucred);
        host::copy_hook = nullptr;
        log_wakeups_per_second = 5;
        cpl = saved_cpl_;
        msgbufmapped = 0;
        msgbufp = nullptr;
    }

    static void put(const std::string& s) {
        for (char c : s) msglogchar(c, -1);
    }
    // A read into a user buffer of n bytes; returns what arrived.
    static int read(std::string* out, size_t n, int flags = 0) {
        std::vector<char> buf(n);
        iovec iov = {buf.data(), n};
        uio u{&iov, 1, 0, static_cast<int>(n), UIO_USERSPACE, UIO_READ, nullptr};
        int error = logread(nullptr, &u, flags);
        out->assign(buf.data(), n - static_cast<size_t>(u.uio_resid));
        return error;
    }
    static int ioctl(u_long cmd, int* value) {
        return logioctl(nullptr, cmd, reinterpret_cast<caddr_t>(value), 0, nullptr);
    }

    static std::vector<char> wheel_;
    std::vector<char> area_;
    intrmask_t saved_cpl_;
    proc reader_{};
    session session_{};
    pgrp group_{};
    proc_cred cred_{};
};
std::vector<char> LogDevTest::wheel_;

TEST_F(LogDevTest, OneReaderAtATime) {
    EXPECT_EQ(logopen(nullptr, 0, 0, &reader_), EBUSY);
    int owner = 0;
    EXPECT_EQ(ioctl(FIOGETOWN, &owner), 0);
    EXPECT_EQ(owner, 42);  // the opener receives SIGIO
    EXPECT_TRUE(callout_pending(&logsoftc.sc_callout));
    EXPECT_EQ(logclose(nullptr, 0, 0, &reader_), 0);
    EXPECT_FALSE(callout_pending(&logsoftc.sc_callout));
    EXPECT_EQ(logsoftc.sc_sigio, nullptr);
    EXPECT_EQ(logopen(nullptr, 0, 0, &reader_), 0);
}

TEST_F(LogDevTest, ReadTakesTheUnreadText) {
    std::string got;
    EXPECT_EQ(read(&got, 64, IO_NDELAY), EWOULDBLOCK);

    put("0123456789");
    EXPECT_EQ(read(&got, 4), 0);
    EXPECT_EQ(got, "0123");
    put("abcdefghij");  // wraps: the ring keeps the last 15
    int n = 0;
    EXPECT_EQ(ioctl(FIONREAD, &n), 0);
    EXPECT_EQ(n, 15);
    EXPECT_EQ(read(&got, 64), 0);
    EXPECT_EQ(got, "56789abcdefghij");
    EXPECT_EQ(read(&got, 64, IO_NDELAY), EWOULDBLOCK);
}

TEST_F(LogDevTest, CopyOutRunsAtTheCallersLevel) {
    put("text for the daemon");
    cpl = SWI_MASK(SWI_NET);
    static std::vector<intrmask_t> levels;
    levels.clear();
    host::copy_hook = [](const void*, void*, size_t, bool out) {
        if (out) levels.push_back(getcpl());
        return 0;
    };
    std::string got;
    EXPECT_EQ(read(&got, 64), 0);
    EXPECT_EQ(got, " for the daemon");
    ASSERT_FALSE(levels.empty());
    for (intrmask_t l : levels) EXPECT_EQ(l, SWI_MASK(SWI_NET));
    EXPECT_EQ(cpl, SWI_MASK(SWI_NET));
}

TEST_F(LogDevTest, FailedCopyKeepsTheText) {
    put("keep me");
    host::copy_hook = [](const void*, void*, size_t, bool) -> int { return EFAULT; };
    std::string got;
    EXPECT_EQ(read(&got, 64), EFAULT);
    host::copy_hook = nullptr;
    EXPECT_EQ(read(&got, 64), 0);
    EXPECT_EQ(got, "keep me");
}

TEST_F(LogDevTest, WritersDuringTheCopy) {
    // Text logged while a chunk is on its way out neither repeats the chunk nor loses
    // what the ring still holds.
    struct Case {
        const char* what;
        const char* during;
        const char* first;
        const char* rest;
    } cases[] = {
        {"room left", "XY", "abcd", "efgXY"},
        {"pushes into the chunk", "XYZ", "abcd", "efgXYZ"},
        {"overruns the chunk", "XYZ01", "abcd", "fgXYZ01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        msgbufmapped = 0;
        std::vector<char> small(8 + sizeof(msgbuf), 0);
        msgbufinit(small.data(), small.size());
        put("abcdefg");  // full
        static const char* during;
        during = c.during;
        host::copy_hook = [](const void*, void*, size_t, bool) {
            put(during);
            host::copy_hook = nullptr;
            return 0;
        };
        std::string got;
        EXPECT_EQ(read(&got, 4), 0);
        EXPECT_EQ(got, c.first);
        EXPECT_EQ(read(&got, 64), 0);
        EXPECT_EQ(got, c.rest);
    }
}

TEST_F(LogDevTest, Poll) {
    constexpr int kRead = POLLIN | POLLRDNORM;
    proc poller{};
    poller.p_pid = 7;
    EXPECT_EQ(logpoll(nullptr, kRead | POLLOUT, &poller), 0);
    EXPECT_NE(logsoftc.sc_selp.sel_pid, 0);  // a selector is recorded
    put("x");
    EXPECT_EQ(logpoll(nullptr, kRead | POLLOUT, &poller), kRead);
    EXPECT_EQ(logpoll(nullptr, POLLIN, &poller), POLLIN);
}

TEST_F(LogDevTest, Ioctl) {
    int v = 1;
    EXPECT_EQ(ioctl(FIONBIO, &v), 0);
    EXPECT_EQ(ioctl(FIOASYNC, &v), 0);
    EXPECT_TRUE(logsoftc.sc_state & LOG_ASYNC);
    v = 0;
    EXPECT_EQ(ioctl(FIOASYNC, &v), 0);
    EXPECT_FALSE(logsoftc.sc_state & LOG_ASYNC);

    v = 99;
    EXPECT_EQ(ioctl(TIOCSPGRP, &v), 0);
    EXPECT_EQ(ioctl(FIOGETOWN, &v), 0);
    EXPECT_EQ(v, -99);
    EXPECT_EQ(ioctl(TIOCGPGRP, &v), 0);
    EXPECT_EQ(v, 99);
    v = 42;
    EXPECT_EQ(ioctl(FIOSETOWN, &v), 0);
    EXPECT_EQ(ioctl(FIOGETOWN, &v), 0);
    EXPECT_EQ(v, 42);
    v = 5;  // no such process: the owner stays
    EXPECT_EQ(ioctl(FIOSETOWN, &v), ESRCH);
    EXPECT_EQ(ioctl(FIOGETOWN, &v), 0);
    EXPECT_EQ(v, 42);

    EXPECT_EQ(ioctl(0x2000745e, &v), ENOTTY);
}

TEST_F(LogDevTest, TimeoutWakesOnlyWhenSomethingWasLogged) {
    proc poller{};
    poller.p_pid = 7;
    logpoll(nullptr, POLLIN, &poller);
    logsoftc.sc_state |= LOG_RDWAIT;
    msgbuftrigger = 0;
    callout_stop(&logsoftc.sc_callout);
    logtimeout(nullptr);
    EXPECT_TRUE(callout_pending(&logsoftc.sc_callout));  // re-armed
    EXPECT_NE(logsoftc.sc_selp.sel_pid, 0);  // a selector is recorded
    EXPECT_TRUE(logsoftc.sc_state & LOG_RDWAIT);

    log(LOG_NOTICE, "news\n");
    EXPECT_EQ(msgbuftrigger, 1);
    callout_stop(&logsoftc.sc_callout);
    logtimeout(nullptr);
    EXPECT_EQ(msgbuftrigger, 0);
    EXPECT_EQ(logsoftc.sc_selp.sel_pid, 0);
    EXPECT_FALSE(logsoftc.sc_state & LOG_RDWAIT);
    EXPECT_TRUE(callout_pending(&logsoftc.sc_callout));

    EXPECT_EQ(logclose(nullptr, 0, 0, &reader_), 0);
    logtimeout(nullptr);
    EXPECT_FALSE(callout_pending(&logsoftc.sc_callout));  // a closed device stops checking
}

TEST_F(LogDevTest, WakeupsPerSecondStaysPositive) {
    for (int bad : {0, -1, INT32_MIN}) {
        EXPECT_EQ(log_set_wakeups_per_second(bad), EINVAL) << bad;
        EXPECT_EQ(log_wakeups_per_second, 5);
    }
    EXPECT_EQ(log_set_wakeups_per_second(10), 0);
    logtimeout(nullptr);
    EXPECT_EQ(logsoftc.sc_callout.c_time - ticks, hz / 10);
    EXPECT_EQ(log_set_wakeups_per_second(1000), 0);  // more than hz: every tick
    logtimeout(nullptr);
    EXPECT_EQ(logsoftc.sc_callout.c_time - ticks, 1);
}

TEST(LogDev, Switch) {
    EXPECT_STREQ(log_cdevsw.d_name, "log");
    EXPECT_EQ(log_cdevsw.d_maj, 7);
    EXPECT_EQ(log_cdevsw.d_bmaj, -1);
    log_drvinit(nullptr);
    specinfo d{};
    d.si_udev = 7 << 8;
    EXPECT_EQ(devsw(&d), &log_cdevsw);
}

}  // namespace
}  // namespace rk
