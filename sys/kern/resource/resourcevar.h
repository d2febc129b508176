// Resource limits, statistics and usage accounting of processes. The limit record is shared
// between processes until one of them changes a limit; the tick counters it splits CPU time
// by are changed by the statistics clock, so calcru reads them at splstatclock.
#pragma once

#include "kern/proc/proc.h"
#include "kern/resource/resource.h"
#include "kern/syscall/sysargs.h"

namespace rk {

constexpr int32_t PL_SHAREMOD = 0x1;  // changed in place for all sharers; fork copies it

struct proc_limits {
    rlimit pl_rlimit[RLIM_NLIMITS];
    int32_t p_lflags;
    int32_t p_refcnt;
    rlim64_t p_cpulimit;  // microseconds; RLIM_INFINITY for none
};
static_assert(sizeof(proc_limits) == 176);

// Profiling arguments of the profil call.
struct uprof {
    uint32_t pr_base;
    uint32_t pr_size;
    uint32_t pr_off;
    uint32_t pr_scale;
    uint32_t pr_addr;   // pending pc
    uint32_t pr_ticks;  // pending ticks
};
static_assert(sizeof(uprof) == 24);

// Statistics in the u-area. A fork zeroes the usage and copies the timers and profiling.
struct proc_stats {
    rusage p_ru;              // own usage
    rusage p_cru;             // reaped children
    itimerval p_timer[3];     // 1 virtual and 2 profiling run here; the real one is in proc
    uprof p_prof;
    timeval p_start;
};
static_assert(sizeof(proc_stats) == 224);

// Tunables the limit clamps read (owned by the process and descriptor tables).
extern int maxproc;
extern int maxprocperuid;
extern int maxfilesperproc;

constexpr int64_t MAXDSIZ = 0x40000000;     // data-size ceiling
constexpr int64_t MAXSSIZ = 0x4000000;      // stack-size ceiling
constexpr uint32_t USRSTACK = 0xbfc00000;   // top of the user stack

[[nodiscard]] int dosetrlimit(proc* p, u_int which, rlimit* limp);
proc_limits* limcopy(const proc_limits* lim);
void limfree(proc_limits* lim);  // drops a reference; frees with the last
// Applies the CPU limit to p's run time from the switch path: SIGXCPU, or the kill at
// the hard limit.
void limit_cpu_check(proc* p);

// CPU time of p split by its tick counters; never less than reported before. ip may be null.
void calcru(proc* p, timeval* up, timeval* sp, timeval* ip);
// The report of an uptime earlier than the last switch's, rate-limited.
void uptime_went_backwards(const timeval& from, const timeval& to);
void ruadd(rusage* total, const rusage* add);
// a * b / c without overflow of the product (exact for b <= c).
uint64_t muldiv64(uint64_t a, uint64_t b, uint64_t c);
[[nodiscard]] int donice(proc* caller, proc* target, int n);

}  // namespace rk
