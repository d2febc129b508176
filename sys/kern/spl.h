// Interrupt priority levels as machine-independent code uses them: raising and lowering the
// level (with SplGuard), requesting software interrupts, the software-interrupt and network
// handler tables. The class masks, the pending words and doreti are the machine's (i386/intr/spl.h).
#pragma once

#include "kern/systm.h"
#include "kern/types.h"

namespace rk {

// Bits 0-15 of a level are the interrupt lines, bits 16-25 these software interrupts.
enum : int {
    SWI_TTY = 16, SWI_FWD = 17, SWI_NET = 18, SWI_MISMATCH = 19, SWI_OPT = 20,
    SWI_CAMNET = 21, SWI_CAMBIO = 22, SWI_VM = 23, SWI_TQ = 24, SWI_CLOCK = 25,
    NSWI = 10, NHWI = 16,
};

constexpr intrmask_t SWI_MASK(int n) { return 1u << n; }

using inthand_t = void (*)();
extern "C" {
// Non-zero while splz runs a software interrupt in the context of whoever lowered the level.
extern volatile uint32_t in_pending_ihandler;
extern inthand_t ihandlers[NHWI + NSWI];  // read by doreti
// The software interrupt whose handler runs; saved and restored around nested runs, so a
// handler shared through swi_generic learns its number.
extern volatile int swi_intr;
// How deeply interrupt handlers are nested (statistics charge interrupt time above 1).
extern volatile uint8_t intr_nesting_level;
}
extern intrmask_t safepri;  // the level sleeps use while the system is cold

#ifdef RK_HOST
intrmask_t splbio();
intrmask_t splhigh();
void splx(intrmask_t level);
#endif
intrmask_t splcam();
intrmask_t splimp();
intrmask_t splnet();
intrmask_t spltty();
intrmask_t splvm();
intrmask_t splstatclock();
intrmask_t splsofttty();
intrmask_t splsoftcam();
intrmask_t splsoftcamnet();
intrmask_t splsoftcambio();
intrmask_t splsoftvm();
intrmask_t splsofttq();
intrmask_t splsoftclock();
intrmask_t splclock();
intrmask_t splq(intrmask_t mask);
void spl0();
void splz();
intrmask_t getcpl();

#ifndef RK_HOST
// Inline in the kernel, as every buffer and vnode list change takes them (the host's test hook
// keeps them calls); the barrier keeps guarded stores inside, as a call did (i386/intr/spl.h).
extern "C" volatile intrmask_t cpl, ipending;
extern intrmask_t bio_imask;
inline void spl_fence() { __asm__ __volatile__("" ::: "memory"); }
inline intrmask_t splbio() {
    intrmask_t old = cpl;
    cpl = old | bio_imask;
    spl_fence();
    return old;
}
inline intrmask_t splhigh() {
    intrmask_t old = cpl;
    cpl = 0xffffffffu;
    spl_fence();
    return old;
}
inline void splx(intrmask_t level) {
    spl_fence();
    cpl = level;
    if (ipending & ~level) splz();
}
#endif

// Make a software interrupt pending now, or at the next clock tick.
void setsofttty();   void schedsofttty();
void setsoftfwd();   void schedsoftfwd();
void setsoftnet();   void schedsoftnet();
void setsoftmismatch(); void schedsoftmismatch();
void setsoftopt();   void schedsoftopt();
void setsoftcamnet(); void schedsoftcamnet();
void setsoftcambio(); void schedsoftcambio();
void setsoftvm();    void schedsoftvm();
void setsofttq();    void schedsofttq();
void setsoftclock();
bool softclockpending();
void setdelayed();

// Network software-interrupt handlers by number (run by swi_net).
using netisr_t = void (*)();
constexpr int NETISR_TNP = 1, NETISR_IP = 2, NETISR_ARP = 5;
[[nodiscard]] int register_netisr(int num, netisr_t handler);
[[nodiscard]] int unregister_netisr(int num);
netisr_t netisr_handler(int num);  // null for a bad or unregistered number
void schednetisr(int num);  // set the bit in netisr and request swi_net
void swi_net();
void swi_null();
void swi_generic();

// Raises the level for the guard's scope, by a level function or by a mask (splq); the
// previous level comes back on exit.
class SplGuard {
public:
    explicit SplGuard(intrmask_t (*raise)()) : saved_(raise()) {}
    explicit SplGuard(intrmask_t mask) : saved_(splq(mask)) {}
    ~SplGuard() { splx(saved_); }
    SplGuard(const SplGuard&) = delete;
    SplGuard& operator=(const SplGuard&) = delete;
    intrmask_t saved() const { return saved_; }

    // Runs fn at the level the guard found, then raises again: what a callback may do
    // (sleep, take interrupts) is the caller's business, not the guarded section's.
    template <typename F>
    void lowered(F&& fn) const {
        intrmask_t held = getcpl();
        splx(saved_);
        fn();
        splx(held);
    }

private:
    intrmask_t saved_;
};

// True when the level already blocks everything `level` would add (raising is then a no-op).
inline bool spl_held(intrmask_t (*level)()) {
    intrmask_t before = level();
    bool held = getcpl() == before;
    if (!held) splx(before);
    return held;
}

// At the entry of a function documented as called at a level, e.g. SPL_ASSERT(splimp).
#define SPL_ASSERT(level) RK_ASSERT(::rk::spl_held(level), "%s: not called at %s", __func__, #level)

}  // namespace rk
