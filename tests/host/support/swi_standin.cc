// Host stand-in for software-interrupt registration until the start-up code provides it:
// weak, so the real definitions win as soon as they are linked in. One handler per slot.
#include "kern/swi.h"

namespace rk {

__attribute__((weak)) void register_swi(int intr, inthand_t handler) { ihandlers[intr] = handler; }

__attribute__((weak)) void unregister_swi(int intr, inthand_t handler) {
    if (ihandlers[intr] == handler) ihandlers[intr] = swi_null;
}

}  // namespace rk
