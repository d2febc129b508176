// Ethernet input and VLANs: frames reach their unit or are counted where they drop, units are
// configured through the unit procedure, and the VLAN trie agrees with a map under random
// adds and deletes.
#include <map>
#include <random>

#include "rt_fixture.h"
#include "net/if/if_8023ad.h"
#include "net/if/if_ether.h"
#include "net/if/if_request.h"
#include "net/if/if_xconnect.h"
#include "netinet/arp/in_ether.h"
#include "netinet/ip/ip_input_impl.h"
#include "nettnp/tnp_ether.h"

namespace rk {

namespace {

using namespace rtt;

std::vector<mbuf*> delivered;
void capture(mbuf* m) { delivered.push_back(m); }

int hw_calls;
int fake_vlanhw(ifd*, int, uint16_t vid, uint16_t* chan, uint32_t) {
    hw_calls++;
    *chan = static_cast<uint16_t>(vid + 1000);
    return 0;
}

class Ether : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world(); }
    void SetUp() override {
        delivered.clear();
        ip_recv_input_hook = capture;
        memset(&ed_, 0, sizeof ed_);
        static int n;
        snprintf(ed_.ed_if.ifd_name, sizeof ed_.ed_if.ifd_name, "ge-%d", n++);
        const uint8_t mac[6] = {0, 1, 2, 3, 4, 5};
        memcpy(ed_.ed_lladdr.sdl_data, mac, 6);
        ether_ifattach(&ed_);
    }
    void TearDown() override {
        for (mbuf* m : delivered) m_freem(m);
        ip_recv_input_hook = nullptr;
        while (ifl* l = ifl_findnext(&ed_.ed_if, nullptr)) {
            while (iff* f = l->ifl_families.first()) {
                iff_detach(f);
                free(f, M_IFFAMILY);
            }
            ASSERT_EQ(ether_iflconfig(&ed_.ed_if, l, RTM_OP_DELETE, nullptr, nullptr), 0);
        }
        ether_ifdetach(&ed_);
        flush(&arpintrq);
        flush(&tnpintrq);
        EXPECT_EQ(host::mbufs_in_use(), 0);
    }
    static void flush(ifqueue* q) {
        while (mbuf* m = q->ifq_head) {
            q->ifq_head = m->m_nextpkt;
            m_freem(m);
        }
        *q = ifqueue{nullptr, nullptr, 0, q->ifq_maxbytes, 0, 0, q->ifq_maxlen};
    }

    ifl* unit(int vid, uint16_t unitno = 0, int* err = nullptr) {
        uint8_t tag[10] = {10, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(vid >> 8), static_cast<uint8_t>(vid)};
        if_unit_msg m = {};
        m.um_unit = unitno;
        m.um_vlan = vid >= 0 ? tag : nullptr;
        ifl* l = nullptr;
        int e = ether_iflconfig(&ed_.ed_if, nullptr, RTM_OP_ADD, &m, &l);
        if (err != nullptr) *err = e;
        return e == 0 ? l : nullptr;
    }
    static iff* inet(ifl* l) {
        auto* f = static_cast<iff*>(malloc(sizeof(iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
        f->iff_af = AF;
        f->iff_procs_ = &tf_procs;
        EXPECT_EQ(iff_attach(l, f), 0);
        return f;
    }
    // A frame: destination, source, type (and an 802.1Q tag when vid >= 0), then payload.
    static mbuf* frame(uint16_t type, int vid = -1, uint16_t inner = 0, u_int payload = 40, u_int split = 0) {
        std::vector<uint8_t> b = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
        auto put16 = [&](uint16_t v) {
            b.push_back(static_cast<uint8_t>(v >> 8));
            b.push_back(static_cast<uint8_t>(v));
        };
        put16(type);
        if (vid >= 0) {
            put16(static_cast<uint16_t>(vid));
            put16(inner);
        }
        for (u_int i = 0; i < payload; i++) b.push_back(static_cast<uint8_t>(0x45 + i));
        mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
        u_int first = split != 0 ? split : static_cast<u_int>(b.size());
        memcpy(mtod<char*>(m), b.data(), first);
        m->m_len = static_cast<int32_t>(first);
        m->m_pkthdr.len = static_cast<int32_t>(b.size());
        if (first < b.size()) {
            mbuf* n = m_get(M_DONTWAIT, MT_DATA);
            memcpy(mtod<char*>(n), b.data() + first, b.size() - first);
            n->m_len = static_cast<int32_t>(b.size() - first);
            m->m_next = n;
        }
        return m;
    }
    int input(mbuf* m) { return ether_input(&ed_.ed_if, m); }
    uint32_t noproto() const { return ed_.ed_if.ifd_traffic[IF_TRAFFIC_NOPROTO]; }
    uint32_t mismatches() const { return ed_.ed_if.ifd_errors[IF_ERR_TAG_MISMATCH]; }
    uint32_t unknown_vlans() const { return ed_.ed_if.ifd_errors[IF_ERR_UNKNOWN_VLAN]; }

    ether_ifd ed_;
};

TEST_F(Ether, AttachSetsTheEthernetDefaults) {
    ifd* d = &ed_.ed_if;
    EXPECT_EQ(d->ifd_attr[IFDA_LINKHDR], ETHER_HDR_LEN);
    uint32_t mtu;
    memcpy(&mtu, d->ifd_attr + IFDA_MTU, 4);
    EXPECT_EQ(mtu, ETHER_MTU_DEFAULT);
    EXPECT_EQ(d->ifd_attr[IFDA_ATTR16], 3);
    EXPECT_EQ(d->ifd_attr[IFDA_ATTR17], 1);
    EXPECT_EQ(d->ifd_traffic[IF_TRAFFIC_KIND], 3u);
    ASSERT_EQ(d->ifd_lladdr, reinterpret_cast<const uint8_t*>(&ed_.ed_lladdr));
    EXPECT_EQ(ed_.ed_lladdr.sdl_len, 14);
    EXPECT_EQ(ed_.ed_lladdr.sdl_family, 18);
    EXPECT_EQ(ed_.ed_lladdr.sdl_data[5], 5);
    EXPECT_EQ(ed_.ed_broadaddr.sdl_data[0], 0xff);
    EXPECT_NE(ifd_find(d->ifd_name, static_cast<u_int>(strlen(d->ifd_name))), nullptr);
}

TEST_F(Ether, UntaggedFramesReachTheirUnitOrAreCounted) {
    ifl* l = unit(-1);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(input(frame(ETHERTYPE_IP)), 0);
    EXPECT_EQ(noproto(), 1u);  // no IPv4 family yet
    inet(l);
    uint32_t stats[IF_TRAFFIC_WORDS] = {};
    l->ifl_stats = stats;
    EXPECT_EQ(input(frame(ETHERTYPE_IP, -1, 0, 40, 6)), 0);  // header split across buffers
    ASSERT_EQ(delivered.size(), 1u);
    mbuf* m = delivered[0];
    EXPECT_EQ(m->m_pkthdr.rcv_ifl, l->ifl_index);
    EXPECT_EQ(m->m_pkthdr.len, 40);
    uint8_t first = 0;
    m_copydata(m, 0, 1, reinterpret_cast<caddr_t>(&first));
    EXPECT_EQ(first, 0x45);
    EXPECT_EQ(stats[IF_TRAFFIC_IBYTES], 54u);
    EXPECT_EQ(stats[IF_TRAFFIC_IPACKETS], 1u);
    l->ifl_stats = nullptr;
    for (uint16_t t : {uint16_t(1500), uint16_t(ETHERTYPE_RESERVED), uint16_t(0x86dd), uint16_t(ETHERTYPE_TNP)}) input(frame(t));
    EXPECT_EQ(noproto(), 5u);
    EXPECT_EQ(input(frame(ETHERTYPE_VLAN, 5, ETHERTYPE_IP)), 0);
    EXPECT_EQ(mismatches(), 1u);
    uint32_t before = netisr;
    EXPECT_EQ(input(frame(ETHERTYPE_ARP)), 0);
    EXPECT_EQ(arpintrq.ifq_len, 1);
    EXPECT_TRUE(netisr & (1u << NETISR_ARP));
    netisr = before;
    mbuf* runt = m_gethdr(M_DONTWAIT, MT_DATA);
    runt->m_len = runt->m_pkthdr.len = 10;
    EXPECT_EQ(input(runt), 0);
    ed_.ed_if.ifd_state |= IFDS_ADMINDOWN;
    EXPECT_EQ(input(frame(ETHERTYPE_IP)), 0);
    ed_.ed_if.ifd_state &= static_cast<uint16_t>(~IFDS_ADMINDOWN);
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(Ether, TaggedFramesFindTheirVlan) {
    ifl* a = unit(100, 1);
    ifl* b = unit(200, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ed_.ed_if.ifd_attr[IFDA_LINKHDR], ETHER_VLAN_HDR_LEN);
    EXPECT_EQ(a->ifl_link[IFL_LINK_KIND], IFL_KIND_VLAN);
    ASSERT_NE(a->ifl_stats, nullptr);
    EXPECT_EQ(a->ifl_stats[IF_TRAFFIC_KIND], 5u);
    inet(b);
    EXPECT_EQ(input(frame(ETHERTYPE_VLAN, 300, ETHERTYPE_IP)), ENETDOWN);
    EXPECT_EQ(unknown_vlans(), 1u);
    EXPECT_EQ(input(frame(ETHERTYPE_IP)), 0);
    EXPECT_EQ(mismatches(), 1u);
    EXPECT_EQ(input(frame(ETHERTYPE_VLAN, 200 | 0x2000, ETHERTYPE_IP, 40, 15)), 0);  // priority bits kept out
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0]->m_pkthdr.rcv_ifl, b->ifl_index);
    EXPECT_EQ(delivered[0]->m_pkthdr.len, 40);
    EXPECT_EQ(b->ifl_stats[IF_TRAFFIC_IPACKETS], 1u);
    EXPECT_EQ(input(frame(ETHERTYPE_VLAN, 100, ETHERTYPE_IP)), 0);
    EXPECT_EQ(noproto(), 1u);  // unit 1 has no IPv4 family
}

TEST_F(Ether, MarkerFramesOnAggregateMembers) {
    ae_aggr aggr{};
    ed_.ed_if.ifd_aggr = &aggr;
    ed_.ed_if.ifd_aggr_link = 2;
    ed_.ed_if.ifd_attr[IFDA_KIND + 1] = IFD_KIND_AE_MEMBER;  // big-endian
    ASSERT_NE(unit(7, 3), nullptr);
    // These frames are too short for a Marker PDU: the responder counts what reaches it.
    const uint32_t& reached = aggr.aa_link[2][AE_CNT_MALFORMED];
    EXPECT_EQ(input(frame(ETHERTYPE_VLAN, VLAN_ID_MARKER, ETHERTYPE_SLOW)), 0);
    EXPECT_EQ(reached, 1u);
    EXPECT_EQ(input(frame(ETHERTYPE_VLAN, 7, ETHERTYPE_SLOW)), 0);
    EXPECT_EQ(input(frame(ETHERTYPE_SLOW)), 0);
    EXPECT_EQ(reached, 2u);
    ed_.ed_if.ifd_aggr = nullptr;
    EXPECT_EQ(input(frame(ETHERTYPE_SLOW)), 0);
    EXPECT_EQ(reached, 2u);
}

std::vector<mbuf*> marker_out;
int marker_devout(ifd*, mbuf* m) {
    marker_out.push_back(m);
    return 0;
}

// A slow-protocol frame of `len` bytes: Marker PDU fields as given, the rest zero.
mbuf* slow_frame(u_int len, bool tagged, uint8_t subtype, uint8_t tlv, uint8_t tlvlen, u_int first = 0) {
    std::vector<uint8_t> b(len);
    const uint8_t head[] = {0x01, 0x80, 0xc2, 0, 0, 0x02, 0, 0xcc, 0, 0, 0, 0x07};
    memcpy(b.data(), head, sizeof head);
    u_int off = ETHER_HDR_LEN;
    auto put = [&](u_int at, std::initializer_list<uint8_t> v) {
        for (uint8_t x : v)
            if (at < len) b[at++] = x;
    };
    if (tagged) {
        put(12, {0x81, 0x00, 0x0f, 0xfe, 0x88, 0x09});
        off = ETHER_VLAN_HDR_LEN;
    } else {
        put(12, {0x88, 0x09});
    }
    put(off, {subtype, 1, tlv, tlvlen});
    for (u_int i = 4; i < 4 + MARKER_TLV_INFO_LEN - 2; i++) put(off + i, {static_cast<uint8_t>(0x30 + i)});
    u_int head_len = first != 0 ? first : len;
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    memcpy(mtod<char*>(m), b.data(), head_len);
    m->m_len = static_cast<int32_t>(head_len);
    m->m_pkthdr.len = static_cast<int32_t>(len);
    if (head_len < len) {
        mbuf* n = m_get(M_DONTWAIT, MT_DATA);
        memcpy(mtod<char*>(n), b.data() + head_len, len - head_len);
        n->m_len = static_cast<int32_t>(len - head_len);
        m->m_next = n;
    }
    return m;
}

TEST_F(Ether, MarkerResponderAnswersInformationAndCountsTheRest) {
    static const ether_lladdr member = {14, 18, 0, 6, 0, 6, 0, {0x02, 0xaa, 0, 0, 0, 0x07}};
    struct Case {
        const char* what;
        bool tagged_dev, tagged;
        u_int len, first;
        uint8_t subtype, tlv, tlvlen;
        u_int link;
        const ether_lladdr* lladdr2;
        bool answered;
        uint32_t in, not_marker, malformed, out;
    };
    const Case cases[] = {
        {"information", false, false, 124, 0, 2, 1, 16, 2, &member, true, 1, 0, 0, 1},
        {"information on a tagged device", true, false, 124, 0, 2, 1, 16, 2, &member, true, 1, 0, 0, 1},
        {"tagged information", true, true, 128, 0, 2, 1, 16, 2, &member, true, 1, 0, 0, 1},
        {"one byte long", false, false, 125, 0, 2, 1, 16, 2, &member, false, 0, 0, 1, 0},
        {"one byte short", false, false, 123, 0, 2, 1, 16, 2, &member, false, 0, 0, 1, 0},
        {"header only", false, false, 14, 0, 2, 1, 16, 2, &member, false, 0, 0, 1, 0},
        {"tagged length untagged", true, false, 128, 0, 2, 1, 16, 2, &member, false, 0, 0, 1, 0},
        {"untagged length tagged", true, true, 124, 0, 2, 1, 16, 2, &member, false, 0, 0, 1, 0},
        {"split over two buffers", false, false, 124, 60, 2, 1, 16, 2, &member, false, 0, 0, 1, 0},
        {"LACP", false, false, 124, 0, 1, 1, 20, 2, &member, false, 0, 1, 0, 0},
        {"a response coming in", false, false, 124, 0, 2, 2, 16, 2, &member, false, 0, 0, 1, 0},
        {"bad TLV length", false, false, 124, 0, 2, 1, 15, 2, &member, false, 0, 0, 1, 0},
        {"link beyond the bundle", false, false, 124, 0, 2, 1, 16, AE_MAX_LINKS, &member, false, 0, 0, 0, 0},
        {"no member address", false, false, 124, 0, 2, 1, 16, 2, nullptr, false, 1, 0, 0, 0},
    };
    ASSERT_NE(unit(-1), nullptr);
    ed_.ed_if.ifd_procs_.devoutput = marker_devout;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ae_aggr aggr{};
        ed_.ed_if.ifd_aggr = &aggr;
        ed_.ed_if.ifd_aggr_link = static_cast<uint8_t>(c.link);
        ed_.ed_if.ifd_lladdr2 = reinterpret_cast<const uint8_t*>(c.lladdr2);
        ed_.ed_if.ifd_attr[IFDA_LINKHDR] = static_cast<uint8_t>(c.tagged_dev ? ETHER_VLAN_HDR_LEN : ETHER_HDR_LEN);
        ed_.ed_if.ifd_attr[IFDA_KIND + 1] = IFD_KIND_AE_MEMBER;
        marker_out.clear();
        EXPECT_EQ(input(slow_frame(c.len, c.tagged, c.subtype, c.tlv, c.tlvlen, c.first)), 0);
        uint32_t* cnt = aggr.aa_link[c.link < AE_MAX_LINKS ? c.link : 0];
        EXPECT_EQ(cnt[AE_CNT_MARKER_IN], c.in);
        EXPECT_EQ(cnt[AE_CNT_NOT_MARKER], c.not_marker);
        EXPECT_EQ(cnt[AE_CNT_MALFORMED], c.malformed);
        EXPECT_EQ(cnt[AE_CNT_MARKER_OUT], c.out);
        ASSERT_EQ(marker_out.size(), c.answered ? 1u : 0u);
        if (!c.answered) continue;
        mbuf* m = marker_out[0];
        const uint8_t* p = mtod<const uint8_t*>(m);
        u_int off = c.tagged ? ETHER_VLAN_HDR_LEN : ETHER_HDR_LEN;
        EXPECT_EQ(m->m_pkthdr.len, int(c.len));
        EXPECT_EQ(p[0], 0x01);  // still to the slow-protocols group
        EXPECT_EQ(memcmp(p + 6, member.sdl_data, 6), 0);
        EXPECT_EQ(p[off], SLOW_SUBTYPE_MARKER);
        EXPECT_EQ(p[off + 2], MARKER_TLV_RESPONSE);
        EXPECT_EQ(p[off + 3], MARKER_TLV_INFO_LEN);
        EXPECT_EQ(p[off + 4], 0x34);  // the requester's information comes back unchanged
        m_freem(m);
    }
    ed_.ed_if.ifd_aggr = nullptr;
    ed_.ed_if.ifd_lladdr2 = nullptr;
}

TEST_F(Ether, CrossConnectUnitsTakeTheirFrames) {
    uint8_t link[8] = {0, 0, 0, 0, 0, 27, 0, 0};
    if_unit_msg m = {};
    m.um_link = link;
    ifl* l = nullptr;
    ASSERT_EQ(ether_iflconfig(&ed_.ed_if, nullptr, RTM_OP_ADD, &m, &l), 0);
    EXPECT_TRUE(ether_is_ccc(l));
    xc_counters before = xc_stats;
    EXPECT_EQ(input(frame(ETHERTYPE_IP)), 0);
    EXPECT_EQ(xc_stats.ccc_in, before.ccc_in + 1);
    EXPECT_EQ(xc_stats.ccc_noroute, before.ccc_noroute + 1);  // no cross-connect route yet
}

TEST_F(Ether, UnitConfigurationErrors) {
    int err = 0;
    ASSERT_NE(unit(-1), nullptr);
    EXPECT_EQ(unit(-1, 0, &err), nullptr);
    EXPECT_EQ(err, EEXIST);
    ifl* l = ifl_find(&ed_.ed_if, 0);
    // Defaults: device MTU, plain Ethernet, encapsulation 14.
    uint32_t mtu;
    memcpy(&mtu, l->ifl_link, 4);
    EXPECT_EQ(mtu, ETHER_MTU_DEFAULT);
    EXPECT_EQ(l->ifl_link[IFL_LINK_KIND], IFL_KIND_ETHER);
    EXPECT_EQ(l->ifl_link[IFL_LINK_ENCAPS], IFL_ENCAPS_DEFAULT);
    inet(l);
    EXPECT_EQ(ether_iflconfig(&ed_.ed_if, l, RTM_OP_DELETE, nullptr, nullptr), EISCONN);
    EXPECT_EQ(ether_iflconfig(&ed_.ed_if, l, 9, nullptr, nullptr), EOPNOTSUPP);
}

TEST_F(Ether, VlanUnitErrorsAndTagChanges) {
    int err = 0;
    EXPECT_EQ(unit(4095, 1, &err), nullptr);
    EXPECT_EQ(err, EINVAL);
    ifl* a = unit(10, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(unit(10, 2, &err), nullptr);
    EXPECT_EQ(err, EADDRINUSE);
    EXPECT_EQ(unit(-1, 0, &err), nullptr);  // the device has units already
    EXPECT_EQ(err, EEXIST);
    uint8_t tag[10] = {10, 0, 0, 0, 0, 0, 0, 0, 0, 20};
    if_unit_msg m = {};
    m.um_unit = 1;
    m.um_vlan = tag;
    a->ifl_stats[IF_TRAFFIC_IPACKETS] = 9;
    ASSERT_EQ(ether_iflconfig(&ed_.ed_if, a, RTM_OP_CHANGE, &m, nullptr), 0);
    EXPECT_EQ(vlan_tag_vid(a->ifl_vlan), 20);
    EXPECT_EQ(a->ifl_stats[IF_TRAFFIC_IPACKETS], 9u);
    EXPECT_EQ(ether_vlan_lookup(&ed_, 10), nullptr);
    ASSERT_NE(ether_vlan_lookup(&ed_, 20), nullptr);
    inet(a);
    tag[9] = 30;
    EXPECT_EQ(ether_iflconfig(&ed_.ed_if, a, RTM_OP_CHANGE, &m, nullptr), EINVAL);
}

TEST_F(Ether, DeviceMtuChangeReachesEveryVlanUnitOnce) {
    std::vector<ifl*> units_;
    for (int v : {5, 6, 7, 300, 3000}) units_.push_back(unit(v, static_cast<uint16_t>(v)));
    recording(true);
    uint32_t mtu = 9000;
    memcpy(ed_.ed_if.ifd_attr + IFDA_MTU, &mtu, 4);
    ether_ifchange(&ed_.ed_if, IFD_CHANGE_MTU);
    for (ifl* l : units_) {
        EXPECT_EQ(events_of(l), (std::vector<std::string>{"ifl 2", "ifs:change 1"}));
        uint32_t got;
        memcpy(&got, l->ifl_link, 4);
        EXPECT_EQ(got, 9000u);
    }
    ether_ifchange(&ed_.ed_if, 0x1);  // neither address nor MTU: nothing
    EXPECT_EQ(events.size(), 2 * units_.size());
    recording(false);
}

TEST_F(Ether, VlanTrieAgreesWithAMap) {
    ether_vlanhw hw = {fake_vlanhw, 0};
    ed_.ed_if.ifd_vlanhw = &hw;
    std::mt19937 rng(4094);
    std::map<uint16_t, ifl*> model;
    uint16_t next_unit = 1;
    for (int step = 0; step < 3000; step++) {
        uint16_t vid = static_cast<uint16_t>(rng() % 64 == 0 ? rng() % 4095 : rng() % 48);
        auto it = model.find(vid);
        if (it == model.end()) {
            ifl* l = unit(vid, next_unit++);
            ASSERT_NE(l, nullptr) << "step " << step;
            model[vid] = l;
        } else {
            ASSERT_EQ(ether_iflconfig(&ed_.ed_if, it->second, RTM_OP_DELETE, nullptr, nullptr), 0);
            model.erase(it);
        }
        if (step % 50 == 0 || model.size() < 3) {
            for (uint16_t v = 0; v < 64; v++) {
                vlan_node* vn = ether_vlan_lookup(&ed_, v);
                auto mi = model.find(v);
                ASSERT_EQ(vn != nullptr, mi != model.end()) << "step " << step << " vid " << v;
                if (vn != nullptr) {
                    EXPECT_EQ(vn->vn_ifl, mi->second);
                    EXPECT_EQ(ether_vid_find(&ed_.ed_if, v), v + 1000);
                }
            }
            size_t seen = 0;
            if (ed_.ed_vlanroot != nullptr)
                ether_vlan_walk(&ed_, [](vlan_node*, void* a) { ++*static_cast<size_t*>(a); }, &seen);
            ASSERT_EQ(seen, model.size()) << "step " << step;
        }
    }
    EXPECT_GT(hw_calls, 0);
    // Resync stops at the first nonzero answer.
    if (!model.empty()) {
        int calls = 0;
        EXPECT_EQ(ether_vlan_resync(&ed_.ed_if, 1, &calls, [](ifd*, vlan_node*, uint16_t, void* a, int) {
                      return ++*static_cast<int*>(a) == 2 ? 7 : 0;
                  }), model.size() >= 2 ? 7 : 0);
    }
    ed_.ed_if.ifd_vlanhw = nullptr;
}

}  // namespace
}  // namespace rk
