// Multi-user, past the watchdog's 180 seconds: /sbin/init runs with no tests named, as on a
// router, and re-arms machdep.watchdog while it waits. A callout samples the soft countdown
// every second of guest time: it must never run low, init must have re-armed it several
// times, and the statistics clock must have counted down more than the whole 180 seconds
// between the re-arms (left alone it would have fired). Guest idle time is skipped
// (-icount sleep=off), where QEMU's RTC drops some of its ticks: the countdown runs slower than
// the uptime, so the run lasts until the countdown itself has gone past 180 s.
#include "chassis/crv_watchdog.h"
#include "kern/kernel.h"
#include "kern/time/callout.h"
#include "kern/time/clock.h"
#include "kern/time/time.h"
#include "ktest.h"

namespace rk {

namespace {

constexpr int RUN_SECONDS = 300, ARMED_SECONDS = 180;
int last_count = -1, rearms = 0, lowest = 0x7fffffff;
long long counted_down = 0, sampled_ticks = 0;
int last_ticks;

void sample(void*) {
    int now = wdog_countdown;
    int rate = stathz != 0 ? stathz : hz;
    if (last_count >= 0) {
        if (now > last_count) rearms++;
        else counted_down += last_count - now;
        sampled_ticks += ticks - last_ticks;
    }
    if (now < lowest) lowest = now;
    last_count = now;
    last_ticks = ticks;
    timeval up;
    getmicrouptime(&up);
    if ((up.tv_sec < RUN_SECONDS || counted_down <= ARMED_SECONDS * rate) && up.tv_sec < 2 * RUN_SECONDS &&
        panicstr == nullptr) {
        (void)timeout(sample, nullptr, hz);
        return;
    }
    printf("watchdog: %lld s up, %d re-arms, lowest countdown %d s, %lld statclock ticks counted in %lld hardclock ticks\n",
           static_cast<long long>(up.tv_sec), rearms, lowest / rate, counted_down, sampled_ticks);
    int bad = 0;
    bad += !KCHECK(panicstr == nullptr, "no panic");
    bad += !KCHECK(up.tv_sec >= RUN_SECONDS, "up well past the watchdog's 180 seconds");
    bad += !KCHECK(rearms >= RUN_SECONDS / 30 - 1, "init re-armed it every half minute");
    bad += !KCHECK(lowest > (ARMED_SECONDS - 40) * rate, "it never ran low");
    bad += !KCHECK(counted_down > ARMED_SECONDS * rate, "the countdown ran past its whole time between re-arms");
    ktest::qemu_exit(bad);
}

}  // namespace

KSCENARIO(watchdog_multiuser, STARTUP_CONFIG_HOOKS) {
    KCHECK(wdog_countdown > 0, "armed at boot");
    ktest::hand_over_to_init = true;
    (void)timeout(sample, nullptr, hz);
}

}  // namespace rk
