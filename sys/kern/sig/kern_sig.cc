// SIGIO and SIGURG to the owner of an object (a process or a process group), as far as the
// credential of whoever made itself the owner may signal each target. Runs from interrupt
// handlers too; psignal takes care of the levels.
#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"
#include "kern/sig/sigio.h"
#include "kern/cred/ucred.h"

namespace rk {

namespace {

// The owner's credential may signal p: the superuser, or a real or effective uid in common.
bool sigio_may_signal(const sigio* s, const proc* p) {
    if (s->sio_ucred == nullptr) return false;
    if (s->sio_ucred->cr_uid == 0) return true;
    if (p->p_cred == nullptr || p->p_cred->pc_ucred == nullptr) return false;
    const int32_t owner[2] = {s->sio_ruid, s->sio_ucred->cr_uid};
    const int32_t target[2] = {p->p_cred->p_ruid, p->p_cred->pc_ucred->cr_uid};
    for (int32_t a : owner)
        for (int32_t b : target)
            if (a == b) return true;
    return false;
}

}  // namespace

void pgsigio(sigio* s, int sig, int checkctty) {
    if (s == nullptr) return;
    if (s->sio_pgid > 0) {
        proc* p = s->sio_u.siu_proc;
        if (sigio_may_signal(s, p)) psignal(p, sig);
        return;
    }
    if (s->sio_pgid < 0) {
        for (proc* p : s->sio_u.siu_pgrp->pg_members)
            if ((checkctty == 0 || (p->p_flag & P_CTTY)) && sigio_may_signal(s, p)) psignal(p, sig);
    }
}

}  // namespace rk
