// Stand-in until signal delivery lands: signals are recorded as pending, an interruptible
// sleeper is woken, and a signal taken is fatal (every default action here terminates) and
// ends the process through the exit stand-in, which a kernel scenario may catch.
// Kernel processes take no signals, and those ignored by default are dropped (no process
// can catch one yet).
#include "kern/kern_exit_standin.h"
#include "kern/kern_synch.h"
#include "kern/proc.h"
#include "kern/signalvar.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

static bool unmaskable(int sig) { return sig == SIGKILL || sig == SIGSTOP; }

constexpr int SIGNO_URG = 16, SIGNO_CONT = 19, SIGNO_WINCH = 28, SIGNO_INFO = 29;

static bool ignored_by_default(int sig) {
    return sig == SIGNO_URG || sig == SIGNO_CONT || sig == SIGCHLD || sig == SIGIO || sig == SIGNO_WINCH ||
           sig == SIGNO_INFO;
}

void psignal(proc* p, int sig) {
    if (sig <= 0 || sig >= NSIG) panic("psignal signal number");
    if ((p->p_flag & P_KERNPROC) || ignored_by_default(sig)) return;
    SplGuard g(splhigh);
    sigaddset(&p->p_siglist, sig);
    if (p->p_stat == PSTATE_SLEEP && (p->p_flag & P_INTRSLEEP) &&
        (unmaskable(sig) || !sigismember(&p->p_sigmask, sig)))
        setrunnable(p);
}

void trapsignal(proc* p, int sig, u_long code) {
    p->p_sig = sig;
    p->p_code = static_cast<uint32_t>(code);
    psignal(p, sig);
}

void pgsignal(pgrp* pg, int sig, int) {
    if (pg == nullptr) return;
    for (proc* p : pg->pg_members) psignal(p, sig);
}

int issignal(proc* p) {
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&p->p_siglist, sig) && (unmaskable(sig) || !sigismember(&p->p_sigmask, sig))) return sig;
    return 0;
}

int CURSIG(proc* p) { return sigisempty(&p->p_siglist) ? 0 : issignal(p); }

void postsig(int sig) {
    proc* p = curproc;
    sigdelset(&p->p_siglist, sig);
    sigexit(p, sig);
}

[[noreturn]] void sigexit(proc* p, int sig) {
    p->p_acflag |= ACCT_SIGNALED;
    exit_standin(p, w_exitcode(0, sig & 0x7f));
}

void killproc(proc* p, const char* why) {
    log(LOG_ERR, "pid %d (%s), uid %d, was killed: %s\n", p->p_pid, p->p_comm, 0, why);
    psignal(p, SIGKILL);
}

void siginit(proc*) {}

bool sig_interrupts(proc*, int) { return true; }

}  // namespace rk
