// Stand-in for the scheduler's run queues and switch: waiting for the scheduler (helper procs).
// Only process 0 runs, so giving up the processor returns at once.
#include "kern/kern_synch.h"

namespace rk {

int hogticks = 20;  // 2 x the 10-tick quantum at 100 Hz
int switchticks;

void setrunqueue(proc*) {}
void mi_switch() {}

}  // namespace rk
