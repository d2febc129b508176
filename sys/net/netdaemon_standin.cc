// Stand-in until processes land: the network daemon has no process to be charged statistics
// ticks, so its tick count is this counter, which a scenario or test advances.
#include "net/netdaemon.h"

namespace rk {

uint64_t netdaemon_standin_ticks;

uint64_t netdaemon_proc_ticks() { return netdaemon_standin_ticks; }

}  // namespace rk
