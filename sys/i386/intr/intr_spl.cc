// Interrupt priority levels: the three words cpl, ipending and idelayed, the level
// functions and splz, which runs what a lowered level no longer masks.
#include "i386/intr/spl.h"
#include "i386/base/trapframe_asm.h"
#include "kern/systm.h"
#include "kern/wait_context.h"

extern "C" {
volatile rk::intrmask_t cpl = 0xffffffffu;  // everything masked until configuration
volatile rk::intrmask_t ipending = 0;
volatile rk::intrmask_t idelayed = 0;
volatile uint32_t netisr = 0;
volatile uint32_t in_pending_ihandler = 0;
volatile uint8_t intr_nesting_level = 0;
volatile int swi_intr = 0;
}

namespace rk {

intrmask_t tty_imask = 0x03ff0000;
intrmask_t bio_imask = 0x03c00000;
intrmask_t net_imask = 0x03fe0000;
intrmask_t cam_imask = 0x03e00000;
intrmask_t soft_imask = 0xffff0000;
intrmask_t softnet_imask = 0x03fc0000;
intrmask_t softtty_imask = 0x03ff0000;
intrmask_t stat_imask = 0x02000000;
intrmask_t safepri = 0;

bool context_may_wait() { return in_pending_ihandler == 0 && intr_nesting_level == 0; }

void swi_null() {}
void swi_vm();
void softclock();

// Hardware lines 0-15 resume through the machine's interrupt stubs.
void hwi_resume(int line);

// imasks[n] for a software interrupt n: n and every higher software interrupt.
intrmask_t imasks[NHWI + NSWI] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x03ff0000, 0x03fe0000, 0x03fc0000, 0x03f80000, 0x03f00000,
    0x03e00000, 0x03c00000, 0x03800000, 0x03000000, 0x02000000,
};

inthand_t ihandlers[NHWI + NSWI] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    swi_null,  // 16 serial input: siopoll once registered
    swi_null,  // 17 forwarding: ipfwdintr once registered
    swi_net,   // 18
    swi_null,  // 19 ipmismatchintr
    swi_null,  // 20 ipoptintr
    swi_null,  // 21
    swi_null,  // 22
    swi_vm,    // 23
    swi_null,  // 24 taskqueue_swi_run once registered
    softclock, // 25
};

static inline intrmask_t raise(intrmask_t m) {
    intrmask_t old = cpl;
    cpl = old | m;
    return old;
}

#ifdef RK_HOST
intrmask_t splbio() { return raise(bio_imask); }
intrmask_t splhigh() { return raise(0xffffffffu); }
#endif
intrmask_t splcam() { return raise(cam_imask); }
intrmask_t splimp() { return raise(net_imask); }
intrmask_t splnet() { return raise(0x03fc0000); }
intrmask_t spltty() { return raise(tty_imask); }
intrmask_t splvm() { return raise(net_imask | bio_imask | cam_imask); }
intrmask_t splstatclock() { return raise(stat_imask); }
intrmask_t splsofttty() { return raise(0x03ff0000); }
intrmask_t splsoftcam() { return raise(0x03e00000); }
intrmask_t splsoftcamnet() { return raise(0x03e00000); }
intrmask_t splsoftcambio() { return raise(0x03c00000); }
intrmask_t splsoftvm() { return raise(0x03800000); }
intrmask_t splsofttq() { return raise(0x03000000); }
intrmask_t splclock() { return raise(0xffffffffu); }
intrmask_t splq(intrmask_t mask) { return raise(mask); }
intrmask_t getcpl() { return cpl; }

intrmask_t splsoftclock() {
    intrmask_t old = cpl;
    cpl = 0x02000000;  // assigned: this may lower the level
    return old;
}

#ifdef RK_HOST
// Host builds: a test hook told of every lowering, so that host tests can run "interrupts"
// at exactly the points where the machine could take them (tests/host/support/spl_intr.h).
namespace host {
extern void (*spl_lowered)(intrmask_t from, intrmask_t to);
}
static inline void lowered(intrmask_t from, intrmask_t to) {
    if (host::spl_lowered != nullptr && (from & ~to) != 0) host::spl_lowered(from, to);
}
#else
static inline void lowered(intrmask_t, intrmask_t) {}
#endif

#ifdef RK_HOST
void splx(intrmask_t level) {
    intrmask_t from = cpl;
    cpl = level;
    lowered(from, level);
    if (ipending & ~level) splz();
}
#endif

void spl0() {
    intrmask_t from = cpl;
    cpl = 0;
    lowered(from, 0);
    if (ipending) splz();
}

// Test-and-clear of one pending bit; false when a nested run took it first.
static bool take_pending(int n) {
    intrmask_t bit = 1u << n;
    intrmask_t old = __atomic_fetch_and(&ipending, ~bit, __ATOMIC_SEQ_CST);
    return (old & bit) != 0;
}

void splz() {
    intrmask_t level = cpl;
    for (;;) {
        intrmask_t ready = ipending & ~level;
        // A line replayed this deep would only be held again: an outer doreti runs it.
        if (intr_nesting_level >= INTR_NESTING_MAX) ready &= ~((1u << NHWI) - 1);
        if (ready == 0) return;
        int n = __builtin_ctz(ready);
        if (!take_pending(n)) continue;
        if (n < NHWI) {
            hwi_resume(n);  // returns here once the line's handler ran
            cpl = level;
            continue;
        }
        cpl = level | imasks[n];
        in_pending_ihandler = in_pending_ihandler + 1;
        int saved = swi_intr;
        swi_intr = n;
        ihandlers[n]();
        swi_intr = saved;
        in_pending_ihandler = in_pending_ihandler - 1;
        cpl = level;
    }
}

static inline void set_bit(volatile intrmask_t* w, int n) { __atomic_fetch_or(w, 1u << n, __ATOMIC_SEQ_CST); }

void setsofttty() { set_bit(&ipending, SWI_TTY); }
void schedsofttty() { set_bit(&idelayed, SWI_TTY); }
void setsoftfwd() { set_bit(&ipending, SWI_FWD); }
void schedsoftfwd() { set_bit(&idelayed, SWI_FWD); }
void setsoftnet() { set_bit(&ipending, SWI_NET); }
void schedsoftnet() { set_bit(&idelayed, SWI_NET); }
void setsoftmismatch() { set_bit(&ipending, SWI_MISMATCH); }
void schedsoftmismatch() { set_bit(&idelayed, SWI_MISMATCH); }
void setsoftopt() { set_bit(&ipending, SWI_OPT); }
void schedsoftopt() { set_bit(&idelayed, SWI_OPT); }
void setsoftcamnet() { set_bit(&ipending, SWI_CAMNET); }
void schedsoftcamnet() { set_bit(&idelayed, SWI_CAMNET); }
void setsoftcambio() { set_bit(&ipending, SWI_CAMBIO); }
void schedsoftcambio() { set_bit(&idelayed, SWI_CAMBIO); }
void setsoftvm() { set_bit(&ipending, SWI_VM); }
void schedsoftvm() { set_bit(&idelayed, SWI_VM); }
void setsofttq() { set_bit(&ipending, SWI_TQ); }
void schedsofttq() { set_bit(&idelayed, SWI_TQ); }
void setsoftclock() { set_bit(&ipending, SWI_CLOCK); }
bool softclockpending() { return (ipending & SWI_MASK(SWI_CLOCK)) != 0; }

void setdelayed() {
    intrmask_t d = __atomic_exchange_n(&idelayed, 0u, __ATOMIC_SEQ_CST);
    __atomic_fetch_or(&ipending, d, __ATOMIC_SEQ_CST);
}

// Network handlers by number.
static void dummynetisr() {}
static netisr_t netisrs[32] = {
    dummynetisr, dummynetisr, dummynetisr, dummynetisr, dummynetisr, dummynetisr, dummynetisr, dummynetisr,
    dummynetisr, dummynetisr, dummynetisr, dummynetisr, dummynetisr, dummynetisr, dummynetisr, dummynetisr,
    dummynetisr, dummynetisr, dummynetisr, dummynetisr, dummynetisr, dummynetisr, dummynetisr, dummynetisr,
    dummynetisr, dummynetisr, dummynetisr, dummynetisr, dummynetisr, dummynetisr, dummynetisr, dummynetisr,
};

int register_netisr(int num, netisr_t handler) {
    if (num < 0 || num > 31) {
        printf("register_netisr: bad isr number: %d\n", num);
        return EINVAL;
    }
    netisrs[num] = handler;
    return 0;
}

int unregister_netisr(int num) {
    if (num < 0 || num > 31) {
        printf("unregister_netisr: bad isr number: %d\n", num);
        return EINVAL;
    }
    netisrs[num] = nullptr;
    return 0;
}

netisr_t netisr_handler(int num) { return num >= 0 && num <= 31 ? netisrs[num] : nullptr; }

void schednetisr(int num) {
    __atomic_fetch_or(&netisr, 1u << num, __ATOMIC_SEQ_CST);
    setsoftnet();
}

void swi_net() {
    while (netisr != 0) {
        int n = __builtin_ctz(netisr);
        uint32_t bit = 1u << n;
        if ((__atomic_fetch_and(&netisr, ~bit, __ATOMIC_SEQ_CST) & bit) == 0) continue;
        // A bit left set for a number unregistered since: nothing to call.
        if (netisrs[n] != nullptr) netisrs[n]();
    }
}

}  // namespace rk
