// Collecting events: kqueue_scan walks a queue's pending entries behind a marker of its own,
// at splhigh, lowering the level only to drop one-shot entries and to copy events out.
#include "kern/time/clock.h"
#include "kern/event/eventvar.h"
#include "kern/sched/kern_synch.h"
#include "kern/time/kern_time.h"
#include "kern/kernel.h"
#include "kern/spl.h"

namespace rk {

namespace {

constexpr int32_t MAX_SLEEP_SEC = 86400;

// The wait of one scan: none (poll), for ever, or until an uptime deadline.
struct scan_wait {
    bool poll = false;
    bool forever = true;
    timeval deadline{};

    // Ticks to sleep from now; 0 when the deadline has passed.
    int ticks_left() const {
        if (forever) return 0;
        timeval now, left = deadline;
        getmicrouptime(&now);
        timevalsub(&left, &now);
        if (left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_usec == 0)) return 0;
        if (left.tv_sec > MAX_SLEEP_SEC) return MAX_SLEEP_SEC * hz;
        return tvtohz(&left);
    }
};

[[nodiscard]] int scan_wait_init(scan_wait* w, const timespec* tsp) {
    if (tsp == nullptr) return 0;
    timeval atv = {tsp->tv_sec, tsp->tv_nsec / 1000};
    if (int error = itimerfix(&atv)) return error;
    w->forever = false;
    if (atv.tv_sec == 0 && atv.tv_usec == 0) {
        w->poll = true;
        return 0;
    }
    getmicrouptime(&w->deadline);
    timevaladd(&w->deadline, &atv);
    return 0;
}

// Copies the staged events out and advances the user list.
[[nodiscard]] int flush(struct kevent* buf, int* nbuf, struct kevent** ulist) {
    int error = copyout(buf, *ulist, *nbuf * sizeof(struct kevent));
    *ulist += *nbuf;
    *nbuf = 0;
    return error;
}

// Takes entries from the head of the pending queue until maxevents are delivered or the
// marker comes back; *n counts the delivered ones.
[[nodiscard]] int kqueue_collect(kqueue* kq, uint32_t maxevents, struct kevent* ulist, proc* p, uint32_t* n) {
    struct kevent buf[KQ_NEVENTS];
    int nbuf = 0, error = 0;
    knote_entry marker{};
    marker.kn_status = KN_MARKER;
    SplGuard g(splhigh);
    kq->kq_head.insert_tail(&marker);
    while (*n < maxevents && error == 0) {
        knote_entry* kn = kq->kq_head.first();
        kq->kq_head.remove(kn);
        if (kn == &marker) break;
        if (kn->kn_status & KN_MARKER) {  // another scan's, asleep in a copy-out
            kq->kq_head.insert_tail(kn);
            continue;
        }
        bool oneshot = kn->kn_kevent.flags & EV_ONESHOT;
        if ((kn->kn_status & KN_DISABLED) || (!oneshot && kn->kn_fop->f_event(kn, 0) == 0)) {
            if (!(kn->kn_status & KN_DISABLED)) kn->kn_status &= ~KN_ACTIVE;
            kn->kn_status &= ~KN_QUEUED;
            kq->kq_count--;
            continue;
        }
        buf[nbuf++] = kn->kn_kevent;
        ++*n;
        if (oneshot) {
            kn->kn_status &= ~KN_QUEUED;
            kq->kq_count--;
            g.lowered([&] { knote_detach_drop(kn, p); });
        } else if (kn->kn_kevent.flags & EV_CLEAR) {
            kn->kn_kevent.data = 0;
            kn->kn_kevent.fflags = 0;
            kn->kn_status &= ~(KN_QUEUED | KN_ACTIVE);
            kq->kq_count--;
        } else {
            kq->kq_head.insert_tail(kn);
        }
        if (nbuf == KQ_NEVENTS) g.lowered([&] { error = flush(buf, &nbuf, &ulist); });
    }
    if (knote_pending::linked(&marker)) kq->kq_head.remove(&marker);
    if (nbuf > 0 && error == 0) g.lowered([&] { error = flush(buf, &nbuf, &ulist); });
    return error;
}

// Sleeps until something is pending; 0 to scan again, else the end of the call (0 for a
// time-out).
[[nodiscard]] int kqueue_wait(kqueue* kq, const scan_wait& w, bool* done) {
    SplGuard g(splhigh);
    if (kq->kq_count != 0) return 0;
    *done = true;
    if (w.poll) return 0;
    int timo = w.ticks_left();
    if (!w.forever && timo == 0) return 0;
    kq->kq_state |= KQ_SLEEP;
    int error = tsleep(kq, PSOCK | PCATCH, "kqread", timo);
    if (error == ERESTART) return EINTR;
    if (error == EWOULDBLOCK) return 0;
    if (error == 0) *done = false;
    return error;
}

}  // namespace

int kqueue_scan(file* fp, uint32_t maxevents, struct kevent* ulist, const timespec* tsp, proc* p) {
    auto* kq = static_cast<kqueue*>(fp->f_data);
    p->p_retval[0] = 0;
    if (maxevents == 0) return 0;
    scan_wait w;
    if (int error = scan_wait_init(&w, tsp)) return error;
    for (;;) {
        bool done = false;
        int error = kqueue_wait(kq, w, &done);
        if (done || error != 0) return error;
        uint32_t n = 0;
        error = kqueue_collect(kq, maxevents, ulist, p, &n);
        p->p_retval[0] = static_cast<int32_t>(n);
        if (error != 0 || n > 0) return error;
    }
}

}  // namespace rk
