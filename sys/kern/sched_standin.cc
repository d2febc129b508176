// Stand-in: waits for the scheduler of the process model (helper procs). Only process 0 runs,
// so giving up the processor returns at once and no switch is ever counted.
#include "kern/kern_synch.h"
#include "machine/globaldata.h"

namespace rk {

int hogticks = 20;  // 2 x the 10-tick quantum at 100 Hz
int32_t switchticks;
timeval switchtime;

void setrunqueue(proc*) {}
void mi_switch() {}

}  // namespace rk
