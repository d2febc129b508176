// Timecounters: scaling, switching without stepping back, hardware choice, tvtohz.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "host.h"
#include "i386/intr/spl.h"
#include "kern/time/callout.h"
#include "kern/time/clock.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "kern/time/timetc.h"

namespace rk {
namespace {

// Counters whose count the test sets. Registered once: the ring of available counters keeps them.
struct FakeCounter {
    struct timecounter tc;
    uint32_t count;
};
uint32_t fake_get(struct timecounter* tc) { return static_cast<FakeCounter*>(tc->tc_priv)->count; }

FakeCounter slow, fast;

// 128-bit reference: (hi:lo) / d, bit by bit, the quotient's low 64 bits.
uint64_t wide_div(uint64_t hi, uint64_t lo, uint32_t d) {
    uint64_t q = 0, r = 0;
    for (int i = 127; i >= 0; i--) {
        r = (r << 1) | ((i >= 64 ? hi >> (i - 64) : lo >> i) & 1);
        if (r >= d) {
            r -= d;
            if (i < 64) q |= uint64_t(1) << i;
        }
    }
    return q;
}

// a * b as (hi:lo).
void wide_mul(uint64_t a, uint64_t b, uint64_t* hi, uint64_t* lo) {
    uint64_t a0 = uint32_t(a), a1 = a >> 32, b0 = uint32_t(b), b1 = b >> 32;
    uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    uint64_t mid = (p00 >> 32) + uint32_t(p01) + uint32_t(p10);
    *lo = (mid << 32) | uint32_t(p00);
    *hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
}
std::vector<uint32_t> callout_mem;

void make(FakeCounter& f, const char* name, uint32_t freq) {
    f.tc = {fake_get, nullptr, 0xffffffff, freq, name, &f};
    init_timecounter(&f.tc);
}

class Timecounters : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        make(slow, "slow", 1193182);
        make(fast, "fast", 2596445540u);
        // hardclock steps the callout wheel: give it one.
        vm_offset_t size = callout_tables_layout(0);
        callout_mem.assign(size / 4 + 1, 0);
        callout_tables_layout(ptr_word(callout_mem.data()));
        callout_tables_setup();
        softticks = ticks;
    }
    void SetUp() override { host::console_take(); }
    void TearDown() override {
        curproc = nullptr;
        wdog_countdown = 0;
        stathz = 0;
        profhz = 0;
        cp_time_reset();
    }
    static void cp_time_reset() {
        for (long& c : cp_time) c = 0;
    }
    static void use(FakeCounter& f) { ASSERT_EQ(sysctl_kern_timecounter_hardware(nullptr, 0, f.tc.tc_name), 0); }
    static uint64_t uptime_ns() {
        timespec ts;
        nanouptime(&ts);
        return uint64_t(ts.tv_sec) * 1000000000 + uint32_t(ts.tv_nsec);
    }
    // One clock interrupt, as the clock handler runs it.
    static void tick(const clockframe* frame = nullptr) {
        SplGuard g(splclock);
        hardclock(frame);
    }
};

// Scales against 128-bit arithmetic: ns per count in 32.32 and the time a delta stands for.
TEST_F(Timecounters, ScalesMatchWideReference) {
    for (FakeCounter* f : {&slow, &fast}) {
        uint64_t scale = wide_div(0, uint64_t(1000000000) << 32, f->tc.tc_frequency);
        EXPECT_EQ(tc_scale_nano(&f->tc), scale) << f->tc.tc_name;
        EXPECT_EQ(f->tc.tc_scale_micro, static_cast<uint32_t>(scale / 1000)) << f->tc.tc_name;
        use(*f);
        std::mt19937 rng(7);
        for (int i = 0; i < 200; i++) {
            uint64_t t0 = uptime_ns();
            uint32_t d = rng() % (f->tc.tc_frequency / 100);  // within one tick
            f->count += d;
            uint64_t hi, lo;
            wide_mul(d, 1000000000, &hi, &lo);
            uint64_t want = wide_div(hi, lo, f->tc.tc_frequency);
            uint64_t got = uptime_ns() - t0;
            EXPECT_LE(got > want ? got - want : want - got, 1u) << f->tc.tc_name << " delta " << d;
            tick();
        }
    }
}

TEST_F(Timecounters, ForwardCarriesSecondsAndFeedsCheapReaders) {
    use(slow);
    tick();
    timeval start;
    getmicrouptime(&start);
    for (int i = 0; i < 250; i++) {
        slow.count += 11932;  // 10 ms at 1193182 Hz, to the count
        tick();
    }
    timeval now, cheap;
    microuptime(&now);
    getmicrouptime(&cheap);
    int64_t us = (int64_t(now.tv_sec) - start.tv_sec) * 1000000 + now.tv_usec - start.tv_usec;
    EXPECT_NEAR(us, 2500000, 300) << "250 ticks of 11932 counts";
    EXPECT_TRUE(now.tv_sec == cheap.tv_sec && now.tv_usec == cheap.tv_usec) << "cheap readers at the last tick";
    EXPECT_GE(now.tv_usec, 0);
    EXPECT_LT(now.tv_usec, 1000000);
}

// Switching between counters at random moments never moves uptime backwards.
TEST_F(Timecounters, SwitchingNeverStepsBack) {
    std::mt19937 rng(99);
    uint64_t prev = uptime_ns();
    for (int i = 0; i < 2000; i++) {
        FakeCounter& f = (rng() & 1) ? slow : fast;
        if (rng() % 4 == 0) use(f);
        slow.count += rng() % 11000;
        fast.count += rng() % 20000000;
        if (rng() % 3 == 0) tick();
        uint64_t now = uptime_ns();
        ASSERT_GE(now, prev) << "step " << i;
        timeval tv;
        microuptime(&tv);
        ASSERT_LE(uint64_t(tv.tv_sec) * 1000000 + tv.tv_usec, now / 1000 + 1) << "microseconds ahead of nanoseconds";
        prev = now;
    }
}

TEST_F(Timecounters, HardwareByNameAndSettingTheTime) {
    use(fast);
    char name[32];
    EXPECT_EQ(sysctl_kern_timecounter_hardware(nullptr, 0, "nonesuch"), EINVAL);
    ASSERT_EQ(sysctl_kern_timecounter_hardware(name, sizeof name, nullptr), 0);
    EXPECT_STREQ(name, "fast");

    timespec ts = {1052204889, 500000000};
    set_timecounter(&ts);
    timespec now;
    nanotime(&now);
    EXPECT_EQ(now.tv_sec, ts.tv_sec);
    EXPECT_NEAR(now.tv_nsec, ts.tv_nsec, 1000);
    EXPECT_EQ(time_second, ts.tv_sec);
    timeval cheap;
    getmicrotime(&cheap);
    EXPECT_EQ(cheap.tv_sec, ts.tv_sec);
    boottime = {0, 0};
}

TEST(Tvtohz, Table) {
    struct { int32_t sec, usec; int ticks; } cases[] = {
        {0, 0, 1}, {0, 1, 2}, {1, 0, 101}, {-1, 0, 1}, {3000, 0, 300001}, {0, -1, 1},
        {1, -500000, 51}, {2147, 999999, 214801}, {2148, 0, 214801}, {0x7fffffff, 0, 0x7fffffff},
        {21474836, 999999, 0x7fffffff}, {21474835, 0, 2147483501},
    };
    for (auto c : cases) {
        timeval tv = {c.sec, c.usec};
        EXPECT_EQ(tvtohz(&tv), c.ticks) << c.sec << "." << c.usec;
    }
}

// The watchdog counts statistics ticks; without a statistics clock, hardclock ticks.
TEST_F(Timecounters, SoftWatchdog) {
    stathz = 128;
    psdiv = pscnt = 1;
    wdog_arm(60);
    EXPECT_EQ(wdog_countdown, 7680);
    for (int i = 1; i < 7680; i++) statclock(nullptr);
    EXPECT_EQ(wdog_countdown, 1);
    EXPECT_PANIC(statclock(nullptr), "Loss of soft watchdog");

    wdog_arm(0);
    for (int i = 0; i < 10000; i++) statclock(nullptr);
    EXPECT_EQ(wdog_countdown, 0) << "disarmed never fires";

    stathz = 0;
    wdog_arm(1);
    EXPECT_EQ(wdog_countdown, 100) << "armed in hardclock ticks";
    for (int i = 1; i < 100; i++) tick();
    EXPECT_PANIC(tick(), "Loss of soft watchdog");
}

// While a process profiles, statistics count once every psratio interrupts.
TEST_F(Timecounters, ProfilingDividesStatisticsTicks) {
    stathz = 128;
    profhz = 0;
    initclocks(nullptr);
    EXPECT_EQ(profhz, 128) << "profhz defaults to stathz";
    profhz = 1024;
    psratio = profhz / stathz;
    proc p{};
    curproc = &p;
    startprofclock(&p);
    EXPECT_TRUE(p.p_flag & P_PROFILING);
    EXPECT_EQ(psdiv, 8);
    trapframe user{};
    user.tf_cs = 0x1f;
    for (int i = 0; i < 64; i++) statclock(&user);
    EXPECT_EQ(cp_time[CP_USER], 8);
    stopprofclock(&p);
    EXPECT_EQ(psdiv, 1);
    for (int i = 0; i < 8; i++) statclock(nullptr);
    EXPECT_EQ(cp_time[CP_SYS], 8) << "kernel ticks of a running process";
}

}  // namespace
}  // namespace rk

namespace rk {
namespace {

void* bad_user_address;

TEST(Getsystimes, CopiesOutOrFails) {
    getsystimes_args none = {nullptr, nullptr};
    EXPECT_EQ(getsystimes(&none), 0);
    timeval up{-1, -1}, boot{-1, -1};
    getsystimes_args both = {&up, &boot};
    EXPECT_EQ(getsystimes(&both), 0);
    EXPECT_GE(up.tv_sec, 0);
    EXPECT_EQ(boot.tv_sec, boottime.tv_sec);

    // A bad uptime pointer fails and leaves the boot time alone.
    bad_user_address = &up;
    host::copy_hook = [](const void*, void* to, size_t, bool out) { return out && to == bad_user_address ? EFAULT : 0; };
    boot = {-1, -1};
    EXPECT_EQ(getsystimes(&both), EFAULT);
    host::copy_hook = nullptr;
    EXPECT_EQ(boot.tv_sec, -1);
}

TEST(Clockrate, StathzFallsBackToHz) {
    clockinfo ci;
    int saved = stathz;
    stathz = 0;
    sysctl_kern_clockrate(&ci);
    EXPECT_EQ(ci.hz, 100);
    EXPECT_EQ(ci.tick, 10000);
    EXPECT_EQ(ci.stathz, 100);
    stathz = saved;
}

}  // namespace
}  // namespace rk
