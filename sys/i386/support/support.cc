// Machine support the compiler and the rest of the kernel expect: memcmp under its C name,
// the halt, the stack-protector segment, the user-memory copies (a bad user address fails
// with EFAULT, never a kernel fault).
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/base/segments.h"
#include "i386/cpu/identcpu.h"
#include "i386/pmap/pmap.h"
#include "i386/pmap/pmap_const.h"
#include "i386/trap/trap.h"
#include "kern/support/stackguard.h"
#include "kern/systm.h"

extern "C" {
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

extern "C" {
int copyinstr_md(const void* uaddr, void* kaddr, size_t maxlen, size_t* done);
}

namespace rk {

int (*copyin_vector)(const void* uaddr, void* kaddr, size_t len) = generic_copyin;
int (*copyout_vector)(const void* kaddr, void* uaddr, size_t len) = generic_copyout;

// A 386 ignores write protection in kernel mode: a copy-on-write page must be faulted in as
// a user write would before the kernel stores into it.
static int prepare_user_write(const void* uaddr, size_t len) {
    if (cpu_class != CPUCLASS_386 || len == 0) return 0;
    vm_offset_t start = trunc_page(reinterpret_cast<vm_offset_t>(uaddr));
    vm_offset_t stop = reinterpret_cast<vm_offset_t>(uaddr) + len;
    if (stop < start || stop > VM_MAXUSER_ADDRESS) return EFAULT;
    for (vm_offset_t va = start; va < stop; va += PAGE_SIZE) {
        const volatile uint32_t* pde = reinterpret_cast<const volatile uint32_t*>(PTD_VA) + (va >> PDRSHIFT);
        const volatile uint32_t* pte = reinterpret_cast<const volatile uint32_t*>(PTmap) + (va >> PAGE_SHIFT);
        constexpr uint32_t need = PG_V | PG_RW | PG_U;
        if ((*pde & PG_V) != 0 && (*pte & need) == need) continue;
        if (trapwrite(va) != 0) return EFAULT;
    }
    return 0;
}

// The FPU mover is not used for user memory: a fault in its loop would leave the kernel
// holding the FPU. The i586 routines are the generic ones.
int i586_copyin(const void* uaddr, void* kaddr, size_t len) { return generic_copyin(uaddr, kaddr, len); }
int i586_copyout(const void* kaddr, void* uaddr, size_t len) { return generic_copyout(kaddr, uaddr, len); }

int copyin(const void* uaddr, void* kaddr, size_t len) { return copyin_vector(uaddr, kaddr, len); }

int copyout(const void* kaddr, void* uaddr, size_t len) {
    if (int error = prepare_user_write(uaddr, len)) return error;
    return copyout_vector(kaddr, uaddr, len);
}

int copyinstr(const void* uaddr, void* kaddr, size_t maxlen, size_t* done) {
    return copyinstr_md(uaddr, kaddr, maxlen, done);
}

}  // namespace rk
