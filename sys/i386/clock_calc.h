// The arithmetic of the clock chips, apart from their ports so the host can test it:
// the RTC's BCD calendar, DELAY's tick counts and the i8254 timecounter's wrap accounting.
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

}  // namespace rk
