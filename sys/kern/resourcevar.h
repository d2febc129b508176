// Stand-in until resource limits land (helper creds): only the limit record the descriptor
// table reads its open-file limit from, with the names the limits code gives them.
#pragma once

#include "kern/types.h"

namespace rk {

enum : int {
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

struct proc_limits {
    rlimit pl_rlimit[RLIM_NLIMITS];
    int32_t p_lflags;
    int32_t p_refcnt;
    rlim64_t p_cpulimit;  // microseconds; RLIM_INFINITY for none
};
static_assert(sizeof(proc_limits) == 176);

extern int maxfilesperproc;

}  // namespace rk
