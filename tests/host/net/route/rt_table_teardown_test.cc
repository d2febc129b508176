// Table teardown against clone callbacks, frees deferred to the end of the operation that
// asked for them, and a failed table creation undone completely.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "rt_fixture.h"
#include "net/route/rt_clone.h"

namespace rk::rtt {
namespace {

int callbacks;                // deletions made by clone callbacks
const char* watched;          // a table name the callback looks for after its deletion
bool watched_alive;

class Teardown : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        recording(false);
        callbacks = 0;
        watched = nullptr;
    }
    void TearDown() override { recording(false); }
};

// A clone whose callback deletes it when it is re-pointed (a hold that resolved).
rt_tunnel* self_deleting_tunnel() {
    static rt_tunnel tun;
    tun = {};
    tun.rtt_change = [](rtb* t, int kind, rt* clone, rnh*) {
        if (kind != 2) return 0;
        callbacks++;
        rt_delete(t, clone);
        watched_alive = watched != nullptr && rt_table_name_find(AF, 0, watched) != nullptr;
        return 1;
    };
    return &tun;
}

// Teardown deletes 127/8; its clone 127.0.0.1, the next route in walk order, follows the
// default route and its callback deletes it.
TEST_F(Teardown, CloneCallbackDeletesTheNextRouteOfTheWalk) {
    rtb* t = table_add("td-walk", RTB_ID_BYNAME, 3);
    ASSERT_NE(t, nullptr);
    auto k = key4(0x7f000001);
    ASSERT_NE(rt_clone_add(t, 32, k.data(), RTTYPE_CLONE, 0, self_deleting_tunnel()), nullptr);
    EXPECT_EQ(table_delete(t), 0);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(rt_table_name_find(AF, 0, "td-walk"), nullptr);
}

// The table is already deleted and waits for its last route; deleting that route re-points a
// clone whose callback deletes it, which makes the table free to go while the request still
// runs. It goes when the request ends.
TEST_F(Teardown, TableFreedInsideARequestGoesAtItsEnd) {
    rtb* t = table_add("td-defer");
    ASSERT_NE(t, nullptr);
    ASSERT_NE(ifroute_add(t, 0x0a000000, 24, RTTYPE_IFDEST, 0), nullptr);
    ASSERT_EQ(route_req(t, RTM_OP_ADD, 0x14000000, 8, RTTYPE_USER, RNH_UNICAST, 0x0a000001), 0);
    rt_delete(t, rn_find(t, 24, key4(0x0a000000).data(), 0, 0, 0, 0));
    ASSERT_NE(rt_clone_add(t, 32, key4(0x14010203).data(), RTTYPE_CLONE, 0, self_deleting_tunnel()), nullptr);
    EXPECT_EQ(table_delete(t), 0);  // busy: marked deleted only
    ASSERT_NE(rt_table_name_find(AF, 0, "td-defer"), nullptr);
    watched = "td-defer";
    EXPECT_EQ(route_req(t, RTM_OP_DELETE, 0x14000000, 8), 0);
    EXPECT_EQ(callbacks, 1);
    EXPECT_TRUE(watched_alive);
    EXPECT_EQ(rt_table_name_find(AF, 0, "td-defer"), nullptr);
}

// A table whose table next hop cannot be made (its index is taken) is refused before anything
// is made or reported; the same request without the index then succeeds.
TEST_F(Teardown, CreateWithATakenIndexMakesNothing) {
    recording(true);
    u_int units_before = ifl_count;
    rtb* dflt_before = rt_table_default[AF];
    rt_table_req q = table_add_req(AF, "td-fails");
    q.lrid = 9;
    q.lrname = "nine";
    q.lrnamelen = 5;
    q.table_nh_index = dflt()->rtb_table_nh->rnh_index;  // taken
    rtb* out = nullptr;
    EXPECT_EQ(rt_table_request(q, &out), EBUSY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(rt_table_name_find(AF, 0, "td-fails"), nullptr);
    EXPECT_EQ(ift_lookup(&lrtable, 9), nullptr);
    EXPECT_EQ(ifl_count, units_before);
    EXPECT_EQ(rt_table_default[AF], dflt_before);
    size_t reported = 0;
    for (const auto& e : events)
        if (e.what != "rt") reported++;
    EXPECT_EQ(reported, 0u) << "a refused create reported what it never kept";
    q.table_nh_index = 0;
    ASSERT_EQ(rt_table_request(q, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out->rtb_table_nh, nullptr);
    EXPECT_EQ(table_delete(out), 0);
    EXPECT_EQ(ift_lookup(&lrtable, 9), nullptr);
}

}  // namespace
}  // namespace rk::rtt
