// Taking a pending signal in the running process: choosing it (issignal), acting on it
// (postsig: a handler's frame, or the default action) and ending the process by a signal.
#include "kern/sched/kern_synch.h"
#include "kern/proc/proc.h"
#include "kern/trace/ptrace.h"
#include "kern/resource/resourcevar.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"
#include "machine/reg.h"

namespace rk {

int logsigexit = 1;

namespace {

constexpr int WCOREFLAG = 0x80;

bool parent_wants_stop_sigchld(const proc* p) {
    const proc* pp = p->p_pptr;
    return pp != nullptr && (pp->p_procsig == nullptr || !(pp->p_procsig->ps_flag & PS_NOCLDSTOP));
}

// Stops p for sig and switches away until something continues it.
void stop_self(proc* p, int sig, bool always_notify) {
    p->p_xstat = static_cast<uint16_t>(sig);
    if (always_notify || parent_wants_stop_sigchld(p)) psignal(p->p_pptr, SIGCHLD);
    SplGuard g(splhigh);
    stop(p);
    mi_switch();
}

// The lowest pending signal p may take now, 0 for none.
int next_candidate(const proc* p) {
    for (int w = 0; w < 4; w++) {
        uint32_t bits = p->p_siglist.bits[w] & ~p->p_sigmask.bits[w];
        if (w == 0) bits |= p->p_siglist.bits[0] & ~SIG_CANTMASK_W0;
        if (p->p_flag & P_PARENTWAIT) {
            for (int s : stop_signals)
                if (sigword(s) == w) bits &= ~sigmask_bit(s);
        }
        if (bits != 0) return w * 32 + __builtin_ctz(bits) + 1;
    }
    return 0;
}

// A traced process hands sig to its debugger; the signal to take instead, 0 for none, or -1
// to scan again. The signal it stopped with is the debugger's to keep or replace even when
// the debugger detaches: left pending, it would stop or kill the process it just let go.
// SIGKILL is never the debugger's: posted during the stop, it ends the process.
int hand_to_debugger(proc* p, int sig) {
    (void)ptrace_clear_single_step(p);
    do stop_self(p, sig, true);
    while (!trace_req(p) && (p->p_flag & P_TRACED));
    sigdelset(&p->p_siglist, sig);
    if (sigismember(&p->p_siglist, SIGKILL)) return SIGKILL;
    sig = p->p_xstat;
    if (sig == 0) return 0;
    sigaddset(&p->p_siglist, sig);
    if (sigismember(&p->p_sigmask, sig) || !(p->p_flag & P_TRACED)) return -1;
    return sig;
}

// The default action of sig: true when it is to be acted on (ends the process).
bool default_acts(proc* p, int sig) {
    int prop = sigprop(sig);
    if (p->p_pid <= 1) return false;
    if (prop & SA_STOP) {
        bool orphan_tty = (prop & SA_TTYSTOP) && p->p_pgrp != nullptr && p->p_pgrp->pg_jobc == 0;
        if (!(p->p_flag & P_TRACED) && !orphan_tty) stop_self(p, sig, false);
        return false;
    }
    return !(prop & SA_IGNORE);
}

}  // namespace

int proc_euid(const proc* p) {
    if (p->p_cred == nullptr || p->p_cred->pc_ucred == nullptr) return -1;
    return static_cast<int>(p->p_cred->pc_ucred->cr_uid);
}

int issignal(proc* p) {
    for (;;) {
        int sig = next_candidate(p);
        if (sig == 0) return 0;
        STOPEVENT(p, S_SIG, static_cast<uint32_t>(sig));
        const procsig* ps = p->p_procsig;
        bool traced = (p->p_flag & P_TRACED) != 0;
        if (!traced && ps != nullptr && sigismember(&ps->ps_sigignore, sig)) {
            sigdelset(&p->p_siglist, sig);
            continue;
        }
        if (traced && !(p->p_flag & P_PARENTWAIT) && sig != SIGKILL) {
            sig = hand_to_debugger(p, sig);
            if (sig <= 0) {
                if (sig == 0) continue;
                continue;
            }
        }
        uint32_t handler = ps != nullptr ? ps->ps_sigacts->ps_sigact[sig - 1] : SIG_DFL;
        if (handler == SIG_IGN) {
            if (!(sigprop(sig) & SA_CONT) && !(p->p_flag & P_TRACED)) printf("issignal\n");
        } else if (handler != SIG_DFL || default_acts(p, sig)) {
            return sig;
        }
        sigdelset(&p->p_siglist, sig);
    }
}

bool signal_waits(const proc* p) {
    bool any = !sigisempty(&p->p_siglist);
    bool unmasked = false;
    for (int w = 0; w < 4; w++) unmasked |= (p->p_siglist.bits[w] & ~p->p_sigmask.bits[w]) != 0;
    unmasked |= (p->p_siglist.bits[0] & ~SIG_CANTMASK_W0) != 0;
    return unmasked || ((p->p_flag & P_TRACED) && any);
}

int CURSIG(proc* p) { return signal_waits(p) ? issignal(p) : 0; }

void sig_deliver(proc* p, int sig, const sigset_t* restore, u_long code) {
    sigacts* ps = p_sigacts(p);
    uint32_t handler = ps->ps_sigact[sig - 1];
    sigset_t returnmask = *restore;
    {
        SplGuard g(splhigh);
        for (int w = 0; w < 4; w++) p->p_sigmask.bits[w] |= ps->ps_catchmask[sig - 1].bits[w];
        if (!sigismember(&ps->ps_signodefer, sig)) sigaddset(&p->p_sigmask, sig);
        sig_cantmask(&p->p_sigmask);
        if (sigismember(&ps->ps_sigreset, sig)) {
            sigdelset(&p->p_procsig->ps_sigcatch, sig);
            if (sig != SIGCONT && (sigprop(sig) & SA_IGNORE)) sigaddset(&p->p_procsig->ps_sigignore, sig);
            ps->ps_sigact[sig - 1] = SIG_DFL;
        }
    }
    if (p->p_stats != nullptr) p->p_stats->p_ru.ru_nsignals++;
    sendsig(handler, sig, &returnmask, code);
}

void postsig(int sig) {
    proc* p = curproc;
    sigdelset(&p->p_siglist, sig);
    STOPEVENT(p, S_SIG, static_cast<uint32_t>(sig));
    uint32_t handler = p->p_procsig != nullptr ? p_sigacts(p)->ps_sigact[sig - 1] : SIG_DFL;
    if (handler == SIG_DFL) sigexit(p, sig);
    sigset_t restore;
    {
        SplGuard g(splhigh);
        if (p->p_flag & P_SAVEDMASK) {
            restore = p->p_oldsigmask;
            p->p_flag &= ~P_SAVEDMASK;
        } else {
            restore = p->p_sigmask;
        }
    }
    u_long code = 0;
    if (p->p_sig == sig) {
        code = p->p_code;
        p->p_sig = 0;
        p->p_code = 0;
    }
    sig_deliver(p, sig, &restore, code);
}

void sigexit(proc* p, int sig) {
    p->p_acflag |= ACCT_SIGNALED;
    if (sigprop(sig) & SA_CORE) {
        p->p_sig = sig;
        // A core not written (disabled, no room, or a zero size limit) is not reported as one.
        if (coredump(p) == 0) sig |= WCOREFLAG;
    }
    if (logsigexit) log_sigexit(p, sig & 0x7f, (sig & WCOREFLAG) != 0);
    exit_user(p, w_exitcode(0, sig & 0xff));
}

void stop(proc* p) {
    p->p_stat = PSTATE_STOP;
    p->p_flag &= ~P_STOPWAITED;
    wakeup(p->p_pptr);
}

bool sig_interrupts(proc* p, int sig) {
    return p->p_procsig == nullptr || sigismember(&p_sigacts(p)->ps_sigintr, sig);
}

}  // namespace rk
