// The trap handler: classifies a processor exception and turns it into a page-fault
// resolution, an FPU hand-over, a debugger entry, a signal for the user process or a fatal
// report. Runs in the context of the interrupted process, with interrupts enabled once the
// fault address is read; one processor.
#include "ddb/ddb.h"
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/base/pcb.h"
#include "i386/base/segments.h"
#include "i386/bios/vm86.h"
#include "i386/npx/npx.h"
#include "i386/trap/trap.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/syscall/sysent.h"
#include "kern/systm.h"
#include "kern/time/gmon.h"
#include "vm/page/vm_page.h"

extern "C" char cpu_switch_load_gs[] __attribute__((weak));
extern "C" char doreti_iret[], doreti_iret_fault[], doreti_popl_ds[], doreti_popl_ds_fault[],
    doreti_popl_es[], doreti_popl_es_fault[], doreti_popl_fs[], doreti_popl_fs_fault[], Xsyscall[];

namespace rk {

int (*pmath_emulate)(trapframe* frame);

namespace {

bool user_frame(const trapframe* f) { return (f->tf_cs & 3) == SEL_UPL || (f->tf_eflags & PSL_VM) != 0; }

constexpr uint32_t DR6_TRIGGERED = 0xf;  // the trigger bits of dr0-dr3

uint32_t addr_of(const char* label) { return reinterpret_cast<uint32_t>(label); }

// The fault labels of doreti's return to user mode, which rebuild the user frame and take
// a fault there as the process's own; null when f did not fault there.
const char* doreti_fault_resume(const trapframe* f) {
    static const struct {
        const char* at;
        const char* resume;
    } doreti_faults[] = {{doreti_iret, doreti_iret_fault},
                         {doreti_popl_ds, doreti_popl_ds_fault},
                         {doreti_popl_es, doreti_popl_es_fault},
                         {doreti_popl_fs, doreti_popl_fs_fault}};
    for (const auto& d : doreti_faults)
        if (f->tf_eip == addr_of(d.at)) return d.resume;
    return nullptr;
}

// A bad user selector in the return to user mode or in a switch is the process's own fault
// and goes unreported: a process that keeps returning to one must not flood the console.
void note_interrupts_disabled(const trapframe* f) {
    if (user_frame(f)) {
        proc* p = curproc;
        printf("pid %ld (%s): trap %d with interrupts disabled\n", p != nullptr ? long(p->p_pid) : -1L,
               p != nullptr ? p->p_comm : "??", int(f->tf_trapno));
    } else if (f->tf_trapno != T_BPTFLT && f->tf_trapno != T_TRCTRAP && doreti_fault_resume(f) == nullptr &&
               f->tf_eip != addr_of(cpu_switch_load_gs)) {
        printf("kernel trap %d with interrupts disabled\n", int(f->tf_trapno));
    }
}

// The device-not-available trap from user mode (see user_trap for the result).
int user_dna(trapframe* f, u_long* code) {
    if (npxdna()) return -1;
    if (pmath_emulate == nullptr) {
        *code = FPE_NOFPU;
        return SIGFPE;
    }
    if (int sig = pmath_emulate(f)) return sig;
    if ((f->tf_eflags & PSL_T) == 0) return -1;
    f->tf_eflags &= ~PSL_T;
    return SIGTRAP;
}

// A protection or segment fault in kernel mode that a user context caused: a bad user gs in
// cpu_switch, a bad user selector or stack in doreti's return, or a user-memory copy.
bool kernel_segment_fault(trapframe* f) {
    if (intr_nesting_level != 0) return false;
    if (cpu_switch_load_gs != nullptr && f->tf_eip == addr_of(cpu_switch_load_gs)) {
        curpcb->pcb_gs = 0;
        psignal(curproc, SIGBUS);
        return true;
    }
    if (const char* resume = doreti_fault_resume(f)) {
        f->tf_eip = addr_of(resume);
        return true;
    }
    if (curpcb != nullptr && curpcb->pcb_onfault != 0) {
        f->tf_eip = curpcb->pcb_onfault;
        return true;
    }
    return false;
}

// A traced program's far call stops on the first instructions of Xsyscall, still in kernel
// mode: let the call go on and trace it from its return instead.
bool syscall_entry_trace(trapframe* f) {
    if (f->tf_eip == addr_of(Xsyscall)) return true;
    if (f->tf_eip == addr_of(Xsyscall) + 1) {  // after the one-byte pushfl
        f->tf_eflags &= ~PSL_T;
        return true;
    }
    return false;
}

// A signal for a trap from user mode and its code; 0 when the trap is dealt with and the
// process just returns to user mode, -1 when trap must return at once, -2 when the type
// changed and the dispatch runs again.
int user_trap(trapframe* f, vm_offset_t eva, u_long* code) {
    switch (f->tf_trapno) {
    case T_PRIVINFLT: *code = ILL_PRIVIN_FAULT; return SIGILL;
    case T_BPTFLT:
    case T_TRCTRAP: f->tf_eflags &= ~PSL_T; return SIGTRAP;
    case T_ARITHTRAP: *code = f->tf_err; return SIGFPE;
    case T_ASTFLT: {
        cnt.v_soft++;
        proc* p = curproc;
        if (p != nullptr && (p->p_flag & P_OWEUPC) != 0) {
            p->p_flag &= ~P_OWEUPC;
            addupc_task(p, p->p_stats->p_prof.pr_addr, p->p_stats->p_prof.pr_ticks);
        }
        return 0;
    }
    case T_PROTFLT:
    case T_STKFLT:
        if ((f->tf_eflags & PSL_VM) != 0) return vm86_emulate(reinterpret_cast<vm86frame*>(f));
        *code = f->tf_err + T_RESERVED;
        return SIGBUS;
    case T_PAGEFLT: {
        int r = trap_pfault(f, true, eva);
        if (r == -1 || r == -2) return r;
        *code = T_PAGEFLT;
        return r;
    }
    case T_DIVIDE: *code = FPE_INTDIV_TRAP; return SIGFPE;
    case T_OFLOW: *code = FPE_INTOVF_TRAP; return SIGFPE;
    case T_BOUND: *code = FPE_SUBRNG_TRAP; return SIGFPE;
    case T_NMI: *code = T_NMI; return trap_nmi(f, true);
    case T_DNA: return user_dna(f, code);
    case T_FPOPFLT: *code = ILL_FPOPFLT; return SIGILL;
    default: *code = f->tf_err + T_RESERVED; return SIGBUS;
    }
}

// A trap in kernel mode: 0 when dealt with; fatal traps do not come back unless the
// debugger resumes.
void kernel_trap(trapframe* f, vm_offset_t eva) {
    // A fault inside one of the debugger's guarded accesses goes back to it, unresolved.
    if (db_nofault != nullptr && f->tf_trapno != T_NMI && f->tf_trapno != T_BPTFLT && f->tf_trapno != T_TRCTRAP)
        db_fault_recover(f);
    switch (f->tf_trapno) {
    case T_PAGEFLT:
        if ((f->tf_err & (PGEX_P | PGEX_W)) == (PGEX_P | PGEX_W) && db_watch_fault(f, eva)) return;
        (void)trap_pfault(f, false, eva);
        return;
    case T_NMI: (void)trap_nmi(f, false); return;
    case T_DNA:
        if (npxdna()) return;
        break;
    case T_PROTFLT:
    case T_SEGNPFLT:
        if (kernel_segment_fault(f)) return;
        break;
    case T_TSSFLT:
        // An iret with the nested-task flag set: clear it and go on.
        if ((f->tf_eflags & PSL_NT) != 0) {
            f->tf_eflags &= ~PSL_NT;
            return;
        }
        break;
    case T_TRCTRAP:
        if (syscall_entry_trace(f)) return;
        // A process's own watchpoint hit by a copy to or from its memory: the copy goes on.
        if (user_dbreg_trap() != 0) {
            load_dr6(rdr6() & ~DR6_TRIGGERED);
            return;
        }
        [[fallthrough]];
    case T_BPTFLT:
        if (kdb_trap(int(f->tf_trapno), 0, f)) return;
        break;
    }
    trap_fatal(f, eva);
}

}  // namespace

extern "C" void trap(trapframe* f) {
    cnt.v_trap++;
    vm_offset_t eva = 0;
    if ((f->tf_eflags & PSL_I) == 0 && f->tf_trapno != T_NMI) {
        note_interrupts_disabled(f);
        enable_intr();
    }
    if (f->tf_trapno == T_PAGEFLT) {
        eva = rcr2();
        enable_intr();
    }
    for (;;) {
        // A fault inside the kernel's own BIOS call is emulated or ends the call.
        if ((f->tf_eflags & PSL_VM) != 0 && vm86_fault(reinterpret_cast<vm86frame*>(f))) return;
        if (!user_frame(f)) {
            kernel_trap(f, eva);
            return;
        }
        proc* p = curproc;
        uint64_t sticks = p != nullptr ? p->p_sticks : 0;
        if (p != nullptr) p->p_md_regs = f;
        u_long code = 0;
        int sig = user_trap(f, eva, &code);
        if (sig == -1) return;
        if (sig == -2) continue;
        if (sig != 0 && p != nullptr) {
            if (p->p_sysent != nullptr && p->p_sysent->sv_transtrap != nullptr)
                sig = p->p_sysent->sv_transtrap(sig, int(f->tf_trapno));
            trapsignal(p, sig, code);
        }
        if (p != nullptr) userret(p, f, sticks);
        return;
    }
}

}  // namespace rk
