// Weighted (unilist) and indexed next-hop lists: member checks, sharing by content, the
// per-packet and per-prefix choices, the class entries and the release of what a request made.
#include <gtest/gtest.h>

#include "rnh_kinds_fixture.h"

namespace rk::rtt {
namespace {

class Lists : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        recording(false);
        srandom(12345);
    }
};

void ifroute_delete(uint32_t dst) {
    auto k = key4(dst);
    rt* sub = dflt()->rtb_ops->rn_match(dflt(), RNM_IF, 24, k.data(), 0);
    ASSERT_NE(sub, nullptr);
    rt_delete(dflt(), sub);
}

// Packets over a list of three members, counted per member.
std::vector<uint64_t> spread(rnh* list, const std::vector<rnh*>& members, int packets) {
    std::vector<uint32_t> before;
    for (rnh* m : members) before.push_back(m->rnh_packets);
    for (int i = 0; i < packets; i++) EXPECT_EQ(list->rnh_output(list, packet(), RNH_OUT_FORWARD), 0);
    std::vector<uint64_t> seen;
    for (size_t i = 0; i < members.size(); i++) seen.push_back(members[i]->rnh_packets - before[i]);
    return seen;
}

TEST_F(Lists, WeightedPickFollowsTheLowestWeights) {
    struct Case {
        std::vector<uint16_t> w;
        std::vector<bool> carries;
    } cases[] = {
        {{10, 10, 20}, {true, true, false}},
        {{0, 10, 5}, {true, true, true}},  // a weight 0 makes every member equal
        {{7, 7, 7}, {true, true, true}},
    };
    for (const auto& c : cases) {
        Leaks leaks;
        std::vector<rnh*> m = {uni(21), uni(22), uni(23)};
        rnh* l;
        ASSERT_EQ(list_req(dflt(), by_index(RNHL_ELEM_LEN, m, c.w), &l), 0);
        rt* r = hold(l, 0x30000000);
        ASSERT_NE(r, nullptr);
        auto seen = spread(l, m, 6000);
        std::vector<uint64_t> active;
        for (size_t i = 0; i < m.size(); i++) {
            if (c.carries[i]) active.push_back(seen[i]);
            else EXPECT_EQ(seen[i], 0u) << "member " << i << " has a higher weight";
        }
        // 99.9% points of chi-square with 1 and 2 degrees of freedom.
        EXPECT_LT(chi_square(active), active.size() == 2 ? 10.83 : 13.82);
        EXPECT_EQ(m[0]->rnh_bytes % 100, 0u);
        rt_delete(dflt(), r);
        leaks.check();
    }
}

TEST_F(Lists, EqualRequestsShareOneListWhileReferenced) {
    Leaks leaks;
    std::vector<rnh*> m = {uni(31), uni(32), uni(33)};
    auto e = by_index(RNHL_ELEM_LEN, m, {1, 2, 3});
    rnh *a, *b, *c;
    ASSERT_EQ(list_req(dflt(), e, &a), 0);
    rt* r1 = hold(a, 0x31000000);
    ASSERT_EQ(list_req(dflt(), e, &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->rnh_refcnt, 1u);  // the second requester gets no reference of its own
    EXPECT_EQ(m[0]->rnh_refcnt, 1u);
    // Other weights or order: another list.
    ASSERT_EQ(list_req(dflt(), by_index(RNHL_ELEM_LEN, {m[1], m[0], m[2]}, {1, 2, 3}), &c), 0);
    EXPECT_NE(c, a);
    rt* r2 = hold(c, 0x32000000);
    EXPECT_EQ(m[0]->rnh_refcnt, 2u);
    EXPECT_EQ(a->rnh_iff, iff_lookup(AF, 0));
    u_int idx = a->rnh_index;
    EXPECT_GE(idx, rnhtable_public_entry_start);
    // Traversal visits the list and each member.
    int visits = 0;
    EXPECT_EQ(rnh_traverse(a, nullptr, &visits, [](rnh*, void* v) { ++*static_cast<int*>(v); return 0; }), 0);
    EXPECT_EQ(visits, 4);
    rt_delete(dflt(), r1);
    EXPECT_EQ(rnh_lookup(idx), nullptr);
    rt_delete(dflt(), r2);
    leaks.check();
}

TEST_F(Lists, ElementChecks) {
    Leaks leaks;
    rnh* u1 = uni(41);
    rnh* u2 = uni(42);
    rt* keep1 = hold(u1, 0x33000000);
    rt* keep2 = hold(u2, 0x34000000);
    std::vector<rnh*> many(17, u1);
    for (size_t i = 0; i < many.size(); i++) many[i] = i % 2 ? u1 : u2;
    auto good = by_index(RNHL_ELEM_LEN, {u1, u2});
    auto short_addr = elems(RNHL_ELEM_LEN, {{RNH_UNICAST, 0, 0, 0, 0, {8, AF, 0, 0, 10, 0, 0, 9}}, {0, u2->rnh_index}});
    // The address claims 40 bytes but its element carries 8: it would be read beyond.
    auto long_addr = short_addr;
    long_addr[RNHL_ELEM_LEN] = 40;
    auto idx0 = by_index(RNHL_ELEM_LEN, {u1, u2});
    put16(idx0, 6, 0);
    auto badtype = good;
    badtype[2] = 7;
    auto tiny = good;
    put16(tiny, 0, 30);
    auto addr1 = short_addr;
    addr1[RNHL_ELEM_LEN] = 1;
    struct Case {
        const char* what;
        std::vector<uint8_t> e;
        u_int kind;
        int err;
    } cases[] = {
        {"one member", by_index(RNHL_ELEM_LEN, {u1}), RNH_UNILIST, EINVAL},
        {"17 members", by_index(RNHL_ELEM_LEN, many), RNH_UNILIST, E2BIG},
        {"kind", good, RNH_INDEXED, EINVAL},
        {"length not used up", std::vector<uint8_t>(good.begin(), good.end() - 4), RNH_UNILIST, EINVAL},
        {"index 0 by index", idx0, RNH_UNILIST, EINVAL},
        {"member type 7", badtype, RNH_UNILIST, EINVAL},
        {"element below 36", tiny, RNH_UNILIST, EINVAL},
        {"address past its element", long_addr, RNH_UNILIST, EINVAL},
        {"address length 1", addr1, RNH_UNILIST, EINVAL},
    };
    for (const auto& c : cases) {
        rnh* out = reinterpret_cast<rnh*>(1);
        EXPECT_EQ(rnhlist_request(dflt(), AF, c.kind, static_cast<u_int>(c.e.size()), c.e.data(), 0, &out), c.err)
            << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
    // A taken index.
    rnh* out;
    EXPECT_EQ(list_req(dflt(), good, &out, u1->rnh_index), EEXIST);
    rt_delete(dflt(), keep1);
    rt_delete(dflt(), keep2);
    leaks.check();
}

TEST_F(Lists, MembersResolvedForAFailedRequestAreReleased) {
    Leaks leaks;
    ASSERT_NE(ifroute_add(dflt(), 0x0a010000, 24, RTTYPE_IFDEST, 1), nullptr);
    Leaks after_route;
    Elem g1{RNH_UNICAST, 0, 0, 0, 0, sa(0x0a010005)};
    Elem g2{RNH_UNICAST, 0, 0, 0, 0, sa(0x0a010006)};
    Elem nowhere{RNH_UNICAST, 0, 0, 0, 0, sa(0x0b000001)};
    rnh* out;
    EXPECT_EQ(list_req(dflt(), elems(RNHL_ELEM_LEN, {g1, g2, nowhere}), &out), ENOENT);
    after_route.check();
    // The same through an indexed request whose first class became a unilist.
    Elem c0a = g1, c0b = g2, c1 = nowhere;
    c0a.cls = c0b.cls = 0;
    c1.cls = RNHX_DEFAULT_CLASS;
    EXPECT_EQ(idxd_req(dflt(), elems(RNHX_ELEM_LEN, {c0a, c0b, c1}), &out), ENOENT);
    after_route.check();
    // A duplicate of a kept list: what its request resolved is the kept list's, and stays.
    rnh *kept, *dup;
    ASSERT_EQ(list_req(dflt(), elems(RNHL_ELEM_LEN, {g1, g2}), &kept), 0);
    rt* r = hold(kept, 0x71000000);
    ASSERT_EQ(list_req(dflt(), elems(RNHL_ELEM_LEN, {g1, g2}), &dup), 0);
    EXPECT_EQ(dup, kept);
    EXPECT_EQ(reinterpret_cast<rnh_list*>(kept)->rnhl_slots[0].nh->rnh_refcnt, 1u);
    rt_delete(dflt(), r);
    after_route.check();
    ifroute_delete(0x0a010000);
    leaks.check();
}

// An indexed request refused for a member that cannot be made reports nothing: members of
// other classes made before the refusal (a unicast next hop, or a unilist and its members)
// were reported and then released.
TEST_F(Lists, ARefusedIndexedRequestReportsNoMemberItMade) {
    ASSERT_NE(ifroute_add(dflt(), 0x0a010000, 24, RTTYPE_IFDEST, 1), nullptr);
    Elem g1{RNH_UNICAST, 0, 0, 0, 0, sa(0x0a010005)};
    Elem g2{RNH_UNICAST, 0, 0, 0, 0, sa(0x0a010006)};
    Elem nowhere{RNH_UNICAST, 0, 0, RNHX_DEFAULT_CLASS, 0, sa(0x0b000001)};
    const struct {
        const char* what;
        std::vector<Elem> els;
    } cases[] = {
        {"class 0 a unicast member", {g1, nowhere}},
        {"class 0 a unilist of two", {g1, g2, nowhere}},
    };
    for (const auto& c : cases) {
        recording(true);
        rnh* out = nullptr;
        EXPECT_EQ(idxd_req(dflt(), elems(RNHX_ELEM_LEN, c.els), &out), ENOENT) << c.what;
        EXPECT_TRUE(events.empty()) << c.what << ": " << events.size() << " reports, the first " << events.front().what;
        recording(false);
    }
    ifroute_delete(0x0a010000);
}

TEST_F(Lists, PerPrefixChoiceIsStable) {
    Leaks leaks;
    std::vector<rnh*> m = {uni(51), uni(52), uni(53), uni(54)};
    rnh* l;
    ASSERT_EQ(list_req(dflt(), by_index(RNHL_ELEM_LEN, m, {5, 5, 9, 5}), &l), 0);
    std::vector<rt*> routes;
    std::map<rnh*, int> used;
    for (uint32_t i = 0; i < 64; i++) {
        auto k = key4(0x40000000 | i << 16);
        rt* r = rt_add(dflt(), 16, k.data(), 0, RTTYPE_USER, 0, RTF_PERPREFIX, l, nullptr);
        ASSERT_NE(r, nullptr);
        routes.push_back(r);
        rnh* f = rt_get_final_nexthop(r, 1);
        EXPECT_EQ(f, rt_get_final_nexthop(r, 1));
        EXPECT_NE(f, m[2]);  // weight 9 carries nothing
        // The hash of the key: its bytes with swapped nibbles, XORed, modulo the active members.
        uint8_t h = 0;
        for (int b = 0; b < 4; b++) h ^= static_cast<uint8_t>(k[b] << 4 | k[b] >> 4);
        rnh* active[3] = {m[0], m[1], m[3]};
        EXPECT_EQ(f, active[h % 3]);
        used[f]++;
    }
    EXPECT_EQ(used.size(), 3u);
    for (rt* r : routes) rt_delete(dflt(), r);
    leaks.check();
}

TEST_F(Lists, MinimumMtuAmongActiveMembers) {
    Leaks leaks;
    uint32_t saved[3] = {fams[1]->iff_mtu, fams[2]->iff_mtu, fams[3]->iff_mtu};
    fams[1]->iff_mtu = 0;
    fams[2]->iff_mtu = 1500;
    fams[3]->iff_mtu = 1400;
    std::vector<rnh*> m = {uni(61, 1), uni(62, 2), uni(63, 3)};
    rnh *l, *l2;
    ASSERT_EQ(list_req(dflt(), by_index(RNHL_ELEM_LEN, m), &l), 0);
    rt* r = hold(l, 0x35000000);
    int depth = 0;
    EXPECT_EQ(l->rnh_get_minmtu(l, &depth), m[2]);  // an MTU of 0 gives way to the next
    ASSERT_EQ(list_req(dflt(), by_index(RNHL_ELEM_LEN, m, {1, 1, 2}), &l2), 0);
    rt* r2 = hold(l2, 0x36000000);
    EXPECT_EQ(l2->rnh_get_minmtu(l2, &depth), m[1]);  // member 3 carries nothing
    rt_delete(dflt(), r);
    rt_delete(dflt(), r2);
    fams[1]->iff_mtu = saved[0];
    fams[2]->iff_mtu = saved[1];
    fams[3]->iff_mtu = saved[2];
    leaks.check();
}

// ---------------------------------------------------------------- indexed

std::vector<uint8_t> classes(const std::vector<std::pair<uint16_t, rnh*>>& cs) {
    std::vector<Elem> es;
    for (auto [cls, nh] : cs) {
        Elem e;
        e.type = 0;
        e.index = nh->rnh_index;
        e.cls = cls;
        es.push_back(e);
    }
    return elems(RNHX_ELEM_LEN, es);
}

TEST_F(Lists, IndexedClassCounts) {
    Leaks leaks;
    rnh* u[5] = {uni(71), uni(72), uni(73), uni(74), uni(75)};
    std::vector<rt*> keep;
    for (int i = 0; i < 5; i++) keep.push_back(hold(u[i], 0x37000000 + (uint32_t(i) << 24)));
    constexpr uint16_t D = RNHX_DEFAULT_CLASS;
    struct Case {
        std::vector<std::pair<uint16_t, rnh*>> cs;
        int err;
    } cases[] = {
        {{{0, u[0]}, {1, u[1]}, {2, u[2]}, {3, u[3]}}, 0},
        {{{0, u[0]}, {D, u[1]}}, 0},
        {{{0, u[0]}, {1, u[1]}}, EINVAL},
        {{{0, u[0]}, {1, u[1]}, {2, u[2]}, {3, u[3]}, {D, u[4]}}, E2BIG},
        {{{D, u[0]}}, EINVAL},
        {{{0, u[0]}, {5, u[1]}}, EINVAL},
    };
    for (const auto& c : cases) {
        rnh* out = nullptr;
        EXPECT_EQ(idxd_req(dflt(), classes(c.cs), &out), c.err) << c.cs.size();
        if (out != nullptr) {
            rt* r = hold(out, 0x3c000000);
            // The lowest class forwards by default; classes sit in ascending order, default last.
            EXPECT_EQ(rtnhidxd_get_default_fwd_nh(out), c.cs[0].second);
            auto* x = reinterpret_cast<rnh_idxd*>(out);
            EXPECT_EQ(x->rnhx_class[x->rnhx_count - 1], c.cs.back().first);
            rt_delete(dflt(), r);
        }
    }
    rnh* out;
    EXPECT_EQ(rnhidxd_request(nullptr, AF, RNH_INDEXED, 0, nullptr, 0, &out), ENOPROTOOPT);
    auto e = classes({{0, u[0]}, {D, u[1]}});
    put16(e, 14, 1);
    EXPECT_EQ(idxd_req(dflt(), e, &out), EINVAL);
    for (rt* r : keep) rt_delete(dflt(), r);
    leaks.check();
}

TEST_F(Lists, IndexedShareAndSpreadOverEntries) {
    Leaks leaks;
    rnh* u[4] = {uni(81), uni(82), uni(83), uni(84)};
    // Class 0 has two members: they become a unilist of their own.
    Elem a{0, u[0]->rnh_index, 1, 0}, b{0, u[1]->rnh_index, 1, 0};
    Elem c{0, u[2]->rnh_index, 0, 3}, d{0, u[3]->rnh_index, 0, RNHX_DEFAULT_CLASS};
    auto e = elems(RNHX_ELEM_LEN, {a, c, b, d});
    rnh *x1, *x2;
    ASSERT_EQ(idxd_req(dflt(), e, &x1), 0);
    rt* r = hold(x1, 0x3d000000);
    ASSERT_EQ(idxd_req(dflt(), e, &x2), 0);
    EXPECT_EQ(x1, x2);
    auto* x = reinterpret_cast<rnh_idxd*>(x1);
    ASSERT_EQ(x->rnhx_count, 3);
    EXPECT_EQ(x->rnhx_members[0]->rnh_type, RNH_UNILIST);
    // Elements of a class are taken last first.
    EXPECT_EQ(reinterpret_cast<rnh_list*>(x->rnhx_members[0])->rnhl_slots[0].nh, u[1]);
    std::vector<rnh*> entries(x->rnhx_members, x->rnhx_members + 3);
    EXPECT_LT(chi_square(spread(x1, entries, 3000)), 13.82);
    rt_delete(dflt(), r);
    leaks.check();
}

TEST_F(Lists, IndexedWorkAreaIsBounded) {
    Leaks leaks;
    ASSERT_NE(ifroute_add(dflt(), 0x0a020000, 24, RTTYPE_IFDEST, 1), nullptr);
    Leaks after_route;
    // Eight class-0 members with 252-byte gateway addresses outgrow the unilist work area.
    std::vector<Elem> es;
    for (int i = 0; i < 8; i++) {
        Elem g{RNH_UNICAST, 0, 1, 0, 0, sa(0x0a020010 + uint32_t(i))};
        g.addr.resize(252);
        g.addr[0] = 252;
        es.push_back(g);
    }
    Elem dflt_member{RNH_UNICAST, 0, 0, RNHX_DEFAULT_CLASS, 0, sa(0x0a020005)};
    es.push_back(dflt_member);
    rnh* out;
    EXPECT_EQ(idxd_req(dflt(), elems(RNHX_ELEM_LEN, es), &out), E2BIG);
    after_route.check();
    ifroute_delete(0x0a020000);
    leaks.check();
}

// The records' own tree against a model: random indexed next hops made, shared and freed.
TEST_F(Lists, IndexedTreeAgainstAModel) {
    Leaks leaks;
    std::vector<rnh*> u;
    std::vector<rt*> keep;
    for (int i = 0; i < 6; i++) {
        u.push_back(uni(90 + uint32_t(i)));
        keep.push_back(hold(u.back(), 0x50000000 + (uint32_t(i) << 16)));
    }
    std::map<std::vector<int>, std::pair<rnh*, rt*>> model;
    uint32_t seed = 7;
    auto rnd = [&](uint32_t n) { seed = seed * 1103515245 + 12345; return (seed >> 16) % n; };
    for (int step = 0; step < 400; step++) {
        // A default-class set of 2-4 entries over the unicast members.
        std::vector<int> pick;
        u_int n = 2 + rnd(3);
        std::vector<std::pair<uint16_t, rnh*>> cs;
        for (u_int i = 0; i < n; i++) {
            int who = static_cast<int>(rnd(6));
            pick.push_back(who);
            cs.push_back({i + 1 == n ? RNHX_DEFAULT_CLASS : static_cast<uint16_t>(i), u[size_t(who)]});
        }
        auto it = model.find(pick);
        if (it != model.end() && rnd(2) == 0) {
            rt_delete(dflt(), it->second.second);
            model.erase(it);
            continue;
        }
        rnh* out;
        ASSERT_EQ(idxd_req(dflt(), classes(cs), &out), 0);
        if (it != model.end()) {
            EXPECT_EQ(out, it->second.first) << "an equal indexed next hop was not shared";
        } else {
            for (auto& [k, v] : model) EXPECT_NE(v.first, out);
            model[pick] = {out, hold(out, 0x60000000 + (uint32_t(step) << 12))};
        }
    }
    for (auto& [k, v] : model) rt_delete(dflt(), v.second);
    EXPECT_EQ(rnh_idxd_root, nullptr);
    for (rt* r : keep) rt_delete(dflt(), r);
    leaks.check();
}

}  // namespace
}  // namespace rk::rtt

namespace rk::rtt {
namespace {

TEST_F(Lists, RouteRequestsAndStatisticsEntries) {
    Leaks leaks;
    ASSERT_NE(ifroute_add(dflt(), 0x0a030000, 24, RTTYPE_IFDEST, 2), nullptr);
    rnh* a = uni(111);
    Elem g{RNH_UNICAST, 0, 4, 0, 0, sa(0x0a030007)};
    Elem n{0, a->rnh_index, 4};
    auto e = elems(RNHL_ELEM_LEN, {n, g});
    auto k = key4(0x70000000);
    rt_req q = {};
    q.op = RTM_OP_ADD;
    q.keylen = 8;
    q.key = k.data();
    q.type = RTTYPE_USER;
    q.nhtype = RNH_UNILIST;
    q.extra = RNH_UNILIST;
    q.memberlen = static_cast<u_int>(e.size());
    q.member = e.data();
    rt* r = nullptr;
    ASSERT_EQ(rt_request(dflt(), q, &r), 0);
    ASSERT_EQ(r->rt_nh->rnh_type, RNH_UNILIST);
    EXPECT_EQ(reinterpret_cast<rnh_list*>(r->rt_nh)->rnhl_slots[0].nh, a);
    // The statistics request reads the same elements back one by one.
    const uint8_t* cursor = e.data();
    u_int left = static_cast<u_int>(e.size());
    uint16_t ifl, index;
    const uint8_t* addr;
    uint8_t linkarg, type, rewrite[RNH_REWRITE_LEN];
    ASSERT_EQ(rnhlist_get_info_entry(&ifl, &addr, &linkarg, &index, rewrite, &type, &left, &cursor), 0);
    EXPECT_EQ(index, a->rnh_index);
    EXPECT_EQ(addr, nullptr);
    ASSERT_EQ(rnhlist_get_info_entry(&ifl, &addr, &linkarg, &index, rewrite, &type, &left, &cursor), 0);
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(addr[7], 7);
    EXPECT_EQ(type, RNH_UNICAST);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(rnhlist_get_info_entry(&ifl, &addr, &linkarg, &index, rewrite, &type, &left, &cursor), EINVAL);
    q.op = RTM_OP_DELETE;
    ASSERT_EQ(rt_request(dflt(), q, &r), 0);
    ifroute_delete(0x0a030000);
    leaks.check();
}

}  // namespace
}  // namespace rk::rtt
