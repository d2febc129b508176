// The rate limiter and index buckets inside the kernel.
#include "kern/support/index_bucket.h"
#include "kern/support/ratelimit.h"
#include "kern/time/time.h"
#include "kern/time/timetc.h"
#include "tests/host/support/tc_fixed.h"
#include "ktest.h"

namespace rk {

KSCENARIO(ratelimit, STARTUP_DRIVERS) {
    static crv_ratelimit_cookie c;
    struct timecounter* running = timecounter;
    testing::tc_fixed_set_uptime({50, 0});
    KCHECK_EQ(crv_ratelimit_throttle_allows(&c), 1, "first call allowed");
    int allowed = 0;
    for (int i = 0; i < 10; i++) allowed += crv_ratelimit_throttle_allows(&c);
    KCHECK_EQ(allowed, 0, "burst in the same instant throttled");
    testing::tc_fixed_set_uptime({50 + 4096, 0});
    allowed = 0;
    for (int i = 0; i < 11; i++) allowed += crv_ratelimit_throttle_allows(&c);
    KCHECK_EQ(allowed, 10, "ten allowed after 4096 quiet seconds");
    timecounter = running;

    index_bucket* b = index_bucket_init(100, 40);
    KCHECK(b != nullptr, "bucket allocated");
    if (b == nullptr) return;
    KCHECK_EQ(index_bucket_get(b), 100, "lowest index first");
    KCHECK_EQ(index_bucket_get_specific(b, 139), 0, "specific index taken");
    KCHECK_EQ(index_bucket_get_specific(b, 139), EEXIST, "taken twice");
    KCHECK_EQ(index_bucket_return(b, 140), EINVAL, "index past the range");
    index_bucket_destroy(b);
}

}  // namespace rk
