// Signal actions and masks: installing handlers, the blocked mask, and the resets of
// start-up and program execution. Changed at splhigh against psignal from interrupts.
#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

namespace {

struct flag_set {
    int flag;
    sigset_t sigacts::*set;
};
constexpr flag_set flag_sets[] = {
    {SA_ONSTACK, &sigacts::ps_sigonstack},
    {SA_RESETHAND, &sigacts::ps_sigreset},
    {SA_NODEFER, &sigacts::ps_signodefer},
    {SA_SIGINFO, &sigacts::ps_siginfo},
};

void report_action(const proc* p, int sig, sigaction_rec* oact) {
    const sigacts* ps = p_sigacts(p);
    oact->sa_func = ps->ps_sigact[sig - 1];
    oact->sa_mask = ps->ps_catchmask[sig - 1];
    int flags = 0;
    for (const flag_set& f : flag_sets)
        if (sigismember(&(ps->*f.set), sig)) flags |= f.flag;
    if (!sigismember(&ps->ps_sigintr, sig)) flags |= SA_RESTART;
    if (sig == SIGCHLD) {
        if (p->p_procsig->ps_flag & PS_NOCLDSTOP) flags |= SA_NOCLDSTOP;
        if (p->p_procsig->ps_flag & PS_NOCLDWAIT) flags |= SA_NOCLDWAIT;
    }
    oact->sa_flags = flags;
}

void set_flag(sigset_t* s, int sig, bool on) {
    if (on) sigaddset(s, sig);
    else sigdelset(s, sig);
}

void install_action(proc* p, int sig, const sigaction_rec* act, bool old) {
    procsig* pss = p->p_procsig;
    sigacts* ps = pss->ps_sigacts;
    SplGuard g(splhigh);
    ps->ps_catchmask[sig - 1] = act->sa_mask;
    sig_cantmask(&ps->ps_catchmask[sig - 1]);
    ps->ps_sigact[sig - 1] = act->sa_func;
    for (const flag_set& f : flag_sets) set_flag(&(ps->*f.set), sig, (act->sa_flags & f.flag) != 0);
    set_flag(&ps->ps_sigintr, sig, (act->sa_flags & SA_RESTART) == 0);
    if (sig == SIGCHLD) {
        if (act->sa_flags & SA_NOCLDSTOP) pss->ps_flag |= PS_NOCLDSTOP;
        else pss->ps_flag &= ~PS_NOCLDSTOP;
        if ((act->sa_flags & SA_NOCLDWAIT) && p->p_pid != 1) pss->ps_flag |= PS_NOCLDWAIT;
        else pss->ps_flag &= ~PS_NOCLDWAIT;
    }
    bool dfl_ignored = act->sa_func == SIG_DFL && (sigprop(sig) & SA_IGNORE);
    if (act->sa_func == SIG_IGN || dfl_ignored) {
        sigdelset(&p->p_siglist, sig);
        if (sig != SIGCONT) sigaddset(&pss->ps_sigignore, sig);
        sigdelset(&pss->ps_sigcatch, sig);
    } else {
        sigdelset(&pss->ps_sigignore, sig);
        set_flag(&pss->ps_sigcatch, sig, act->sa_func != SIG_DFL);
    }
    set_flag(&ps->ps_osigset, sig, old && act->sa_func > SIG_IGN);
}

}  // namespace

int do_sigaction(proc* p, int sig, const sigaction_rec* act, sigaction_rec* oact, bool old) {
    if (!sig_valid(sig)) return EINVAL;
    if (oact != nullptr) report_action(p, sig, oact);
    if (act != nullptr) {
        if ((sig == SIGKILL || sig == SIGSTOP) && act->sa_func != SIG_DFL) return EINVAL;
        install_action(p, sig, act, old);
    }
    return 0;
}

int do_sigprocmask(proc* p, int how, const sigset_t* set, sigset_t* oset, bool old) {
    if (oset != nullptr) *oset = p->p_sigmask;
    if (set == nullptr) return 0;
    SplGuard g(splhigh);
    int words = old ? 1 : 4;
    switch (how) {
    case SIG_BLOCK:
        for (int w = 0; w < words; w++) p->p_sigmask.bits[w] |= set->bits[w];
        break;
    case SIG_UNBLOCK:
        for (int w = 0; w < words; w++) p->p_sigmask.bits[w] &= ~set->bits[w];
        break;
    case SIG_SETMASK:
        for (int w = 0; w < words; w++) p->p_sigmask.bits[w] = set->bits[w];
        break;
    default: return EINVAL;
    }
    sig_cantmask(&p->p_sigmask);
    return 0;
}

void siginit(proc* p) {
    SplGuard g(splhigh);
    for (int sig = 1; sig <= NSIG_OLD; sig++)
        if ((sigprop(sig) & SA_IGNORE) && sig != SIGCONT) sigaddset(&p->p_procsig->ps_sigignore, sig);
}

void execsigs(proc* p) {
    procsig* pss = p->p_procsig;
    sigacts* ps = pss->ps_sigacts;
    SplGuard g(splhigh);
    for (int sig = 1; sig <= NSIG; sig++) {
        if (!sigismember(&pss->ps_sigcatch, sig)) continue;
        sigdelset(&pss->ps_sigcatch, sig);
        if ((sigprop(sig) & SA_IGNORE) && sig != SIGCONT) {
            sigaddset(&pss->ps_sigignore, sig);
            sigdelset(&p->p_siglist, sig);
        }
        ps->ps_sigact[sig - 1] = SIG_DFL;
    }
    p->p_sigstk = {0, 0, SS_DISABLE};
    p->p_flag &= ~P_ALTSTACK;
    pss->ps_flag &= ~PS_NOCLDWAIT;
}

}  // namespace rk
