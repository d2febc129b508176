// The signal filter: counts the deliveries of one signal to the registering process. Hints
// come from psignal, possibly at interrupt level; the entries live on the process's event
// notes.
#include "kern/event/event.h"
#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"

namespace rk {

namespace {

int filt_sigattach(knote_entry* kn) {
    proc* p = curproc;
    kn->kn_proc = p;
    kn->kn_kevent.flags |= EV_CLEAR;
    knote_list_insert(&p->p_klist, kn);
    return 0;
}

void filt_sigdetach(knote_entry* kn) {
    if (!(kn->kn_status & KN_DETACHED)) knote_list_remove(kn);
}

int filt_signal(knote_entry* kn, uint32_t hint) {
    if ((hint & NOTE_SIGNAL) && (hint & ~NOTE_SIGNAL) == kn->kn_kevent.ident) kn->kn_kevent.data++;
    return kn->kn_kevent.data != 0;
}

}  // namespace

const filtops sig_filtops = {0, filt_sigattach, filt_sigdetach, filt_signal};

}  // namespace rk
