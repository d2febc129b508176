// Lazy FPU hand-over: CR0's TS bit is set whenever the FPU does not hold the running
// process's state, so its first FPU instruction traps to npxdna, which loads it. One
// processor; the owner changes only here and in the kernel's FPU block routines.
#include "i386/base/cpufunc.h"
#include "i386/base/frame.h"
#include "i386/base/segments.h"
#include "i386/intr/icu.h"
#include "i386/npx/npx.h"
#include "i386/npx/npx_asm.h"
#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"
#include "kern/systm.h"

namespace rk {

extern gate_descriptor npx_intrgate;

static void stts() { load_cr0(rcr0() | CR0_TS); }

static void set_saved_status(save87* area, uint16_t status) {
    memcpy(reinterpret_cast<uint8_t*>(area) + NPX_EX_SW_OFFSET, &status, sizeof status);
}

void npxinit(uint16_t control) {
    if (!npx_exists) return;
    if (npxproc != nullptr) npxsave(&curpcb->pcb_savefpu);  // the live state is dropped
    npx_clts();
    npx_fninit();
    npx_fldcw(&control);
    if (curpcb != nullptr) npx_fnsave(&curpcb->pcb_savefpu);
    stts();
}

int npxdna() {
    if (!npx_exists) return 0;
    if (curproc == nullptr) return 0;  // nobody to give it to: a kernel FPU use is fatal
    if (npxproc != nullptr) {
        printf("npxdna: npxproc = %p, curproc = %p\n", static_cast<void*>(npxproc),
               static_cast<void*>(curproc));
        panic("npxdna");
    }
    npx_clts();
    npxproc = curproc;
    set_saved_status(&curpcb->pcb_savefpu, 0);
    npx_frstor(&curpcb->pcb_savefpu);
    return 1;
}

// The save may raise a pending FPU error as IRQ 13; for its duration that interrupt reaches
// only the probe's handler, which clears it.
void npxsave(save87* area) {
    uint32_t eflags = read_eflags();
    disable_intr();
    uint8_t master = inb(IO_ICU1 + 1), slave = inb(IO_ICU2 + 1);
    gate_descriptor save_intr = idt[npx_intrno];
    uint8_t master_bits = static_cast<uint8_t>((1u << ICU_SLAVEID) | (npx_irq < 8 ? 1u << npx_irq : 0));
    uint8_t slave_bits = npx_irq >= 8 ? static_cast<uint8_t>(1u << (npx_irq - 8)) : 0;
    outb(IO_ICU1 + 1, master & ~master_bits);
    outb(IO_ICU2 + 1, slave & ~slave_bits);
    idt[npx_intrno] = npx_intrgate;
    enable_intr();
    npx_clts();
    npx_fnsave(area);
    npx_fnop();
    stts();
    npxproc = nullptr;
    disable_intr();
    uint8_t master_now = inb(IO_ICU1 + 1), slave_now = inb(IO_ICU2 + 1);
    outb(IO_ICU1 + 1, static_cast<uint8_t>((master_now & ~master_bits) | (master & master_bits)));
    outb(IO_ICU2 + 1, static_cast<uint8_t>((slave_now & ~slave_bits) | (slave & slave_bits)));
    idt[npx_intrno] = save_intr;
    write_eflags(eflags);
}

void npxexit(proc* p) {
    if (p == npxproc) npxsave(&curpcb->pcb_savefpu);
}

[[noreturn]] static void npx_intr_fatal(const char* why) {
    printf("npxintr: npxproc = %p, curproc = %p, npx_exists = %d\n", static_cast<void*>(npxproc),
           static_cast<void*>(curproc), npx_exists);
    panic("%s", why);
}

// frame: the interrupted context; null from the IRQ 13 line, which does not pass it.
extern "C" void npx_intr(trapframe* frame) {
    if (npxproc == nullptr || !npx_exists) npx_intr_fatal("npxintr from nowhere");
    if (npxproc != curproc) npx_intr_fatal("npxintr from non-current process");
    outb(IO_NPX, 0);
    uint16_t status, control;
    npx_fnstsw(&status);
    set_saved_status(&curpcb->pcb_savefpu, status);
    npx_fnstcw(&control);
    npx_fnclex();
    proc* p = curproc;
    bool user = frame != nullptr && ((frame->tf_cs & 3) == SEL_UPL || (frame->tf_eflags & PSL_VM) != 0);
    if (user) {
        p->p_md_regs = frame;
        unsigned bits = (status & ~control & 0x3f) | (status & 0x40);
        trapsignal(p, SIGFPE, fpetable[bits]);
    } else {
        psignal(p, SIGFPE);
    }
}

}  // namespace rk
