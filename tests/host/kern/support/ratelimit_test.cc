// The message rate limiter: bursts, steady traffic, refill and a clock stepped back.
#include <gtest/gtest.h>

#include "host.h"
#include "kern/support/ratelimit.h"
#include "kern/time/time.h"
#include "tc_fixed.h"

namespace rk {
namespace {

class RateLimit : public ::testing::Test {
protected:
    void SetUp() override {
        boottime = {1'700'000'000, 250'000};
        at(100, 0);
    }
    void TearDown() override {
        boottime = {0, 0};
        at(0, 0);
    }
    static void at(int32_t sec, int32_t usec) { testing::tc_fixed_set_uptime({sec, usec}); }
    // Calls in a row at the current time; returns how many were allowed.
    int burst(int calls) {
        int allowed = 0;
        for (int i = 0; i < calls; i++) allowed += crv_ratelimit_throttle_allows(&c);
        return allowed;
    }
    crv_ratelimit_cookie c;
};

TEST_F(RateLimit, FirstCallAllowedThenBurstOfTenAfterQuiet) {
    EXPECT_EQ(crv_ratelimit_throttle_allows(&c), 1);
    EXPECT_EQ(burst(10), 0);
    at(110, 0);
    EXPECT_EQ(burst(10), 10);
    EXPECT_EQ(burst(1), 0);
}

TEST_F(RateLimit, SteadyTrafficGetsAboutOneASecond) {
    int allowed = 0;
    for (int ms = 0; ms < 100'000; ms += 10) {
        at(100 + ms / 1000, (ms % 1000) * 1000);
        allowed += crv_ratelimit_throttle_allows(&c);
    }
    EXPECT_GE(allowed, 100);
    EXPECT_LE(allowed, 102);
}

// Whole seconds count 2^20 microseconds; quiet spells of 4096 s and its multiples once wrapped
// to nothing and refilled no tokens.
TEST_F(RateLimit, LongQuietSpellsRefillTheBucket) {
    struct Gap { int32_t sec, usec; } gaps[] = {{4096, 0}, {8192, 1}, {12288, 500'000}, {100'000, 0}};
    ASSERT_EQ(crv_ratelimit_throttle_allows(&c), 1);
    int32_t now = 100;
    for (const auto& g : gaps) {
        burst(20);
        now += g.sec;
        at(now, g.usec);
        EXPECT_EQ(burst(10), 10) << "after " << g.sec << " s";
        EXPECT_EQ(burst(1), 0) << "after " << g.sec << " s";
        at(now, 0);
    }
}

TEST_F(RateLimit, ClockSteppedBackEarnsNothing) {
    at(5000, 0);
    ASSERT_EQ(crv_ratelimit_throttle_allows(&c), 1);
    at(1400, 0);
    EXPECT_EQ(burst(3), 0);
    at(1402, 0);
    EXPECT_EQ(burst(3), 2);
}

TEST_F(RateLimit, CounterAllowsOnlyAboveThreshold) {
    c.rl_cap = 0;
    c.rl_threshold = 5000;
    // The first call's elapsed time runs from zero and decays the counter away.
    int want[] = {0, 0, 0, 0, 0, 0, 1, 1};
    for (size_t i = 0; i < std::size(want); i++)
        EXPECT_EQ(crv_ratelimit_throttle_allows(&c), want[i]) << "call " << i;
    EXPECT_EQ(c.rl_counter, 7000u);
    at(100, 4'500);  // 4.5 ms of decay
    EXPECT_EQ(crv_ratelimit_throttle_allows(&c), 1);
    EXPECT_EQ(c.rl_counter, 7000u + 1000 - 4);
    at(110, 0);
    EXPECT_EQ(crv_ratelimit_throttle_allows(&c), 0);
    EXPECT_EQ(c.rl_counter, 0u);
}

}  // namespace
}  // namespace rk
