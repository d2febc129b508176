// Route-side message writers: golden byte images pin the layouts; a walk over generated
// route tables, routes and next hops checks that every length function agrees with its
// put function and that pads and reserved bytes are zero.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host.h"
#include "mbuf_host.h"
#include "net/if/if.h"
#include "net/if/iflist.h"
#include "net/nexthop/rnh_kinds.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "net/route/rt_cos.h"
#include "netrtsock/msg/rtsock_rtmsg.h"

namespace rk {
namespace {

using Bytes = std::vector<uint8_t>;

class RtMsg : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host::mbuf_setup_once();
    }
    void SetUp() override { mbufs_ = host::mbufs_in_use(); }
    void TearDown() override { EXPECT_EQ(host::mbufs_in_use(), mbufs_); }
    int mbufs_ = 0;
};

template <typename Put>
Bytes build(const char* name, int len, Put put) {
    mbuf* m = rts_build(name, len, nullptr, put);
    EXPECT_NE(m, nullptr);
    Bytes b(static_cast<size_t>(len));
    m_copydata(m, 0, len, reinterpret_cast<caddr_t>(b.data()));
    m_freem(m);
    return b;
}

// A route with room for a 128-bit key.
struct RouteBuf {
    alignas(rt) uint8_t raw[sizeof(rt) + 16] = {};
    rt* r() { return reinterpret_cast<rt*>(raw); }
};

struct World {
    ifd dev{};
    ifl unit{};
    iff fam{};
    World() {
        dev.ifd_attr[IFDA_MEDIA] = 6;
        dev.ifd_attr[IFDA_LINKHDR] = 14;
        unit.ifl_dev = &dev;
        unit.ifl_index = 0x0102;
        fam.iff_ifl = &unit;
        fam.iff_af = 2;
    }
};

const uint8_t gw8[8] = {8, 2, 0, 0, 10, 0, 0, 1};

TEST_F(RtMsg, GoldenRouteTable) {
    rtb t = {};
    t.rtb_id = 0x0203;
    t.rtb_af = 2;
    t.rtb_keyoff = -4;
    t.rtb_flags = RTBF_DELETED | RTBF_NO_REDIRECT_REPLACE;  // only 2 and 4 travel
    t.rtb_options = 0x1234;
    t.rtb_refs = 5;
    t.rtb_lrid = 9;
    t.rtb_lrname = "lr";
    t.rtb_input_filter = 7;
    strcpy(t.rtb_name, "inet.0");
    int len = rts_rtbmlen(&t, 0);
    EXPECT_EQ(len, 56 + 8 + 4);
    Bytes b = build("rts_rtbmput", len, [&](mbuf* m) { return rts_rtbmput(1, 77, &t, m, 0); });
    Bytes want = {68, 0, 35, 1, 77, 0, 0, 0, 0, 0, 0, 0, 56, 0, 1, 0,  // header
                  0, 0, 0, 0, 0, 0, 0, 0,                              // flags, reserved
                  3, 2, 2, 0xfc, 2, 0, 0, 0, 0x34, 0x12, 0, 0,         // id, af, keyoff, flags, attr
                  5, 0, 0, 0, 0, 0, 0, 0, 7, 0, 3, 9,                  // refs, table nh, req, lengths, lrid
                  7, 0, 0, 0, 0, 0, 0, 0,                              // filter, index information
                  'i', 'n', 'e', 't', '.', '0', 0, 0, 'l', 'r', 0, 0};
    EXPECT_EQ(b, want);
}

TEST_F(RtMsg, GoldenRouteAndNextHop) {
    World w;
    rnh nh = {};
    nh.rnh_index = 300;
    nh.rnh_type = RNH_UNICAST;
    nh.rnh_flags = RNHF_TRANSIT;
    nh.rnh_iff = &w.fam;
    nh.rnh_gateway = gw8;
    nh.rnh_refcnt = 2;
    RouteBuf rb;
    rt* r = rb.r();
    r->rt_nh = &nh;
    r->rt_keylen = 24;
    r->rt_type = 1;
    r->rt_flags = RTF_IFCHECK | RTF_REPLICATED;  // only the low byte travels
    r->rt_ifl = 0x0506;
    memcpy(r->rt_key, "\x0a\x01\x02\xff", 4);  // the byte past 24 bits must not travel
    int len = rts_rtmlen(r, nullptr, 0);
    EXPECT_EQ(len, 68 + 4 + 8);
    Bytes b = build("rts_rtmput", len, [&](mbuf* m) { return rts_rtmput(3, 0, 2, 4, r, nullptr, m, 0); });
    Bytes want = {80, 0, 38, 2, 0, 0, 0, 0, 0, 0, 0, 0, 68, 0, 3, 0,
                  0, 0, 0, 0, 0, 0, 0, 0,
                  4, 0, 2, 1, 4, 2, 1, 0, 0, 0, 6, 5, 0x2c, 1, 2, 1,  // .. nh type, flags, ifl, nh index, index2
                  0, 0, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                  8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                  10, 1, 2, 0, 8, 2, 0, 0, 10, 0, 0, 1};
    EXPECT_EQ(b, want);

    len = rts_rnhmlen(&nh, 0);
    EXPECT_EQ(len, 64);
    b = build("rts_rnhmput", len, [&](mbuf* m) { return rts_rnhmput(1, 9, &nh, m, 0); });
    Bytes nwant = {64, 0, 37, 10, 9, 0, 0, 0, 0, 0, 0, 0, 56, 0, 1, 0,
                   0, 0, 0, 0, 0, 0, 0, 0,
                   0x2c, 1, 2, 1, 2, 2, 1, 6, 2, 0, 0, 0,  // index, ifl, af, type, flags, media, refs
                   14, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                   0, 0, 0, 0, 0, 0, 0, 0,
                   8, 2, 0, 0, 10, 0, 0, 1};
    EXPECT_EQ(b, nwant);

    // A dead next hop without full information is the fixed part alone.
    nh.rnh_flags |= RNHF_DEAD;
    EXPECT_EQ(rts_rnhmlen(&nh, 0), 56);
    b = build("rts_rnhmput", 56, [&](mbuf* m) { return rts_rnhmput(3, 0, &nh, m, 0); });
    EXPECT_EQ(b[30], RNHF_TRANSIT | RNHF_DEAD);
    // ... and a route over it carries type and flags but no gateway and no second index.
    len = rts_rtmlen(r, nullptr, 0);
    EXPECT_EQ(len, 72);
    b = build("rts_rtmput", len, [&](mbuf* m) { return rts_rtmput(2, 0, 2, 4, r, nullptr, m, 0); });
    EXPECT_EQ(b[29], RNH_UNICAST);
    EXPECT_EQ(b[38] | b[39], 0);
    EXPECT_EQ(b[56], 0);
}

// Room for any next-hop record; make() lays out the record its type has, with members,
// targets and interface lists drawn at random.
struct NhBuf {
    alignas(8) uint8_t raw[sizeof(rnh_list) + sizeof(rnh_indirect) + sizeof(rnh_resolve) + sizeof(rnh_idxd)] = {};
    static_assert(sizeof raw >= sizeof(rnh_sample) && sizeof raw >= sizeof(rnh_service));
    std::vector<rnh_list> lists = std::vector<rnh_list>(2);  // unilist classes of an indexed next hop
    alignas(8) uint8_t listraw[sizeof(iflist) + 2 * 700] = {};
    template <typename Rnd>
    rnh& make(uint8_t type, Rnd& rnd, std::vector<rnh>& members, iff* fam) {
        auto* nh = reinterpret_cast<rnh*>(raw);
        nh->rnh_type = type;
        auto member = [&]() -> rnh* { return &members[static_cast<size_t>(rnd(0, int(members.size()) - 1))]; };
        if (type == RNH_UNILIST) {
            auto* l = reinterpret_cast<rnh_list*>(raw);
            l->rnhl_nhops = static_cast<uint16_t>(rnd(1, int(RNH_MAX_MEMBERS)));
            for (u_int k = 0; k < l->rnhl_nhops; k++)
                l->rnhl_slots[k] = {member(), static_cast<uint16_t>(rnd(0, 9)), static_cast<uint16_t>(rnd(0, 9))};
        } else if (type == RNH_INDIRECT) {
            auto* x = reinterpret_cast<rnh_indirect*>(raw);
            x->rnhi_target = rnd(0, 4) ? member() : nullptr;
            x->rnhi_flags = static_cast<uint32_t>(rnd(0, 1));
        } else if (type == RNH_INDEXED) {
            auto* x = reinterpret_cast<rnh_idxd*>(raw);
            x->rnhx_count = static_cast<uint16_t>(rnd(1, int(RNHX_MAX_ENTRIES)));
            for (u_int k = 0; k < x->rnhx_count; k++) {
                x->rnhx_class[k] = static_cast<uint16_t>(k);
                if (k < lists.size() && rnd(0, 1)) {
                    rnh_list& l = lists[k];
                    l.rnhl_nh.rnh_type = RNH_UNILIST;
                    l.rnhl_nhops = static_cast<uint16_t>(rnd(1, 4));
                    for (u_int j = 0; j < l.rnhl_nhops; j++) l.rnhl_slots[j] = {member(), 1, 2};
                    x->rnhx_members[k] = &l.rnhl_nh;
                } else {
                    x->rnhx_members[k] = member();
                }
            }
        } else if (type == RNH_RESOLVE) {
            reinterpret_cast<rnh_resolve*>(raw)->rnhr_params = static_cast<uint32_t>(rnd(0, 1 << 30));
        } else if (type == RNH_IFLIST) {
            auto* il = reinterpret_cast<iflist*>(listraw);
            il->il_count = static_cast<uint16_t>(rnd(0, 700));
            for (u_int k = 0; k < il->il_count; k++) il->il_entries[k] = static_cast<uint16_t>(k + 1);
            reinterpret_cast<IflNh*>(raw)->list = rnd(0, 5) ? il : nullptr;
        } else if (type == RNH_SAMPLE) {
            auto* x = reinterpret_cast<rnh_sample*>(raw);
            x->rnhs_count = static_cast<uint16_t>(rnd(0, int(RNH_MAX_MEMBERS)));
            for (u_int k = 0; k < x->rnhs_count; k++) x->rnhs_members[k] = member();
            x->rnhs_nwords = static_cast<uint8_t>(rnd(0, int(RNHS_MAX_WORDS)));
            for (u_int k = 0; k < 4u * x->rnhs_nwords; k++) x->rnhs_params[k] = static_cast<uint8_t>(rnd(1, 255));
        } else if (type == RNH_SERVICE) {
            auto* v = reinterpret_cast<rnh_service*>(raw);
            v->rnhv_id = static_cast<uint32_t>(rnd(0, 1 << 30));
            v->rnhv_iff = rnd(0, 1) ? fam : nullptr;
            for (u_int k = 0; k < RNHSV_KEYLEN - 1; k++) v->rnhv_key[k] = static_cast<uint8_t>(rnd(0, 255));
        } else if (type == RNH_TABLE) {
            nh->rnh_type = RNH_UNICAST;  // a table next hop names a table, which this walk has none of
        }
        return *nh;
    }
    struct IflNh {  // the interface-list next hop's record
        rnh nh;
        iflist* list;
    };
};

// Every generated object: length and put agree, the header's lengths are right and the
// bytes past each variable part up to its 4-byte boundary are zero.
TEST_F(RtMsg, WritersAgreeOverGeneratedObjects) {
    std::mt19937 rng(5);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    World w;
    // Members for lists and targets: unicast next hops with and without gateways.
    std::vector<Bytes> mgw;
    std::vector<rnh> members(8);
    for (size_t k = 0; k < members.size(); k++) {
        mgw.push_back(Bytes(4 + 4 * k, uint8_t(k)));
        mgw.back()[0] = static_cast<uint8_t>(mgw.back().size());
        members[k].rnh_type = RNH_UNICAST;
        members[k].rnh_index = static_cast<uint16_t>(300 + k);
        members[k].rnh_iff = k % 3 ? &w.fam : nullptr;
        members[k].rnh_gateway = k % 2 ? mgw.back().data() : nullptr;
        members[k].rnh_rewrite[0] = static_cast<uint8_t>(k);
    }
    for (int i = 0; i < 600; i++) {
        Bytes gw(static_cast<size_t>(rnd(2, 40)), 0xab);
        gw[0] = static_cast<uint8_t>(gw.size());
        Bytes local(static_cast<size_t>(rnd(2, 20)), 0xcd);
        local[0] = static_cast<uint8_t>(local.size());
        rnh lnh = {};
        lnh.rnh_gateway = local.data();
        ifa a = {};
        a.ifa_local = &lnh;
        NhBuf buf;
        rnh& nh = buf.make(static_cast<uint8_t>(rnd(0, 22)), rnd, members, &w.fam);
        nh.rnh_index = static_cast<uint16_t>(rnd(1, 5000));
        nh.rnh_flags = static_cast<uint8_t>(rnd(0, 7));
        nh.rnh_iff = rnd(0, 3) ? &w.fam : nullptr;
        nh.rnh_gateway = rnd(0, 1) ? gw.data() : nullptr;
        nh.rnh_ifa = rnd(0, 1) ? &a : nullptr;
        nh.rnh_rewrite[0] = static_cast<uint8_t>(rnd(0, 13));
        int full = rnd(0, 1);
        int len = rts_rnhmlen(&nh, full);
        Bytes b = build("rts_rnhmput", len, [&](mbuf* m) { return rts_rnhmput(1, 0, &nh, m, full); });
        ASSERT_EQ(b[0] | b[1] << 8, len);
        ASSERT_EQ(len % 4, 0);
        ASSERT_EQ(b[50] | b[51] << 8, full ? 32 : 0);
        ASSERT_EQ(b[52], full ? 2 : 0);

        RouteBuf rb;
        rt* r = rb.r();
        r->rt_keylen = static_cast<uint16_t>(rnd(0, 128));
        for (int k = 0; k < 16; k++) reinterpret_cast<uint8_t*>(r->rt_key)[k] = static_cast<uint8_t>(rnd(0, 255));
        r->rt_nh = rnd(0, 4) ? &nh : nullptr;
        // Class-of-service data with some values unset, and an RPF interface list.
        rt_cos_data cos = {};
        int cosvals = 0;
        for (u_int k = 2; k < RT_COS_KEYLEN; k++) {
            cos.rcd_key[k] = rnd(0, 2) ? static_cast<uint8_t>(rnd(0, 254)) : RT_COS_UNSET;
            cosvals += cos.rcd_key[k] != RT_COS_UNSET;
        }
        rt_ext ext = {};
        // The record is found by the route's address: linked for this round only.
        struct ExtLink {
            rt* r;
            ~ExtLink() { (void)rt_ext_detach(r); }
        } link{r};
        if (rnd(0, 3)) rt_ext_attach(r, &ext);
        ext.rt_cos = rnd(0, 1) ? &cos : nullptr;
        NhBuf rpfbuf;
        rnh& rpf = rpfbuf.make(RNH_IFLIST, rnd, members, &w.fam);
        ext.rt_rpf = rnd(0, 2) == 0 ? &rpf : nullptr;
        Bytes a2(static_cast<size_t>(rnd(2, 30)), 0x11);
        a2[0] = static_cast<uint8_t>(a2.size());
        const uint8_t* addr2 = rnd(0, 1) ? a2.data() : nullptr;
        len = rts_rtmlen(r, addr2, full);
        b = build("rts_rtmput", len, [&](mbuf* m) { return rts_rtmput(1, 0, 2, 0, r, addr2, m, full); });
        ASSERT_EQ(b[0] | b[1] << 8, len);
        ASSERT_EQ(b[3], addr2 != nullptr ? RTS_MSG_RT2 : RTS_MSG_RT);
        ASSERT_EQ(b[60], rtx_cos(r) != nullptr ? 6 + 4 * cosvals : 0);
        const iflist* rl = rtx_rpf(r) != nullptr ? reinterpret_cast<NhBuf::IflNh*>(&rpf)->list : nullptr;
        ASSERT_EQ(b[61], rl != nullptr ? 2 * std::min<int>(rl->il_count, 127) : 0);
        ASSERT_EQ(b[63], full ? 2 : 0);
        ASSERT_EQ(b[64] | b[65] << 8, full ? 32 : 0);
        // The key's bits past its length are zero.
        int keyoff = 68, kb = (r->rt_keylen + 7) / 8;
        for (int k = kb; k < rts_keybytes(r->rt_keylen); k++) ASSERT_EQ(b[static_cast<size_t>(keyoff + k)], 0);
        uint8_t counters[RTS_STATS_LEN] = {1, 2, 3};
        len = rts_rtsmlen(r);
        b = build("rts_rtsmput", len, [&](mbuf* m) { return rts_rtsmput(4, 0, 2, 1, r, counters, m); });
        ASSERT_EQ(b[0] | b[1] << 8, len);
        ASSERT_EQ(b[36 + rts_keybytes(r->rt_keylen)], 1);
        r->rt_tableid = static_cast<uint16_t>(rnd(0, 0xffff));
        len = rts_mgrmlen(r);
        b = build("rts_mgrmput", len, [&](mbuf* m) { return rts_mgrmput(5, 0, 2, r, m); });
        ASSERT_EQ(b[0] | b[1] << 8, len);
        ASSERT_EQ(b[3], RTS_MSG_MGR);
        ASSERT_EQ(b[18], 2);
        ASSERT_EQ(b[20] | b[21] << 8, r->rt_tableid);
        ASSERT_EQ(b[22] | b[23] << 8, r->rt_nh != nullptr ? r->rt_nh->rnh_index : 0);
        ASSERT_EQ(b[24] | b[25] << 8, r->rt_keylen);
        for (int k = (r->rt_keylen + 7) / 8; k < rts_keybytes(r->rt_keylen); k++) ASSERT_EQ(b[static_cast<size_t>(28 + k)], 0);

        rtb t = {};
        std::string name(static_cast<size_t>(rnd(0, 128)), 'n');
        memcpy(t.rtb_name, name.data(), name.size());  // 128 characters leave no terminator
        t.rtb_lrid = static_cast<uint8_t>(rnd(0, 1));
        t.rtb_lrname = rnd(0, 1) ? "router" : nullptr;
        len = rts_rtbmlen(&t, 0);
        b = build("rts_rtbmput", len, [&](mbuf* m) { return rts_rtbmput(1, 0, &t, m, 0); });
        ASSERT_EQ(b[44], name.size() + 1);
        ASSERT_EQ(b[56 + name.size()], 0);
    }
}

TEST_F(RtMsg, MemberListsAndTargets) {
    World w;
    std::mt19937 rng(1);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Bytes gw16(16, 0x22);
    gw16[0] = 16;
    std::vector<rnh> members(2);
    for (auto& m : members) {
        m.rnh_type = RNH_UNICAST;
        m.rnh_iff = &w.fam;
    }
    members[0].rnh_index = 400;
    members[0].rnh_gateway = gw16.data();
    members[1].rnh_index = 401;
    // A unilist: a 52-byte entry for the member with a 16-byte item, 36 (40 with full
    // information: the family-only item) for the one without.
    NhBuf ul;
    rnh& list = ul.make(RNH_UNILIST, rnd, members, &w.fam);
    auto* l = reinterpret_cast<rnh_list*>(&list);
    l->rnhl_nhops = 2;
    l->rnhl_slots[0] = {&members[0], 7, 0};
    l->rnhl_slots[1] = {&members[1], 3, 0};
    list.rnh_index = 500;
    EXPECT_EQ(rts_rnhmlen(&list, 0), 56 + 52 + 36);
    // A unilist itself has no family-only item; full information adds the index information.
    EXPECT_EQ(rts_rnhmlen(&list, 1), 56 + 32 + 52 + 40);
    Bytes b = build("rts_rnhmput", 56 + 88, [&](mbuf* m) { return rts_rnhmput(1, 0, &list, m, 0); });
    EXPECT_EQ(b[44], 3);
    EXPECT_EQ(b[40] | b[41] << 8, 88);
    EXPECT_EQ(b[56], 52);       // first entry's length
    EXPECT_EQ(b[56 + 6], 400 & 0xff);
    EXPECT_EQ(b[56 + 32], 7);   // its weight
    EXPECT_EQ(b[56 + 36], 16);  // its address item
    // An indexed next hop: one entry for a single class, one per member of a unilist class.
    NhBuf xb;
    rnh& idx = xb.make(RNH_INDEXED, rnd, members, &w.fam);
    auto* x = reinterpret_cast<rnh_idxd*>(&idx);
    x->rnhx_count = 2;
    x->rnhx_class[0] = 5;
    x->rnhx_members[0] = &members[1];
    x->rnhx_class[1] = 6;
    x->rnhx_members[1] = &list;
    EXPECT_EQ(rts_rnhmlen(&idx, 0), 56 + 44 + 60 + 44);
    b = build("rts_rnhmput", 204, [&](mbuf* m) { return rts_rnhmput(1, 0, &idx, m, 0); });
    EXPECT_EQ(b[44], 4);
    EXPECT_EQ(b[56 + 12], 5);                 // the first class's key
    EXPECT_EQ(b[56 + 10] | b[56 + 11], 0);    // no unilist
    EXPECT_EQ(b[100 + 10] | b[100 + 11] << 8, 500);  // the second class's unilist
    EXPECT_EQ(b[100 + 36], 7);                // the member's weight
    // An indirect next hop describes its target: the unilist's members, type and index.
    NhBuf ib;
    rnh& ind = ib.make(RNH_INDIRECT, rnd, members, &w.fam);
    reinterpret_cast<rnh_indirect*>(&ind)->rnhi_target = &list;
    reinterpret_cast<rnh_indirect*>(&ind)->rnhi_flags = 0;
    ind.rnh_index = 501;
    b = build("rts_rnhmput", rts_rnhmlen(&ind, 0), [&](mbuf* m) { return rts_rnhmput(1, 0, &ind, m, 0); });
    EXPECT_EQ(b[44], 3);
    EXPECT_EQ(b[45], RNH_UNILIST);
    EXPECT_EQ(b[46] | b[47] << 8, 500);
    EXPECT_EQ(b[24] | b[25] << 8, 501);
    // An interface-list next hop of 600 units carries the first 500; one without list none.
    NhBuf lb;
    rnh& ifl = lb.make(RNH_IFLIST, rnd, members, &w.fam);
    auto* il = reinterpret_cast<iflist*>(lb.listraw);
    il->il_count = 600;
    reinterpret_cast<NhBuf::IflNh*>(&ifl)->list = il;
    EXPECT_EQ(rts_rnhmlen(&ifl, 0), 56 + 1000);
    b = build("rts_rnhmput", 1056, [&](mbuf* m) { return rts_rnhmput(1, 0, &ifl, m, 0); });
    EXPECT_EQ(b[44], 1);
    EXPECT_EQ(b[40] | b[41] << 8, 1000);
    reinterpret_cast<NhBuf::IflNh*>(&ifl)->list = nullptr;
    EXPECT_EQ(rts_rnhmlen(&ifl, 0), 56);
    // A route over a resolve next hop carries its word as a list of kind 2.
    NhBuf rsb;
    rnh& res = rsb.make(RNH_RESOLVE, rnd, members, &w.fam);
    reinterpret_cast<rnh_resolve*>(&res)->rnhr_params = 0x0a141018;
    RouteBuf rb;
    rt* r = rb.r();
    r->rt_nh = &res;
    r->rt_keylen = 16;
    b = build("rts_rtmput", rts_rtmlen(r, nullptr, 0), [&](mbuf* m) { return rts_rtmput(1, 0, 2, 0, r, nullptr, m, 0); });
    EXPECT_EQ(b.size(), 68u + 4 + 4);
    EXPECT_EQ(b[31], 2);
    EXPECT_EQ(b[48], 4);
    EXPECT_EQ(b[72], 0x18);
}

// A sample next hop: its words as the sample part, then its members as 32-byte entries with
// their own address items. A service next hop: the 40-byte service record, and the unit of the
// service's interface.
TEST_F(RtMsg, SampleAndServiceNextHops) {
    World w;
    ifl other{};
    other.ifl_index = 0x0304;
    iff svcfam{};
    svcfam.iff_ifl = &other;
    Bytes gw12(12, 0x33);
    gw12[0] = 12;
    std::vector<rnh> members(2);
    for (auto& m : members) {
        m.rnh_type = RNH_UNICAST;
        m.rnh_iff = &w.fam;
    }
    members[0].rnh_index = 410;
    members[0].rnh_gateway = gw12.data();
    members[1].rnh_index = 411;
    members[1].rnh_rewrite[0] = 4;
    alignas(8) uint8_t sraw[sizeof(rnh_sample)] = {};
    auto* s = reinterpret_cast<rnh_sample*>(sraw);
    s->rnhs_nh.rnh_type = RNH_SAMPLE;
    s->rnhs_nh.rnh_index = 600;
    s->rnhs_nh.rnh_iff = &w.fam;
    s->rnhs_count = 2;
    s->rnhs_members[0] = &members[0];
    s->rnhs_members[1] = &members[1];
    s->rnhs_nwords = 2;
    memcpy(s->rnhs_params, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    // A route through the sample, for its index information.
    RouteBuf rb;
    rb.r()->rt_nh = &s->rnhs_nh;
    int rlen = rts_rtmlen(rb.r(), nullptr, 1);
    Bytes rmsg = build("rts_rtmput", rlen, [&](mbuf* m) { return rts_rtmput(1, 0, 2, 0, rb.r(), nullptr, m, 1); });
    const Bytes addi(rmsg.end() - 32, rmsg.end());
    // Full information gives the sample itself the family-only item but never its members,
    // and the index information a route through it carries, between sample part and members.
    for (int full = 0; full < 2; full++) {
        int len = rts_rnhmlen(&s->rnhs_nh, full);
        int head = 56 + 4 * full, addilen = 32 * full;
        ASSERT_EQ(len, head + 8 + addilen + 44 + 32) << full;
        Bytes b = build("rts_rnhmput", len, [&](mbuf* m) { return rts_rnhmput(1, 0, &s->rnhs_nh, m, full); });
        EXPECT_EQ(b[49], 8);
        EXPECT_EQ(Bytes(b.begin() + head, b.begin() + head + 8), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
        EXPECT_EQ(b[50] | b[51] << 8, addilen);
        EXPECT_EQ(b[52], 2 * full);
        if (full) EXPECT_EQ(Bytes(b.begin() + head + 8, b.begin() + head + 8 + 32), addi);
        EXPECT_EQ(b[44], RTS_LIST_MEMBERS);
        EXPECT_EQ(b[40] | b[41] << 8, 44 + 32);
        size_t e = static_cast<size_t>(head + 8 + addilen);
        EXPECT_EQ(b[e], 44);
        EXPECT_EQ(b[e + 6] | b[e + 7] << 8, 410);
        EXPECT_EQ(Bytes(b.begin() + static_cast<long>(e) + 32, b.begin() + static_cast<long>(e) + 44), gw12);
        EXPECT_EQ(b[e + 44], 32);
        EXPECT_EQ(b[e + 44 + 6] | b[e + 44 + 7] << 8, 411);
        EXPECT_EQ(b[e + 44 + 12], 4);  // the member's attribute block
    }
    alignas(8) uint8_t vraw[sizeof(rnh_service)] = {};
    auto* v = reinterpret_cast<rnh_service*>(vraw);
    v->rnhv_nh.rnh_type = RNH_SERVICE;
    v->rnhv_nh.rnh_index = 601;
    v->rnhv_nh.rnh_iff = &w.fam;
    v->rnhv_iff = &svcfam;
    v->rnhv_id = 0x01020304;
    v->rnhv_key[0] = 7;
    v->rnhv_key[1] = 8;
    memcpy(v->rnhv_key + 2, "nat", 4);
    ASSERT_EQ(rts_rnhmlen(&v->rnhv_nh, 0), 56 + 40);
    Bytes b = build("rts_rnhmput", 96, [&](mbuf* m) { return rts_rnhmput(1, 0, &v->rnhv_nh, m, 0); });
    EXPECT_EQ(b[26] | b[27] << 8, 0x0304);
    EXPECT_EQ(b[44], 5);
    EXPECT_EQ(b[40] | b[41] << 8, 40);
    Bytes rec = {4, 3, 2, 1, 7, 8, 'n', 'a', 't'};
    rec.resize(40);
    EXPECT_EQ(Bytes(b.begin() + 56, b.end()), rec);
}

TEST_F(RtMsg, LongestNameAndKeySizes) {
    rtb t = {};
    memset(t.rtb_name, 'x', sizeof t.rtb_name);
    EXPECT_EQ(rts_rtbmlen(&t, 0), 56 + 132);
    EXPECT_EQ(rts_keybytes(33), 8);
    EXPECT_EQ(rts_keybytes(0), 0);
}

}  // namespace
}  // namespace rk
