// The chain checksum against a plain byte-at-a-time reference over random chains: buffers
// of any length (empty, one byte, odd) starting at any address, random offsets and lengths.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "host.h"
#include "mbuf_host.h"
#include "netinet/ip/in.h"
#include "netinet/ip/in_cksum.h"

namespace rk {
namespace {

using Bytes = std::vector<uint8_t>;

// RFC 1071 over bytes in network order, seed taken as a network-order word sum.
uint16_t reference(const Bytes& b, size_t off, size_t len, uint32_t seed) {
    uint64_t s = 0;
    for (size_t i = 0; i < len; i += 2) {
        uint32_t hi = b[off + i], lo = i + 1 < len ? b[off + i + 1] : 0;
        s += (hi << 8) | lo;
    }
    // The seed is a sum of memory-order (little-endian loaded) network words.
    uint32_t sd = seed;
    while (sd >> 16) sd = (sd & 0xffff) + (sd >> 16);
    s += ntohs(static_cast<uint16_t>(sd));
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return htons(static_cast<uint16_t>(~s & 0xffff));
}

class InCksum : public ::testing::Test {
protected:
    static void SetUpTestSuite() { host::mbuf_setup(65536, {"kern.ipc.nmbclusters=512", "kern.ipc.nmbufs=4096"}); }
    void SetUp() override {
        base_ = host::mbufs_in_use();
        host::console_take();
    }
    void TearDown() override { EXPECT_EQ(host::mbufs_in_use(), base_); }

    int rnd(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // A chain holding the given lengths, each buffer starting at a random (odd or even) address.
    mbuf* build(const std::vector<int>& lens, Bytes& model) {
        model.clear();
        mbuf* top = nullptr;
        mbuf** np = &top;
        for (int len : lens) {
            mbuf* m = m_get(M_DONTWAIT, MT_DATA);
            EXPECT_NE(m, nullptr);
            if (len > MLEN - 8) EXPECT_TRUE(m_clget(m, M_DONTWAIT));
            int room = (m->m_flags & M_EXT) ? MCLBYTES : MLEN;
            m->m_data += rnd(0, std::min(7, room - len));
            for (int i = 0; i < len; i++) {
                uint8_t v = static_cast<uint8_t>(rnd(0, 255));
                m->m_data[i] = static_cast<char>(v);
                model.push_back(v);
            }
            m->m_len = len;
            *np = m;
            np = &m->m_next;
        }
        return top;
    }

    std::mt19937 rng_{27};
    int base_ = 0;
};

TEST_F(InCksum, RandomChainsAgreeWithReference) {
    for (int round = 0; round < 3000; round++) {
        std::vector<int> lens(static_cast<size_t>(rnd(1, 7)));
        for (int& l : lens) l = rnd(0, 3) == 0 ? rnd(0, 3) : rnd(0, 1500);
        Bytes model;
        mbuf* m = build(lens, model);
        int total = static_cast<int>(model.size());
        int off = rnd(0, total);
        int len = rnd(0, total - off);
        uint32_t seed = rnd(0, 1) ? static_cast<uint32_t>(rng_()) & 0x3ffff : 0;
        ASSERT_EQ(in_checksum(m, len, off, seed), reference(model, size_t(off), size_t(len), seed))
            << "round " << round << " off " << off << " len " << len;
        m_freem(m);
    }
    EXPECT_EQ(host::console_take(), "");
}

// Edge cases: odd lengths, one-byte buffers, offsets on a buffer boundary, a short chain.
TEST_F(InCksum, Edges) {
    Bytes model;
    mbuf* one = build({9}, model);
    Bytes padded = model;
    padded.push_back(0);
    mbuf* pad = build({10}, model);
    for (int i = 0; i < 10; i++) pad->m_data[i] = static_cast<char>(padded[size_t(i)]);
    EXPECT_EQ(in_checksum(one, 9, 0, 0), in_checksum(pad, 10, 0, 0)) << "odd length pads with zero";

    Bytes three;
    mbuf* split = build({1, 1, 1}, three);
    Bytes flat3;
    mbuf* flat = build({3}, flat3);
    for (int i = 0; i < 3; i++) flat->m_data[i] = static_cast<char>(three[size_t(i)]);
    EXPECT_EQ(in_checksum(split, 3, 0, 0), in_checksum(flat, 3, 0, 0));
    EXPECT_EQ(in_checksum(split, 2, 1, 0), in_checksum(flat, 2, 1, 0)) << "offset equal to the first buffer";

    EXPECT_EQ(host::console_take(), "");
    uint16_t c = in_checksum(flat, 50, 0, 0);
    EXPECT_EQ(c, in_checksum(flat, 3, 0, 0));
    EXPECT_EQ(host::console_take(), "cksum: out of data\n");
    m_freem(one);
    m_freem(pad);
    m_freem(split);
    m_freem(flat);
}

// A UDP datagram with its checksum stored verifies to 0 with the pseudo-header seed.
TEST_F(InCksum, StoredChecksumVerifies) {
    Bytes model;
    mbuf* m = build({5, 8, 20}, model);  // 33 bytes of "UDP" (header at 0, checksum at 6)
    uint32_t src = htonl(0x0a000001), dst = htonl(0xc0a80102);
    uint32_t seed = in_pseudo(src, dst, htonl(IPPROTO_UDP + 33));
    // Zero the checksum field (bytes 6-7 sit in the second buffer at 1-2).
    m->m_next->m_data[1] = 0;
    m->m_next->m_data[2] = 0;
    uint16_t c = in_checksum(m, 33, 0, seed);
    __builtin_memcpy(m->m_next->m_data + 1, &c, 2);
    EXPECT_EQ(in_checksum(m, 33, 0, seed), 0);
    m_freem(m);
}

}  // namespace
}  // namespace rk
