// BIOS calls through virtual-8086 mode. Stand-in until vm86 exists: every call fails, so
// memory sizing takes its fallbacks.
#include "i386/md_var.h"

namespace rk {

void vm86_initialize() {}
int vm86_intcall(int, vm86frame*) { return 1; }
int vm86_datacall(int, vm86frame*) { return 1; }

}  // namespace rk
