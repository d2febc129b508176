// Time values and the clock readers.
#pragma once

#include "kern/types.h"

namespace rk {

struct timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};
static_assert(sizeof(timeval) == 8);

struct timespec {
    int32_t tv_sec;
    int32_t tv_nsec;
};
static_assert(sizeof(timespec) == 8);

extern volatile time_t time_second;  // time of day, seconds
extern timeval boottime;              // time of day at boot

// Time of day and uptime now, and the cheap readers (as of the last clock update).
void microtime(timeval* tv);
void nanotime(timespec* ts);
void microuptime(timeval* tv);
void nanouptime(timespec* ts);
void getmicrotime(timeval* tv);
void getnanotime(timespec* ts);
void getmicrouptime(timeval* tv);
void getnanouptime(timespec* ts);

// Field-wise sum and difference, normalised by timevalfix (one borrow or one carry).
void timevaladd(timeval* t1, const timeval* t2);
void timevalsub(timeval* t1, const timeval* t2);
void timevalfix(timeval* t);

}  // namespace rk
