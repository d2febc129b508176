// Signal-owner records: who receives SIGIO for a socket, pipe or terminal. Each record is
// on its owner's list so that the owner's exit can drop it; the object's owner pointer is
// written at splhigh because network interrupts read it to signal.
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/sig/sigio.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"

namespace rk {

proc* pfind(pid_t pid);
pgrp* pgfind(pid_t id);

static sigio** sigio_owner_list(sigio* s) {
    return s->sio_pgid > 0 ? &s->sio_u.siu_proc->p_sigiolst : &s->sio_u.siu_pgrp->pg_sigiolst;
}

void funsetown(sigio* s) {
    if (s == nullptr) return;
    {
        SplGuard g(splhigh);
        *s->sio_myref = nullptr;
    }
    for (sigio** sp = sigio_owner_list(s); *sp != nullptr; sp = &(*sp)->sio_next)
        if (*sp == s) {
            *sp = s->sio_next;
            break;
        }
    crfree(s->sio_ucred);
    free(s, M_SIGIO);
}

void funsetownlst(sigio** sigiolst) {
    while (*sigiolst != nullptr) funsetown(*sigiolst);
}

// The owner of id, in the caller's session.
static int sigio_owner(pid_t id, proc** pp, pgrp** pgp) {
    if (curproc == nullptr || curproc->p_pgrp == nullptr) return EPERM;
    session* mysess = proc_session(curproc);
    if (id > 0) {
        proc* p = pfind(id);
        if (p == nullptr) return ESRCH;
        if (p->p_pgrp == nullptr || proc_session(p) != mysess) return EPERM;
        *pp = p;
    } else {
        pgrp* pg = pgfind(-id);
        if (pg == nullptr) return ESRCH;
        if (pg->pg_session != mysess) return EPERM;
        *pgp = pg;
    }
    return 0;
}

int fsetown(pid_t id, sigio** sigiop) {
    if (id == 0) {
        funsetown(*sigiop);
        return 0;
    }
    proc* p = nullptr;
    pgrp* pg = nullptr;
    if (int error = sigio_owner(id, &p, &pg); error != 0) return error;
    funsetown(*sigiop);
    auto* s = static_cast<sigio*>(malloc(sizeof(sigio), M_SIGIO, M_WAITOK | M_ZERO));
    sigio** head;
    if (p != nullptr) {
        s->sio_u.siu_proc = p;
        head = &p->p_sigiolst;
    } else {
        s->sio_u.siu_pgrp = pg;
        head = &pg->pg_sigiolst;
    }
    s->sio_next = *head;
    *head = s;
    s->sio_pgid = id;
    s->sio_ucred = curproc->p_cred->pc_ucred;
    crhold(s->sio_ucred);
    s->sio_ruid = curproc->p_cred->p_ruid;
    s->sio_myref = sigiop;
    SplGuard g(splhigh);
    *sigiop = s;
    return 0;
}

pid_t fgetown(sigio* s) { return s != nullptr ? s->sio_pgid : 0; }

}  // namespace rk
