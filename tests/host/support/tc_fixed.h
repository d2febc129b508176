// A test timecounter that stands still: readers see exactly the uptime last set, which may
// go anywhere, backwards too. Only for code that runs without clock interrupts.
#pragma once

#include "kern/time/time.h"
#include "kern/time/timetc.h"

namespace rk::testing {

inline uint32_t tc_fixed_count(struct timecounter*) { return 0; }

inline void tc_fixed_set_uptime(const timeval& up) {
    // Two records taking turns, so the published one is never the one being rewritten.
    static struct timecounter rec[2];
    static int turn;
    struct timecounter* tc = &rec[turn ^= 1];
    *tc = {};
    tc->tc_get_timecount = tc_fixed_count;
    tc->tc_counter_mask = 0xffffffff;
    tc->tc_frequency = 1000000;
    tc->tc_name = "fixed";
    tc->tc_offset_sec = static_cast<uint32_t>(up.tv_sec);
    tc->tc_offset_micro = static_cast<uint32_t>(up.tv_usec);
    tc->tc_offset_nano = static_cast<uint64_t>(up.tv_usec) * 1000 << 32;
    timeval now = {boottime.tv_sec + up.tv_sec, boottime.tv_usec + up.tv_usec};
    if (now.tv_usec >= 1000000) {
        now.tv_usec -= 1000000;
        now.tv_sec++;
    }
    tc->tc_microtime = now;
    tc->tc_nanotime = {now.tv_sec, now.tv_usec * 1000};
    tc->tc_avail = tc->tc_other = tc->tc_tweak = tc;
    timecounter = tc;
    time_second = now.tv_sec;
}

}  // namespace rk::testing
