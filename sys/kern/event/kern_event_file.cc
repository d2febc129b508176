// The queue as an open file: its file operations, the wake-up of its collectors and
// selectors, and the read filter by which another queue watches it. Process context, except
// kqueue_wakeup, which runs wherever an entry is activated.
#include "kern/event/eventvar.h"
#include "kern/sched/kern_synch.h"
#include "kern/support/malloc.h"
#include "kern/spl.h"
#include "vfs/syscalls/stat.h"

namespace rk {

namespace {

constexpr uint16_t KQ_STAT_MODE = 0010000;  // the file-type bits of a FIFO

kqueue* fp_kqueue(file* fp) { return static_cast<kqueue*>(fp->f_data); }

int kqueue_read(file*, uio*, cred*, int, proc*) { return ENXIO; }
int kqueue_write(file*, uio*, cred*, int, proc*) { return ENXIO; }
int kqueue_ioctl(file*, u_long, caddr_t, proc*) { return ENOTTY; }

int kqueue_poll(file* fp, int events, cred*, proc* p) {
    kqueue* kq = fp_kqueue(fp);
    int revents = 0;
    SplGuard g(splhigh);
    if (events & (POLLIN | POLLRDNORM)) {
        if (kq->kq_count > 0) {
            revents |= events & (POLLIN | POLLRDNORM);
        } else {
            selrecord(p, &kq->kq_sel);
            kq->kq_state |= KQ_SEL;
        }
    }
    return revents;
}

int kqueue_stat(file* fp, stat* st, proc*) {
    memset(st, 0, sizeof *st);
    st->st_size = fp_kqueue(fp)->kq_count;
    st->st_blksize = sizeof(struct kevent);
    st->st_mode = KQ_STAT_MODE;
    return 0;
}

// Every entry of the queue goes, whichever process registered it: the queue may have been
// passed to another process, whose close must not leave entries in the first one's table.
int kqueue_close(file* fp, proc* p) {
    kqueue* kq = fp_kqueue(fp);
    while (knote_entry* kn = kq->kq_knotes.first()) knote_detach_drop(kn, p);
    free(kq, M_TEMP);
    fp->f_data = nullptr;
    return 0;
}

int filt_kqattach(knote_entry* kn) {
    knote_list_insert(&fp_kqueue(kn->kn_fp)->kq_sel.sel_note, kn);
    return 0;
}

void filt_kqdetach(knote_entry* kn) { knote_list_remove(kn); }

int filt_kqueue(knote_entry* kn, uint32_t) {
    kn->kn_kevent.data = fp_kqueue(kn->kn_fp)->kq_count;
    return kn->kn_kevent.data > 0;
}

}  // namespace

const fileops kqueueops = {kqueue_read, kqueue_write, kqueue_ioctl, kqueue_poll, kqueue_stat, kqueue_close};

const rwfiltops kq_rwfiltops = {
    {1, filt_kqattach, filt_kqdetach, filt_kqueue},
    {1, filt_nullattach, nullptr, nullptr},
};

void kqueue_wakeup(kqueue* kq) {
    if (kq->kq_state & KQ_SLEEP) {
        kq->kq_state &= ~KQ_SLEEP;
        wakeup(kq);
    }
    if (kq->kq_state & KQ_SEL) {
        kq->kq_state &= ~KQ_SEL;
        selwakeup(&kq->kq_sel);
    }
    knote(&kq->kq_sel.sel_note, 0);
}

}  // namespace rk
