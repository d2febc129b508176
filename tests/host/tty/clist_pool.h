// The block pool's counters, set up once per test binary, and a check that a case leaves
// them as it found them.
#pragma once

#include <gtest/gtest.h>

#include "tty/tty_subr.h"

namespace rk {

struct PoolBaseline {
    int free0 = 0, tot0 = 0, slush0 = 0;
    void take() {
        static bool pooled = false;
        if (!pooled) clist_init();
        pooled = true;
        free0 = cfreecount;
        tot0 = ctotcount;
        slush0 = cslushcount;
    }
    void expect_back() const {
        EXPECT_EQ(cfreecount, free0);
        EXPECT_EQ(ctotcount, tot0);
        EXPECT_EQ(cslushcount, slush0);
    }
};

}  // namespace rk
