// The router's own group memberships, IGMP and multicast-route next hops over a real IPv4
// table 0 and units whose families record what they send and what they ask of the link
// filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "net_world.h"
#include "tc_fixed.h"
#include "i386/intr/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "kern/time/callout.h"
#include "net/if/if.h"
#include "net/if/iflist.h"
#include "net/route/route_table.h"
#include "netinet/arp/arp_timer.h"
#include "netinet/mcast/igmp.h"
#include "netinet/ip/in_cksum.h"
#include "netinet/mcast/in_mgroup.h"
#include "netinet/ip/in_rttable.h"
#include "netinet/ip/ip.h"
#include "netinet/ip/ip_input_impl.h"
#include "netinet/mcast/ip_mnh.h"
#include "netinet/ip/ip_var.h"
#include "netinet/raw/raw_ip.h"

namespace rk {
namespace {

constexpr int NUNITS = 40;

struct Sent {
    u_int unit;
    std::vector<uint8_t> bytes;
};
std::vector<Sent> sent;
struct FilterCall {
    u_int unit;
    int op;
    u_int len;
    uint32_t prefix;
};
std::vector<FilterCall> filter_calls;
int filter_error;

int rec_moutput(iff* f, mbuf* m) {
    std::vector<uint8_t> b;
    for (mbuf* x = m; x != nullptr; x = x->m_next)
        b.insert(b.end(), mtod<uint8_t*>(x), mtod<uint8_t*>(x) + x->m_len);
    sent.push_back({f->iff_ifl->ifl_index, b});
    m_freem(m);
    return 0;
}

int rec_mfilter(iff* f, int op, u_int len, const uint8_t* p) {
    if (filter_error != 0) return filter_error;
    uint32_t v = 0;
    memcpy(&v, p, (len + 7) / 8);
    filter_calls.push_back({f->iff_ifl->ifl_index, op, len, v});
    return 0;
}

const iff_procs rec_procs = {nullptr, nullptr, nullptr, rec_moutput, nullptr, nullptr, nullptr, rec_mfilter, nullptr};

ifd dev;
ifl* units[NUNITS];
iff* fams[NUNITS];
ifl* bare;  // a unit without an IPv4 family
rtb* table0;
uint32_t next_random;
uint32_t fixed_random() { return next_random; }

// The uptime in tenths of a second (the clock stands still in between).
void set_tenths(uint32_t t) { testing::tc_fixed_set_uptime({static_cast<time_t>(t / 10), static_cast<suseconds_t>(t % 10) * 100000 + 1}); }

uint32_t a4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return htonl(uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d);
}
const uint32_t G1 = a4(239, 1, 1, 1);
const uint32_t G2 = a4(239, 1, 1, 2);

void world() {
    static bool done;
    if (done) return;
    done = true;
    host::net_tables_setup();
    static std::vector<uint32_t> wheel;
    ncallout = 64;
    wheel.assign(callout_tables_layout(0) / sizeof(uint32_t) + 1, 0);
    callout_tables_layout(reinterpret_cast<vm_offset_t>(wheel.data()));
    callout_tables_setup();
    set_tenths(10000);
    ASSERT_EQ(ip_init_table0(&table0), 0);
    igmp_init();
    rip_init();
    igmp_random = fixed_random;
    strlcpy(dev.ifd_name, "fe0", sizeof dev.ifd_name);
    ASSERT_EQ(ifd_attach(&dev), 0);
    for (int i = 0; i <= NUNITS; i++) {
        auto* l = static_cast<ifl*>(malloc(sizeof(ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
        l->ifl_unit = static_cast<uint16_t>(i);
        ASSERT_EQ(ifl_attach(&dev, l), 0);
        if (i == NUNITS) {
            bare = l;
            break;
        }
        units[i] = l;
        fams[i] = static_cast<iff*>(malloc(sizeof(iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
        fams[i]->iff_af = AF_INET;
        fams[i]->iff_rtbid = 0;
        fams[i]->iff_mtu = i == 2 ? 4470 : 1500;
        fams[i]->iff_procs_ = &rec_procs;
        ASSERT_EQ(iff_attach(units[i], fams[i]), 0);
    }
}

uint16_t idx(int i) { return units[i]->ifl_index; }

// An IGMP message from src to dst arriving on unit i.
mbuf* igmp_msg(int i, uint32_t src, uint32_t dst, uint8_t type, uint8_t code, uint32_t group, bool good_sum = true) {
    uint8_t b[28] = {};
    auto* h = reinterpret_cast<ip*>(b);
    h->ip_vhl = ip_mkvhl(20);
    h->ip_len = htons(28);
    h->ip_ttl = 1;
    h->ip_p = IPPROTO_IGMP;
    h->ip_src.s_addr = src;
    h->ip_dst.s_addr = dst;
    auto* g = reinterpret_cast<igmp*>(b + 20);
    g->igmp_type = type;
    g->igmp_code = code;
    g->igmp_group = group;
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    memcpy(m->m_data, b, sizeof b);
    m->m_len = m->m_pkthdr.len = sizeof b;
    m->m_pkthdr.rcv_ifl = idx(i);
    g = reinterpret_cast<igmp*>(mtod<uint8_t*>(m) + 20);
    g->igmp_cksum = in_checksum(m, 8, 20, 0);
    if (!good_sum) g->igmp_cksum ^= 0x100;
    return m;
}

class MGroup : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        spl0();
        sent.clear();
        filter_calls.clear();
        filter_error = 0;
        next_random = 0;
        igmpstat = {};
        members_ = in_grentry_count();
        mbufs0_ = host::mbufs_in_use();
    }
    void TearDown() override {
        while (mbuf* m = ifq_dequeue(&splnet_Q)) m_freem(m);
        EXPECT_EQ(in_grentry_count(), members_);
        EXPECT_EQ(in_ifmulti_active, nullptr);
        EXPECT_EQ(host::mbufs_in_use(), mbufs0_) << "mbufs leaked";
    }
    static rt* group_route(uint32_t g) {
        rt* r = nullptr;
        return in_getgroup(table0, 4, 32, reinterpret_cast<const uint8_t*>(&g), &r) == 0 ? r : nullptr;
    }
    // The IGMP messages sent on unit i, as (type, group, destination).
    struct Msg {
        uint8_t type;
        uint32_t group;
        uint32_t dst;
    };
    static std::vector<Msg> messages() {
        std::vector<Msg> v;
        for (const Sent& s : sent) {
            const auto* h = reinterpret_cast<const ip*>(s.bytes.data());
            const auto* g = reinterpret_cast<const igmp*>(s.bytes.data() + 24);
            v.push_back({g->igmp_type, g->igmp_group, h->ip_dst.s_addr});
        }
        return v;
    }
    // Moves the clock past every pending report of the record and runs the timer.
    static void expire(in_ifmulti* r) {
        uint32_t last = 0;
        for (in_grentry* m = r->im_pending; m != nullptr; m = m->ge_next) last = std::max(last, m->ge_time);
        set_tenths(std::max(last, arp_time()) + 1);
        igmp_timeout(nullptr);
    }
    int members_ = 0, mbufs0_ = 0;
};

TEST_F(MGroup, JoinsRefusedLeaveNothingBehind) {
    in_grentry* m = nullptr;
    struct Case {
        uint32_t group;
        uint16_t unit;
        int err;
    } const cases[] = {
        {a4(224, 0, 0, 1), idx(0), EADDRINUSE},
        {a4(10, 0, 0, 1), idx(0), EADDRNOTAVAIL},
        {a4(240, 0, 0, 1), idx(0), EADDRNOTAVAIL},
        {G1, bare->ifl_index, EDESTADDRREQ},
        {G1, 0xfff0, EDESTADDRREQ},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(in_addgroup(c.group, c.unit, &m), c.err) << std::hex << ntohl(c.group);
        EXPECT_EQ(m, nullptr);
    }
    // A table that does not exist.
    fams[5]->iff_rtbid = 0x7ff0;
    EXPECT_EQ(in_addgroup(G1, idx(5), &m), ENOENT);
    fams[5]->iff_rtbid = 0;
    // The link filter refuses: no route, no record, no member, no report.
    filter_error = ENOSPC;
    EXPECT_EQ(in_addgroup(G1, idx(0), &m), ENOSPC);
    EXPECT_EQ(group_route(G1), nullptr);
    EXPECT_EQ(in_ifmulti_lookup(idx(0)), nullptr);
    EXPECT_TRUE(sent.empty());
}

TEST_F(MGroup, MembersAreSharedAndTheLastLeaveRemovesTheGroup) {
    in_grentry *a, *b, *c;
    ASSERT_EQ(in_addgroup(G1, idx(0), &a), 0);
    ASSERT_EQ(in_addgroup(G1, idx(0), &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->ge_refs, 2);
    ASSERT_EQ(filter_calls.size(), 1u);  // one filter call for both
    EXPECT_EQ(filter_calls[0].op, 1);
    EXPECT_EQ(filter_calls[0].len, 32u);
    EXPECT_EQ(filter_calls[0].prefix, G1);
    ASSERT_EQ(in_addgroup(G1, idx(1), &c), 0);
    EXPECT_NE(c, a);
    rt* r = group_route(G1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rt_type, RTTYPE_CLONE);
    EXPECT_EQ(r->rt_nh->rnh_type, RNH_MGROUP);
    EXPECT_EQ(in_findgroup(G1, idx(1)), c);
    in_remgroup(a);  // only a reference
    EXPECT_EQ(in_findgroup(G1, idx(0)), a);
    EXPECT_EQ(filter_calls.size(), 2u);
    in_remgroup(a);
    EXPECT_EQ(in_findgroup(G1, idx(0)), nullptr);
    EXPECT_EQ(in_ifmulti_lookup(idx(0)), nullptr);
    EXPECT_EQ(group_route(G1), r);
    in_remgroup(c);
    EXPECT_EQ(group_route(G1), nullptr);
    EXPECT_EQ(in_ifmulti_lookup(idx(1)), nullptr);
    EXPECT_EQ(filter_calls.back().op, 3);
}

TEST_F(MGroup, MemberTreeAgainstASetInRandomOrder) {
    std::mt19937 rng(7);
    for (int round = 0; round < 4; round++) {
        std::vector<int> order(NUNITS);
        for (int i = 0; i < NUNITS; i++) order[static_cast<size_t>(i)] = i;
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<in_grentry*> mem(NUNITS, nullptr);
        std::vector<bool> in(NUNITS, false);
        auto check = [&] {
            for (int i = 0; i < NUNITS; i++)
                ASSERT_EQ(in_findgroup(G2, idx(i)), in[static_cast<size_t>(i)] ? mem[static_cast<size_t>(i)] : nullptr)
                    << "round " << round << " unit " << i;
        };
        for (int i : order) {
            ASSERT_EQ(in_addgroup(G2, idx(i), &mem[static_cast<size_t>(i)]), 0);
            in[static_cast<size_t>(i)] = true;
            check();
        }
        std::shuffle(order.begin(), order.end(), rng);
        for (int i : order) {
            in_remgroup(mem[static_cast<size_t>(i)]);
            in[static_cast<size_t>(i)] = false;
            check();
        }
        EXPECT_EQ(group_route(G2), nullptr);
    }
}

TEST_F(MGroup, GetGroupFindsGroupRoutesOnly) {
    in_grentry *a, *b;
    ASSERT_EQ(in_addgroup(G2, idx(0), &a), 0);
    ASSERT_EQ(in_addgroup(G1, idx(0), &b), 0);
    rt* r = nullptr;
    ASSERT_EQ(in_getgroup(table0, 5, 0, nullptr, &r), 0);
    EXPECT_EQ(r->rt_key[0], G1);  // the first group route, past 224/4 and 224.0.0.1
    ASSERT_EQ(in_getgroup(table0, 5, 32, reinterpret_cast<const uint8_t*>(&G1), &r), 0);
    EXPECT_EQ(r->rt_key[0], G2);
    EXPECT_EQ(in_getgroup(table0, 5, 32, reinterpret_cast<const uint8_t*>(&G2), &r), ENOENT);
    EXPECT_EQ(in_getgroup(table0, 4, 24, reinterpret_cast<const uint8_t*>(&G2), &r), EINVAL);
    EXPECT_EQ(in_getgroup(table0, 5, 8, reinterpret_cast<const uint8_t*>(&G2), &r), EINVAL);
    uint32_t other = a4(239, 9, 9, 9);
    EXPECT_EQ(in_getgroup(table0, 4, 32, reinterpret_cast<const uint8_t*>(&other), &r), ENOENT);
    in_remgroup(a);
    in_remgroup(b);
}

TEST_F(MGroup, GroupOutputDeliversOnlyFromMemberUnitsAndFollowsItsDelegate) {
    in_grentry* a;
    ASSERT_EQ(in_addgroup(G1, idx(0), &a), 0);
    rnh* nh = group_route(G1)->rt_nh;
    mbuf* m = igmp_msg(3, a4(10, 0, 0, 9), G1, IGMP_V2_MEMBERSHIP_REPORT, 0, G1);
    EXPECT_EQ(nh->rnh_output(nh, m, RNH_OUT_FORWARD), EHOSTUNREACH);  // unit 3 is no member
    // A local send goes out of the sender's unit.
    m = igmp_msg(0, 0, G1, IGMP_V2_MEMBERSHIP_REPORT, 0, G1);
    m->m_pkthdr.nh_index = idx(4);
    sent.clear();
    EXPECT_EQ(nh->rnh_output(nh, m, RNH_OUT_LOCAL), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].unit, idx(4));
    // A delegate takes every packet; a multicast-discard one is no delegate.
    rnh* mdiscard = table0->rtb_perm[RTB_PERM_MDISCARD];
    rnh* bcast = table0->rtb_perm[RTB_PERM_MULTICAST];
    EXPECT_EQ(in_mgroup_change(table0, 2, group_route(G1), mdiscard), 1);
    auto* g = reinterpret_cast<in_mgroup_nh*>(nh);
    EXPECT_EQ(g->mg_delegate, nullptr);
    uint32_t refs = bcast->rnh_refcnt;
    EXPECT_EQ(in_mgroup_change(table0, 2, group_route(G1), bcast), 1);
    EXPECT_EQ(g->mg_delegate, bcast);
    EXPECT_EQ(bcast->rnh_refcnt, refs + 1);
    m = igmp_msg(0, 0, G1, IGMP_V2_MEMBERSHIP_REPORT, 0, G1);
    m->m_pkthdr.nh_index = idx(4);
    sent.clear();
    EXPECT_EQ(nh->rnh_output(nh, m, RNH_OUT_LOCAL), 0);  // through the broadcast output
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_FALSE(in_dud_mgroup(nh));
    int queued = splnet_Q.ifq_len;
    in_remgroup(a);
    // The delegate's reference went with the group; the leave's local copy holds one queued.
    EXPECT_EQ(bcast->rnh_refcnt, refs + static_cast<uint32_t>(splnet_Q.ifq_len - queued));
}

TEST_F(MGroup, JoinReportsAtOnceAndAgainWithinTenSeconds) {
    next_random = 57;
    uint32_t before = arp_time();
    in_grentry* a;
    ASSERT_EQ(in_addgroup(G1, idx(0), &a), 0);
    auto msgs = messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, IGMP_V2_MEMBERSHIP_REPORT);
    EXPECT_EQ(msgs[0].group, G1);
    EXPECT_EQ(msgs[0].dst, G1);
    // The packet: 24-byte header with router alert, TTL 1, both checksums sound.
    const std::vector<uint8_t>& b = sent[0].bytes;
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(b[0], 0x46);
    EXPECT_EQ(b[8], 1);
    EXPECT_EQ(b[9], IPPROTO_IGMP);
    EXPECT_EQ(b[20], 0x94);
    EXPECT_EQ(b[21], 0x04);
    EXPECT_EQ(b[25], 0);  // maximum response time
    EXPECT_EQ(ntohs(*reinterpret_cast<const uint16_t*>(&b[2])), 32);
    EXPECT_EQ(ip_sum(b.data(), 24), 0xffff);
    EXPECT_EQ(ip_sum(b.data() + 24, 8), 0xffff);
    EXPECT_EQ(igmpstat.igps_snd_reports, 1u);
    // A local copy went to the IP queue.
    EXPECT_EQ(splnet_Q.ifq_len, 1);
    in_ifmulti* r = in_ifmulti_lookup(idx(0));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->im_pending, a);
    EXPECT_GE(a->ge_time, before + 57);
    EXPECT_LE(a->ge_time, arp_time() + 57);
    EXPECT_EQ(in_ifmulti_active, r);
    EXPECT_NE(igmp_next_time, 0u);
    expire(r);
    msgs = messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].type, IGMP_V2_MEMBERSHIP_REPORT);
    EXPECT_EQ(r->im_pending, nullptr);
    EXPECT_EQ(r->im_idle, 1);
    EXPECT_EQ(in_ifmulti_active, nullptr);
    EXPECT_EQ(igmp_next_time, 0u);
    // Nobody else reported: the leave goes to all routers.
    in_remgroup(a);
    msgs = messages();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[2].type, IGMP_V2_LEAVE_GROUP);
    EXPECT_EQ(msgs[2].dst, a4(224, 0, 0, 2));
}

TEST_F(MGroup, VersionOneQuerySwitchesReportsToVersionOne) {
    in_grentry* a;
    ASSERT_EQ(in_addgroup(G1, idx(0), &a), 0);
    in_ifmulti* r = in_ifmulti_lookup(idx(0));
    expire(r);
    sent.clear();
    next_random = 1234;
    uint32_t now = arp_time();
    // Not to all-hosts: invalid.
    igmp_input(igmp_msg(0, a4(10, 0, 0, 9), G1, IGMP_MEMBERSHIP_QUERY, 0, 0), 20);
    EXPECT_EQ(igmpstat.igps_rcv_badqueries, 1u);
    EXPECT_EQ(r->im_v1until, 0u);
    igmp_input(igmp_msg(0, a4(10, 0, 0, 9), a4(224, 0, 0, 1), IGMP_MEMBERSHIP_QUERY, 0, 0), 20);
    EXPECT_EQ(igmpstat.igps_rcv_queries, 2u);
    EXPECT_GE(r->im_v1until, now + IGMP_V1_QUERIER_PRESENT);
    ASSERT_EQ(r->im_pending, a);
    EXPECT_LE(a->ge_time, arp_time() + IGMP_V1_MAX_RESPONSE);  // within 10 s
    EXPECT_GE(a->ge_time, now + IGMP_V1_MAX_RESPONSE - 1234 % IGMP_V1_MAX_RESPONSE);
    expire(r);
    auto msgs = messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, IGMP_V1_MEMBERSHIP_REPORT);
    // While the version-1 querier is assumed present, a leave says nothing.
    in_remgroup(a);
    EXPECT_EQ(messages().size(), 1u);
}

TEST_F(MGroup, GroupQueryThenAnotherHostsReportSuppressesOurs) {
    in_grentry* a;
    ASSERT_EQ(in_addgroup(G1, idx(0), &a), 0);
    in_ifmulti* r = in_ifmulti_lookup(idx(0));
    expire(r);
    sent.clear();
    next_random = 3;
    uint32_t now = arp_time();
    igmp_input(igmp_msg(0, a4(10, 0, 0, 9), G1, IGMP_MEMBERSHIP_QUERY, 5, G1), 20);
    ASSERT_EQ(r->im_pending, a);
    EXPECT_GE(a->ge_time, now + 1);
    EXPECT_LE(a->ge_time, arp_time() + 5);
    igmp_input(igmp_msg(0, a4(10, 0, 0, 9), G1, IGMP_V2_MEMBERSHIP_REPORT, 0, G1), 20);
    EXPECT_EQ(igmpstat.igps_rcv_reports, 1u);
    EXPECT_EQ(igmpstat.igps_rcv_ourreports, 1u);
    EXPECT_EQ(r->im_pending, nullptr);
    EXPECT_EQ(a->ge_reported, 1);
    EXPECT_EQ(in_ifmulti_active, nullptr);
    in_remgroup(a);
    EXPECT_TRUE(sent.empty());  // neither report nor leave
}

TEST_F(MGroup, BadMessagesAreCounted) {
    in_grentry* a;
    ASSERT_EQ(in_addgroup(G1, idx(0), &a), 0);
    in_ifmulti* r = in_ifmulti_lookup(idx(0));
    expire(r);
    sent.clear();
    igmp_input(igmp_msg(0, a4(10, 0, 0, 9), G1, IGMP_MEMBERSHIP_QUERY, 5, G1, false), 20);
    EXPECT_EQ(igmpstat.igps_rcv_badsum, 1u);
    igmp_input(igmp_msg(0, a4(10, 0, 0, 9), G1, IGMP_MEMBERSHIP_QUERY, 5, a4(10, 0, 0, 1)), 20);
    EXPECT_EQ(igmpstat.igps_rcv_badqueries, 1u);
    igmp_input(igmp_msg(0, a4(10, 0, 0, 9), G1, IGMP_V2_MEMBERSHIP_REPORT, 0, a4(10, 0, 0, 1)), 20);
    EXPECT_EQ(igmpstat.igps_rcv_badreports, 1u);
    mbuf* m = igmp_msg(0, a4(10, 0, 0, 9), G1, IGMP_MEMBERSHIP_QUERY, 5, G1);
    mtod<ip*>(m)->ip_len = htons(27);
    igmp_input(m, 20);
    EXPECT_EQ(igmpstat.igps_rcv_tooshort, 1u);
    m = igmp_msg(0, a4(10, 0, 0, 9), G1, IGMP_MEMBERSHIP_QUERY, 5, G1);
    mtod<ip*>(m)->ip_len = htons(200);  // beyond the packet
    igmp_input(m, 20);
    EXPECT_EQ(igmpstat.igps_rcv_tooshort, 2u);
    EXPECT_EQ(igmpstat.igps_rcv_total, 5u);
    EXPECT_EQ(r->im_pending, nullptr);
    in_remgroup(a);
}

TEST_F(MGroup, UnitsWithMulticastUsersSendNoReports) {
    rtb* t = table0;
    ASSERT_EQ(ip_ifmulticast(t, fams[6], 1), 0);
    ASSERT_EQ(filter_calls.size(), 1u);
    EXPECT_EQ(filter_calls[0].len, 4u);
    EXPECT_EQ(filter_calls[0].prefix & 0xff, 224u);
    ASSERT_EQ(ip_ifmulticast(t, fams[6], 1), 0);  // counted, no second call
    EXPECT_EQ(filter_calls.size(), 1u);
    in_grentry* a;
    ASSERT_EQ(in_addgroup(G1, idx(6), &a), 0);
    EXPECT_TRUE(sent.empty());
    in_ifmulti* r = in_ifmulti_lookup(idx(6));
    EXPECT_EQ(r->im_idle, 1);
    igmp_input(igmp_msg(6, a4(10, 0, 0, 9), a4(224, 0, 0, 1), IGMP_MEMBERSHIP_QUERY, 0, 0), 20);
    EXPECT_EQ(ip_ifmulticast(t, fams[6], 3), 0);
    EXPECT_EQ(ip_ifmulticast(t, fams[6], 3), 0);  // the last user: reports resume at once
    EXPECT_EQ(filter_calls.back().op, 3);
    auto msgs = messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, IGMP_V2_MEMBERSHIP_REPORT);
    ASSERT_EQ(ip_ifmulticast(t, fams[6], 1), 0);  // and stop again
    EXPECT_EQ(r->im_pending, nullptr);
    sent.clear();
    in_remgroup(a);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(ip_ifmulticast(t, fams[6], 3), 0);
}

TEST_F(MGroup, MembersAreBoundedInTotal) {
    std::vector<in_grentry*> v;
    int err = 0;
    for (int i = 0; err == 0; i++) {
        in_grentry* m = nullptr;
        err = in_addgroup(htonl(0xe8000000u + static_cast<uint32_t>(i)), idx(i % NUNITS), &m);
        if (err == 0) v.push_back(m);
        ASSERT_LE(i, IN_MAX_GROUP_MEMBERS);
    }
    EXPECT_EQ(err, ENOBUFS);
    EXPECT_EQ(in_grentry_count(), IN_MAX_GROUP_MEMBERS);
    for (in_ifmulti* r = in_ifmulti_active; r != nullptr; r = in_ifmulti_active) expire(r);
    for (in_grentry* m : v) in_remgroup(m);
}

// ---- Multicast-route next hops.

// A list as a route request makes it for a multicast route: in the tree the next hop gives
// it back to.
iflist* list_of(const std::vector<uint16_t>& v) {
    mbuf* m = m_get(M_DONTWAIT, MT_DATA);
    memcpy(mtod<uint8_t*>(m), v.data(), v.size() * 2);
    m->m_len = static_cast<int>(v.size() * 2);
    iflist* l = nullptr;
    EXPECT_EQ(iflt_find(m, static_cast<u_int>(v.size() * 2), 0, IP_MNH_IFLIST_TREE, &l), 0);
    m_freem(m);
    return l;
}

mbuf* udp_to(uint32_t dst, uint8_t ttl, u_int in_unit) {
    uint8_t b[28] = {};
    auto* h = reinterpret_cast<ip*>(b);
    h->ip_vhl = ip_mkvhl(20);
    h->ip_len = htons(28);
    h->ip_ttl = ttl;
    h->ip_p = IPPROTO_UDP;
    h->ip_dst.s_addr = dst;
    h->ip_sum = htons(static_cast<uint16_t>(~ip_sum(b, 20)));
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    memcpy(m->m_data, b, sizeof b);
    m->m_len = m->m_pkthdr.len = sizeof b;
    m->m_pkthdr.rcv_ifl = static_cast<uint16_t>(in_unit);
    return m;
}

TEST_F(MGroup, MulticastRouteNextHopsCopyToEachUnitAndLocally) {
    iflist* l = list_of({0, idx(2), idx(1), bare->ifl_index});
    rnh *nh, *again;
    ASSERT_EQ(in_nhrequest(table0, nullptr, RNH_MROUTE, 0, nullptr, 0, 0, 0, l, nullptr, &nh), 0);
    ASSERT_EQ(in_nhrequest(table0, nullptr, RNH_MROUTE, 0, nullptr, 0, 0, 0, l, nullptr, &again), 0);
    EXPECT_EQ(nh, again);
    iflt_free(l, IP_MNH_IFLIST_TREE);  // the next hop holds its own reference
    EXPECT_EQ(nh->rnh_type, RNH_MROUTE);
    EXPECT_EQ(ip_mnh_minmtu(nh), 1500u);
    rnh* got;
    EXPECT_EQ(ip_mnhrequest(table0, nh->rnh_index, 0, nullptr, &got), 0);
    EXPECT_EQ(got, nh);
    EXPECT_EQ(ip_mnhrequest(table0, table0->rtb_perm[RTB_PERM_LOCAL]->rnh_index, 0, nullptr, &got), EDESTADDRREQ);
    EXPECT_EQ(ip_mnhrequest(table0, 0, 0, nullptr, &got), EINVAL);
    EXPECT_EQ(ip_mnhrequest(table0, 0, 7, l, &got), EINVAL);
    // A local send: one copy per unit with a family, in list order, and one local copy.
    EXPECT_EQ(nh->rnh_output(nh, udp_to(G1, 5, 0), RNH_OUT_LOCAL), 0);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].unit, std::min(idx(1), idx(2)));
    EXPECT_EQ(sent[1].unit, std::max(idx(1), idx(2)));
    EXPECT_EQ(splnet_Q.ifq_len, 1);
    // Forwarded with TTL 1: nothing goes out, the local copy still arrives.
    sent.clear();
    int fwd = ipforwarding;
    ipforwarding = 1;
    EXPECT_EQ(nh->rnh_output(nh, udp_to(G1, 1, idx(3)), RNH_OUT_FORWARD), 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(splnet_Q.ifq_len, 2);
    // Forwarded with TTL 9: sent with the TTL decremented.
    EXPECT_EQ(nh->rnh_output(nh, udp_to(G1, 9, idx(3)), RNH_OUT_FORWARD), 0);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes[8], 8);
    ipforwarding = fwd;
    u_int list = l->il_index;
    ip_mnhfree(nh);
    EXPECT_EQ(ift_lookup(&ip_nhmulti_table, list), nullptr);
}

TEST_F(MGroup, MulticastRouteNextHopOfTheRouterAloneOnlyDeliversLocally) {
    iflist* l = list_of({0});
    rnh* nh;
    ASSERT_EQ(ip_mnhrequest(table0, 0, 1, l, &nh), 0);
    iflt_free(l, IP_MNH_IFLIST_TREE);
    EXPECT_EQ(nh->rnh_output(nh, udp_to(G1, 5, 0), RNH_OUT_LOCAL), 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(splnet_Q.ifq_len, 1);
    EXPECT_EQ(ip_mnh_minmtu(nh), 0u);
    ip_mnhfree(nh);
    // Units without a family: the packet is freed (the mbuf check sees it).
    l = list_of({bare->ifl_index});
    ASSERT_EQ(ip_mnhrequest(table0, 0, 1, l, &nh), 0);
    iflt_free(l, IP_MNH_IFLIST_TREE);
    EXPECT_EQ(nh->rnh_output(nh, udp_to(G1, 5, 0), RNH_OUT_LOCAL), 0);
    EXPECT_TRUE(sent.empty());
    ip_mnhfree(nh);
}

}  // namespace
}  // namespace rk
