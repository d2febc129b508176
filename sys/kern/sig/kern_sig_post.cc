// Posting signals: to a process, a process group, or the running process from a trap. Runs
// from interrupt handlers too, so the process's state is changed at splhigh.
#include "kern/event/event.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "kern/trace/ptrace.h"

namespace rk {

const uint8_t sigproptbl[NSIG_OLD] = {
    SA_KILL,                  // SIGHUP
    SA_KILL,                  // SIGINT
    SA_KILL | SA_CORE,        // SIGQUIT
    SA_KILL | SA_CORE,        // SIGILL
    SA_KILL | SA_CORE,        // SIGTRAP
    SA_KILL | SA_CORE,        // SIGABRT
    SA_KILL | SA_CORE,        // SIGEMT
    SA_KILL | SA_CORE,        // SIGFPE
    SA_KILL,                  // SIGKILL
    SA_KILL | SA_CORE,        // SIGBUS
    SA_KILL | SA_CORE,        // SIGSEGV
    SA_KILL | SA_CORE,        // SIGSYS
    SA_KILL,                  // SIGPIPE
    SA_KILL,                  // SIGALRM
    SA_KILL,                  // SIGTERM
    SA_IGNORE,                // SIGURG
    SA_STOP,                  // SIGSTOP
    SA_STOP | SA_TTYSTOP,     // SIGTSTP
    SA_IGNORE | SA_CONT,      // SIGCONT
    SA_IGNORE,                // SIGCHLD
    SA_STOP | SA_TTYSTOP,     // SIGTTIN
    SA_STOP | SA_TTYSTOP,     // SIGTTOU
    SA_IGNORE,                // SIGIO
    SA_KILL,                  // SIGXCPU
    SA_KILL,                  // SIGXFSZ
    SA_KILL,                  // SIGVTALRM
    SA_KILL,                  // SIGPROF
    SA_IGNORE,                // SIGWINCH
    SA_IGNORE,                // SIGINFO
    SA_KILL,                  // SIGUSR1
    SA_KILL,                  // SIGUSR2
};

namespace {

constexpr uint8_t PRIO_SIGNALLED = 50;  // a stopped or sleeping process woken by a signal
constexpr int SIG_HELD = -1, SIG_CAUGHT = -2;  // besides SIG_DFL and SIG_IGN

int action_for(proc* p, int sig) {
    if ((p->p_flag & P_TRACED) || (p->p_stops & S_SIG)) return SIG_DFL;
    const procsig* ps = p->p_procsig;
    if (ps == nullptr) return SIG_DFL;
    if (sigismember(&ps->ps_sigignore, sig)) return SIG_IGN;
    if (sigismember(&p->p_sigmask, sig)) return SIG_HELD;
    if (sigismember(&ps->ps_sigcatch, sig)) return SIG_CAUGHT;
    return SIG_DFL;
}

void clear_stop_signals(proc* p) {
    for (int s : stop_signals) sigdelset(&p->p_siglist, s);
}

void raise_priority(proc* p) {
    if (p->p_priority > PRIO_SIGNALLED) p->p_priority = PRIO_SIGNALLED;
}

// A stop by default action of a sleeping process; the stop is reported to the parent.
void stop_sleeper(proc* p, int sig) {
    sigdelset(&p->p_siglist, sig);
    p->p_xstat = static_cast<uint16_t>(sig);
    proc* pp = p->p_pptr;
    if (pp != nullptr && (pp->p_procsig == nullptr || !(pp->p_procsig->ps_flag & PS_NOCLDSTOP)))
        psignal(pp, SIGCHLD);
    stop(p);
}

// After posting: wake, stop or continue p as its state asks. At splhigh.
void post_by_state(proc* p, int sig, int prop, int action) {
    switch (p->p_stat) {
    case PSTATE_SLEEP:
        if (!(p->p_flag & P_INTRSLEEP)) return;
        if (p->p_flag & P_TRACED) break;
        if ((prop & SA_CONT) && action == SIG_DFL) {
            sigdelset(&p->p_siglist, sig);
            return;
        }
        if ((prop & SA_STOP) && action == SIG_DFL) {
            if (!(p->p_flag & P_PARENTWAIT)) stop_sleeper(p, sig);
            return;
        }
        raise_priority(p);
        break;
    case PSTATE_STOP:
        // Whoever stopped it, SIGKILL ends it: a debugger need never continue its stop.
        if (sig == SIGKILL) {
            raise_priority(p);
            break;
        }
        if (p->p_flag & P_TRACED) return;
        if (prop & SA_CONT) {
            if (action == SIG_DFL) sigdelset(&p->p_siglist, sig);
            if (action == SIG_CAUGHT) {
                raise_priority(p);
                break;
            }
            if (p->p_wchan == nullptr) break;
            p->p_stat = PSTATE_SLEEP;  // back to the sleep the stop interrupted
            return;
        }
        if (prop & SA_STOP) {
            sigdelset(&p->p_siglist, sig);
            return;
        }
        if (p->p_wchan != nullptr && (p->p_flag & P_INTRSLEEP)) unsleep(p);
        return;
    default:
        if (p == curproc) astpending = astpending | AST_PENDING;
        return;
    }
    setrunnable(p);
}

}  // namespace

void psignal(proc* p, int sig) {
    if (!sig_valid(sig)) {
        printf("psignal: signal %d\n", sig);
        panic("psignal signal number");
    }
    if (p->p_flag & P_EXITING) return;
    knote(&p->p_klist, NOTE_SIGNAL | static_cast<uint32_t>(sig));
    int prop = sigprop(sig);
    int action = action_for(p, sig);
    if (action == SIG_IGN) return;
    if ((prop & SA_KILL) && p->p_nice > 0 && !(p->p_flag & P_TRACED) && action == SIG_DFL) {
        p->p_nice = 0;
        resetpriority(p);
    }
    if (prop & SA_CONT) clear_stop_signals(p);
    if (prop & SA_STOP) {
        if ((prop & SA_TTYSTOP) && action == SIG_DFL && p->p_pgrp != nullptr && p->p_pgrp->pg_jobc == 0) return;
        sigdelset(&p->p_siglist, SIGCONT);
    }
    SplGuard g(splhigh);
    sigaddset(&p->p_siglist, sig);
    if (action == SIG_HELD && !((prop & SA_CONT) && p->p_stat == PSTATE_STOP)) return;
    post_by_state(p, sig, prop, action);
}

void pgsignal(pgrp* pg, int sig, int checkctty) {
    if (pg == nullptr) return;
    for (proc* p : pg->pg_members)
        if (checkctty == 0 || (p->p_flag & P_CTTY)) psignal(p, sig);
}

void gsignal(pid_t pgid, int sig) {
    if (pgid == 0) return;
    if (pgrp* pg = pgfind(pgid)) pgsignal(pg, sig, 0);
}

void trapsignal(proc* p, int sig, u_long code) {
    const procsig* ps = p->p_procsig;
    if (!(p->p_flag & P_TRACED) && ps != nullptr && sigismember(&ps->ps_sigcatch, sig) &&
        !sigismember(&p->p_sigmask, sig)) {
        sig_deliver(p, sig, &p->p_sigmask, code);
        return;
    }
    p->p_sig = sig;
    p->p_code = static_cast<uint32_t>(code);
    psignal(p, sig);
}

void killproc(proc* p, const char* why) {
    log(LOG_ERR, "pid %d (%s), uid %d, was killed: %s\n", p->p_pid, p->p_comm, proc_euid(p), why);
    psignal(p, SIGKILL);
}

}  // namespace rk
