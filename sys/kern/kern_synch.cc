// Sleep and wakeup. Until the scheduler exists only process 0 runs; a sleep lets pending
// interrupts run at safepri and returns, which is what a sleep does while the system is cold.
#include "kern/kern_synch.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

int tsleep(const void*, int, const char*, int) {
    SplGuard g(splhigh);
    splx(safepri);
    return 0;
}

int asleep(const void*, int, const char*, int) { return 0; }
void wakeup(const void*) {}
void wakeup_one(const void*) {}

}  // namespace rk
