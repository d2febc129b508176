// Debugger entry. The debugger proper comes later; until then an entry reports and returns.
#include "ddb/ddb.h"
#include "kern/systm.h"

namespace rk {

void kdb_init() {}

// No debugger in this kernel: nothing is handled.
bool kdb_trap(int, int, trapframe*) { return false; }

void Debugger(const char* msg) { printf("Debugger(\"%s\"): no debugger in this kernel, continuing\n", msg); }

}  // namespace rk
