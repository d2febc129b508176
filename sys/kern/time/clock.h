// The clock interrupts: hardclock at hz, statclock at stathz, the statistics counters and
// the software watchdog. Both handlers run at interrupt level with everything masked.
#pragma once

#include "machine/frame.h"
#include "kern/time/time.h"
#include "kern/types.h"

namespace rk {

struct proc;

extern int tick;      // microseconds per hardclock tick
extern int tickadj;
extern int stathz;    // 0 when there is no separate statistics clock
extern int profhz;
extern int psratio, psdiv, pscnt, profprocs;

enum : int { CP_USER = 0, CP_NICE = 1, CP_SYS = 2, CP_INTR = 3, CP_IDLE = 4, CPUSTATES = 5 };
extern long cp_time[CPUSTATES];

extern volatile int wdog_countdown;  // statistics ticks left; 0 is off

void initclocks(void*);
void hardclock(const clockframe* frame);
void statclock(const clockframe* frame);
void startprofclock(proc* p);
void stopprofclock(proc* p);
int tvtohz(const timeval* tv);

// kern.clockrate: the clock rates, stathz shown as hz when there is no statistics clock.
struct clockinfo {
    int32_t hz, tick, tickadj, stathz, profhz;
};
static_assert(sizeof(clockinfo) == 20, "kern.clockrate hands this out");
void sysctl_kern_clockrate(clockinfo* out);

// Arms the software watchdog for `seconds` (0 disarms). Counted in statistics ticks, or in
// hardclock ticks when there is no separate statistics clock.
void wdog_arm(int seconds);

// The clock hardware (machine-dependent).
void cpu_initclocks();
void setstatclockrate(int newhz);
void inittodr(time_t base);  // sets the clock from the time-of-day chip
void resettodr();            // writes the clock back to the chip

// The running process's virtual and profiling timers at a tick (kern_itimer.cc).
void hardclock_itimers(proc* p, bool usermode);
void schedclock(proc* p);

}  // namespace rk
