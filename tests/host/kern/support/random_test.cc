// The random number generators: the congruential one and the entropy pool.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "host.h"
#include "kern/kernel.h"
#include "kern/support/md5.h"
#include "kern/proc/proc.h"
#include "kern/support/random.h"
#include "kern/time/timetc.h"

namespace rk {
namespace {

// ---------------------------------------------------------------- linear congruential

uint32_t lcg(uint32_t s) { return s * 797259821u + 1; }

TEST(Lcg, SeededSequence) {
    srandom(0);
    EXPECT_EQ(random(), (0x813aff7eu * 797259821u + 1) >> 1);
    srandom(12345);
    uint32_t s = 12345 ^ 0x813aff7e;
    for (int i = 0; i < 1000; i++) {
        s = lcg(s);
        ASSERT_EQ(random(), s >> 1);
    }
}

TEST(Lcg, Log2TakesTopBits) {
    struct Case { int n; uint32_t (*want)(uint32_t); } cases[] = {
        {-3, [](uint32_t) { return 0u; }},        {0, [](uint32_t) { return 0u; }},
        {1, [](uint32_t s) { return s >> 31; }},  {13, [](uint32_t s) { return s >> 19; }},
        {31, [](uint32_t s) { return s >> 1; }},  {32, [](uint32_t s) { return s; }},
        {40, [](uint32_t s) { return s; }},
    };
    srandom(7);
    uint32_t s = 7 ^ 0x813aff7e;
    for (const auto& c : cases) {
        s = lcg(s);
        EXPECT_EQ(randlog2(c.n), c.want(s)) << c.n;
    }
}

TEST(Lcg, RandvalIsHighWordOfProduct) {
    const uint32_t ns[] = {0, 1, 2, 10, 0xffff, 0x10000, 0x12345678, 0xffffffff};
    srandom(99);
    uint32_t s = 99 ^ 0x813aff7e;
    for (int round = 0; round < 200; round++)
        for (uint32_t n : ns) {
            s = lcg(s);
            u_long v = randval(n);
            ASSERT_EQ(v, uint32_t((uint64_t(s) * n) >> 32)) << n;
            if (n != 0) ASSERT_LT(v, n);
        }
}

// ---------------------------------------------------------------- entropy pool

uint32_t fixed_count(struct timecounter*) { return 3; }

class Entropy : public ::testing::Test {
protected:
    void SetUp() override {
        saved_tc_ = timecounter;
        fixed_tc_.tc_get_timecount = fixed_count;
        timecounter = &fixed_tc_;
        rand_initialize();
        keyboard_timer_state = extract_timer_state = {0, 0};
        for (auto& t : irq_timer_state) t = {0, 0};
        ticks = 0;
        arc4_initialized = 0;
        arc4_numruns = 0;
    }
    void TearDown() override { timecounter = saved_tc_; }

    struct timecounter* saved_tc_;
    struct timecounter fixed_tc_ {};
};

static uint32_t rotl(uint32_t w, int r) { return r == 0 ? w : (w << r) | (w >> (32 - r)); }

// Two mixes from a known state: the value with the counter in its high half, then ticks;
// the second lands at index 0 and so turns the rotation by 14.
TEST_F(Entropy, TimerEventMixesValueThenTicks) {
    for (u_int k = 0; k < RANDOM_POOLWORDS; k++) random_state.pool[k] = k * 0x01010101u;
    random_state.add_ptr = 2;
    random_state.input_rotate = 30;
    ticks = 0x101;
    uint32_t p[RANDOM_POOLWORDS];
    std::memcpy(p, random_state.pool, sizeof p);

    add_keyboard_randomness(0x12);

    uint32_t w1 = rotl(0x12 ^ (3 << 16), 30) ^ p[100] ^ p[60] ^ p[32] ^ p[10] ^ p[8] ^ p[1];
    p[1] = rotl(w1, 1);
    uint32_t w0 = rotl(0x101, 5) ^ p[99] ^ p[59] ^ p[31] ^ p[9] ^ p[7] ^ p[0];
    p[0] = rotl(w0, 1);
    EXPECT_EQ(random_state.pool[1], p[1]);
    EXPECT_EQ(random_state.pool[0], p[0]);
    EXPECT_EQ(random_state.add_ptr, 0u);
    EXPECT_EQ(random_state.input_rotate, (30 + 7 + 14) % 32u);
    EXPECT_EQ(std::memcmp(random_state.pool + 2, p + 2, sizeof p - 8), 0);
}

// Credit: floor(log2(min(|delta|, |delta2|))) on top of the 2 every event earns.
TEST_F(Entropy, TimingCreditsLogOfSmallerDelta) {
    struct Case { int last_time, last_delta, now; u_int bits; } cases[] = {
        {0, 0, 1000, 9},          // delta 1000, delta2 1000
        {1000, 1000, 1001, 0},    // delta 1
        {1000, 990, 2000, 3},     // delta2 10
        {500, 0, 400, 6},         // delta -100
        {0, 1 << 20, 1 << 20, 0}, // delta2 0
        {0, -(1 << 30), 1 << 30, 30},
    };
    for (const auto& c : cases) {
        random_state.entropy_count = 10;
        keyboard_timer_state = {c.last_time, c.last_delta};
        ticks = c.now;
        add_keyboard_randomness(1);
        EXPECT_EQ(random_state.entropy_count, 12 + c.bits) << c.now << " " << c.last_time;
        EXPECT_EQ(keyboard_timer_state.last_time, c.now);
        EXPECT_EQ(keyboard_timer_state.last_delta, c.now - c.last_time);
    }
    random_state.entropy_count = 4090;
    ticks = ticks + 5000;
    add_keyboard_randomness(1);
    EXPECT_EQ(random_state.entropy_count, RANDOM_MAX_ENTROPY);
}

TEST_F(Entropy, InterruptRunsTheSavedHandlerThenFeedsThePool) {
    static int handled;
    static void* handled_arg;
    int cookie;
    random_softc sc = {[](void* a) { handled++; handled_arg = a; }, &cookie, 5};
    ticks = 64;
    add_interrupt_randomness(&sc);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(handled_arg, &cookie);
    EXPECT_EQ(irq_timer_state[5].last_time, 64);
    EXPECT_EQ(random_state.entropy_count, 2u + 6);
}

TEST_F(Entropy, ReadRandomIsLimitedByTheCount) {
    random_state.entropy_count = 100;
    ticks = 1000;  // the extraction event itself is credited 9 bits
    uint8_t buf[64] = {};
    EXPECT_EQ(read_random(buf, sizeof buf), 12u);
    EXPECT_EQ(random_state.entropy_count, 6u + 9);
    EXPECT_EQ(std::count(buf + 12, buf + 64, 0), 52);
    EXPECT_NE(std::count(buf, buf + 12, 0), 12);

    random_state.entropy_count = 7;
    EXPECT_EQ(read_random(buf, sizeof buf), 0u);
}

TEST_F(Entropy, UnlimitedReadsCapAtOneExtraction) {
    random_state.entropy_count = 4096;
    std::vector<uint8_t> big(40000), again(32768);
    EXPECT_EQ(read_random_unlimited(big.data(), 40000), 32768u);
    EXPECT_EQ(random_state.entropy_count, 0u);
    EXPECT_EQ(read_random_unlimited(again.data(), 32768), 32768u);
    EXPECT_NE(std::memcmp(big.data(), again.data(), 32768), 0);
    // Every 16-byte piece is a fresh hash of a changed pool.
    for (size_t off = 16; off < 32768; off += 16 * 97)
        EXPECT_NE(std::memcmp(big.data(), big.data() + off, 16), 0) << off;
}

// The pool as the extraction should leave it and the bytes it should give, computed apart
// from the kernel: its own mixing and libmd's MD5 block function over a copy of the pool.
struct PoolModel {
    uint32_t pool[RANDOM_POOLWORDS];
    u_int add_ptr, rotate;

    void mix(uint32_t w) {
        constexpr u_int m = RANDOM_POOLWORDS - 1;
        w = rotl(w, static_cast<int>(rotate));
        u_int i = add_ptr = (add_ptr - 1) & m;
        rotate = (rotate + (i != 0 ? 7 : 14)) & 31;
        w ^= pool[(i + 99) & m] ^ pool[(i + 59) & m] ^ pool[(i + 31) & m] ^ pool[(i + 9) & m] ^
             pool[(i + 7) & m] ^ pool[i];
        pool[i] = rotl(w, 1);
    }
    std::vector<uint8_t> extract(u_int count, uint32_t timecount, int now) {
        mix(count ^ (timecount << 16));
        mix(static_cast<uint32_t>(now));
        std::vector<uint8_t> out;
        const auto* bytes = reinterpret_cast<const uint8_t*>(pool);
        while (out.size() < count) {
            uint32_t st[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
            for (size_t off = 0; off < sizeof pool; off += 64) MD5Transform(st, bytes + off);
            for (uint32_t w : st) mix(w);
            MD5Transform(st, bytes);
            const auto* sb = reinterpret_cast<const uint8_t*>(st);
            out.insert(out.end(), sb, sb + std::min<size_t>(16, count - out.size()));
        }
        return out;
    }
};

TEST_F(Entropy, ExtractionMatchesAnIndependentComputation) {
    std::mt19937 rng(77);
    for (auto& w : random_state.pool) w = rng();
    random_state.add_ptr = 37;
    random_state.input_rotate = 11;
    ticks = 4242;
    for (u_int count : {1u, 16u, 37u, 100u}) {
        PoolModel model;
        std::memcpy(model.pool, random_state.pool, sizeof model.pool);
        model.add_ptr = random_state.add_ptr;
        model.rotate = random_state.input_rotate;
        std::vector<uint8_t> want = model.extract(count, 3, ticks);
        std::vector<uint8_t> got(count);
        ASSERT_EQ(read_random_unlimited(got.data(), count), count);
        EXPECT_EQ(got, want) << count;
        EXPECT_EQ(std::memcmp(random_state.pool, model.pool, sizeof model.pool), 0) << count;
        EXPECT_EQ(random_state.add_ptr, model.add_ptr);
        EXPECT_EQ(random_state.input_rotate, model.rotate);
    }
}

TEST_F(Entropy, PollWaitsForEightBits) {
    proc poller{};
    poller.p_pid = 7;
    EXPECT_EQ(random_poll(0, POLLIN | POLLRDNORM | POLLOUT, &poller), POLLOUT);
    EXPECT_NE(random_state.rsel.sel_pid, 0);
    ticks = 100;
    add_keyboard_randomness(0x1c);  // 2 + 6 bits
    EXPECT_EQ(random_state.rsel.sel_pid, 0) << "pollers woken";
    EXPECT_EQ(random_poll(0, POLLIN | POLLRDNORM, &poller), POLLIN | POLLRDNORM);
    EXPECT_EQ(random_poll(0, POLLRDNORM, &poller), POLLRDNORM);
}

// ---------------------------------------------------------------- RC4

using Arc4 = Entropy;

TEST_F(Arc4, KeystreamComesOutLowByteFirst) {
    const char key[] = "Key";
    for (int k = 0; k < 256; k++) arc4_sbox[k] = u_char(k);
    for (int k = 0, j = 0; k < 256; k++) {
        j = (j + arc4_sbox[k] + key[k % 3]) & 255;
        std::swap(arc4_sbox[k], arc4_sbox[j]);
    }
    arc4_i = arc4_j = 0;
    arc4_initialized = 1;
    // RC4("Key") keystream: eb 9f 77 81 b7 34 ca 72
    EXPECT_EQ(arc4random(), 0x81779febu);
    EXPECT_EQ(arc4random(), 0x72ca34b7u);
}

TEST_F(Arc4, FirstUseStirsFromThePool) {
    random_state.entropy_count = 4096;
    arc4random();
    EXPECT_EQ(arc4_initialized, 1);
    EXPECT_LE(random_state.entropy_count, 4096u - 2048 + 2 + 31);
}

// With nothing counted yet, the key still comes from the pool (the unlimited read), never
// from what the key buffer held; and the time-stamp counter separates identical pools.
TEST_F(Arc4, EmptyPoolStillKeysFromPoolAndTimeStampCounter) {
    uint32_t first[2];
    for (uint32_t& out : first) {
        rand_initialize();
        extract_timer_state = {0, 0};
        arc4_initialized = 0;
        arc4_numruns = 0;
        out = arc4random();
        // one extraction event, then an unlimited read of 256 bytes: 2 + 2 + 16 * 4 mixes
        EXPECT_EQ(random_state.add_ptr, (128u - 68) % 128);
    }
    EXPECT_NE(first[0], first[1]);
}

TEST_F(Arc4, SixtyFifthCallStirsAgain) {
    arc4random();
    ASSERT_EQ(arc4_numruns, 1);
    random_state.entropy_count = 4096;
    for (int call = 2; call <= 64; call++) arc4random();
    EXPECT_EQ(random_state.entropy_count, 4096u);
    EXPECT_EQ(arc4_numruns, 64);
    arc4random();
    EXPECT_EQ(arc4_numruns, 0);
    EXPECT_LT(random_state.entropy_count, 4096u - 2000);
}

}  // namespace
}  // namespace rk
