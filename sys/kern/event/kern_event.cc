// Event registrations: the entries that tie a queue to the objects it watches, kept in the
// registering table's slot lists (descriptor filters) or hash (other identifiers) and on
// their queue's own list. Registration runs in process context; activation and the pending
// queue change at splhigh, since objects post hints from interrupt level.
#include "kern/event/eventvar.h"
#include "kern/fd/filedesc.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/support/ratelimit.h"
#include "vm/vm_zone.h"

namespace rk {

vm_zone* knote_zone;

void knote_init(void*) { knote_zone = zinit("KNOTE", sizeof(knote_entry), 0, 0, 1); }
SYSINIT(knote, STARTUP_PSEUDO, STARTUP_ORDER_LAST, knote_init, nullptr);

// Without wait for the kernel's own registrations, made while a hint is being posted: the
// entry that asked for one may go while an allocation sleeps.
static knote_entry* knote_alloc(bool wait) {
    auto* kn = static_cast<knote_entry*>(wait ? zalloc(knote_zone) : zalloc_nowait(knote_zone));
    if (kn == nullptr) return nullptr;
    memset(kn, 0, sizeof *kn);
    return kn;
}

static void knote_free(knote_entry* kn) {
    zfree(knote_zone, kn);
}

int filt_nullattach(knote_entry*) { return ENXIO; }

// No asynchronous I/O requests exist to be watched.
static int filt_aioattach(knote_entry*) { return ENXIO; }
const filtops aio_filtops = {0, filt_aioattach, nullptr, nullptr};

const rwfiltops* rwtypfilt_sw[RWTYPFILT_SIZE] = {
    nullptr, &vn_rwfiltops, &so_rwfiltops, &pipe_rwfiltops, &fifo_rwfiltops, &kq_rwfiltops,
};

// Read and write filters go to the pair of the file's type, which then owns the entry.
static int filt_rwtypattach(knote_entry* kn) {
    int16_t type = kn->kn_fp->f_type;
    const rwfiltops* sw = type > 0 && type < RWTYPFILT_SIZE ? rwtypfilt_sw[type] : nullptr;
    if (sw == nullptr) return EINVAL;
    kn->kn_fop = kn->kn_kevent.filter == EVFILT_READ ? &sw->read : &sw->write;
    return kn->kn_fop->f_attach(kn);
}
static const filtops rwtype_filtops = {1, filt_rwtypattach, nullptr, nullptr};

const filtops* const sysfilt_ops[EVFILT_SYSCOUNT] = {
    &rwtype_filtops, &rwtype_filtops, &aio_filtops, &vn_filtops, &proc_filtops, &sig_filtops,
};

// Filters are numbered -1, -2, ...: ~filter is the table index.
static const filtops* filter_ops(int16_t filter) { return sysfilt_ops[~filter]; }
static bool knote_isfd(const knote_entry* kn) { return filter_ops(kn->kn_kevent.filter)->f_isfd != 0; }

// Object lists and table chains have one-pointer heads of their own.
template <ListEntry<knote_entry> knote_entry::*Link>
static void head_insert(knote_entry** head, knote_entry* kn) {
    auto& l = kn->*Link;
    l.next = *head;
    if (*head != nullptr) ((*head)->*Link).prev = &l.next;
    *head = kn;
    l.prev = head;
}

// Object lists are walked by knote at interrupt level (signals from timers, sockets).
void knote_list_insert(knote_entry** list, knote_entry* kn) {
    SplGuard g(splhigh);
    head_insert<&knote_entry::kn_selnext>(list, kn);
}

void knote_list_remove(knote_entry* kn) {
    SplGuard g(splhigh);
    List<knote_entry, &knote_entry::kn_selnext>::remove(kn);
}

void knote_enqueue(knote_entry* kn) {
    kqueue* kq = kn->kn_kq;
    {
        SplGuard g(splhigh);
        RK_ASSERT(!(kn->kn_status & KN_QUEUED));
        kq->kq_head.insert_tail(kn);
        kn->kn_status |= KN_QUEUED;
        kq->kq_count++;
    }
    kqueue_wakeup(kq);
}

void knote_dequeue(knote_entry* kn) {
    SplGuard g(splhigh);
    RK_ASSERT(kn->kn_status & KN_QUEUED);
    kn->kn_kq->kq_head.remove(kn);
    kn->kn_status &= ~KN_QUEUED;
    kn->kn_kq->kq_count--;
}

void knote_activate(knote_entry* kn) {
    SplGuard g(splhigh);
    kn->kn_status |= KN_ACTIVE;
    if (!(kn->kn_status & (KN_QUEUED | KN_DISABLED))) knote_enqueue(kn);
}

void knote(knote_entry** list, uint32_t hint) {
    // An entry may leave the list in its own event function.
    for (knote_entry *kn = *list, *next; kn != nullptr; kn = next) {
        next = kn->kn_selnext.next;
        if (kn->kn_fop->f_event(kn, hint)) knote_activate(kn);
    }
}

// Grows a table's descriptor list past fd, in steps of KN_LISTGROW slots.
static void knlist_grow(filedesc* fdp, int fd) {
    int old = fdp->fd_knlistsize < 0 ? 0 : fdp->fd_knlistsize;
    int size = old;
    while (size <= fd) size += KN_LISTGROW;
    auto* list = static_cast<knote_entry**>(malloc(size * sizeof(knote_entry*), M_TEMP, M_WAITOK | M_ZERO));
    if (fdp->fd_knlistsize > fd) {  // grown by someone else while the allocation slept
        free(list, M_TEMP);
        return;
    }
    old = fdp->fd_knlistsize < 0 ? 0 : fdp->fd_knlistsize;
    for (int i = 0; i < old; i++) {
        list[i] = fdp->fd_knlist[i];
        if (list[i] != nullptr) list[i]->kn_link.prev = &list[i];  // the chain's head moved
    }
    if (fdp->fd_knlist != nullptr) free(fdp->fd_knlist, M_TEMP);
    fdp->fd_knlist = list;
    fdp->fd_knlistsize = size;
}

static knote_entry** knhash_bucket(filedesc* fdp, uint32_t ident) {
    return &fdp->fd_knhash[(ident ^ (ident >> 8)) & fdp->fd_knhashmask];
}

static void knhash_create(filedesc* fdp) {
    u_long mask;
    auto* hash = static_cast<knote_entry**>(hashinit(KN_HASHSIZE, M_TEMP, &mask));
    if (fdp->fd_knhash != nullptr) {  // made by someone else while the allocation slept
        free(hash, M_TEMP);
        return;
    }
    fdp->fd_knhash = hash;
    fdp->fd_knhashmask = static_cast<uint32_t>(mask);
}

// The chain in table fdp that holds (or would hold) entries of ident; null when none exists.
static knote_entry** knote_chain_of(filedesc* fdp, bool isfd, uint32_t ident) {
    if (isfd) return fdp->fd_knlistsize > 0 && ident < static_cast<uint32_t>(fdp->fd_knlistsize)
                         ? &fdp->fd_knlist[ident] : nullptr;
    return fdp->fd_knhash != nullptr ? knhash_bucket(fdp, ident) : nullptr;
}

static void knote_attach(knote_entry* kn, filedesc* fdp) {
    uint32_t ident = kn->kn_kevent.ident;
    knote_entry** head;
    if (knote_isfd(kn)) {
        while (fdp->fd_knlistsize <= static_cast<int>(ident)) knlist_grow(fdp, static_cast<int>(ident));
        head = &fdp->fd_knlist[ident];
    } else {
        if (fdp->fd_knhash == nullptr) knhash_create(fdp);
        head = knhash_bucket(fdp, ident);
    }
    head_insert<&knote_entry::kn_link>(head, kn);
    kn->kn_kq->kq_knotes.insert_head(kn);
    kn->kn_fdp = fdp;
    kn->kn_status = 0;
}

void knote_drop(knote_entry* kn, proc* p) {
    knote_chain::remove(kn);
    knote_kqlist::remove(kn);
    if (kn->kn_status & KN_QUEUED) knote_dequeue(kn);
    if (knote_isfd(kn)) (void)fdrop(kn->kn_fp, p);
    knote_free(kn);
}

void knote_detach_drop(knote_entry* kn, proc* p) {
    if (!(kn->kn_status & KN_DETACHED) && kn->kn_fop->f_detach != nullptr) kn->kn_fop->f_detach(kn);
    knote_drop(kn, p);
}

void knote_remove(proc* p, knote_entry** list) {
    while (*list != nullptr) knote_detach_drop(*list, p);
}

void knote_fdclose(proc* p, int fd) {
    filedesc* fdp = p->p_fd;
    if (fd >= 0 && fd < fdp->fd_knlistsize) knote_remove(p, &fdp->fd_knlist[fd]);
}

void knote_fdfree(proc* p, filedesc* fdp) {
    for (int i = 0; i < fdp->fd_knlistsize; i++) knote_remove(p, &fdp->fd_knlist[i]);
    if (fdp->fd_knhash != nullptr)
        for (uint32_t i = 0; i <= fdp->fd_knhashmask; i++) knote_remove(p, &fdp->fd_knhash[i]);
}

static knote_entry* knote_find(knote_entry** chain, kqueue* kq, const struct kevent* kev) {
    if (chain == nullptr) return nullptr;
    for (knote_entry* kn = *chain; kn != nullptr; kn = knote_chain::next(kn))
        if (kn->kn_kq == kq && kn->kn_kevent.filter == kev->filter && kn->kn_kevent.ident == kev->ident)
            return kn;
    return nullptr;
}

// A new entry for kev; it takes the file reference fp (null for other filters).
static int knote_create(kqueue* kq, struct kevent* kev, file* fp, proc* p, filedesc* fdp, knote_entry** out) {
    knote_entry* kn = knote_alloc(!(kev->flags & EV_FLAG1));
    if (kn == nullptr) {
        if (fp != nullptr) (void)fdrop(fp, p);
        return ENOMEM;
    }
    kn->kn_fp = fp;
    kn->kn_kq = kq;
    kn->kn_fop = filter_ops(kev->filter);
    kn->kn_sfflags = kev->fflags;
    kn->kn_sdata = kev->data;
    kev->fflags = 0;
    kev->data = 0;
    kn->kn_kevent = *kev;
    knote_attach(kn, fdp);
    if (int error = kn->kn_fop->f_attach(kn)) {
        knote_drop(kn, p);
        return error;
    }
    SplGuard g(splhigh);
    if (kn->kn_fop->f_event(kn, 0)) knote_activate(kn);
    *out = kn;
    return 0;
}

static void knote_update(knote_entry* kn, const struct kevent* kev) {
    kn->kn_sfflags = kev->fflags;
    kn->kn_sdata = kev->data;
    kn->kn_kevent.udata = kev->udata;
    SplGuard g(splhigh);
    if (kn->kn_fop->f_event(kn, 0)) knote_activate(kn);
}

static void knote_enable(knote_entry* kn, uint16_t flags) {
    SplGuard g(splhigh);
    if (flags & EV_DISABLE) kn->kn_status |= KN_DISABLED;
    if ((flags & EV_ENABLE) && (kn->kn_status & KN_DISABLED)) {
        kn->kn_status &= ~KN_DISABLED;
        if ((kn->kn_status & KN_ACTIVE) && !(kn->kn_status & KN_QUEUED)) knote_enqueue(kn);
    }
}

static crv_ratelimit_cookie unknown_filter_rl;

int kqueue_register_in(kqueue* kq, struct kevent* kev, proc* p, filedesc* fdp) {
    if (kev->filter >= 0) {
        if (crv_ratelimit_throttle_allows(&unknown_filter_rl)) printf("unknown filter: %d\n", kev->filter);
        return EINVAL;
    }
    if (kev->filter < -EVFILT_SYSCOUNT) return EINVAL;
    bool isfd = filter_ops(kev->filter)->f_isfd != 0;
    file* fp = nullptr;
    if (isfd) {
        fp = fd_getfile(p->p_fd, kev->ident);
        if (fp == nullptr) return EBADF;
        fhold(fp);
    }
    knote_entry* kn = knote_find(knote_chain_of(fdp, isfd, kev->ident), kq, kev);
    int error = 0;
    if (kev->flags & EV_ADD) {
        if (kn == nullptr) {
            error = knote_create(kq, kev, fp, p, fdp, &kn);
            fp = nullptr;  // the entry's now, or already released
            if (error != 0) return error;
        } else {
            knote_update(kn, kev);
        }
    } else if (kn == nullptr) {
        error = ENOENT;
    } else if (kev->flags & EV_DELETE) {
        knote_detach_drop(kn, p);
        kn = nullptr;
    }
    if (kn != nullptr) knote_enable(kn, kev->flags);
    if (fp != nullptr) (void)fdrop(fp, p);
    return error;
}

int kqueue_register(kqueue* kq, struct kevent* kev, proc* p) {
    return kqueue_register_in(kq, kev, p, p->p_fd);
}

}  // namespace rk
