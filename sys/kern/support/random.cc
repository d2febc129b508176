// Linear congruential generator for timers and other jitter that needs no secrecy.
#include "kern/support/random.h"

namespace rk {

constexpr u_long RANDSEED_INIT = 0x813aff7e;

u_long randseed = RANDSEED_INIT;

static uint32_t next_state() { return randseed = randseed * 797259821u + 1; }

void srandom(u_long seed) { randseed = seed ^ RANDSEED_INIT; }

u_long random() { return next_state() >> 1; }

u_long randlog2(int n) {
    uint32_t x = next_state();
    if (n <= 0) return 0;
    if (n >= 32) return x;
    return x >> (32 - n);
}

// High word of x * n from 16-bit partial products: a value below n without a 64-bit multiply.
u_long randval(u_long n) {
    uint32_t x = next_state();
    uint32_t xh = x >> 16, xl = x & 0xffff, nh = n >> 16, nl = n & 0xffff;
    uint32_t lh = xl * nh, hl = xh * nl;
    uint32_t mid = ((xl * nl) >> 16) + (lh & 0xffff) + (hl & 0xffff);
    return xh * nh + (lh >> 16) + (hl >> 16) + (mid >> 16);
}

}  // namespace rk
