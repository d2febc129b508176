// The event-queue system calls: kqueue makes a queue descriptor; kevent applies a list of
// changes, reporting their errors as events where the list has room, then collects events.
// Process context.
#include "kern/event/eventvar.h"  // before the calls, whose names hide its records
#include "kern/event/event_calls.h"
#include "kern/fd/filedesc.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/time/time.h"

namespace rk {

int kqueue(proc* p, kqueue_args*) {
    auto* kq = static_cast<struct kqueue*>(malloc(sizeof(struct kqueue), M_TEMP, M_WAITOK | M_ZERO));
    kq->kq_head.init();
    kq->kq_knotes.init();
    file* fp;
    int fd;
    if (int error = falloc(p, &fp, &fd)) {
        free(kq, M_TEMP);
        return error;
    }
    kq->kq_fdp = p->p_fd;
    fp->f_flag = FREAD | FWRITE;
    fp->f_type = DTYPE_KQUEUE;
    fp->f_ops = &kqueueops;
    fp->f_data = kq;
    if (p->p_fd->fd_knlistsize < 0) p->p_fd->fd_knlistsize = 0;
    p->p_retval[0] = fd;
    return 0;
}

namespace {

// Applies the changes; registration errors go to the event list while it has room.
// *nerrors counts those reported; *events and *nevents are what is left of the list.
[[nodiscard]] int kevent_changes(struct kqueue* kq, const kevent_args* uap, proc* p, struct kevent** events,
                                 uint32_t* nevents, uint32_t* nerrors) {
    struct kevent buf[KQ_NEVENTS];
    const struct kevent* changes = uap->changelist;
    for (uint32_t left = uap->nchanges; left > 0;) {
        uint32_t n = left < KQ_NEVENTS ? left : KQ_NEVENTS;
        if (int error = copyin(changes, buf, n * sizeof(struct kevent))) return error;
        for (uint32_t i = 0; i < n; i++) {
            struct kevent* kev = &buf[i];
            kev->flags &= ~EV_SYSFLAGS;
            int error = kqueue_register(kq, kev, p);
            if (error == 0) continue;
            if (*nevents == 0) return error;
            kev->flags = EV_ERROR;
            kev->data = error;
            if (int cerr = copyout(kev, *events, sizeof *kev)) return cerr;
            ++*events;
            --*nevents;
            ++*nerrors;
        }
        left -= n;
        changes += n;
    }
    return 0;
}

}  // namespace

int kevent(proc* p, kevent_args* uap) {
    file* fp = fd_getfile(p->p_fd, uap->fd);
    if (fp == nullptr || fp->f_type != DTYPE_KQUEUE) return EBADF;
    fhold(fp);  // before anything sleeps: the descriptor may be closed meanwhile
    timespec ts;
    int error = uap->timeout != nullptr ? copyin(uap->timeout, &ts, sizeof ts) : 0;
    struct kevent* events = uap->eventlist;
    uint32_t nevents = uap->nevents, nerrors = 0;
    if (error == 0)
        error = kevent_changes(static_cast<struct kqueue*>(fp->f_data), uap, p, &events, &nevents, &nerrors);
    if (error == 0 && nerrors > 0)
        p->p_retval[0] = static_cast<int32_t>(nerrors);
    else if (error == 0)
        error = kqueue_scan(fp, nevents, events, uap->timeout != nullptr ? &ts : nullptr, p);
    (void)fdrop(fp, p);
    return error;
}

}  // namespace rk
