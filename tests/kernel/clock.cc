// The clocks of a booted kernel: rates of hardclock and statclock, callouts on real ticks,
// the date from the RTC, switching timecounters, and the software watchdog.
#include "i386/base/cpufunc.h"
#include "i386/base/globaldata.h"
#include "i386/clock/clock.h"
#include "i386/intr/spl.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/time/callout.h"
#include "kern/time/clock.h"
#include "kern/time/timetc.h"
#include "ktest.h"

namespace rk {

namespace {

long stat_ticks() {
    long n = 0;
    for (long c : cp_time) n += c;
    return n;
}

int fired_at = -1;
void note_tick(void*) { fired_at = ticks; }

bool not_before(const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

}  // namespace

// The RTC second as it turns over (polled while interrupts run). With spin, the processor
// spins rather than halts: under instruction counting a halted guest's clock follows the
// host's, and a host too loaded to run it then loses timer interrupts QEMU does not queue.
int next_rtc_second(bool spin = false) {
    int sec = rtcin(RTC_SEC);
    for (;;) {
        if (spin) {
            for (volatile int i = 0; i < 1000; i = i + 1) {
            }
        } else {
            halt();
        }
        if (rtcin(RTC_STATUSA) & RTCSA_TUP) continue;
        int now = rtcin(RTC_SEC);
        if (now != sec) return now;
    }
}

// Rates against the RTC's own seconds, not against anything the host's load could skew.
KSCENARIO(clock_rates, STARTUP_CLOCKS) {
    constexpr int SECONDS = 2;
    next_rtc_second(true);
    int t0 = ticks;
    long s0 = stat_ticks();
    for (int i = 0; i < SECONDS; i++) next_rtc_second(true);
    int hard = ticks - t0;
    long stat = stat_ticks() - s0;
    printf("hardclock %d.%d Hz, statclock %ld.%ld Hz over %d RTC seconds\n", hard / SECONDS, hard % SECONDS,
           stat / SECONDS, stat % SECONDS, SECONDS);
    KCHECK(hard >= 95 * SECONDS && hard <= 105 * SECONDS, "hardclock at 100 Hz within 5%");
    KCHECK(stat >= 122 * SECONDS && stat <= 134 * SECONDS, "statclock at 128 Hz within 5%");
}

// The TSC's boot calibration: brief, and right against the RTC's own seconds. Run under
// instruction counting, where guest time does not depend on the host's load.
KSCENARIO(clock_calibration, STARTUP_CLOCKS) {
    KCHECK(tsc_freq != 0, "the TSC was calibrated");
    if (tsc_freq == 0) return;
    uint64_t booted_ms = rdtsc() * 1000 / tsc_freq;
    printf("TSC %u Hz; %u ms of guest time from reset to the clocks\n", tsc_freq, static_cast<uint32_t>(booted_ms));
    // The console's keyboard probe once took most of a second of this with fixed waits; it now
    // waits only for the answers (tools/bench-boot shows the whole boot).
    KCHECK(booted_ms < 1000, "the boot up to here takes under 1 s, calibration included");

    constexpr int SECONDS = 3;
    next_rtc_second();
    uint64_t t0 = rdtsc();
    for (int i = 0; i < SECONDS; i++) next_rtc_second();
    uint64_t per_second = (rdtsc() - t0) / SECONDS;
    printf("TSC against the RTC: %u Hz\n", static_cast<uint32_t>(per_second));
    KCHECK(per_second > tsc_freq - tsc_freq / 50 && per_second < tsc_freq + tsc_freq / 50,
           "the calibrated frequency is the one the RTC sees, within 2%");

    // A clock stepped back reports at every switch until it catches up: a burst, then quiet.
    int before = ktest::console_count("went backwards");
    timeval saved = switchtime, u, s;
    switchtime.tv_sec += 3600;
    KCHECK(curproc != nullptr, "start-up runs in a process");
    for (int i = 0; i < 200 && curproc != nullptr; i++) calcru(curproc, &u, &s, nullptr);
    switchtime = saved;
    int reports = ktest::console_count("went backwards") - before;
    KCHECK(reports >= 1 && reports <= 10, "an uptime behind the last switch is reported at most ten times at once");
}

KSCENARIO(callout_ticks, STARTUP_CLOCKS) {
    callout c;
    callout_init(&c);
    int t0;
    {
        SplGuard g(splhigh);  // arm and note the tick without one passing in between
        t0 = ticks;
        callout_reset(&c, 50, note_tick, nullptr);
    }
    while (fired_at < 0 && ticks - t0 < 200) halt();
    KCHECK_EQ(fired_at - t0, 50, "a callout armed for 50 ticks runs at the 50th clock tick");
}

KSCENARIO(clock_todr, STARTUP_CLOCKS) {
    inittodr(0);
    printf("boot time %d.%06d, now %d\n", boottime.tv_sec, boottime.tv_usec, time_second);
    timeval now;
    microtime(&now);
    KCHECK(now.tv_sec >= 1052204889 && now.tv_sec <= 1052204889 + 30, "time of day is the RTC's 2003-05-06T07:08:09");

    // resettodr writes what inittodr reads back: step the clock a day ahead and re-read.
    timespec ahead = {now.tv_sec + 86400 + 366 * 86400, 0};
    set_timecounter(&ahead);
    resettodr();
    timespec back = {now.tv_sec, 0};
    set_timecounter(&back);
    inittodr(0);
    microtime(&now);
    KCHECK(now.tv_sec - ahead.tv_sec >= 0 && now.tv_sec - ahead.tv_sec <= 2, "inittodr reads what resettodr wrote");

    // One second off is not worth a step.
    timespec off_by_one = {now.tv_sec + 1, 0};
    set_timecounter(&off_by_one);
    inittodr(0);
    timeval kept;
    microtime(&kept);
    KCHECK(kept.tv_sec - off_by_one.tv_sec >= 0 && kept.tv_sec - off_by_one.tv_sec <= 1,
           "a clock one second from the RTC is not stepped");

    disable_rtc_set = 1;
    timespec far = {now.tv_sec + 5000, 0};
    set_timecounter(&far);
    resettodr();
    set_timecounter(&back);
    inittodr(0);
    microtime(&now);
    KCHECK(now.tv_sec - ahead.tv_sec <= 3, "with disable_rtc_set the RTC is left alone");
    disable_rtc_set = 0;
}

KSCENARIO(tc_switch, STARTUP_CLOCKS) {
    char name[32];
    KCHECK_EQ(sysctl_kern_timecounter_hardware(name, sizeof name, nullptr), 0, "the counter name reads");
    KCHECK_STR(name, "TSC", "the TSC is the counter in use");
    timespec prev, now;
    nanouptime(&prev);
    bool monotonic = true;
    for (int i = 0; i < 400; i++) {
        const char* to = (i & 1) ? "TSC" : "i8254";
        if (sysctl_kern_timecounter_hardware(nullptr, 0, to) != 0) monotonic = false;
        for (int j = 0; j < 50; j++) {
            nanouptime(&now);
            if (!not_before(now, prev)) monotonic = false;
            prev = now;
        }
        if (i % 40 == 0) DELAY(2000);  // across a few clock interrupts
    }
    KCHECK(monotonic, "uptime never steps back across 400 switches");
    KCHECK_EQ(sysctl_kern_timecounter_hardware(nullptr, 0, "dummy"), EINVAL, "an unregistered name is refused");
    (void)sysctl_kern_timecounter_hardware(name, sizeof name, nullptr);
    KCHECK_STR(name, "TSC", "and the counter in use stays");

    uint32_t freq;
    uint32_t zero = 0, absurd = 1, fine = TIMER_FREQ;
    {
        SplGuard g(splclock);  // no clock interrupt may act on the hand-over in between
        KCHECK_EQ(acquire_timer0(1000, hardclock), 0, "counter 0 acquired at 1000 Hz");
        KCHECK_EQ(acquire_timer0(1000, hardclock), -1, "not twice");
        KCHECK_EQ(sysctl_machdep_i8254_freq(&freq, &fine), EBUSY, "its frequency cannot change meanwhile");
        KCHECK_EQ(release_timer0(), 0, "released before it took effect");
        KCHECK_EQ(release_timer0(), -1, "not twice");
    }
    KCHECK_EQ(acquire_timer0(20001, nullptr), -1, "a rate above 20000 Hz is refused");
    KCHECK_EQ(sysctl_machdep_i8254_freq(&freq, &fine), 0, "the nominal frequency is accepted");
    KCHECK_EQ(sysctl_machdep_i8254_freq(&freq, &zero), EINVAL, "i8254 frequency 0 refused");
    KCHECK_EQ(sysctl_machdep_i8254_freq(&freq, &absurd), EINVAL, "i8254 frequency 1 Hz refused");
    KCHECK_EQ(sysctl_machdep_tsc_freq(&freq, &zero), EINVAL, "TSC frequency 0 refused");
    KCHECK_EQ(freq, tsc_freq, "the TSC frequency reads");

    // DELAY by the i8254 counter itself. Only printed: a guest descheduled for longer than a
    // counter period misses wraps, so no bound on it holds on a loaded host.
    KCHECK_EQ(sysctl_kern_timecounter_hardware(nullptr, 0, "i8254"), 0, "back to the i8254");
    timeval tv0, tv1;
    microuptime(&tv0);
    DELAY(100000);
    microuptime(&tv1);
    long us = (tv1.tv_sec - tv0.tv_sec) * 1000000L + (tv1.tv_usec - tv0.tv_usec);
    printf("DELAY(100000) took %ld us by the i8254\n", us);
}

namespace {
volatile int fast_calls;
void fast_timer(const trapframe*) { fast_calls = fast_calls + 1; }
}  // namespace

// Another function takes counter 0 at 1000 Hz; hardclock keeps its 100 Hz through the
// prescaler, and uptime goes on across both hand-overs.
KSCENARIO(timer0_handover, STARTUP_CLOCKS) {
    KCHECK_EQ(sysctl_kern_timecounter_hardware(nullptr, 0, "i8254"), 0, "uptime by the i8254 itself");
    timespec t0, t1;
    nanouptime(&t0);
    KCHECK_EQ(acquire_timer0(1000, fast_timer), 0, "counter 0 acquired at 1000 Hz");
    int start = ticks;
    while (ticks - start < 100) halt();
    int calls = fast_calls;
    KCHECK_EQ(release_timer0(), 0, "released");
    start = ticks;
    while (!timer0_released() && ticks - start < 100) halt();
    KCHECK(timer0_released(), "counter 0 back with hardclock");
    nanouptime(&t1);
    int64_t ms = (int64_t(t1.tv_sec) - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
    printf("%d calls at 1000 Hz over 100 hardclock ticks; uptime moved %d ms\n", calls, static_cast<int>(ms));
    KCHECK(calls >= 900 && calls <= 1100, "the new function ran at 1000 Hz while hardclock ran at 100 Hz");
    KCHECK(ms >= 990 && ms <= 1200, "uptime followed through both hand-overs");
    KCHECK_EQ(timer0_max_count, hardclock_max_count, "counter 0 back at the hardclock divisor");
}

// The speaker: counter 2 taken for the beep and given back when it ends.
KSCENARIO(beep, STARTUP_CLOCKS) {
    KCHECK_EQ(sysbeep(0x4a9, 3), 0, "a beep starts");
    KCHECK_EQ(inb(0x61) & 3, 3, "the speaker is on");
    KCHECK_EQ(acquire_timer2(0x36), -1, "counter 2 is taken");
    KCHECK_EQ(sysbeep(0x500, 3), 0, "a second beep changes the pitch of the first");
    int t0 = ticks;
    while (ticks - t0 < 6) halt();
    KCHECK_EQ(inb(0x61) & 3, 0, "the speaker is off after the beep");
    KCHECK_EQ(acquire_timer2(0x36), 0, "counter 2 is free again");
    KCHECK_EQ(release_timer2(), 0, "and given back");
    KCHECK_EQ(release_timer2(), -1, "not twice");
}

KSCENARIO(soft_watchdog, STARTUP_CLOCKS) {
    ktest::expect_panic("Loss of soft watchdog");
    wdog_arm(1);
    KCHECK_EQ(wdog_countdown, 128, "armed for one second of statistics ticks");
    int t0 = ticks;
    while (ticks - t0 < 300) halt();
    KCHECK(false, "the watchdog fired");
}

}  // namespace rk
