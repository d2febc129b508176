// Process exit and reaping: exit1 turns the running process into a zombie and switches
// away for good; wait1 reaps zombies for their parent. exit1 may sleep until the process
// leaves the live list, never after.
#include "kern/acct/acct.h"
#include "kern/cred/jail.h"
#include "kern/cred/ucred.h"
#include "kern/event/event.h"
#include "kern/fd/filedesc.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/proc/proc_args.h"
#include "kern/resource/resourcevar.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/sigio.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/support/kern_cblist.h"
#include "kern/support/malloc.h"
#include "kern/syscall/sysent.h"
#include "kern/systm.h"
#include "kern/time/callout.h"
#include "kern/time/clock.h"
#include "kern/time/kern_time.h"
#include "kern/trace/ptrace.h"
#include "machine/user.h"
#include "tty/tty.h"
#include "vfs/vnode/vnode.h"
#include "vfs/vnode/vnode_if.h"
#include "vm/vm_zone.h"

namespace rk {

extern vm_zone* proc_zone;
extern procsig procsig0;
[[noreturn]] void cpu_exit(proc* p);
void cpu_wait(proc* p);
void vm_exit_unmap(proc* p);

static void exit_forget_oppid(proc* p);

static cblist<exitlist_fn> exit_list;

constexpr int WAIT_STOPPED_BITS = 0x7f;

void (*exit_user_hook)(proc* p, int wstatus);

void exit_user(proc* p, int wstatus) {
    if (exit_user_hook != nullptr) exit_user_hook(p, wstatus);
    exit1(p, wstatus);
}

int sys_exit(proc* p, sys_exit_args* uap) { exit_user(p, w_exitcode(uap->rval, 0)); }

// The leader of a thread group kills its peers and waits until they have all left.
// SIGKILL is posted directly: a peer that changed its identity since must not survive.
// A traced peer is released from its debugger too (the leader itself, or another process);
// SIGKILL ends it even while it is stopped for that debugger.
static void exit_kill_peers(proc* p) {
    if (p->p_leader != p) return;
    for (proc* q = p->p_peers; q != nullptr; q = q->p_peers) {
        q->p_flag &= ~P_TRACED;
        psignal(q, SIGKILL);
    }
    while (p->p_peers != nullptr) tsleep(p, PWAIT, "exit1", 0);
}

// A peer unlinks itself from its leader's chain and wakes the leader.
static void exit_leave_group(proc* p) {
    proc* leader = p->p_leader;
    if (leader == p) return;
    for (proc* q = leader; q != nullptr; q = q->p_peers)
        if (q->p_peers == p) {
            q->p_peers = p->p_peers;
            wakeup(leader);
            break;
        }
    p->p_peers = nullptr;
}

static void exit_children(proc* p) {
    if (p->p_children.empty()) return;
    wakeup(initproc);
    while (proc* q = p->p_children.first()) {
        proc_reparent(q, initproc);
        q->p_sigparent = SIGCHLD;
        if (q->p_flag & P_TRACED) {
            q->p_flag &= ~P_TRACED;
            psignal(q, SIGKILL);
        }
    }
}

static void exit_usage(proc* p, int rv) {
    p->p_xstat = static_cast<uint16_t>(rv);
    if (p->p_stats != nullptr) {
        *p->p_ru = p->p_stats->p_ru;
        calcru(p, &p->p_ru->ru_utime, &p->p_ru->ru_stime, nullptr);
        ruadd(p->p_ru, &p->p_stats->p_cru);
    }
    microuptime(&switchtime);
    switchticks = ticks;
}

static void exit_notify_parent(proc* p) {
    proc* pp = p->p_pptr;
    if (pp->p_procsig != nullptr && (pp->p_procsig->ps_flag & PS_NOCLDWAIT) && pp != initproc) {
        proc_reparent(p, initproc);
        p->p_sigparent = SIGCHLD;  // what init waits for
        if (pp->p_children.empty()) wakeup(pp);
    }
    if (p->p_sigparent != 0 && p->p_pptr != initproc) psignal(p->p_pptr, p->p_sigparent);
    else psignal(p->p_pptr, SIGCHLD);
    wakeup(p->p_pptr);
}

// A session leader's exit hangs up its controlling terminal: the foreground group gets SIGHUP,
// output drains, and every descriptor on the terminal is revoked.
static void exit_hangup_ctty(session* sp) {
    if (sp->s_ttyvp != nullptr) {
        tty* tp = sp->s_ttyp;
        if (tp != nullptr && tp->t_session == sp) {
            pgsignal(tp->t_pgrp, SIGHUP, 1);
            (void)ttywait(tp);
            if (sp->s_ttyvp != nullptr) (void)VOP_REVOKE(sp->s_ttyvp, REVOKEALL);
        }
        if (vnode* vp = sp->s_ttyvp; vp != nullptr) {
            sp->s_ttyvp = nullptr;
            vrele(vp);
        }
    }
    if (sp->s_ttyp != nullptr && sp->s_ttyp->t_session == sp) {
        sp->s_ttyp->t_session = nullptr;
        sp->s_ttyp->t_pgrp = nullptr;
    }
    sp->s_ttyp = nullptr;
    sp->s_leader = nullptr;
}

void exit1(proc* p, int rv) {
    if (p->p_pid == 1) {
        printf("init died (signal %d, exit %d)\n", rv & 0x7f, rv >> 8);
        panic("Going nowhere without my init!");
    }
    exit_kill_peers(p);
    STOPEVENT(p, S_EXIT, static_cast<uint32_t>(rv));
    wakeup(&p->p_stype);
    for (cblist_entry<exitlist_fn>* ep : exit_list) ep->function(p);
    stopprofclock(p);
    (void)acct_process(p);

    p->p_ru = static_cast<rusage*>(malloc(sizeof(rusage), M_ZOMBIE, M_WAITOK | M_ZERO));
    parentwait_release(p);
    p->p_flag &= ~P_TRACED;
    p->p_flag |= P_EXITING;
    sigemptyset(&p->p_siglist);
    // A pending real timer would fire on the record after it is reaped.
    if (p->p_realtimer.it_value.tv_sec != 0 || p->p_realtimer.it_value.tv_usec != 0)
        untimeout(realitexpire, p, p->p_ithandle);
    funsetownlst(&p->p_sigiolst);
    fdfree(p);
    exit_leave_group(p);
    vm_exit_unmap(p);
    if (p->p_pgrp != nullptr && proc_session(p) != nullptr && proc_session(p)->s_leader == p)
        exit_hangup_ctty(proc_session(p));
    fixjobc(p, p->p_pgrp, 0);

    // From here on the process does not sleep.
    proc_list::remove(p);
    zombproc.insert_head(p);
    p->p_stat = PSTATE_ZOMBIE;
    pid_list::remove(p);
    exit_forget_oppid(p);
    exit_children(p);
    exit_usage(p, rv);
    knote_proc_exit(p);
    exit_notify_parent(p);

    curproc = nullptr;
    if (p->p_limit != nullptr) {
        limfree(p->p_limit);
        p->p_limit = nullptr;
    }
    cpu_exit(p);
}

// A child of the caller's that the wait arguments name.
static bool wait_qualifies(const proc* p, const wait4_args* uap) {
    if (uap->pid != -1 && p->p_pid != uap->pid && (p->p_pgrp == nullptr || p->p_pgrp->pg_id != -uap->pid))
        return false;
    return ((p->p_sigparent != SIGCHLD) ^ ((uap->options & WAIT_LINUXCLONE) != 0)) == 0;
}

// Reports pid and status the way the call asked; 0 or the copy-out's error.
static int wait_report(proc* q, wait4_args* uap, int compat, pid_t pid, int status, const rusage* ru) {
    q->p_retval[0] = pid;
    if (compat) {
        q->p_retval[1] = status;
    } else if (uap->status != nullptr) {
        if (int error = copyout(&status, uap->status, sizeof status); error != 0) return error;
    }
    if (uap->rusage != nullptr && ru != nullptr) {
        if (int error = copyout(ru, uap->rusage, sizeof(rusage)); error != 0) return error;
    }
    return 0;
}

static void proc_cred_rele(proc* p) {
    proc_cred* pc = p->p_cred;
    if (pc == nullptr) return;
    if (pc->p_uidinfo != nullptr) (void)chgproccnt(pc->p_uidinfo, -1, 0);
    if (--pc->p_refcnt == 0) {
        if (pc->pc_ucred != nullptr) crfree(pc->pc_ucred);
        if (pc->p_uidinfo != nullptr) uifree(pc->p_uidinfo);
        free(pc, M_SUBPROC);
    }
    p->p_cred = nullptr;
}

static void procsig_rele(proc* p) {
    procsig* ps = p->p_procsig;
    if (ps == nullptr) return;
    if (--ps->ps_refcnt == 0) {
        if (p->p_addr == nullptr || ps->ps_sigacts != &p->p_addr->u_sigacts) free(ps->ps_sigacts, M_SUBPROC);
        if (ps != &procsig0) free(ps, M_SUBPROC);
    }
    p->p_procsig = nullptr;
}

// The zombie leaves every table and its record goes back to the zone.
static void wait_reap(proc* q, proc* p) {
    p->p_xstat = 0;
    if (q->p_stats != nullptr) ruadd(&q->p_stats->p_cru, p->p_ru);
    free(p->p_ru, M_ZOMBIE);
    p->p_ru = nullptr;
    if (p->p_textvp != nullptr) vrele(p->p_textvp);
    proc_cred_rele(p);
    pargs_drop(p->p_args);
    p->p_args = nullptr;
    if (p->p_prison != nullptr) prison_free(p->p_prison);  // the last reaped member frees it
    p->p_prison = nullptr;
    leavepgrp(p);
    proc_list::remove(p);
    decltype(proc::p_children)::remove(p);
    procsig_rele(p);
    cpu_wait(p);
    zfree(proc_zone, p);
    nprocs--;
}

// A traced zombie goes back to the parent it had before the debugger, when that parent
// is still the process that had the saved pid (a pid reused since is someone else).
// exit1 clears the saved pid in every process that names the exiting one, so a saved pid
// always names the original parent.
static proc* wait_original_parent(proc* p) { return p->p_oppid != 0 ? pfind(p->p_oppid) : nullptr; }

// The exiting process can no longer take back the processes it lost to a debugger.
static void exit_forget_oppid(proc* p) {
    for (proc* q : allproc)
        if (q->p_oppid == p->p_pid) q->p_oppid = 0;
    for (proc* q : zombproc)
        if (q->p_oppid == p->p_pid) q->p_oppid = 0;
}

static int wait_zombie(proc* q, proc* p, wait4_args* uap, int compat) {
    if (q->p_pid != 1) {
        uint32_t est = q->p_estcpu + p->p_estcpu;
        q->p_estcpu = est > ESTCPULIM ? ESTCPULIM : est;
    }
    if (int error = wait_report(q, uap, compat, p->p_pid, p->p_xstat, p->p_ru); error != 0) return error;
    if (proc* t = wait_original_parent(p)) {
        p->p_oppid = 0;
        proc_reparent(p, t);
        psignal(t, SIGCHLD);
        wakeup(t);
        return 0;
    }
    wait_reap(q, p);
    return 0;
}

int wait1(proc* q, wait4_args* uap, int compat) {
    if (uap->pid == 0 && q->p_pgrp != nullptr) uap->pid = -q->p_pgrp->pg_id;
    if (uap->options & ~(WAIT_NOHANG | WAIT_UNTRACED | WAIT_LINUXCLONE)) return EINVAL;
    for (;;) {
        int nfound = 0;
        for (proc* p : q->p_children) {
            if (!wait_qualifies(p, uap)) continue;
            nfound++;
            if (p->p_stat == PSTATE_ZOMBIE) return wait_zombie(q, p, uap, compat);
            if (p->p_stat == PSTATE_STOP && !(p->p_flag & P_STOPWAITED) &&
                ((p->p_flag & P_TRACED) || (uap->options & WAIT_UNTRACED))) {
                p->p_flag |= P_STOPWAITED;
                return wait_report(q, uap, compat, p->p_pid, w_exitcode(p->p_xstat, WAIT_STOPPED_BITS), nullptr);
            }
        }
        if (nfound == 0) return ECHILD;
        if (uap->options & WAIT_NOHANG) {
            q->p_retval[0] = 0;
            return 0;
        }
        if (int error = tsleep(q, PWAIT | PCATCH, "wait", 0); error != 0) return error;
    }
}

int wait4(proc* p, wait4_args* uap) { return wait1(p, uap, 0); }

int owait(proc* p, owait_args*) {
    wait4_args w = {-1, nullptr, 0, nullptr};
    return wait1(p, &w, 1);
}

void proc_reparent(proc* child, proc* parent) {
    if (child->p_pptr == parent) return;
    decltype(proc::p_children)::remove(child);
    parent->p_children.insert_head(child);
    child->p_pptr = parent;
}

int at_exit(exitlist_fn fn) { return cblist_add(&exit_list, fn, M_ATEXIT); }

int rm_at_exit(exitlist_fn fn) { return cblist_remove(&exit_list, fn, M_ATEXIT); }

}  // namespace rk
