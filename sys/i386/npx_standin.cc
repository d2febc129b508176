// Stand-in for the per-processor fields npxproc and curpcb: waiting for the process machine
// state (helper procs), whose globaldata record holds them.
#include "i386/npx.h"
#include "i386/pcb.h"

namespace rk {

proc* npxproc;
pcb* curpcb;

}  // namespace rk
