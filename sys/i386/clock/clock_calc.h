// The arithmetic of the clock chips, apart from their ports so the host can test it:
// the RTC's BCD calendar, DELAY's tick counts, the i8254 timecounter's wrap accounting and
// the TSC's calibration against counter 0.
#pragma once

#include "kern/types.h"

namespace rk {

constexpr uint32_t TIMER_FREQ = 1193182;  // i8254 input clock, Hz

constexpr int bcd2bin(uint8_t v) { return (v >> 4) * 10 + (v & 0x0f); }
constexpr uint8_t bin2bcd(int v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }

// The RTC's time registers as read (BCD except the day of week).
struct rtc_time {
    uint8_t sec, min, hour, wday, mday, mon, year;
};

// Seconds since 1970 of a reading, without time-zone corrections; false before 1970 or for a
// month out of range. Unsigned: the RTC's window reaches 2069, past signed 32-bit seconds.
bool rtc_to_secs(const rtc_time& t, uint32_t* secs);
// The registers for a time of day in seconds since 1970 (1970-2069).
rtc_time secs_to_rtc(uint32_t secs);

// Counter ticks DELAY(n microseconds) waits at timer frequency freq.
uint32_t delay_ticks(int n, uint32_t freq);

// The i8254 timecounter's software extension of counter 0.
struct i8254_tc_state {
    uint32_t offset;     // counts accumulated at each wrap
    uint32_t lastcount;  // last reading
    bool ticked;         // a wrap was counted before the clock interrupt ran
};

// Folds one reading (count = max_count - latched counter) into the running count.
// `pending`: the clock stub marked an interrupt not yet handled; `irq0`: IRQ 0 is requested.
uint32_t i8254_fold(i8254_tc_state& s, uint32_t count, uint32_t max_count, bool pending, bool irq0,
                    bool intr_disabled);
// The clock interrupt's share: a wrap not counted yet is counted now.
void i8254_clock_tick(i8254_tc_state& s, uint32_t max_count);

// TSC calibration: short windows of counter 0, each under half a counter period, so that a
// gap between two polls long enough to hide a reload of the counter (a guest descheduled by
// its host) is most of its window, and the window is thrown away. The result is the median
// of the windows kept, once enough of them agree. It is rough (a window is short), and
// refined later over a long span (tsc_refine).
struct tsc_window {
    uint64_t tsc_first, tsc_prev, max_gap;  // TSC at the start, at the last poll; longest step
    uint32_t counter_prev;                  // last reading of counter 0
    uint32_t counts;                        // counter ticks elapsed
};
void tsc_window_begin(tsc_window& w, uint32_t counter, uint64_t tsc);
// Folds in one poll: counter is the latched value of counter 0, counting down from max_count.
void tsc_window_poll(tsc_window& w, uint32_t counter, uint64_t tsc, uint32_t max_count);
// The TSC frequency a window shows at timer frequency freq; 0 when it cannot be trusted.
uint32_t tsc_window_hz(const tsc_window& w, uint32_t freq);
// The median of n results once at least quorum of them lie within 1/256 of it; else 0.
// Sorts hz.
uint32_t tsc_agreed_hz(uint32_t* hz, int n, int quorum);

// One poll of the clocks: counter 0 and the TSC read together; false when the counter read
// was implausible.
using tsc_poll_fn = bool (*)(void* arg, uint32_t* counter, uint64_t* tsc);
// Windows begin and end at the first poll after the counter moved, so the part of a tick
// between the counter's step and the poll is about the same at both ends and cancels: a
// window begun anywhere within a tick was up to a tick long too short. What is left is a
// poll's length at each end: a window spans 4096 polls, within an eighth and a half of the
// counter's period (1.25 ms where a poll takes 40 ns, 5 ms where it takes 3 us).
constexpr uint32_t TSC_CAL_WINDOW_POLLS = 4096;
// The counter ticks a window spans where the polls run as they did just now.
uint32_t tsc_window_counts(tsc_poll_fn poll, void* arg, uint32_t max_count);
constexpr int TSC_CAL_KEEP = 3;      // windows kept before their agreement is asked
constexpr int TSC_CAL_QUORUM = 3;    // of them agreeing with their median
constexpr int TSC_CAL_MAX_KEPT = 15;
constexpr int TSC_CAL_TRIES = 40;    // windows measured at most
constexpr int TSC_CAL_ROUNDS = 3;    // whole calibrations before the frequency stays unknown
// The calibrated TSC frequency, or 0 when the windows never agreed. `kept` (optional): the
// number of windows the result comes from.
uint32_t tsc_calibrate(tsc_poll_fn poll, void* arg, uint32_t max_count, uint32_t freq, int* kept);

// A poll just after counter 0 moved: the counter stepped to `counter` within the last `width`
// TSC ticks before `tsc`.
struct tsc_mark {
    uint64_t tsc;
    uint64_t width;
    uint32_t counter;
};
// Polls until the counter moves; false when a reading failed or it never moved.
bool tsc_edge(tsc_poll_fn poll, void* arg, tsc_mark* m);
// The TSC frequency over the span from mark a to mark b, with the counter's whole periods in
// between counted from the TSC at the rough frequency, so reloads missed while the guest was
// descheduled do not mislead it. 0 when the span is too long for the rough value (taken as
// within 1/256) to tell the periods apart, when the result is not within 1/256 of it, or when
// the marks' widths are not small against the span.
uint32_t tsc_refine(const tsc_mark& a, const tsc_mark& b, uint32_t rough_hz, uint32_t max_count, uint32_t freq);

}  // namespace rk
