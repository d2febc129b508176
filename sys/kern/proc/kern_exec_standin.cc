// Stand-in: waits for the descriptor table's fdcheckstd (it needs file opens) and the data
// limit of the memory-mapping calls (exec_data_limit).
#include "kern/proc/imgact.h"
#include "kern/proc/proc.h"

namespace rk {

int fdcheckstd(proc*) { return 0; }

int64_t exec_data_limit(proc*) { return 0x7fffffffffffffffLL; }

}  // namespace rk
