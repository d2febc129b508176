// The packet pools as the test programs watch them: mbufs and clusters in use and the
// allocations that failed, from kern.ipc.mbstat.
#pragma once

#include "rk_sysctl.h"

struct Pools {
    uint32_t mbufs, clusters, drops;
};

// All zero when the counters cannot be read.
inline Pools pools() {
    uint32_t st[263] = {};
    size_t len = sizeof st;
    if (sysctl_name("kern.ipc.mbstat", st, &len, nullptr, 0) != 0) return {};
    return {st[0] - st[7], st[1] - st[3], st[4]};
}
