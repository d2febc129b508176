// Stand-in: waits for the per-processor data and the context switch of the process model,
// which own the current pcb and the AST requests.
#include "i386/pcb.h"
#include "i386/trap.h"

namespace rk {

// Until processes exist the kernel's start-up runs on a pcb of its own.
static pcb boot_pcb;
pcb* curpcb = &boot_pcb;
extern "C" {
volatile uint32_t astpending;
}

}  // namespace rk
