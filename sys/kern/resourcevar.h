// Stand-in until resource limits land: the limit record and the numbers socket code reads.
#pragma once

#include "kern/types.h"

namespace rk {

constexpr int RLIMIT_CPU = 0, RLIMIT_NPROC = 7, RLIMIT_NOFILE = 8, RLIMIT_SBSIZE = 9, RLIM_NLIMITS = 10;
constexpr int64_t RLIM_INFINITY = 0x7fffffffffffffffLL;

struct rlimit {
    int64_t rlim_cur;
    int64_t rlim_max;
};

struct proc_limits {
    rlimit pl_rlimit[RLIM_NLIMITS];
    int32_t p_lflags;
    int32_t p_refcnt;
    int64_t p_cpulimit;  // microseconds
};

}  // namespace rk
