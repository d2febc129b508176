// Tunnel endpoints and cookies: shared endpoint routes, next-hop changes and path-MTU reports
// reaching the units, expiry, and cookie indexes taken from and given back to their database.
#include <gtest/gtest.h>

#include "chassis/crv_failover.h"
#include "kern/kernel.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "net/if/if_tunnel.h"
#include "net/net_request.h"
#include "netrtsock/msg/rtsock_rtproc.h"
#include "rnh_kinds_fixture.h"
#include "rts_sock.h"
#include "tc_fixed.h"

namespace rk {
void rts_request_policy_register();
}

namespace rk::rtt {
namespace {

struct Told {
    const if_tunnel_cookie* c;
    uint32_t mtu;
    int state;
};
std::vector<Told> told;
void record(if_tunnel_cookie* c, uint32_t mtu, int state) { told.push_back({c, mtu, state}); }

// A tunnel unit of link kind `kind` on device d, with its cookie.
struct Tunnel {
    if_tunnel_ifl u = {};
    if_tunnel_cookie c = {};
    Tunnel(ifd* d, uint16_t index, uint8_t kind = 8) {
        u.tu_ifl.ifl_dev = d;
        u.tu_ifl.ifl_index = index;
        u.tu_ifl.ifl_link[4] = kind;
        u.tu_ifl.ifl_link[5] = 20;
        c.tc_ifl = &u;
        c.tc_notify = record;
    }
};

class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        static std::vector<uint32_t> mem;
        if (mem.empty()) {
            ncallout = 256;
            mem.assign(callout_tables_layout(0) / 4 + 1, 0);
            callout_tables_layout(ptr_word(mem.data()));
            callout_tables_setup();
            softticks = ticks;
            spl0();
        }
        set_uptime(1000);
        told.clear();
        leaks_ = Leaks();
        rtdata_ = M_RTDATA->ks_inuse;
        for (u_int i = 0; i < NUNITS; i++) fams[i]->iff_mtu = 1500;
        fams[2]->iff_mtu = 9000;
        nh_ = uni(1, 1);
        auto k = key4(0x0a000000);
        net8_ = rt_add(dflt(), 8, k.data(), 0, RTTYPE_USER, 0, 0, nh_, nullptr);
        ASSERT_NE(net8_, nullptr);
        strlcpy(pfe_.ifd_name, "gr-1/0/0", sizeof pfe_.ifd_name);
        pfe_.ifd_attr[IFDA_KIND + 1] = 5;
        pfe_.ifd_attr[IFDA_PFE_SLOT] = 1;
        ASSERT_EQ(if_tunnel_cookie_init(&pfe_), 0);
    }
    void TearDown() override {
        if_tunnel_cookie_release(&pfe_);
        crv_failover_state = 0;
        net_request_register(nullptr);
        rt_delete(dflt(), net8_);
        set_uptime(100000);
        if_tunnel_do_timeout();
        EXPECT_EQ(M_RTDATA->ks_inuse, rtdata_) << "tunnel data leaked";
        leaks_.check();
    }
    static void set_uptime(int32_t s) { testing::tc_fixed_set_uptime({s, 0}); }
    static rt* endpoint_route(uint32_t a) {
        auto k = key4(a);
        for (rt* r = rn_find(dflt(), 32, k.data(), 0, 0, 0, 0); r != nullptr; r = r->rt_next)
            if (r->rt_type == RTTYPE_CLONE) return r;
        return nullptr;
    }
    int add(Tunnel& t, uint32_t a, uint32_t* mtu, uint8_t* unreach) {
        auto k = key4(a);
        return if_tunnel_add(dflt(), &t.c, k.data(), 32, mtu, unreach);
    }
    static ift* db() { return &ift_pfe_db[0].ipd_cookies; }

    Leaks leaks_;
    uint32_t rtdata_ = 0;
    rnh* nh_ = nullptr;
    rt* net8_ = nullptr;
    ifd pfe_ = {};
};

TEST_F(TunnelTest, UnitsToOneEndpointShareItsRouteUntilTheLastGoes) {
    Tunnel a(&pfe_, 100), b(&pfe_, 101);
    uint32_t mtu = 0;
    uint8_t unreach = 9;
    ASSERT_EQ(add(a, 0x0a010203, &mtu, &unreach), 0);
    EXPECT_EQ(mtu, 1500u);
    EXPECT_EQ(unreach, 0);
    ASSERT_EQ(add(b, 0x0a010203, &mtu, &unreach), 0);
    EXPECT_EQ(a.c.tc_data, b.c.tc_data);
    rt* r = endpoint_route(0x0a010203);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rt_nh, nh_);
    EXPECT_EQ(a.c.tc_data->td_ifl, units[1]->ifl_index);
    if_tunnel_delete(&a.c);
    EXPECT_EQ(endpoint_route(0x0a010203), r);
    if_tunnel_delete(&b.c);
    EXPECT_EQ(endpoint_route(0x0a010203), nullptr);
}

TEST_F(TunnelTest, MovingTheLastUnitReleasesTheOldEndpoint) {
    Tunnel a(&pfe_, 100);
    uint32_t mtu;
    uint8_t unreach;
    ASSERT_EQ(add(a, 0x0a010203, &mtu, &unreach), 0);
    auto k = key4(0x0a010204);
    if_tunnel_data* d = if_tunnel_new(dflt(), k.data(), 32);
    ASSERT_NE(d, nullptr);
    if_tunnel_change(d, &a.c, &mtu, &unreach);
    EXPECT_EQ(endpoint_route(0x0a010203), nullptr);
    EXPECT_NE(endpoint_route(0x0a010204), nullptr);
    if_tunnel_delete(&a.c);
    EXPECT_EQ(endpoint_route(0x0a010204), nullptr);
}

// Reports lower the MTU, never below the bound, never raise it; the outgoing unit's own
// tunnel is not told.
TEST_F(TunnelTest, PathMtuReportsAndTheirBound) {
    struct Case {
        uint32_t report, mtu;
        bool told;
    } cases[] = {{1400, 1400, true}, {1500, 1500, false}, {1600, 1500, false},
                 {0, IF_TUNNEL_PMTU_MIN, true}, {67, IF_TUNNEL_PMTU_MIN, true}, {68, 68, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.report);
        Tunnel a(&pfe_, 100), self(&pfe_, units[1]->ifl_index);
        uint32_t mtu;
        uint8_t unreach;
        ASSERT_EQ(add(a, 0x0a010203, &mtu, &unreach), 0);
        ASSERT_EQ(add(self, 0x0a010203, &mtu, &unreach), 0);
        told.clear();
        if_tunnel_pmtu(endpoint_route(0x0a010203), k.report);
        EXPECT_EQ(a.c.tc_data->td_mtu, k.mtu);
        ASSERT_EQ(told.size(), k.told ? 1u : 0u);
        if (k.told) {
            EXPECT_EQ(told[0].c, &a.c);
            EXPECT_EQ(told[0].mtu, k.mtu);
            EXPECT_EQ(told[0].state, IF_TUNNEL_UP);
        }
        if_tunnel_delete(&a.c);
        if_tunnel_delete(&self.c);
    }
}

TEST_F(TunnelTest, AReportedMtuExpiresAfterFiveMinutes) {
    Tunnel a(&pfe_, 100);
    uint32_t mtu;
    uint8_t unreach;
    ASSERT_EQ(add(a, 0x0a010203, &mtu, &unreach), 0);
    if_tunnel_pmtu(endpoint_route(0x0a010203), 1400);
    set_uptime(1000 + 299);
    if_tunnel_do_timeout();
    EXPECT_EQ(a.c.tc_data->td_mtu, 1400u);
    told.clear();
    set_uptime(1000 + 300);
    if_tunnel_do_timeout();
    EXPECT_EQ(a.c.tc_data->td_mtu, 1500u);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].mtu, 1500u);
    if_tunnel_delete(&a.c);
}

// A route change moves the endpoint; a tunnel that would run through itself hears state 2.
TEST_F(TunnelTest, RouteChangesReachEveryUnit) {
    Tunnel a(&pfe_, 100), over2(&pfe_, units[2]->ifl_index);
    uint32_t mtu;
    uint8_t unreach;
    ASSERT_EQ(add(a, 0x0a010203, &mtu, &unreach), 0);
    ASSERT_EQ(add(over2, 0x0a010203, &mtu, &unreach), 0);
    told.clear();
    rnh* nh2 = uni(2, 2);
    auto k = key4(0x0a010000);
    rt* r16 = rt_add(dflt(), 16, k.data(), 0, RTTYPE_USER, 0, 0, nh2, nullptr);
    ASSERT_NE(r16, nullptr);
    EXPECT_EQ(a.c.tc_data->td_mtu, 9000u);
    EXPECT_EQ(a.c.tc_data->td_ifl, units[2]->ifl_index);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].c, &a.c);
    EXPECT_EQ(told[0].mtu, 9000u);
    EXPECT_EQ(told[0].state, IF_TUNNEL_UP);
    EXPECT_EQ(told[1].c, &over2.c);
    EXPECT_EQ(told[1].mtu, IF_TUNNEL_MTU_UNKNOWN);
    EXPECT_EQ(told[1].state, IF_TUNNEL_LOOPED);
    // A report then a route with a larger MTU: the report stands until it expires.
    if_tunnel_pmtu(endpoint_route(0x0a010203), 1300);
    rt_delete(dflt(), r16);
    EXPECT_EQ(a.c.tc_data->td_mtu, 1300u);
    EXPECT_EQ(a.c.tc_data->td_ifl, units[1]->ifl_index);
    if_tunnel_delete(&a.c);
    if_tunnel_delete(&over2.c);
}

TEST_F(TunnelTest, AnEndpointWithoutRouteIsUnreachable) {
    rt_delete(dflt(), net8_);
    Tunnel a(&pfe_, 100);
    uint32_t mtu = 0;
    uint8_t unreach = 0;
    ASSERT_EQ(add(a, 0x0a010203, &mtu, &unreach), 0);
    EXPECT_EQ(unreach, 1);
    EXPECT_EQ(mtu, IF_TUNNEL_MTU_UNKNOWN);
    if_tunnel_pmtu(endpoint_route(0x0a010203), 1000);  // ignored while unreachable
    EXPECT_EQ(a.c.tc_data->td_mtu, IF_TUNNEL_MTU_UNKNOWN);
    if_tunnel_delete(&a.c);
    nh_ = uni(1, 1);
    auto k = key4(0x0a000000);
    net8_ = rt_add(dflt(), 8, k.data(), 0, RTTYPE_USER, 0, 0, nh_, nullptr);
}

TEST_F(TunnelTest, AnIndirectNextHopOutsideTheDefaultTableIsUnreachable) {
    Tunnel a(&pfe_, 100);
    uint32_t mtu;
    uint8_t unreach;
    ASSERT_EQ(add(a, 0x0a010203, &mtu, &unreach), 0);
    rtb* other = table_add("tun-other");
    ASSERT_NE(other, nullptr);
    rnh indirect = {};
    indirect.rnh_type = RNH_INDIRECT;
    indirect.rnh_index = 42;
    rt* r = endpoint_route(0x0a010203);
    host::console_take();
    told.clear();
    EXPECT_EQ(if_tunnel_rtchange(other, 2, r, &indirect), 0);
    EXPECT_EQ(a.c.tc_data->td_unreach, 1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].state, IF_TUNNEL_UNREACH);
    EXPECT_EQ(told[0].mtu, IF_TUNNEL_MTU_UNKNOWN);
    EXPECT_NE(host::console_take().find("Tunnel route in route-table tun-other resolved through an indirect nexthop "
                                        "(NH-id 42); not bringing up the tunnel."),
              std::string::npos);
    EXPECT_EQ(if_tunnel_rtchange(dflt(), 2, r, nh_), 0);  // back through the route's own next hop
    EXPECT_EQ(a.c.tc_data->td_unreach, 0);
    EXPECT_EQ(a.c.tc_data->td_mtu, 1500u);
    EXPECT_EQ(table_delete(other), 0);
    if_tunnel_delete(&a.c);
}

uint32_t members_mtu(const rnh*) { return 1200; }

// What each kind of next hop makes of an endpoint, in the default table.
TEST_F(TunnelTest, NextHopKindsDecideTheEndpoint) {
    struct Case {
        uint8_t type;
        uint32_t mtu;
        uint8_t unreach;
        bool unit;
    } cases[] = {{RNH_UNICAST, 9000, 0, true},         {RNH_INDIRECT, 9000, 0, true},
                 {RNH_MROUTE, 1200, 0, true},          {RNH_BROADCAST, IF_TUNNEL_MTU_UNKNOWN, 0, true},
                 {RNH_MDISCARD, IF_TUNNEL_MTU_UNKNOWN, 0, true}, {RNH_DISCARD, IF_TUNNEL_MTU_UNKNOWN, 1, false},
                 {RNH_REJECT, IF_TUNNEL_MTU_UNKNOWN, 1, false},  {RNH_TABLE, IF_TUNNEL_MTU_UNKNOWN, 1, false}};
    Tunnel a(&pfe_, 100);
    uint32_t mtu;
    uint8_t unreach;
    ASSERT_EQ(add(a, 0x0a010203, &mtu, &unreach), 0);
    rt* r = endpoint_route(0x0a010203);
    if_tunnel_mroute_mtu = members_mtu;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        rnh nh = {};
        nh.rnh_type = c.type;
        nh.rnh_iff = fams[2];
        EXPECT_EQ(if_tunnel_rtchange(dflt(), 2, r, &nh), 0);
        EXPECT_EQ(a.c.tc_data->td_mtu, c.mtu);
        EXPECT_EQ(a.c.tc_data->td_unreach, c.unreach);
        EXPECT_EQ(a.c.tc_data->td_ifl, c.unit ? units[2]->ifl_index : 0);
    }
    if_tunnel_mroute_mtu = nullptr;
    if_tunnel_delete(&a.c);
}

// A replication client reads a tunnel unit only after its endpoint's route.
TEST_F(TunnelTest, ATunnelUnitReplicatesAfterItsEndpointRoute) {
    static bool inited;
    if (!inited) rts_init();
    inited = true;
    Sock client(true, 65);
    ASSERT_EQ(rts_setasyncmode(&client.cb, RTS_ASYNC_IFSTATE), 0);
    ASSERT_EQ(rts_setflags(&client.cb, ROUTE_F_SUPERUSER | 1u << 1), 0);
    client.drain();
    rts_ifstate_set_interesting(client.cb.rtcb_client, 1u << IFS_KIND_IFL | 1u << IFS_KIND_RT);
    Tunnel a(&dev, 0);
    a.u.tu_ifl.ifl_unit = 77;
    a.u.tu_ifl.ifl_tunnel = &a.c;
    ASSERT_EQ(ifl_attach(&dev, &a.u.tu_ifl), 0);  // queued first
    uint32_t mtu;
    uint8_t unreach;
    ASSERT_EQ(add(a, 0x0a010203, &mtu, &unreach), 0);
    std::vector<Bytes> seen = client.drain();
    int route_at = -1, unit_at = -1;
    for (size_t i = 0; i < seen.size(); i++) {
        if (seen[i][3] == RTS_MSG_IFL && get16(seen[i], 24) == 77) unit_at = static_cast<int>(i);
        if (seen[i][3] == RTS_MSG_RT && route_at < 0) route_at = static_cast<int>(i);
    }
    ASSERT_GE(unit_at, 0);
    ASSERT_GE(route_at, 0);
    EXPECT_LT(route_at, unit_at);
    ifl_detach(&a.u.tu_ifl);
    if_tunnel_delete(&a.c);
    client.drain();
}

// ---------------------------------------------------------------- cookies

TEST_F(TunnelTest, CookiesCarryTheLinkKindsHighBits) {
    struct Case {
        uint8_t kind;
        uint16_t bits;
        bool pair;
    } cases[] = {{6, 0xa000, true}, {7, 0xe000, true}, {8, 0xc000, false}, {9, 0xc000, false}, {24, 0x6000, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.kind));
        Tunnel t(&pfe_, 100, k.kind);
        t.c.tc_base = 0;
        ASSERT_EQ(if_tunnel_cookie_get(&t.c), 0);
        EXPECT_EQ(t.c.tc_decap & 0xe000, k.bits);
        EXPECT_EQ(t.c.tc_encap & 0xe000, k.bits);
        u_int d = t.c.tc_decap & 0x1fff, e = t.c.tc_encap & 0x1fff;
        EXPECT_GE(d, 1u);
        EXPECT_EQ(d != e, k.pair);
        EXPECT_EQ(ift_lookup(db(), d), &t.c);
        EXPECT_EQ(ift_lookup(db(), e), &t.c);
        if_obj_entry info[2];
        EXPECT_EQ(if_tunnel_iflinfo(&t.c, info, 0), 2u);
        EXPECT_EQ(info[0].c, e);
        EXPECT_EQ(info[1].c, d);
        if_tunnel_cookie_free(&t.c);
        EXPECT_EQ(ift_lookup(db(), d), nullptr) << "a freed pair keeps its index";
        EXPECT_EQ(ift_lookup(db(), e), nullptr);
    }
}

TEST_F(TunnelTest, AFullDatabaseRefusesAndGivesHalfPairsBack) {
    std::vector<std::unique_ptr<Tunnel>> all;
    for (u_int i = 1; i < IF_TUNNEL_COOKIE_LIMIT - 1; i++) {
        all.push_back(std::make_unique<Tunnel>(&pfe_, 100, 8));
        ASSERT_EQ(if_tunnel_cookie_get(&all.back()->c), 0);
    }
    // One index left: a pair of kind 6 cannot be had, and its half comes back.
    Tunnel six(&pfe_, 100, 6);
    EXPECT_EQ(if_tunnel_cookie_get(&six.c), ETOOMANYREFS);
    EXPECT_EQ(ift_lookup(db(), IF_TUNNEL_COOKIE_LIMIT - 1), nullptr);
    Tunnel last(&pfe_, 100, 8);
    ASSERT_EQ(if_tunnel_cookie_get(&last.c), 0);
    Tunnel over(&pfe_, 100, 8);
    EXPECT_EQ(if_tunnel_cookie_get(&over.c), ETOOMANYREFS);
    EXPECT_EQ(ift_lookup(db(), IF_TUNNEL_COOKIE_LIMIT), nullptr);
    // A unit that goes gives its index to the next.
    u_int idx = all[10]->c.tc_decap & 0x1fff;
    if_tunnel_cookie_free(&all[10]->c);
    ASSERT_EQ(if_tunnel_cookie_get(&over.c), 0);
    EXPECT_EQ(over.c.tc_decap & 0x1fffu, idx);
    if_tunnel_cookie_free(&over.c);
    if_tunnel_cookie_free(&last.c);
    for (auto& t : all) if_tunnel_cookie_free(&t->c);
    for (u_int i = 1; i < IF_TUNNEL_COOKIE_LIMIT; i++) ASSERT_EQ(ift_lookup(db(), i), nullptr) << i;
}

TEST_F(TunnelTest, RemovingTheEndpointRouteReleasesItsCookies) {
    Tunnel a(&pfe_, 100, 7);
    ASSERT_EQ(if_tunnel_cookie_get(&a.c), 0);
    u_int d = a.c.tc_decap & 0x1fff;
    uint32_t mtu;
    uint8_t unreach;
    ASSERT_EQ(add(a, 0x0a010203, &mtu, &unreach), 0);
    rt* r = endpoint_route(0x0a010203);
    ASSERT_EQ(if_tunnel_rtchange(dflt(), 3, r, nullptr), 0);
    EXPECT_EQ(ift_lookup(db(), d), nullptr);
    if_tunnel_cookie_free(&a.c);  // nothing left to free: no fault
    if_tunnel_delete(&a.c);
}

TEST_F(TunnelTest, ABackupRepeatsTheMastersIndexes) {
    Tunnel t(&pfe_, 100, 6);
    if_tunnel_set_cookies_from_info(&t.u);
    EXPECT_EQ(t.u.tu_mencap, 0);
    rts_request_policy_register();
    crv_failover_state = 3;
    rtcb_obj_index addi[2] = {{4, 0, 77}, {4, 1, 55}};
    net_request req = {};
    req.rtcb_addi = addi;
    req.rtcb_type = RTCB_TYPE_REPLICATION;
    net_request* saved = net_current_request();
    req.rtcb_type = RTCB_TYPE_REPLICATION - 1;  // not the master's request: its indexes are ignored
    net_set_current_request(&req);
    if_tunnel_set_cookies_from_info(&t.u);
    EXPECT_EQ(t.u.tu_mencap, 0);
    req.rtcb_type = RTCB_TYPE_REPLICATION;
    if_tunnel_set_cookies_from_info(&t.u);
    net_set_current_request(saved);
    EXPECT_EQ(t.u.tu_mencap, 77);
    EXPECT_EQ(t.u.tu_mdecap, 55);
    ASSERT_EQ(if_tunnel_cookie_get(&t.c), 0);
    EXPECT_EQ(t.c.tc_encap, 0xa000 + 77);
    EXPECT_EQ(t.c.tc_decap, 0xa000 + 55);
    EXPECT_EQ(ift_lookup(db(), 77), &t.c);
    if_tunnel_cookie_free(&t.c);
    EXPECT_EQ(ift_lookup(db(), 55), nullptr);
    EXPECT_EQ(ift_lookup(db(), 77), nullptr);
}

TEST_F(TunnelTest, DatabasesFollowTheirDevicesLocations) {
    ifd other = {};
    other.ifd_attr[IFDA_KIND + 1] = 5;
    other.ifd_attr[IFDA_PFE_SLOT] = 1;
    ASSERT_EQ(if_tunnel_cookie_init(&other), 0);  // same location: same database
    EXPECT_EQ(ift_pfe_db[0].ipd_uses, 2);
    std::vector<ifd> devs(IF_TUNNEL_PFE_DBS);
    u_int made = 0;
    int err = 0;
    for (u_int i = 0; i < IF_TUNNEL_PFE_DBS && err == 0; i++) {
        devs[i].ifd_attr[IFDA_KIND + 1] = 5;
        devs[i].ifd_attr[IFDA_PFE_SLOT] = static_cast<uint8_t>(10 + i);
        err = if_tunnel_cookie_init(&devs[i]);
        if (err == 0) made++;
    }
    EXPECT_EQ(err, ETOOMANYREFS);
    EXPECT_EQ(made, IF_TUNNEL_PFE_DBS - 1);
    for (u_int i = 0; i < made; i++) if_tunnel_cookie_release(&devs[i]);
    if_tunnel_cookie_release(&other);
    EXPECT_EQ(ift_pfe_db[0].ipd_uses, 1);
    ifd plain = {};  // kind 0: no database, cookies 0
    EXPECT_EQ(if_tunnel_cookie_init(&plain), 0);
    Tunnel t(&plain, 100, 6);
    ASSERT_EQ(if_tunnel_cookie_get(&t.c), 0);
    EXPECT_EQ(t.c.tc_decap, 0);
    if_tunnel_cookie_free(&t.c);
}

}  // namespace
}  // namespace rk::rtt
