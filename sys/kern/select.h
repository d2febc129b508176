// Selection records: one per pollable object, naming the process that waits on it.
#pragma once

#include "kern/types.h"

namespace rk {

struct proc;
struct knote_entry;

// Field names avoid the host C library's si_* macros.
struct select_info {
    pid_t sel_pid;             // recorded selecting process, 0 for none
    knote_entry* sel_note;     // kernel event queues watching the object
    uint16_t sel_flags;
};

constexpr uint16_t SI_COLL = 0x1;  // more than one process selected on the object

// Poll event bits.
enum : int {
    POLLIN = 0x1, POLLPRI = 0x2, POLLOUT = 0x4, POLLRDNORM = 0x40, POLLWRNORM = POLLOUT,
    POLLRDBAND = 0x80, POLLWRBAND = 0x100,
};

void selrecord(proc* selector, select_info* sip);
void selwakeup(select_info* sip);

}  // namespace rk
