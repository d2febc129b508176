// Process 0's last start-up record. Until processes exist there is nothing to swap in or
// run: the system rests here, idle, until it is switched off.
#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk {

[[noreturn]] void cpu_halt();

static void scheduler(void*) {
    printf("scheduler: start-up complete, no processes to run yet; idle\n");
    cpu_halt();
}
SYSINIT(scheduler, STARTUP_SCHEDULER, STARTUP_ORDER_FIRST, scheduler, nullptr);

}  // namespace rk
