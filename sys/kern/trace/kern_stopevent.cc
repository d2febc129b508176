// Stop events: a process the process file system asked to stop at an event parks itself
// here until that file system releases it. Runs in the stopping process's own context.
#include "kern/sched/kern_synch.h"
#include "kern/trace/ptrace.h"

namespace rk {

void stopevent(proc* p, uint32_t event, uint32_t value) {
    p->p_step = 1;
    // A wake-up without the release (a stray wakeup on the channel) stops it again.
    while (p->p_step != 0) {
        p->p_xstat = static_cast<uint16_t>(value);
        p->p_stype = event;
        wakeup(&p->p_stype);
        (void)tsleep(&p->p_step, PWAIT, "stopevent", 0);
    }
}

int trace_req(proc*) { return 1; }

}  // namespace rk
