// init keeps the watchdog armed while a program runs longer than the watchdog's time. Listed
// twice in one init run: the first run finds the boot's time and shortens it; the second, seeing
// the short time, sleeps well past it (init must re-arm meanwhile, or the machine panics with
// "Loss of soft watchdog") and puts the boot's time back.
#include "proc_calls.h"
#include "rk_sysctl.h"

namespace {

constexpr uint32_t SHORT_SECONDS = 3, BOOT_SECONDS = 180;
constexpr int SLEEP_MS = 4500;

}  // namespace

extern "C" int main() {
    long now = sysctl_u32("machdep.watchdog");
    ut_check(now > 0, "the watchdog is armed");
    if (now != static_cast<long>(SHORT_SECONDS)) {
        ut_check(sysctl_u32("machdep.watchdog", &SHORT_SECONDS) == now, "its time is shortened for the next run");
        ut_done();
    }
    ut_check(uproc::sleep_ms(SLEEP_MS) == 0, "a program sleeps past the watchdog's time while init waits");
    ut_check(sysctl_u32("machdep.watchdog", &BOOT_SECONDS) == static_cast<long>(SHORT_SECONDS),
             "and the boot's time is put back");
    ut_done();
}
