// Signal frames on the user stack and the return from them, and the registers of a freshly
// executed program. Runs in the context of the process concerned, which is the current one
// except for setregs (any process being executed).
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/base/pcb.h"
#include "i386/base/user.h"
#include "i386/bios/vm86.h"
#include "i386/npx/npx.h"
#include "i386/proc/sig_frame.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/syscall/sysent.h"
#include "kern/systm.h"
#include "vm/map/vm_map.h"
#include "vm/vm.h"

namespace rk {

namespace {

constexpr u_long BUS_SEGNP_FAULT = 9;  // SIGBUS code of a kernel code selector

void load_gs(uint32_t sel) { __asm__ volatile("movl %0, %%gs" : : "r"(sel)); }
uint32_t read_gs() {
    uint32_t v;
    __asm__ volatile("movl %%gs, %0" : "=r"(v));
    return v;
}

// sig with its default action, which ends the process: it can neither catch nor block it.
void fatal_signal(proc* p, int sig) {
    sigacts* ps = p_sigacts(p);
    ps->ps_sigact[sig - 1] = SIG_DFL;
    sigdelset(&p->p_procsig->ps_sigignore, sig);
    sigdelset(&p->p_procsig->ps_sigcatch, sig);
    sigdelset(&p->p_sigmask, sig);
    psignal(p, sig);
}

// The stack cannot take a frame: a fatal SIGILL.
void stack_trashed(proc* p) { fatal_signal(p, SIGILL); }

// Where a frame of size bytes goes: on the alternate stack when asked and not there yet.
// Zero when the stack has no room for it: the process then gets a fatal SIGILL.
uint32_t frame_place(proc* p, int sig, uint32_t size, bool* was_on) {
    *was_on = (p->p_sigstk.ss_flags & SS_ONSTACK) != 0;
    bool to_alt = (p->p_flag & P_ALTSTACK) && !*was_on && sigismember(&p_sigacts(p)->ps_sigonstack, sig);
    uint32_t at = to_alt ? p->p_sigstk.ss_sp + p->p_sigstk.ss_size - size : p->p_md_regs->tf_esp - size;
    // Not on the trampoline's page: a store beside code the processor has decoded is checked
    // as self-modifying code, which costs emulators (and the Pentium 4) dearly per store.
    uint32_t tramp_page = trunc_page(PS_STRINGS_TOP - szsigcode);
    if (!to_alt && at + size > tramp_page && at < tramp_page + PAGE_SIZE) at = tramp_page - size;
    if (useracc(reinterpret_cast<const void*>(at), static_cast<int>(size), VM_PROT_WRITE) == 0) {
        stack_trashed(p);
        return 0;
    }
    if (to_alt) p->p_sigstk.ss_flags |= SS_ONSTACK;
    return at;
}

int translate(proc* p, int sig) {
    const sysvec* sv = p->p_sysent;
    if (sv != nullptr && sv->sv_sigtbl != nullptr && sig <= sv->sv_sigsize) return sv->sv_sigtbl[sig - 1];
    return sig;
}

void enter_trampoline(trapframe* f, uint32_t frame, uint32_t eip) {
    f->tf_esp = frame;
    f->tf_eip = eip;
    f->tf_cs = _ucodesel;
    f->tf_ds = f->tf_es = f->tf_fs = f->tf_ss = _udatasel;
    load_gs(_udatasel);
}

void osendsig(proc* p, uint32_t handler, int sig, const sigset_t* mask, u_long code) {
    trapframe* f = p->p_md_regs;
    osigframe fr{};
    bool was_on;
    uint32_t at = frame_place(p, sig, sizeof(fr), &was_on);
    if (at == 0) return;
    osigcontext& sc = fr.sf_sc;
    sc = {was_on ? 1 : 0, mask->bits[0], f->tf_esp, f->tf_ebp, f->tf_isp, f->tf_eip, f->tf_eflags, f->tf_es,
          f->tf_ds, f->tf_cs, f->tf_ss, f->tf_edi, f->tf_esi, f->tf_ebx, f->tf_edx, f->tf_ecx, f->tf_eax,
          read_gs(), f->tf_fs, f->tf_trapno, f->tf_err};
    fr.sf_signum = translate(p, sig);
    fr.sf_scp = at + offsetof(osigframe, sf_sc);
    fr.sf_handler = handler;
    if (sigismember(&p_sigacts(p)->ps_siginfo, sig)) {
        fr.sf_arg2 = fr.sf_scp;
        fr.sf_si_signo = sig;
        fr.sf_si_code = static_cast<uint32_t>(code);
    } else {
        fr.sf_arg2 = static_cast<uint32_t>(code);
        fr.sf_addr = f->tf_err;
    }
    if (copyout(&fr, reinterpret_cast<void*>(at), sizeof(fr)) != 0) sigexit(p, SIGILL);
    enter_trampoline(f, at, PS_STRINGS_TOP - szosigcode);
}

}  // namespace

void sendsig(uint32_t handler, int sig, const sigset_t* mask, u_long code) {
    proc* p = curproc;
    if (sigismember(&p_sigacts(p)->ps_osigset, sig)) {
        osendsig(p, handler, sig, mask, code);
        return;
    }
    trapframe* f = p->p_md_regs;
    sigframe fr;  // every byte is written once below: no kernel stack reaches the user
    bool was_on;
    uint32_t at = frame_place(p, sig, sizeof(fr), &was_on);
    if (at == 0) return;
    fr.sf_sc.sc_mask = *mask;
    fr.sf_sc.sc_onstack = was_on ? 1 : 0;
    fr.sf_sc.sc_gs = read_gs();
    fr.sf_sc.sc_tf = *f;
    memset(fr.sf_sc.sc_unused, 0, sizeof fr.sf_sc.sc_unused);
    fr.sf_sc.sc_stack = p->p_sigstk;
    memset(fr.sf_sc.sc_unused2, 0, sizeof fr.sf_sc.sc_unused2);
    fr.sf_signum = translate(p, sig);
    fr.sf_scp = at + offsetof(sigframe, sf_sc);
    fr.sf_handler = handler;
    fr.sf_si = {};
    if (sigismember(&p_sigacts(p)->ps_siginfo, sig)) {
        fr.sf_arg2 = at + offsetof(sigframe, sf_si);
        fr.sf_addr = 0;
        fr.sf_si.sgi_signo = sig;
        fr.sf_si.sgi_code = static_cast<int32_t>(code);
        fr.sf_si.sgi_addr = f->tf_err;
    } else {
        fr.sf_arg2 = static_cast<uint32_t>(code);
        fr.sf_addr = f->tf_err;
    }
    if (copyout(&fr, reinterpret_cast<void*>(at), sizeof(fr)) != 0) sigexit(p, SIGILL);
    enter_trampoline(f, at, PS_STRINGS_TOP - szsigcode);
}

namespace {

void restore_mask(proc* p, const sigset_t& m) {
    SplGuard g(splhigh);
    p->p_sigmask = m;
    sig_cantmask(&p->p_sigmask);
}

void set_onstack(proc* p, int32_t onstack) {
    if (onstack & 1) p->p_sigstk.ss_flags |= SS_ONSTACK;
    else p->p_sigstk.ss_flags &= ~SS_ONSTACK;
}

// Whether the call came from the signal trampoline: a refused return leaves it nowhere to go
// but its own loop after the call, which would spin for ever.
bool from_trampoline(const trapframe* f) {
    return f->tf_eip > PS_STRINGS_TOP - szsigcode && f->tf_eip <= PS_STRINGS_TOP;
}

// A refused return: the error, and on the way back from a handler the end of the process
// with SIGBUS.
int refuse(proc* p, int error) {
    if (from_trampoline(p->p_md_regs)) fatal_signal(p, SIGBUS);
    return error;
}

// The checks of both context forms: 0, or the refusal (after the SIGBUS a kernel code
// selector earns).
int check_context(proc* p, uint32_t eflags, uint32_t cs, bool loud) {
    trapframe* f = p->p_md_regs;
    if (!context_eflags_ok(eflags, f->tf_eflags)) {
        if (loud) printf("sigreturn: eflags = 0x%x\n", eflags);
        return refuse(p, EINVAL);
    }
    if (!cs_ok(cs)) {
        if (loud) printf("sigreturn: cs = 0x%x\n", cs);
        trapsignal(p, SIGBUS, BUS_SEGNP_FAULT);
        return refuse(p, EINVAL);
    }
    return 0;
}

int osigreturn_ctx(proc* p, const osigcontext& sc) {
    // No process has virtual-8086 state yet: such a context cannot be returned to.
    if (sc.sc_eflags & PSL_VM) return refuse(p, EINVAL);
    if (int error = check_context(p, sc.sc_eflags, sc.sc_cs, false)) return error;
    trapframe* f = p->p_md_regs;
    f->tf_fs = sc.sc_fs;
    f->tf_es = sc.sc_es;
    f->tf_ds = sc.sc_ds;
    f->tf_edi = sc.sc_edi;
    f->tf_esi = sc.sc_esi;
    f->tf_ebp = sc.sc_ebp;
    f->tf_ebx = sc.sc_ebx;
    f->tf_edx = sc.sc_edx;
    f->tf_ecx = sc.sc_ecx;
    f->tf_eax = sc.sc_eax;
    f->tf_eip = sc.sc_eip;
    f->tf_cs = sc.sc_cs;
    f->tf_eflags = context_eflags(sc.sc_eflags, f->tf_eflags);
    f->tf_esp = sc.sc_esp;
    f->tf_ss = sc.sc_ss;
    set_onstack(p, sc.sc_onstack);
    sigset_t m = p->p_sigmask;
    m.bits[0] = sc.sc_mask;
    restore_mask(p, m);
    return EJUSTRETURN;
}

}  // namespace

int osigreturn(proc* p, osigreturn_args* uap) {
    osigcontext sc;
    if (copyin(reinterpret_cast<void*>(static_cast<uintptr_t>(uap->sigcntxp)), &sc, sizeof(sc)) != 0)
        return refuse(p, EFAULT);
    return osigreturn_ctx(p, sc);
}

// Neither form loads gs: the trampoline reloads it in user mode, where a bad selector is
// the process's own fault rather than the kernel's.
int sigreturn(proc* p, sigreturn_args* uap) {
    auto* ucp = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(uap->sigcntxp));
    // One pass over the user's context: the old form's size first, then the rest of the new.
    sigcontext sc;
    auto* head = reinterpret_cast<uint8_t*>(&sc);
    if (copyin(ucp, head, sizeof(osigcontext)) != 0) return refuse(p, EFAULT);
    uint32_t magic;
    memcpy(&magic, head + offsetof(osigcontext, sc_trapno), sizeof magic);
    if (magic == OSIGCONTEXT_MAGIC) {
        osigcontext osc;
        memcpy(&osc, head, sizeof osc);
        return osigreturn_ctx(p, osc);
    }
    constexpr size_t rest = sizeof(sc) - sizeof(osigcontext);
    if (copyin(ucp + sizeof(osigcontext), head + sizeof(osigcontext), rest) != 0) return refuse(p, EFAULT);
    if (sc.sc_tf.tf_eflags & PSL_VM) return refuse(p, EINVAL);
    if (int error = check_context(p, sc.sc_tf.tf_eflags, sc.sc_tf.tf_cs, true)) return error;
    sc.sc_tf.tf_eflags = context_eflags(sc.sc_tf.tf_eflags, p->p_md_regs->tf_eflags);
    *p->p_md_regs = sc.sc_tf;
    set_onstack(p, sc.sc_onstack);
    restore_mask(p, sc.sc_mask);
    return EJUSTRETURN;
}

void setregs(proc* p, u_long entry, u_long stack, u_long ps_strings) {
    trapframe* f = p->p_md_regs;
    *f = {};
    f->tf_eip = entry;
    f->tf_esp = stack;
    f->tf_eflags = PSL_I | PSL_RESERVED1;
    f->tf_ss = f->tf_ds = f->tf_es = f->tf_fs = _udatasel;
    f->tf_cs = _ucodesel;
    f->tf_ebx = ps_strings;
    pcb* pcb = &p->p_addr->u_pcb;
    if (p == curproc) load_gs(_udatasel);
    else pcb->pcb_gs = _udatasel;
    if (pcb->pcb_flags & PCB_DBREGS) {
        pcb->pcb_dr0 = pcb->pcb_dr1 = pcb->pcb_dr2 = pcb->pcb_dr3 = pcb->pcb_dr6 = pcb->pcb_dr7 = 0;
        if (p == curproc) reset_dbregs();
        pcb->pcb_flags &= ~PCB_DBREGS;
    }
    pcb->pcb_flags &= ~PCB_NPXSOFT;
    load_cr0(rcr0() | CR0_MP | CR0_TS);
    npxinit(NPX_CONTROL_DEFAULT);
    p->p_retval[1] = 0;
}

int user_dbreg_trap() {
    uint32_t dr6, dr7, addrs[4];
    __asm__ volatile("movl %%dr6, %0" : "=r"(dr6));
    __asm__ volatile("movl %%dr7, %0" : "=r"(dr7));
    __asm__ volatile("movl %%dr0, %0" : "=r"(addrs[0]));
    __asm__ volatile("movl %%dr1, %0" : "=r"(addrs[1]));
    __asm__ volatile("movl %%dr2, %0" : "=r"(addrs[2]));
    __asm__ volatile("movl %%dr3, %0" : "=r"(addrs[3]));
    return user_dbreg_trap_check(dr6, dr7, addrs);
}

}  // namespace rk
