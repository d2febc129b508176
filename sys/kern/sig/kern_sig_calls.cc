// The signal system calls in their current and older forms: actions, masks, the pending
// set, waiting for a signal and the alternate stack. Run in the caller's context.
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

namespace {

template <typename T>
T* uptr(uint32_t word) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(word));
}

// The old interfaces take only the first 31 signals.
bool old_sig_valid(int sig) { return sig > 0 && sig <= NSIG_OLD; }

// An old-form action through do_sigaction; flag_xor turns osigvec's "interrupt" into restart.
int old_action(proc* p, uint32_t signum, uint32_t nact, uint32_t oact_addr, int flag_xor) {
    int sig = static_cast<int>(signum);
    if (!old_sig_valid(sig)) return EINVAL;
    osigaction_rec orec;
    sigaction_rec act{}, oact{};
    if (nact != 0) {
        if (int error = copyin(uptr<void>(nact), &orec, sizeof(orec))) return error;
        act.sa_func = orec.sa_func;
        act.sa_mask.bits[0] = orec.sa_mask;
        act.sa_flags = orec.sa_flags ^ flag_xor;
    }
    int error = do_sigaction(p, sig, nact != 0 ? &act : nullptr, oact_addr != 0 ? &oact : nullptr, true);
    if (error == 0 && oact_addr != 0) {
        orec = {oact.sa_func, oact.sa_mask.bits[0], oact.sa_flags ^ flag_xor};
        error = copyout(&orec, uptr<void>(oact_addr), sizeof(orec));
    }
    return error;
}

// Installs mask (less the unblockable signals) with the current mask saved for the
// handler's return, and sleeps until a signal arrives.
int suspend_with(proc* p, const sigset_t& mask, const char* wmesg) {
    p->p_oldsigmask = p->p_sigmask;
    p->p_flag |= P_SAVEDMASK;
    p->p_sigmask = mask;
    sig_cantmask(&p->p_sigmask);
    while (tsleep(p_sigacts(p), PPAUSE | PCATCH, wmesg, 0) == 0) {
    }
    return EINTR;
}

}  // namespace

int sigaction(proc* p, sigaction_args* uap) {
    sigaction_rec act, oact;
    if (uap->act != 0)
        if (int error = copyin(uptr<void>(uap->act), &act, sizeof(act))) return error;
    int error = do_sigaction(p, static_cast<int>(uap->sig), uap->act != 0 ? &act : nullptr,
                             uap->oact != 0 ? &oact : nullptr, false);
    if (error == 0 && uap->oact != 0) error = copyout(&oact, uptr<void>(uap->oact), sizeof(oact));
    return error;
}

int osigaction(proc* p, osigaction_args* uap) { return old_action(p, uap->sig, uap->nsa, uap->osa, 0); }
int osigvec(proc* p, osigvec_args* uap) { return old_action(p, uap->sig, uap->nsv, uap->osv, SV_INTERRUPT); }

int sigprocmask(proc* p, sigprocmask_args* uap) {
    sigset_t set, oset;
    if (uap->set != 0)
        if (int error = copyin(uptr<void>(uap->set), &set, sizeof(set))) return error;
    int error = do_sigprocmask(p, static_cast<int>(uap->how), uap->set != 0 ? &set : nullptr, &oset, false);
    if (error == 0 && uap->oset != 0) error = copyout(&oset, uptr<void>(uap->oset), sizeof(oset));
    return error;
}

int osigprocmask(proc* p, osigprocmask_args* uap) {
    sigset_t set{}, oset;
    set.bits[0] = uap->mask;
    int error = do_sigprocmask(p, static_cast<int>(uap->how), &set, &oset, true);
    p->p_retval[0] = static_cast<int32_t>(oset.bits[0]);
    return error;
}

int osigblock(proc* p, osigblock_args* uap) {
    SplGuard g(splhigh);
    p->p_retval[0] = static_cast<int32_t>(p->p_sigmask.bits[0]);
    p->p_sigmask.bits[0] |= uap->mask & SIG_CANTMASK_W0;
    return 0;
}

int osigsetmask(proc* p, osigsetmask_args* uap) {
    SplGuard g(splhigh);
    p->p_retval[0] = static_cast<int32_t>(p->p_sigmask.bits[0]);
    p->p_sigmask.bits[0] = uap->mask & SIG_CANTMASK_W0;
    return 0;
}

int sigpending(proc* p, sigpending_args* uap) {
    return copyout(&p->p_siglist, uptr<void>(uap->set), sizeof(sigset_t));
}

int osigpending(proc* p, osigpending_args*) {
    p->p_retval[0] = static_cast<int32_t>(p->p_siglist.bits[0]);
    return 0;
}

int sigsuspend(proc* p, sigsuspend_args* uap) {
    sigset_t mask;
    if (int error = copyin(uptr<void>(uap->sigmask), &mask, sizeof(mask))) return error;
    return suspend_with(p, mask, "pause");
}

int osigsuspend(proc* p, osigsuspend_args* uap) {
    sigset_t mask = p->p_sigmask;
    mask.bits[0] = uap->mask;
    return suspend_with(p, mask, "opause");
}

int sigaltstack(proc* p, sigaltstack_args* uap) {
    if (!(p->p_flag & P_ALTSTACK)) p->p_sigstk.ss_flags |= SS_DISABLE;
    if (uap->oss != 0)
        if (int error = copyout(&p->p_sigstk, uptr<void>(uap->oss), sizeof(sigaltstack_t))) return error;
    if (uap->ss == 0) return 0;
    sigaltstack_t ss;
    if (int error = copyin(uptr<void>(uap->ss), &ss, sizeof(ss))) return error;
    if (ss.ss_flags & SS_DISABLE) {
        if (p->p_sigstk.ss_flags & SS_ONSTACK) return EINVAL;
        p->p_flag &= ~P_ALTSTACK;
        p->p_sigstk.ss_flags = ss.ss_flags;
        return 0;
    }
    if (ss.ss_size < MINSIGSTKSZ) return ENOMEM;
    p->p_sigstk = ss;
    p->p_flag |= P_ALTSTACK;
    return 0;
}

int osigstack(proc* p, osigstack_args* uap) {
    if (uap->oss != 0) {
        osigstack_rec old{p->p_sigstk.ss_sp, p->p_sigstk.ss_flags & SS_ONSTACK};
        if (int error = copyout(&old, uptr<void>(uap->oss), sizeof(old))) return error;
    }
    if (uap->nss == 0) return 0;
    osigstack_rec ss;
    if (int error = copyin(uptr<void>(uap->nss), &ss, sizeof(ss))) return error;
    p->p_sigstk.ss_sp = ss.ss_sp;
    p->p_sigstk.ss_size = 0;
    p->p_sigstk.ss_flags |= ss.ss_onstack & SS_ONSTACK;
    p->p_flag |= P_ALTSTACK;
    return 0;
}

}  // namespace rk
