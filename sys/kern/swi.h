// Handlers of the software interrupts 16-25: one handler runs from its ihandlers slot,
// several share the slot through swi_generic and a chain that swi_dispatcher runs.
#pragma once

#include "kern/spl.h"

namespace rk {

void register_swi(int intr, inthand_t handler);
void unregister_swi(int intr, inthand_t handler);
void swi_dispatcher(int intr);

}  // namespace rk
