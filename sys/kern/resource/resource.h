// Resource limits, usage and priorities as user space sees them: the selectors and the
// records of getrlimit, getrusage, getpriority and rtprio.
#pragma once

#include "kern/time/time.h"
#include "kern/types.h"

namespace rk {

enum : int {
    RLIMIT_CPU = 0,      // seconds
    RLIMIT_FSIZE = 1,
    RLIMIT_DATA = 2,
    RLIMIT_STACK = 3,
    RLIMIT_CORE = 4,
    RLIMIT_RSS = 5,
    RLIMIT_MEMLOCK = 6,
    RLIMIT_NPROC = 7,    // processes per real uid
    RLIMIT_NOFILE = 8,
    RLIMIT_SBSIZE = 9,   // socket-buffer bytes per uid
    RLIM_NLIMITS = 10,
};
constexpr int64_t RLIM_INFINITY = 0x7fffffffffffffffLL;

using rlim64_t = int64_t __attribute__((aligned(4)));

struct rlimit {
    rlim64_t rlim_cur;  // soft
    rlim64_t rlim_max;  // hard
};
static_assert(sizeof(rlimit) == 16);

// The old 32-bit record of ogetrlimit and osetrlimit.
struct orlimit {
    int32_t rlim_cur;
    int32_t rlim_max;
};
static_assert(sizeof(orlimit) == 8);

// Resource usage, the user format of getrusage and wait4.
struct rusage {
    timeval ru_utime;
    timeval ru_stime;
    int32_t ru_maxrss;
    int32_t ru_ixrss;    // integrals: shared text, unshared data, unshared stack
    int32_t ru_idrss;
    int32_t ru_isrss;
    int32_t ru_minflt;
    int32_t ru_majflt;
    int32_t ru_nswap;
    int32_t ru_inblock;
    int32_t ru_oublock;
    int32_t ru_msgsnd;
    int32_t ru_msgrcv;
    int32_t ru_nsignals;
    int32_t ru_nvcsw;
    int32_t ru_nivcsw;
};
static_assert(sizeof(rusage) == 72);
constexpr int RUSAGE_COUNTERS = 13;  // the counters after ru_maxrss

constexpr int RUSAGE_SELF = 0;
constexpr int RUSAGE_CHILDREN = -1;

// getpriority / setpriority selectors; nice values.
constexpr int PRIO_PROCESS = 0;
constexpr int PRIO_PGRP = 1;
constexpr int PRIO_USER = 2;
constexpr int PRIO_MIN = -20;
constexpr int PRIO_MAX = 20;

// Real-time priority classes and levels.
constexpr uint16_t RTP_PRIO_REALTIME = 0;
constexpr uint16_t RTP_PRIO_NORMAL = 1;
constexpr uint16_t RTP_PRIO_IDLE = 2;
constexpr uint16_t RTP_PRIO_FIFO_BIT = 4;
constexpr uint16_t RTP_PRIO_FIFO = RTP_PRIO_REALTIME | RTP_PRIO_FIFO_BIT;
constexpr uint16_t RTP_PRIO_MAX = 31;
constexpr int RTP_LOOKUP = 0;
constexpr int RTP_SET = 1;

struct rtprio {
    uint16_t type;
    uint16_t prio;
};
static_assert(sizeof(rtprio) == 4);

}  // namespace rk
