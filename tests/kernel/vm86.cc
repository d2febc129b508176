// BIOS calls through virtual-8086 mode after boot: INT 12h and INT 15h E820 come back with
// the kernel's address space and task as they were.
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/base/segments.h"
#include "i386/bios/vm86.h"
#include "i386/mem/memsize.h"
#include "i386/pmap/pmap.h"
#include "i386/trap/trap.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "ktest.h"

namespace rk {

static uint16_t str() {
    uint16_t sel;
    __asm__ volatile("str %0" : "=r"(sel));
    return sel;
}

static uint32_t pde0() { return reinterpret_cast<volatile uint32_t*>(PTD_VA)[0]; }

static void vm86_calls();
KSCENARIO(vm86_calls, STARTUP_CPU) { vm86_calls(); }
// Without mode extensions every CLI, STI, PUSHF, POPF, INT and IRET of the BIOS is emulated.
KSCENARIO(vm86_calls_novme, STARTUP_CPU) {
    KCHECK((rcr4() & CR4_VME) == 0, "the processor runs without mode extensions");
    vm86_calls();
}

static void vm86_calls() {
    uint32_t cr3 = rcr3(), slot0 = pde0();
    uint16_t tr = str();

    vm86frame vmf = {};
    KCHECK_EQ(vm86_intcall(0x12, &vmf), 0, "INT 12h completes");
    KCHECK_EQ(vmf.vmf_eax & 0xffff, 639, "QEMU reports 639 KB of base memory");
    KCHECK_EQ(rcr3(), cr3, "CR3 is restored");
    KCHECK_EQ(pde0(), slot0, "directory slot 0 is restored");
    KCHECK_EQ(str(), tr, "the task register is restored");

    // E820 into a page of our own, mapped at vm86 page 2 for the call.
    vm86context ctx = {};
    vm_offset_t buf = vm86_addpage(&ctx, 2, 0);
    u_short sel = 0, off = 0;
    KCHECK_EQ(vm86_getptr(&ctx, buf + 16, &sel, &off), 1, "the buffer has a real-mode address");
    vmf = {};
    vmf.vmf_eax = 0xe820;
    vmf.vmf_edx = SMAP_SIG;
    vmf.vmf_ecx = sizeof(bios_smap);
    vmf.vmf_es = sel;
    vmf.vmf_edi = off;
    KCHECK_EQ(vm86_datacall(0x15, &vmf, &ctx), 0, "INT 15h E820 completes");
    KCHECK_EQ(vmf.vmf_eax, SMAP_SIG, "the BIOS answers with the SMAP signature");
    auto* e = reinterpret_cast<bios_smap*>(buf + 16);
    KCHECK(e->type == SMAP_TYPE_MEMORY && e->base == 0 && e->length == 0x9fc00, "the first record is base memory");
    KCHECK_EQ(pde0(), slot0, "directory slot 0 is restored after a data call");
    KCHECK_EQ(str(), tr, "the task register is restored after a data call");
    free(reinterpret_cast<void*>(buf), M_TEMP);

    KCHECK_EQ(vm86_intcall(256, &vmf), EINVAL, "interrupt 256 is refused");

    // A real-mode program that touches memory outside the call's address space: the page
    // fault ends the call with the trap number, and the kernel's state comes back all the same.
    static const uint8_t faulting[] = {0xb8, 0x00, 0x20, 0x8e, 0xd8, 0xa0, 0x00, 0x00, 0xcf};
    constexpr int kVector = 0xf0;
    constexpr uint32_t kCode = 0xb00;
    auto* ivt = reinterpret_cast<volatile uint32_t*>(KERNBASE);
    uint32_t saved = ivt[kVector];
    memcpy(reinterpret_cast<void*>(KERNBASE + kCode), faulting, sizeof faulting);
    ivt[kVector] = kCode;  // 0000:0b00
    vmf = {};
    KCHECK_EQ(vm86_intcall(kVector, &vmf), T_PAGEFLT << 16, "a page fault in the BIOS program ends the call");
    ivt[kVector] = saved;
    KCHECK(rcr3() == cr3 && pde0() == slot0 && str() == tr, "CR3, slot 0 and the task register survive it");

    // A BIOS function that fails returns its carry flag.
    vmf = {};
    vmf.vmf_eax = 0xff00;
    KCHECK_EQ(vm86_intcall(0x15, &vmf), 1, "an unknown INT 15h function returns carry");
}

// A process with its own TSS (an I/O bitmap, a vm86 state) makes a BIOS call through sysarch:
// it keeps that TSS afterwards, not the common one.
KSCENARIO(vm86_private_tss, STARTUP_CPU) {
    static i386tss own;
    own = common_tss;
    own.tss_ioopt = sizeof own;  // no bitmap: beyond the limit
    segment_descriptor sd;
    soft_segment_descriptor ssd = {reinterpret_cast<uint32_t>(&own), sizeof own - 1, SDT_SYS386TSS, SEL_KPL, 1, 0, 0};
    ssdtosd(&ssd, &sd);
    *tss_gdt = sd;
    ltr(GSEL(GPROC0_SEL, SEL_KPL));
    vm86frame vmf = {};
    KCHECK_EQ(vm86_intcall(0x12, &vmf), 0, "INT 12h completes");
    constexpr uint32_t busy = 1u << 9;
    KCHECK(tss_gdt->lo == sd.lo && (tss_gdt->hi & ~busy) == sd.hi, "the caller's own TSS is back in its slot");
    KCHECK(tss_gdt->hi & busy, "and loaded");
    *tss_gdt = common_tssd;
    ltr(GSEL(GPROC0_SEL, SEL_KPL));
}

}  // namespace rk

namespace rk {

// With the clock interrupts running, BIOS calls are interrupted in virtual-8086 mode and
// resumed there; every call still completes.
KSCENARIO(vm86_ticking, STARTUP_DAEMONS) {
    int start = ticks;
    int bad = 0, calls = 0;
    while (ticks - start < 20 && calls < 200000) {
        vm86frame vmf = {};
        if (vm86_intcall(0x12, &vmf) != 0 || (vmf.vmf_eax & 0xffff) != 639) bad++;
        calls++;
    }
    KCHECK(ticks - start >= 20, "clock ticks arrive while BIOS calls run");
    KCHECK_EQ(bad, 0, "every interrupted call completes with the right answer");
}

}  // namespace rk
