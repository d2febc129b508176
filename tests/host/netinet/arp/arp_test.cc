// IPv4 on an Ethernet unit: addresses with their routes and gratuitous request, resolution of
// a neighbour with held packets and timed retries (fake clock), the cache and waiting bounds,
// the rate of the overwrite line, and hostile ARP frames, each only ever a counted drop.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "net_world.h"
#include "host.h"
#include "fake_proto.h"
#include "mbuf_host.h"
#include "tc_fixed.h"
#include "i386/intr/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/linker/linker_set.h"
#include "kern/sysctl/sysctl.h"
#include "net/if/if_ether.h"
#include "net/if/if_request.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netinet/arp/in_ether.h"
#include "netinet/icmp/ip_icmp.h"
#include "netinet/ip/in_rtlookup.h"
#include "netinet/ip/in_rttable.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip.h"
#include "netinet/ip/ip_input_impl.h"
#include "netrtsock/repl/rtsock_ifstate.h"

namespace rk {
SET_DECLARE(sysctl_set);
namespace {

using bytes = std::vector<uint8_t>;

const uint8_t DEV_MAC[6] = {0x02, 0xaa, 0, 0, 0, 1};
const uint8_t PEER_MAC[6] = {0x02, 0xbb, 0, 0, 0, 2};
const uint8_t OTHER_MAC[6] = {0x02, 0xcc, 0, 0, 0, 3};

uint32_t a4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return htonl(uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d);
}

std::vector<mbuf*> sent;
int devout(ifd*, mbuf* m) {
    sent.push_back(m);
    return 0;
}

bytes contents(mbuf* m) {
    bytes b(static_cast<size_t>(m->m_pkthdr.len));
    m_copydata(m, 0, m->m_pkthdr.len, reinterpret_cast<caddr_t>(b.data()));
    return b;
}

// The frames sent since the last call, as bytes.
std::vector<bytes> take_sent() {
    std::vector<bytes> v;
    for (mbuf* m : sent) {
        v.push_back(contents(m));
        m_freem(m);
    }
    sent.clear();
    return v;
}

struct ArpFields {
    uint16_t op;
    const uint8_t* sha;
    uint32_t spa;
    const uint8_t* tha;
    uint32_t tpa;
};

bytes arp_body(const ArpFields& a) {
    bytes b = {0, 1, 0x08, 0, 6, 4, uint8_t(a.op >> 8), uint8_t(a.op)};
    b.resize(28);
    memcpy(&b[8], a.sha, 6);
    memcpy(&b[14], &a.spa, 4);
    if (a.tha != nullptr) memcpy(&b[18], a.tha, 6);
    memcpy(&b[24], &a.tpa, 4);
    return b;
}

bytes frame(const uint8_t* dst, const uint8_t* src, const bytes& body) {
    bytes f(dst, dst + 6);
    f.insert(f.end(), src, src + 6);
    f.push_back(0x08);
    f.push_back(0x06);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

uint32_t get32(const bytes& b, size_t at) {
    uint32_t v;
    memcpy(&v, &b[at], 4);
    return v;
}
bytes mac_at(const bytes& b, size_t at) { return bytes(b.begin() + long(at), b.begin() + long(at) + 6); }
bytes mac(const uint8_t* m) { return bytes(m, m + 6); }

rtb* table0;

void world() {
    static bool done;
    if (done) return;
    done = true;
    host::net_tables_setup();
    host::callouts_once();
    ASSERT_EQ(ip_init_table0(&table0), 0);
}

class Arp : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        spl0();
        testing::tc_fixed_set_uptime({1000, 0});
        base_ = host::mbufs_in_use();
        arp_stats = {};
        strlcpy(ed_.ed_if.ifd_name, "fxp9", sizeof ed_.ed_if.ifd_name);
        memcpy(ed_.ed_lladdr.sdl_data, DEV_MAC, 6);
        ether_ifattach(&ed_);
        ed_.ed_if.ifd_procs_.devoutput = devout;
        uint8_t link[8] = {0, 0, 0, 0, IFL_KIND_ETHER, IFL_ENCAPS_DEFAULT, 0, 0};
        if_unit_msg um = {};
        um.um_link = link;
        ASSERT_EQ(ether_iflconfig(&ed_.ed_if, nullptr, RTM_OP_ADD, &um, &l_), 0);
        if_fam_msg fm = {};
        fm.fm_af = AF_INET;
        fm.fm_rtbid = 0;
        ASSERT_EQ(in_ether_iffconfig(l_, nullptr, RTM_OP_ADD, &fm, &f_, nullptr), 0);
        host::console_take();
    }
    void TearDown() override {
        ASSERT_EQ(in_ether_iffconfig(l_, f_, RTM_OP_DELETE, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(ether_iflconfig(&ed_.ed_if, l_, RTM_OP_DELETE, nullptr, nullptr), 0);
        ether_ifdetach(&ed_);
        take_sent();
        EXPECT_EQ(arp_cache_size, 0);
        EXPECT_EQ(arp_waiting, 0);
        EXPECT_EQ(arp_held_total, 0);
        EXPECT_EQ(arp_list_first(ARP_LIST_AGE), nullptr);
        EXPECT_EQ(arp_list_first(ARP_LIST_RETRY), nullptr);
        EXPECT_EQ(arp_list_first(ARP_LIST_REFRESH), nullptr);
        EXPECT_EQ(host::mbufs_in_use(), base_) << "packets leaked";
        arp_waiting_max = 1024;
        arp_cache_size_threshold = 0;
        host::console_take();
    }

    // An address request; the fourth object is a MAC of mac_bits bits when given.
    int addr_req(int op, uint32_t addr, u_int plen, const uint8_t* own = nullptr, u_int own_bits = 48,
                 ifa** out = nullptr) {
        uint32_t sub = addr & (plen == 0 ? 0 : htonl(~0u << (32 - plen)));
        ifa_fields q = {};
        q.af_plen = static_cast<uint16_t>(plen);
        q.af_key[IFA_KEY_DEST] = {plen, reinterpret_cast<const uint8_t*>(&sub)};
        q.af_key[IFA_KEY_LOCAL] = {32, reinterpret_cast<const uint8_t*>(&addr)};
        if (own != nullptr) q.af_key[IFA_KEY_TUNNEL] = {own_bits, own};
        int err = arp_ifarequest(f_, op, &q);
        if (out != nullptr) *out = q.af_out;
        return err;
    }
    rt* host_route(uint32_t a) { return ip_rtfind(a, RTTYPE_IFHOST, l_->ifl_index, 0, 0, table0); }
    rnh* entry(uint32_t a) {
        rt* r = ip_rtmatch(IP_RTM_IF, a, l_->ifl_index, table0);
        return r != nullptr && r->rt_keylen == 32 && arp_is_entry(r->rt_nh) ? r->rt_nh : nullptr;
    }
    // The route to net/bits through the gateway gw, added as the routing daemon adds it.
    rt* gateway_route(uint32_t net, u_int bits, uint32_t gw) {
        sockaddr_in sin = {sizeof(sockaddr_in), AF_INET, 0, {gw}, {}};
        rt_req q = {};
        q.op = RTM_OP_ADD;
        q.keylen = bits;
        q.key = &net;
        q.type = RTTYPE_USER;
        q.nhtype = RNH_UNICAST;
        q.gw = reinterpret_cast<const uint8_t*>(&sin);
        rt* r = nullptr;
        EXPECT_EQ(rt_request(table0, q, &r), 0);
        return r;
    }
    // An IP packet to dst sent the way a local send would: through the route for dst.
    int send_to(uint32_t dst, uint16_t tag = 0) {
        mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
        m->m_data += 32;
        ip h = {};
        h.ip_vhl = 0x45;
        h.ip_len = htons(28);
        h.ip_id = htons(tag);
        h.ip_ttl = 64;
        h.ip_p = IPPROTO_UDP;
        h.ip_src.s_addr = a4(10, 0, 0, 1);
        h.ip_dst.s_addr = dst;
        memcpy(m->m_data, &h, sizeof h);
        memset(m->m_data + sizeof h, 0, 8);
        m->m_len = m->m_pkthdr.len = 28;
        rt* r = ip_rtmatch(IP_RTM_ODD, dst, 0, table0);
        EXPECT_NE(r, nullptr);
        if (r == nullptr) {
            m_freem(m);
            return ENETUNREACH;
        }
        return r->rt_nh->rnh_output(r->rt_nh, m, RNH_OUT_LOCAL);
    }
    // A frame taken off the wire through the ARP queue.
    void arp_in(const bytes& f) {
        mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
        memcpy(m->m_data, f.data(), f.size());
        m->m_len = m->m_pkthdr.len = static_cast<int32_t>(f.size());
        m->m_pkthdr.rcv_ifl = l_->ifl_index;
        ASSERT_EQ(ifq_enqueue(&arpintrq, m), 0);
        arpintr();
    }
    void reply_from(uint32_t spa, const uint8_t* sha) {
        arp_in(frame(DEV_MAC, sha, arp_body({ARPOP_REPLY, sha, spa, DEV_MAC, a4(10, 0, 0, 1)})));
    }

    ether_ifd ed_{};
    ifl* l_ = nullptr;
    iff* f_ = nullptr;
    int base_ = 0;
};

void set_tenths(uint32_t t) { testing::tc_fixed_set_uptime({static_cast<time_t>(t / 10), static_cast<suseconds_t>(t % 10) * 100000}); }

TEST_F(Arp, AddressBringsItsRoutesAndAGratuitousRequest) {
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 1), 24), 0);
    rt* sub = ip_rtmatch(IP_RTM_IF, a4(10, 0, 0, 77), l_->ifl_index, table0);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->rt_keylen, 24);
    EXPECT_EQ(sub->rt_type, RTTYPE_IFDEST);
    EXPECT_EQ(sub->rt_nh->rnh_type, RNH_RESOLVE);
    struct {
        uint32_t addr;
        uint8_t nhtype;
    } const hosts[] = {{a4(10, 0, 0, 1), RNH_LOCAL}, {a4(10, 0, 0, 255), RNH_BROADCAST}, {a4(10, 0, 0, 0), RNH_RECEIVE}};
    for (const auto& h : hosts) {
        rt* r = host_route(h.addr);
        ASSERT_NE(r, nullptr) << std::hex << ntohl(h.addr);
        EXPECT_EQ(r->rt_nh->rnh_type, h.nhtype);
    }
    auto frames = take_sent();
    ASSERT_EQ(frames.size(), 1u);
    const bytes& g = frames[0];
    ASSERT_EQ(g.size(), 14u + 28u);
    EXPECT_EQ(mac_at(g, 0), mac(ETHER_BCAST));
    EXPECT_EQ(mac_at(g, 6), mac(DEV_MAC));
    EXPECT_EQ(g[12], 0x08);
    EXPECT_EQ(g[13], 0x06);
    EXPECT_EQ(g[21], ARPOP_REQUEST);
    EXPECT_EQ(mac_at(g, 22), mac(DEV_MAC));
    EXPECT_EQ(get32(g, 28), a4(10, 0, 0, 1));
    EXPECT_EQ(get32(g, 38), a4(10, 0, 0, 1));  // gratuitous: target is ourselves

    // A second address shares the subnet; the subnet goes with the last one.
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 2), 24), 0);
    EXPECT_EQ(ip_rtmatch(IP_RTM_IF, a4(10, 0, 0, 77), l_->ifl_index, table0), sub);
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 0, 1), 24), 0);
    EXPECT_EQ(ip_rtmatch(IP_RTM_IF, a4(10, 0, 0, 77), l_->ifl_index, table0), sub);
    EXPECT_EQ(sub->rt_nh->rnh_ifa, f_->iff_addrs.first());
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 0, 2), 24), 0);
    EXPECT_EQ(ip_rtmatch(IP_RTM_IF, a4(10, 0, 0, 77), l_->ifl_index, table0), nullptr);
    for (const auto& h : hosts) EXPECT_EQ(host_route(h.addr), nullptr);
    EXPECT_EQ(f_->iff_addrs.first(), nullptr);

    // A /31 has neither broadcast nor network route.
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 1, 0), 31), 0);
    EXPECT_EQ(host_route(a4(10, 0, 1, 1)), nullptr);
    EXPECT_NE(host_route(a4(10, 0, 1, 0)), nullptr);
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 1, 0), 31), 0);
}

// The fourth object is the address's own MAC: 48 bits, anything else refused as such.
TEST_F(Arp, FourthObjectMustBeAMac) {
    const uint8_t own[8] = {0x02, 0xdd, 0, 0, 0, 9, 0, 0};
    for (u_int bits : {0u, 32u, 47u, 49u, 64u}) {
        EXPECT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 1), 24, own, bits), EINVAL) << bits;
        EXPECT_EQ(f_->iff_addrs.first(), nullptr) << bits;
        EXPECT_EQ(host_route(a4(10, 0, 0, 1)), nullptr) << bits;
    }
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 1), 24, own, 48), 0);
    EXPECT_NE(i802_filter_lookup(&ed_.ed_macfilter, 48, own), nullptr);
    auto frames = take_sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(mac_at(frames[0], 22), mac(own));  // announced with its own MAC
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 0, 1), 24), 0);
    EXPECT_EQ(i802_filter_lookup(&ed_.ed_macfilter, 48, own), nullptr);
}

TEST_F(Arp, RequestForUsIsAnsweredAndTheSenderLearned) {
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 1), 24), 0);
    take_sent();
    arp_in(frame(ETHER_BCAST, PEER_MAC, arp_body({ARPOP_REQUEST, PEER_MAC, a4(10, 0, 0, 5), nullptr, a4(10, 0, 0, 1)})));
    auto frames = take_sent();
    ASSERT_EQ(frames.size(), 1u);
    const bytes& r = frames[0];
    EXPECT_EQ(mac_at(r, 0), mac(PEER_MAC));
    EXPECT_EQ(r[21], ARPOP_REPLY);
    EXPECT_EQ(mac_at(r, 22), mac(DEV_MAC));
    EXPECT_EQ(get32(r, 28), a4(10, 0, 0, 1));
    EXPECT_EQ(mac_at(r, 32), mac(PEER_MAC));
    EXPECT_EQ(get32(r, 38), a4(10, 0, 0, 5));
    rnh* e = entry(a4(10, 0, 0, 5));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rnh_type, RNH_UNICAST);
    EXPECT_EQ(arp_cache_size, 1);
    // A request for someone else's address creates nothing and is not answered.
    arp_in(frame(ETHER_BCAST, OTHER_MAC, arp_body({ARPOP_REQUEST, OTHER_MAC, a4(10, 0, 0, 6), nullptr, a4(10, 0, 0, 9)})));
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(entry(a4(10, 0, 0, 6)), nullptr);
    EXPECT_EQ(arp_stats.not_for_us, 1u);
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 0, 1), 24), 0);
    EXPECT_EQ(arp_cache_size, 0);  // the subnet's entries went with it
}

// A silent neighbour: a request at once, then every 0.6 to 1.0 s while retries last, five
// packets held (the sixth drops the oldest), and everything freed at the end.
TEST_F(Arp, SilentNeighbourIsRetriedThenForgotten) {
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 1), 24), 0);
    take_sent();
    uint32_t now = 10000;
    set_tenths(now);
    uint32_t dropped = arp_held_dropped;
    for (uint16_t i = 0; i < 6; i++) EXPECT_EQ(send_to(a4(10, 0, 0, 9), i), 0);
    EXPECT_EQ(arp_held_dropped, dropped + 1);
    rnh* e = entry(a4(10, 0, 0, 9));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rnh_type, RNH_HOLD);
    EXPECT_EQ(arp_entry_of(e)->ae_hold.ah_count, 5);
    std::vector<uint32_t> asked = {now};
    auto first = take_sent();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(get32(first[0], 38), a4(10, 0, 0, 9));
    EXPECT_EQ(get32(first[0], 28), a4(10, 0, 0, 1));
    while (entry(a4(10, 0, 0, 9)) != nullptr && now < 20000) {
        arp_timed* t = arp_list_first(ARP_LIST_RETRY);
        ASSERT_NE(t, nullptr);
        now = t->at_due;
        set_tenths(now);
        arp_retry_run(now);
        for (auto& f : take_sent()) {
            EXPECT_EQ(get32(f, 38), a4(10, 0, 0, 9));
            asked.push_back(now);
        }
    }
    EXPECT_EQ(entry(a4(10, 0, 0, 9)), nullptr);
    EXPECT_EQ(asked.size(), size_t(1 + arp_maxtries + 1));
    for (size_t i = 1; i < asked.size(); i++) {
        EXPECT_GE(asked[i] - asked[i - 1], 6u) << i;
        EXPECT_LE(asked[i] - asked[i - 1], 10u) << i;
    }
    EXPECT_EQ(arp_held_total, 0);
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 0, 1), 24), 0);
}

TEST_F(Arp, ReplyResolvesAndSendsWhatWasHeld) {
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 1), 24), 0);
    for (uint16_t i = 1; i <= 3; i++) EXPECT_EQ(send_to(a4(10, 0, 0, 9), i), 0);
    take_sent();
    reply_from(a4(10, 0, 0, 9), PEER_MAC);
    auto frames = take_sent();
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(mac_at(frames[i], 0), mac(PEER_MAC));
        EXPECT_EQ(mac_at(frames[i], 6), mac(DEV_MAC));
        EXPECT_EQ(frames[i][12], 0x08);
        EXPECT_EQ(frames[i][13], 0x00);
        EXPECT_EQ(frames[i][14 + 5], i + 1) << "held order kept";
    }
    rnh* e = entry(a4(10, 0, 0, 9));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rnh_type, RNH_UNICAST);
    EXPECT_EQ(arp_entry_of(e)->ae_timed.at_list, ARP_LIST_AGE);
    EXPECT_EQ(arp_waiting, 0);
    EXPECT_EQ(send_to(a4(10, 0, 0, 9), 4), 0);
    EXPECT_EQ(take_sent().size(), 1u);

    // Another MAC for the same address: one line, then quiet for a while.
    uint32_t suppressed = arp_overwritten_suppressed;
    set_tenths(50000);
    reply_from(a4(10, 0, 0, 9), OTHER_MAC);
    EXPECT_NE(host::console_take().find("arp info overwritten"), std::string::npos);
    reply_from(a4(10, 0, 0, 9), PEER_MAC);
    reply_from(a4(10, 0, 0, 9), OTHER_MAC);
    EXPECT_EQ(host::console_take().find("arp info overwritten"), std::string::npos);
    EXPECT_EQ(arp_overwritten_suppressed, suppressed + 2);
    EXPECT_EQ(mac_at(bytes(arp_entry_of(e)->ae_hdr + 2, arp_entry_of(e)->ae_hdr + 8), 0), mac(OTHER_MAC));
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 0, 1), 24), 0);
}

// Waiting entries are bounded; the bound and the cache size follow live entries, so new
// neighbours are learned again once old ones go.
TEST_F(Arp, WaitingEntriesAreBoundedAndLearningResumes) {
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 1), 24), 0);
    arp_waiting_max = 3;
    for (uint8_t h = 10; h < 14; h++) (void)send_to(a4(10, 0, 0, h));
    EXPECT_EQ(arp_waiting, 3);
    EXPECT_EQ(entry(a4(10, 0, 0, 13)), nullptr);
    reply_from(a4(10, 0, 0, 10), PEER_MAC);
    EXPECT_EQ(arp_waiting, 2);
    EXPECT_EQ(arp_cache_size, 3);
    (void)send_to(a4(10, 0, 0, 13));
    EXPECT_NE(entry(a4(10, 0, 0, 13)), nullptr);
    take_sent();

    // Over the cache threshold a request from a new sender is not learned; after entries
    // go it is.
    arp_cache_size_threshold = 2;
    arp_in(frame(ETHER_BCAST, OTHER_MAC, arp_body({ARPOP_REQUEST, OTHER_MAC, a4(10, 0, 0, 50), nullptr, a4(10, 0, 0, 1)})));
    EXPECT_EQ(entry(a4(10, 0, 0, 50)), nullptr);
    EXPECT_EQ(arp_stats.cache_full, 1u);
    for (uint8_t h : {11, 12, 13}) arp_free(arp_entry_of(entry(a4(10, 0, 0, h))), true);
    EXPECT_EQ(arp_cache_size, 1);
    arp_in(frame(ETHER_BCAST, OTHER_MAC, arp_body({ARPOP_REQUEST, OTHER_MAC, a4(10, 0, 0, 50), nullptr, a4(10, 0, 0, 1)})));
    EXPECT_NE(entry(a4(10, 0, 0, 50)), nullptr);
    take_sent();
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 0, 1), 24), 0);
}

// Frames a hostile or broken host may send: each is counted and dropped, nothing learned,
// nothing leaked; a host claiming our address is told ours.
TEST_F(Arp, HostileFramesAreCountedDrops) {
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 1), 24), 0);
    take_sent();
    bytes good = arp_body({ARPOP_REQUEST, PEER_MAC, a4(10, 0, 0, 5), nullptr, a4(10, 0, 0, 1)});
    auto with = [&](size_t at, uint8_t v) {
        bytes b = good;
        b[at] = v;
        return b;
    };
    struct Case {
        const char* name;
        bytes body;
        const uint8_t* src;
        uint32_t arp_stats_t::*counter;
    } cases[] = {
        {"short", bytes(good.begin(), good.begin() + 6), PEER_MAC, &arp_stats_t::too_short},
        {"short addresses", bytes(good.begin(), good.begin() + 20), PEER_MAC, &arp_stats_t::too_short},
        {"hardware type", with(1, 6), PEER_MAC, &arp_stats_t::bad_type},
        {"protocol type", with(2, 0x86), PEER_MAC, &arp_stats_t::bad_type},
        {"operation", with(7, 3), PEER_MAC, &arp_stats_t::bad_op},
        {"hardware length", with(4, 4), PEER_MAC, &arp_stats_t::bad_hlen},
        {"protocol length", with(5, 3), PEER_MAC, &arp_stats_t::bad_plen},
        {"broadcast sender", arp_body({ARPOP_REQUEST, ETHER_BCAST, a4(10, 0, 0, 5), nullptr, a4(10, 0, 0, 1)}),
         PEER_MAC, &arp_stats_t::sender_group},
        {"our MAC as sender", arp_body({ARPOP_REQUEST, DEV_MAC, a4(10, 0, 0, 5), nullptr, a4(10, 0, 0, 1)}),
         PEER_MAC, &arp_stats_t::sender_ours},
        {"sender off the subnet", arp_body({ARPOP_REQUEST, PEER_MAC, a4(192, 168, 1, 5), nullptr, a4(10, 0, 0, 1)}),
         PEER_MAC, &arp_stats_t::no_route},
    };
    for (const Case& c : cases) {
        arp_stats = {};
        arp_in(frame(ETHER_BCAST, c.src, c.body));
        EXPECT_EQ(arp_stats.*c.counter, 1u) << c.name;
        EXPECT_TRUE(take_sent().empty()) << c.name;
        EXPECT_EQ(arp_cache_size, 0) << c.name;
    }
    // Our own address as sender: counted, logged once, answered with our MAC.
    arp_stats = {};
    for (int i = 0; i < 3; i++)
        arp_in(frame(ETHER_BCAST, PEER_MAC, arp_body({ARPOP_REQUEST, PEER_MAC, a4(10, 0, 0, 1), nullptr, a4(10, 0, 0, 1)})));
    EXPECT_EQ(arp_stats.duplicates, 3u);
    std::string log = host::console_take();
    size_t first = log.find("KERN_ARP_DUPLICATE_ADDR");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("KERN_ARP_DUPLICATE_ADDR", first + 1), std::string::npos);
    auto frames = take_sent();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(mac_at(frames[0], 22), mac(DEV_MAC));
    EXPECT_EQ(get32(frames[0], 28), a4(10, 0, 0, 1));
    EXPECT_EQ(arp_cache_size, 0);
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 0, 1), 24), 0);
}

// A route through a neighbour not yet known makes its entry and asks for it.
TEST_F(Arp, RouteThroughANeighbourResolvesIt) {
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 1), 24), 0);
    take_sent();
    uint32_t dst = a4(192, 168, 5, 0);
    sockaddr_in gw = {sizeof(sockaddr_in), AF_INET, 0, {a4(10, 0, 0, 9)}, {}};
    rt_req q = {};
    q.op = RTM_OP_ADD;
    q.keylen = 24;
    q.key = &dst;
    q.type = RTTYPE_USER;
    q.nhtype = RNH_UNICAST;
    q.gw = reinterpret_cast<const uint8_t*>(&gw);
    rt* r = nullptr;
    ASSERT_EQ(rt_request(table0, q, &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rt_nh, entry(a4(10, 0, 0, 9)));
    auto frames = take_sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(get32(frames[0], 38), a4(10, 0, 0, 9));
    rt_delete(table0, r);
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 0, 1), 24), 0);
}

// An ICMP redirect from `sender` to us (192.0.2.10) for datagrams to dst: use gw.
bytes redirect(uint32_t sender, uint32_t dst, uint32_t gw) {
    bytes p(20 + 8 + 28);
    auto* h = reinterpret_cast<ip*>(p.data());
    h->ip_vhl = 0x45;
    h->ip_len = htons(static_cast<uint16_t>(p.size()));
    h->ip_ttl = 64;
    h->ip_p = IPPROTO_ICMP;
    h->ip_src.s_addr = sender;
    h->ip_dst.s_addr = a4(192, 0, 2, 10);
    p[20] = 5;  // redirect
    p[21] = 1;  // for the host
    memcpy(&p[24], &gw, 4);
    auto* q = reinterpret_cast<ip*>(&p[28]);
    q->ip_vhl = 0x45;
    q->ip_len = htons(28);
    q->ip_ttl = 63;
    q->ip_p = IPPROTO_UDP;
    q->ip_src.s_addr = a4(192, 0, 2, 10);
    q->ip_dst.s_addr = dst;
    uint16_t sum = htons(static_cast<uint16_t>(~ip_sum(&p[20], static_cast<int>(p.size()) - 20)));
    memcpy(&p[22], &sum, 2);
    return p;
}

// A redirect is followed only from the gateway the route uses now, for another host, to a
// gateway on the link. The gateway route is added as the routing daemon adds it.
TEST_F(Arp, RedirectFromTheCurrentGatewayIsFollowed) {
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(192, 0, 2, 10), 24), 0);
    rt* via = gateway_route(a4(10, 0, 0, 0), 8, a4(192, 0, 2, 1));
    ASSERT_NE(via, nullptr);
    take_sent();
    const uint32_t far = a4(10, 9, 9, 9), old_gw = a4(192, 0, 2, 1), new_gw = a4(192, 0, 2, 77);
    auto next_gateway = [&](uint32_t dst) {
        rt* r = ip_rtmatch(IP_RTM_ODD, dst, 0, table0);
        const rnh* nh = r != nullptr ? r->rt_nh : nullptr;
        if (nh == nullptr || nh->rnh_gateway == nullptr) return uint32_t(0);
        return reinterpret_cast<const sockaddr_in*>(nh->rnh_gateway)->sin_addr.s_addr;
    };
    struct Case {
        const char* what;
        uint32_t sender, dst, gw;
        uint32_t added;  // host routes the redirect made
        uint32_t via;    // the gateway toward 10.9.9.9 afterwards
    } const cases[] = {
        {"from a host that is not the gateway", a4(192, 0, 2, 5), far, new_gw, 0, old_gw},
        {"for the router itself", old_gw, a4(192, 0, 2, 10), new_gw, 0, old_gw},
        {"to a gateway off the link", old_gw, far, a4(198, 51, 100, 7), 0, old_gw},
        {"from the current gateway", old_gw, far, new_gw, 1, new_gw},
        {"from the former gateway", old_gw, far, a4(192, 0, 2, 78), 0, new_gw},
    };
    for (const Case& c : cases) {
        uint32_t added = redirect_stats.added;
        bytes p = redirect(c.sender, c.dst, c.gw);
        mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
        memcpy(m->m_data, p.data(), p.size());
        m->m_len = m->m_pkthdr.len = static_cast<int32_t>(p.size());
        m->m_pkthdr.rcv_ifl = l_->ifl_index;
        icmp_input(m, 20, IPPROTO_ICMP);
        EXPECT_EQ(redirect_stats.added - added, c.added) << c.what;
        EXPECT_EQ(ntohl(next_gateway(far)), ntohl(c.via)) << c.what;
    }
    rt* host = ip_rtmatch(IP_RTM_ODD, far, 0, table0);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->rt_keylen, 32);
    EXPECT_EQ(host->rt_type, RTTYPE_REDIRECT);
    auto frames = take_sent();
    ASSERT_EQ(frames.size(), 1u) << "a request for the new gateway";
    EXPECT_EQ(get32(frames[0], 38), new_gw);
    // What goes to 10.9.9.9 now leaves through the new gateway.
    EXPECT_EQ(send_to(far), 0);
    arp_in(frame(DEV_MAC, OTHER_MAC, arp_body({ARPOP_REPLY, OTHER_MAC, new_gw, DEV_MAC, a4(192, 0, 2, 10)})));
    frames = take_sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(mac_at(frames[0], 0), mac(OTHER_MAC));
    EXPECT_EQ(get32(frames[0], 14 + 16), far);
    rt_delete(table0, host);
    rt_delete(table0, via);
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(192, 0, 2, 10), 24), 0);
}

// A neighbour first met in an interrupt while replication memory is at its limit: its entry
// goes unreplicated but works (it holds, asks, resolves and sends), and its index comes back.
TEST_F(Arp, NeighbourMetInAnInterruptWithoutReplicationMemory) {
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 1), 24), 0);
    take_sent();
    int32_t limit = M_IFSTATE->ks_limit;
    M_IFSTATE->ks_limit = M_IFSTATE->ks_memuse;
    intr_nesting_level = 1;
    int err = send_to(a4(10, 0, 0, 20), 1);
    intr_nesting_level = 0;
    M_IFSTATE->ks_limit = limit;
    EXPECT_EQ(err, 0);
    rnh* nh = entry(a4(10, 0, 0, 20));
    ASSERT_NE(nh, nullptr);
    EXPECT_EQ(nh->rnh_ifstate, nullptr);
    EXPECT_EQ(nh->rnh_type, RNH_HOLD);
    EXPECT_EQ(take_sent().size(), 1u) << "the request";
    reply_from(a4(10, 0, 0, 20), PEER_MAC);
    EXPECT_EQ(nh->rnh_type, RNH_UNICAST);
    auto frames = take_sent();
    ASSERT_EQ(frames.size(), 1u) << "the held packet";
    EXPECT_EQ(mac_at(frames[0], 0), mac(PEER_MAC));
    u_int index = nh->rnh_index;
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 0, 1), 24), 0);
    static int mark;
    EXPECT_EQ(ift_insert(&rnhtable, &mark, index), 0) << "no client holds the index of an entry it never saw";
    ift_remove(&rnhtable, index);
}

// Family flag bits 0xc mark the subnet's routes unusable (types 10 and 12) and back; set while
// the unit is down they also drop the entries nothing else holds and refresh the rest.
TEST_F(Arp, FamilyStateRetypesTheSubnetAndItsHosts) {
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 1), 24), 0);
    for (uint8_t h : {9, 10}) {
        EXPECT_EQ(send_to(a4(10, 0, 0, h)), 0);
        reply_from(a4(10, 0, 0, h), PEER_MAC);
    }
    // 10.0.0.10 is also a gateway: its entry has a second holder.
    rt* via = gateway_route(a4(192, 168, 0, 0), 16, a4(10, 0, 0, 10));
    ASSERT_NE(via, nullptr);
    take_sent();
    rt* sub = ip_rtmatch(IP_RTM_IF, a4(10, 0, 0, 77), l_->ifl_index, table0);
    ASSERT_NE(sub, nullptr);
    const uint32_t hosts[] = {a4(10, 0, 0, 1), a4(10, 0, 0, 255), a4(10, 0, 0, 0), a4(10, 0, 0, 9), a4(10, 0, 0, 10)};
    auto family_flags = [&](uint32_t flags) {
        if_fam_msg fm = {};
        fm.fm_af = AF_INET;
        fm.fm_flags = flags;
        iff* g = nullptr;
        return in_ether_iffconfig(l_, f_, RTM_OP_CHANGE, &fm, &g, nullptr);
    };
    struct Step {
        uint32_t flags;
        bool unit_down;
        int sub_type, host_type;
        bool lone_entry;  // 10.0.0.9, held by its route alone, is still there
    } const steps[] = {
        {0x8, false, RTTYPE_IFDEST_DOWN, RTTYPE_IFHOST_DOWN, true},
        {0x9, false, RTTYPE_IFDEST_DOWN, RTTYPE_IFHOST_DOWN, true},  // still set: nothing to do
        {0x0, false, RTTYPE_IFDEST, RTTYPE_IFHOST, true},
        {0x0, true, RTTYPE_IFDEST, RTTYPE_IFHOST, true},
        {0x8, true, RTTYPE_IFDEST_DOWN, RTTYPE_IFHOST_DOWN, false},
        {0x0, false, RTTYPE_IFDEST, RTTYPE_IFHOST, false},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        const Step& s = steps[i];
        l_->ifl_flags = static_cast<uint16_t>(s.unit_down ? l_->ifl_flags | IFLF_DOWN1 : l_->ifl_flags & ~IFLF_DOWN1);
        ASSERT_EQ(family_flags(s.flags), 0) << i;
        EXPECT_EQ(sub->rt_type, s.sub_type) << i;
        for (uint32_t h : hosts) {
            rt* r = ip_rtmatch(IP_RTM_IF, h, l_->ifl_index, table0);
            if (h == a4(10, 0, 0, 9) && !s.lone_entry) {
                EXPECT_EQ(entry(h), nullptr) << i;
                continue;
            }
            ASSERT_TRUE(r != nullptr && r->rt_keylen == 32) << i << " " << std::hex << ntohl(h);
            EXPECT_EQ(r->rt_type, s.host_type) << i << " " << std::hex << ntohl(h);
        }
    }
    rnh* shared = entry(a4(10, 0, 0, 10));
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(arp_entry_of(shared)->ae_timed.at_list, ARP_LIST_REFRESH);
    rt_delete(table0, via);
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 0, 1), 24), 0);
}

TEST_F(Arp, FamilyMtuFollowsTheDevice) {
    EXPECT_EQ(f_->iff_mtu, ifd_mtu(&ed_.ed_if) - 14);
    if_fam_msg fm = {};
    fm.fm_af = AF_INET;
    fm.fm_mtu = 63;
    iff* g = nullptr;
    EXPECT_EQ(in_ether_iffconfig(l_, f_, RTM_OP_CHANGE, &fm, &g, nullptr), EINVAL);
    fm.fm_mtu = 100000;
    EXPECT_EQ(in_ether_iffconfig(l_, f_, RTM_OP_CHANGE, &fm, &g, nullptr), 0);
    EXPECT_EQ(f_->iff_mtu, ifd_mtu(&ed_.ed_if) - 14);
    // A smaller device MTU lowers the family's; a larger one leaves it.
    auto device_mtu = [&](uint32_t v) {
        memcpy(ed_.ed_if.ifd_attr + IFDA_MTU, &v, 4);
        (void)f_->iff_procs_->ifchange(f_, IFD_CHANGE_MTU, 0);
    };
    device_mtu(1014);
    EXPECT_EQ(f_->iff_mtu, 1000u);
    device_mtu(9014);
    EXPECT_EQ(f_->iff_mtu, 1000u);
    fm.fm_mtu = 576;
    EXPECT_EQ(in_ether_iffconfig(l_, f_, RTM_OP_CHANGE, &fm, &g, nullptr), 0);
    EXPECT_EQ(f_->iff_mtu, 576u);
    device_mtu(ETHER_MTU_DEFAULT);
}

// Address requests a careless or hostile client may make: each refused, nothing left behind.
TEST_F(Arp, HostileAddressRequests) {
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 1), 24), 0);
    take_sent();
    const uint8_t one[1] = {10};
    uint32_t addr = a4(10, 1, 0, 1), sub = a4(10, 1, 0, 0);
    auto raw = [&](int op, u_int abits, const uint8_t* akey, u_int sbits, const uint8_t* skey, u_int plen) {
        ifa_fields q = {};
        q.af_plen = static_cast<uint16_t>(plen);
        q.af_key[IFA_KEY_LOCAL] = {abits, akey};
        q.af_key[IFA_KEY_DEST] = {sbits, skey};
        return arp_ifarequest(f_, op, &q);
    };
    const auto* ak = reinterpret_cast<const uint8_t*>(&addr);
    const auto* sk = reinterpret_cast<const uint8_t*>(&sub);
    EXPECT_EQ(raw(RTM_OP_ADD, 0, nullptr, 24, sk, 24), EINVAL);
    EXPECT_EQ(raw(RTM_OP_ADD, 8, one, 24, sk, 24), EADDRNOTAVAIL);      // a one-byte address
    EXPECT_EQ(raw(RTM_OP_ADD, 32, ak, 40, sk, 0), EADDRNOTAVAIL);       // a subnet longer than an address
    EXPECT_EQ(raw(RTM_OP_ADD, 32, ak, 32, sk, 0), EADDRNOTAVAIL);       // a host as its own subnet
    EXPECT_EQ(raw(RTM_OP_ADD, 32, ak, 24, sk, 16), EADDRNOTAVAIL);      // prefix and subnet disagree
    EXPECT_EQ(raw(RTM_OP_ADD, 32, ak, 24, nullptr, 24), EDESTADDRREQ);
    EXPECT_EQ(addr_req(RTM_OP_ADD, a4(224, 0, 0, 1), 24), EADDRNOTAVAIL);
    EXPECT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 255), 24), EADDRINUSE);     // our broadcast route
    EXPECT_EQ(addr_req(RTM_OP_ADD, a4(10, 2, 0, 255), 24), EADDRNOTAVAIL);  // a directed broadcast
    EXPECT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 7, 1), 16), EADDRNOTAVAIL);    // would contain 10.0.0.0/24
    EXPECT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 1), 24), EADDRINUSE);
    EXPECT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 0, 7), 24), EINVAL);
    EXPECT_EQ(addr_req(RTM_OP_CHANGE, a4(10, 0, 0, 7), 24), ENOENT);
    EXPECT_EQ(raw(RTM_OP_DELETE, 8, one, 0, nullptr, 0), EINVAL);
    EXPECT_EQ(raw(RTM_OP_GET, 8, one, 8, one, 0), ENOENT);
    EXPECT_EQ(raw(99, 32, ak, 24, sk, 24), EOPNOTSUPP);
    ifa* got = nullptr;
    EXPECT_EQ(addr_req(RTM_OP_GET, a4(10, 0, 0, 1), 24, nullptr, 48, &got), 0);
    EXPECT_EQ(got, f_->iff_addrs.first());
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(arp_cache_size, 0);
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 0, 1), 24), 0);
    EXPECT_EQ(f_->iff_addrs.first(), nullptr);
}

// A link-level gateway carrying mac behind a four-byte name, as the routing daemon sends it.
struct LinkGw {
    uint8_t b[20] = {20, AF_LINK, 0, 0, 6, 4, 6, 0, 'f', 'x', 'p', '9'};
    explicit LinkGw(const uint8_t* mac) { memcpy(b + 12, mac, 6); }
};

// Static entries as the routing daemon makes them: through a route request of an interface
// host route, which the family's rtrequest slot serves.
class ArpStatic : public Arp {
protected:
    int req(int op, uint32_t addr, int nhtype, uint32_t flags, const uint8_t* gw, u_int bits = 32,
            int type = RTTYPE_IFHOST) {
        rt_req q = {};
        q.op = op;
        q.keylen = bits;
        q.key = &addr;
        q.type = type;
        q.nhtype = nhtype;
        q.nhifl = l_->ifl_index;
        q.linkarg = flags;
        q.gw = gw;
        rt* r = nullptr;
        return rt_request(table0, q, &r);
    }
    static bytes hdr_mac(rnh* e) { return bytes(arp_entry_of(e)->ae_hdr + 2, arp_entry_of(e)->ae_hdr + 8); }
};

TEST_F(ArpStatic, PermanentEntriesIgnoreLearningAndPublishedOnesAreAnswered) {
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 1), 24), 0);
    take_sent();
    LinkGw peer(PEER_MAC);
    ASSERT_EQ(req(RTM_OP_ADD, a4(10, 0, 0, 7), RNH_UNICAST, ARPF_PERMANENT, peer.b), 0);
    rnh* e = entry(a4(10, 0, 0, 7));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rnh_type, RNH_UNICAST);
    EXPECT_EQ(arp_entry_of(e)->ae_timed.at_list, ARP_LIST_PERM);
    EXPECT_TRUE(take_sent().empty()) << "a pinned neighbour is not asked for";
    reply_from(a4(10, 0, 0, 7), OTHER_MAC);
    arp_in(frame(ETHER_BCAST, OTHER_MAC, arp_body({ARPOP_REQUEST, OTHER_MAC, a4(10, 0, 0, 7), nullptr, a4(10, 0, 0, 1)})));
    take_sent();
    EXPECT_EQ(hdr_mac(e), mac(PEER_MAC));
    EXPECT_EQ(arp_entry_of(e)->ae_timed.at_list, ARP_LIST_PERM);

    // Published: requests for the address are answered with the entry's MAC.
    LinkGw other(OTHER_MAC);
    ASSERT_EQ(req(RTM_OP_ADD, a4(10, 0, 0, 50), RNH_UNICAST, ARPF_PUBLISHED | ARPF_PERMANENT, other.b), 0);
    arp_in(frame(ETHER_BCAST, PEER_MAC, arp_body({ARPOP_REQUEST, PEER_MAC, a4(10, 0, 0, 5), nullptr, a4(10, 0, 0, 50)})));
    auto frames = take_sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][21], ARPOP_REPLY);
    EXPECT_EQ(mac_at(frames[0], 22), mac(OTHER_MAC));
    EXPECT_EQ(get32(frames[0], 28), a4(10, 0, 0, 50));

    // A change without a MAC that keeps permanence only toggles publishing.
    ASSERT_EQ(req(RTM_OP_CHANGE, a4(10, 0, 0, 7), RNH_UNICAST, ARPF_PUBLISHED | ARPF_PERMANENT, nullptr), 0);
    EXPECT_EQ(entry(a4(10, 0, 0, 7)), e);
    EXPECT_EQ(e->rnh_flags & (ARPF_PUBLISHED | ARPF_PERMANENT), ARPF_PUBLISHED | ARPF_PERMANENT);
    // Dropping permanence without a MAC asks for the neighbour again.
    ASSERT_EQ(req(RTM_OP_CHANGE, a4(10, 0, 0, 7), RNH_UNICAST, 0, nullptr), 0);
    EXPECT_EQ(arp_entry_of(e)->ae_timed.at_list, ARP_LIST_REFRESH);
    frames = take_sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(get32(frames[0], 38), a4(10, 0, 0, 7));
    ASSERT_EQ(req(RTM_OP_DELETE, a4(10, 0, 0, 7), RNH_UNICAST, 0, nullptr), 0);
    ASSERT_EQ(req(RTM_OP_DELETE, a4(10, 0, 0, 50), RNH_UNICAST, 0, nullptr), 0);
    EXPECT_EQ(entry(a4(10, 0, 0, 7)), nullptr);
    EXPECT_EQ(entry(a4(10, 0, 0, 50)), nullptr);
    EXPECT_EQ(arp_cache_size, 1) << "only the asker of the published address is left";
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 0, 1), 24), 0);
}

// A learned entry made permanent keeps its place; a MAC of our own replaces it and goes into
// the device filter; deleting an entry something else still uses turns it back into a
// learned one that asks again.
TEST_F(ArpStatic, ChangesOfKindAndDeletesOfSharedEntries) {
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 1), 24), 0);
    reply_from(a4(10, 0, 0, 9), PEER_MAC);
    take_sent();
    rnh* learned = entry(a4(10, 0, 0, 9));
    ASSERT_NE(learned, nullptr);
    LinkGw other(OTHER_MAC);
    ASSERT_EQ(req(RTM_OP_CHANGE, a4(10, 0, 0, 9), RNH_UNICAST, ARPF_PERMANENT, other.b), 0);
    EXPECT_EQ(entry(a4(10, 0, 0, 9)), learned);
    EXPECT_EQ(hdr_mac(learned), mac(OTHER_MAC));
    EXPECT_EQ(arp_entry_of(learned)->ae_timed.at_list, ARP_LIST_PERM);

    ASSERT_EQ(req(RTM_OP_CHANGE, a4(10, 0, 0, 9), RNH_DISCARD, ARPF_PUBLISHED | ARPF_PERMANENT, other.b), 0);
    rnh* own = entry(a4(10, 0, 0, 9));
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->rnh_type, RNH_DISCARD);
    EXPECT_NE(i802_filter_lookup(&ed_.ed_macfilter, 48, OTHER_MAC), nullptr);
    auto frames = take_sent();
    ASSERT_EQ(frames.size(), 1u) << "an own MAC announces itself";
    EXPECT_EQ(mac_at(frames[0], 22), mac(OTHER_MAC));
    ASSERT_EQ(req(RTM_OP_DELETE, a4(10, 0, 0, 9), RNH_UNICAST, 0, nullptr), 0);
    EXPECT_EQ(i802_filter_lookup(&ed_.ed_macfilter, 48, OTHER_MAC), nullptr);

    LinkGw peer(PEER_MAC);
    ASSERT_EQ(req(RTM_OP_ADD, a4(10, 0, 0, 8), RNH_UNICAST, ARPF_PUBLISHED | ARPF_PERMANENT, peer.b), 0);
    rnh* shared = entry(a4(10, 0, 0, 8));
    ASSERT_NE(shared, nullptr);
    rnh_ref(shared);
    ASSERT_EQ(req(RTM_OP_DELETE, a4(10, 0, 0, 8), RNH_UNICAST, 0, nullptr), 0);
    EXPECT_EQ(entry(a4(10, 0, 0, 8)), shared);
    EXPECT_EQ(shared->rnh_flags & (ARPF_PUBLISHED | ARPF_PERMANENT), 0);
    EXPECT_EQ(arp_entry_of(shared)->ae_timed.at_list, ARP_LIST_REFRESH);
    frames = take_sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(get32(frames[0], 38), a4(10, 0, 0, 8));
    rnh_unref(shared);
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 0, 1), 24), 0);
}

// Requests a careless or hostile daemon may send: each refused, nothing made.
TEST_F(ArpStatic, HostileRequests) {
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 1), 24), 0);
    take_sent();
    LinkGw good(PEER_MAC), inet(PEER_MAC), four(PEER_MAC), named(PEER_MAC), tiny(PEER_MAC), atm(PEER_MAC);
    inet.b[1] = AF_INET;
    four.b[6] = 4;
    named.b[5] = 8;  // the name leaves no room for the MAC
    tiny.b[0] = 13;
    atm.b[4] = 37 + 1;
    struct Case {
        const char* what;
        uint32_t addr;
        int nhtype;
        uint32_t flags;
        const uint8_t* gw;
        u_int bits;
        int op;
        int error;
    } const cases[] = {
        {"published alone", a4(10, 0, 0, 7), RNH_UNICAST, ARPF_PUBLISHED, good.b, 32, RTM_OP_ADD, EINVAL},
        {"own MAC not pinned", a4(10, 0, 0, 7), RNH_DISCARD, ARPF_PERMANENT, good.b, 32, RTM_OP_ADD, EINVAL},
        {"a hold next hop", a4(10, 0, 0, 7), RNH_HOLD, ARPF_PERMANENT, good.b, 32, RTM_OP_ADD, EADDRNOTAVAIL},
        {"a /24", a4(10, 0, 0, 7), RNH_UNICAST, ARPF_PERMANENT, good.b, 24, RTM_OP_ADD, EADDRNOTAVAIL},
        {"an internet gateway", a4(10, 0, 0, 7), RNH_UNICAST, ARPF_PERMANENT, inet.b, 32, RTM_OP_ADD, EADDRNOTAVAIL},
        {"another link type", a4(10, 0, 0, 7), RNH_UNICAST, ARPF_PERMANENT, atm.b, 32, RTM_OP_ADD, EADDRNOTAVAIL},
        {"a four-byte MAC", a4(10, 0, 0, 7), RNH_UNICAST, ARPF_PERMANENT, four.b, 32, RTM_OP_ADD, EINVAL},
        {"a name over the MAC", a4(10, 0, 0, 7), RNH_UNICAST, ARPF_PERMANENT, named.b, 32, RTM_OP_ADD, EINVAL},
        {"a gateway too short", a4(10, 0, 0, 7), RNH_UNICAST, ARPF_PERMANENT, tiny.b, 32, RTM_OP_ADD, EINVAL},
        {"pinned without a MAC", a4(10, 0, 0, 7), RNH_UNICAST, ARPF_PERMANENT, nullptr, 32, RTM_OP_ADD, EDESTADDRREQ},
        {"learned without a MAC", a4(10, 0, 0, 7), RNH_UNICAST, 0, nullptr, 32, RTM_OP_ADD, EDESTADDRREQ},
        {"off every subnet", a4(10, 9, 9, 9), RNH_UNICAST, ARPF_PERMANENT, good.b, 32, RTM_OP_ADD, EADDRNOTAVAIL},
        {"our own address", a4(10, 0, 0, 1), RNH_UNICAST, ARPF_PERMANENT, good.b, 32, RTM_OP_ADD, EADDRNOTAVAIL},
        {"our broadcast", a4(10, 0, 0, 255), RNH_UNICAST, ARPF_PERMANENT, good.b, 32, RTM_OP_ADD, EADDRNOTAVAIL},
        {"delete of nothing", a4(10, 0, 0, 7), RNH_UNICAST, 0, nullptr, 32, RTM_OP_DELETE, EADDRNOTAVAIL},
        {"delete of our address", a4(10, 0, 0, 1), RNH_UNICAST, 0, nullptr, 32, RTM_OP_DELETE, EADDRNOTAVAIL},
        {"op 0", a4(10, 0, 0, 7), RNH_UNICAST, ARPF_PERMANENT, good.b, 32, RTM_OP_NONE, EOPNOTSUPP},
    };
    for (const Case& c : cases) EXPECT_EQ(req(c.op, c.addr, c.nhtype, c.flags, c.gw, c.bits), c.error) << c.what;
    EXPECT_EQ(arp_cache_size, 0);
    EXPECT_TRUE(take_sent().empty());
    EXPECT_NE(host_route(a4(10, 0, 0, 1)), nullptr);
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 0, 1), 24), 0);
}

// The settings and counters as a management program reads them.
TEST_F(Arp, SettingsAndCountersThroughSysctl) {
    static std::once_flag once;
    std::call_once(once, [] { sysctl_register_set(SET_BEGIN(sysctl_set), SET_LIMIT(sysctl_set)); });
    auto read = [](const char* text, void* out, size_t room) {
        int oid[CTL_MAXNAME], meta[2] = {0, SYSCTL_META_NAME2OID};
        size_t len = sizeof oid;
        EXPECT_EQ(kernel_sysctl(nullptr, meta, 2, oid, &len, text, strlen(text), &len), 0) << text;
        size_t got = room;
        EXPECT_EQ(kernel_sysctl(nullptr, oid, static_cast<u_int>(len / sizeof(int)), out, &got, nullptr, 0, &got), 0)
            << text;
        return got;
    };
    int32_t v = 0;
    EXPECT_EQ(read("net.link.ether.inet.maxtries", &v, sizeof v), 4u);
    EXPECT_EQ(v, arp_maxtries);
    EXPECT_EQ(read("net.link.ether.inet.max_age", &v, sizeof v), 4u);
    EXPECT_EQ(v, 12000);
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 1), 24), 0);
    arp_stats_t st = {};
    EXPECT_EQ(read("net.link.ether.inet.stats", &st, sizeof st), sizeof st);
    EXPECT_EQ(st.requests_sent, 1u);
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 0, 1), 24), 0);
}

// A driver with next hops of its own: it hears of each one the family makes (op 1), changes
// (2) and frees (3); refusing an add keeps the entry from being made, refusing a change drops
// the packet that caused it.
struct DriverModel {
    std::vector<std::pair<int, int>> heard;  // (op, next-hop type)
    int refuse = 0;
};
DriverModel driver;
int driver_hook(rnh* nh, int op) {
    driver.heard.emplace_back(op, nh->rnh_type);
    return op == driver.refuse ? EPERM : 0;
}
in_driver_nh_fn driver_of_test() { return driver_hook; }

std::vector<std::pair<int, int>> heard() {
    std::vector<std::pair<int, int>> v;
    v.swap(driver.heard);
    return v;
}

TEST_F(Arp, DriverNextHopSlotHearsOfEveryEntry) {
    using ops = std::vector<std::pair<int, int>>;
    EXPECT_EQ(in_ether_linkprocs.driver_nh, in_ether_driver_nh);
    EXPECT_EQ(in_ether_driver_nh(), nullptr) << "no driver next hop on Ethernet";
    EXPECT_EQ(in_ether_linkprocs.output, in_ether_output);
    EXPECT_EQ(in_ether_linkprocs.arpoffset(f_), 14u);
    EXPECT_EQ(mac(in_ether_linkprocs.getenaddr(f_)), mac(DEV_MAC));
    struct Restore {
        ~Restore() {
            in_ether_linkprocs.driver_nh = in_ether_driver_nh;
            driver = {};
        }
    } restore;
    driver = {};
    in_ether_linkprocs.driver_nh = driver_of_test;

    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 1), 24), 0);
    EXPECT_EQ(heard(), (ops{{IN_DRIVER_NH_ADD, RNH_BROADCAST}, {IN_DRIVER_NH_ADD, RNH_RECEIVE}}));
    EXPECT_EQ(send_to(a4(10, 0, 0, 9), 1), 0);
    EXPECT_EQ(heard(), (ops{{IN_DRIVER_NH_ADD, RNH_HOLD}}));
    take_sent();
    reply_from(a4(10, 0, 0, 9), PEER_MAC);
    EXPECT_EQ(heard(), (ops{{IN_DRIVER_NH_CHANGE, RNH_UNICAST}}));
    EXPECT_EQ(take_sent().size(), 1u) << "the held packet went";
    reply_from(a4(10, 0, 0, 9), PEER_MAC);
    EXPECT_TRUE(heard().empty()) << "nothing changed, nothing told";

    // A refused change: the request that resolved the entry is not answered (what the entry
    // held still goes).
    driver.refuse = IN_DRIVER_NH_CHANGE;
    EXPECT_EQ(send_to(a4(10, 0, 0, 8), 2), 0);
    take_sent();
    arp_in(frame(ETHER_BCAST, OTHER_MAC, arp_body({ARPOP_REQUEST, OTHER_MAC, a4(10, 0, 0, 8), nullptr, a4(10, 0, 0, 1)})));
    EXPECT_EQ(heard(), (ops{{IN_DRIVER_NH_ADD, RNH_HOLD}, {IN_DRIVER_NH_CHANGE, RNH_UNICAST}}));
    auto out = take_sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][13], 0x00) << "the held datagram, no ARP reply";

    // A refused add: no entry, nothing held, nothing counted in the cache.
    driver.refuse = IN_DRIVER_NH_ADD;
    int cache = arp_cache_size;
    (void)send_to(a4(10, 0, 0, 10), 3);
    EXPECT_EQ(heard(), (ops{{IN_DRIVER_NH_ADD, RNH_HOLD}})) << "a refused entry is not told it goes";
    EXPECT_EQ(entry(a4(10, 0, 0, 10)), nullptr);
    EXPECT_EQ(arp_cache_size, cache);
    EXPECT_EQ(arp_waiting, 0);
    take_sent();

    driver.refuse = 0;
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 0, 1), 24), 0);
    ops gone = heard();
    ops want = {{IN_DRIVER_NH_DELETE, RNH_UNICAST}, {IN_DRIVER_NH_DELETE, RNH_UNICAST}, {IN_DRIVER_NH_DELETE, RNH_RECEIVE},
                {IN_DRIVER_NH_DELETE, RNH_BROADCAST}};
    std::sort(gone.begin(), gone.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(gone, want);
}

// The address gets of internet sockets answer from the unit's first address.
TEST_F(Arp, AddressGetsOfTheUnit) {
    struct Req {
        char name[16];
        sockaddr_in sin;
    };
    auto get = [&](u_long cmd, void* unit, sockaddr_in* out) {
        Req r = {};
        memcpy(r.name, "fxp9.0", 7);
        memset(&r.sin, 0xee, sizeof r.sin);
        int err = in_control(nullptr, cmd, reinterpret_cast<caddr_t>(&r), unit, nullptr);
        EXPECT_EQ(std::string(r.name), "fxp9.0");
        if (err != 0) {
            sockaddr_in untouched;
            memset(&untouched, 0xee, sizeof untouched);
            EXPECT_EQ(memcmp(&r.sin, &untouched, sizeof untouched), 0) << "an error wrote the answer";
        }
        *out = r.sin;
        return err;
    };
    sockaddr_in sin;
    EXPECT_EQ(get(SIOCGIFADDR, nullptr, &sin), ENXIO);
    EXPECT_EQ(get(SIOCGIFADDR, l_, &sin), EADDRNOTAVAIL);
    EXPECT_EQ(get(SIOCGIFNETMASK, l_, &sin), EADDRNOTAVAIL);
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 9), 24), 0);
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 0, 7), 24), 0);  // first in list order
    struct Case {
        const char* what;
        u_long cmd;
        uint16_t flags, state;
        int err;
        uint32_t addr;
    } const cases[] = {
        {"address", SIOCGIFADDR, 0, 0, 0, a4(10, 0, 0, 7)},
        {"netmask", SIOCGIFNETMASK, 0, 0, 0, a4(255, 255, 255, 0)},
        {"broadcast", SIOCGIFBRDADDR, 0, 0, 0, a4(10, 0, 0, 255)},
        {"broadcast on a device without", SIOCGIFBRDADDR, 0x80, 0, EINVAL, 0},
        {"destination of a broadcast device", SIOCGIFDSTADDR, 0, 0, EINVAL, 0},
        {"destination of a point-to-point device", SIOCGIFDSTADDR, 0, IFDS_P2P, 0, a4(10, 0, 0, 0)},
        {"a set is not served here", 0x8020690c, 0, 0, EOPNOTSUPP, 0},
        {"the configuration list is not served here", SIOCGIFCONF, 0, 0, EOPNOTSUPP, 0},
    };
    ifd* d = &ed_.ed_if;
    const uint16_t flags0 = d->ifd_flags, state0 = d->ifd_state;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d->ifd_flags = flags0 | c.flags;
        d->ifd_state = state0 | c.state;
        ASSERT_EQ(get(c.cmd, l_, &sin), c.err);
        if (c.err != 0) continue;
        EXPECT_EQ(sin.sin_len, sizeof(sockaddr_in));
        EXPECT_EQ(sin.sin_family, AF_INET);
        EXPECT_EQ(sin.sin_port, 0);
        EXPECT_EQ(sin.sin_addr.s_addr, c.addr);
        EXPECT_EQ(bytes(sin.sin_zero, sin.sin_zero + 8), bytes(8, 0));
    }
    d->ifd_flags = flags0;
    d->ifd_state = state0;
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 0, 7), 24), 0);
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 0, 9), 24), 0);

    // A /31 has no broadcast next hop.
    ASSERT_EQ(addr_req(RTM_OP_ADD, a4(10, 0, 1, 0), 31), 0);
    EXPECT_EQ(get(SIOCGIFBRDADDR, l_, &sin), EADDRNOTAVAIL);
    ASSERT_EQ(get(SIOCGIFNETMASK, l_, &sin), 0);
    EXPECT_EQ(sin.sin_addr.s_addr, a4(255, 255, 255, 254));
    ASSERT_EQ(addr_req(RTM_OP_DELETE, a4(10, 0, 1, 0), 31), 0);
    take_sent();
}

TEST(InSocktrim, LengthEndsAtTheLastNonzeroByte) {
    struct Case {
        uint32_t addr;
        uint8_t len;
    } const cases[] = {
        {a4(0, 0, 0, 0), 0},         {a4(10, 0, 0, 0), 5},   {a4(255, 255, 0, 0), 6},
        {a4(255, 255, 255, 0), 7},   {a4(0, 0, 0, 1), 8},    {a4(255, 0, 255, 0), 7},
        {a4(255, 255, 255, 255), 8},
    };
    for (const Case& c : cases) {
        sockaddr_in sin = {16, AF_INET, htons(80), {c.addr}, {1, 2, 3, 4, 5, 6, 7, 8}};
        in_socktrim(&sin);
        EXPECT_EQ(sin.sin_len, c.len) << std::hex << ntohl(c.addr);
        EXPECT_EQ(sin.sin_family, AF_INET);
        EXPECT_EQ(sin.sin_addr.s_addr, c.addr);
    }
}

}  // namespace
}  // namespace rk
