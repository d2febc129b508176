// Bus DMA: deferred loads completed from the VM software interrupt.
#pragma once

namespace rk {

extern int busdma_swi_pending;  // set when deferred loads wait for completion
void busdma_swi();

}  // namespace rk
