// Process creation: fork, vfork and rfork through fork1, and the fork callbacks. Runs at
// process level; the child enters the run queue at splhigh.
#include "kern/cred/jail.h"
#include "kern/cred/ucred.h"
#include "kern/event/event.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/proc/proc_args.h"
#include "kern/resource/resourcevar.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/support/kern_cblist.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "kern/time/clock.h"
#include "machine/user.h"
#include "vfs/vnode/vnode.h"
#include "vm/vm_zone.h"

namespace rk {

extern vm_zone* proc_zone;
void vm_fork(proc* p1, proc* p2, uint32_t flags);
// 0 once memory is not severely short; EINTR or ERESTART when a signal ended the wait.
[[nodiscard]] int vm_fork_wait();

static cblist<forklist_fn> fork_list;

static int fork_create(proc* p1, uint32_t flags, proc** procp);
static void parentwait(proc* p2, pid_t pid);

// The child's pid is taken before the wait: by then a child handed to init may be reaped.
static int fork_call(proc* p, uint32_t flags) {
    proc* p2 = nullptr;
    int error = fork_create(p, flags, &p2);
    if (error == 0) {
        pid_t pid = p2 != nullptr ? p2->p_pid : 0;
        p->p_retval[0] = pid;
        p->p_retval[1] = 0;
        if (p2 != nullptr) parentwait(p2, pid);
    }
    return error;
}

int fork(proc* p, fork_args*) { return fork_call(p, FORK_COPYFD | FORK_NEWPROC); }

int vfork(proc* p, vfork_args*) {
    return fork_call(p, FORK_COPYFD | FORK_NEWPROC | FORK_SHAREMEM | FORK_PARENTWAIT);
}

int rfork(proc* p, rfork_args* uap) { return fork_call(p, static_cast<uint32_t>(uap->flags)); }

// rfork without a new process: only the caller's address space and descriptors change.
static void fork_self(proc* p1, uint32_t flags) {
    vm_fork(p1, nullptr, flags);
    if (flags & FORK_CLEANFD) {
        filedesc* fresh = fdinit(p1);
        fdfree(p1);
        p1->p_fd = fresh;
    } else if ((flags & FORK_COPYFD) && p1->p_fd != nullptr && p1->p_fd->fd_refcnt > 1) {
        filedesc* copy = fdcopy(p1);
        fdfree(p1);
        p1->p_fd = copy;
    }
}

// The process limit; the last slot is for uid 0. Charges the process on success.
static int fork_charge(proc* p1) {
    uid_t uid = p1->p_cred != nullptr ? p1->p_cred->p_ruid : 0;
    if ((nprocs >= maxproc - 1 && uid != 0) || nprocs >= maxproc) {
        tablefull("proc");
        return EAGAIN;
    }
    nprocs++;
    if (p1->p_cred != nullptr && p1->p_cred->p_uidinfo != nullptr) {
        int max = uid == 0 || p1->p_limit == nullptr ? 0
                  : static_cast<int>(p1->p_limit->pl_rlimit[RLIMIT_NPROC].rlim_cur);
        if (!chgproccnt(p1->p_cred->p_uidinfo, 1, max)) {
            nprocs--;
            return EAGAIN;
        }
    }
    return 0;
}

static void fork_cred(proc* p1, proc* p2) {
    if (p1->p_cred == nullptr) return;
    p2->p_cred = static_cast<proc_cred*>(malloc(sizeof(proc_cred), M_SUBPROC, M_WAITOK));
    *p2->p_cred = *p1->p_cred;
    p2->p_cred->p_refcnt = 1;
    if (p2->p_cred->pc_ucred != nullptr) crhold(p2->p_cred->pc_ucred);
    if (p2->p_cred->p_uidinfo != nullptr) uihold(p2->p_cred->p_uidinfo);
    if (p2->p_prison != nullptr) {
        prison_hold(p2->p_prison);
        p2->p_flag |= P_INJAIL;
    }
}

static void fork_sig(proc* p1, proc* p2, uint32_t flags) {
    if (p1->p_procsig == nullptr) return;
    if (flags & FORK_SHARESIG) {
        p2->p_procsig = p1->p_procsig;
        p2->p_procsig->ps_refcnt++;
        if (p1->p_procsig->ps_sigacts == &p1->p_addr->u_sigacts) {
            auto* copy = static_cast<sigacts*>(malloc(sizeof(sigacts), M_SUBPROC, M_WAITOK));
            SplGuard g(splhigh);
            *copy = p1->p_addr->u_sigacts;
            p1->p_procsig->ps_sigacts = copy;
        }
    } else {
        p2->p_procsig = static_cast<procsig*>(malloc(sizeof(procsig), M_SUBPROC, M_WAITOK));
        *p2->p_procsig = *p1->p_procsig;
        p2->p_procsig->ps_refcnt = 1;
        p2->p_procsig->ps_sigacts = nullptr;  // vm_fork places it in the child's u-area
    }
}

void check_sigacts() {
    proc* p = curproc;
    procsig* ps = p != nullptr ? p->p_procsig : nullptr;
    if (ps == nullptr || ps->ps_refcnt != 1 || ps->ps_sigacts == &p->p_addr->u_sigacts) return;
    sigacts* copy = ps->ps_sigacts;
    {
        SplGuard g(splhigh);  // the clock reads the actions
        p->p_addr->u_sigacts = *copy;
        ps->ps_sigacts = &p->p_addr->u_sigacts;
    }
    free(copy, M_SUBPROC);
}

// Group, parent and child lists.
static void fork_link(proc* p1, proc* p2, uint32_t flags) {
    p2->p_pgrp = p1->p_pgrp;
    if (p1->p_pgrp != nullptr) decltype(pgrp::pg_members)::insert_after(p1, p2);
    proc* parent = (flags & FORK_NOWAIT) && initproc != nullptr ? initproc : p1;
    // init waits only for SIGCHLD children: another exit signal would leave its zombie for ever.
    if (parent != p1) p2->p_sigparent = SIGCHLD;
    p2->p_pptr = parent;
    parent->p_children.insert_head(p2);
    p2->p_children.init();
    p2->p_estcpu = p1->p_estcpu;
}

static proc* fork_alloc(proc* p1, uint32_t flags) {
    auto* p2 = static_cast<proc*>(zalloc_wait(proc_zone));
    if (p2 == nullptr) panic("fork1: no proc record");
    p2->p_wakeup = 0;
    p2->p_vmspace = nullptr;
    if (flags & FORK_THREAD) {
        p2->p_peers = p1->p_peers;
        p1->p_peers = p2;
        p2->p_leader = p1->p_leader;
    } else {
        p2->p_peers = nullptr;
        p2->p_leader = p2;
    }
    p2->p_stat = PSTATE_NEW;
    p2->p_pid = proc_alloc_pid();
    allproc.insert_head(p2);
    pidhashhead(p2->p_pid)->insert_head(p2);
    auto* dst = reinterpret_cast<char*>(p2);
    auto* src = reinterpret_cast<const char*>(p1);
    memset(dst + offsetof(proc, p_ithandle), 0, offsetof(proc, p_sigmask) - offsetof(proc, p_ithandle));
    memcpy(dst + offsetof(proc, p_sigmask), src + offsetof(proc, p_sigmask),
           offsetof(proc, p_addr) - offsetof(proc, p_sigmask));
    p2->p_aioinfo = nullptr;
    p2->p_flag = P_RESIDENT;
    p2->p_wchan = nullptr;
    p2->p_lock = 0;
    p2->p_xstat = 0;
    p2->p_ru = nullptr;
    p2->p_md_regs = nullptr;
    return p2;
}

int fork1(proc* p1, uint32_t flags, proc** procp) {
    int error = fork_create(p1, flags, procp);
    if (error == 0 && *procp != nullptr) parentwait(*procp, (*procp)->p_pid);
    return error;
}

static int fork_create(proc* p1, uint32_t flags, proc** procp) {
    if ((flags & (FORK_COPYFD | FORK_CLEANFD)) == (FORK_COPYFD | FORK_CLEANFD)) return EINVAL;
    if (!(flags & FORK_NEWPROC)) {
        fork_self(p1, flags);
        *procp = nullptr;
        return 0;
    }
    // While memory is severely short a new process waits for pages; a signal ends the wait.
    if (int error = vm_fork_wait(); error != 0) return error;
    if (int error = fork_charge(p1); error != 0) return error;

    proc* p2 = fork_alloc(p1, flags);
    if (p1->p_flag & P_PROFILING) startprofclock(p2);
    fork_cred(p1, p2);
    pargs_hold(p2->p_args);  // shared until one of them executes or rewrites it
    fork_sig(p1, p2, flags);
    p2->p_sigparent = (flags & FORK_SIGUSR1) ? SIGUSR1 : SIGCHLD;
    p2->p_textvp = p1->p_textvp;
    if (p2->p_textvp != nullptr) vref(p2->p_textvp);
    p2->p_fd = (flags & FORK_CLEANFD) ? fdinit(p1) : (flags & FORK_COPYFD) ? fdcopy(p1) : fdshare(p1);
    p2->p_limit = p1->p_limit;
    if (p1->p_limit != nullptr) {
        if (p1->p_limit->p_lflags & PL_SHAREMOD) p2->p_limit = limcopy(p1->p_limit);
        else p1->p_limit->p_refcnt++;
    }
    p2->p_flag |= p1->p_flag & P_SETID;
    if ((p1->p_flag & P_CTTY) && p1->p_pgrp != nullptr && proc_session(p1) != nullptr &&
        proc_session(p1)->s_ttyvp != nullptr)
        p2->p_flag |= P_CTTY;
    if (flags & FORK_PARENTWAIT) p2->p_flag |= P_PARENTWAIT;
    fork_link(p1, p2, flags);

    p1->p_lock++;
    vm_fork(p1, p2, flags);
    for (cblist_entry<forklist_fn>* ep : fork_list) ep->function(p1, p2, static_cast<int>(flags));

    microtime(&p2->p_stats->p_start);
    p2->p_acflag = ACCT_FORKED;
    {
        SplGuard g(splhigh);
        p2->p_stat = PSTATE_RUN;
        setrunqueue(p2);
    }
    p1->p_lock--;
    knote(&p1->p_klist, NOTE_FORK | static_cast<uint32_t>(p2->p_pid));
    *procp = p2;
    return 0;
}

// The forking process sleeps on the child's record and finds it by pid: the child's parent
// need not be the caller (init for a child handed to it with FORK_NOWAIT, a debugger that
// attached to it), and its parent may reap it before the caller runs again.
static void parentwait(proc* p2, pid_t pid) {
    while (pfind(pid) == p2 && (p2->p_flag & P_PARENTWAIT)) tsleep(p2, PWAIT, "ppwait", 0);
}

void parentwait_release(proc* p) {
    if (!(p->p_flag & P_PARENTWAIT)) return;
    p->p_flag &= ~P_PARENTWAIT;
    if (p->p_pptr != nullptr) wakeup(p->p_pptr);
    wakeup(p);
}

int at_fork(forklist_fn fn) { return cblist_add(&fork_list, fn, M_ATFORK); }

int rm_at_fork(forklist_fn fn) { return cblist_remove(&fork_list, fn, M_ATFORK); }

}  // namespace rk
