// The entropy pool: device timing mixed into 128 words, read out through MD5 with an estimate
// of how many bits of it are unguessable.
#include "kern/kernel.h"
#include "kern/support/md5.h"
#include "kern/support/random.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "kern/time/timetc.h"

namespace rk {

struct random_state random_state;
random_timer_state keyboard_timer_state;
random_timer_state extract_timer_state;
random_timer_state irq_timer_state[RANDOM_NIRQ];

static constexpr uint32_t rotl(uint32_t w, u_int r) { return (w << r) | (w >> ((32 - r) & 31)); }

static void pool_mix_word(struct random_state* rs, uint32_t w) {
    constexpr u_int mask = RANDOM_POOLWORDS - 1;
    w = rotl(w, rs->input_rotate);
    u_int i = rs->add_ptr = (rs->add_ptr - 1) & mask;
    rs->input_rotate = (rs->input_rotate + (i != 0 ? 7 : 14)) & 31;
    uint32_t* p = rs->pool;
    w ^= p[(i + 99) & mask] ^ p[(i + 59) & mask] ^ p[(i + 31) & mask] ^ p[(i + 9) & mask] ^
         p[(i + 7) & mask] ^ p[i];
    p[i] = rotl(w, 1);
}

static u_int uabs(int v) { return v < 0 ? 0u - u_int(v) : u_int(v); }

void add_timer_randomness(struct random_state* rs, random_timer_state* src, u_int value) {
    value ^= timecounter->tc_get_timecount(timecounter) << 16;
    rs->entropy_count += 2;
    int now = ticks;
    pool_mix_word(rs, value);
    pool_mix_word(rs, u_int(now));

    int delta = int(u_int(now) - u_int(src->last_time));
    int delta2 = int(u_int(delta) - u_int(src->last_delta));
    src->last_time = now;
    src->last_delta = delta;
    u_int m = min(uabs(delta), uabs(delta2));
    u_int bits = m > 1 ? 31 - __builtin_clz(m) : 0;

    rs->entropy_count = min(rs->entropy_count + bits, RANDOM_MAX_ENTROPY);
    if (rs->entropy_count >= 8) selwakeup(&rs->rsel);
}

void rand_initialize() { bzero(&random_state, sizeof random_state); }

void add_keyboard_randomness(u_char scancode) {
    add_timer_randomness(&random_state, &keyboard_timer_state, scancode);
}

void add_interrupt_randomness(void* softc) {
    auto* sc = static_cast<random_softc*>(softc);
    sc->sc_handler(sc->sc_arg);
    add_timer_randomness(&random_state, &irq_timer_state[sc->sc_intr], u_int(sc->sc_intr));
}

static u_int extract_entropy(struct random_state* rs, u_char* buf, u_int count) {
    static constexpr uint32_t md5_iv[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

    add_timer_randomness(rs, &extract_timer_state, count);
    rs->entropy_count = min(rs->entropy_count, RANDOM_MAX_ENTROPY);
    count = min(count, RANDOM_MAX_UNLIMITED);
    rs->entropy_count = 8 * count > rs->entropy_count ? 0 : rs->entropy_count - 8 * count;

    auto* pool = reinterpret_cast<const uint8_t*>(rs->pool);
    uint32_t st[4];
    for (u_int done = 0; done < count; done += sizeof st) {
        memcpy(st, md5_iv, sizeof st);
        for (u_int off = 0; off < sizeof rs->pool; off += MD5_BLOCK_LENGTH)
            md5_transform(st, pool + off);
        for (uint32_t w : st) pool_mix_word(rs, w);
        md5_transform(st, pool);
        memcpy(buf + done, st, min<u_int>(sizeof st, count - done));
    }
    bzero(st, sizeof st);
    return count;
}

u_int read_random(void* buf, u_int count) {
    count = min(count, random_state.entropy_count / 8);
    return extract_entropy(&random_state, static_cast<u_char*>(buf), count);
}

u_int read_random_unlimited(void* buf, u_int count) {
    return extract_entropy(&random_state, static_cast<u_char*>(buf), count);
}

int random_poll(dev_t, int events, proc* p) {
    SplGuard s(splhigh);
    int revents = 0;
    if (events & (POLLIN | POLLRDNORM)) {
        if (random_state.entropy_count >= 8) revents |= events & (POLLIN | POLLRDNORM);
        else selrecord(p, &random_state.rsel);
    }
    revents |= events & POLLOUT;
    return revents;
}

}  // namespace rk
