// The kernel's random numbers: an entropy pool fed by device timing (the random devices and
// TCP sequence numbers read it), an RC4 keystream keyed from that pool (arc4random), and a
// linear congruential generator for non-critical jitter (random).
#pragma once

#include "kern/event/select.h"
#include "kern/types.h"

namespace rk {

// ---- entropy pool
constexpr u_int RANDOM_POOLWORDS = 128;
constexpr u_int RANDOM_MAX_ENTROPY = 4096;        // bits
constexpr u_int RANDOM_MAX_UNLIMITED = 32768;     // bytes per extraction
constexpr u_int RANDOM_NIRQ = 16;

struct random_state {
    u_int add_ptr;          // insertion index, 0..127
    u_int entropy_count;    // bits, 0..4096
    u_int input_rotate;     // 0..31
    uint32_t pool[RANDOM_POOLWORDS];
    select_info rsel;       // pollers waiting for entropy
};
extern struct random_state random_state;

// Timing of one entropy source, in ticks.
struct random_timer_state {
    int last_time;
    int last_delta;
};
extern random_timer_state keyboard_timer_state;
extern random_timer_state extract_timer_state;
extern random_timer_state irq_timer_state[RANDOM_NIRQ];

// An interrupt line hooked to feed the pool: the handler it had, and its argument.
using random_intr_handler_t = void (*)(void*);
struct random_softc {
    random_intr_handler_t sc_handler;
    void* sc_arg;
    int sc_intr;
};

void rand_initialize();
void add_keyboard_randomness(u_char scancode);
void add_interrupt_randomness(void* softc);  // installed as the line's handler
void add_timer_randomness(struct random_state* rs, random_timer_state* src, u_int value);
u_int read_random(void* buf, u_int count);            // limited by the entropy count
u_int read_random_unlimited(void* buf, u_int count);  // at most 32768 bytes
int random_poll(dev_t dev, int events, proc* p);

// ---- RC4 keystream
extern u_char arc4_sbox[256];
extern u_char arc4_i, arc4_j;
extern int arc4_numruns;      // calls since the last stir
extern int arc4_initialized;
uint32_t arc4random();

// ---- linear congruential generator
extern u_long randseed;
void srandom(u_long seed);
u_long random();              // 31 bits
u_long randlog2(int n);       // n bits
u_long randval(u_long n);     // 0 .. n - 1

}  // namespace rk
