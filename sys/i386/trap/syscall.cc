// System-call dispatch and the return to user mode. Runs in the calling process's context
// with interrupts enabled; a call must leave the interrupt level where it found it.
#include "i386/base/segments.h"
#include "i386/bios/vm86.h"
#include "i386/intr/spl.h"
#include "i386/trap/trap.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/syscall/sysent.h"
#include "kern/systm.h"
#include "kern/time/clock.h"
#include "kern/time/gmon.h"
#include "kern/trace/ptrace.h"
#include "vm/page/vm_page.h"

namespace rk {

namespace {

constexpr int SYS_syscall = 0, SYS___syscall = 198;
constexpr int MAX_SYSCALL_ARGS = 8;

uint64_t read_sticks(const proc* p) {
    // Two reads that agree: the clock interrupt may update the count between the halves.
    for (;;) {
        uint64_t a = *const_cast<const volatile uint64_t*>(&p->p_sticks);
        uint64_t b = *const_cast<const volatile uint64_t*>(&p->p_sticks);
        if (a == b) return a;
    }
}

// The call number and where its arguments start, after the indirect forms.
u_int fetch_call(proc* p, trapframe* f, caddr_t* params) {
    *params = reinterpret_cast<caddr_t>(f->tf_esp) + sizeof(int);
    u_int code = f->tf_eax;
    const sysvec* sv = p->p_sysent;
    if (sv != nullptr && sv->sv_prepsyscall != nullptr) {
        int args[MAX_SYSCALL_ARGS];
        sv->sv_prepsyscall(f, args, &code, params);
        return code;
    }
    if (code == SYS_syscall) {
        code = static_cast<u_int>(fuword(*params));
        *params += sizeof(int);
    } else if (code == SYS___syscall) {
        code = static_cast<u_int>(fuword(*params));
        *params += sizeof(quad_t);
    }
    return code;
}

void set_results(proc* p, trapframe* f, int error) {
    switch (error) {
    case 0:
        // After a fork the child returns here: its own record carries the values.
        f->tf_eax = static_cast<uint32_t>(curproc->p_retval[0]);
        f->tf_edx = static_cast<uint32_t>(curproc->p_retval[1]);
        f->tf_eflags &= ~PSL_C;
        break;
    case ERESTART: f->tf_eip -= f->tf_err; break;
    case EJUSTRETURN: break;
    default: {
        const sysvec* sv = p->p_sysent;
        if (sv != nullptr && sv->sv_errsize != 0) error = error >= sv->sv_errsize ? -1 : sv->sv_errtbl[error];
        f->tf_eax = static_cast<uint32_t>(error);
        f->tf_eflags |= PSL_C;
        break;
    }
    }
}

}  // namespace

extern "C" void syscall2(trapframe* f) {
    cnt.v_syscall++;
    intrmask_t entry_cpl = cpl;
    proc* p = curproc;
    uint64_t sticks = read_sticks(p);
    p->p_md_regs = f;
    caddr_t params;
    u_int code = fetch_call(p, f, &params);
    const sysvec* sv = p->p_sysent != nullptr ? p->p_sysent : &native_sysvec;
    if (sv->sv_mask != 0) code &= sv->sv_mask;
    const sysent_entry* callp = &sv->sv_table[code >= u_int(sv->sv_size) ? 0 : code];
    int narg = int(callp->sy_narg & SYF_ARGMASK);
    uint32_t args[MAX_SYSCALL_ARGS] = {};
    int error = 0;
    if (narg > MAX_SYSCALL_ARGS) {
        error = EINVAL;  // an entry a module installed with more words than any call takes
    } else if (params != nullptr && narg != 0) {
        error = copyin(params, args, size_t(narg) * sizeof(uint32_t));
    }
    if (error == 0) {
        p->p_retval[0] = 0;
        p->p_retval[1] = static_cast<int32_t>(f->tf_edx);
        STOPEVENT(p, S_SCE, static_cast<uint32_t>(narg));
        sy_call_t* call = callp->sy_call != nullptr ? callp->sy_call : nosys;
        error = call(p, args);
    }
    set_results(p, f, error);
    if ((f->tf_eflags & PSL_T) != 0 && (f->tf_eflags & PSL_VM) == 0) {
        f->tf_eflags &= ~PSL_T;
        trapsignal(p, SIGTRAP, 0);
    }
    userret(p, f, sticks);
    STOPEVENT(p, S_SCX, code);
    if (cpl != 0) panic("Syscall %d entered at cpl %x, exited at cpl %x\n", int(code), entry_cpl, cpl);
}

void userret(proc* p, trapframe* f, uint64_t oticks) {
    // The AST a signal to the running process asked for is served here, so the return need
    // not trap again (a signal to oneself would pass the trap path twice). Cleared before the
    // last check: a signal posted after it asks again.
    if (signal_waits(p)) {
        __atomic_fetch_and(&astpending, ~AST_PENDING, __ATOMIC_RELAXED);
        while (int sig = CURSIG(p)) postsig(sig);
    }
    p->p_priority = p->p_usrpri;
    if ((astpending & AST_RESCHED) != 0) {
        intrmask_t s = splhigh();
        astpending = astpending & ~AST_RESCHED;
        setrunqueue(p);
        if (p->p_stats != nullptr) p->p_stats->p_ru.ru_nivcsw++;
        mi_switch();
        splx(s);
        while (int sig = CURSIG(p)) postsig(sig);
    }
    // Time spent in the kernel on the process's behalf is charged at the address it entered from.
    if ((p->p_flag & P_PROFILING) != 0) {
        uint64_t ticks = read_sticks(p) - oticks;
        if (ticks != 0) addupc_task(p, f->tf_eip, static_cast<u_int>(ticks * static_cast<uint64_t>(psratio)));
    }
    curpriority = p->p_priority;
}

void fork_return(proc* p, trapframe* f) {
    f->tf_eax = 0;
    f->tf_edx = 1;
    f->tf_eflags &= ~PSL_C;
    userret(p, f, 0);
}

}  // namespace rk
