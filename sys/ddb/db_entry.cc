// Debugger entry. The debugger proper comes later; until then an entry reports and returns.
#include "ddb/ddb.h"
#include "kern/systm.h"

namespace rk {

void kdb_init() {}

void Debugger(const char* msg) { printf("Debugger(\"%s\"): no debugger in this kernel, continuing\n", msg); }

}  // namespace rk
