// Timecounters: free-running hardware counters the clock readers convert into time.
#pragma once

#include "kern/syscall/sysargs.h"
#include "kern/time/time.h"
#include "kern/types.h"

namespace rk {

struct timecounter;
using timecounter_get_t = uint32_t (*)(struct timecounter*);
using timecounter_pps_t = void (*)(struct timecounter*);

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
    struct timecounter* tc_avail;
    struct timecounter* tc_other;
    struct timecounter* tc_tweak;
};
static_assert(sizeof(timecounter) == 92);

inline uint64_t tc_scale_nano(const struct timecounter* tc) {
    return (static_cast<uint64_t>(tc->tc_scale_nano_i) << 32) | tc->tc_scale_nano_f;
}

// The copy readers use.
extern struct timecounter* volatile timecounter;
extern int tco_method;  // non-zero: the cheap readers read the hardware too

void init_timecounter(struct timecounter* tc);
void set_timecounter(const timespec* ts);
void switch_timecounter(struct timecounter* tc);
void tco_forward(int force);
void update_timecounter(struct timecounter* tc);
// kern.timecounter.hardware: the current counter's name into `old` (when not null); a new
// name switches to that registered counter, EINVAL when there is none.
[[nodiscard]] int sysctl_kern_timecounter_hardware(char* old, size_t oldlen, const char* newname);

// System call 160: uptime and boot time out to the caller's buffers (either may be null).
[[nodiscard]] int getsystimes(const getsystimes_args* uap);
struct proc;

void ntp_update_second(struct timecounter* tc);  // the clock discipline's once-a-second step
extern int timedelta, tickdelta;          // adjtime's remaining correction and its step

}  // namespace rk
