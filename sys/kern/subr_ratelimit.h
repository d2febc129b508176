// Log rate limiter: a token bucket per call site gating repeated log messages.
#pragma once

#include "kern/types.h"

namespace rk {

// One static record per call site (twelve 32-bit words).
struct crv_ratelimit_cookie {
    uint32_t last_sec;
    uint32_t last_usec;
    uint64_t tokens;       // thousandths of an event
    uint64_t cap;          // 0: no token bucket
    uint32_t refill;       // tokens per millisecond
    uint64_t counter;
    uint64_t threshold;    // 0: no counter
    uint32_t decay;        // counter decay per millisecond
};
static_assert(sizeof(crv_ratelimit_cookie) == 48);

// The initial values every call site uses: a burst of 10 events, then about one a second.
#define CRV_RATELIMIT_COOKIE_INIT {0, 0, 0, 10000, 1, 0, 0, 1}

// 1: the event may go out; 0: throttled.
int crv_ratelimit_throttle_allows(crv_ratelimit_cookie* c);

}  // namespace rk
