// Starting the clocks: frequency measurement at boot, the timecounters, connecting IRQ 0 and
// IRQ 8, the date in the RTC (inittodr, resettodr) and the writable clock frequencies.
#include "i386/clock/clock.h"

#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/intr/icu.h"
#include "kern/kernel.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/clock.h"

namespace rk {

constexpr uint32_t CPUID_TSC = 0x10;
int tsc_is_broken;

static bool rtc_updating() { return (rtcin(RTC_STATUSA) & RTCSA_TUP) != 0; }

static bool counter0_now(uint32_t* count) {
    *count = counter0_latched();
    return *count != 0 && *count <= timer0_max_count;
}

static bool poll_clocks(void*, uint32_t* counter, uint64_t* tsc) {
    if (!counter0_now(counter)) return false;
    *tsc = rdtsc();
    return true;
}

// The TSC against counter 0 in windows of about a millisecond, not one long span: a guest
// descheduled by its host misses counter reloads in a long span and its TSC would be
// calibrated anywhere from megahertz to gigahertz. Rough; refine_tsc makes it exact.
static uint32_t calibrate_tsc() {
    int kept = 0;
    uint32_t freq = 0;
    // A host busy through one whole measurement may be less so a moment later.
    for (int round = 0; round < TSC_CAL_ROUNDS && freq == 0; round++)
        freq = tsc_calibrate(poll_clocks, nullptr, timer0_max_count, timer_freq, &kept);
    if (bootverbose) {
        if (freq != 0) printf("TSC clock: %u Hz, the median of %d windows\n", freq, kept);
        else printf("TSC clock: no agreement between calibration windows\n");
    }
    return freq;
}

// The narrowest of a few marks: the one a poll delayed by the host spoils least.
static bool tsc_mark_now(tsc_mark* m) {
    bool found = false;
    for (int i = 0; i < 4; i++) {
        tsc_mark t;
        if (tsc_edge(poll_clocks, nullptr, &t) && (!found || t.width < m->width)) {
            *m = t;
            found = true;
        }
    }
    return found;
}

// Where the rough calibration ended, for refine_tsc.
static tsc_mark tsc_start_mark;
static uint32_t tsc_start_loads;
static uint32_t tsc_rough_freq;

// The device probes between startrtclock and here take tens of milliseconds: over them the
// two marks' widths weigh next to nothing.
static void refine_tsc() {
    uint32_t rough = tsc_rough_freq;
    tsc_rough_freq = 0;
    // Counter 0 reprogrammed restarts its phase; a frequency written meanwhile is kept.
    if (rough == 0 || counter0_loads() != tsc_start_loads || tsc_freq != rough) return;
    tsc_mark now;
    if (!tsc_mark_now(&now)) return;
    uint32_t freq = tsc_refine(tsc_start_mark, now, rough, timer0_max_count, timer_freq);
    if (bootverbose) {
        auto ms = static_cast<uint32_t>((now.tsc - tsc_start_mark.tsc) * 1000 / rough);
        if (freq != 0) printf("TSC clock: %u Hz over %u ms\n", freq, ms);
        else printf("TSC clock: %u ms after calibration, not refined\n", ms);
    }
    if (freq == 0) return;
    tsc_freq = freq;
    if (tsc_timecounter.tc_frequency != 0) {
        tsc_timecounter.tc_frequency = freq;
        update_timecounter(&tsc_timecounter);
    }
}

void startrtclock() {
    tsc_present = (cpu_feature & CPUID_TSC) != 0;
    writertc(RTC_STATUSA, rtc_statusa);
    writertc(RTC_STATUSB, RTCSB_24HR);
    set_timer_freq(timer_freq, hz);
    // The i8254 runs at its nominal frequency: measuring it against the RTC cost a second of
    // every boot and was only ever reported.
    i8254_timecounter.tc_frequency = timer_freq;
    init_timecounter(&i8254_timecounter);

    tsc_freq = tsc_present ? calibrate_tsc() : 0;
    if (tsc_freq != 0 && tsc_mark_now(&tsc_start_mark)) {
        tsc_start_loads = counter0_loads();
        tsc_rough_freq = tsc_freq;
    }
    if (tsc_present && tsc_freq != 0 && !tsc_is_broken) {
        tsc_timecounter.tc_frequency = tsc_freq;
        init_timecounter(&tsc_timecounter);
    }
}

void cpu_initclocks() {
    refine_tsc();
    if (statclock_disable) {
        stat_imask = 0xffffffffu;
        rtc_statusb = RTCSB_24HR;
    } else {
        stathz = 128;  // RTC rate 9
        profhz = 1024;
    }
    if (inthand_add("clk", 0, clkintr, nullptr, &clk_imask, INTR_EXCL) == nullptr)
        panic("unable to register clock interrupt");
    writertc(RTC_STATUSA, rtc_statusa);
    writertc(RTC_STATUSB, RTCSB_24HR);
    if (statclock_disable) return;
    int diag = rtcin(RTC_DIAG);
    if (diag != 0)
        printf_bits("RTC BIOS diagnostic error %b\n", static_cast<uint32_t>(diag),
               "\020\010clock_battery\007ROM_cksum\006config_unit\005memory_size\004fixed_disk\003invalid_time");
    if (inthand_add("rtc", 8, rtcintr, nullptr, &stat_imask, INTR_EXCL) == nullptr)
        panic("unable to register rtc interrupt");
    writertc(RTC_STATUSB, rtc_statusb);
}

static void rtc_invalid() {
    printf("Invalid time in real time clock.\n");
    printf("Check and reset the date immediately!\n");
}

void inittodr(time_t base) {
    if (base != 0) {
        SplGuard g(splclock);
        timespec ts = {base, 0};
        set_timecounter(&ts);
    }
    if (!(rtcin(RTC_STATUSD) & RTCSD_PWR)) return rtc_invalid();
    intrmask_t s = splhigh();
    while (rtc_updating()) {
        splx(s);
        s = splhigh();
    }
    rtc_time t = {static_cast<uint8_t>(rtcin(RTC_SEC)), static_cast<uint8_t>(rtcin(RTC_MIN)),
                  static_cast<uint8_t>(rtcin(RTC_HRS)), static_cast<uint8_t>(rtcin(RTC_WDAY)),
                  static_cast<uint8_t>(rtcin(RTC_DAY)), static_cast<uint8_t>(rtcin(RTC_MONTH)),
                  static_cast<uint8_t>(rtcin(RTC_YEAR))};
    uint32_t rtc_sec;
    if (!rtc_to_secs(t, &rtc_sec)) {
        splx(s);
        return rtc_invalid();
    }
    int32_t sec = static_cast<int32_t>(rtc_sec);  // time_t runs out in 2038
    sec += tz_minuteswest * 60 + (wall_cmos_clock ? adjkerntz : 0);
    timeval now;
    microtime(&now);
    int32_t diff = sec - now.tv_sec;
    if (diff >= 2 || diff <= -2) {
        timespec ts = {sec, 0};
        set_timecounter(&ts);
    }
    splx(s);
}

void resettodr() {
    if (disable_rtc_set) return;
    int32_t sec;
    {
        SplGuard g(splclock);
        sec = time_second;
    }
    writertc(RTC_STATUSB, RTCSB_24HR | RTCSB_HALT);
    sec -= tz_minuteswest * 60 + (wall_cmos_clock ? adjkerntz : 0);
    rtc_time t = secs_to_rtc(static_cast<uint32_t>(sec));
    writertc(RTC_SEC, t.sec);
    writertc(RTC_MIN, t.min);
    writertc(RTC_HRS, t.hour);
    writertc(RTC_WDAY, t.wday);
    writertc(RTC_YEAR, t.year);
    writertc(RTC_MONTH, t.mon);
    writertc(RTC_DAY, t.mday);
    writertc(RTC_STATUSB, rtc_statusb);
}

int sysctl_machdep_adjkerntz(int* old, const int* newval) {
    if (old != nullptr) *old = adjkerntz;
    if (newval != nullptr) {
        adjkerntz = *newval;
        resettodr();
    }
    return 0;
}

bool clock_freq_ok(uint32_t freq, uint32_t min, uint32_t max) { return freq >= min && freq <= max; }

int sysctl_machdep_i8254_freq(uint32_t* old, const uint32_t* newfreq) {
    if (old != nullptr) *old = timer_freq;
    if (newfreq == nullptr) return 0;
    // Counter 0 takes a 16-bit divisor; below a few counts per tick the wrap tests fail.
    if (!clock_freq_ok(*newfreq, static_cast<uint32_t>(hz) * 100, static_cast<uint32_t>(hz) * 65535))
        return EINVAL;
    if (!timer0_released()) return EBUSY;
    set_timer_freq(*newfreq, hz);
    i8254_timecounter.tc_frequency = *newfreq;
    update_timecounter(&i8254_timecounter);
    return 0;
}

int sysctl_machdep_tsc_freq(uint32_t* old, const uint32_t* newfreq) {
    if (!tsc_present || tsc_timecounter.tc_frequency == 0) return EOPNOTSUPP;
    if (old != nullptr) *old = tsc_freq;
    if (newfreq == nullptr) return 0;
    if (!clock_freq_ok(*newfreq, 1000000, 0xffffffffu)) return EINVAL;
    tsc_freq = *newfreq;
    tsc_timecounter.tc_frequency = *newfreq;
    update_timecounter(&tsc_timecounter);
    return 0;
}

static int sysctl_machdep_adjkerntz_req(SYSCTL_HANDLER_ARGS) {
    return sysctl_int_through(oidp, adjkerntz, req, [](int v) { return sysctl_machdep_adjkerntz(nullptr, &v); });
}
SYSCTL_PROC(_machdep, OID_AUTO, adjkerntz, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_machdep_adjkerntz_req, "I");

static int sysctl_machdep_i8254_freq_req(SYSCTL_HANDLER_ARGS) {
    uint32_t freq = 0;
    (void)sysctl_machdep_i8254_freq(&freq, nullptr);
    return sysctl_int_through(oidp, static_cast<int>(freq), req, [](int v) {
        auto f = static_cast<uint32_t>(v);
        return sysctl_machdep_i8254_freq(nullptr, &f);
    });
}
SYSCTL_PROC(_machdep, OID_AUTO, i8254_freq, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_machdep_i8254_freq_req, "IU");

static int sysctl_machdep_tsc_freq_req(SYSCTL_HANDLER_ARGS) {
    uint32_t freq = 0;
    int error = sysctl_machdep_tsc_freq(&freq, nullptr);
    if (error != 0) return error;
    return sysctl_int_through(oidp, static_cast<int>(freq), req, [](int v) {
        auto f = static_cast<uint32_t>(v);
        return sysctl_machdep_tsc_freq(nullptr, &f);
    });
}
SYSCTL_PROC(_machdep, OID_AUTO, tsc_freq, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_machdep_tsc_freq_req, "IU");

}  // namespace rk
