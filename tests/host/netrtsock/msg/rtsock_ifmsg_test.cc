// Interface message writers: golden byte images pin the layouts; a walk over generated
// devices, units, families and addresses checks that every length function agrees with its
// put function and that pads and reserved bytes are zero; driver info that claims more
// than it announced and MAC database counts beyond the record are kept within bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host.h"
#include "mbuf_host.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "netrtsock/msg/rtsock_ifmsg.h"

namespace rk {
namespace {

using Bytes = std::vector<uint8_t>;

class IfMsg : public ::testing::Test {
protected:
    static void SetUpTestSuite() { host::mbuf_setup_once(); }
    void SetUp() override {
        host::console_take();
        mbufs_ = host::mbufs_in_use();
    }
    void TearDown() override { EXPECT_EQ(host::mbufs_in_use(), mbufs_); }
    int mbufs_ = 0;
};

template <typename Put>
Bytes build(const char* name, int len, Put put) {
    mbuf* m = rts_build(name, len, nullptr, put);
    EXPECT_NE(m, nullptr);
    if (m == nullptr) return {};
    EXPECT_EQ(m->m_pkthdr.len, len);
    Bytes b(static_cast<size_t>(len));
    m_copydata(m, 0, len, reinterpret_cast<caddr_t>(b.data()));
    m_freem(m);
    return b;
}

void put16(Bytes& b, size_t off, uint16_t v) { memcpy(&b[off], &v, 2); }
void put32(Bytes& b, size_t off, uint32_t v) { memcpy(&b[off], &v, 4); }
uint16_t get16(const Bytes& b, size_t off) {
    uint16_t v;
    memcpy(&v, &b[off], 2);
    return v;
}

const uint8_t lladdr[14] = {14, 18, 0, 6, 0, 6, 0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0};
const uint8_t bcast[14] = {14, 18, 0, 6, 0, 6, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};

void header(Bytes& g, int type, int version, int fixed, int op, uint32_t seq) {
    put16(g, 0, static_cast<uint16_t>(g.size()));
    g[2] = static_cast<uint8_t>(version);
    g[3] = static_cast<uint8_t>(type);
    put32(g, 4, seq);
    put16(g, 12, static_cast<uint16_t>(fixed));
    g[14] = static_cast<uint8_t>(op);
}

TEST_F(IfMsg, GoldenDevice) {
    ifd d = {};
    strcpy(d.ifd_name, "fxp0");
    d.ifd_index = 0x0102;
    d.ifd_flags = 0x0304;
    d.ifd_state = 0x0506;
    d.ifd_changed = {0x11, 0x22};
    d.ifd_words[0] = 0xa1a2a3a4;
    d.ifd_words[1] = 0xb1b2b3b4;
    d.ifd_generation = 9;
    d.ifd_level = 2;
    ifd parent = {};
    parent.ifd_index = 7;
    d.ifd_parent = &parent;
    d.ifd_snmp = 0x0c0d;
    d.ifd_lladdr = lladdr;
    d.ifd_broadaddr = bcast;
    for (u_int i = 0; i < IFD_ATTR_LEN; i++) d.ifd_attr[i] = static_cast<uint8_t>(0x40 + i);
    d.ifd_ifstate.ifs_flags = IFS_PRIVATE;
    int len = rts_ifdmlen(&d, RTS_IFD_FLAGS_DUMP);
    ASSERT_EQ(len, 72 + 8 + 16 + 16 + 60);
    Bytes b = build("ifd", len, [&](mbuf* m) { return rts_ifdmput(RTM_OP_GET, 42, &d, RTS_IFD_FLAGS_DUMP, m); });

    Bytes g(static_cast<size_t>(len), 0);
    header(g, 5, 37, 72, RTM_OP_GET, 42);
    g[16] = 1;
    put16(g, 24, 0x0102);
    put16(g, 26, 0x0304);
    put16(g, 28, 0x0506);
    put32(g, 32, 0x11);
    put32(g, 36, 0x22);
    put32(g, 40, 0xa1a2a3a4);
    put32(g, 44, 0xb1b2b3b4);
    put32(g, 48, 9);
    g[52] = 2;
    put16(g, 54, 7);
    put16(g, 60, 0x0c0d);
    g[63] = 5;   // "fxp0" and its zero
    g[64] = 14;
    g[65] = 14;
    g[66] = 0;   // no third link address: nothing in the variable part either
    g[67] = 60;
    memcpy(&g[72], "fxp0", 4);
    memcpy(&g[80], lladdr, 14);
    memcpy(&g[96], bcast, 14);
    for (int i = 0; i < 60; i++) g[112 + static_cast<size_t>(i)] = static_cast<uint8_t>(0x40 + i);
    EXPECT_EQ(b, g);
}

TEST_F(IfMsg, GoldenUnitFamilyAddress) {
    ifd d = {};
    strcpy(d.ifd_name, "ge-1");
    d.ifd_index = 3;
    ifl l = {};
    l.ifl_dev = &d;
    l.ifl_unit = 5;
    l.ifl_index = 0x21;
    l.ifl_flags = 0x10;
    l.ifl_snmp = 44;
    l.ifl_generation = 6;
    l.ifl_byte = 0x77;
    l.ifl_linkp1 = 0x01020304;
    l.ifl_linkp2 = 0x05060708;
    const uint8_t link[8] = {0xdc, 5, 0, 0, 3, 14, 1, 2};
    memcpy(l.ifl_link, link, 8);
    const uint8_t vlan[6] = {6, 1, 2, 3, 4, 5};
    l.ifl_vlan = vlan;
    int len = rts_iflmlen(RTM_OP_GET, &l, RTS_IFL_FLAGS_DUMP);
    ASSERT_EQ(len, 72 + 8 + 8 + 8);
    Bytes b = build("ifl", len, [&](mbuf* m) { return rts_iflmput(RTM_OP_GET, 1, &l, RTS_IFL_FLAGS_DUMP, m); });
    Bytes g(static_cast<size_t>(len), 0);
    header(g, 6, 39, 72, RTM_OP_GET, 1);
    put16(g, 24, 5);
    put16(g, 26, 0x21);
    put16(g, 28, 3);
    put16(g, 30, 0x10);
    put16(g, 34, 44);
    put32(g, 48, 6);
    g[56] = 5;
    g[57] = 6;
    g[58] = 8;
    g[62] = 0x77;
    put32(g, 64, 0x01020304);
    put32(g, 68, 0x05060708);
    memcpy(&g[72], "ge-1", 4);
    memcpy(&g[80], vlan, 6);
    memcpy(&g[88], link, 8);
    EXPECT_EQ(b, g);

    // A family with only the sixth filter index set carries the 16-byte record.
    iff f = {};
    f.iff_ifl = &l;
    f.iff_af = 2;
    f.iff_flags = 0x80;
    f.iff_mtu = 1500;
    f.iff_generation = 3;
    f.iff_rtbid = 0xffff;
    f.iff_filter[0] = 0x20;
    f.iff_filter[12] = 9;
    len = rts_iffmlen(RTM_OP_GET, &f, 0);
    ASSERT_EQ(len, 60 + 8 + 16);
    b = build("iff", len, [&](mbuf* m) { return rts_iffmput(RTM_OP_GET, 2, &f, 0, m); });
    g.assign(static_cast<size_t>(len), 0);
    header(g, 7, 37, 60, RTM_OP_GET, 2);
    put16(g, 24, 5);
    put16(g, 26, 0x21);
    put16(g, 28, 3);
    put32(g, 32, 0x80);
    put32(g, 36, 1500);
    put32(g, 40, 3);
    put16(g, 50, 0xffff);
    g[52] = 2;
    g[53] = 5;
    g[54] = 14;
    memcpy(&g[60], "ge-1", 4);
    g[68] = 0x20;
    g[80] = 9;
    EXPECT_EQ(b, g);
    // Without filter data the record is left out; a master with writer flags bit 0 speaks
    // for every field.
    f.iff_filter[12] = 0;
    EXPECT_EQ(rts_iffmlen(RTM_OP_GET, &f, 0), 68);
    f.iff_filter[3] = 1;
    b = build("iff", rts_iffmlen(RTM_OP_GET, &f, 1), [&](mbuf* m) { return rts_iffmput(RTM_OP_GET, 2, &f, 1, m); });
    EXPECT_EQ(b[68], 127);

    // An address without a local next hop: 0 at 44, and with info 12 zero bytes for it.
    alignas(rt) uint8_t rbuf[sizeof(rt) + 16] = {};
    rt* r = reinterpret_cast<rt*>(rbuf);
    r->rt_keylen = 24;
    const uint8_t key[3] = {10, 1, 2};
    memcpy(r->rt_key, key, 3);
    rnh dest = {};
    dest.rnh_rt = r;
    dest.rnh_index = 77;
    ifa a = {};
    a.ifa_iff = &f;
    a.ifa_dest = &dest;
    a.ifa_plen = 24;
    a.ifa_generation = 8;
    a.ifa_flags = IFAF_DOWN;
    len = rts_ifamlen(&a, 1);
    ASSERT_EQ(len, 56 + 8 + 4 + 52);
    b = build("ifa", len, [&](mbuf* m) { return rts_ifamput(RTM_OP_GET, 3, &a, m, 1); });
    g.assign(static_cast<size_t>(len), 0);
    header(g, 8, 36, 56, RTM_OP_GET, 3);
    put16(g, 24, 5);
    put16(g, 26, 0x21);
    put16(g, 28, 3);
    put16(g, 30, 24);
    put32(g, 32, 8);
    g[36] = 2;
    put16(g, 38, IFAF_DOWN);
    g[41] = 5;
    put16(g, 42, 24);
    put16(g, 50, 52);
    g[52] = 1;
    memcpy(&g[56], "ge-1", 4);
    memcpy(&g[64], key, 3);
    put16(g, 68, 105);
    put16(g, 70, 52);
    put32(g, 72, 1);
    put32(g, 76, 0);
    put32(g, 80, 77);
    EXPECT_EQ(b, g);
    EXPECT_EQ(rts_ifamlen(&a, 0), 68);
}

// A driver info procedure: announces `announce` bytes and claims `claim` written.
int announce, claim;
int info_proc(ifd*, void* buf, u_int len) {
    if (buf == nullptr) return announce;
    memset(buf, 0xab, len);
    return claim;
}

TEST_F(IfMsg, DeviceInfoStaysWithinWhatWasAnnounced) {
    ifd d = {};
    strcpy(d.ifd_name, "x");
    d.ifd_procs_.ifdinfo = info_proc;
    struct Case {
        int announce, claim;
        int infolen;   // field at 68
        int infotype;  // field at 62
        bool data;     // the driver's bytes travel
    };
    const Case cases[] = {
        {8, 8, 8, 1, true},
        {6, 5, 5, 1, true},     // padded to 8 with zeros
        {8, 12, 0, 0, false},   // claims more than announced: left out, zeroed
        {8, -1, 0, 0, false},
        {0, 0, 0, 0, false},
        {-4, 0, 0, 0, false},   // a negative size is no info
        {100000, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        announce = c.announce;
        claim = c.claim;
        int len = rts_ifdmlen(&d, 1);
        int area = c.announce > 0 && c.announce <= 2048 ? (c.announce + 3) & ~3 : 0;
        ASSERT_EQ(len, 72 + 4 + 60 + area) << c.announce;
        Bytes b = build("ifd", len, [&](mbuf* m) { return rts_ifdmput(RTM_OP_GET, 0, &d, 1, m); });
        EXPECT_EQ(get16(b, 68), c.infolen) << c.announce << "/" << c.claim;
        EXPECT_EQ(b[62], c.infotype);
        for (int i = 0; i < area; i++) {
            uint8_t want = c.data && i < c.claim ? 0xab : 0;
            if (c.data && i >= c.claim && i < c.announce) want = 0xab;  // written but not claimed: kept
            if (i >= c.announce) want = 0;
            ASSERT_EQ(b[136 + static_cast<size_t>(i)], want) << c.announce << "/" << c.claim << " at " << i;
        }
        // Without writer flags bit 0 the procedure is not asked at all.
        EXPECT_EQ(rts_ifdmlen(&d, 0x618e), 72 + 4 + 60);
    }
}

TEST_F(IfMsg, SixtyCharacterNames) {
    ifd d = {};
    memset(d.ifd_name, 'n', IFD_NAMELEN);  // no terminator
    EXPECT_EQ(rts_ifname_len(&d), 64);
    Bytes b = build("ifd", rts_ifdmlen(&d, 0), [&](mbuf* m) { return rts_ifdmput(RTM_OP_GET, 0, &d, 0, m); });
    ASSERT_EQ(b.size(), 72u + 64 + 60);
    EXPECT_EQ(b[63], 61);
    EXPECT_EQ(b[72 + 59], 'n');
    EXPECT_EQ(b[72 + 60], 0);
}

TEST_F(IfMsg, MacMessages) {
    ifd d = {};
    memset(d.ifd_name, 'm', IFD_NAMELEN);
    d.ifd_index = 9;
    auto* rec = new rts_macdb_rec{};
    rec->cursor = 17;
    rec->count = RTS_MACDB_ENTRIES;
    for (size_t i = 0; i < sizeof rec->entries; i++) rec->entries[i] = static_cast<uint8_t>(i);
    int len = rts_mac_dbmlen(&d, rec);
    EXPECT_EQ(len, 32 + 64 + 1152);
    Bytes b = build("db", len, [&](mbuf* m) { return rts_mac_dbmput(RTM_OP_GET, 5, 3, &d, 0, rec, m); });
    EXPECT_EQ(b[3], 54);
    EXPECT_EQ(b[2], 36);
    EXPECT_EQ(get16(b, 18), 9);
    EXPECT_EQ(b[20], 3);
    EXPECT_EQ(b[21], 61);
    EXPECT_EQ(get16(b, 22), 17);
    EXPECT_EQ(get16(b, 28), 24);
    EXPECT_EQ(get16(b, 30), 1152);
    EXPECT_EQ(0, memcmp(&b[96], rec->entries, 1152));
    // A driver that counts past the record's room is held to it.
    for (uint16_t count : {25, 100, 0xffff}) {
        rec->count = count;
        EXPECT_EQ(rts_macdb_count(rec), RTS_MACDB_ENTRIES);
        EXPECT_EQ(rts_mac_dbmlen(&d, rec), len);
    }
    delete rec;
    EXPECT_EQ(rts_mac_dbmlen(&d, nullptr), 32 + 64);

    strcpy(d.ifd_name, "fxp0");
    uint8_t counters[RTS_MACSTATS_LEN];
    for (int i = 0; i < RTS_MACSTATS_LEN; i++) counters[i] = static_cast<uint8_t>(i + 1);
    len = rts_mac_statsmlen(&d, counters);
    ASSERT_EQ(len, 156);
    b = build("st", len, [&](mbuf* m) { return rts_mac_statsmput(RTM_OP_GET, 5, 2, &d, 0, counters, m); });
    EXPECT_EQ(b[3], 55);
    EXPECT_EQ(get16(b, 12), 148);
    EXPECT_EQ(0, memcmp(&b[24], counters, RTS_MACSTATS_LEN));
    EXPECT_EQ(0, memcmp(&b[148], "fxp0\0\0\0\0", 8));
}

// Every combination the writers branch on, with random field values: length agrees with put
// (rts_build stops the system otherwise), the length field says so, and every byte after
// the name's zero up to the next word is zero.
TEST_F(IfMsg, LengthAndPutAgree) {
    std::mt19937 rng(20261215);
    auto byte = [&] { return static_cast<uint8_t>(rng()); };
    alignas(rt) uint8_t rbuf[3][sizeof(rt) + 32] = {};
    rnh nhs[3] = {};
    for (int iter = 0; iter < 300; iter++) {
        ifd d = {};
        int n = static_cast<int>(rng() % 61);
        for (int i = 0; i < n; i++) d.ifd_name[i] = static_cast<char>('a' + rng() % 26);
        for (auto& x : d.ifd_attr) x = byte();
        uint8_t ll[3][20];
        const uint8_t** slots[3] = {&d.ifd_lladdr, &d.ifd_broadaddr, &d.ifd_lladdr2};
        for (int i = 0; i < 3; i++) {
            ll[i][0] = static_cast<uint8_t>(1 + rng() % 20);
            *slots[i] = rng() % 2 ? ll[i] : nullptr;
        }
        announce = static_cast<int>(rng() % 40);
        claim = static_cast<int>(rng() % 50) - 5;
        if (rng() % 2) d.ifd_procs_.ifdinfo = info_proc;
        int flags = static_cast<int>(rng() % 2);
        int len = rts_ifdmlen(&d, flags);
        Bytes b = build("ifd", len, [&](mbuf* m) { return rts_ifdmput(RTM_OP_ADD, 0, &d, flags, m); });
        ASSERT_EQ(get16(b, 0), len);
        EXPECT_EQ(b[63], n + 1);
        for (int i = 72 + n; i < 72 + ((n + 4) & ~3); i++) ASSERT_EQ(b[static_cast<size_t>(i)], 0);

        ifl l = {};
        l.ifl_dev = &d;
        uint8_t vlan[9] = {static_cast<uint8_t>(1 + rng() % 9)};
        l.ifl_vlan = rng() % 2 ? vlan : nullptr;
        flags = static_cast<int>(rng() % 0x20);
        len = rts_iflmlen(RTM_OP_GET, &l, flags);
        b = build("ifl", len, [&](mbuf* m) { return rts_iflmput(RTM_OP_GET, 0, &l, flags, m); });
        ASSERT_EQ(get16(b, 0), len);

        iff f = {};
        f.iff_ifl = &l;
        for (auto& x : f.iff_filter) x = rng() % 4 == 0 ? byte() : 0;
        uint8_t rec[7] = {static_cast<uint8_t>(1 + rng() % 7)};
        f.iff_record = rng() % 2 ? rec : nullptr;
        flags = static_cast<int>(rng() % 2);
        len = rts_iffmlen(RTM_OP_GET, &f, flags);
        b = build("iff", len, [&](mbuf* m) { return rts_iffmput(RTM_OP_GET, 0, &f, flags, m); });
        ASSERT_EQ(get16(b, 0), len);

        ifa a = {};
        a.ifa_iff = &f;
        rnh** ptrs[3] = {&a.ifa_dest, &a.ifa_local, &a.ifa_broad};
        for (int i = 0; i < 3; i++) {
            rt* r = reinterpret_cast<rt*>(rbuf[i]);
            r->rt_keylen = static_cast<uint16_t>(rng() % 129);
            nhs[i].rnh_rt = rng() % 4 ? r : nullptr;
            *ptrs[i] = rng() % 4 ? &nhs[i] : nullptr;
        }
        flags = static_cast<int>(rng() % 2);
        len = rts_ifamlen(&a, flags);
        b = build("ifa", len, [&](mbuf* m) { return rts_ifamput(RTM_OP_GET, 0, &a, m, flags); });
        ASSERT_EQ(get16(b, 0), len);
    }
}

}  // namespace
}  // namespace rk
