// The clock interrupts: hardclock advances ticks, the timecounters and the callout wheel;
// statclock charges statistics ticks and counts the software watchdog down. Both run at
// interrupt level with everything masked; the counters here change only there.
#include "kern/time/clock.h"

#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/callout.h"
#include "kern/time/gmon.h"
#include "kern/time/timetc.h"
#include "vm/map/vm_vmspace.h"

namespace rk {

int hz = 100;
int tick = 1000000 / 100;
int tickadj = 5;  // adjtime's step, microseconds per tick
int stathz;
int profhz;
int psratio, psdiv, pscnt, profprocs;
volatile int ticks;
long cp_time[CPUSTATES];
volatile int wdog_countdown;

void initclocks(void*) {
    psdiv = pscnt = 1;
    cpu_initclocks();
    int i = stathz != 0 ? stathz : hz;
    if (profhz == 0) profhz = i;
    psratio = profhz / i;
}
SYSINIT(clocks, STARTUP_CLOCKS, STARTUP_ORDER_FIRST, initclocks, nullptr);

void hardclock(const clockframe* frame) {
    if (proc* p = curproc) hardclock_itimers(p, clkf_usermode(frame));
    if (stathz == 0) statclock(frame);
    tco_forward(0);
    callout_tick();
}

void sysctl_kern_clockrate(clockinfo* out) {
    *out = {hz, tick, tickadj, stathz != 0 ? stathz : hz, profhz};
}

static int sysctl_kern_clockrate_req(SYSCTL_HANDLER_ARGS) {
    clockinfo ci;
    sysctl_kern_clockrate(&ci);
    return SYSCTL_OUT(req, &ci, sizeof ci);
}
constexpr int KERN_CLOCKRATE = 12;
SYSCTL_PROC(_kern, KERN_CLOCKRATE, clockrate, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0, sysctl_kern_clockrate_req,
            "S,clockinfo");

void wdog_arm(int seconds) {
    wdog_countdown = seconds * (stathz != 0 ? stathz : hz);
}

static void wdog_tick() {
    if (wdog_countdown == 0) return;
    wdog_countdown = wdog_countdown - 1;
    if (wdog_countdown == 0) panic("Loss of soft watchdog");
}

// Memory integrals in kilobyte-ticks, and the largest resident size in kilobytes.
static void charge_memory(proc* p) {
    vmspace* vm = p->p_vmspace;
    if (p->p_stats == nullptr || vm == nullptr) return;
    constexpr int KB_PER_PAGE = PAGE_SIZE / 1024;
    rusage& ru = p->p_stats->p_ru;
    ru.ru_ixrss += vm->vm_tsize * KB_PER_PAGE;
    ru.ru_idrss += vm->vm_dsize * KB_PER_PAGE;
    ru.ru_isrss += vm->vm_ssize * KB_PER_PAGE;
    int32_t rss = static_cast<int32_t>(vm->vm_pmap.pm_stats.resident_count) * KB_PER_PAGE;
    if (rss > ru.ru_maxrss) ru.ru_maxrss = rss;
}

void statclock(const clockframe* frame) {
    proc* p = curproc;
    if (clkf_usermode(frame)) {
        if (p != nullptr && (p->p_flag & P_PROFILING)) addupc_intr(p, clkf_pc(frame), 1);
        if (--pscnt > 0) return;
        if (p != nullptr) p->p_uticks++;
        cp_time[p != nullptr && p->p_nice > 0 ? CP_NICE : CP_USER]++;
    } else {
        kprof_tick(clkf_pc(frame));
        if (--pscnt > 0) return;
        if (intr_nesting_level >= 2) {
            if (p != nullptr) p->p_iticks++;
            cp_time[CP_INTR]++;
        } else if (p != nullptr) {
            p->p_sticks++;
            cp_time[CP_SYS]++;
        } else {
            cp_time[CP_IDLE]++;
        }
    }
    pscnt = psdiv;
    wdog_tick();
    if (p == nullptr) return;
    schedclock(p);
    charge_memory(p);
}

void startprofclock(proc* p) {
    if (p->p_flag & P_PROFILING) return;
    p->p_flag |= P_PROFILING;
    if (++profprocs == 1 && stathz != 0) {
        SplGuard g(splstatclock);
        psdiv = pscnt = psratio;
        setstatclockrate(profhz);
    }
}

void stopprofclock(proc* p) {
    if (!(p->p_flag & P_PROFILING)) return;
    p->p_flag &= ~P_PROFILING;
    if (--profprocs == 0 && stathz != 0) {
        SplGuard g(splstatclock);
        psdiv = pscnt = 1;
        setstatclockrate(stathz);
    }
}

int tvtohz(const timeval* tv) {
    int32_t sec = tv->tv_sec;
    int32_t usec = tv->tv_usec;
    if (usec < 0) {
        sec -= 1;
        usec += 1000000;
    }
    if (sec < 0) return 1;
    const uint32_t utick = static_cast<uint32_t>(tick);
    uint32_t n;
    if (sec <= 0x7fffffff / 1000000) {
        n = (static_cast<uint32_t>(sec) * 1000000 + static_cast<uint32_t>(usec) + utick - 1) / utick + 1;
    } else if (sec <= 0x7fffffff / hz) {
        n = static_cast<uint32_t>(sec) * static_cast<uint32_t>(hz) +
            (static_cast<uint32_t>(usec) + utick - 1) / utick + 1;
    } else {
        n = 0x7fffffff;
    }
    return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
}

}  // namespace rk
