// The arithmetic of the clock chips (see clock_calc.h); no port access here.
#include "i386/clock/clock_calc.h"

namespace rk {

static const int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

static bool leap(int year) { return year % 4 == 0; }  // exact within 1970-2099
static int year_days(int year) { return leap(year) ? 366 : 365; }

bool rtc_to_secs(const rtc_time& t, uint32_t* secs) {
    int year = bcd2bin(t.year) + 1900;
    if (year <= 1969) year += 100;
    if (year < 1970) return false;
    int mon = bcd2bin(t.mon);
    if (mon < 1 || mon > 12) return false;
    uint32_t days = 0;
    for (int m = 0; m < mon - 1; m++) days += month_days[m];
    if (mon > 2 && leap(year)) days++;
    days += bcd2bin(t.mday) - 1;
    for (int y = 1970; y < year; y++) days += year_days(y);
    *secs = ((days * 24 + bcd2bin(t.hour)) * 60 + bcd2bin(t.min)) * 60 + bcd2bin(t.sec);
    return true;
}

rtc_time secs_to_rtc(uint32_t secs) {
    rtc_time t{};
    uint32_t days = secs / 86400;
    uint32_t rem = secs % 86400;
    t.sec = bin2bcd(rem % 60);
    t.min = bin2bcd(rem / 60 % 60);
    t.hour = bin2bcd(rem / 3600);
    t.wday = static_cast<uint8_t>((days + 4) % 7);
    int year = 1970;
    while (days >= static_cast<uint32_t>(year_days(year))) days -= year_days(year++);
    t.year = bin2bcd(year % 100);
    int mon = 0;
    for (;; mon++) {
        uint32_t len = month_days[mon] + (mon == 1 && leap(year) ? 1 : 0);
        if (days < len) break;
        days -= len;
    }
    t.mon = bin2bcd(mon + 1);
    t.mday = bin2bcd(days + 1);
    return t;
}

uint32_t delay_ticks(int n, uint32_t freq) {
    if (n <= 0) return 0;
    if (n <= 255) return static_cast<uint32_t>((n * 39099 + 32767) / 32768);
    return static_cast<uint32_t>((static_cast<uint64_t>(n) * freq + 999999) / 1000000);
}

uint32_t i8254_fold(i8254_tc_state& s, uint32_t count, uint32_t max_count, bool pending, bool irq0,
                    bool intr_disabled) {
    bool wrapped = count < s.lastcount ||
                   (!s.ticked && (pending || ((count < 20 || (intr_disabled && count < max_count / 2)) && irq0)));
    if (wrapped) {
        s.ticked = true;
        s.offset += max_count;
    }
    s.lastcount = count;
    return count + s.offset;
}

void i8254_clock_tick(i8254_tc_state& s, uint32_t max_count) {
    if (s.ticked) {
        s.ticked = false;
    } else {
        s.offset += max_count;
        s.lastcount = 0;
    }
}

void tsc_window_begin(tsc_window& w, uint32_t counter, uint64_t tsc) {
    w = {tsc, tsc, 0, counter, 0};
}

void tsc_window_poll(tsc_window& w, uint32_t counter, uint64_t tsc, uint32_t max_count) {
    uint32_t prev = w.counter_prev;
    w.counts += counter <= prev ? prev - counter : prev + (max_count - counter);
    w.counter_prev = counter;
    uint64_t gap = tsc - w.tsc_prev;
    if (gap > w.max_gap) w.max_gap = gap;
    w.tsc_prev = tsc;
}

uint32_t tsc_window_hz(const tsc_window& w, uint32_t freq) {
    uint64_t span = w.tsc_prev - w.tsc_first;
    if (w.counts == 0 || span == 0 || w.max_gap * 2 >= span) return 0;
    uint64_t hz = (span * freq + w.counts / 2) / w.counts;
    return hz > 0xffffffffu ? 0 : static_cast<uint32_t>(hz);
}

uint32_t tsc_agreed_hz(uint32_t* hz, int n, int quorum) {
    if (n <= 0) return 0;
    for (int i = 1; i < n; i++)  // insertion sort: a handful of values
        for (int j = i; j > 0 && hz[j - 1] > hz[j]; j--) {
            uint32_t t = hz[j];
            hz[j] = hz[j - 1];
            hz[j - 1] = t;
        }
    uint32_t median = hz[n / 2];
    uint32_t tolerance = median / 256;
    int agree = 0;
    for (int i = 0; i < n; i++)
        if (hz[i] + tolerance >= median && hz[i] <= median + tolerance) agree++;
    return agree >= quorum ? median : 0;
}

bool tsc_edge(tsc_poll_fn poll, void* arg, tsc_mark* m) {
    constexpr uint32_t POLL_BUDGET = 1000000;  // a tick is under a microsecond
    uint32_t before, counter;
    uint64_t tsc_before, tsc;
    if (!poll(arg, &before, &tsc_before)) return false;
    for (uint32_t budget = POLL_BUDGET; budget > 0; budget--) {
        if (!poll(arg, &counter, &tsc)) return false;
        if (counter != before) {
            *m = {tsc, tsc - tsc_before, counter};
            return true;
        }
        tsc_before = tsc;
    }
    return false;
}

uint32_t tsc_refine(const tsc_mark& a, const tsc_mark& b, uint32_t rough_hz, uint32_t max_count, uint32_t freq) {
    if (rough_hz == 0 || max_count == 0 || b.tsc <= a.tsc) return 0;
    uint64_t span = b.tsc - a.tsc;
    if (span >= rough_hz || a.width + b.width > span / 4096) return 0;
    uint64_t predicted = (span * freq + rough_hz / 2) / rough_hz;
    // Off by 1/256, the prediction must still land within a quarter period of the truth.
    if (predicted / 256 >= max_count / 4) return 0;
    uint32_t part = a.counter >= b.counter ? a.counter - b.counter : a.counter + max_count - b.counter;
    uint64_t periods = predicted > part ? (predicted - part + max_count / 2) / max_count : 0;
    uint64_t counts = part + periods * max_count;
    uint64_t off = counts > predicted ? counts - predicted : predicted - counts;
    if (counts == 0 || off > predicted / 256) return 0;
    uint64_t hz = (span * freq + counts / 2) / counts;
    return hz > 0xffffffffu ? 0 : static_cast<uint32_t>(hz);
}

namespace {

// Polls from one step of the counter until the window spans `counts` ticks; 0 when a reading
// failed or it is not trusted.
uint32_t tsc_one_window(tsc_poll_fn poll, void* arg, uint32_t max_count, uint32_t freq, uint32_t counts) {
    constexpr uint32_t POLL_BUDGET = 10000000;
    tsc_mark start;
    if (!tsc_edge(poll, arg, &start)) return 0;
    tsc_window w;
    tsc_window_begin(w, start.counter, start.tsc);
    uint32_t counter;
    uint64_t tsc;
    for (uint32_t budget = POLL_BUDGET; w.counts < counts; budget--) {
        if (budget == 0 || !poll(arg, &counter, &tsc)) return 0;
        tsc_window_poll(w, counter, tsc, max_count);
    }
    return tsc_window_hz(w, freq);
}

}  // namespace

uint32_t tsc_window_counts(tsc_poll_fn poll, void* arg, uint32_t max_count) {
    constexpr uint32_t TICKS = 16, POLL_BUDGET = 1000000;
    uint32_t shortest = max_count / 8, longest = max_count / 2;
    uint32_t first, prev, counter;
    uint64_t tsc;
    if (!poll(arg, &first, &tsc)) return longest;
    prev = first;
    uint32_t moved = 0, polls = 0;
    while (moved < TICKS) {
        if (++polls > POLL_BUDGET || !poll(arg, &counter, &tsc)) return longest;
        moved += counter <= prev ? prev - counter : prev + (max_count - counter);
        prev = counter;
    }
    uint64_t counts = uint64_t(moved) * TSC_CAL_WINDOW_POLLS / polls;
    return counts < shortest ? shortest : counts > longest ? longest : static_cast<uint32_t>(counts);
}

uint32_t tsc_calibrate(tsc_poll_fn poll, void* arg, uint32_t max_count, uint32_t freq, int* kept) {
    uint32_t hz[TSC_CAL_MAX_KEPT];
    int n = 0;
    uint32_t agreed = 0;
    uint32_t counts = tsc_window_counts(poll, arg, max_count);
    for (int tries = 0; tries < TSC_CAL_TRIES && n < TSC_CAL_MAX_KEPT && agreed == 0; tries++) {
        uint32_t f = tsc_one_window(poll, arg, max_count, freq, counts);
        if (f == 0) continue;
        hz[n++] = f;
        if (n >= TSC_CAL_KEEP) {
            uint32_t sorted[TSC_CAL_MAX_KEPT];
            for (int i = 0; i < n; i++) sorted[i] = hz[i];
            agreed = tsc_agreed_hz(sorted, n, TSC_CAL_QUORUM);
        }
    }
    if (kept != nullptr) *kept = agreed != 0 ? n : 0;
    return agreed;
}

}  // namespace rk
