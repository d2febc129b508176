// Timecounters: free-running hardware counters the clock readers convert into time.
#pragma once

#include "kern/time.h"
#include "kern/types.h"

namespace rk {

struct timecounter;
using timecounter_get_t = uint32_t (*)(timecounter*);
using timecounter_pps_t = void (*)(timecounter*);

struct timecounter {
    timecounter_get_t tc_get_timecount;  // raw count
    timecounter_pps_t tc_poll_pps;       // optional, called at every hardclock
    uint32_t tc_counter_mask;
    uint32_t tc_frequency;
    const char* tc_name;
    void* tc_priv;
    int64_t tc_adjustment;       // ns per second, 32.32
    uint32_t tc_scale_micro;     // us per count, 0.32
    uint32_t tc_scale_nano_i;    // ns per count, 32.32: integer part first
    uint32_t tc_scale_nano_f;
    uint32_t tc_offset_count;
    uint32_t tc_offset_sec;
    uint32_t tc_offset_micro;
    uint64_t tc_offset_nano;     // 32.32
    timeval tc_microtime;
    timespec tc_nanotime;
    timecounter* tc_avail;
    timecounter* tc_other;
    timecounter* tc_tweak;
};
static_assert(sizeof(timecounter) == 92);

// The copy readers use.
extern timecounter* volatile timecounter;

}  // namespace rk
