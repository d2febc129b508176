// Stand-in for the per-processor record: waits for the process model (helper procs), whose
// globaldata holds these fields. Plain variables meanwhile.
#pragma once

#include "kern/time.h"
#include "kern/types.h"

namespace rk {

struct proc;

extern proc* npxproc;        // whose state is in the FPU
extern int32_t switchticks;  // ticks at the last switch
extern timeval switchtime;   // uptime at the last switch

}  // namespace rk
