// The real-time clock's calendar window and the delay loop's tick arithmetic.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "i386/clock/clock_calc.h"

namespace rk {
namespace {

// Days from 1970-01-01 to y-m-d by the proleptic Gregorian rules (the reference).
int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

rtc_time regs(int year, int mon, int day, int h, int m, int s) {
    return {bin2bcd(s), bin2bcd(m), bin2bcd(h), 0, bin2bcd(day), bin2bcd(mon), bin2bcd(year % 100)};
}

TEST(RtcCalendar, YearsOfTheCenturyWindow) {
    uint32_t secs;
    ASSERT_TRUE(rtc_to_secs(regs(2003, 5, 6, 7, 8, 9), &secs));
    EXPECT_EQ(secs, 1052204889);
    ASSERT_TRUE(rtc_to_secs(regs(1999, 12, 31, 23, 59, 59), &secs));
    EXPECT_EQ(secs, 946684799);
    ASSERT_TRUE(rtc_to_secs(regs(1970, 1, 1, 0, 0, 0), &secs));
    EXPECT_EQ(secs, 0);
    rtc_time bad = regs(2003, 13, 1, 0, 0, 0);
    EXPECT_FALSE(rtc_to_secs(bad, &secs)) << "month 13";
}

// Every day of the RTC's window, 1970 to 2069, with its leap days, both ways.
TEST(RtcCalendar, RoundTripAgainstReference) {
    for (int y = 1970; y <= 2069; y++)
        for (int m = 1; m <= 12; m++) {
            static const int len[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            int days = len[m - 1] + (m == 2 && y % 4 == 0);
            for (int d = 1; d <= days; d++) {
                int64_t want = days_from_civil(y, m, d) * 86400 + 13 * 3600 + 14 * 60 + 15;
                uint32_t secs;
                ASSERT_TRUE(rtc_to_secs(regs(y, m, d, 13, 14, 15), &secs)) << y << "-" << m << "-" << d;
                ASSERT_EQ(secs, want) << y << "-" << m << "-" << d;
                rtc_time back = secs_to_rtc(secs);
                rtc_time r = regs(y, m, d, 13, 14, 15);
                ASSERT_TRUE(back.year == r.year && back.mon == r.mon && back.mday == r.mday && back.hour == r.hour &&
                            back.min == r.min && back.sec == r.sec)
                    << y << "-" << m << "-" << d;
                ASSERT_EQ(back.wday, (days_from_civil(y, m, d) + 4) % 7);
            }
        }
    uint32_t secs;
    ASSERT_TRUE(rtc_to_secs(regs(2036, 3, 1, 0, 0, 0), &secs));
    EXPECT_EQ(secs - 86400, days_from_civil(2036, 2, 29) * 86400);
}

// The window's ends: year byte 0x69 is 2069, 0x70 is 1970, 0x99 is 1999.
TEST(RtcCalendar, WindowEndsIn2069) {
    uint32_t secs;
    ASSERT_TRUE(rtc_to_secs(regs(2069, 12, 31, 23, 59, 59), &secs));
    EXPECT_EQ(secs, static_cast<uint32_t>(days_from_civil(2070, 1, 1) * 86400 - 1));
    rtc_time y99 = regs(1999, 1, 1, 0, 0, 0);
    ASSERT_TRUE(rtc_to_secs(y99, &secs));
    EXPECT_EQ(secs, days_from_civil(1999, 1, 1) * 86400);
    EXPECT_EQ(bcd2bin(0x99), 99);
    EXPECT_EQ(bin2bcd(47), 0x47);
}

TEST(Delay, TicksByTable) {
    struct { int usec; uint32_t ticks; } cases[] = {
        {-5, 0}, {0, 0}, {1, 2}, {100, 120}, {255, 305}, {256, 306}, {1000, 1194}, {1000000, 1193182},
        {0x7fffffff, static_cast<uint32_t>((uint64_t(0x7fffffff) * TIMER_FREQ + 999999) / 1000000)},
    };
    for (auto c : cases) EXPECT_EQ(delay_ticks(c.usec, TIMER_FREQ), c.ticks) << c.usec;
}

// A fake counter 0 of `max` counts per period, read at random moments less than a third of a
// period apart. Each wrap requests IRQ 0; the entry stub may then run (clkintr_pending) and
// the handler later. The extended count must equal the true count at every read: a wrap is
// never lost and never counted twice, whether a read or the interrupt sees it first.
TEST(I8254Wrap, EveryWrapCountedOnce) {
    const uint32_t max = 11932;
    enum Stage { DONE, REQUESTED, STUB };
    std::mt19937 rng(1234);
    for (int run = 0; run < 50; run++) {
        i8254_tc_state s{};
        uint64_t now = 0;
        Stage stage = DONE;
        for (int step = 0; step < 4000; step++) {
            uint64_t before = now / max;
            now += rng() % (max / 3);
            if (now / max != before) {
                if (stage != DONE) i8254_clock_tick(s, max);  // the previous interrupt's handler
                stage = REQUESTED;
            }
            // The interrupt moves on by a random amount before the read.
            for (int k = static_cast<int>(rng() % 3); k > 0 && stage != DONE; k--) {
                if (stage == REQUESTED) {
                    stage = STUB;
                } else {
                    i8254_clock_tick(s, max);
                    stage = DONE;
                }
            }
            uint32_t count = static_cast<uint32_t>(now % max);
            uint32_t got = i8254_fold(s, count, max, stage == STUB, stage == REQUESTED, rng() % 2 == 0);
            ASSERT_EQ(got, static_cast<uint32_t>(now)) << "run " << run << " step " << step << " stage " << stage;
        }
    }
}


// A guest polling counter 0 and the TSC while its host deschedules it now and then: a poll
// costs about 3 us; before a poll, with probability `p_gap`, the guest loses gap_min..gap_max
// microseconds.
struct DescheduledGuest {
    static constexpr double TSC_HZ = 2.096e9;
    static constexpr uint32_t MAX_COUNT = 11932;  // 100 Hz
    double p_gap;
    int gap_min_us, gap_max_us;
    std::mt19937 rng{7};
    double now_s = 0.123;

    static bool poll(void* arg, uint32_t* counter, uint64_t* tsc) {
        auto* g = static_cast<DescheduledGuest*>(arg);
        std::uniform_real_distribution<double> u(0, 1);
        g->now_s += (2 + 2 * u(g->rng)) * 1e-6;
        if (u(g->rng) < g->p_gap)
            g->now_s += std::uniform_int_distribution<int>(g->gap_min_us, g->gap_max_us)(g->rng) * 1e-6;
        auto ticks = static_cast<uint64_t>(g->now_s * TIMER_FREQ);
        *counter = MAX_COUNT - static_cast<uint32_t>(ticks % MAX_COUNT);
        *tsc = static_cast<uint64_t>(g->now_s * TSC_HZ);
        return true;
    }
};

// Long gaps hide reloads of counter 0: a calibration across them counts too few ticks and
// finds a TSC far too fast. Short windows drop what may hide one; the result is right or 0.
TEST(TscCalibration, DescheduledGuestsGetTheTrueFrequencyOrNone) {
    const struct {
        const char* what;
        double p_gap;
        int gap_min_us, gap_max_us;
        bool found;
    } cases[] = {
        {"never descheduled", 0, 0, 0, true},
        {"short gaps, no reload hidden", 0.002, 500, 3000, true},
        {"a gap hiding one reload in most windows", 0.001, 10100, 12000, true},
        {"gaps of up to 60 ms", 0.0005, 1000, 60000, true},
        {"descheduled at every poll", 1.0, 15000, 40000, false},
    };
    for (const auto& c : cases) {
        DescheduledGuest g{c.p_gap, c.gap_min_us, c.gap_max_us};
        int kept = -1;
        double start = g.now_s;
        uint32_t hz = tsc_calibrate(DescheduledGuest::poll, &g, DescheduledGuest::MAX_COUNT, TIMER_FREQ, &kept);
        if (!c.found) {
            EXPECT_EQ(hz, 0u) << c.what;
            EXPECT_EQ(kept, 0) << c.what;
            continue;
        }
        EXPECT_NEAR(hz, DescheduledGuest::TSC_HZ, DescheduledGuest::TSC_HZ / 1000) << c.what;
        EXPECT_GE(kept, TSC_CAL_KEEP) << c.what;
        if (c.p_gap == 0) {
            EXPECT_EQ(kept, TSC_CAL_QUORUM) << "a steady guest stops at the first three windows";
            EXPECT_LT(g.now_s - start, 0.016) << "a poll of 3 us: three windows of 5 ms";
        }
        EXPECT_LT(g.now_s - start, 1.0) << c.what << ": calibration takes under a second, gaps included";
    }
}

// A guest whose polls take 40 ns (QEMU counting instructions): the counter steps every 838 ns,
// and where the first poll falls within a tick must not show in the result.
struct FastGuest {
    static constexpr double TSC_HZ = 1e9;
    static constexpr uint32_t MAX_COUNT = 11932;
    double now_s;
    double skip_at = -1, skip_s = 0;  // one deschedule of skip_s once the guest passes skip_at
    static bool poll(void* arg, uint32_t* counter, uint64_t* tsc) {
        auto* g = static_cast<FastGuest*>(arg);
        g->now_s += 40e-9;
        if (g->skip_at >= 0 && g->now_s >= g->skip_at) {
            g->now_s += g->skip_s;
            g->skip_at = -1;
        }
        auto ticks = static_cast<uint64_t>(g->now_s * TIMER_FREQ);
        *counter = MAX_COUNT - static_cast<uint32_t>(ticks % MAX_COUNT);
        *tsc = static_cast<uint64_t>(g->now_s * TSC_HZ);
        return true;
    }
};

TEST(TscCalibration, WindowsStartAtAStepOfTheCounter) {
    std::mt19937 rng{11};
    std::uniform_real_distribution<double> phase(0, 1.0 / TIMER_FREQ);
    for (int i = 0; i < 24; i++) {
        FastGuest g{0.02 + phase(rng)};
        double start = g.now_s;
        uint32_t hz = tsc_calibrate(FastGuest::poll, &g, FastGuest::MAX_COUNT, TIMER_FREQ, nullptr);
        // A window begun anywhere within a tick could be a tick, 670 ppm of 1.25 ms, off.
        ASSERT_NEAR(hz, FastGuest::TSC_HZ, FastGuest::TSC_HZ * 80e-6) << "start phase " << i;
        ASSERT_LT(g.now_s - start, 0.0045) << "a poll of 40 ns: three windows of 1.25 ms";
    }
}

// The refinement over tens of milliseconds: exact to a few ppm however many reloads the guest
// missed while descheduled, and refused where the rough value cannot count the periods.
TEST(TscCalibration, RefinedOverALongSpan) {
    constexpr double F = FastGuest::TSC_HZ;
    constexpr uint32_t MAX = FastGuest::MAX_COUNT;
    const struct {
        const char* what;
        double span_s, skip_s;
        double rough_ppm;  // the rough value's error
        bool refined;
    } cases[] = {
        {"60 ms, steady", 0.060, 0, 300, true},
        {"60 ms, 35 ms of it descheduled (three reloads missed)", 0.060, 0.035, -300, true},
        {"60 ms from a rough value 1/300 off", 0.060, 0, 3333, true},
        {"a rough value 1/100 off is refused", 0.060, 0, 10000, false},
        {"500 ms at 1/300 still counts the periods", 0.5, 0.2, 3333, true},
        {"2 s is too long to count periods by a rough value", 2.0, 0, 300, false},
    };
    for (const auto& c : cases) {
        FastGuest g{0.02};
        tsc_mark a, b;
        ASSERT_TRUE(tsc_edge(FastGuest::poll, &g, &a));
        EXPECT_LE(a.width, 80u) << "two polls";
        g.skip_at = g.now_s + c.span_s / 3;
        g.skip_s = c.skip_s;
        g.now_s += c.span_s - c.skip_s;
        ASSERT_TRUE(tsc_edge(FastGuest::poll, &g, &b));
        auto rough = static_cast<uint32_t>(F * (1 + c.rough_ppm * 1e-6));
        uint32_t hz = tsc_refine(a, b, rough, MAX, TIMER_FREQ);
        if (!c.refined) {
            EXPECT_EQ(hz, 0u) << c.what;
            continue;
        }
        EXPECT_NEAR(hz, F, F * 5e-6) << c.what;
    }
    // A mark taken across a long gap does not bound the step it saw.
    tsc_mark a{1000, 50, 6000}, b{1000 + 60839000, 30000, 5000};  // 6 periods and 1000 ticks
    EXPECT_EQ(tsc_refine(a, b, 1000000000, MAX, TIMER_FREQ), 0u);
    b.width = 50;
    EXPECT_NE(tsc_refine(a, b, 1000000000, MAX, TIMER_FREQ), 0u);
}

TEST(TscCalibration, AgreementAroundTheMedian) {
    constexpr uint32_t F = 1000000000;
    const struct {
        std::vector<uint32_t> hz;
        uint32_t want;
    } cases[] = {
        {{F, F, F, F, F}, F},
        {{2 * F, F, F / 3, F + F / 1000, F - F / 1000}, F},  // two strays, three within 1/256
        {{F, 2 * F, 3 * F, 4 * F, 5 * F}, 0},                  // no two agree
        {{F, F, 3 * F, 3 * F, 4 * F}, 0},                      // the median has one companion
        {{}, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> hz = c.hz;
        EXPECT_EQ(tsc_agreed_hz(hz.data(), static_cast<int>(hz.size()), TSC_CAL_QUORUM), c.want);
    }
}

// A window spanning a reload the polls did not see: thrown away, not believed.
TEST(TscCalibration, WindowWithAHiddenReloadIsDropped) {
    constexpr uint32_t MAX = 11932;
    tsc_window w;
    tsc_window_begin(w, 6000, 0);
    tsc_window_poll(w, 5990, 17600, MAX);  // 10 ticks: ordinary
    // The counter moved 100 ticks as read, but the TSC says a whole period and more went by.
    tsc_window_poll(w, 5890, 17600 + 21000000, MAX);
    EXPECT_EQ(tsc_window_hz(w, TIMER_FREQ), 0u);
    tsc_window_begin(w, 6000, 0);
    for (uint32_t c = 5990; c >= 10; c -= 10) tsc_window_poll(w, c, uint64_t(6000 - c) * 1757, MAX);
    EXPECT_NEAR(tsc_window_hz(w, TIMER_FREQ), 1757.0 * TIMER_FREQ, 1757.0 * TIMER_FREQ / 1000);
}

}  // namespace
}  // namespace rk
