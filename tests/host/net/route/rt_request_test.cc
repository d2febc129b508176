// Route requests and their errors, tree operations' edge cases, statistics and ICMP redirects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rt_fixture.h"
#include "chassis/crv_failover.h"
#include "chassis/crv_re.h"
#include "nettnp/tnp_master.h"

namespace rk::rtt {
namespace {

class Requests : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        recording(false);
        t_ = table_add(("req" + std::to_string(serial_++)).c_str());
        ASSERT_NE(t_, nullptr);
        sub_ = ifroute_add(t_, 0x0a000000, 24, RTTYPE_IFDEST, 0);
        ASSERT_NE(sub_, nullptr);
    }
    void TearDown() override {
        recording(false);
        // Delete what is left but the default route, then the table.
        std::vector<rt*> all;
        for (rt* r = rn_getnext(t_, nullptr, 0); r != nullptr; r = rn_getnext(t_, r, 0))
            if (!(r->rt_keylen == 0 && r->rt_type == RTTYPE_PERM)) all.push_back(r);
        for (rt* r : all) rt_delete(t_, r);
        EXPECT_EQ(table_delete(t_), 0);
    }
    static inline int serial_;
    rtb* t_ = nullptr;
    rt* sub_ = nullptr;
};

TEST_F(Requests, ErrorTable) {
    struct Case {
        int op, type, nhtype;
        u_int flags;
        int err;
    } cases[] = {
        {RTM_OP_ADD, RTTYPE_NONE, RNH_DISCARD, 0, EINVAL},
        {RTM_OP_ADD, RTTYPE_REDIRECT, RNH_DISCARD, 0, EINVAL},
        {RTM_OP_ADD, 4, RNH_DISCARD, 0, EINVAL},
        {RTM_OP_ADD, RTTYPE_PERM, RNH_DISCARD, 0, EINVAL},
        {RTM_OP_ADD, RTTYPE_CLONE, RNH_DISCARD, 0, EPERM},
        {RTM_OP_ADD, RTTYPE_IFCLONE, RNH_DISCARD, 0, EPERM},
        {RTM_OP_ADD, RTTYPE_USER_DISCARD, RNH_UNICAST, 0, EINVAL},
        {RTM_OP_ADD, RTTYPE_USER, RNH_RECEIVE, RTF_FOREIGN_RECV, EINVAL},
        {RTM_OP_ADD, RTTYPE_USER, RNH_HOLD, 0, EPERM},
        {RTM_OP_ADD, RTTYPE_USER, RNH_LOCAL, 0, EPERM},
        {RTM_OP_ADD, RTTYPE_USER, RNH_MGROUP, 0, EPERM},
        {RTM_OP_ADD, RTTYPE_USER, 17, 0, EINVAL},
        {RTM_OP_ADD, RTTYPE_USER, RNH_INDIRECT, 0, ENOENT},   // no next hop at index 0
        {RTM_OP_ADD, RTTYPE_USER, RNH_UNILIST, 0, EINVAL},    // member kind must be 3
        {RTM_OP_ADD, RTTYPE_USER, RNH_TABLE, 0, EOPNOTSUPP},  // ".local." families make none
        {RTM_OP_DELETE, RTTYPE_USER, RNH_DISCARD, 0, ENOENT},
        {RTM_OP_GET, RTTYPE_USER, RNH_DISCARD, 0, ENOENT},
        {RTM_OP_ADD, RTTYPE_IFDEST, RNH_DISCARD, 0, EOPNOTSUPP},  // the family has no rtrequest
    };
    for (const auto& c : cases)
        EXPECT_EQ(route_req(t_, c.op, 0x20000000, 8, c.type, c.nhtype, 0, nullptr, c.flags), c.err)
            << c.op << " " << c.type << " " << c.nhtype;
    // A gateway nothing covers.
    EXPECT_EQ(route_req(t_, RTM_OP_ADD, 0x20000000, 8, RTTYPE_USER, RNH_UNICAST, 0x0b000001), ENOENT);
    // Delete refuses routes of higher types.
    EXPECT_EQ(route_req(t_, RTM_OP_DELETE, 0x0a000000, 24), EPERM);
    // With a discard next hop a type-2 route is fine.
    rt* r;
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0x20000000, 8, RTTYPE_USER_DISCARD, RNH_DISCARD, 0, &r), 0);
    EXPECT_EQ(r->rt_nh, t_->rtb_perm[RTB_PERM_DISCARD]);
    rt* got;
    ASSERT_EQ(route_req(t_, RTM_OP_GET, 0x20000000, 8, RTTYPE_USER_DISCARD, RNH_DISCARD, 0, &got), 0);
    EXPECT_EQ(got, r);
}

// A request replaces a redirect route unless the table forbids it.
TEST_F(Requests, RedirectRoutesAreReplacedUnlessForbidden) {
    auto k = key4(0x21000001);
    rt* redir = rt_add(t_, 32, k.data(), 0, RTTYPE_REDIRECT, 0, 0, t_->rtb_perm[RTB_PERM_DISCARD], nullptr);
    ASSERT_NE(redir, nullptr);
    rt* r;
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0x21000001, 32, RTTYPE_USER, RNH_UNICAST, 0x0a000001, &r), 0);
    EXPECT_EQ(rn_find(t_, 32, k.data(), 0, 0, 0, 0), r);
    EXPECT_EQ(r->rt_next, nullptr);
    ASSERT_EQ(route_req(t_, RTM_OP_DELETE, 0x21000001, 32), 0);
    redir = rt_add(t_, 32, k.data(), 0, RTTYPE_REDIRECT, 0, 0, t_->rtb_perm[RTB_PERM_DISCARD], nullptr);
    t_->rtb_flags |= RTBF_NO_REDIRECT_REPLACE;
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0x21000001, 32, RTTYPE_USER, RNH_UNICAST, 0x0a000001, &r), 0);
    EXPECT_EQ(r->rt_next, redir);
    EXPECT_EQ(route_req(t_, RTM_OP_ADD, 0x21000001, 32, RTTYPE_REDIRECT, RNH_DISCARD), EPERM);
    t_->rtb_flags &= ~RTBF_NO_REDIRECT_REPLACE;
}

TEST_F(Requests, FindTypeSpecs) {
    auto k = key4(0x22000000);
    rt* r9 = ifroute_add(t_, 0x22000000, 24, RTTYPE_IFHOST, 0);
    ASSERT_NE(r9, nullptr);
    u_int ifl = units[0]->ifl_index;
    EXPECT_EQ(rn_find(t_, 24, k.data(), 0x97, ifl, 0, 0), r9);
    EXPECT_EQ(rn_find(t_, 24, k.data(), 0x79, ifl, 0, 0), r9);
    EXPECT_EQ(rn_find(t_, 24, k.data(), 7, ifl, 0, 0), nullptr);
    EXPECT_EQ(rn_find(t_, 24, k.data(), 9, ifl + 1, 0, 0), nullptr);
    EXPECT_EQ(rn_find(t_, 24, k.data(), 9, ifl, 1, 0), nullptr);  // no tunnel data: keys 0 only
    EXPECT_EQ(rn_find(t_, 23, k.data(), 0, 0, 0, 0), nullptr);
}

TEST_F(Requests, MatchModes) {
    rt *r1, *r2;
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0x23000000, 8, RTTYPE_USER, RNH_UNICAST, 0x0a000001, &r1), 0);
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0x23010000, 16, RTTYPE_USER_DISCARD, RNH_DISCARD, 0, &r2), 0);
    auto k = key4(0x23010203);
    EXPECT_EQ(rn_match(t_, RNM_HEAD, 32, k.data(), 0), r2);
    EXPECT_EQ(rn_match(t_, RNM_PARENT, 32, k.data(), 0), r1);
    EXPECT_EQ(rn_match(t_, RNM_ODD, 32, k.data(), 0), r1);
    EXPECT_EQ(rn_match(t_, RNM_IF, 32, k.data(), 0), nullptr);
    auto g = key4(0x0a000009);
    EXPECT_EQ(rn_match(t_, RNM_IF, 32, g.data(), 0), sub_);
    EXPECT_EQ(rn_match(t_, RNM_IF, 32, g.data(), units[1]->ifl_index), nullptr);
    EXPECT_EQ(rn_match(t_, 6, 32, k.data(), 0), nullptr);
    // Packet lookups use only odd heads.
    EXPECT_EQ(lookup(t_, 0x23010203), r1);
}

// Retyping an interface host route to "unusable" makes lookups fall back to the covering
// route, through the first-byte cache for short routes too.
TEST_F(Requests, RetypeFallsBackAndReturns) {
    rt* host = ifroute_add(t_, 0x0a000042, 32, RTTYPE_IFHOST, 0);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(lookup(t_, 0x0a000042), host);
    rt_retype(t_, host, RTTYPE_IFHOST_DOWN);
    EXPECT_EQ(lookup(t_, 0x0a000042), sub_);
    rt_retype(t_, host, RTTYPE_IFHOST);
    EXPECT_EQ(lookup(t_, 0x0a000042), host);
    rt* shortr = ifroute_add(t_, 0x24000000, 6, RTTYPE_IFDEST, 0);
    ASSERT_NE(shortr, nullptr);
    EXPECT_EQ(lookup(t_, 0x25000001), shortr);
    rt_retype(t_, shortr, RTTYPE_IFDEST_DOWN);
    EXPECT_EQ(lookup(t_, 0x25000001), t_->rtb_head->rn_rt);
    rt_retype(t_, shortr, RTTYPE_IFDEST);
    EXPECT_EQ(lookup(t_, 0x25000001), shortr);
    EXPECT_PANIC(rt_retype(t_, shortr, RTTYPE_USER), "rn_retype inappropriate type(s)");
}

TEST_F(Requests, WalkThatDeletesVisitsEveryRouteOnce) {
    for (uint32_t i = 0; i < 40; i++) {
        auto k = key4(0x26000000 + (i << 12));
        ASSERT_NE(rt_add(t_, 20 + i % 5, k.data(), 0, RTTYPE_USER, 0, 0, t_->rtb_perm[RTB_PERM_DISCARD], nullptr),
                  nullptr);
    }
    struct Arg {
        rtb* t;
        int seen;
    } arg = {t_, 0};
    rn_walk(t_, nullptr, RNW_ALL, 0,
            [](void* a, rt* r) {
                auto* x = static_cast<Arg*>(a);
                x->seen++;
                if (r->rt_type == RTTYPE_USER) rt_delete(x->t, r);
                return 0;
            },
            &arg);
    EXPECT_EQ(arg.seen, 42);  // 40, the subnet route and the default route
    EXPECT_EQ(t_->rtb_routes, 2);
}

TEST_F(Requests, CountingRoutesAndInterfaceCheck) {
    u_int ifl = units[2]->ifl_index;
    uint32_t zero = 0;
    rt* r = rt_add(t_, 0, &zero, 0, RTTYPE_USER, ifl, RTF_COUNT | RTF_IFCHECK, t_->rtb_perm[RTB_PERM_DISCARD],
                   nullptr);
    ASSERT_NE(r, nullptr);
    // A length-0 counting route keeps its counters right after one key word.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(rt_countersp(r)), reinterpret_cast<uint8_t*>(r->rt_key) + 4);
    rnh* nh;
    EXPECT_EQ(lookup(t_, 0x30000001, &nh, ifl), r);
    EXPECT_EQ(nh, t_->rtb_perm[RTB_PERM_DISCARD]);
    EXPECT_EQ(lookup(t_, 0x30000001, &nh, ifl + 1), r);  // wrong interface: no next hop
    EXPECT_EQ(nh, nullptr);
    EXPECT_EQ(rt_countersp(r)->rtc_packets, 2u);
    EXPECT_EQ(rt_countersp(r)->rtc_bytes, 200u);
    rt_stats_rec st = {};
    rt* out;
    EXPECT_EQ(rt_getstats(t_, RTM_OP_GET, 1, 0, &zero, RTTYPE_USER, ifl, 0, 0, &out, &st), 0);
    EXPECT_EQ(out, r);
    EXPECT_EQ(st.rs_packets, 2u);
    EXPECT_EQ(st.rs_one, 1);
    EXPECT_EQ(st.rs_three, 3);
    EXPECT_EQ(rt_getstats(t_, RTM_OP_GET, 2, 0, &zero, RTTYPE_USER, ifl, 0, 0, &out, &st), EOPNOTSUPP);
    crv_re_type = 1;
    EXPECT_EQ(rt_getstats(t_, RTM_OP_GET, 2, 0, &zero, RTTYPE_USER, ifl, 0, 0, &out, &st), EPROTONOSUPPORT);
    crv_re_type = 0;
    EXPECT_EQ(rt_getstats(t_, RTM_OP_CHANGE, 1, 0, &zero, RTTYPE_USER, ifl, 0, 0, &out, &st), EOPNOTSUPP);
    auto k = key4(0x0a000000);
    EXPECT_EQ(rt_getstats(t_, RTM_OP_GET, 1, 24, k.data(), RTTYPE_IFDEST, units[0]->ifl_index, 0, 0, &out, &st),
              EPROTONOSUPPORT);
    EXPECT_EQ(rt_getstats(t_, RTM_OP_GET, 1, 24, k.data(), RTTYPE_USER, 0, 0, 0, &out, &st), ENOENT);
}

TEST_F(Requests, GetNextInTableOrder) {
    rt *a, *b;
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0x31000000, 8, RTTYPE_USER, RNH_UNICAST, 0x0a000001, &a), 0);
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0x31800000, 9, RTTYPE_USER, RNH_UNICAST, 0x0a000001, &b), 0);
    rt_req q = {};
    q.op = RTM_OP_GETNEXT;
    auto k = key4(0x31000000);
    q.key = k.data();
    q.keylen = 8;
    q.type = RTTYPE_USER;
    rt* out;
    ASSERT_EQ(rt_request(t_, q, &out), 0);
    EXPECT_EQ(out, b);
    q.keylen = 7;  // a position that holds no route
    ASSERT_EQ(rt_request(t_, q, &out), 0);
    EXPECT_EQ(out, a);
    auto last = key4(0xffffffff);
    q.key = last.data();
    q.keylen = 32;
    EXPECT_EQ(rt_request(t_, q, &out), ENOENT);
}

// ---------------------------------------------------------------- ICMP redirects

class Redirects : public Requests {
protected:
    void SetUp() override {
        Requests::SetUp();
        if (HasFatalFailure()) return;
        redirect_stats = {};
        ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0x40000000, 8, RTTYPE_USER, RNH_UNICAST, 0x0a000001, &r_), 0);
        gw_ = sa(0x0a000001);
        newgw_ = sa(0x0a000002);
        ifl_ = units[0]->ifl_index;
        fams[0]->iff_rtbid = t_->rtb_id;  // the gateways' unit is in this table
    }
    void TearDown() override {
        fams[0]->iff_rtbid = 0;
        Requests::TearDown();
    }
    rt* r_ = nullptr;
    std::vector<uint8_t> gw_, newgw_;
    u_int ifl_ = 0;
};

TEST_F(Redirects, AcceptedOnlyFromTheCurrentGateway) {
    auto dst = key4(0x40010203);
    auto stranger = sa(0x0a000099);
    rt_redirect(t_, 32, dst.data(), ifl_, newgw_.data(), stranger.data());
    EXPECT_EQ(redirect_stats.badsource, 1u);
    EXPECT_EQ(lookup(t_, 0x40010203), r_);
    rt_redirect(t_, 32, dst.data(), ifl_, newgw_.data(), gw_.data());
    EXPECT_EQ(redirect_stats.added, 1u);
    rt* host = lookup(t_, 0x40010203);
    ASSERT_NE(host, r_);
    EXPECT_EQ(host->rt_type, RTTYPE_REDIRECT);
    EXPECT_EQ(memcmp(host->rt_nh->rnh_gateway, newgw_.data(), 8), 0);
    // Now only the new gateway may redirect this host again; the old one is a stranger.
    auto third = sa(0x0a000003);
    rt_redirect(t_, 32, dst.data(), ifl_, third.data(), gw_.data());
    EXPECT_EQ(redirect_stats.badsource, 2u);
    rt_redirect(t_, 32, dst.data(), ifl_, third.data(), newgw_.data());
    EXPECT_EQ(redirect_stats.changed, 1u);
    // Back to the covering route's gateway: the redirect route is redundant and goes.
    rt* cur = lookup(t_, 0x40010203);
    rt_redirect(t_, 32, dst.data(), ifl_, gw_.data(), cur->rt_nh->rnh_gateway);
    EXPECT_EQ(redirect_stats.deleted, 1u);
    EXPECT_EQ(lookup(t_, 0x40010203), r_);
    // A redirect that changes nothing.
    rt_redirect(t_, 32, dst.data(), ifl_, gw_.data(), gw_.data());
    EXPECT_EQ(redirect_stats.redundant, 1u);
}

TEST_F(Redirects, IgnoredForRoutesWithoutGatewayAndWhenOff) {
    auto dst = key4(0x0a000050);  // on the subnet: its next hop has no gateway
    rt_redirect(t_, 32, dst.data(), ifl_, newgw_.data(), gw_.data());
    EXPECT_EQ(redirect_stats.badsource, 1u);
    EXPECT_EQ(lookup(t_, 0x0a000050), sub_);
    auto far = key4(0x40010203);
    rt_redirect(t_, 32, far.data(), units[1]->ifl_index, newgw_.data(), gw_.data());
    EXPECT_EQ(redirect_stats.noroute, 1u);
    rts_noredirects = 1;
    rt_redirect(t_, 32, far.data(), ifl_, newgw_.data(), gw_.data());
    rts_noredirects = 0;
    EXPECT_EQ(redirect_stats.off, 1u);
    EXPECT_EQ(redirect_stats.received, 3u);
    // A host route that is not a redirect route is left alone.
    rt* host;
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0x40010203, 32, RTTYPE_USER, RNH_UNICAST, 0x0a000001, &host), 0);
    rt_redirect(t_, 32, far.data(), ifl_, newgw_.data(), gw_.data());
    EXPECT_EQ(redirect_stats.notredirect, 1u);
    // An unreachable new gateway.
    auto nowhere = sa(0x0b000001);
    auto other = key4(0x40020304);
    rt_redirect(t_, 32, other.data(), ifl_, nowhere.data(), gw_.data());
    EXPECT_EQ(redirect_stats.unreachable, 1u);
}

TEST_F(Redirects, CountIsBounded) {
    for (int i = 0; i < RT_REDIRECT_MAX + 5; i++) {
        auto dst = key4(0x40000000 + static_cast<uint32_t>(i) + 1);
        rt_redirect(t_, 32, dst.data(), ifl_, newgw_.data(), gw_.data());
    }
    EXPECT_EQ(redirect_stats.added, static_cast<uint32_t>(RT_REDIRECT_MAX));
    EXPECT_EQ(redirect_stats.nomem, 5u);
    EXPECT_EQ(t_->rtb_redirects, RT_REDIRECT_MAX);
}

// On a replicating backup the request carried in the record is the one filtered; the slot of
// the process serving it is not read (a record without one is the kernel's own).
TEST_F(Requests, TheRecordsRequestIsTheOneFiltered) {
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0xc0a80000, 16, RTTYPE_USER, RNH_UNICAST, 0x0a000001), 0);
    rtcb none = {}, reader = {};
    reader.rtcb_perms = RTS_SLAVE_READ_PUBLIC;
    rts_filter_enable = 1;
    tnp_master_re = 0;
    crv_failover_state = 1;
    auto k = key4(0xc0a80000);
    struct Case {
        const char* what;
        int op;
        rtcb* in_record;
        rtcb* in_slot;
        int want;
    };
    const Case cases[] = {
        {"get, no permission", RTM_OP_GET, &none, nullptr, ENOENT},
        {"get, read permission", RTM_OP_GET, &reader, &none, 0},
        {"get, kernel's own", RTM_OP_GET, nullptr, &none, 0},
        {"getnext, no permission", RTM_OP_GETNEXT, &none, nullptr, ENOENT},
        {"getnext, read permission", RTM_OP_GETNEXT, &reader, &none, 0},
        {"delete, read permission only", RTM_OP_DELETE, &reader, nullptr, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rt_req q = {};
        q.op = c.op;
        q.keylen = c.op == RTM_OP_GETNEXT ? 8 : 16;  // the next after 192/8 is 192.168/16
        q.key = k.data();
        q.type = c.op == RTM_OP_GET ? RTTYPE_USER : 0;
        q.req = c.in_record;
        rts_set_current_request(c.in_slot);
        rt* r = nullptr;
        EXPECT_EQ(rt_request(t_, q, &r), c.want);
        rts_set_current_request(nullptr);
        if (c.want == 0 && c.op != RTM_OP_DELETE) {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->rt_keylen, 16u);
        }
    }
    crv_failover_state = 0;
    rt* still = nullptr;
    EXPECT_EQ(route_req(t_, RTM_OP_GET, 0xc0a80000, 16, RTTYPE_USER, RNH_UNICAST, 0, &still), 0);
}

}  // namespace
}  // namespace rk::rtt
