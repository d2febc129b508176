// A host test's process world before it adds processes of its own: empty run and sleep
// queues and process lists, interrupts unmasked, the system no longer cold (sleeps sleep).
#pragma once

#include "kern/proc/kern_synch.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/spl.h"

namespace rk::host {

// Called with the process the host's context switch is about to run (host_proc.cc).
extern void (*cpu_switch_hook)(proc* p);

inline void process_world_reset() {
    rqinit(nullptr);
    sleepinit();
    allproc.init();
    zombproc.init();
    spl0();
    cold = 0;
}

}  // namespace rk::host
