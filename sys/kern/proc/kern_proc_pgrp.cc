// Process groups and sessions: membership, deletion, and the job-control counts that decide
// when a group is orphaned. Process context only (one processor, no kernel preemption); the
// allocations may sleep, so enterpgrp looks the process up again afterwards.
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/proc/pgrp.h"
#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"
#include "kern/sig/sigio.h"
#include "kern/systm.h"
#include "tty/tty.h"

namespace rk {

namespace {

// A new session led by p, with the login name of the session p leaves.
session* session_create(proc* p) {
    auto* sess = static_cast<session*>(malloc(sizeof(session), M_SESSION, M_WAITOK | M_ZERO));
    sess->s_count = 1;
    sess->s_leader = p;
    sess->s_sid = p->p_pid;
    if (p->p_pgrp != nullptr && p->p_pgrp->pg_session != nullptr)
        memcpy(sess->s_login, p->p_pgrp->pg_session->s_login, sizeof(sess->s_login));
    p->p_flag &= ~P_CTTY;
    return sess;
}

// Whether q's group is another group of session sess.
bool links_session(const proc* q, const pgrp* pg, const session* sess) {
    const pgrp* hispg = q->p_pgrp;
    return hispg != nullptr && hispg != pg && hispg->pg_session == sess;
}

void adjust_jobc(pgrp* pg, int entering) {
    if (entering) {
        pg->pg_jobc++;
    } else if (--pg->pg_jobc == 0) {
        orphanpg(pg);
    }
}

}  // namespace

int enterpgrp(proc* p, pid_t pgid, int mksess) {
    pgrp* pgrp_new = pgfind(pgid);
    if (pgrp_new != nullptr && pgrp_new == p->p_pgrp) return 0;
    if (pgrp_new == nullptr) {
        pid_t savepid = p->p_pid;
        auto* pg = static_cast<pgrp*>(malloc(sizeof(pgrp), M_PGRP, M_WAITOK | M_ZERO));
        // The allocation may have slept; the process may have exited meanwhile.
        if (pfind(savepid) != p) {
            free(pg, M_PGRP);
            return ESRCH;
        }
        if (mksess) {
            pg->pg_session = session_create(p);
        } else {
            pg->pg_session = proc_session(p);
            sess_hold(pg->pg_session);
        }
        pg->pg_id = pgid;
        pg->pg_members.init();
        pg->pg_jobc = 0;
        pg->pg_sigiolst = nullptr;
        pgrphashhead(pgid)->insert_head(pg);
        pgrp_new = pg;
    }
    // Counting the new group first keeps a group that stays linked through p from being
    // orphaned for a moment.
    fixjobc(p, pgrp_new, 1);
    fixjobc(p, p->p_pgrp, 0);
    leavepgrp(p);
    p->p_pgrp = pgrp_new;
    pgrp_new->pg_members.insert_head(p);
    return 0;
}

void leavepgrp(proc* p) {
    pgrp* pg = p->p_pgrp;
    if (pg == nullptr) return;
    decltype(pgrp::pg_members)::remove(p);
    if (pg->pg_members.empty()) pgdelete(pg);
    p->p_pgrp = nullptr;
}

void pgdelete(pgrp* pg) {
    funsetownlst(&pg->pg_sigiolst);
    session* sess = pg->pg_session;
    if (sess != nullptr && sess->s_ttyp != nullptr && sess->s_ttyp->t_pgrp == pg) sess->s_ttyp->t_pgrp = nullptr;
    pgrp_list::remove(pg);
    if (sess != nullptr) sess_rele(sess);
    // Process 0's group and session are static records.
    if (pg != &pgrp0) free(pg, M_PGRP);
}

void sessions_forget_tty(const tty* tp) {
    // Every live session belongs to at least one group, and every group is in the hash.
    if (pgrphashtbl == nullptr) return;
    for (u_long i = 0; i <= pgrphash; i++)
        for (pgrp* pg : pgrphashtbl[i])
            if (session* sess = pg->pg_session; sess != nullptr && sess->s_ttyp == tp) sess->s_ttyp = nullptr;
}

void fixjobc(proc* p, pgrp* pg, int entering) {
    if (pg == nullptr) return;
    session* sess = pg->pg_session;
    if (p->p_pptr != nullptr && links_session(p->p_pptr, pg, sess)) adjust_jobc(pg, entering);
    // p's children link their own groups to the session through p.
    for (proc* c : p->p_children) {
        if (c->p_stat == PSTATE_ZOMBIE) continue;
        if (links_session(c, pg, sess)) adjust_jobc(c->p_pgrp, entering);
    }
}

void proc_reparent_jobc(proc* p, proc* parent) {
    pgrp* pg = p->p_pgrp;
    if (p->p_pptr != parent && pg != nullptr && p->p_stat != PSTATE_ZOMBIE) {
        session* sess = pg->pg_session;
        // The new link first, as in enterpgrp, so a group linked by both is not orphaned.
        if (links_session(parent, pg, sess)) adjust_jobc(pg, 1);
        if (p->p_pptr != nullptr && links_session(p->p_pptr, pg, sess)) adjust_jobc(pg, 0);
    }
    proc_reparent(p, parent);
}

void orphanpg(pgrp* pg) {
    bool stopped = false;
    for (proc* p : pg->pg_members)
        if (p->p_stat == PSTATE_STOP) stopped = true;
    if (!stopped) return;
    for (proc* p : pg->pg_members) {
        psignal(p, SIGHUP);
        psignal(p, SIGCONT);
    }
}

void pgrpdump() {
    for (u_long i = 0; i <= pgrphash; i++) {
        pgrp_list* chain = &pgrphashtbl[i];
        if (chain->empty()) continue;
        printf("\tindx %d\n", static_cast<int>(i));
        for (pgrp* pg : *chain) {
            printf("\tpgrp %p, pgid %ld, sess %p, sesscnt %d, mem %p\n", static_cast<void*>(pg),
                   static_cast<long>(pg->pg_id), static_cast<void*>(pg->pg_session), pg->pg_session->s_count,
                   static_cast<void*>(pg->pg_members.first()));
            for (proc* p : pg->pg_members)
                printf("\t\tpid %ld addr %p pgrp %p\n", static_cast<long>(p->p_pid), static_cast<void*>(p),
                       static_cast<void*>(p->p_pgrp));
        }
    }
}

}  // namespace rk
