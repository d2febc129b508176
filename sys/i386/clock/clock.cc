// The i8254 timer and the MC146818 RTC: counter 0 runs at hz and drives hardclock, the RTC's
// periodic interrupt drives statclock; both offer timecounters and the RTC keeps the date.
// Counter and RTC accesses run with interrupts disabled or at splhigh.
#include "i386/clock/clock.h"

#include "i386/base/cpufunc.h"
#include "i386/base/frame.h"
#include "i386/intr/icu.h"
#include "kern/kernel.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/callout.h"
#include "kern/time/clock.h"

namespace rk {

constexpr uint16_t IO_RTC = 0x70;
constexpr uint16_t TIMER_CNTR0 = 0x40, TIMER_CNTR2 = 0x42, TIMER_MODE = 0x43;
constexpr uint8_t TIMER_SEL0 = 0x00, TIMER_SEL2 = 0x80, TIMER_LATCH = 0x00;
constexpr uint8_t TIMER_RATEGEN_16 = 0x34;  // counter 0, low then high byte, rate generator
constexpr uint16_t IO_PPI = 0x61;

enum : uint8_t { RELEASED = 0, RELEASE_PENDING = 1, ACQUIRED = 2, ACQUIRE_PENDING = 3 };

uint32_t timer_freq = TIMER_FREQ;
uint32_t timer0_max_count;
uint32_t hardclock_max_count;
uint32_t tsc_freq;
int tsc_present;
int adjkerntz, wall_cmos_clock, disable_rtc_set;
SYSCTL_INT(_machdep, OID_AUTO, wall_cmos_clock, CTLFLAG_RW, &wall_cmos_clock, 0);
SYSCTL_INT(_machdep, OID_AUTO, disable_rtc_set, CTLFLAG_RW, &disable_rtc_set, 0);
u_int statclock_disable;
uint8_t rtc_statusa = RTCSA_NOPROF;
uint8_t rtc_statusb = RTCSB_24HR | RTCSB_PINTR;
intrmask_t clk_imask = 0xffffffffu;
int beeping;
int tz_minuteswest;  // stand-in until settimeofday keeps the time zone

using timer_func_t = void (*)(const trapframe*);
static timer_func_t timer_func = hardclock;
static timer_func_t new_function;
static int new_rate, old_rate = -1;
static uint8_t timer0_state, timer2_state;
static uint32_t timer0_prescaler_count;
static i8254_tc_state i8254_tc;

static uint32_t i8254_get_timecount(struct timecounter*);
static uint32_t tsc_get_timecount(struct timecounter*) { return static_cast<uint32_t>(rdtsc()); }

struct timecounter i8254_timecounter = {i8254_get_timecount, nullptr, 0xffffffff, 0, "i8254"};
struct timecounter tsc_timecounter = {tsc_get_timecount, nullptr, 0xffffffff, 0, "TSC"};
SYSCTL_STRUCT(_debug, OID_AUTO, i8254_timecounter, CTLFLAG_RD, &i8254_timecounter, timecounter);
SYSCTL_STRUCT(_debug, OID_AUTO, tsc_timecounter, CTLFLAG_RD, &tsc_timecounter, timecounter);

int rtcin(int reg) {
    SplGuard g(splhigh);
    outb(IO_RTC, static_cast<uint8_t>(reg));
    inb(0x84);  // a short delay between index and data
    int v = inb(IO_RTC + 1);
    inb(0x84);
    return v;
}

void writertc(int reg, uint8_t val) {
    SplGuard g(splhigh);
    outb(IO_RTC, static_cast<uint8_t>(reg));
    inb(0x84);
    outb(IO_RTC + 1, val);
    inb(0x84);
}

static uint32_t counter0_programmed;

static void program_counter0(uint32_t count) {
    counter0_programmed++;
    outb(TIMER_MODE, TIMER_SEL0 | TIMER_RATEGEN_16);
    outb(TIMER_CNTR0, static_cast<uint8_t>(count));
    outb(TIMER_CNTR0, static_cast<uint8_t>(count >> 8));
}

// Counter 0 latched; interrupts must be off.
static uint32_t read_counter0() {
    outb(TIMER_MODE, TIMER_SEL0 | TIMER_LATCH);
    uint32_t low = inb(TIMER_CNTR0);
    return low | (static_cast<uint32_t>(inb(TIMER_CNTR0)) << 8);
}

void set_timer_freq(uint32_t freq, int intr_freq) {
    IntrDisabled off;
    timer_freq = freq;
    uint32_t new_count = (freq + intr_freq / 2) / intr_freq;
    if (new_count != timer0_max_count) {
        timer0_max_count = new_count;
        program_counter0(new_count);
    }
    hardclock_max_count = new_count;
}

uint32_t counter0_loads() { return counter0_programmed; }

bool timer0_released() { return timer0_state == RELEASED; }

uint32_t counter0_latched() {
    IntrDisabled off;
    return read_counter0();
}

void i8254_restore() {
    IntrDisabled off;
    program_counter0(timer0_max_count);
}

static uint32_t i8254_get_timecount(struct timecounter*) {
    IntrDisabled off;
    uint32_t count = timer0_max_count - read_counter0();
    bool irq0 = (inb(IO_ICU1) & 1) != 0;  // command 0x0a: reads give the request register
    return i8254_fold(i8254_tc, count, timer0_max_count, clkintr_pending != 0, irq0, off.were_disabled());
}

static void i8254_rebase() {
    i8254_tc.offset = i8254_get_timecount(nullptr);
    i8254_tc.lastcount = 0;
}

void clkintr(void*) {
    const trapframe* frame = intr_frame;
    // Kept while another counter is in use too: a wrap flag left over from then would make
    // the first interrupt after switching back to the i8254 skip a period.
    {
        IntrDisabled off;
        i8254_clock_tick(i8254_tc, timer0_max_count);
        clkintr_pending = 0;
    }
    timer_func(frame);
    switch (timer0_state) {
    case RELEASED:
        setdelayed();
        break;
    case ACQUIRED:
        timer0_prescaler_count += timer0_max_count;
        if (timer0_prescaler_count >= hardclock_max_count) {
            timer0_prescaler_count -= hardclock_max_count;
            hardclock(frame);
            setdelayed();
        }
        break;
    case ACQUIRE_PENDING: {
        IntrDisabled off;
        i8254_rebase();
        timer0_max_count = (timer_freq + new_rate / 2) / new_rate;
        program_counter0(timer0_max_count);
        timer_func = new_function;
        timer0_state = ACQUIRED;
        setdelayed();
        break;
    }
    case RELEASE_PENDING:
        timer0_prescaler_count += timer0_max_count;
        if (timer0_prescaler_count >= hardclock_max_count) {
            {
                IntrDisabled off;
                i8254_rebase();
                timer0_max_count = hardclock_max_count;
                program_counter0(timer0_max_count);
            }
            timer0_prescaler_count = 0;
            timer_func = hardclock;
            timer0_state = RELEASED;
            hardclock(frame);
            setdelayed();
        }
        break;
    }
}

int acquire_timer0(int rate, timer_func_t function) {
    if (rate <= 0 || rate > 20000) return -1;
    switch (timer0_state) {
    case RELEASED:
        timer0_state = ACQUIRE_PENDING;
        break;
    case RELEASE_PENDING:
        if (rate != old_rate) return -1;
        timer0_state = ACQUIRED;
        break;
    default:
        return -1;
    }
    new_function = function;
    old_rate = new_rate = rate;
    return 0;
}

int release_timer0() {
    switch (timer0_state) {
    case ACQUIRED: timer0_state = RELEASE_PENDING; return 0;
    case ACQUIRE_PENDING: timer0_state = RELEASED; return 0;
    default: return -1;
    }
}

int acquire_timer2(int mode) {
    if (timer2_state != RELEASED) return -1;
    timer2_state = ACQUIRED;
    outb(TIMER_MODE, static_cast<uint8_t>(TIMER_SEL2 | (mode & 0x3f)));
    return 0;
}

int release_timer2() {
    if (timer2_state != ACQUIRED) return -1;
    timer2_state = RELEASED;
    outb(TIMER_MODE, 0xb6);  // counter 2, square wave, binary
    return 0;
}

void rtcintr(void*) {
    const trapframe* frame = intr_frame;
    while (rtcin(RTC_INTR) & RTCIR_PERIOD) statclock(frame);  // the read acknowledges
}

void setstatclockrate(int newhz) {
    rtc_statusa = newhz == 1024 ? RTCSA_PROF : RTCSA_NOPROF;
    writertc(RTC_STATUSA, rtc_statusa);
}

void DELAY(int usec) {
    if (timer0_max_count == 0) set_timer_freq(timer_freq, hz);
    int32_t left = static_cast<int32_t>(delay_ticks(usec, timer_freq));
    uint32_t prev;
    {
        IntrDisabled off;
        prev = read_counter0();
    }
    while (left > 0) {
        uint32_t now;
        {
            IntrDisabled off;
            now = read_counter0();
        }
        int32_t delta = static_cast<int32_t>(prev) - static_cast<int32_t>(now);
        prev = now;
        if (delta < 0) delta += static_cast<int32_t>(timer0_max_count);  // reloaded
        if (delta < 0) delta = 0;
        left -= delta;
    }
}

static void sysbeepstop(void*) {
    outb(IO_PPI, inb(IO_PPI) & 0xfc);
    (void)release_timer2();
    beeping = 0;
}

int sysbeep(int pitch, int period) {
    SplGuard g(splclock);
    if (acquire_timer2(0x36) != 0 && !beeping) return -1;
    {
        IntrDisabled off;
        outb(TIMER_CNTR2, static_cast<uint8_t>(pitch));
        outb(TIMER_CNTR2, static_cast<uint8_t>(pitch >> 8));
    }
    if (!beeping) {
        outb(IO_PPI, inb(IO_PPI) | 3);  // speaker on
        beeping = period;
        timeout(sysbeepstop, nullptr, period);
    }
    return 0;
}

void rtc_show() {
    printf("%02x/%02x/%02x %02x:%02x:%02x, A = %02x, B = %02x, C = %02x\n", rtcin(RTC_YEAR),
           rtcin(RTC_MONTH), rtcin(RTC_DAY), rtcin(RTC_HRS), rtcin(RTC_MIN), rtcin(RTC_SEC),
           rtcin(RTC_STATUSA), rtcin(RTC_STATUSB), rtcin(RTC_INTR));
}

}  // namespace rk
