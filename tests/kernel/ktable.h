// Route table 0 of family 2 for kernel scenarios, as the booted kernel has it.
#pragma once

#include "kern/errno.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "net/route/route_table.h"

namespace rk::ktest {

// The IPv4 table 0 the family made at start-up: scenarios that use it run after the
// domains (STARTUP_DOMAINS or later).
inline int default_table(rtb** out) {
    *out = rt_table_lookup(2, 0);
    return *out != nullptr ? 0 : ENOENT;
}

// A packet lookup of dst in t: the route found (null for none) and its next hop.
inline rt* lookup(rtb* t, uint32_t dst, rnh** nh = nullptr) {
    iff in = {};
    in.iff_af = 2;
    in.iff_rtbid = t->rtb_id;
    rt_lookup_key k = {};
    k.rlk_dst = __builtin_bswap32(dst);
    rt* r = nullptr;
    rnh* found = rt_lookup(&in, &k, &r);
    if (nh != nullptr) *nh = found;
    return r;
}

}  // namespace rk::ktest
