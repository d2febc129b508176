// Stand-in until the clock discipline (ntp_update_second), process profiling (addupc_intr)
// and the scheduler (schedclock) land: a tick does nothing for them yet.
#include "kern/clock.h"
#include "kern/timetc.h"

namespace rk {

void addupc_intr(proc*, uint32_t, u_int) {}
void schedclock(proc*) {}
void ntp_update_second(struct timecounter*) {}

}  // namespace rk
