// Sending signals between processes: kill, the old killpg and the group walks behind them.
// Run in the sender's context.
#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"

namespace rk {

namespace {

// Signal numbers come from user space: taken as unsigned, a negative one is simply too large.
bool user_sig_ok(uint32_t sig) { return sig <= static_cast<uint32_t>(NSIG); }

// SIGCONT may always go to a process of the sender's own session.
bool may_signal(proc* cp, proc* p, int sig) {
    if (p_trespass(cp, p) == 0) return true;
    return sig == SIGCONT && cp->p_pgrp != nullptr && p->p_pgrp != nullptr &&
           proc_session(cp) == proc_session(p);
}

// A member of a group or of "everybody" that a broadcast reaches.
bool broadcast_target(proc* cp, proc* p, int sig, bool all) {
    if (p->p_pid <= 1 || (p->p_flag & P_KERNPROC) || p->p_stat == PSTATE_ZOMBIE) return false;
    if (all && p == cp) return false;
    return may_signal(cp, p, sig);
}

void send(proc* p, int sig) {
    if (sig != 0) psignal(p, sig);
}

}  // namespace

int killpg1(proc* cp, int sig, pid_t pgid, bool all) {
    int nfound = 0;
    if (all) {
        for (proc* p : allproc)
            if (broadcast_target(cp, p, sig, true)) {
                nfound++;
                send(p, sig);
            }
        return nfound != 0 ? 0 : ESRCH;
    }
    pgrp* pg = pgid == 0 ? cp->p_pgrp : pgfind(pgid);
    if (pg == nullptr) return ESRCH;
    for (proc* p : pg->pg_members)
        if (broadcast_target(cp, p, sig, false)) {
            nfound++;
            send(p, sig);
        }
    return nfound != 0 ? 0 : ESRCH;
}

int kill(proc* cp, kill_args* uap) {
    pid_t pid = static_cast<pid_t>(uap->pid);
    if (!user_sig_ok(uap->signum)) return EINVAL;
    int sig = static_cast<int>(uap->signum);
    if (pid > 0) {
        proc* p = pfind(pid);
        if (p == nullptr) return ESRCH;
        if (!may_signal(cp, p, sig)) return EPERM;
        send(p, sig);
        return 0;
    }
    if (pid == -1) return killpg1(cp, sig, 0, true);
    return killpg1(cp, sig, pid == 0 ? 0 : -pid, false);
}

int okillpg(proc* cp, okillpg_args* uap) {
    if (!user_sig_ok(uap->signum)) return EINVAL;
    return killpg1(cp, static_cast<int>(uap->signum), static_cast<pid_t>(uap->pgid), false);
}

}  // namespace rk
