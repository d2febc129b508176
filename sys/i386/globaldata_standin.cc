// Stand-in: waits for the per-processor record of the process model (helper procs), which
// owns the FPU owner, the running pcb and the AST requests.
#include "i386/globaldata.h"
#include "i386/pcb.h"
#include "i386/trap.h"

namespace rk {

proc* npxproc;
// Until processes exist the kernel's start-up runs on a pcb of its own, so that a user-memory
// copy (a BIOS call's emulation reads its memory so) has a fault-recovery slot.
static pcb boot_pcb;
pcb* curpcb = &boot_pcb;
extern "C" {
volatile uint32_t astpending;
}

}  // namespace rk
