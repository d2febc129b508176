// IPv4 route tables made and removed by the family's table operation: table 0 as start-up
// makes it, refused creations, and deletes with other routes and with clones left.
#include <gtest/gtest.h>

#include <cstring>

#include "net_world.h"
#include "rt_fixture.h"
#include "netinet/ip/in_rttable.h"
#include "netinet/ip/in_var.h"

namespace rk {
namespace {

using rtt::key4;

rtb* table0;

void world() {
    static bool done;
    if (done) return;
    done = true;
    host::net_tables_setup();
    ASSERT_EQ(ip_init_table0(&table0), 0);
}

class InRtTable : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        ASSERT_NE(table0, nullptr);
    }

    static rt_table_req add_req(const char* name, u_int route_class, u_int dflt_type, int keyoff = 0) {
        rt_table_req q = rtt::table_add_req(AF_INET, name, RTB_ID_BYNAME, route_class);
        q.fam_arg1 = 0;
        q.fam_arg2 = dflt_type;
        q.keyoff = keyoff;
        return q;
    }
    static rtb* add(const char* name, u_int route_class = 0, u_int dflt_type = RNH_REJECT) {
        rtb* t = nullptr;
        EXPECT_EQ(rt_table_request(add_req(name, route_class, dflt_type), &t), 0) << name;
        return t;
    }
    static int del(rtb* t) {
        rt_table_req q = {};
        q.op = RTM_OP_DELETE;
        q.af = AF_INET;
        q.id = t->rtb_id;
        rtb* out;
        return rt_table_request(q, &out);
    }
    static rnh* nh_at(rtb* t, uint32_t dst) {
        rnh* nh = nullptr;
        rtt::lookup(t, dst, &nh);
        return nh;
    }
};

TEST_F(InRtTable, StartUpTableHasItsFourRoutesAndNextHopsInSlotOrder) {
    rtb* t = table0;
    EXPECT_STREQ(t->rtb_name, "default");
    EXPECT_EQ(t->rtb_lrid, 0);
    EXPECT_EQ(rt_table_default[AF_INET], t);
    EXPECT_EQ(t->rtb_routes, 4);
    ASSERT_NE(in_rtb_blockp(t), nullptr);
    EXPECT_EQ(in_rtb_blockp(t)->irb_primary, 0u);
    // Slot order and fixed indexes 5 to 12.
    const int order[RTB_NPERM] = {RTB_PERM_MULTICAST, RTB_PERM_BROADCAST, RTB_PERM_RECEIVE, RTB_PERM_DISCARD,
                                  RTB_PERM_MDISCARD,  RTB_PERM_REJECT,    RTB_PERM_LOCAL,   RTB_PERM_REJECT2};
    for (u_int s = 0; s < RTB_NPERM; s++) {
        rnh* nh = t->rtb_perm[order[s]];
        ASSERT_NE(nh, nullptr) << s;
        EXPECT_EQ(nh->rnh_index, 5 + s) << s;
        EXPECT_EQ(nh->rnh_tableid, 0) << s;
        EXPECT_EQ(nh->rnh_flags & RNHF_TRANSIT, order[s] == RTB_PERM_DISCARD ? RNHF_TRANSIT : 0) << s;
    }
    struct {
        uint32_t dst;
        int slot;
    } const cases[] = {
        {0x08080808, RTB_PERM_REJECT},    {0xe0000001, RTB_PERM_MULTICAST}, {0xe0000002, RTB_PERM_MDISCARD},
        {0xefffffff, RTB_PERM_MDISCARD},  {0xffffffff, RTB_PERM_BROADCAST}, {0xf0000001, RTB_PERM_REJECT},
    };
    for (const auto& c : cases) EXPECT_EQ(nh_at(t, c.dst), t->rtb_perm[c.slot]) << std::hex << c.dst;
    // Its type-15 next hop sits at the family's fixed index.
    rnh* tnh = nullptr;
    ASSERT_EQ(ip_getnh(t, RNH_TABLE, 0, 0, &tnh), 0);
    EXPECT_EQ(tnh, t->rtb_table_nh);
    EXPECT_EQ(tnh->rnh_index, rtb_table_nh_index_to_use(AF_INET));
}

TEST_F(InRtTable, NextHopRequestsByType) {
    struct {
        rtb* t;
        int type;
        int err;
        bool found;
    } const cases[] = {
        {table0, RNH_DISCARD, 0, true},      {table0, RNH_REJECT2, 0, true},
        {table0, RNH_UNICAST, EOPNOTSUPP, false}, {table0, RNH_LOCAL, EOPNOTSUPP, false},
        {table0, RNH_MGROUP, EOPNOTSUPP, false},  {table0, 200, EOPNOTSUPP, false},
        {nullptr, RNH_REJECT, ENOENT, false},
    };
    for (const auto& c : cases) {
        rnh* nh = reinterpret_cast<rnh*>(1);
        EXPECT_EQ(ip_getnh(c.t, c.type, 0, 0, &nh), c.err) << c.type;
        EXPECT_EQ(nh != nullptr, c.found) << c.type;
    }
    rnh* nh = nullptr;
    EXPECT_EQ(ip_getnh(nullptr, RNH_TABLE, 0, 4000, &nh), ENOENT);  // no such table
    int member = 0;
    EXPECT_EQ(in_nhrequest(table0, nullptr, RNH_REJECT, 0, nullptr, 0, 0, 0, &member, nullptr, &nh), EINVAL);
    EXPECT_EQ(in_nhrequest(table0, nullptr, RNH_REJECT, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh), 0);
    EXPECT_EQ(nh, table0->rtb_perm[RTB_PERM_REJECT]);
}

TEST_F(InRtTable, CreationsRefusedLeaveNothing) {
    struct {
        const char* name;
        u_int route_class;
        u_int dflt_type;
        int keyoff;
    } const cases[] = {
        {"bad-dflt-2", 0, RNH_UNICAST, 0}, {"bad-dflt-8", 1, RNH_LOCAL, 0},
        {"bad-class", 2, RNH_REJECT, 0},   {"bad-keyoff", 0, RNH_REJECT, 2},
    };
    for (const auto& c : cases) {
        rtb* t = nullptr;
        EXPECT_EQ(rt_table_request(add_req(c.name, c.route_class, c.dflt_type, c.keyoff), &t), EINVAL) << c.name;
        EXPECT_EQ(t, nullptr);
        // The same name and the indexes it would have used are free again.
        rtb* again = add(c.name, 0, RNH_DISCARD);
        ASSERT_NE(again, nullptr) << c.name;
        EXPECT_EQ(nh_at(again, 0x01020304), again->rtb_perm[RTB_PERM_DISCARD]);
        u_int id = again->rtb_id;
        EXPECT_EQ(del(again), 0);
        EXPECT_EQ(rt_table_lookup(AF_INET, id), nullptr) << c.name;
    }
}

TEST_F(InRtTable, DefaultNextHopTypes) {
    struct {
        const char* name;
        u_int type;
        int slot;
    } const cases[] = {{"d-discard", RNH_DISCARD, RTB_PERM_DISCARD},
                       {"d-reject", RNH_REJECT, RTB_PERM_REJECT},
                       {"d-receive", RNH_RECEIVE, RTB_PERM_RECEIVE},
                       {"d-reject2", RNH_REJECT2, RTB_PERM_REJECT2}};
    for (const auto& c : cases) {
        rtb* t = add(c.name, 0, c.type);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->rtb_routes, 1) << c.name;
        EXPECT_EQ(nh_at(t, 0xe0000001), t->rtb_perm[c.slot]) << c.name;  // no multicast routes
        EXPECT_EQ(del(t), 0);
    }
}

TEST_F(InRtTable, DeleteIsBusyWhileOtherRoutesRemain) {
    rtb* t = add("busy", 1);
    ASSERT_NE(t, nullptr);
    uint32_t k = htonl(0x0a000000);
    rt* r = rt_add(t, 8, &k, 0, RTTYPE_USER, 0, 0, t->rtb_perm[RTB_PERM_DISCARD], nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ip_rttable_op(t, RTB_OP_DELETE, 0, 0), EBUSY);
    EXPECT_NE(in_rtb_blockp(t), nullptr);
    rt_delete(t, r);
    t->rtb_refs++;  // a unit bound to it
    EXPECT_EQ(ip_rttable_op(t, RTB_OP_DELETE, 0, 0), EBUSY);
    t->rtb_refs--;
    EXPECT_EQ(del(t), 0);
    EXPECT_EQ(rt_table_lookup(AF_INET, 0), table0);
}

// A clone whose tunnel keeps it through the first removal walk.
int keeps;
int keeping_change(rtb*, int kind, rt*, rnh*) { return kind == 3 && keeps-- > 0 ? 1 : 0; }

TEST_F(InRtTable, DeleteRemovesClonesFirst) {
    rtb* t = add("clones", 1);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(rt_clone_add(t, 32, key4(0x0a000001).data(), RTTYPE_CLONE, 0, nullptr), nullptr);
    ASSERT_NE(rt_clone_add(t, 32, key4(0x0a000002).data(), RTTYPE_IFCLONE, 0, nullptr), nullptr);
    EXPECT_EQ(t->rtb_routes, 6);
    EXPECT_EQ(ip_rttable_op(t, RTB_OP_DELETE, 0, 0), 0);
    EXPECT_EQ(t->rtb_routes, 4);
    EXPECT_EQ(t->rtb_flags & RTBF_CLONE_REMOVING, 0);
    EXPECT_EQ(in_rtb_blockp(t), nullptr);
    EXPECT_EQ(del(t), 0);
}

// A delete whose walk left a clone behind must not leave the table marked as removing clones:
// that made every later delete EBUSY and kept the table from ever being freed.
TEST_F(InRtTable, CloneLeftByTheWalkDoesNotBlockLaterDeletes) {
    rtb* t = add("kept-clone", 1);
    ASSERT_NE(t, nullptr);
    static rt_tunnel tun = {};
    tun.rtt_change = keeping_change;
    keeps = 1;
    ASSERT_NE(rt_clone_add(t, 32, key4(0x0a000009).data(), RTTYPE_CLONE, 0, &tun), nullptr);
    EXPECT_EQ(ip_rttable_op(t, RTB_OP_DELETE, 0, 0), EBUSY);
    EXPECT_EQ(t->rtb_flags & RTBF_CLONE_REMOVING, 0);
    EXPECT_EQ(t->rtb_clones, 1);
    // The tunnel lets go: the next delete removes the clone and the table.
    u_int id = t->rtb_id;
    EXPECT_EQ(del(t), 0);
    EXPECT_EQ(rt_table_lookup(AF_INET, id), nullptr);
}

// The same through the table request: the delete is accepted, the table waits for its clone,
// and goes once the clone is deleted.
TEST_F(InRtTable, TableWaitingForAKeptCloneIsFreedWhenItGoes) {
    rtb* t = add("kept-clone-2", 1);
    ASSERT_NE(t, nullptr);
    static rt_tunnel tun = {};
    tun.rtt_change = keeping_change;
    keeps = 1;
    rt* c = rt_clone_add(t, 32, key4(0x0a00000a).data(), RTTYPE_CLONE, 0, &tun);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(del(t), 0);
    ASSERT_EQ(t->rtb_flags & RTBF_CLONE_REMOVING, 0);
    EXPECT_NE(t->rtb_flags & RTBF_DELETED, 0);
    rtt::recording(true);
    rt_delete(t, c);
    bool freed = false;
    for (const auto& e : rtt::events) freed |= e.what == "rtb" && e.obj == t && e.op == RTM_OP_DELETE;
    rtt::recording(false);
    EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace rk
