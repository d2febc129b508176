// Kernel event queues: the user's event record, the registration (knote_entry) that ties a
// queue to a watched object, and the filter switch the objects plug in through. Objects post
// hints to their lists with knote, also from interrupt level; activation and the pending
// queues change at splhigh.
#pragma once

#include "kern/support/queue.h"
#include "kern/event/select.h"
#include "kern/types.h"

namespace rk {

struct file;
struct filedesc;
struct proc;
struct timespec;
struct kqueue;

// The record kevent copies in and out; user data is a user pointer.
struct kevent {
    uint32_t ident;
    int16_t filter;
    uint16_t flags;
    uint32_t fflags;
    int32_t data;
    uint32_t udata;
};
static_assert(sizeof(kevent) == 20, "kevent copies this in and out");

// Filters.
enum : int16_t {
    EVFILT_READ = -1,
    EVFILT_WRITE = -2,
    EVFILT_AIO = -3,
    EVFILT_VNODE = -4,
    EVFILT_PROC = -5,
    EVFILT_SIGNAL = -6,
};
constexpr int EVFILT_SYSCOUNT = 6;

// Flags.
enum : uint16_t {
    EV_ADD = 0x1,
    EV_DELETE = 0x2,
    EV_ENABLE = 0x4,
    EV_DISABLE = 0x8,
    EV_ONESHOT = 0x10,
    EV_CLEAR = 0x20,
    EV_FLAG1 = 0x2000,  // registered by the kernel for a forked child
    EV_ERROR = 0x4000,
    EV_EOF = 0x8000,
    EV_SYSFLAGS = 0xf000,  // cleared from user input
};

// Process filter flags; the control part of a hint is its top four bits, the rest a pid.
constexpr uint32_t NOTE_EXIT = 0x80000000u, NOTE_FORK = 0x40000000u, NOTE_EXEC = 0x20000000u;
constexpr uint32_t NOTE_PCTRLMASK = 0xf0000000u, NOTE_PDATAMASK = 0x000fffffu;
constexpr uint32_t NOTE_TRACK = 0x1, NOTE_TRACKERR = 0x2, NOTE_CHILD = 0x4;

// Entry status.
enum : int32_t {
    KN_ACTIVE = 0x1,
    KN_QUEUED = 0x2,
    KN_DISABLED = 0x4,
    KN_DETACHED = 0x8,  // the watched object is gone; detach has nothing to unlink
    KN_MARKER = 0x10,   // a scan's place holder on a pending queue, never an event
};

struct filtops;

struct knote_entry {
    ListEntry<knote_entry> kn_link;     // descriptor slot list or hash chain
    ListEntry<knote_entry> kn_selnext;  // the watched object's list
    TailqEntry<knote_entry> kn_tqe;     // the queue's pending queue
    kqueue* kn_kq;
    struct kevent kn_kevent;            // as registered; data and fflags as last reported
    int32_t kn_status;                  // KN_*
    uint32_t kn_sfflags;                // filter flags and data given at registration
    int32_t kn_sdata;
    union {
        file* kn_fp;     // descriptor filters: the watched file, referenced
        proc* kn_proc;   // the process filter
    };
    const filtops* kn_fop;
    // Every entry of a queue is also on the queue's own list, so that the queue's close
    // finds them whichever process made them or closes it; kn_fdp is the table whose slot
    // list or hash holds the entry.
    ListEntry<knote_entry> kn_kqlink;
    filedesc* kn_fdp;
};

// A filter: attach links the entry to its object (or fails), detach unlinks it, event
// answers non-zero when the entry is active, updating the entry's data and flags.
struct filtops {
    int32_t f_isfd;  // ident is a descriptor
    int (*f_attach)(knote_entry* kn);
    void (*f_detach)(knote_entry* kn);
    int (*f_event)(knote_entry* kn, uint32_t hint);
};

// The read and write filters of one file type.
struct rwfiltops {
    filtops read;
    filtops write;
};

// By file type; each object kind defines its own pair.
extern const rwfiltops vn_rwfiltops, so_rwfiltops, pipe_rwfiltops, fifo_rwfiltops, kq_rwfiltops;
extern const filtops aio_filtops, vn_filtops, proc_filtops, sig_filtops;

// An object's list of entries is one pointer (select_info::sel_note, proc::p_klist).
void knote_list_insert(knote_entry** list, knote_entry* kn);
void knote_list_remove(knote_entry* kn);

// Posts hint to every entry of an object's list, activating those whose filter says so.
void knote(knote_entry** list, uint32_t hint);
// Detaches and drops every entry of a list.
void knote_remove(proc* p, knote_entry** list);
// Drops the registrations on descriptor fd of p's table.
void knote_fdclose(proc* p, int fd);
// Drops every registration held in a table's slot lists and hash, before it is freed.
void knote_fdfree(proc* p, filedesc* fdp);

// Registers (adds, changes, deletes) one change on a queue for process p.
[[nodiscard]] int kqueue_register(kqueue* kq, struct kevent* kev, proc* p);

// Posts the exit to a process's event notes and unlinks them all: the record is reaped later.
void knote_proc_exit(proc* p);

// Answers ENXIO: the attach of filters an object kind does not support.
int filt_nullattach(knote_entry* kn);

}  // namespace rk
