// Rate limiting of repeated events (as a rule, log messages): a token bucket and an optional
// event counter in one static record per call site.
#pragma once

#include "kern/types.h"

namespace rk {

// 64-bit fields sit on 32-bit word boundaries: the record is twelve words.
using ratelimit_u64 = uint64_t __attribute__((aligned(4)));

// The defaults are the ones every call site uses: bursts of up to 10 events, then about
// one event a second; no counter.
struct crv_ratelimit_cookie {
    uint32_t rl_last_sec = 0;       // last call; {0, 0} before the first
    uint32_t rl_last_usec = 0;
    ratelimit_u64 rl_tokens = 0;    // thousandths of an event
    ratelimit_u64 rl_cap = 10000;   // 0: no token bucket
    uint32_t rl_refill = 1;         // tokens per millisecond
    ratelimit_u64 rl_counter = 0;
    ratelimit_u64 rl_threshold = 0; // 0: no counter
    uint32_t rl_decay = 1;          // counter decay per millisecond
};
static_assert(sizeof(crv_ratelimit_cookie) == 48);
static_assert(offsetof(crv_ratelimit_cookie, rl_counter) == 28);

// 1: the event may go out; 0: throttled.
int crv_ratelimit_throttle_allows(crv_ratelimit_cookie* c);

}  // namespace rk
