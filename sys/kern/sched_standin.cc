// Stand-in: waits for the scheduler of the process model. With one process there is nothing
// to switch to.
#include "kern/sched_standin.h"

namespace rk {

int curpriority;

void setrunqueue(proc*) {}

void mi_switch() {}

}  // namespace rk
