// The event queue behind a queue descriptor, and the helpers its files share. The pending
// queue, its count and the state bits change at splhigh.
#pragma once

#include "kern/event/event.h"
#include "kern/fd/file.h"

namespace rk {

struct vm_zone;

constexpr int KQ_NEVENTS = 8;  // events staged per copy-in or copy-out

// kq_state
enum : int32_t { KQ_SEL = 0x1, KQ_SLEEP = 0x2 };

using knote_pending = Tailq<knote_entry, &knote_entry::kn_tqe>;
using knote_chain = List<knote_entry, &knote_entry::kn_link>;
using knote_kqlist = List<knote_entry, &knote_entry::kn_kqlink>;

struct kqueue {
    knote_pending kq_head;     // active, enabled entries waiting to be collected
    int32_t kq_count;          // entries on kq_head (markers not counted)
    select_info kq_sel;        // selectors, and queues watching this one
    filedesc* kq_fdp;          // the creator's table, as a record of who made it
    int32_t kq_state;          // KQ_*
    knote_kqlist kq_knotes;    // every entry registered on this queue
};

constexpr int KN_HASHSIZE = 64;  // buckets of a table's hash of non-descriptor identifiers
constexpr int KN_LISTGROW = 256; // slots a table's descriptor list grows by

extern vm_zone* knote_zone;
extern const fileops kqueueops;
extern const filtops* const sysfilt_ops[EVFILT_SYSCOUNT];
// The read and write filters by file type (DTYPE_*); an entry may be replaced, as tests do.
constexpr int RWTYPFILT_SIZE = DTYPE_KQUEUE + 1;
extern const rwfiltops* rwtypfilt_sw[RWTYPFILT_SIZE];

// The zone "KNOTE"; a start-up record, also called by tests.
void knote_init(void*);

// Activation: set active and, unless queued or disabled, queue and wake the collector.
void knote_activate(knote_entry* kn);
void knote_enqueue(knote_entry* kn);
void knote_dequeue(knote_entry* kn);
// Unlinks the entry from its table, its queue and the pending queue, drops its file
// reference and frees it. Its filter must have detached it first.
void knote_drop(knote_entry* kn, proc* p);
// Detaches (unless the object is gone) and drops.
void knote_detach_drop(knote_entry* kn, proc* p);
void kqueue_wakeup(struct kqueue* kq);

// Registers kev on kq with the entry kept in table fdp (the process's own, or, for the
// kernel's registrations of forked children, the table of the entry that asked for them).
[[nodiscard]] int kqueue_register_in(struct kqueue* kq, struct kevent* kev, proc* p, filedesc* fdp);

// Collects up to maxevents events into the user list; tsp null waits for ever.
[[nodiscard]] int kqueue_scan(file* fp, uint32_t maxevents, struct kevent* ulist, const timespec* tsp,
                              proc* p);

}  // namespace rk
