// The socket's event filters: read entries hang on the receive buffer's note list (a
// listening socket's read entries count completed connections instead), write entries on the
// send buffer's. The buffers post to their lists from sowakeup, at splnet or from protocol
// input; attach and detach run in process context and change the lists at splnet.
#include "ipc/socket/socketvar.h"
#include "kern/event/event.h"
#include "kern/fd/file.h"
#include "kern/spl.h"

namespace rk {

namespace {

socket* kn_socket(const knote_entry* kn) { return static_cast<socket*>(kn->kn_fp->f_data); }

void sb_knote_attach(sockbuf* sb, knote_entry* kn) {
    SplGuard g(splnet);
    knote_list_insert(&sb->sb_sel.sel_note, kn);
    sb->sb_flags |= SB_KNOTE;
}

void sb_knote_detach(sockbuf* sb, knote_entry* kn) {
    SplGuard g(splnet);
    knote_list_remove(kn);
    if (sb->sb_sel.sel_note == nullptr) sb->sb_flags &= ~SB_KNOTE;
}

int filt_soread(knote_entry* kn, uint32_t);
int filt_solisten(knote_entry* kn, uint32_t);
void filt_sordetach(knote_entry* kn);

const filtops solisten_filtops = {1, nullptr, filt_sordetach, filt_solisten};

int filt_sorattach(knote_entry* kn) {
    socket* so = kn_socket(kn);
    if (so->so_options & SO_ACCEPTCONN) kn->kn_fop = &solisten_filtops;
    sb_knote_attach(&so->so_rcv, kn);
    return 0;
}

void filt_sordetach(knote_entry* kn) { sb_knote_detach(&kn_socket(kn)->so_rcv, kn); }

int filt_soread(knote_entry* kn, uint32_t) {
    socket* so = kn_socket(kn);
    kn->kn_kevent.data = static_cast<int32_t>(so->so_rcv.sb_cc);
    if (so->so_state & SS_CANTRCVMORE) {
        kn->kn_kevent.flags |= EV_EOF;
        return 1;
    }
    if (so->so_options & SO_ASYNC_IFSTATE) {
        bool (*readable)(const socket*) = so->so_proto->pr_usrreqs->pru_readable;
        if (readable != nullptr && readable(so)) return 1;
    }
    return kn->kn_kevent.data > 0;
}

int filt_solisten(knote_entry* kn, uint32_t) {
    socket* so = kn_socket(kn);
    kn->kn_kevent.data = so->so_qlen - so->so_incqlen;
    return !so->so_comp.empty();
}

int filt_sowattach(knote_entry* kn) {
    sb_knote_attach(&kn_socket(kn)->so_snd, kn);
    return 0;
}

void filt_sowdetach(knote_entry* kn) { sb_knote_detach(&kn_socket(kn)->so_snd, kn); }

int filt_sowrite(knote_entry* kn, uint32_t) {
    socket* so = kn_socket(kn);
    kn->kn_kevent.data = static_cast<int32_t>(sbspace(&so->so_snd));
    if (so->so_state & SS_CANTSENDMORE) {
        kn->kn_kevent.flags |= EV_EOF;
        return 1;
    }
    bool linked = (so->so_state & SS_ISCONNECTED) || !(so->so_proto->pr_flags & PR_CONNREQUIRED);
    if (!linked || kn->kn_kevent.data >= so->so_snd.sb_lowat) return linked;
    so_starve(so);
    return 0;
}

}  // namespace

const rwfiltops so_rwfiltops = {
    {1, filt_sorattach, filt_sordetach, filt_soread},
    {1, filt_sowattach, filt_sowdetach, filt_sowrite},
};

}  // namespace rk
