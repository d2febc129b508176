// Stand-in until the time calls (itimerdecr), the clock discipline (ntp_update_second),
// process profiling (addupc_intr) land: a tick does nothing
// for them yet. No process runs before those land, so none of these is reached with one.
#include "kern/clock.h"
#include "kern/timetc.h"

namespace rk {

int timedelta;  // remaining adjtime correction, microseconds
int tickdelta;

// Decrements the process's virtual and profiling interval timers (itimerdecr) and signals
// their expiry; processes have no interval timers yet.
void hardclock_itimers(proc*, bool) {}
void addupc_intr(proc*, uint32_t, u_int) {}
void ntp_update_second(struct timecounter*) {}

}  // namespace rk
