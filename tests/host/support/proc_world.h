// A host test's process world before it adds processes of its own: empty run and sleep
// queues and process lists, interrupts unmasked, the system no longer cold (sleeps sleep).
#pragma once

#include <cstdint>
#include <vector>

#include "kern/sched/kern_synch.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/spl.h"
#include "kern/time/callout.h"

namespace rk::host {

// Called with the process the host's context switch is about to run (host_proc.cc).
extern void (*cpu_switch_hook)(proc* p);

// The callout tables, for code that arms timeouts (timed sleeps, protocol timers); once per
// program.
inline void callouts_once() {
    static std::vector<uint32_t> mem;
    if (!mem.empty()) return;
    vm_offset_t size = callout_tables_layout(0);
    mem.assign(size / sizeof(uint32_t) + 1, 0);
    (void)callout_tables_layout(static_cast<vm_offset_t>(reinterpret_cast<uintptr_t>(mem.data())));
    callout_tables_setup();
}

inline void process_world_reset() {
    rqinit(nullptr);
    sleepinit();
    allproc.init();
    zombproc.init();
    spl0();
    cold = 0;
}

}  // namespace rk::host
