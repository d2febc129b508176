// The PC's clock chips: the i8254 interval timer (counter 0 drives hardclock on IRQ 0) and the
// MC146818 real-time clock (its periodic interrupt on IRQ 8 drives statclock).
#pragma once

#include "i386/clock/clock_calc.h"
#include "kern/time/timetc.h"
#include "kern/types.h"

namespace rk {

// RTC registers.
enum : int {
    RTC_SEC = 0x00, RTC_MIN = 0x02, RTC_HRS = 0x04, RTC_WDAY = 0x06, RTC_DAY = 0x07, RTC_MONTH = 0x08,
    RTC_YEAR = 0x09, RTC_STATUSA = 0x0a, RTC_STATUSB = 0x0b, RTC_INTR = 0x0c, RTC_STATUSD = 0x0d,
    RTC_DIAG = 0x0e,
};
constexpr uint8_t RTCSA_TUP = 0x80;     // update in progress
constexpr uint8_t RTCSA_PROF = 0x26;    // divider on, 1024 Hz
constexpr uint8_t RTCSA_NOPROF = 0x29;  // divider on, 128 Hz
constexpr uint8_t RTCSB_24HR = 0x02, RTCSB_HALT = 0x80, RTCSB_PINTR = 0x40;
constexpr uint8_t RTCIR_PERIOD = 0x40;
constexpr uint8_t RTCSD_PWR = 0x80;     // valid RAM and time

extern uint32_t timer_freq;
extern uint32_t timer0_max_count;
extern uint32_t hardclock_max_count;
extern uint32_t tsc_freq;
extern int tsc_present;
extern int tsc_is_broken;
extern int adjkerntz, wall_cmos_clock, disable_rtc_set;
extern u_int statclock_disable;
extern uint8_t rtc_statusa, rtc_statusb;
extern intrmask_t clk_imask;
extern struct timecounter i8254_timecounter, tsc_timecounter;
extern int tz_minuteswest;  // time-zone offset, minutes west (settimeofday's)

int rtcin(int reg);
void clkintr(void*);   // IRQ 0
void rtcintr(void*);   // IRQ 8
void set_timer_freq(uint32_t freq, int intr_freq);
bool timer0_released();          // counter 0 runs hardclock alone
uint32_t counter0_latched();     // one latched reading of counter 0
uint32_t counter0_loads();       // times counter 0 was programmed: its phase restarts each time
void writertc(int reg, uint8_t val);
void startrtclock();
void DELAY(int usec);
int acquire_timer0(int rate, void (*function)(const struct trapframe*));
int release_timer0();
int acquire_timer2(int mode);
int release_timer2();
int sysbeep(int pitch, int period);
void i8254_restore();
void rtc_show();  // the debugger's "show rtc"

// Writable frequencies (machdep.i8254_freq, machdep.tsc_freq): 0, EBUSY, EOPNOTSUPP, EINVAL.
[[nodiscard]] int sysctl_machdep_i8254_freq(uint32_t* old, const uint32_t* newfreq);
[[nodiscard]] int sysctl_machdep_tsc_freq(uint32_t* old, const uint32_t* newfreq);
// machdep.adjkerntz: a new offset rewrites the RTC.
[[nodiscard]] int sysctl_machdep_adjkerntz(int* old, const int* newval);
// A clock frequency a counter may be given: not 0, not absurd.
bool clock_freq_ok(uint32_t freq, uint32_t min, uint32_t max);

}  // namespace rk
