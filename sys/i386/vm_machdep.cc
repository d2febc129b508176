// Machine-dependent VM work run from software interrupt 23.
#include "i386/busdma.h"

namespace rk {

void swi_vm() {
    if (busdma_swi_pending) busdma_swi();
}

}  // namespace rk
