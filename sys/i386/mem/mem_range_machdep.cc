// The processor below the range drivers: the model-specific registers, the cache controls
// the register writes need, and the start-up record that picks the driver for this processor.
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/cpu/identcpu.h"
#include "i386/mem/mem_range.h"
#include "kern/kernel.h"

namespace rk {

constexpr uint32_t CR0_NW = 0x20000000, CR0_CD = 0x40000000;
constexpr uint32_t CR4_PGE = 0x80;

uint64_t mtrr_rdmsr(uint32_t msr) {
    uint32_t lo, hi;
    __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

void mtrr_wrmsr(uint32_t msr, uint64_t value) {
    __asm__ volatile("wrmsr" : : "c"(msr), "a"(static_cast<uint32_t>(value)), "d"(static_cast<uint32_t>(value >> 32))
                     : "memory");
}

uint32_t mtrr_intr_disable() {
    uint32_t flags = read_eflags();
    disable_intr();
    return flags;
}

void mtrr_intr_restore(uint32_t saved) { write_eflags(saved); }

void mtrr_wbinvd() { __asm__ volatile("wbinvd" ::: "memory"); }

uint32_t mtrr_cache_off() {
    uint32_t cr4 = rcr4();
    if ((cr4 & CR4_PGE) != 0) load_cr4(cr4 & ~CR4_PGE);
    load_cr0((rcr0() | CR0_CD) & ~CR0_NW);
    mtrr_wbinvd();
    return cr4;
}

void mtrr_cache_on(uint32_t saved_cr4) {
    load_cr0(rcr0() & ~(CR0_CD | CR0_NW));
    load_cr4(saved_cr4);
}

static void i686_mem_drvinit(void*) {
    if (i686_mem_applies(cpu_feature, cpu_id, cpu_vendor)) mem_range_sc.mr_op = &i686_mrops;
}
SYSINIT(i686memdev, STARTUP_DRIVERS, STARTUP_ORDER_FIRST, i686_mem_drvinit, nullptr);

// A processor that calls itself a K6 but lacks the register (an emulator) gets no driver.
static void k6_mem_drvinit(void*) {
    uint64_t uwccr;
    if (k6_mem_applies(cpu_id, cpu_vendor) && rdmsr_safe(MSR_K6_UWCCR, &uwccr)) mem_range_sc.mr_op = &k6_mrops;
}
SYSINIT(k6memdev, STARTUP_DRIVERS, STARTUP_ORDER_FIRST, k6_mem_drvinit, nullptr);

}  // namespace rk
