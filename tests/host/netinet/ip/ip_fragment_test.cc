// IPv4 fragmentation: the worked geometry, refused MTUs, the don't-fragment bit, which
// options later fragments carry, link headers in front and shared clusters. The frames of
// one run go to ip_fragment_frames.bin for the independent reassembler
// (tools/ip_reass_check.py), which CTest runs after this program.
#include <gtest/gtest.h>

#include <cstdio>

#include "ip_world.h"

namespace rk::iptest {
namespace {

struct Frag {
    int hlen, datalen, off;
    bool more;
};

std::vector<Frag> geometry(mbuf* list, int lh_len) {
    std::vector<Frag> v;
    for (mbuf* m = list; m != nullptr; m = m->m_nextpkt) {
        std::vector<uint8_t> b = bytes(m);
        EXPECT_EQ(static_cast<int>(b.size()), m->m_pkthdr.len);
        const ip* h = reinterpret_cast<const ip*>(b.data() + lh_len);
        int hl = ip_hlen(h);
        EXPECT_EQ(ip_sum(h, hl), 0xffff) << "fragment header checksum";
        EXPECT_EQ(ntohs(h->ip_len), static_cast<int>(b.size()) - lh_len);
        uint16_t off = ntohs(h->ip_off);
        v.push_back({hl, ntohs(h->ip_len) - hl, off & IP_OFFMASK, (off & IP_MF) != 0});
    }
    return v;
}

void free_list(mbuf* m) {
    while (m != nullptr) {
        mbuf* n = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        m_freem(m);
        m = n;
    }
}

// Frames for the Python reassembler: records {u32 length, u32 case, bytes}, the link header
// (14 bytes) in front of each fragment, then a record of case 0xffffffff holding the original.
FILE* frames() {
    static FILE* f = fopen("ip_fragment_frames.bin", "wb");
    return f;
}
void write_record(uint32_t id, const std::vector<uint8_t>& b) {
    uint32_t hdr[2] = {static_cast<uint32_t>(b.size()), id};
    fwrite(hdr, sizeof hdr, 1, frames());
    fwrite(b.data(), 1, b.size(), frames());
    fflush(frames());
}

const uint8_t LH[14] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};

class IpFragment : public IpTest {
protected:
    void TearDown() override {
        fragoptlen = 0;
        IpTest::TearDown();
    }
};

TEST_F(IpFragment, WorkedSizes576) {
    Hdr h;
    mbuf* out = nullptr;
    ASSERT_EQ(ip_fragment(chain(packet(h, pattern(1480))), 0, 576, 0, nullptr, &out), 0);
    auto g = geometry(out, 0);
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[0].datalen, 552);
    EXPECT_EQ(g[1].datalen, 552);
    EXPECT_EQ(g[2].datalen, 376);
    EXPECT_EQ(g[0].off, 0);
    EXPECT_EQ(g[1].off, 69);
    EXPECT_EQ(g[2].off, 138);
    EXPECT_TRUE(g[0].more && g[1].more && !g[2].more);
    EXPECT_EQ(ipstat.ips_fragmented, 1u);
    free_list(out);
}

TEST_F(IpFragment, Mtu27IsRefusedAnd28GivesEightByteFragments) {
    Hdr h;
    mbuf* out = nullptr;
    EXPECT_EQ(ip_fragment(chain(packet(h, pattern(40))), 0, 27, 0, nullptr, &out), EMSGSIZE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ipstat.ips_cantfrag, 1u);
    ASSERT_EQ(ip_fragment(chain(packet(h, pattern(40))), 0, 28, 0, nullptr, &out), 0);
    auto g = geometry(out, 0);
    ASSERT_EQ(g.size(), 5u);
    for (size_t i = 0; i < g.size(); i++) {
        EXPECT_EQ(g[i].datalen, 8);
        EXPECT_EQ(g[i].off, static_cast<int>(i));
    }
    free_list(out);
}

TEST_F(IpFragment, DontFragmentIsRefused) {
    Hdr h;
    h.off = IP_DF;
    mbuf* out = nullptr;
    // Forwarded: the ICMP reply needs the input unit's table, which this world lacks; the
    // packet is consumed either way.
    EXPECT_EQ(ip_fragment(chain(packet(h, pattern(1000))), IP_FRAG_FORWARDED, 576, 0, nullptr, &out), EMSGSIZE);
    mbuf* b = chain(packet(h, pattern(1000)));
    b->m_flags |= M_BMCAST;
    EXPECT_EQ(ip_fragment(b, IP_FRAG_FORWARDED, 576, 0, nullptr, &out), EMSGSIZE);
    EXPECT_EQ(ipstat.ips_cantfrag, 2u);
}

TEST_F(IpFragment, LaterFragmentsCarryOnlyCopiedOptions) {
    Hdr h;
    // Record route (copy bit clear, 7 bytes), loose source route (copied, 7 bytes), end.
    h.opts = {IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_LSRR, 7, 4, 1, 2, 3, 4, IPOPT_EOL, 0};
    for (int fol : {0, 1}) {
        SCOPED_TRACE(fol);
        fragoptlen = fol;
        mbuf* out = nullptr;
        ASSERT_EQ(ip_fragment(chain(packet(h, pattern(600))), 0, 296, 0, nullptr, &out), 0);
        auto g = geometry(out, 0);
        ASSERT_GE(g.size(), 3u);
        EXPECT_EQ(g[0].hlen, 36);
        EXPECT_EQ(g[1].hlen, fol == 0 ? 28 : 36);
        std::vector<uint8_t> second = bytes(out->m_nextpkt);
        EXPECT_EQ(second[20], IPOPT_LSRR);
        EXPECT_EQ(second[27], IPOPT_EOL);
        int total = 0;
        for (const auto& f : g) total += f.datalen;
        EXPECT_EQ(total, 600);
        free_list(out);
    }
}

TEST_F(IpFragment, LinkHeaderInFrontAndClustersShared) {
    Hdr h;
    auto p = pattern(1980);
    mbuf* m = chain(packet(h, p));
    ASSERT_TRUE(m->m_flags & M_EXT);
    int clusters = host::clusters_in_use();
    mbuf* out = nullptr;
    ASSERT_EQ(ip_fragment(m, 0, 576, sizeof LH, LH, &out), 0);
    EXPECT_EQ(host::clusters_in_use(), clusters) << "data split inside a cluster is shared, not copied";
    std::vector<uint8_t> data;
    for (mbuf* f = out; f != nullptr; f = f->m_nextpkt) {
        std::vector<uint8_t> b = bytes(f);
        EXPECT_TRUE(std::equal(LH, LH + sizeof LH, b.begin()));
        data.insert(data.end(), b.begin() + sizeof LH + IP_HDRMIN, b.end());
    }
    EXPECT_EQ(data, p);
    free_list(out);
}

TEST_F(IpFragment, FramesForTheIndependentReassembler) {
    struct C {
        int len, mtu, piece;
        std::vector<uint8_t> opts;
    } cases[] = {
        {1480, 576, 0, {}}, {40, 28, 0, {}},   {3000, 1500, 0, {}}, {1000, 68, 100, {}},
        {500, 100, 7, {IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_EOL}},
        {700, 200, 0, {IPOPT_LSRR, 11, 4, 1, 2, 3, 4, 5, 6, 7, 8, IPOPT_EOL}},
        {65515, 1500, 0, {}},
    };
    uint32_t id = 1;
    for (const auto& c : cases) {
        Hdr h;
        h.id = static_cast<uint16_t>(id);
        h.opts = c.opts;
        auto pkt = packet(h, pattern(static_cast<size_t>(c.len), static_cast<uint8_t>(id)));
        mbuf* m = c.len + 40 > MCLBYTES && c.piece == 0 ? chain(pkt, MLEN) : chain(pkt, c.piece);
        mbuf* out = nullptr;
        ASSERT_EQ(ip_fragment(m, 0, c.mtu, sizeof LH, LH, &out), 0);
        for (mbuf* f = out; f != nullptr; f = f->m_nextpkt) write_record(id, bytes(f));
        write_record(0xffffffff, pkt);
        free_list(out);
        id++;
    }
}

TEST_F(IpFragment, FlushSendsEachAndStopsAtTheFirstError) {
    Hdr h;
    mbuf* out = nullptr;
    ASSERT_EQ(ip_fragment(chain(packet(h, pattern(1480))), 0, 576, sizeof LH, LH, &out), 0);
    static int calls;
    calls = 0;
    auto send = [](void*, mbuf* m) -> int {
        calls++;
        EXPECT_EQ(bytes(m)[0] >> 4, 4) << "link header trimmed";
        m_freem(m);
        return calls == 2 ? ENOBUFS : 0;
    };
    EXPECT_EQ(ip_flush(out, sizeof LH, send, nullptr), ENOBUFS);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace rk::iptest
