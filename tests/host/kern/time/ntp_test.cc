// The clock discipline: ntp_adjtime's privilege, clamps and reply, the once-a-second slew and
// the leap-second machine, which moves the time of day and never the uptime.
#include "cred_fixture.h"
#include "kern/time/kern_ntp.h"

namespace rk {
namespace {

using credt::Ids;
using credt::TestProc;

constexpr Ids ROOT = {0, 0, 0};
constexpr Ids USER = {1000, 1000, 1000};
constexpr int64_t ONE = int64_t{1} << 32;

class Ntp : public credt::CredFixture {
protected:
    void SetUp() override {
        credt::CredFixture::SetUp();
        time_offset = time_freq = time_adj = 0;
        time_status = STA_UNSYNC;
        time_state = TIME_OK;
        time_maxerror = time_esterror = 500000;
        time_constant = 0;
        time_reftime = 0;
        saved_boot_ = boottime;
    }
    void TearDown() override {
        boottime = saved_boot_;
        time_status = STA_UNSYNC;
        time_state = TIME_OK;
        time_offset = time_freq = 0;
        credt::CredFixture::TearDown();
    }
    int adj(TestProc& t, timex* tx) {
        ntp_adjtime_args a = {tx};
        return ntp_adjtime(&t.p, &a);
    }
    timeval saved_boot_{};
};

TEST_F(Ntp, ReadingIsOpenChangingIsTheSuperusers) {
    TestProc user(USER, USER), root(ROOT, ROOT);
    timex tx{};
    tx.jitter = 77;  // words the kernel does not fill come back as sent
    ASSERT_EQ(adj(user, &tx), 0);
    EXPECT_EQ(user.p.p_retval[0], TIME_ERROR) << "unsynchronised reads as an error";
    EXPECT_EQ(tx.status, STA_UNSYNC);
    EXPECT_EQ(tx.maxerror, 500000);
    EXPECT_EQ(tx.tolerance, 500000 * 65);
    EXPECT_EQ(tx.jitter, 77);

    tx = {};
    tx.modes = MOD_FREQUENCY;
    tx.freq = 7 << 16;
    EXPECT_EQ(adj(user, &tx), EPERM);
    EXPECT_EQ(time_freq, 0) << "a refused request changed the clock";

    credt::bad_user_addr = &tx;
    host::copy_hook = credt::fail_bad_addr;
    EXPECT_EQ(adj(root, &tx), EFAULT);
    host::copy_hook = nullptr;
}

TEST_F(Ntp, ClampsAndReplies) {
    TestProc root(ROOT, ROOT);
    struct Row {
        const char* what;
        uint32_t modes;
        int32_t status, freq, offset, constant;
        int32_t want_freq, want_offset, want_constant;
    } rows[] = {
        {"1000 ppm is clamped to 500", MOD_FREQUENCY, 0, 1000 << 16, 0, 0, 500 << 16, 0, 0},
        {"-1000 ppm likewise", MOD_FREQUENCY, 0, -(1000 << 16), 0, 0, -(500 << 16), 0, 0},
        {"12.5 ppm kept", MOD_FREQUENCY, 0, (25 << 16) / 2, 0, 0, (25 << 16) / 2, 0, 0},
        {"a 2 s offset is clamped to 0.5 s", MOD_STATUS | MOD_OFFSET, STA_PLL, 0, 2000000, 0, 0, 500000, 0},
        {"-2 s likewise", MOD_STATUS | MOD_OFFSET, STA_PLL, 0, -2000000, 0, 0, -500000, 0},
        {"no phase lock: the offset is ignored", MOD_STATUS | MOD_OFFSET, 0, 0, 1000, 0, 0, 0, 0},
        {"time constant above 10", MOD_TIMECONST, 0, 0, 0, 99, 0, 0, 10},
        {"negative time constant", MOD_TIMECONST, 0, 0, 0, -5, 0, 0, 0},
    };
    for (const Row& r : rows) {
        time_offset = time_freq = 0;
        time_status = STA_UNSYNC;
        time_constant = 0;
        timex tx{};
        tx.modes = r.modes;
        tx.status = r.status;
        tx.freq = r.freq;
        tx.offset = r.offset;
        tx.constant = r.constant;
        ASSERT_EQ(adj(root, &tx), 0) << r.what;
        EXPECT_EQ(tx.freq, r.want_freq) << r.what;
        EXPECT_EQ(tx.offset, r.want_offset) << r.what;
        EXPECT_EQ(tx.constant, r.want_constant) << r.what;
        EXPECT_LE(time_freq, MAXFREQ * ONE) << r.what;
        EXPECT_GE(time_freq, -MAXFREQ * ONE) << r.what;
    }
    // The read-only status bits stay whatever a request says.
    timex tx{};
    tx.modes = MOD_STATUS | MOD_NANO;
    tx.status = 0xffff;
    ASSERT_EQ(adj(root, &tx), 0);
    EXPECT_EQ(tx.status, 0xff | STA_NANO);
    EXPECT_EQ(root.p.p_retval[0], TIME_ERROR) << "the status claims pulse time without a pulse signal";
}

// Updates far apart: the phase-lock step would leave 64 bits, and the error estimate grows for
// good without a daemon; neither may wrap to the other sign.
TEST_F(Ntp, LongIntervalsSaturateInsteadOfWrapping) {
    time_t saved_second = time_second;
    struct Row {
        int64_t offset;
        int64_t want;
    } rows[] = {{MAXPHASE, MAXFREQ * ONE}, {-MAXPHASE, -MAXFREQ * ONE}};
    for (const Row& r : rows) {
        time_status = STA_PLL;
        time_constant = 0;
        time_freq = 0;
        time_reftime = 100000;
        time_second = 100000 + 86400;  // a day since the last update
        hardupdate(r.offset);
        EXPECT_EQ(time_freq, r.want) << r.offset;
    }
    time_second = saved_second;
    struct timecounter tc {};
    time_maxerror = INT32_MAX - 100;
    ntp_update_second(&tc);
    EXPECT_EQ(time_maxerror, INT32_MAX);
    ntp_update_second(&tc);
    EXPECT_EQ(time_maxerror, INT32_MAX) << "the error estimate stays at its largest";
}

TEST_F(Ntp, SecondsSlewTheRate) {
    time_status = STA_PLL;
    hardupdate(-400000);  // -0.4 ms
    struct timecounter tc {};
    int64_t left = time_offset;
    for (int s = 0; s < 40; s++) {
        tc.tc_offset_sec = 1000 + static_cast<uint32_t>(s);
        ntp_update_second(&tc);
        EXPECT_LE(tc.tc_adjustment, 0) << "a negative offset slows the clock";
        EXPECT_GT(time_offset, left - 1) << "the remaining offset shrinks toward zero";
        left = time_offset;
        EXPECT_EQ(tc.tc_offset_sec, 1000u + static_cast<uint32_t>(s)) << "the uptime is never stepped";
    }
    EXPECT_GT(time_offset, -400000 * ONE / 10) << "after 40 s most of it is slewed away";
}

TEST_F(Ntp, LeapSecondMovesTheTimeOfDayOnly) {
    time_status = STA_INS;
    struct timecounter tc {};
    boottime = {1000000000, 0};
    struct Step {
        uint32_t sec;
        int state;
        int32_t boot;
    } steps[] = {
        {86398, TIME_INS, 1000000000},
        {86399, TIME_INS, 1000000000},
        {86400, TIME_OOP, 999999999},  // the last second of the day repeats
        {86401, TIME_WAIT, 999999999},
    };
    for (const Step& st : steps) {
        tc.tc_offset_sec = st.sec;
        ntp_update_second(&tc);
        EXPECT_EQ(time_state, st.state) << st.sec;
        EXPECT_EQ(boottime.tv_sec, st.boot) << st.sec;
        EXPECT_EQ(tc.tc_offset_sec, st.sec) << "uptime stays where it was";
    }
    time_status = 0;
    ntp_update_second(&tc);
    EXPECT_EQ(time_state, TIME_OK);

    time_status = STA_DEL;
    for (uint32_t s : {172797u, 172798u, 172799u}) {
        tc.tc_offset_sec = s;
        ntp_update_second(&tc);
    }
    EXPECT_EQ(time_state, TIME_WAIT);
    EXPECT_EQ(boottime.tv_sec, 1000000000) << "the deleted second skips the time of day ahead";
}

}  // namespace
}  // namespace rk
