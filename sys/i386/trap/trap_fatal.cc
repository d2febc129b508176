// The fatal-trap report: what trapped, where, in which mode and at which interrupt level,
// then the debugger or a panic with the trap's name. Also the double-fault task's report.
#include "ddb/ddb.h"
#include "i386/base/cpufunc.h"
#include "i386/base/pcb.h"
#include "i386/base/segments.h"
#include "i386/bios/vm86.h"
#include "i386/intr/spl.h"
#include "i386/trap/trap.h"
#include "kern/proc/proc.h"
#include "kern/shutdown/shutdown.h"
#include "kern/systm.h"

namespace rk {

const char* const trap_msg[MAX_TRAP_MSG + 1] = {
    "",
    "privileged instruction fault",
    "",
    "breakpoint instruction fault",
    "",
    "",
    "arithmetic trap",
    "system forced exception",
    "",
    "general protection fault",
    "trace trap",
    "",
    "page fault",
    "",
    "alignment fault",
    "",
    "",
    "",
    "integer divide fault",
    "non-maskable interrupt trap",
    "overflow trap",
    "FPU bounds check fault",
    "FPU device not available",
    "double fault",
    "FPU operand fetch fault",
    "invalid TSS fault",
    "segment not present fault",
    "stack fault",
    "machine check trap",
};

namespace {

void print_mode_and_fault(const trapframe* f, vm_offset_t eva, uint32_t type) {
    const char* mode = (f->tf_eflags & PSL_VM) != 0 ? "vm86" : (f->tf_cs & 3) == SEL_UPL ? "user" : "kernel";
    if (type <= MAX_TRAP_MSG) printf("\n\nFatal trap %d: %s while in %s mode\n", int(type), trap_msg[type], mode);
    if (type == T_PAGEFLT) {
        printf("fault virtual address\t= 0x%x\n", eva);
        printf("fault code\t\t= %s %s, %s\n", (f->tf_err & PGEX_U) != 0 ? "user" : "supervisor",
               (f->tf_err & PGEX_W) != 0 ? "write" : "read",
               (f->tf_err & PGEX_P) != 0 ? "protection violation" : "page not present");
    }
}

void print_eflags(uint32_t eflags) {
    printf("processor eflags\t= ");
    if ((eflags & PSL_T) != 0) printf("trace trap, ");
    if ((eflags & PSL_I) != 0) printf("interrupt enabled, ");
    if ((eflags & PSL_NT) != 0) printf("nested task, ");
    if ((eflags & PSL_RF) != 0) printf("resume, ");
    if ((eflags & PSL_VM) != 0) printf("vm86, ");
    printf("IOPL = %d\n", int((eflags & PSL_IOPL) >> 12));
}

void print_interrupt_mask() {
    printf("interrupt mask\t\t= ");
    intrmask_t level = cpl;
    if ((level & net_imask) == net_imask) printf("net ");
    if ((level & tty_imask) == tty_imask) printf("tty ");
    if ((level & bio_imask) == bio_imask) printf("bio ");
    if ((level & cam_imask) == cam_imask) printf("cam ");
    if (level == 0) printf("none");
    printf("\n");
}

}  // namespace

void trap_fatal(trapframe* f, vm_offset_t eva) {
    uint32_t type = f->tf_trapno;
    // A fault inside a debugger command is the debugger's: it says so itself, and its stop
    // starts over.
    if (db_active != 0 && kdb_trap(int(type), 0, f)) return;
    soft_segment_descriptor softseg;
    const segment_descriptor* table = (f->tf_cs & 4) != 0 ? ldt : gdt;  // user code is in the LDT
    sdtossd(&table[((f->tf_cs & 0xffff) >> 3) % ((f->tf_cs & 4) != 0 ? NLDT : NGDT)], &softseg);
    print_mode_and_fault(f, eva, type);
    printf("instruction pointer\t= 0x%x:0x%x\n", f->tf_cs & 0xffff, f->tf_eip);
    bool outer = (f->tf_cs & 3) == SEL_UPL || (f->tf_eflags & PSL_VM) != 0;
    uint32_t ss = outer ? f->tf_ss & 0xffff : GSEL(GDATA_SEL, SEL_KPL);
    uint32_t esp = outer ? f->tf_esp : reinterpret_cast<uint32_t>(&f->tf_esp);
    printf("stack pointer\t        = 0x%x:0x%x\n", ss, esp);
    printf("frame pointer\t        = 0x%x:0x%x\n", ss, f->tf_ebp);
    printf("code segment\t\t= base 0x%x, limit 0x%x, type 0x%x\n", softseg.ssd_base, softseg.ssd_limit,
           softseg.ssd_type);
    printf("\t\t\t= DPL %d, pres %d, def32 %d, gran %d\n", softseg.ssd_dpl, softseg.ssd_p, softseg.ssd_def32,
           softseg.ssd_gran);
    print_eflags(f->tf_eflags);
    printf("current process\t\t= ");
    if (curproc != nullptr)
        printf("%lu (%s)\n", static_cast<unsigned long>(curproc->p_pid), curproc->p_comm);
    else
        printf("Idle\n");
    print_interrupt_mask();
    if ((debugger_on_panic != 0 || db_active != 0) && kdb_trap(int(type), 0, f)) return;
    printf("trap number\t\t= %d\n", int(type));
    if (type <= MAX_TRAP_MSG) panic("%s", trap_msg[type]);
    panic("unknown/reserved trap");
}

}  // namespace rk

// The double fault runs as its own task; the interrupted state is in common_tss.
extern "C" void dblfault_fatal() {
    rk::printf("\nFatal double fault:\n");
    rk::printf("eip = 0x%x\n", rk::common_tss.tss_eip);
    rk::printf("esp = 0x%x\n", rk::common_tss.tss_esp);
    rk::printf("ebp = 0x%x\n", rk::common_tss.tss_ebp);
    rk::panic("double fault");
}
