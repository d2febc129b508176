// Stand-in: waits for the per-processor record of the process model (helper procs), which
// owns the FPU owner and the running pcb.
#include "i386/globaldata.h"
#include "i386/pcb.h"

namespace rk {

proc* npxproc;
pcb* curpcb;

}  // namespace rk
