// Stand-in until the clock discipline (ntp_update_second) and process profiling
// (addupc_intr) land: a tick does nothing for them yet.
#include "kern/time/clock.h"
#include "kern/time/timetc.h"

namespace rk {

void addupc_intr(proc*, uint32_t, u_int) {}
void ntp_update_second(struct timecounter*) {}

}  // namespace rk
