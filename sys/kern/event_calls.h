// The event-queue system calls. Their names hide the record types of the same names
// wherever this header is included: write `struct kevent` and `struct kqueue` there.
#pragma once

#include "kern/event.h"

namespace rk {

struct kevent_args {
    uint32_t fd;
    const struct kevent* changelist;
    uint32_t nchanges;  // counts are unsigned: a negative one is simply too large
    struct kevent* eventlist;
    uint32_t nevents;
    const timespec* timeout;
};
int kqueue(proc* p, void* uap);
int kevent(proc* p, void* uap);

}  // namespace rk
