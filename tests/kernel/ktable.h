// Route table 0 of family 2 for kernel scenarios: the family's table operation gives it a
// reject default route and nothing else.
#pragma once

#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "net/route/route_table.h"

namespace rk::ktest {

inline int table_op(rtb* t, int op, uint32_t options, uint32_t) {
    if (op == 3) return 0;
    rnh* reject = rt_table_rnh_perm_alloc(nullptr, discard_output, RNH_REJECT, rtb_perm_nh_index_to_use(t, 5));
    t->rtb_perm[RTB_PERM_REJECT] = reject;
    uint32_t zero = 0;
    return rn_init(t, options, rt_alloc(0, &zero, RTTYPE_PERM, 0, 0, reject, nullptr));
}

inline int default_table(rtb** out) {
    rt_table_register(2, table_op);
    rt_table_req q = {};
    q.op = RTM_OP_ADD;
    q.af = 2;
    q.id = 0;
    q.name = "default";
    q.namelen = 8;
    q.lrname = "null";
    q.lrnamelen = 5;
    q.options = q.fam_arg1 = 1;
    return rt_table_request(q, out);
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
