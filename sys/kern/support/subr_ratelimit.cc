// Token-bucket rate limiter.
#include "kern/support/ratelimit.h"
#include "kern/time/time.h"

namespace rk {

constexpr uint64_t kU64Max = ~uint64_t(0);
constexpr uint64_t kEventCost = 1000;

// Milliseconds from last to now, where a second counts as 2^20 microseconds. The sum is kept
// in 64 bits: packed into 32 it would wrap after 4096 quiet seconds and refill nothing. A
// clock stepped backwards gives 0.
static uint32_t elapsed_ms(const crv_ratelimit_cookie* c, const timeval& now) {
    int64_t sec = int64_t(uint32_t(now.tv_sec)) - c->rl_last_sec;
    int64_t usec = int64_t(now.tv_usec) - c->rl_last_usec;
    if (usec < 0) {
        usec += 1000000;
        sec--;
    }
    if (sec < 0) return 0;
    uint64_t ms = ((uint64_t(sec) << 20) | uint64_t(usec)) / 1000;
    return ms > 0xffffffffu ? 0xffffffffu : uint32_t(ms);
}

static uint64_t add_sat(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

int crv_ratelimit_throttle_allows(crv_ratelimit_cookie* c) {
    timeval now;
    microtime(&now);
    uint32_t ms = elapsed_ms(c, now);

    if (c->rl_threshold != 0) {
        c->rl_counter = add_sat(c->rl_counter, kEventCost);
        uint64_t decay = uint64_t(ms) * c->rl_decay;
        c->rl_counter = c->rl_counter < decay ? 0 : c->rl_counter - decay;
    }

    bool first = c->rl_last_sec == 0 && c->rl_last_usec == 0;
    c->rl_last_sec = uint32_t(now.tv_sec);
    c->rl_last_usec = uint32_t(now.tv_usec);
    if (!first) {
        c->rl_tokens = add_sat(c->rl_tokens, uint64_t(ms) * c->rl_refill);
        if (c->rl_tokens > c->rl_cap) c->rl_tokens = c->rl_cap;
        if (c->rl_cap != 0) {
            if (c->rl_tokens < kEventCost) return 0;
            c->rl_tokens -= kEventCost;
        }
    }

    if (c->rl_threshold != 0) return c->rl_counter > c->rl_threshold ? 1 : 0;
    return 1;
}

}  // namespace rk
