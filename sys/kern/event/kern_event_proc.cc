// The process filter: exit, fork and exec of a process by pid, with fork tracking, which
// registers the same watch on each new child. Hints come from fork, exec and exit in the
// watched process's own context; the entries live on the process's event notes.
#include "kern/cred/jail.h"
#include "kern/event/eventvar.h"
#include "kern/proc/proc.h"

namespace rk {

namespace {

int filt_procattach(knote_entry* kn) {
    proc* p = pfind(static_cast<pid_t>(kn->kn_kevent.ident));
    if (p == nullptr) return ESRCH;
    if (curproc != nullptr && jailed(curproc) && curproc->p_prison != p->p_prison) return EACCES;
    kn->kn_proc = p;
    kn->kn_kevent.flags |= EV_CLEAR;
    if (kn->kn_kevent.flags & EV_FLAG1) {  // the kernel's registration for a tracked child
        kn->kn_kevent.data = kn->kn_sdata;
        kn->kn_kevent.fflags = NOTE_CHILD;
        kn->kn_kevent.flags &= ~EV_FLAG1;
    }
    knote_list_insert(&p->p_klist, kn);
    return 0;
}

void filt_procdetach(knote_entry* kn) {
    if (!(kn->kn_status & KN_DETACHED)) knote_list_remove(kn);
}

// The child gets a watch like this one, in the same queue and table; its first report
// names the parent.
void proc_track_child(knote_entry* kn, pid_t child) {
    struct kevent kev = kn->kn_kevent;
    kev.ident = static_cast<uint32_t>(child);
    kev.flags |= EV_ADD | EV_ENABLE | EV_FLAG1;
    kev.fflags = kn->kn_sfflags;
    kev.data = static_cast<int32_t>(kn->kn_kevent.ident);
    if (kqueue_register_in(kn->kn_kq, &kev, curproc, kn->kn_fdp) != 0) kn->kn_kevent.fflags |= NOTE_TRACKERR;
}

int filt_proc(knote_entry* kn, uint32_t hint) {
    uint32_t event = hint & NOTE_PCTRLMASK;
    if (kn->kn_sfflags & event) kn->kn_kevent.fflags |= event;
    if (event == NOTE_EXIT) {
        kn->kn_status |= KN_DETACHED;
        kn->kn_kevent.flags |= EV_EOF | EV_ONESHOT;
        return 1;
    }
    if (event == NOTE_FORK && (kn->kn_sfflags & NOTE_TRACK))
        proc_track_child(kn, static_cast<pid_t>(hint & NOTE_PDATAMASK));
    return kn->kn_kevent.fflags != 0;
}

}  // namespace

const filtops proc_filtops = {0, filt_procattach, filt_procdetach, filt_proc};

void knote_proc_exit(proc* p) {
    knote(&p->p_klist, NOTE_EXIT);
    // The record goes when the process is reaped: nothing may stay linked to it.
    while (knote_entry* kn = p->p_klist) {
        knote_list_remove(kn);
        kn->kn_status |= KN_DETACHED;
    }
}

}  // namespace rk
