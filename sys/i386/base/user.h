// The u-area: two pages per process with the pcb first, the signal actions and the
// statistics after it, and the kernel stack growing down from the top. Core files and the
// debugger read its start, so the pcb must stay first.
#pragma once

#include "i386/base/pcb.h"
#include "kern/resource/resourcevar.h"
#include "kern/sig/signalvar.h"

namespace rk {

struct user {
    pcb u_pcb;
    sigacts u_sigacts;
    proc_stats u_stats;
};
static_assert(offsetof(user, u_pcb) == 0);
// The kernel stack and the user frame live above the record.
static_assert(sizeof(user) + 4096 <= UAREA_FRAME);

}  // namespace rk
