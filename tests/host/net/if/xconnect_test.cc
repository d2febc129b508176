// Cross-connects of Ethernet units: circuit frames switched through the label family's 16-bit
// routes, translational ARP answered, learned and sent, next hops and link headers; frames
// in, frames out or counted drops, hostile frames never more than a drop.
#include <map>

#include "fake_proto.h"
#include "rt_fixture.h"
#include "kern/time/timetc.h"
#include "net/if/if_ether.h"
#include "net/if/if_request.h"
#include "net/if/if_xconnect.h"

namespace rk {
namespace {

using namespace rtt;
using bytes = std::vector<uint8_t>;

std::map<ifd*, std::vector<mbuf*>> sent;
int devout(ifd* d, mbuf* m) {
    sent[d].push_back(m);
    return 0;
}

bytes contents(mbuf* m) {
    bytes b(static_cast<size_t>(m->m_pkthdr.len));
    m_copydata(m, 0, m->m_pkthdr.len, reinterpret_cast<caddr_t>(b.data()));
    return b;
}

mbuf* packet(const bytes& b) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    m->m_data += 16;  // room a prepend could use
    memcpy(mtod<char*>(m), b.data(), b.size());
    m->m_len = m->m_pkthdr.len = static_cast<int32_t>(b.size());
    return m;
}

const uint8_t DEV_MAC[6] = {0, 0xaa, 0, 0, 0, 1};
const uint8_t PEER_MAC[6] = {0, 0xbb, 0, 0, 0, 2};
constexpr uint32_t LOCAL = 0x0a000001, REMOTE = 0x0a000002;

struct Dev {
    ether_ifd ed{};
    ifd* d() { return &ed.ed_if; }
};

class Xc : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world();
        host::callouts_once();
        rt_table_register(AF_MPLS, tf_table_op);
        rt_table_req q = table_add_req(AF_MPLS, "mpls", 0, 1);
        rtb* t = nullptr;
        ASSERT_EQ(rt_table_request(q, &t), 0);
    }
    void SetUp() override {
        sent.clear();
        for (Dev* x : {&in_, &out_}) {
            static int n;
            snprintf(x->ed.ed_if.ifd_name, sizeof x->ed.ed_if.ifd_name, "xe-%d", n++);
            memcpy(x->ed.ed_lladdr.sdl_data, DEV_MAC, 6);
            ether_ifattach(&x->ed);
            x->ed.ed_if.ifd_procs_.devoutput = devout;
        }
    }
    void TearDown() override {
        for (rt* r : routes_) rt_delete(rt_table_lookup(AF_MPLS, 0), r);
        for (Dev* x : {&in_, &out_}) {
            while (ifl* l = ifl_findnext(x->d(), nullptr)) {
                while (iff* f = l->ifl_families.first()) {
                    if (f->iff_af == AF_CCC || f->iff_af == AF_TCC) {
                        ASSERT_EQ(ether_iffconfig(l, f, RTM_OP_DELETE, &msg(f->iff_af), nullptr, nullptr), 0);
                    } else {
                        iff_detach(f);
                        free(f, M_IFFAMILY);
                    }
                }
                ASSERT_EQ(ether_iflconfig(x->d(), l, RTM_OP_DELETE, nullptr, nullptr), 0);
            }
            ether_ifdetach(&x->ed);
        }
        EXPECT_TRUE(tcc_ether_arp_timeout_list.empty());
        EXPECT_EQ(tcc_ether_arp_nexttime, 0u);
        for (auto& [d, v] : sent)
            for (mbuf* m : v) m_freem(m);
        sent.clear();
        EXPECT_EQ(host::mbufs_in_use(), 0);
    }

    static if_fam_msg& msg(int af, uint32_t flags = 0, const uint8_t* record = nullptr) {
        static if_fam_msg m;
        m = {};
        m.fm_af = static_cast<uint8_t>(af);
        m.fm_flags = flags;
        m.fm_record = record;
        return m;
    }
    // A unit with the encapsulation, tagged with vid when vid >= 0.
    static ifl* unit(Dev& x, uint8_t encaps, int vid = -1, uint16_t unitno = 0) {
        uint8_t link[8] = {0, 0, 0, 0, 0, encaps, 0, 0};
        uint8_t tag[10] = {10, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(vid >> 8), static_cast<uint8_t>(vid)};
        if_unit_msg m = {};
        m.um_unit = unitno;
        m.um_link = link;
        m.um_vlan = vid >= 0 ? tag : nullptr;
        ifl* l = nullptr;
        EXPECT_EQ(ether_iflconfig(x.d(), nullptr, RTM_OP_ADD, &m, &l), 0);
        return l;
    }
    static iff* family(ifl* l, int af, uint32_t flags = 0, const uint8_t* record = nullptr, int* err = nullptr) {
        iff* f = nullptr;
        int e = ether_iffconfig(l, nullptr, RTM_OP_ADD, &msg(af, flags, record), &f, nullptr);
        if (err != nullptr) *err = e;
        return f;
    }
    static iff* label_family(ifl* l) {
        auto* f = static_cast<iff*>(malloc(sizeof(iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
        f->iff_af = AF_MPLS;
        f->iff_rtbid = 0;
        EXPECT_EQ(iff_attach(l, f), 0);
        return f;
    }
    static int nhreq(iff* f, rnh** nh, const uint8_t* rewrite = nullptr, int type = RNH_UNICAST, uint32_t kind = 0) {
        return f->iff_procs_->nhrequest(nullptr, f, type, 0, nullptr, 0, 0, kind, nullptr, rewrite, nh);
    }
    rt* route(u_int key16, rnh* nh) {
        const uint8_t k[2] = {uint8_t(key16 >> 8), uint8_t(key16)};
        rt* r = rt_add(rt_table_lookup(AF_MPLS, 0), 16, k, 0, RTTYPE_USER, 0, 0, nh, nullptr);
        if (r != nullptr) routes_.push_back(r);
        return r;
    }
    std::vector<mbuf*>& out(Dev& x) { return sent[x.d()]; }

    Dev in_, out_;
    std::vector<rt*> routes_;
};

bytes eth(const uint8_t* dst, const uint8_t* src, uint16_t type, size_t payload) {
    bytes b(dst, dst + 6);
    b.insert(b.end(), src, src + 6);
    b.push_back(uint8_t(type >> 8));
    b.push_back(uint8_t(type));
    for (size_t i = 0; i < payload; i++) b.push_back(uint8_t(i * 7));
    return b;
}

TEST_F(Xc, CircuitFramesFollowTheirUnitsRoute) {
    ifl* a = unit(in_, 27);
    ifl* b = unit(out_, 27);
    label_family(a);
    iff* fb = family(b, AF_CCC, 0xffffffff);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->iff_flags & ~uint32_t(IFFF_PRIMARY), XC_FLAGS_SETTABLE);  // the attach may add its own bit
    rnh* nh = nullptr;
    ASSERT_EQ(nhreq(fb, &nh), 0);
    rnh* again = nullptr;
    ASSERT_EQ(nhreq(fb, &again), 0);
    EXPECT_EQ(again, nh);
    // Only the key index << 2 is the unit's route.
    ASSERT_NE(route(a->ifl_index, nh), nullptr);
    EXPECT_EQ(ccc_findnh(a->ifl_index), nullptr);
    ASSERT_NE(route(a->ifl_index << 2, nh), nullptr);
    EXPECT_EQ(ccc_findnh(a->ifl_index), nh);
    EXPECT_EQ(ccc_findnh(b->ifl_index), nullptr);  // no label family there
    EXPECT_EQ(ccc_findnh(0xffff), nullptr);

    struct Case {
        const char* name;
        size_t payload;
        uint16_t in_state, out_state;
        bool out;
        uint32_t xc_counters::*counter;
    };
    const Case cases[] = {
        {"switched whole", 46, 0, 0, true, &xc_counters::ccc_in},
        {"any type, any length", 1500, 0, 0, true, &xc_counters::ccc_in},
        {"output device down", 46, 0, IFDS_ADMINDOWN, false, &xc_counters::ccc_in},
        {"output link down", 46, 0, IFDS_LINKDOWN, false, &xc_counters::ccc_in},
        {"input device state 0x8", 46, 0x8, 0, false, &xc_counters::ccc_down},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        in_.d()->ifd_state = c.in_state;
        out_.d()->ifd_state = c.out_state;
        xc_counters before = xc_stats;
        bytes f = eth(PEER_MAC, DEV_MAC, 0x1234, c.payload);
        mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);  // long frames as a chain
        m->m_len = m->m_pkthdr.len = 0;
        ASSERT_EQ(m_copyback(m, 0, int(f.size()), reinterpret_cast<const char*>(f.data())), 0);
        EXPECT_EQ(ether_input(in_.d(), m), 0);
        EXPECT_EQ(xc_stats.*c.counter, before.*c.counter + 1);
        ASSERT_EQ(out(out_).size(), c.out ? 1u : 0u);
        if (c.out) EXPECT_EQ(contents(out(out_)[0]), f);
        for (mbuf* x : out(out_)) m_freem(x);
        out(out_).clear();
    }
    in_.d()->ifd_state = out_.d()->ifd_state = 0;
    // A second descriptor makes a new next hop that strips the label first.
    uint8_t desc[RNH_REWRITE_LEN] = {2, 9};
    rnh* tagged = nullptr;
    ASSERT_EQ(nhreq(fb, &tagged, desc), 0);
    EXPECT_NE(tagged, nh);  // nh stays referenced by the routes, detached
    EXPECT_EQ(nh->rnh_type, RNH_DISCARD);
    EXPECT_EQ(tagged->rnh_output(tagged, packet({0, 0, 0, 1, 0xde, 0xad}), 0), 0);
    ASSERT_EQ(out(out_).size(), 1u);
    EXPECT_EQ(contents(out(out_)[0]), (bytes{0xde, 0xad}));
    EXPECT_EQ(tagged->rnh_output(tagged, packet({1, 2}), 0), EINVAL);  // shorter than a label
    // Wrong requests.
    rnh* none = nh;
    EXPECT_EQ(nhreq(fb, &none, nullptr, RNH_DISCARD), EINVAL);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(nhreq(fb, &none, nullptr, RNH_UNICAST, 3), EINVAL);
}

TEST_F(Xc, CircuitFramesWithoutRouteOrRecordAreCounted) {
    ifl* a = unit(in_, 42);
    xc_counters before = xc_stats;
    EXPECT_EQ(ether_input(in_.d(), packet(eth(PEER_MAC, DEV_MAC, 0x800, 46))), 0);  // no label family
    label_family(a);
    EXPECT_EQ(ether_input(in_.d(), packet(eth(PEER_MAC, DEV_MAC, 0x800, 46))), 0);  // no route
    EXPECT_EQ(xc_stats.ccc_noroute, before.ccc_noroute + 2);
    mbuf* runt = packet({1, 2, 3});
    EXPECT_EQ(ether_input(in_.d(), runt), 0);
    EXPECT_EQ(xc_stats.ccc_in, before.ccc_in + 2);  // the runt never reached it
    EXPECT_TRUE(sent.empty());
    // Configuration: change keeps the record's own bits, other ops are refused.
    ifl* b = unit(out_, 27);
    iff* f = family(b, AF_CCC, 0x1);
    ASSERT_NE(f, nullptr);
    f->iff_flags |= 0x40000000;
    uint32_t own = f->iff_flags & IFFF_PRIMARY;
    EXPECT_EQ(ether_iffconfig(b, f, RTM_OP_CHANGE, &msg(AF_CCC, 0x8), nullptr, nullptr), 0);
    EXPECT_EQ(f->iff_flags, 0x40000008u | own);
    EXPECT_EQ(ether_iffconfig(b, f, 7, &msg(AF_CCC), nullptr, nullptr), EOPNOTSUPP);
}

// ---------------------------------------------------------------- translational

bytes params(uint32_t remote, uint32_t local, const uint8_t* mac = nullptr, uint8_t len = 24) {
    bytes p(len < 24 ? 24 : len, 0);
    p[0] = len;
    memcpy(&p[8], &remote, 4);
    memcpy(&p[12], &local, 4);
    if (mac != nullptr) memcpy(&p[16], mac, 6);
    return p;
}

struct Arp {
    uint16_t hrd = 1, pro = 0x800;
    uint8_t hln = 6, pln = 4;
    uint16_t op = 1;
    const uint8_t* sha = PEER_MAC;
    uint32_t spa = REMOTE;
    uint32_t tpa = LOCAL;
};
bytes arp_frame(const Arp& a, int vid = -1, size_t cut = 0, size_t pad = 0) {
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    bytes b = eth(bcast, a.sha, vid >= 0 ? 0x8100 : 0x0806, 0);
    if (vid >= 0) b.insert(b.end(), {uint8_t(vid >> 8), uint8_t(vid), 0x08, 0x06});
    auto p16 = [&](uint16_t v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); };
    auto p32 = [&](uint32_t v) {
        p16(uint16_t(v >> 16));
        p16(uint16_t(v));
    };
    p16(a.hrd);
    p16(a.pro);
    b.push_back(a.hln);
    b.push_back(a.pln);
    p16(a.op);
    b.insert(b.end(), a.sha, a.sha + 6);
    p32(a.spa);
    b.insert(b.end(), 6, 0);
    p32(a.tpa);
    b.resize(b.size() - cut + pad, 0);
    return b;
}

TEST_F(Xc, TranslationalArpInput) {
    ifl* l = unit(in_, 45);
    bytes p = params(REMOTE, LOCAL);
    auto* t = reinterpret_cast<tcc_iff*>(family(l, AF_TCC, 0, p.data()));
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->tc_resolved);
    EXPECT_NE(t->tc_nexttime, 0u);
    EXPECT_NE(tcc_ether_arp_nexttime, 0u);

    static const uint8_t GROUP[6] = {1, 0, 0x5e, 0, 0, 1}, OTHER[6] = {0, 0xcc, 0, 0, 0, 3};
    struct Case {
        const char* name;
        Arp a;
        size_t cut, pad;
        bool reply;
        uint32_t xc_counters::*counter;
    };
    const Case cases[] = {
        {"request for the local address", {}, 0, 0, true, &xc_counters::tcc_replies},
        {"padded request", {}, 0, 18, true, &xc_counters::tcc_replies},
        {"another target", {.tpa = LOCAL + 1}, 0, 0, false, &xc_counters::tcc_badarp},
        {"another sender", {.spa = REMOTE + 1}, 0, 0, false, &xc_counters::tcc_badarp},
        {"group sender MAC", {.sha = GROUP}, 0, 0, false, &xc_counters::tcc_badarp},
        {"not Ethernet", {.hrd = 6}, 0, 0, false, &xc_counters::tcc_badarp},
        {"not IPv4", {.pro = 0x86dd}, 0, 0, false, &xc_counters::tcc_badarp},
        {"bad lengths", {.hln = 200, .pln = 0}, 0, 0, false, &xc_counters::tcc_badarp},
        {"unknown operation", {.op = 9}, 0, 0, false, &xc_counters::tcc_badarp},
        {"truncated", {}, 1, 0, false, &xc_counters::tcc_short},
        {"header only", {}, 28, 0, false, &xc_counters::tcc_short},
        {"other sender before learning", {.sha = OTHER}, 0, 0, true, &xc_counters::tcc_replies},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xc_counters before = xc_stats;
        EXPECT_EQ(ether_input(in_.d(), packet(arp_frame(c.a, -1, c.cut, c.pad))), 0);
        EXPECT_EQ(xc_stats.*c.counter, before.*c.counter + 1);
        ASSERT_EQ(out(in_).size(), c.reply ? 1u : 0u);
        if (c.reply) {
            bytes r = contents(out(in_)[0]);
            ASSERT_EQ(r.size(), 42u);
            EXPECT_EQ(bytes(r.begin(), r.begin() + 6), bytes(c.a.sha, c.a.sha + 6));
            EXPECT_EQ(bytes(r.begin() + 6, r.begin() + 12), bytes(DEV_MAC, DEV_MAC + 6));
            Arp want{.op = 2, .sha = DEV_MAC, .spa = LOCAL, .tpa = REMOTE};
            bytes w = arp_frame(want);
            memcpy(&w[32], c.a.sha, 6);
            EXPECT_EQ(bytes(r.begin() + 14, r.end()), bytes(w.begin() + 14, w.end()));
            EXPECT_EQ(out(in_)[0]->m_pkthdr.nh_index, l->ifl_index);
            m_freem(out(in_)[0]);
            out(in_).clear();
        }
    }
    // IPv4 and other frames belong to the forwarding engines.
    xc_counters before = xc_stats;
    EXPECT_EQ(ether_input(in_.d(), packet(eth(DEV_MAC, PEER_MAC, 0x0800, 40))), 0);
    EXPECT_EQ(xc_stats.tcc_notarp, before.tcc_notarp + 1);
    // Short and odd frames handed straight to the input.
    for (const bytes& b : {bytes(13, 0), eth(DEV_MAC, PEER_MAC, 0x8100, 2), eth(DEV_MAC, PEER_MAC, 0x8100, 4)})
        EXPECT_EQ(tcc_ether_input(l, packet(b)), 0);
    EXPECT_EQ(xc_stats.tcc_short, before.tcc_short + 2);
    EXPECT_TRUE(out(in_).empty());

    // A reply from the remote teaches its MAC: the next hop becomes unicast, the list lets go.
    rnh* nh = nullptr;
    ASSERT_EQ(nhreq(&t->tc_iff, &nh), 0);
    EXPECT_EQ(nh->rnh_type, RNH_DISCARD);
    Arp reply{.op = 2, .sha = PEER_MAC, .spa = REMOTE, .tpa = LOCAL};
    EXPECT_EQ(ether_input(in_.d(), packet(arp_frame(reply))), 0);
    EXPECT_TRUE(t->tc_resolved);
    EXPECT_EQ(nh->rnh_type, RNH_UNICAST);
    EXPECT_EQ(t->tc_nexttime, 0u);
    EXPECT_EQ(tcc_ether_arp_nexttime, 0u);
    // Now only the learned MAC is answered.
    EXPECT_EQ(ether_input(in_.d(), packet(arp_frame({.sha = OTHER}))), 0);
    EXPECT_TRUE(out(in_).empty());
    EXPECT_EQ(ether_input(in_.d(), packet(arp_frame({}))), 0);
    EXPECT_EQ(out(in_).size(), 1u);
}

TEST_F(Xc, TranslationalStaticMacAndAnySender) {
    ifl* a = unit(in_, 45);
    ifl* b = unit(out_, 47);
    bytes ps = params(REMOTE, LOCAL, PEER_MAC);
    auto* t = reinterpret_cast<tcc_iff*>(family(a, AF_TCC, 0, ps.data()));
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->tc_resolved);
    EXPECT_EQ(t->tc_nexttime, 0u);  // never listed, never asks
    static const uint8_t OTHER[6] = {0, 0xcc, 0, 0, 0, 3};
    EXPECT_EQ(ether_input(in_.d(), packet(arp_frame({.op = 2, .sha = OTHER}))), 0);
    EXPECT_EQ(memcmp(t->tc_remote_mac, PEER_MAC, 6), 0);
    // Remote 0: any sender is answered, nothing is learned.
    bytes pa = params(0, LOCAL);
    auto* any = reinterpret_cast<tcc_iff*>(family(b, AF_TCC, 0, pa.data()));
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(ether_input(out_.d(), packet(arp_frame({.sha = OTHER, .spa = 0x01020304}))), 0);
    EXPECT_EQ(out(out_).size(), 1u);
    EXPECT_EQ(ether_input(out_.d(), packet(arp_frame({.op = 2, .sha = OTHER}))), 0);
    EXPECT_FALSE(any->tc_resolved);
    // A parameter block too short for its fields is refused, and nothing changes.
    bytes shortp = params(0, 0, nullptr, 21);
    EXPECT_EQ(ether_iffconfig(a, &t->tc_iff, RTM_OP_CHANGE, &msg(AF_TCC, 0, shortp.data()), nullptr, nullptr), EINVAL);
    EXPECT_EQ(t->tc_remote, REMOTE);
}

// Uptime in whole seconds, set by the test and put back after it.
struct Uptime {
    uint32_t saved = timecounter->tc_offset_sec;
    ~Uptime() { timecounter->tc_offset_sec = saved; }
    void set(uint32_t s) { timecounter->tc_offset_sec = s; }
};

TEST_F(Xc, TranslationalRequestsUntilResolved) {
    Uptime up;
    up.set(100);
    ifl* l = unit(in_, 45, 300, 1);  // a tagged unit
    bytes p = params(REMOTE, LOCAL);
    auto* t = reinterpret_cast<tcc_iff*>(family(l, AF_TCC, 0, p.data()));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->tc_nexttime, 105u);
    EXPECT_EQ(tcc_ether_arp_nexttime, 105u);
    // The timer's pass: nothing before the time, then one request and another period.
    up.set(104);
    tcc_ether_arp_do_timeout(nullptr);
    EXPECT_TRUE(out(in_).empty());
    up.set(105);
    tcc_ether_arp_do_timeout(nullptr);
    ASSERT_EQ(out(in_).size(), 1u);
    bytes r = contents(out(in_)[0]);
    ASSERT_EQ(r.size(), 46u);
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    Arp want{.sha = DEV_MAC, .spa = LOCAL, .tpa = REMOTE};
    bytes w = arp_frame(want, 300);
    memcpy(&w[0], bcast, 6);
    EXPECT_EQ(r, w);
    EXPECT_EQ(t->tc_nexttime, 110u);
    EXPECT_EQ(tcc_ether_arp_nexttime, 110u);
    // The link header: 18 bytes on a tagged device, reported as 14 for kind 0.
    rnh* nh = nullptr;
    ASSERT_EQ(nhreq(&t->tc_iff, &nh), 0);
    EXPECT_EQ(nh->rnh_output(nh, packet(bytes(60, 0)), 0), EAFNOSUPPORT);  // header not built
    const uint8_t* h = nullptr;
    EXPECT_EQ(tcc_ether_getrewrite(nh, 0, &h), 14);
    EXPECT_EQ(tcc_ether_getrewrite(nh, 2, &h), 6);
    EXPECT_EQ(tcc_ether_getrewrite(nh, 1, nullptr), 0);
    EXPECT_EQ(tcc_ether_getrewrite(nullptr, 0, &h), EAFNOSUPPORT);
    EXPECT_EQ(nh->rnh_output(nh, packet(bytes(60, 0x45)), 0), 0);
    ASSERT_EQ(out(in_).size(), 2u);
    bytes o = contents(out(in_)[1]);
    EXPECT_EQ(bytes(o.begin(), o.begin() + 18),
              (bytes{0, 0, 0, 0, 0, 0, 0, 0xaa, 0, 0, 0, 1, 0x81, 0x00, 0x01, 0x2c, 0x08, 0x00}));
    EXPECT_EQ(o[18], 0x45);
    EXPECT_EQ(nh->rnh_output(nh, packet(bytes(10, 0)), 0), EINVAL);  // no room for the header
    in_.d()->ifd_state = IFDS_LINKDOWN;
    EXPECT_EQ(nh->rnh_output(nh, packet(bytes(60, 0)), 0), ENETDOWN);
    uint32_t drops = in_.d()->ifd_snd.ifq_drops;
    EXPECT_EQ(tcc_ether_input(l, packet(arp_frame({}, 300))), ENETDOWN);
    EXPECT_EQ(tcc_ether_arp_send(t), ENETDOWN);
    in_.d()->ifd_state = 0;
    in_.d()->ifd_flags |= IFDF_OACTIVE;
    EXPECT_EQ(tcc_ether_arp_send(t), ENOBUFS);
    in_.d()->ifd_flags &= static_cast<uint16_t>(~IFDF_OACTIVE);
    EXPECT_EQ(in_.d()->ifd_snd.ifq_drops, drops + 3);
    EXPECT_EQ(out(in_).size(), 2u);
    // A change back to a static MAC takes the record off the list.
    bytes ps = params(REMOTE, LOCAL, PEER_MAC);
    EXPECT_EQ(ether_iffconfig(l, &t->tc_iff, RTM_OP_CHANGE, &msg(AF_TCC, 0, ps.data()), nullptr, nullptr), 0);
    EXPECT_TRUE(t->tc_resolved);
    EXPECT_EQ(nh->rnh_type, RNH_UNICAST);
    EXPECT_EQ(tcc_ether_arp_nexttime, 0u);
    EXPECT_EQ(ether_input(in_.d(), packet(arp_frame({.op = 2, .sha = DEV_MAC}, 300))), 0);
    EXPECT_EQ(memcmp(t->tc_remote_mac, PEER_MAC, 6), 0);  // static now: not learned over
}

}  // namespace
}  // namespace rk
