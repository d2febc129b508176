// The event-queue system calls. Their names hide the record types of the same names
// wherever this header is included: write `struct kevent` and `struct kqueue` there.
#pragma once

#include "kern/event/event.h"
#include "kern/syscall/sysargs.h"

namespace rk {

int kqueue(proc* p, kqueue_args* uap);
int kevent(proc* p, kevent_args* uap);

}  // namespace rk
