// Stand-in until resource limits land: the limit record and the numbers socket code reads.
#pragma once

#include "kern/types.h"

namespace rk {

enum : int {
    RLIMIT_CPU = 0, RLIMIT_FSIZE = 1, RLIMIT_DATA = 2, RLIMIT_STACK = 3, RLIMIT_CORE = 4,
    RLIMIT_RSS = 5, RLIMIT_MEMLOCK = 6, RLIMIT_NPROC = 7, RLIMIT_NOFILE = 8, RLIMIT_SBSIZE = 9,
    RLIM_NLIMITS = 10,
};
constexpr int64_t RLIM_INFINITY = 0x7fffffffffffffffLL;

using rlim64_t = int64_t __attribute__((aligned(4)));

struct rlimit {
    rlim64_t rlim_cur;
    rlim64_t rlim_max;
};
static_assert(sizeof(rlimit) == 16);

struct proc_limits {
    rlimit pl_rlimit[RLIM_NLIMITS];
    int32_t p_lflags;
    int32_t p_refcnt;
    rlim64_t p_cpulimit;  // microseconds
};
static_assert(sizeof(proc_limits) == 176);

}  // namespace rk
