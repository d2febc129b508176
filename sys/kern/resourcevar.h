// Resource usage, statistics and limits of processes. Limit changes are served by
// kern_resource_standin.cc until resource limits land.
#pragma once

#include "kern/time.h"
#include "kern/types.h"

namespace rk {

struct proc;

struct rusage {
    timeval ru_utime;
    timeval ru_stime;
    int32_t ru_maxrss, ru_ixrss, ru_idrss, ru_isrss, ru_minflt, ru_majflt, ru_nswap;
    int32_t ru_inblock, ru_oublock, ru_msgsnd, ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};
static_assert(sizeof(rusage) == 72);

// Statistics kept in the u-area.
struct proc_stats {
    rusage p_ru;    // this process
    rusage p_cru;   // reaped children
    timeval p_start;
};

enum : int {
    RLIMIT_CPU = 0,
    RLIMIT_DATA = 2,
    RLIMIT_STACK = 3,
    RLIMIT_RSS = 5,
    RLIMIT_MEMLOCK = 6,
    RLIMIT_NPROC = 7,
    RLIMIT_NOFILE = 8,
    RLIMIT_SBSIZE = 9,  // socket-buffer bytes per uid
    RLIM_NLIMITS = 10,
};
constexpr int64_t RLIM_INFINITY = 0x7fffffffffffffffLL;

using rlim64_t = int64_t __attribute__((aligned(4)));

struct rlimit {
    rlim64_t rlim_cur;  // soft
    rlim64_t rlim_max;  // hard
};
static_assert(sizeof(rlimit) == 16);

constexpr int PL_SHAREMOD = 0x1;  // copied, not shared, by fork

struct proc_limits {
    rlimit pl_rlimit[RLIM_NLIMITS];
    int32_t p_lflags;
    int32_t p_refcnt;
    rlim64_t p_cpulimit;  // microseconds; RLIM_INFINITY for none
};
static_assert(sizeof(proc_limits) == 176);

extern int maxfilesperproc;

proc_limits* limcopy(proc_limits* lim);
void limfree(proc_limits* lim);  // drops a reference; frees with the last
void ruadd(rusage* to, const rusage* from);
// User and system time of p from its run time and tick counts.
void calcru(proc* p, timeval* up, timeval* sp);

}  // namespace rk
