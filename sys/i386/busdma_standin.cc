// Stand-in for bus DMA: waiting for the bus-DMA issue. No load is ever deferred yet, so
// there is nothing to complete.
#include "i386/busdma.h"

namespace rk {

int busdma_swi_pending;

void busdma_swi() {}

}  // namespace rk
