// Reports: every attach, change and detach of a next hop, route, clone, table or interface
// object goes to its listener group first and to the replication engine second, once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rt_fixture.h"
#include "netrtsock/repl/rtsock_rt_ifs.h"

namespace rk::rtt {
namespace {

using Seq = std::vector<std::string>;

class Reports : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        recording(false);
        t_ = table_add("reports");
        ASSERT_NE(t_, nullptr);
        sub_ = ifroute_add(t_, 0x0a000000, 24, RTTYPE_IFDEST, 0);
        ASSERT_NE(sub_, nullptr);
        recording(true);
    }
    void TearDown() override {
        recording(false);
        rt_delete(t_, sub_);
        EXPECT_EQ(table_delete(t_), 0);
    }
    rtb* t_ = nullptr;
    rt* sub_ = nullptr;
};

TEST_F(Reports, RouteRequestAddReplaceDelete) {
    rt* r;
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0x14000000, 8, RTTYPE_USER, RNH_UNICAST, 0x0a000001, &r), 0);
    EXPECT_EQ(events_of(r), (Seq{"rt 1", "ifs:attach 5"}));
    // The shared next hop was made by this request and reported once.
    EXPECT_EQ(events_of(r->rt_nh), (Seq{"nh 1", "ifs:attach 6"}));
    events.clear();
    rt* r2;
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0x14000000, 8, RTTYPE_USER_DISCARD, RNH_DISCARD, 0, &r2), 0);
    EXPECT_EQ(events_of(r2), (Seq{"rt 2", "ifs:change 5"}));
    EXPECT_EQ(check_pairs(), "");
    events.clear();
    ASSERT_EQ(route_req(t_, RTM_OP_DELETE, 0x14000000, 8), 0);
    EXPECT_EQ(events_of(r2), (Seq{"rt 3", "ifs:detach 5"}));
}

TEST_F(Reports, InterfaceRoutesGoToTheirGroupByType) {
    rt* host = ifroute_add(t_, 0x0a000007, 32, RTTYPE_IFHOST, 0);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(events_of(host), (Seq{"rtif 1", "ifs:attach 5"}));
    events.clear();
    rt_retype(t_, host, RTTYPE_IFHOST_DOWN);
    EXPECT_EQ(events_of(host), (Seq{"rtif 2", "ifs:change 5"}));
    events.clear();
    rt_retype(t_, sub_, RTTYPE_IFDEST_DOWN);
    EXPECT_EQ(events_of(sub_), (Seq{"rt 2", "ifs:change 5"}));
    rt_retype(t_, sub_, RTTYPE_IFDEST);
    events.clear();
    rt_retype(t_, sub_, RTTYPE_IFDEST);  // the same type: nothing
    EXPECT_TRUE(events.empty());
    rt_delete(t_, host);
    EXPECT_EQ(events_of(host), (Seq{"rtif 3", "ifs:detach 5"}));
}

TEST_F(Reports, ChangeMovesTheReplicationEntry) {
    rt* r;
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0x15000000, 8, RTTYPE_USER, RNH_UNICAST, 0x0a000001, &r), 0);
    ifstate* e = r->rt_ifstate;
    events.clear();
    rt* nr = rt_change(t_, r, t_->rtb_perm[RTB_PERM_DISCARD]);
    ASSERT_NE(nr, nullptr);
    EXPECT_EQ(nr->rt_ifstate, e);
    EXPECT_EQ(r->rt_ifstate, nullptr);
    EXPECT_EQ(events_of(nr), (Seq{"rt 2", "ifs:change 5"}));
    EXPECT_EQ(lookup(t_, 0x15000001), nr);
    rt_free(r);
    rt_delete(t_, nr);
}

TEST_F(Reports, ClonesFollowTheirParentOnce) {
    auto k = key4(0x16010203);
    rt* clone = rt_clone_add(t_, 32, k.data(), RTTYPE_CLONE, 0, nullptr);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(events_of(clone), (Seq{"rtc 1", "ifs:attach 5"}));
    EXPECT_EQ(clone->rt_nh, t_->rtb_head->rn_rt->rt_nh);  // the default route's
    events.clear();
    rt* parent;
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0x16000000, 8, RTTYPE_USER, RNH_UNICAST, 0x0a000001, &parent), 0);
    EXPECT_EQ(events_of(clone), (Seq{"rtc 2", "ifs:change 5"}));
    EXPECT_EQ(clone->rt_nh, parent->rt_nh);
    EXPECT_EQ(parent->rt_clones, 1);
    events.clear();
    // A discard route is never a parent: the clone stays where it is.
    rt* discard;
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0x16010000, 16, RTTYPE_USER_DISCARD, RNH_DISCARD, 0, &discard), 0);
    EXPECT_TRUE(events_of(clone).empty());
    EXPECT_EQ(clone->rt_nh, parent->rt_nh);
    events.clear();
    ASSERT_EQ(route_req(t_, RTM_OP_DELETE, 0x16000000, 8), 0);
    EXPECT_EQ(events_of(clone), (Seq{"rtc 2", "ifs:change 5"}));
    EXPECT_EQ(clone->rt_nh, t_->rtb_head->rn_rt->rt_nh);
    EXPECT_EQ(t_->rtb_head->rn_rt->rt_clones, 1);
    ASSERT_EQ(route_req(t_, RTM_OP_DELETE, 0x16010000, 16), 0);
    events.clear();
    rt_delete(t_, clone);
    EXPECT_EQ(events_of(clone), (Seq{"rtc 3", "ifs:detach 5"}));
    EXPECT_EQ(t_->rtb_head->rn_rt->rt_clones, 0);
}

// A clone whose change callback takes the change over and deletes the clone (a hold that
// resolved) leaves no count on its new parent.
TEST_F(Reports, CloneRemovedByItsCallbackIsNotCounted) {
    static int calls;
    calls = 0;
    static rt_tunnel hold = {};
    hold.rtt_change = [](rtb* t, int kind, rt* clone, rnh*) {
        calls++;
        if (kind != 2) return 0;
        rt_delete(t, clone);
        return 1;
    };
    auto k = key4(0x18010203);
    rt* clone = rt_clone_add(t_, 32, k.data(), RTTYPE_CLONE, 0, &hold);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(calls, 1);  // the wiring, kind 1
    rt* other = rt_clone_add(t_, 32, key4(0x18010204).data(), RTTYPE_CLONE, 0, nullptr);
    ASSERT_NE(other, nullptr);
    rt* parent;
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0x18000000, 8, RTTYPE_USER, RNH_UNICAST, 0x0a000001, &parent), 0);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(rn_find(t_, 32, k.data(), 0, 0, 0, 0), nullptr);  // the callback removed it
    EXPECT_EQ(parent->rt_clones, 1);                           // only the other clone
    EXPECT_EQ(other->rt_nh, parent->rt_nh);
    EXPECT_EQ(hold.rtt_rt, nullptr);
    rt_delete(t_, other);
    ASSERT_EQ(route_req(t_, RTM_OP_DELETE, 0x18000000, 8), 0);
}

TEST_F(Reports, InterfaceClonesGoToRejectWithoutTheirRoute) {
    u_int ifl = units[1]->ifl_index;
    rt* sub1 = ifroute_add(t_, 0x17000000, 16, RTTYPE_IFDEST, 1);
    ASSERT_NE(sub1, nullptr);
    auto k = key4(0x17000009);
    rt* ic = rt_clone_add(t_, 32, k.data(), RTTYPE_IFCLONE, ifl, nullptr);
    ASSERT_NE(ic, nullptr);
    EXPECT_EQ(ic->rt_nh, sub1->rt_nh);
    EXPECT_EQ(sub1->rt_clones, 1);
    events.clear();
    rt_delete(t_, sub1);
    EXPECT_EQ(ic->rt_nh, t_->rtb_perm[RTB_PERM_REJECT]);
    EXPECT_EQ(ic->rt_clones, 0);
    EXPECT_EQ(events_of(ic), (Seq{"rtc 2", "ifs:change 5"}));
    // A new interface route of the clone's unit takes it back.
    rt* sub2 = ifroute_add(t_, 0x17000000, 24, RTTYPE_IFDEST, 1);
    EXPECT_EQ(ic->rt_nh, sub2->rt_nh);
    rt_delete(t_, ic);
    rt_delete(t_, sub2);
}

TEST_F(Reports, TableAndNextHopLifecycles) {
    rtb* t = table_add("reports-2");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(events_of(t), (Seq{"rtb 1", "ifs:attach 4"}));
    rnh* tnh = t->rtb_table_nh;
    EXPECT_EQ(events_of(tnh), (Seq{"nh 1", "ifs:attach 6"}));
    events.clear();
    EXPECT_EQ(table_delete(t), 0);
    EXPECT_EQ(events_of(t), (Seq{"rtb 3", "ifs:detach 4"}));
    // The table next hop died while the table held it, then went with the table's release.
    EXPECT_EQ(events_of(tnh), (Seq{"nh 2", "ifs:change 6", "nh 3", "ifs:detach 6"}));
}

TEST_F(Reports, InterfaceObjects) {
    static ifd d;
    strlcpy(d.ifd_name, "fe9", sizeof d.ifd_name);
    ASSERT_EQ(ifd_attach(&d), 0);
    EXPECT_GE(d.ifd_index, 128);  // a public device
    auto* l = static_cast<ifl*>(malloc(sizeof(ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
    ASSERT_EQ(ifl_attach(&d, l), 0);
    auto* f = static_cast<iff*>(malloc(sizeof(iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
    f->iff_af = AF;
    f->iff_rtbid = 0xfff0;  // no such table: primary bookkeeping per family
    ASSERT_EQ(iff_attach(l, f), 0);
    ifd_change(&d, 0x2);
    iff_detach(f);
    ifl_detach(l);
    ifd_detach(&d);
    EXPECT_EQ(events_of(&d), (Seq{"ifd 1", "ifs:attach 0", "ifd 2", "ifs:change 0", "ifd 3", "ifs:detach 0"}));
    EXPECT_EQ(events_of(l), (Seq{"ifl 1", "ifs:attach 1", "ifl 3", "ifs:detach 1"}));
    EXPECT_EQ(events_of(f), (Seq{"iff 1", "ifs:attach 2", "iff 3", "ifs:detach 2"}));
    EXPECT_EQ(ifd_find("fe9", 3), nullptr);
}

// The identity block and log line of a route, a next hop and a table are the same from the
// live object and, once it is gone while a client still owes its delete, from the snapshot.
TEST_F(Reports, IdentityAndLogOutliveTheObject) {
    recording(false);
    rts_ifs_client* hold = nullptr;
    replication_hold(&hold);
    rtb* t = table_add("identity");
    ASSERT_NE(t, nullptr);
    rt* r = nullptr;
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0xc0a80b00, 24, RTTYPE_USER, RNH_UNICAST, 0x0a0000e1, &r), 0);
    struct Obj {
        const char* what;
        int kind;
        ifstate* e;
        int len;
        std::string log;
        std::vector<uint8_t> id;
        std::string gone_log;  // when it differs: a gone route has no next hop
    };
    auto identity = [](ifstate* e) {
        std::vector<uint8_t> b(300, 0xee);
        b.resize(static_cast<size_t>(rts_ifstate_info(e, b.data())));
        return b;
    };
    auto line = [](int kind, ifstate* e) {
        char buf[200];
        rts_ifs_methods(kind)->log(e, "T", buf, sizeof buf, 1);
        return std::string(buf);
    };
    const std::string table = "T  RTTABLE: id " + std::to_string(t->rtb_id) + " af 2 name identity lrid " +
                              std::to_string(t->rtb_lrid) + " lrname " + (t->rtb_lrid != 0 ? "null" : "") + "\n";
    const std::string nhidx = std::to_string(r->rt_nh->rnh_index);
    ASSERT_NE(r->rt_nh->rnh_index, 0u);
    std::vector<Obj> objs = {
        {"route", IFS_KIND_RT, r->rt_ifstate, 32, "T  ROUTE: af 2 prefix c0a80b00/24 nhidx " + nhidx + "\n", {},
         "T  ROUTE: af 2 prefix c0a80b00/24 nhidx 0\n"},
        {"next hop", IFS_KIND_RNH, r->rt_nh->rnh_ifstate, 10,
         "T  NHOP: af " + std::to_string(r->rt_nh->rnh_af) + " idx " + nhidx + " type 2\n", {}, {}},
        {"table", IFS_KIND_RTB, t->rtb_ifstate, 266, table, {}, {}},
    };
    for (auto& o : objs) {
        o.id = identity(o.e);
        ASSERT_EQ(o.id.size(), static_cast<size_t>(o.len)) << o.what;
        EXPECT_EQ(rts_ifstate_info(o.e, nullptr), o.len) << o.what;
        EXPECT_EQ(line(o.kind, o.e), o.log) << o.what;
    }
    EXPECT_EQ(objs[0].id[0], RTTYPE_USER);
    EXPECT_EQ(objs[0].id[1], AF);
    EXPECT_EQ(objs[0].id[4], 24);
    EXPECT_EQ(std::vector<uint8_t>(objs[0].id.begin() + 12, objs[0].id.begin() + 16), key4(0xc0a80b00));
    EXPECT_EQ(objs[0].id[16], 0);  // nothing past the key's bytes
    EXPECT_EQ(objs[1].id[0], RNH_UNICAST);
    EXPECT_EQ(objs[1].id[6] | objs[1].id[7] << 8, r->rt_nh->rnh_index);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(objs[2].id.data()) + 10), "identity");
    // Gone (the next hop with its last route), each from its snapshot. No client of this
    // test takes routes, so the route's entry goes at once: its snapshot is made by hand.
    alignas(8) uint8_t snapbuf[sizeof(rt_snapshot) + 4] = {};
    auto* snap = reinterpret_cast<rt_snapshot*>(snapbuf);
    *snap = {RTTYPE_USER, 0, RNH_UNICAST, 0, r->rt_nh->rnh_index, 0, 24, static_cast<uint16_t>(t_->rtb_id), 0};
    memcpy(snap + 1, key4(0xc0a80b00).data(), 4);
    rt_ifs gone = {};
    gone.head.ifs_h.ifs_af = AF;
    gone.head.ifs_gone = snap;
    gone.head.ifs_h.ifs_flags = IFS_HF_GONE;
    gone.head.ifs_h.ifs_type = IFS_KIND_RT;
    ASSERT_EQ(route_req(t_, RTM_OP_DELETE, 0xc0a80b00, 24), 0);
    ASSERT_EQ(table_delete(t), 0);
    objs[0].e = &gone.head;
    objs[2].id[2] = RTBF_DELETED;  // the table's flags as it went
    for (auto& o : objs) {
        EXPECT_EQ(ifs_obj(o.e), nullptr) << o.what;
        EXPECT_EQ(identity(o.e), o.id) << o.what;
        EXPECT_EQ(line(o.kind, o.e), o.gone_log.empty() ? o.log : o.gone_log) << o.what;
    }
    rts_ifstate_client_close(hold);
}

}  // namespace
}  // namespace rk::rtt
