// Machine support the compiler and the rest of the kernel expect: the C names of the
// block routines, the halt, the stack-protector segment.
#include "i386/cpufunc.h"
#include "i386/segments.h"
#include "kern/stackguard.h"
#include "kern/systm.h"

extern "C" {
void* memcpy(void* d, const void* s, size_t n) { return rk::memcpy(d, s, n); }
void* memmove(void* d, const void* s, size_t n) { return rk::memmove(d, s, n); }
void* memset(void* d, int c, size_t n) { return rk::memset(d, c, n); }
int memcmp(const void* a, const void* b, size_t n) { return rk::memcmp(a, b, n); }

// Called by stack-protected library code when its canary was overwritten.
[[noreturn]] void __stack_chk_fail_local() { rk::panic("stack overflow detected in library code"); }
[[noreturn]] void __stack_chk_fail() { rk::panic("stack overflow detected in library code"); }

// Test kernels end QEMU when the machine would stop for good; the normal kernel has no hook.
__attribute__((weak)) void ktest_halt() {}
}

namespace rk {

[[noreturn]] void cpu_halt() {
    ktest_halt();
    for (;;) halt();
}

// The canary segment lives in its LDT slot: %gs:0x14 reads canary_area[5].
static uint32_t canary_area[6];
static bool canary_ready;

StackGuardScope::StackGuardScope() {
    if (!canary_ready) {
        canary_area[5] = static_cast<uint32_t>(rdtsc()) | 0x00ff0000u;
        soft_segment_descriptor ssd = {reinterpret_cast<uint32_t>(canary_area),
                                       sizeof canary_area - 1, SDT_MEMRWA, SEL_KPL, 1, 1, 0};
        ssdtosd(&ssd, &ldt[LSTACKGUARD_SEL]);
        canary_ready = true;
    }
    __asm__ volatile("movw %%gs, %0" : "=r"(saved_gs_));
    __asm__ volatile("movw %0, %%gs" : : "r"(LSEL(LSTACKGUARD_SEL, SEL_KPL)));
}

StackGuardScope::~StackGuardScope() { __asm__ volatile("movw %0, %%gs" : : "r"(saved_gs_)); }

}  // namespace rk

namespace rk {

// User-memory copies (stand-in: a plain copy until the fault-recovering versions land).
int copyin(const void* uaddr, void* kaddr, size_t len) {
    bcopy(uaddr, kaddr, len);
    return 0;
}

int copyout(const void* kaddr, void* uaddr, size_t len) {
    bcopy(kaddr, uaddr, len);
    return 0;
}

}  // namespace rk
