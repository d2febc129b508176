// Indirect next hops: output follows the target, the target changes in one step, deleted
// ones keep forwarding for their routes, nesting is bounded and cycles are refused.
#include <gtest/gtest.h>

#include "rnh_kinds_fixture.h"

namespace rk::rtt {
namespace {

class Indirect : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        recording(false);
        static bool sub;
        if (!sub) sub = ifroute_add(dflt(), 0x0a000000, 24, RTTYPE_IFDEST, 0) != nullptr;
        ASSERT_TRUE(sub);
    }
};

rnh_req indr_req(int op, u_int index, int target_type) {
    rnh_req q = {};
    q.op = op;
    q.af = AF;
    q.type = RNH_INDIRECT;
    q.index = index;
    q.target_type = target_type;
    return q;
}

// Add or change an indirect next hop whose target is the unicast next hop of 10.0.0.gw.
int indr(int op, u_int index, uint32_t gw, rnh** out, int target_type = RNH_UNICAST) {
    auto a = sa(0x0a000000 | gw);
    rnh_req q = indr_req(op, index, target_type);
    q.ifl = units[0]->ifl_index;
    q.addr = a.data();
    return rnh_request(q, out);
}

// ... or whose target is a unilist of the given members.
int indr_list(int op, u_int index, const std::vector<rnh*>& members, rnh** out) {
    auto e = by_index(RNHL_ELEM_LEN, members);
    rnh_req q = indr_req(op, index, RNH_UNILIST);
    q.member_kind = RNH_UNILIST;
    q.memberlen = static_cast<u_int>(e.size());
    q.member = e.data();
    return rnh_request(q, out);
}

int indr_delete(u_int index) {
    rnh_req q = indr_req(RTM_OP_DELETE, index, 0);
    rnh* out;
    return rnh_request(q, &out);
}

TEST_F(Indirect, FollowsItsTargetAcrossRandomChanges) {
    Leaks leaks;
    rnh* ind;
    ASSERT_EQ(indr(RTM_OP_ADD, 0, 5, &ind), 0);
    u_int idx = ind->rnh_index;
    EXPECT_EQ(ind->rnh_refcnt, 1u);  // the owner's
    rt* r = hold(ind, 0x20000000);
    ASSERT_NE(r, nullptr);
    srandom(99);
    for (int step = 0; step < 300; step++) {
        rnh* target = rnhindr_target(ind);
        u_int target_index = target->rnh_index;  // read now: the change may free the target
        if (random() % 3 == 0) {
            uint32_t gw = 1 + random() % 4;
            rnh* out;
            ASSERT_EQ(indr(RTM_OP_CHANGE, idx, gw, &out), 0);
            EXPECT_EQ(out, ind);
            rnh* now = rnhindr_target(ind);
            EXPECT_EQ(now->rnh_refcnt, 1u);
            // The old target had no other user: it is gone with the change.
            if (now != target) EXPECT_EQ(rnh_lookup(target_index), nullptr);
            continue;
        }
        uint32_t before = target->rnh_packets;
        rnh* nh;
        EXPECT_EQ(lookup(dflt(), 0x20010203, &nh), r);
        ASSERT_EQ(nh, ind);
        EXPECT_EQ(nh->rnh_output(nh, packet(), RNH_OUT_FORWARD), 0);
        EXPECT_EQ(target->rnh_packets, before + 1);
    }
    // Deleted by its owner: its route still forwards, new users are refused, a second delete too.
    ASSERT_EQ(indr_delete(idx), 0);
    EXPECT_EQ(rnh_lookup(idx), ind);
    EXPECT_EQ(indr_delete(idx), ENOENT);
    rnh* out;
    EXPECT_EQ(indr(RTM_OP_CHANGE, idx, 1, &out), ENOENT);
    EXPECT_EQ(route_req(dflt(), RTM_OP_ADD, 0x21000000, 8, RTTYPE_USER, RNH_INDIRECT, 0, nullptr), ENOENT);
    EXPECT_EQ(list_req(dflt(), by_index(RNHL_ELEM_LEN, {ind, rnhindr_target(ind)}), &out), ENOENT);
    EXPECT_EQ(ind->rnh_output(ind, packet(), RNH_OUT_FORWARD), 0);
    rt_delete(dflt(), r);
    EXPECT_EQ(rnh_lookup(idx), nullptr);
    leaks.check();
}

TEST_F(Indirect, RequestErrors) {
    Leaks leaks;
    rnh* out;
    EXPECT_EQ(indr(RTM_OP_ADD, 0, 5, &out, RNH_HOLD), EINVAL);
    EXPECT_EQ(indr(RTM_OP_ADD, 0, 5, &out, RNH_INDIRECT), EINVAL);
    EXPECT_EQ(indr(RTM_OP_ADD, 0, 5, &out, RNH_TABLE), EOPNOTSUPP);  // ".local." families make none
    rnh_req q = {};
    q.op = RTM_OP_GETNEXT + 1;
    EXPECT_EQ(rnhindr_request(q, &out), EOPNOTSUPP);
    ASSERT_EQ(indr(RTM_OP_ADD, 0, 5, &out), 0);
    u_int idx = out->rnh_index;
    // A failed change leaves the old target.
    rnh* target = rnhindr_target(out);
    EXPECT_EQ(indr(RTM_OP_CHANGE, idx, 5, &out, RNH_HOLD), EINVAL);
    EXPECT_EQ(rnhindr_target(rnh_lookup(idx)), target);
    EXPECT_EQ(indr_delete(idx), 0);
    EXPECT_EQ(rnh_lookup(idx), nullptr);
    leaks.check();
}

// Indirect next hops nest through unilists: minimum-MTU resolution and traversals stop after
// four levels, and a change that would close a cycle is refused.
TEST_F(Indirect, NestingIsBoundedAndCyclesRefused) {
    Leaks leaks;
    std::vector<rnh*> levels;
    rnh* in;
    ASSERT_EQ(indr(RTM_OP_ADD, 0, 7, &in), 0);
    levels.push_back(in);
    for (int i = 1; i < 5; i++) {
        ASSERT_EQ(indr_list(RTM_OP_ADD, 0, {levels.back(), uni(40 + uint32_t(i))}, &in), 0);
        levels.push_back(in);
    }
    int n = 0;
    auto count = [](rnh*, void* a) { ++*static_cast<int*>(a); return 0; };
    EXPECT_EQ(rnh_traverse(levels[3], nullptr, &n, count), 0);
    EXPECT_EQ(rnh_traverse(levels[4], nullptr, &n, count), EINVAL);
    int depth = 0;
    EXPECT_NE(rnhindr_get_minmtu_rnh(levels[4], &depth), nullptr);
    EXPECT_EQ(depth, 5);  // the fifth level answers for itself instead of going deeper
    // levels[0] targeting a list that holds levels[1] would loop for ever.
    rnh* out;
    Leaks before_cycle;
    EXPECT_EQ(indr_list(RTM_OP_CHANGE, levels[0]->rnh_index, {levels[1], uni(60)}, &out), ELOOP);
    before_cycle.check();
    EXPECT_NE(rnhindr_target(levels[0])->rnh_type, RNH_UNILIST);
    for (size_t i = levels.size(); i-- > 0;) EXPECT_EQ(indr_delete(levels[i]->rnh_index), 0);
    leaks.check();
}

}  // namespace
}  // namespace rk::rtt
