// The one per-processor record, the running pcb and the AST bits.
#include "i386/base/globaldata.h"
#include "i386/base/pcb.h"

namespace rk {

globaldata gd;
// Start-up runs on a pcb of its own until process 0 exists, so that a user-memory copy
// (a BIOS call's emulation reads its memory so) has a fault-recovery slot.
static pcb boot_pcb;
pcb* curpcb = &boot_pcb;
extern "C" {
volatile uint32_t astpending;
}

}  // namespace rk
