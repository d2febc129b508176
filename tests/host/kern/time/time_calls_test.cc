// The time system calls and the timeval and interval-timer arithmetic under them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host.h"
#include "i386/intr/spl.h"
#include "kern/time/callout.h"
#include "kern/time/clock.h"
#include "kern/time/kern_time.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sig/signalvar.h"
#include "kern/systm.h"
#include "kern/time/timetc.h"
#include "kern/cred/ucred.h"
#include "tc_fixed.h"

namespace rk {
namespace {

bool pending(const proc& p, int sig) { return (p.p_siglist.bits[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1; }

TEST(Timeval, AddAndSubNormalise) {
    struct Case {
        timeval a, b, sum, diff;
    } cases[] = {
        {{1, 500000}, {0, 600000}, {2, 100000}, {0, 900000}},
        {{0, 0}, {0, 1}, {0, 1}, {-1, 999999}},
        {{5, 999999}, {5, 999999}, {11, 999998}, {0, 0}},
        {{-3, 0}, {2, 250000}, {-1, 250000}, {-6, 750000}},
    };
    for (const Case& c : cases) {
        timeval s = c.a, d = c.a;
        timevaladd(&s, &c.b);
        timevalsub(&d, &c.b);
        EXPECT_TRUE(s.tv_sec == c.sum.tv_sec && s.tv_usec == c.sum.tv_usec) << c.a.tv_sec << "." << c.a.tv_usec;
        EXPECT_TRUE(d.tv_sec == c.diff.tv_sec && d.tv_usec == c.diff.tv_usec) << c.a.tv_sec << "." << c.a.tv_usec;
    }
}

TEST(Itimerfix, RangesAndTheOneTickFloor) {
    ASSERT_EQ(tick, 10000);
    struct Case {
        timeval in;
        int error;
        timeval out;
    } cases[] = {
        {{0, 1}, 0, {0, 10000}},          // below a tick: one tick
        {{0, 0}, 0, {0, 0}},              // off stays off
        {{1, 1}, 0, {1, 1}},              // whole seconds keep their microseconds
        {{100000000, 0}, 0, {100000000, 0}},
        {{100000001, 0}, EINVAL, {}},
        {{-1, 0}, EINVAL, {}},            // negative seconds are huge as unsigned
        {{0, 1000000}, EINVAL, {}},
        {{0, -1}, EINVAL, {}},
    };
    for (const Case& c : cases) {
        timeval tv = c.in;
        EXPECT_EQ(itimerfix(&tv), c.error) << c.in.tv_sec << "." << c.in.tv_usec;
        if (c.error == 0) EXPECT_TRUE(tv.tv_sec == c.out.tv_sec && tv.tv_usec == c.out.tv_usec);
    }
}

TEST(Itimerdecr, CountsDownBorrowsAndReloadsWithTheOvershoot) {
    struct Case {
        itimerval in;
        int us, running;
        timeval value;
    } cases[] = {
        {{{0, 0}, {1, 5000}}, 10000, 1, {0, 995000}},        // borrows a second
        {{{0, 0}, {0, 20000}}, 10000, 1, {0, 10000}},
        {{{0, 0}, {0, 10000}}, 10000, 0, {0, 0}},            // exactly expired, no interval
        {{{0, 50000}, {0, 10000}}, 10000, 0, {0, 50000}},    // reloaded
        {{{0, 50000}, {0, 4000}}, 10000, 0, {0, 44000}},     // reload less the overshoot
        {{{1, 3000}, {0, 4000}}, 10000, 0, {0, 997000}},     // overshoot borrows from the interval
        {{{0, 0}, {0, 4000}}, 10000, 0, {0, 0}},
        {{{0, 0}, {1, 0}}, 10000, 1, {0, 990000}},
    };
    for (const Case& c : cases) {
        itimerval t = c.in;
        EXPECT_EQ(itimerdecr(&t, c.us), c.running) << t.it_value.tv_sec;
        EXPECT_TRUE(t.it_value.tv_sec == c.value.tv_sec && t.it_value.tv_usec == c.value.tv_usec)
            << c.in.it_value.tv_sec << "." << c.in.it_value.tv_usec << " -> " << t.it_value.tv_sec << "."
            << t.it_value.tv_usec;
    }
}

// A process with statistics, a superuser or user credential, and a time of day that stands
// still at a chosen uptime.
class TimeCalls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ncallout = 64;
        vm_offset_t size = callout_tables_layout(0);
        callout_mem.assign(size / sizeof(uint32_t) + 1, 0);
        callout_tables_layout(ptr_word(callout_mem.data()));
        callout_tables_setup();
        softticks = ticks;
    }
    void SetUp() override {
        root_pc.pc_ucred = &root;  // the caller is the superuser unless a test says otherwise
        p.p_cred = &root_pc;
        saved_tc = timecounter;
        saved_boottime = boottime;
        saved_level = securelevel;
        boottime = {1000000000, 0};
        testing::tc_fixed_set_uptime({100, 0});
        settime_mem = {};
        p.p_stats = &stats;
        host::console_take();
    }
    void TearDown() override {
        untimeout(realitexpire, &p, p.p_ithandle);
        timedelta = tickdelta = 0;
        securelevel = saved_level;
        boottime = saved_boottime;
        timecounter = saved_tc;
    }
    static timeval now() {
        timeval tv;
        microtime(&tv);
        return tv;
    }

    static std::vector<uint32_t> callout_mem;
    struct timecounter* saved_tc = nullptr;
    timeval saved_boottime{};
    int saved_level = 0;
    cred root{};
    proc_cred root_pc{};
    proc p{};
    proc_stats stats{};
};
std::vector<uint32_t> TimeCalls::callout_mem;

TEST_F(TimeCalls, SecurelevelRulesOnSettingTheClock) {
    struct Step {
        int level;
        int32_t by;          // seconds from now
        int error;
        int32_t moved;       // how far the clock moved
        const char* message;  // printed, or null
    } steps[] = {
        {1, -10, 0, -10, nullptr},  // at 1 anything goes
        {1, 10, 0, 10, nullptr},
        {2, -10, 0, -1, "Time adjustment clamped to -1 second\n"},
        {2, 10, 0, 1, "Time adjustment clamped to +1 second\n"},
        {2, 1, EPERM, 0, nullptr},  // a second forward step in the same second
        {2, -1, 0, -1, nullptr},    // back by a second is allowed
    };
    for (const Step& s : steps) {
        securelevel = s.level;
        timeval before = now();
        timeval tv = {before.tv_sec + s.by, before.tv_usec};
        EXPECT_EQ(settime(&tv), s.error) << s.level << " " << s.by;
        EXPECT_EQ(now().tv_sec - before.tv_sec, s.moved) << s.level << " " << s.by;
        EXPECT_EQ(host::console_take(), s.message ? s.message : "") << s.level << " " << s.by;
    }
}

TEST_F(TimeCalls, BackwardsStepsAreBoundByTheLatestTimeSeen) {
    securelevel = 2;
    timeval start = now();
    timeval tv = {start.tv_sec - 1, 0};
    ASSERT_EQ(settime(&tv), 0);
    tv = {start.tv_sec - 3, 0};  // from the latest seen, not from now: only to start - 1
    ASSERT_EQ(settime(&tv), 0);
    EXPECT_EQ(now().tv_sec, start.tv_sec - 1);
}

TEST_F(TimeCalls, SettimeofdayChecksTheCallerAndTheMicroseconds) {
    cred user{};
    user.cr_uid = 100;
    proc_cred pc{};
    pc.pc_ucred = &user;
    p.p_cred = &pc;
    timeval tv = {2000000000, 0};
    settimeofday_args a = {&tv, nullptr};
    EXPECT_EQ(settimeofday(&p, &a), EPERM);
    user.cr_uid = 0;
    for (int32_t usec : {1000000, -1}) {
        tv.tv_usec = usec;
        EXPECT_EQ(settimeofday(&p, &a), EINVAL) << usec;
    }
    tv.tv_usec = 0;
    timezone_rec zone = {-60, 1}, back{};
    a.tzp = &zone;
    ASSERT_EQ(settimeofday(&p, &a), 0);
    EXPECT_EQ(now().tv_sec, 2000000000);
    timeval got;
    gettimeofday_args g = {&got, &back};
    ASSERT_EQ(gettimeofday(&p, &g), 0);
    EXPECT_EQ(got.tv_sec, 2000000000);
    EXPECT_EQ(back.tz_minuteswest, -60);
    EXPECT_EQ(back.tz_dsttime, 1);
    tz = {};
}

TEST_F(TimeCalls, AdjtimeStepsAndRemainder) {
    ASSERT_EQ(tickadj, 5);
    struct Case {
        timeval delta;
        int timedelta, tickdelta;
    } cases[] = {
        {{0, 13}, 10, 5},
        {{-3, 0}, -3000000, -50},
        {{0, -13}, -10, -5},
        {{1, 7}, 1000000, 50},  // above bigadj: steps of 50
    };
    for (const Case& c : cases) {
        timeval old;
        adjtime_args a = {&c.delta, &old};
        ASSERT_EQ(adjtime(&p, &a), 0);
        EXPECT_EQ(timedelta, c.timedelta);
        EXPECT_EQ(tickdelta, c.tickdelta);
    }
    timeval zero = {0, 0}, old;
    adjtime_args a = {&zero, &old};
    ASSERT_EQ(adjtime(&p, &a), 0);
    EXPECT_TRUE(old.tv_sec == 1 && old.tv_usec == 0) << old.tv_sec << "." << old.tv_usec;
}

TEST_F(TimeCalls, PosixClocks) {
    timespec ts{};
    clock_gettime_args get = {1, &ts};
    clock_getres_args res = {1, &ts};
    EXPECT_EQ(clock_gettime(&p, &get), EINVAL);
    EXPECT_EQ(clock_getres(&p, &res), EINVAL);
    get.clock_id = res.clock_id = CLOCK_REALTIME;
    ASSERT_EQ(clock_getres(&p, &res), 0);
    EXPECT_TRUE(ts.tv_sec == 0 && ts.tv_nsec == 1000);  // the fixed counter runs at 1 MHz
    ts = {1500000000, 1000000000};
    clock_settime_args set = {CLOCK_REALTIME, &ts};
    EXPECT_EQ(clock_settime(&p, &set), EINVAL);
    ts.tv_nsec = 999999999;
    ASSERT_EQ(clock_settime(&p, &set), 0);
    ASSERT_EQ(clock_gettime(&p, &get), 0);
    EXPECT_EQ(ts.tv_sec, 1500000000);
    EXPECT_EQ(ts.tv_nsec / 1000, 999999);
}

TEST_F(TimeCalls, NanosleepRejectsBadRequestsAndReturnsAtOnceForNone) {
    const struct {
        timespec rq;
        int error;
    } cases[] = {{{0, 1000000000}, EINVAL}, {{1, -1}, EINVAL}, {{0, 0}, 0}, {{-1, 0}, 0}};
    for (const auto& c : cases) {
        timespec rm = {7, 7};
        EXPECT_EQ(nanosleep1(&p, &c.rq, &rm), c.error) << c.rq.tv_sec << "." << c.rq.tv_nsec;
        EXPECT_EQ(rm.tv_sec, 7);  // untouched
    }
}

TEST_F(TimeCalls, RealTimerArmsOneTickForAMicrosecond) {
    itimerval set = {{0, 0}, {0, 1}}, got{};
    setitimer_args s = {ITIMER_REAL, &set, nullptr};
    ASSERT_EQ(setitimer(&p, &s), 0);
    ASSERT_NE(p.p_ithandle.callout, nullptr);
    timeval one_tick = {0, 10000};
    EXPECT_EQ(p.p_ithandle.callout->c_time, ticks + tvtohz(&one_tick));
    EXPECT_TRUE(p.p_realtimer.it_value.tv_sec == 100 && p.p_realtimer.it_value.tv_usec == 10000);
    getitimer_args g = {ITIMER_REAL, &got};
    ASSERT_EQ(getitimer(&p, &g), 0);
    EXPECT_TRUE(got.it_value.tv_sec == 0 && got.it_value.tv_usec == 10000);
    testing::tc_fixed_set_uptime({101, 0});  // past due: nothing left
    ASSERT_EQ(getitimer(&p, &g), 0);
    EXPECT_TRUE(got.it_value.tv_sec == 0 && got.it_value.tv_usec == 0);

    // Clearing cancels the callout and hands the old value back.
    itimerval off{}, old{};
    s = {ITIMER_REAL, &off, &old};
    ASSERT_EQ(setitimer(&p, &s), 0);
    EXPECT_EQ(p.p_ithandle.callout->c_func, nullptr);
    EXPECT_EQ(p.p_realtimer.it_value.tv_sec, 0);
}

TEST_F(TimeCalls, SetitimerRejectsBadSelectorsAndValues) {
    itimerval set = {{0, 0}, {0, 1000000}}, got{};
    for (uint32_t which : {3u, 0xffffffffu}) {
        setitimer_args s = {which, &set, nullptr};
        EXPECT_EQ(setitimer(&p, &s), EINVAL);
        getitimer_args g = {which, &got};
        EXPECT_EQ(getitimer(&p, &g), EINVAL);
    }
    setitimer_args s = {ITIMER_VIRTUAL, &set, nullptr};
    EXPECT_EQ(setitimer(&p, &s), EINVAL);
    set = {{0, -5}, {1, 0}};  // a bad interval matters only with a value
    EXPECT_EQ(setitimer(&p, &s), EINVAL);
    set = {{0, -5}, {0, 0}};
    EXPECT_EQ(setitimer(&p, &s), 0);
    EXPECT_EQ(stats.p_timer[ITIMER_VIRTUAL].it_interval.tv_usec, 0);
}

TEST_F(TimeCalls, LateRealTimerSignalsOnceAndSkipsMissedExpiries) {
    p.p_realtimer = {{1, 0}, {97, 0}};  // due at uptime 97, now 100
    realitexpire(&p);
    EXPECT_TRUE(pending(p, SIGALRM));
    EXPECT_TRUE(p.p_realtimer.it_value.tv_sec == 101 && p.p_realtimer.it_value.tv_usec == 0);
    ASSERT_NE(p.p_ithandle.callout, nullptr);
    timeval left = {1, 0};
    EXPECT_EQ(p.p_ithandle.callout->c_time, ticks + tvtohz(&left) - 1);

    // Without an interval the timer just stops.
    untimeout(realitexpire, &p, p.p_ithandle);
    p.p_realtimer = {{0, 0}, {99, 0}};
    realitexpire(&p);
    EXPECT_EQ(p.p_realtimer.it_value.tv_sec, 0);
}

TEST_F(TimeCalls, ClockRunsVirtualTimerInUserModeAndProfilingAlways) {
    stats.p_timer[ITIMER_VIRTUAL] = {{0, 0}, {0, 20000}};
    stats.p_timer[ITIMER_PROF] = {{0, 10000}, {0, 10000}};
    hardclock_itimers(&p, false);
    EXPECT_EQ(stats.p_timer[ITIMER_VIRTUAL].it_value.tv_usec, 20000);  // kernel time is not virtual
    EXPECT_TRUE(pending(p, SIGPROF));
    EXPECT_EQ(stats.p_timer[ITIMER_PROF].it_value.tv_usec, 10000);  // reloaded
    hardclock_itimers(&p, true);
    hardclock_itimers(&p, true);
    EXPECT_TRUE(pending(p, SIGVTALRM));
    EXPECT_EQ(stats.p_timer[ITIMER_VIRTUAL].it_value.tv_usec, 0);
}

}  // namespace
}  // namespace rk
