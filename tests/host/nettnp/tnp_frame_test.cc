// Transport frames: header versions (the whole version nibble decides), the transport checksum
// against a flat reference sum over odd mbuf boundaries, and fragmentation at an MTU.
#include "tnp_host.h"

#include "kern/errno.h"

namespace rk {
namespace {

using namespace tnpt;

class TnpFrame : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pools(); }
    void SetUp() override {
        mbufs_ = host::mbufs_in_use();
        tnpstat = {};
    }
    void TearDown() override { EXPECT_EQ(host::mbufs_in_use(), mbufs_) << "mbufs leaked"; }
    int mbufs_ = 0;
};

TEST_F(TnpFrame, HeaderVersions) {
    struct Case {
        uint8_t vt;
        int avail;
        int err;
        uint8_t version;
        int hdrlen;
    } cases[] = {
        {0x11, 8, 0, 1, 8},   {0x14, 8, 0, 1, 8},   {0x1f, 16, 0, 1, 8},
        {0x21, 16, 0, 2, 16}, {0x24, 16, 0, 2, 16},
        {0x21, 15, EMSGSIZE, 0, 0},  // version 2 cut inside its addresses
        {0x11, 7, EMSGSIZE, 0, 0},
        {0x01, 16, EPROTONOSUPPORT, 0, 0}, {0x31, 16, EPROTONOSUPPORT, 0, 0},
        // Bits 4-5 alone would read these as versions 1 and 2.
        {0x54, 16, EPROTONOSUPPORT, 0, 0}, {0x61, 16, EPROTONOSUPPORT, 0, 0},
        {0x64, 16, EPROTONOSUPPORT, 0, 0}, {0xa3, 16, EPROTONOSUPPORT, 0, 0},
        {0xe2, 16, EPROTONOSUPPORT, 0, 0}, {0xf4, 16, EPROTONOSUPPORT, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "byte 0 0x" << int(c.vt) << std::dec << " avail " << c.avail);
        Bytes h(16, 0);
        h[0] = c.vt;
        tnp_hdr_info info{};
        ASSERT_EQ(tnp_hdr_parse(h.data(), c.avail, &info), c.err);
        if (c.err != 0) continue;
        EXPECT_EQ(info.version, c.version);
        EXPECT_EQ(info.hdrlen, c.hdrlen);
        EXPECT_EQ(info.type, c.vt & 0xf);
    }
}

TEST_F(TnpFrame, HeaderFields) {
    struct Case {
        uint8_t version;
        uint32_t dst, src, want_dst, want_src;
    } cases[] = {
        {1, 0x05, 0x01, 0x05, 0x01},
        {1, 255, 0x10, TNP_BROADCAST, 0x10},
        {2, 0x10000011, 0x01000001, 0x10000011, 0x01000001},
        {2, TNP_BROADCAST, 0xfe000030, TNP_BROADCAST, 0xfe000030},
    };
    for (const Case& c : cases) {
        Bytes h = header(c.version, TNP_TYPE_RDP, 0xa1b2, 0xfffe, c.dst, c.src);
        h[1] = 0x83;
        tnp_hdr_info info{};
        ASSERT_EQ(tnp_hdr_parse(h.data(), int(h.size()), &info), 0);
        EXPECT_EQ(info.frag, 0x83);
        EXPECT_EQ(info.len, 0xa1b2);
        EXPECT_EQ(info.seq, 0xfffe);
        EXPECT_EQ(info.dst, c.want_dst);
        EXPECT_EQ(info.src, c.want_src);
    }
}

// RFC 1071 over a flat buffer.
uint16_t reference_sum(const Bytes& b) {
    uint32_t sum = 0;
    for (size_t i = 0; i < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

TEST_F(TnpFrame, ChecksumMatchesReferenceAndCatchesDamage) {
    struct Case {
        uint8_t version, type;
        int paylen, first, sumoff;
    } cases[] = {
        {2, TNP_TYPE_RDP, 20, 0, 16},      {2, TNP_TYPE_RDP, 1001, 17, 16},
        {1, TNP_TYPE_RDP, 333, 9, 16},     {1, TNP_TYPE_DATAGRAM, 8, 0, 6},
        {2, TNP_TYPE_DATAGRAM, 1999, 23, 6}, {1, TNP_TYPE_DATAGRAM, 2500, 13, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << int(c.version) << " type " << int(c.type) << " payload "
                                        << c.paylen << " first mbuf " << c.first);
        Bytes hdr = header(c.version, c.type, uint16_t(c.paylen), 7, 0x0a000005, 0x01000001);
        Bytes pay = pattern(c.paylen, c.paylen);
        mbuf* m = frame(hdr, pay, c.first);
        ASSERT_EQ(tnp_setsum(m), 0);
        Bytes out = bytes(m);
        int hl = int(hdr.size()), at = hl + c.sumoff;
        Bytes covered(out.begin() + tnp_addr_off(c.version), out.begin() + hl);
        covered.insert(covered.end(), pay.begin(), pay.end());
        covered[hl - tnp_addr_off(c.version) + c.sumoff] = covered[hl - tnp_addr_off(c.version) + c.sumoff + 1] = 0;
        uint16_t want = reference_sum(covered);
        EXPECT_EQ(out[at] << 8 | out[at + 1], want == 0 ? 0xffff : want);
        EXPECT_EQ(tnp_checksum(m), 0);
        m_freem(m);

        // One flipped bit in an address, the first payload byte or the last one is caught.
        for (int pos : {tnp_addr_off(c.version), hl, hl + c.paylen - 1}) {
            Bytes bad = out;
            bad[pos] ^= 0x10;
            mbuf* b = chain(bad, c.first);
            EXPECT_NE(tnp_checksum(b), 0) << "flipped byte " << pos;
            m_freem(b);
        }
    }
    EXPECT_EQ(tnpstat.tnps_cksum_bad, 3u * (sizeof cases / sizeof cases[0]));
}

TEST_F(TnpFrame, ChecksumZeroCases) {
    // Addresses 0 and a payload summing to 0xffff: the computed sum is 0 and goes as 0xffff.
    Bytes pay(8, 0);
    pay[0] = pay[1] = 0xff;
    mbuf* m = frame(header(1, TNP_TYPE_DATAGRAM, 8, 0, 0, 0), pay);
    ASSERT_EQ(tnp_setsum(m), 0);
    Bytes out = bytes(m);
    EXPECT_EQ(out[8 + 6], 0xff);
    EXPECT_EQ(out[8 + 7], 0xff);
    EXPECT_EQ(tnp_checksum(m), 0);
    m_freem(m);

    // A stored 0 means no checksum, whatever the payload; other types carry none.
    struct Case {
        uint8_t type;
        int sumoff;
    } cases[] = {{TNP_TYPE_DATAGRAM, 6}, {TNP_TYPE_RDP, 16}, {TNP_TYPE_CONTROL, -1}, {TNP_TYPE_HELLO, -1}};
    for (const Case& c : cases) {
        Bytes p = pattern(40);
        if (c.sumoff >= 0) p[c.sumoff] = p[c.sumoff + 1] = 0;
        Bytes whole = header(2, c.type, 40, 1, 5, 1);
        whole.insert(whole.end(), p.begin(), p.end());
        mbuf* f = chain(whole);
        EXPECT_EQ(tnp_checksum(f), 0) << "type " << int(c.type);
        EXPECT_EQ(tnp_setsum(f), 0);
        if (c.sumoff < 0) EXPECT_EQ(bytes(f), whole);
        m_freem(f);
    }
    EXPECT_EQ(tnpstat.tnps_cksum_bad, 0u);
}

TEST_F(TnpFrame, ChecksumPayloadTooShortForTransportHeader) {
    struct Case {
        uint8_t type;
        int paylen, framelen_cut;
    } cases[] = {{TNP_TYPE_RDP, 17, 0}, {TNP_TYPE_DATAGRAM, 7, 0}, {TNP_TYPE_DATAGRAM, 0, 0},
                 {TNP_TYPE_DATAGRAM, 100, 50}};  // header claims more than the chain holds
    for (const Case& c : cases) {
        Bytes p = pattern(c.paylen - c.framelen_cut);
        mbuf* m = frame(header(2, c.type, uint16_t(c.paylen), 1, 5, 1), p);
        EXPECT_EQ(tnp_setsum(m), EINVAL);
        EXPECT_NE(tnp_checksum(m), 0);
        m_freem(m);
    }
}

TEST_F(TnpFrame, FragmentAtMtu) {
    struct Case {
        uint8_t version;
        int paylen, mtu;
        std::vector<int> sizes;
        std::vector<uint8_t> frags;
    } cases[] = {
        {2, 3000, 1486, {1470, 1470, 60}, {0x80, 0x81, 0x02}},
        {1, 3000, 1486, {1478, 1478, 44}, {0x80, 0x81, 0x02}},
        {2, 2940, 1486, {1470, 1470}, {0x80, 0x01}},  // an exact multiple ends without a stub
        {2, 1471, 1486, {1470, 1}, {0x80, 0x01}},
        {2, 1470, 1486, {1470}, {0x00}},              // fits: untouched
        {1, 0, 64, {0}, {0x00}},
        {2, 300, 24, {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 4},
         {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f, 0x90, 0x91, 0x92,
          0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0x25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << int(c.version) << " payload " << c.paylen << " mtu " << c.mtu);
        Bytes hdr = header(c.version, TNP_TYPE_RDP, uint16_t(c.paylen), 0x4242, 0x10000011, 0x01000001);
        Bytes pay = pattern(c.paylen);
        mbuf* m = tnp_fragment(frame(hdr, pay), c.mtu);
        ASSERT_NE(m, nullptr);
        Bytes joined;
        size_t n = 0;
        while (m != nullptr) {
            mbuf* next = m->m_nextpkt;
            m->m_nextpkt = nullptr;
            Bytes f = bytes(m);
            m_freem(m);
            m = next;
            if (n >= c.sizes.size()) {
                ADD_FAILURE() << "more fragments than " << c.sizes.size();
                continue;
            }
            ASSERT_EQ(int(f.size()), int(hdr.size()) + c.sizes[n]) << "fragment " << n;
            EXPECT_LE(int(f.size()), c.mtu);
            EXPECT_EQ(f[1], c.frags[n]) << "fragment " << n;
            EXPECT_EQ(f[2] << 8 | f[3], c.sizes[n]);
            EXPECT_TRUE(std::equal(f.begin() + 4, f.begin() + long(hdr.size()), hdr.begin() + 4)) << "sequence and addresses";
            joined.insert(joined.end(), f.begin() + long(hdr.size()), f.end());
            n++;
        }
        EXPECT_EQ(n, c.sizes.size());
        EXPECT_EQ(joined, pay);
    }
}

TEST_F(TnpFrame, FragmentRefusalsFreeTheFrame) {
    struct Case {
        int paylen, mtu;
        bool ok;
    } cases[] = {
        {40, 16, false},          // no room for payload
        {40, 15, false},
        {128 * 8, 24, true},      // 128 fragments: numbers 0-127
        {128 * 8 + 1, 24, false}, // a 129th would reuse number 0
    };
    for (const Case& c : cases) {
        mbuf* m = tnp_fragment(frame(header(2, TNP_TYPE_RDP, uint16_t(c.paylen), 1, 5, 1), pattern(c.paylen)), c.mtu);
        EXPECT_EQ(m != nullptr, c.ok) << c.paylen << " bytes at mtu " << c.mtu;
        while (m != nullptr) {
            mbuf* next = m->m_nextpkt;
            m_freem(m);
            m = next;
        }
    }
}

}  // namespace
}  // namespace rk
