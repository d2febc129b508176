// Stand-in: the chassis watchdog hook, waiting for the board's watchdog set-up (dog_drvinit
// replaces dogreset at STARTUP_CPU). Until then every call reports the missing watchdog and
// does what the software-only watchdog does: arm or disarm the countdown.
#include "kern/time/clock.h"
#include "kern/shutdown.h"
#include "kern/systm.h"

namespace rk {

constexpr int kWatchdogDefaultSeconds = 180;
static int dog_last_seconds = kWatchdogDefaultSeconds;

static void soft_dogreset(int seconds) {
    if (seconds == -1 || seconds == -2) seconds = dog_last_seconds;
    else if (seconds != 0) dog_last_seconds = seconds;
    wdog_arm(seconds);
}

static void no_dogreset(int seconds) {
    printf("dog: ERROR - reset of uninitialized watchdog\n");
    soft_dogreset(seconds);
}

void (*dogreset)(int seconds) = no_dogreset;

}  // namespace rk
