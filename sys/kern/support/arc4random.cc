// RC4 keystream keyed from the entropy pool.
#include "kern/support/random.h"
#include "kern/systm.h"

namespace rk {

u_char arc4_sbox[256];
u_char arc4_i, arc4_j;
int arc4_numruns;
int arc4_initialized;

constexpr int ARC4_MAXRUNS = 64;
// The first bytes after keying a fresh box leak the key; they are never handed out.
constexpr u_int ARC4_DROP = 3072;

static u_char arc4_getbyte() {
    arc4_i++;
    u_char si = arc4_sbox[arc4_i];
    arc4_j += si;
    u_char sj = arc4_sbox[arc4_j];
    arc4_sbox[arc4_i] = sj;
    arc4_sbox[arc4_j] = si;
    return arc4_sbox[u_char(si + sj)];
}

// Keys the box from the pool. With no entropy counted yet the unlimited pool output stands in,
// and the time-stamp counter goes in as well: early in boot the pool may hold nothing that
// differs from one boot to the next.
static void arc4_randomstir() {
    u_char key[256];
    u_int n = read_random(key, sizeof key);
    if (n == 0) n = read_random_unlimited(key, sizeof key);
    for (u_int k = n; k < sizeof key; k++) key[k] = key[k % n];
    uint64_t tsc = __builtin_ia32_rdtsc();
    for (u_int k = 0; k < sizeof tsc; k++) key[k] ^= u_char(tsc >> (8 * k));

    for (u_int k = 0; k < 256; k++) {
        u_char sk = arc4_sbox[k];
        arc4_j += sk + key[k];
        arc4_sbox[k] = arc4_sbox[arc4_j];
        arc4_sbox[arc4_j] = sk;
    }
    bzero(key, sizeof key);
}

static void arc4_init() {
    for (u_int k = 0; k < 256; k++) arc4_sbox[k] = u_char(k);
    arc4_i = arc4_j = 0;
    arc4_randomstir();
    for (u_int k = 0; k < ARC4_DROP; k++) arc4_getbyte();
    arc4_initialized = 1;
}

uint32_t arc4random() {
    if (!arc4_initialized) arc4_init();
    if (++arc4_numruns > ARC4_MAXRUNS) {
        arc4_randomstir();
        arc4_numruns = 0;
    }
    uint32_t r = arc4_getbyte();
    r |= uint32_t(arc4_getbyte()) << 8;
    r |= uint32_t(arc4_getbyte()) << 16;
    r |= uint32_t(arc4_getbyte()) << 24;
    return r;
}

}  // namespace rk
