// The read and write event filters of FIFO files: read entries hang on the read socket's
// receive buffer, write entries on the write socket's send buffer, and both see end of file
// once the other side has gone. Attach and detach run in process context at splnet, as the
// socket layer posts to these lists from sowakeup.
#include "fs/fifofs/fifo.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/event/event.h"
#include "kern/fd/file.h"
#include "kern/spl.h"

namespace rk {

namespace {

fifoinfo* kn_fifo(const knote_entry* kn) { return static_cast<vnode*>(kn->kn_fp->f_data)->v_fifoinfo; }

void sb_attach(sockbuf* sb, knote_entry* kn) {
    SplGuard g(splnet);
    knote_list_insert(&sb->sb_sel.sel_note, kn);
    sb->sb_flags |= SB_KNOTE;
}

void sb_detach(sockbuf* sb, knote_entry* kn) {
    SplGuard g(splnet);
    knote_list_remove(kn);
    if (sb->sb_sel.sel_note == nullptr) sb->sb_flags &= ~SB_KNOTE;
}

// A FIFO file's vnode holds its sockets as long as the file is open.
int filt_fiforattach(knote_entry* kn) {
    fifoinfo* fip = kn_fifo(kn);
    if (fip == nullptr) return EBADF;
    sb_attach(&fip->fi_readsock->so_rcv, kn);
    return 0;
}

void filt_fifordetach(knote_entry* kn) { sb_detach(&kn_fifo(kn)->fi_readsock->so_rcv, kn); }

int filt_fiforead(knote_entry* kn, uint32_t) {
    socket* so = kn_fifo(kn)->fi_readsock;
    kn->kn_kevent.data = static_cast<int32_t>(so->so_rcv.sb_cc);
    if (so->so_state & SS_CANTRCVMORE) {
        kn->kn_kevent.flags |= EV_EOF;
        return 1;
    }
    kn->kn_kevent.flags &= ~EV_EOF;
    return kn->kn_kevent.data > 0;
}

int filt_fifowattach(knote_entry* kn) {
    fifoinfo* fip = kn_fifo(kn);
    if (fip == nullptr) return EBADF;
    sb_attach(&fip->fi_writesock->so_snd, kn);
    return 0;
}

void filt_fifowdetach(knote_entry* kn) { sb_detach(&kn_fifo(kn)->fi_writesock->so_snd, kn); }

int filt_fifowrite(knote_entry* kn, uint32_t) {
    socket* so = kn_fifo(kn)->fi_writesock;
    kn->kn_kevent.data = static_cast<int32_t>(sbspace(&so->so_snd));
    if (so->so_state & SS_CANTSENDMORE) {
        kn->kn_kevent.flags |= EV_EOF;
        return 1;
    }
    kn->kn_kevent.flags &= ~EV_EOF;
    return kn->kn_kevent.data >= so->so_snd.sb_lowat;
}

}  // namespace

const rwfiltops fifo_rwfiltops = {
    {1, filt_fiforattach, filt_fifordetach, filt_fiforead},
    {1, filt_fifowattach, filt_fifowdetach, filt_fifowrite},
};

}  // namespace rk
