// The process tables: the live and zombie lists, the pid and group hashes, the pid
// allocator and the "PROC" zone. Changed only by process-level code (one processor, no
// preemption in the kernel).
#include "kern/cred/ucred.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/support/malloc.h"
#include "kern/support/random.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vm/vm_zone.h"

namespace rk {

proc_list allproc;
proc_list zombproc;
pid_list* pidhashtbl;
u_long pidhash;
pgrp_list* pgrphashtbl;
u_long pgrphash;
int nprocs = 1;  // process 0
int maxproc = MAXPROC;
int maxprocperuid = MAXPROCPERUID;
pid_t nextpid;
pid_t pidchecked;

SYSCTL_DECL(_debug_sizeof);
SYSCTL_INT(_debug_sizeof, OID_AUTO, proc, CTLFLAG_RD, nullptr, sizeof(proc));
int randompid;
proc* initproc;
vm_zone* proc_zone;

static_assert(sizeof(pid_list) == sizeof(void*) && sizeof(pgrp_list) == sizeof(void*),
              "hashinit hands out zeroed one-pointer heads");

void procinit() {
    allproc.init();
    zombproc.init();
    pidhashtbl = static_cast<pid_list*>(hashinit(maxproc / 4, M_PROC, &pidhash));
    pgrphashtbl = static_cast<pgrp_list*>(hashinit(maxproc / 4, M_PROC, &pgrphash));
    proc_zone = zinit("PROC", sizeof(proc), 0, 0, 5);
    uihashinit();
}

// The running process first: it is the usual answer, and a process a test built by hand
// (not in the tables) or one running before procinit is found too.
proc* pfind(pid_t pid) {
    if (curproc != nullptr && curproc->p_pid == pid && curproc->p_stat != PSTATE_ZOMBIE) return curproc;
    if (pidhashtbl == nullptr) return nullptr;
    for (proc* p : *pidhashhead(pid))
        if (p->p_pid == pid) return p;
    return nullptr;
}

proc* zpfind(pid_t pid) {
    for (proc* p : zombproc)
        if (p->p_pid == pid) return p;
    return nullptr;
}

pgrp* pgfind(pid_t id) {
    if (curproc != nullptr && curproc->p_pgrp != nullptr && curproc->p_pgrp->pg_id == id) return curproc->p_pgrp;
    if (pgrphashtbl == nullptr) return nullptr;
    for (pgrp* pg : *pgrphashhead(id))
        if (pg->pg_id == id) return pg;
    return nullptr;
}

// Whether the running process is p or one of p's ancestors.
int inferior(proc* p) {
    for (; p != curproc; p = p->p_pptr)
        if (p->p_pid == 0) return 0;
    return 1;
}

void sess_hold(session* s) { s->s_count++; }

void sess_rele(session* s) {
    if (--s->s_count == 0 && s != &session0) free(s, M_SESSION);
}

// Whether any process uses id as pid, group id or session id; *above gets lowered to the
// smallest such id above id.
static bool id_in_use(const proc_list& list, pid_t id, pid_t* above) {
    bool used = false;
    for (proc* p : list) {
        pid_t ids[3] = {p->p_pid, p->p_pgrp != nullptr ? p->p_pgrp->pg_id : 0,
                        p->p_pgrp != nullptr && p->p_pgrp->pg_session != nullptr ? p->p_pgrp->pg_session->s_sid : 0};
        for (pid_t x : ids) {
            if (x == id) used = true;
            else if (x > id && x < *above) *above = x;
        }
    }
    return used;
}

// Between nextpid and pidchecked every id is free, so most forks scan nothing.
pid_t proc_alloc_pid() {
    pid_t trypid = nextpid + 1;
    // A random step beyond the pid range (or a negative one) would step past the wrap test.
    if (randompid > 0) trypid += static_cast<pid_t>(arc4random() % static_cast<uint32_t>(min(randompid, PID_MAX)));
    for (;; trypid++) {
        if (trypid >= PID_MAX) {
            trypid %= PID_MAX;
            if (trypid < PID_RECYCLE) trypid += PID_RECYCLE;
            pidchecked = 0;
        }
        if (trypid < pidchecked) break;
        pid_t above = PID_MAX;
        bool used = id_in_use(allproc, trypid, &above);
        used |= id_in_use(zombproc, trypid, &above);
        if (!used) {
            pidchecked = above;
            break;
        }
    }
    nextpid = trypid;
    return trypid;
}

}  // namespace rk

namespace rk {

SYSCTL_INT(_kern, OID_AUTO, randompid, CTLFLAG_RW, &randompid, 0);
SYSCTL_INT(_kern, OID_AUTO, nprocs, CTLFLAG_RD, &nprocs, 0);  // init's leak check reads it

}  // namespace rk
