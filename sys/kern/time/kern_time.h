// Setting and slewing the time of day, sleeping for a time, and the interval timers of
// processes. Timer and adjustment state changes at splclock: the clock interrupt reads it.
#pragma once

#include "kern/proc/proc.h"
#include "kern/syscall/sysargs.h"
#include "kern/time/time.h"
#include "kern/types.h"

#ifdef RK_HOST
#undef CLOCK_REALTIME
#undef ITIMER_REAL
#undef ITIMER_VIRTUAL
#undef ITIMER_PROF
#endif

namespace rk {

constexpr int CLOCK_REALTIME = 0;  // the only clock
enum : int { ITIMER_REAL = 0, ITIMER_VIRTUAL = 1, ITIMER_PROF = 2 };

// Only stored and handed back.
struct timezone_rec {
    int32_t tz_minuteswest;
    int32_t tz_dsttime;
};
static_assert(sizeof(timezone_rec) == 8);
extern timezone_rec tz;

constexpr int bigadj = 1000000;  // adjtime corrections beyond this many microseconds go 10x faster

// Called with the seconds the clock was stepped by; no_lease_updatetime by default.
extern void (*lease_updatetime)(int delta_sec);
void no_lease_updatetime(int delta_sec);

// What settime remembers against turning the clock back (securelevel > 1): the latest time
// of day seen, and the time of the last forward step.
struct settime_memory {
    timeval maxtime;
    timeval laststep;
};
extern settime_memory settime_mem;

// Steps the time of day to tv (possibly clamped by the securelevel rules); 0 or EPERM.
[[nodiscard]] int settime(timeval* tv);

// Sleeps for rqt; an interrupted sleep leaves the time still to go in rmt (if given).
[[nodiscard]] int nanosleep1(proc* p, const timespec* rqt, timespec* rmt);

// The real timer's callout; the argument is the process.
void realitexpire(void* arg);
// 0, or EINVAL for a time no timer can hold; raises a sub-tick time to one tick.
[[nodiscard]] int itimerfix(timeval* tv);
// Counts the timer down by usec; 1 while it runs, 0 when it expired (and was reloaded).
int itimerdecr(itimerval* itp, int usec);

}  // namespace rk
