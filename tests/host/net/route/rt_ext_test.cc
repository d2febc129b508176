// The record of a route's rare fields: made where a field is set, gone with the last one,
// refused cleanly without memory; and the route's replication entry, whose delete keeps the
// route's identity in the word the live route's link used.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rt_fixture.h"
#include "net/route/rt_cos.h"
#include "netrtsock/repl/rtsock_rt_ifs.h"

namespace rk::rtt {
namespace {

class RtExt : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        recording(false);
        t_ = table_add(("ext" + std::to_string(serial_++)).c_str());
        ASSERT_NE(t_, nullptr);
        sub_ = ifroute_add(t_, 0x0a000000, 24, RTTYPE_IFDEST, 0);
        ASSERT_NE(sub_, nullptr);
        limit_ = M_RTABLE->ks_limit;  // the type is set up by its first allocation
    }
    void TearDown() override {
        if (limit_ != 0) M_RTABLE->ks_limit = limit_;
        std::vector<rt*> all;
        for (rt* r = rn_getnext(t_, nullptr, 0); r != nullptr; r = rn_getnext(t_, r, 0))
            if (!(r->rt_keylen == 0 && r->rt_type == RTTYPE_PERM)) all.push_back(r);
        for (rt* r : all) rt_delete(t_, r);
        EXPECT_EQ(table_delete(t_), 0);
    }
    // A daemon route request with the request values given.
    int req(uint32_t dst, u_int len, uint16_t v1, uint16_t v2, rt** out, const rt_cos_info* cos = nullptr) {
        return route_req(t_, RTM_OP_ADD, dst, len, RTTYPE_USER, RNH_UNICAST, 0x0a000001, out, 0, 0, v1, v2, cos);
    }
    rt* find(uint32_t dst, u_int len) {
        auto k = key4(dst);
        return rn_find(t_, len, k.data(), RTTYPE_USER, 0, 0, 0);
    }
    // Nothing more from M_RTABLE's allocator: a route still fits in a pool page already held.
    void starve() { M_RTABLE->ks_limit = M_RTABLE->ks_memuse; }
    static inline int serial_;
    rtb* t_ = nullptr;
    rt* sub_ = nullptr;
    int32_t limit_ = 0;
};

std::vector<uint8_t> cos_info(uint16_t value) {
    std::vector<uint8_t> b(rt_cos_info_len(1));
    auto* ci = reinterpret_cast<rt_cos_info*>(b.data());
    ci->rci_lead = 1;
    ci->rci_count = 1;
    ci->rci_entries[0] = {0, 1, static_cast<uint8_t>(value)};
    return b;
}

TEST_F(RtExt, RecordFollowsTheRareFieldsThroughReplacesAndChanges) {
    rt* r = nullptr;
    ASSERT_EQ(req(0x14000000, 8, 0, 0, &r), 0);
    EXPECT_EQ(rt_ext_get(r), nullptr);  // a plain route carries none
    // Replaced by a request with values: the new route has them; and back to none.
    struct Case {
        uint16_t v1, v2;
    } cases[] = {{7, 0}, {0, 9}, {0, 0}, {65535, 65535}, {0, 0}};
    for (const Case& c : cases) {
        ASSERT_EQ(req(0x14000000, 8, c.v1, c.v2, &r), 0);
        EXPECT_EQ(find(0x14000000, 8), r);
        EXPECT_EQ(rt_ext_get(r) != nullptr, c.v1 != 0 || c.v2 != 0) << c.v1 << "," << c.v2;
        EXPECT_EQ(rtx_reqval1(r), c.v1);
        EXPECT_EQ(rtx_reqval2(r), c.v2);
    }
    // A change keeps the values on the new route, and its record is its own.
    ASSERT_EQ(req(0x14000000, 8, 3, 4, &r), 0);
    rt* nw = rt_change(t_, r, r->rt_nh);
    ASSERT_NE(nw, nullptr);
    EXPECT_NE(rt_ext_get(nw), nullptr);
    EXPECT_EQ(rtx_reqval1(nw), 3);
    EXPECT_EQ(rtx_reqval2(nw), 4);
    EXPECT_EQ(find(0x14000000, 8), nw);
    // Class-of-service data comes with a record and goes with it.
    auto ci = cos_info(5);
    ASSERT_EQ(req(0x15000000, 8, 0, 0, &r, reinterpret_cast<const rt_cos_info*>(ci.data())), 0);
    ASSERT_NE(rtx_cos(r), nullptr);
    rt_cos_delete_rtdata(r);
    EXPECT_EQ(rtx_cos(r), nullptr);
    EXPECT_EQ(rt_ext_get(r), nullptr);
    ASSERT_EQ(rt_cos_add_rtdata(r, reinterpret_cast<const rt_cos_info*>(ci.data())), 0);
    EXPECT_NE(rt_ext_get(r), nullptr);
    // Deleting routes with records gives every byte back (ASan checks the frees).
    int32_t before = M_RTABLE->ks_memuse;
    ASSERT_EQ(route_req(t_, RTM_OP_DELETE, 0x15000000, 8), 0);
    EXPECT_LT(M_RTABLE->ks_memuse, before);
}

// Records are found by the route's address: with thousands of them, through the growth of
// the hash and its shrinking back, each route finds its own, and once they go the hash
// keeps no memory.
TEST_F(RtExt, ThousandsOfRecordsEachFoundByItsRouteAndTheirMemoryBack) {
    constexpr u_int N = 3000;
    int32_t before = M_RTABLE->ks_memuse;
    std::vector<rt*> rs(N);
    for (u_int i = 0; i < N; i++)
        ASSERT_EQ(req(0x0b000000 + i, 32, static_cast<uint16_t>(i + 1), static_cast<uint16_t>(~i), &rs[i]), 0) << i;
    auto check = [&](u_int from, u_int step) {
        for (u_int i = from; i < N; i += step) {
            ASSERT_EQ(rtx_reqval1(rs[i]), i + 1) << i;
            ASSERT_EQ(rtx_reqval2(rs[i]), static_cast<uint16_t>(~i)) << i;
        }
    };
    check(0, 1);
    // Every other route goes (the hash shrinks past half), then the rest.
    for (u_int i = 0; i < N; i += 2) ASSERT_EQ(route_req(t_, RTM_OP_DELETE, 0x0b000000 + i, 32), 0);
    check(1, 2);
    for (u_int i = 1; i < N; i += 2) ASSERT_EQ(route_req(t_, RTM_OP_DELETE, 0x0b000000 + i, 32), 0);
    EXPECT_EQ(M_RTABLE->ks_memuse, before);
    EXPECT_EQ(rt_ext_get(sub_), nullptr);
}

TEST_F(RtExt, ClonesKeepTheirRecordForTheParentLink) {
    rt* host = nullptr;
    auto k = key4(0x0a000005);
    host = rt_add(t_, 32, k.data(), 0, RTTYPE_CLONE, 0, 0, nullptr, nullptr);
    ASSERT_NE(host, nullptr);
    ASSERT_NE(rt_ext_get(host), nullptr);
    EXPECT_EQ(rtx_clone_parent(host), sub_);
    EXPECT_EQ(host->rt_clones, 1);
    EXPECT_EQ(sub_->rt_clones, 1);
    EXPECT_EQ(rt_ext_get(sub_), nullptr);  // counting clones needs no record on the parent
    rt_delete(t_, host);
    EXPECT_EQ(sub_->rt_clones, 0);
}

TEST_F(RtExt, NoMemoryForTheRecordRefusesTheRequestAndKeepsWhatWasThere) {
    rt* keep = nullptr;
    ASSERT_EQ(req(0x14000000, 8, 1, 2, &keep), 0);
    rt* plain = nullptr;
    ASSERT_EQ(req(0x16000000, 8, 0, 0, &plain), 0);
    u_int routes = t_->rtb_routes;
    starve();
    int32_t use = M_RTABLE->ks_memuse;
    rt* r = nullptr;
    // A new route with values, a replace that would carry them, a change of a route with
    // them: each refused with nothing changed.
    EXPECT_EQ(req(0x20000000, 8, 1, 0, &r), ENOMEM);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(find(0x20000000, 8), nullptr);
    EXPECT_EQ(req(0x16000000, 8, 0, 6, &r), ENOMEM);
    EXPECT_EQ(find(0x16000000, 8), plain);
    EXPECT_EQ(rt_ext_get(plain), nullptr);
    EXPECT_EQ(rt_change(t_, keep, keep->rt_nh), nullptr);
    EXPECT_EQ(find(0x14000000, 8), keep);
    EXPECT_EQ(rtx_reqval1(keep), 1);
    EXPECT_EQ(rtx_reqval2(keep), 2);
    auto ci = cos_info(5);
    EXPECT_EQ(rt_cos_add_rtdata(plain, reinterpret_cast<const rt_cos_info*>(ci.data())), ENOMEM);
    EXPECT_EQ(rtx_cos(plain), nullptr);
    auto k = key4(0x0a000006);
    EXPECT_EQ(rt_add(t_, 32, k.data(), 0, RTTYPE_CLONE, 0, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(t_->rtb_routes, routes);
    EXPECT_EQ(M_RTABLE->ks_memuse, use);  // nothing half-made was left behind
    // A route that needs no record still goes in from the page already held.
    EXPECT_EQ(req(0x21000000, 8, 0, 0, &r), 0);
    M_RTABLE->ks_limit = limit_;
    EXPECT_EQ(req(0x20000000, 8, 1, 0, &r), 0);
    EXPECT_EQ(rtx_reqval1(r), 1);
}

// A client that has seen a route sees its delete after the route is freed, with the route's
// identity; a client opened afterwards replays the live routes and never hears of it.
TEST_F(RtExt, DeleteReachesTheClientAfterTheRouteIsGoneAndReplaySkipsIt) {
    static const rts_ifs_client_methods quiet = {nullptr};
    rts_ifstate_client_type_register(0, &quiet);
    rts_ifs_client* a = nullptr;
    ASSERT_EQ(rts_ifstate_client_open(&a, 0, 1u << IFS_KIND_RT, 0, 0, "a"), 0);
    struct Seen {
        int op;
        std::vector<uint8_t> key;
        bool operator==(const Seen&) const = default;
    };
    auto drain = [](rts_ifs_client* c) {
        std::vector<Seen> v;
        while (ifstate* e = rts_ifstate_get_next(c)) {
            uint8_t id[64] = {};
            EXPECT_EQ(rts_ifstate_info(e, id), 32);
            if (ifs_type(e) == IFS_KIND_RT) v.push_back({rts_ifsops_to_op(e, c), {id + 12, id + 16}});
            rts_ifstate_dispose(e, c);
        }
        return v;
    };
    drain(a);
    uint32_t live = rts_ifs_stats[IFS_ST_LIVE_T + IFS_KIND_RT], dead = rts_ifs_stats[IFS_ST_DEAD_T + IFS_KIND_RT];
    rt* r = nullptr;
    ASSERT_EQ(req(0xc0a80100, 24, 0, 0, &r), 0);
    EXPECT_EQ(drain(a), (std::vector<Seen>{{1, key4(0xc0a80100)}}));
    ifstate* e = r->rt_ifstate;
    ASSERT_EQ(route_req(t_, RTM_OP_DELETE, 0xc0a80100, 24), 0);  // the route is freed here
    EXPECT_EQ(ifs_obj(e), nullptr);
    ASSERT_NE(rt_ifs_snap(reinterpret_cast<rt_ifs*>(e)), nullptr);
    EXPECT_EQ(rts_ifs_stats[IFS_ST_LIVE_T + IFS_KIND_RT], live);
    EXPECT_EQ(rts_ifs_stats[IFS_ST_DEAD_T + IFS_KIND_RT], dead + 1);
    ifstate* slot = nullptr;  // a new route may not take over the entry of a gone one
    EXPECT_PANIC(rts_ifstate_replace_parent(e, &slot), "belongs to a deleted object");
    ASSERT_EQ(req(0xc0a80200, 24, 0, 0, &r), 0);
    rts_ifs_client* b = nullptr;
    ASSERT_EQ(rts_ifstate_client_open(&b, 0, 1u << IFS_KIND_RT, 0, 1, "b"), 0);
    EXPECT_EQ(drain(a), (std::vector<Seen>{{3, key4(0xc0a80100)}, {1, key4(0xc0a80200)}}));
    // The replay: the live routes (this table's interface route among them), the gone one never.
    std::vector<Seen> replay = drain(b);
    EXPECT_NE(std::find(replay.begin(), replay.end(), Seen{1, key4(0xc0a80200)}), replay.end());
    for (const Seen& s : replay) EXPECT_NE(s.key, key4(0xc0a80100));
    // Read by every client that owed it, the entry and its snapshot are gone (ASan: no leak).
    EXPECT_EQ(rts_ifs_stats[IFS_ST_DEAD_T + IFS_KIND_RT], dead);
    rts_ifstate_client_close(a);
    rts_ifstate_client_close(b);
}

}  // namespace
}  // namespace rk::rtt
