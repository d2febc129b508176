// Resolve and hold next hops: holds and clone routes made by the first packet, held packets
// within their limit and time, re-sent in order after resolution, and the bounds on holds.
#include <gtest/gtest.h>

#include "rnh_kinds_fixture.h"
#include "kern/time/callout.h"
#include "kern/kernel.h"
#include "kern/time/time.h"
#include "tc_fixed.h"

namespace rk::rtt {
namespace {

// The key of a packet: its first four bytes are the destination.
int pkt_prefix(rtb*, void* packet, u_int* keylen, uint8_t* key) {
    auto* m = static_cast<mbuf*>(packet);
    if (m->m_len < 4) return EINVAL;
    memcpy(key, mtod<uint8_t*>(m), 4);
    *keylen = 32;
    return 0;
}
const route_procs resolve_procs = {nullptr, nullptr, pkt_prefix, tf_getnh, 4, 32};

struct Call {
    u_int ifl, keylen;
    uint32_t dst;
};
std::vector<Call> calls;
rt* answer;      // what the resolver says
int answer_err;

int resolver(void*, rnh*, u_int ifl, u_int keylen, const uint8_t* key, rt** out) {
    uint32_t dst = 0;
    if (key != nullptr) dst = uint32_t(key[0]) << 24 | uint32_t(key[1]) << 16 | uint32_t(key[2]) << 8 | key[3];
    calls.push_back({ifl, keylen, dst});
    if (out != nullptr) *out = answer;
    return answer_err;
}

// A next hop that records (packet id, flags) in arrival order.
std::vector<std::pair<int, int>> sent;
int rec_output(rnh*, mbuf* m, int flags) {
    sent.push_back({mtod<uint8_t*>(m)[4], flags});
    m_freem(m);
    return 0;
}

rnh* recorder() {
    rnh* nh = rnh_alloc(sizeof(rnh));
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_output = rec_output;
    nh->rnh_flags = RNHF_NOREF_FREE;
    rnh_attach(nh);
    return nh;
}

mbuf* to(uint32_t dst, int id, u_int ifl = 7) {
    mbuf* m = packet(20);
    uint8_t* d = mtod<uint8_t*>(m);
    auto k = key4(dst);
    memcpy(d, k.data(), 4);
    d[4] = static_cast<uint8_t>(id);
    m->m_pkthdr.rcv_ifl = static_cast<uint16_t>(ifl);
    return m;
}

class Resolve : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        recording(false);
        leaks_ = Leaks();
        static std::vector<uint32_t> mem;
        if (mem.empty()) {
            ncallout = 256;
            mem.assign(callout_tables_layout(0) / 4 + 1, 0);
            callout_tables_layout(ptr_word(mem.data()));
            callout_tables_setup();
            softticks = ticks;
            spl0();
        }
        set_uptime(100);
        calls.clear();
        sent.clear();
        answer = nullptr;
        answer_err = 0;
        t_ = table_add(("resolve" + std::to_string(serial_++)).c_str());
        ASSERT_NE(t_, nullptr);
        t_->rtb_procs = &resolve_procs;
    }
    void TearDown() override {
        set_uptime(100000 + 100 * serial_);
        rtr_do_timeout();  // every hold goes
        EXPECT_EQ(rtr_holds, 0u);
        rt* sub = find(0x0a010000, 24);
        if (sub != nullptr) rtr_delete(t_, sub);
        EXPECT_EQ(table_delete(t_), 0);
        leaks_.check();
    }

    static void set_uptime(int32_t s) { testing::tc_fixed_set_uptime({s, 0}); }
    static void tick(int n) {
        for (int i = 0; i < n; i++) {
            SplGuard g(splclock);
            callout_tick();
        }
    }

    rt* find(uint32_t dst, u_int len, int type = -1) {
        auto k = key4(dst);
        rt* r = t_->rtb_ops->rn_match(t_, RNM_HEAD, len, k.data(), 0);
        if (r != nullptr && (r->rt_keylen != len || (type >= 0 && r->rt_type != type))) return nullptr;
        return r;
    }

    // 10.1.0.0/24 on unit 1, resolving hosts with the given limit and hold time.
    rt* subnet(u_int limit, u_int secs, uint8_t flags = 0) {
        auto k = key4(0x0a010000);
        return rtr_add(t_, 24, k.data(), RTTYPE_IFDEST, units[1]->ifl_index, flags, nullptr,
                       rtr_params(32, limit, secs), resolver, this);
    }

    // Sends a packet as the forwarding path does: look up, then the next hop's output.
    int send(mbuf* m, int flags = RNH_OUT_FORWARD) {
        uint32_t dst;
        memcpy(&dst, mtod<uint8_t*>(m), 4);
        rnh* nh;
        rt* r = lookup(t_, __builtin_bswap32(dst), &nh);
        EXPECT_NE(r, nullptr);
        return nh->rnh_output(nh, m, flags);
    }

    rtb* t_ = nullptr;
    Leaks leaks_;
    static inline int serial_;
};

TEST_F(Resolve, HeldWithinTheLimitThenResentInOrder) {
    rt* sub = subnet(3, 5);
    ASSERT_NE(sub, nullptr);
    rnh* res = sub->rt_nh;
    EXPECT_EQ(res->rnh_type, RNH_RESOLVE);
    EXPECT_EQ(res->rnh_flags & RNHF_TRANSIT, 0);
    EXPECT_EQ(res->rnh_rt, sub);
    uint32_t dropped = rtr_hold_discard;
    for (int i = 1; i <= 5; i++) EXPECT_EQ(send(to(0x0a010009, i)), 0);
    ASSERT_EQ(calls.size(), 1u);  // only the first packet asks the resolver
    EXPECT_EQ(calls[0].dst, 0x0a010009u);
    EXPECT_EQ(calls[0].ifl, 7u);
    rt* clone = find(0x0a010009, 32, RTTYPE_CLONE);
    ASSERT_NE(clone, nullptr);
    auto* h = reinterpret_cast<rnh_hold*>(clone->rt_nh);
    EXPECT_EQ(h->rnhh_nh.rnh_type, RNH_HOLD);
    EXPECT_EQ(h->rnhh_nh.rnh_flags, RNHF_TRANSIT);
    EXPECT_EQ(h->rnhh_count, 3);
    EXPECT_EQ(rtr_hold_discard, dropped + 2);
    // A locally made packet waits too, and is re-sent as local.
    EXPECT_EQ(send(to(0x0a010009, 6, 0), RNH_OUT_LOCAL), 0);
    // The resolver installs the host route: the queue leaves through it, oldest first.
    rnh* out = recorder();
    auto k = key4(0x0a010009);
    rt* host = rt_add(t_, 32, k.data(), 0, RTTYPE_USER, 0, 0, out, nullptr);
    ASSERT_NE(host, nullptr);
    std::vector<std::pair<int, int>> want = {{4, RNH_OUT_RESENT}, {5, RNH_OUT_RESENT}, {6, RNH_OUT_LOCAL}};
    EXPECT_EQ(sent, want);
    EXPECT_EQ(find(0x0a010009, 32, RTTYPE_CLONE), nullptr);
    EXPECT_EQ(rtr_holds, 0u);
    rt_delete(t_, host);
}

TEST_F(Resolve, LimitZeroStillMakesTheHold) {
    ASSERT_NE(subnet(0, 5), nullptr);
    uint32_t dropped = rtr_hold_discard;
    EXPECT_EQ(send(to(0x0a010010, 1)), 0);
    EXPECT_EQ(send(to(0x0a010010, 2)), 0);
    EXPECT_NE(find(0x0a010010, 32, RTTYPE_CLONE), nullptr);
    EXPECT_EQ(rtr_hold_discard, dropped + 2);
}

TEST_F(Resolve, HoldsExpireByTheCallout) {
    ASSERT_NE(subnet(2, 0), nullptr);  // 0 seconds: the default of 10
    EXPECT_EQ(send(to(0x0a010011, 1)), 0);
    set_uptime(105);
    EXPECT_EQ(send(to(0x0a010012, 2)), 0);
    uint32_t dropped = rtr_hold_discard;
    set_uptime(109);
    tick(9 * hz);
    EXPECT_NE(find(0x0a010011, 32, RTTYPE_CLONE), nullptr);
    set_uptime(110);
    tick(2 * hz);
    EXPECT_EQ(find(0x0a010011, 32, RTTYPE_CLONE), nullptr);
    EXPECT_NE(find(0x0a010012, 32, RTTYPE_CLONE), nullptr);
    EXPECT_EQ(rtr_hold_discard, dropped + 1);  // its queued packet went with it
    set_uptime(115);
    tick(6 * hz);
    EXPECT_EQ(find(0x0a010012, 32, RTTYPE_CLONE), nullptr);
    EXPECT_EQ(rtr_holds, 0u);
}

TEST_F(Resolve, ResolverAnswersAndLocalPacketsSkipTheMatch) {
    ASSERT_NE(subnet(2, 5), nullptr);
    rnh* out = recorder();
    auto k = key4(0x0b000000);
    rt* via = rt_add(t_, 8, k.data(), 0, RTTYPE_USER, units[2]->ifl_index, RTF_IFCHECK, out, nullptr);
    ASSERT_NE(via, nullptr);
    answer = via;
    // The resolver's route takes the packet; with its interface check, only from its unit.
    EXPECT_EQ(send(to(0x0a010020, 1, units[2]->ifl_index)), 0);
    uint32_t dropped = rtr_hold_discard;
    EXPECT_EQ(send(to(0x0a010020, 2, 9)), 0);
    EXPECT_EQ(rtr_hold_discard, dropped + 1);
    EXPECT_EQ(sent.size(), 1u);
    // A local packet goes straight to the resolver, whatever the table holds.
    calls.clear();
    rnh* res = find(0x0a010000, 24)->rt_nh;
    EXPECT_EQ(res->rnh_output(res, to(0x0b000001, 3, units[2]->ifl_index), RNH_OUT_LOCAL), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].dst, 0x0b000001u);
    // A resolver error drops the packet and is returned.
    answer = nullptr;
    answer_err = EHOSTDOWN;
    EXPECT_EQ(send(to(0x0a010021, 4)), EHOSTDOWN);
    EXPECT_EQ(rtr_holds, 0u);
    // Without a packet: a route, or a hold with an empty queue and its clone.
    answer_err = 0;
    uint8_t key[4] = {10, 1, 0, 0x22};
    EXPECT_EQ(rtr_resolve(res, key, 24, 0), nullptr);
    rt* clone = rtr_resolve(res, key, 32, 0);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->rt_type, RTTYPE_CLONE);
    EXPECT_EQ(reinterpret_cast<rnh_hold*>(clone->rt_nh)->rnhh_count, 0);
    rt_delete(t_, via);
}

// Outside traffic to a resolve prefix cannot make holds and clones without end.
TEST_F(Resolve, HoldsAreBounded) {
    ASSERT_NE(subnet(1, 5), nullptr);
    auto k = key4(0x0a000000);
    rt* big = rtr_add(t_, 8, k.data(), RTTYPE_IFDEST, units[1]->ifl_index, RNHF_TRANSIT, nullptr,
                      rtr_params(32, 0, 5), resolver, this);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->rt_nh->rnh_flags & RNHF_TRANSIT, 0);  // never a transit next hop
    for (u_int i = 0; i < RTR_MAX_HOLDS; i++) ASSERT_EQ(send(to(0x0a200000 + i, 1)), 0);
    EXPECT_EQ(rtr_holds, RTR_MAX_HOLDS);
    uint32_t dropped = rtr_hold_discard;
    EXPECT_EQ(send(to(0x0a300000, 1)), ENOMEM);
    EXPECT_EQ(rtr_hold_discard, dropped + 1);
    EXPECT_EQ(find(0x0a300000, 32, RTTYPE_CLONE), nullptr);
    set_uptime(200);
    rtr_do_timeout();
    EXPECT_EQ(rtr_holds, 0u);
    rtr_delete(t_, big);
}

TEST_F(Resolve, RouteRequestsMakeResolveNextHops) {
    rtr_param_rec p = {rtr_params(32, 1, 5), resolver, this};
    auto k = key4(0x0c000000);
    rt_req q = {};
    q.op = RTM_OP_ADD;
    q.keylen = 16;
    q.key = k.data();
    q.type = RTTYPE_USER;
    q.nhtype = RNH_RESOLVE;
    q.extra = 2;
    q.member = &p;
    rt* r = nullptr;
    ASSERT_EQ(rt_request(t_, q, &r), 0);
    EXPECT_EQ(r->rt_nh->rnh_type, RNH_RESOLVE);
    EXPECT_EQ(r->rt_nh->rnh_flags, RNHF_NOREF_FREE);
    q.extra = 3;
    EXPECT_EQ(rt_request(t_, q, &r), EINVAL);
    q.extra = 2;
    q.keylen = 32;
    EXPECT_EQ(rt_request(t_, q, &r), EINVAL);
    q.keylen = 16;
    p.word = rtr_params(RTR_MAX_KEYBYTES * 8 + 1, 1, 5);  // clone keys longer than any table's
    EXPECT_EQ(rt_request(t_, q, &r), EINVAL);
    p.word = rtr_params(32, 1, 5);
    // Deleting the route tells its resolver.
    calls.clear();
    q.op = RTM_OP_DELETE;
    q.keylen = 16;
    ASSERT_EQ(rt_request(t_, q, &r), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].keylen, 0u);
}

}  // namespace
}  // namespace rk::rtt
