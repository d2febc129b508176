// IPv4 reassembly: arrival orders, duplicates and overlaps against the datagram they came
// from, the bounds on queues, fragments and buffers one sender may hold, the 60-second
// timeout and the oversize check. Every test ends with the pool back where it started.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ip_world.h"
#include "tc_fixed.h"
#include "ipc/socket/domain.h"
#include "ipc/socket/socket.h"
#include "netinet/ip/ip_reass.h"

namespace rk {
extern protosw inetsw[];
}

namespace rk::iptest {
namespace {

// One fragment of a datagram: data bytes [off, off + len) of payload, more flag.
mbuf* frag(const Hdr& base, const std::vector<uint8_t>& payload, int off, int len, bool more, int piece = 0) {
    Hdr h = base;
    h.off = static_cast<uint16_t>((more ? IP_MF : 0) | (off / 8));
    std::vector<uint8_t> part(payload.begin() + off, payload.begin() + off + len);
    // Input hands reassembly a contiguous header.
    return m_pullup(chain(packet(h, part), piece), IP_HDRMIN);
}

class IpReass : public IpTest {
protected:
    void SetUp() override {
        IpTest::SetUp();
        testing::tc_fixed_set_uptime({1000, 0});
        saved_ = {maxfragpackets, maxfragsperpacket, maxmbufsperpacket, maxfrags};
    }
    void TearDown() override {
        ip_drain();
        EXPECT_EQ(nipq, 0);
        EXPECT_EQ(ip_nfrags, 0);
        maxfragpackets = saved_[0];
        maxfragsperpacket = saved_[1];
        maxmbufsperpacket = saved_[2];
        maxfrags = saved_[3];
        IpTest::TearDown();
    }
    // Feeds the fragments; the datagram when one completes.
    mbuf* feed(std::vector<mbuf*> frags) {
        mbuf* done = nullptr;
        for (mbuf* f : frags) {
            mbuf* r = ip_reass(f, ip_hlen(mtod<ip*>(f)));
            if (r != nullptr) {
                EXPECT_EQ(done, nullptr) << "completed twice";
                done = r;
            }
        }
        return done;
    }
    void expect_datagram(mbuf* m, const Hdr& h, const std::vector<uint8_t>& payload) {
        ASSERT_NE(m, nullptr);
        std::vector<uint8_t> got = bytes(m);
        ASSERT_EQ(got.size(), payload.size() + IP_HDRMIN);
        EXPECT_EQ(m->m_pkthdr.len, static_cast<int>(got.size()));
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got.begin() + IP_HDRMIN));
        const ip* out = reinterpret_cast<const ip*>(got.data());
        EXPECT_EQ(ntohs(out->ip_len), got.size());
        EXPECT_EQ(out->ip_off, 0);
        EXPECT_EQ(out->ip_src.s_addr, h.src);
        EXPECT_EQ(ip_sum(got.data(), IP_HDRMIN), 0xffff);
        EXPECT_EQ(m->m_pkthdr.rcv_ifl, IN_IFL);
        m_freem(m);
    }
    std::array<int, 4> saved_{};
};

TEST_F(IpReass, LastFirstCompletesOnTheFirstFragment) {
    Hdr h;
    auto p = pattern(24);
    mbuf* m = feed({frag(h, p, 16, 8, false), frag(h, p, 8, 8, true)});
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(nipq, 1);
    m = feed({frag(h, p, 0, 8, true)});
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->m_pkthdr.len, 44);
    expect_datagram(m, h, p);
    EXPECT_EQ(ipstat.ips_reassembled, 1u);
    EXPECT_EQ(ipstat.ips_fragments, 3u);
}

TEST_F(IpReass, DuplicatesAndOverlaps) {
    Hdr h;
    auto p = pattern(64);
    // A duplicate of bytes already merged behind the start of a descriptor is dropped.
    EXPECT_EQ(feed({frag(h, p, 0, 8, true), frag(h, p, 8, 8, true), frag(h, p, 8, 8, true)}), nullptr);
    EXPECT_EQ(ipstat.ips_fragdropped, 1u) << "covered duplicate";
    // Overlapping the end of its predecessor by 8 bytes: trimmed, then merged.
    EXPECT_EQ(feed({frag(h, p, 16, 24, true)}), nullptr);
    EXPECT_EQ(ipstat.ips_fragdropped, 1u);
    // The tail, then a fragment covering the rest of the held bytes and the gap.
    EXPECT_EQ(feed({frag(h, p, 48, 16, false)}), nullptr);
    expect_datagram(feed({frag(h, p, 8, 48, true)}), h, p);
}

TEST_F(IpReass, BadLengthsAreDropped) {
    Hdr h;
    auto p = pattern(64);
    EXPECT_EQ(feed({frag(h, p, 0, 12, true)}), nullptr);  // not a multiple of 8
    Hdr empty = h;
    empty.off = IP_MF | 1;
    EXPECT_EQ(feed({chain(packet(empty, {}))}), nullptr);
    EXPECT_EQ(ipstat.ips_fragdropped, 2u);
    EXPECT_EQ(nipq, 0);
}

TEST_F(IpReass, RandomOrdersAndOverlapsAgainstTheDatagram) {
    std::mt19937 rng(27);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(round);
        Hdr h;
        h.id = static_cast<uint16_t>(round);
        int n = 8 * static_cast<int>(1 + rng() % 40);
        auto p = pattern(static_cast<size_t>(n), static_cast<uint8_t>(round));
        // Pieces covering [0, n), each extended by a random overlap, in random order,
        // some duplicated; split over small buffers or kept in one.
        std::vector<mbuf*> fr;
        for (int off = 0; off < n;) {
            int len = 8 * static_cast<int>(1 + rng() % 6);
            if (off + len > n) len = n - off;
            int start = std::max(0, off - 8 * static_cast<int>(rng() % 3));
            int end = off + len;
            int piece = rng() % 2 ? 0 : 5 + static_cast<int>(rng() % 40);
            fr.push_back(frag(h, p, start, end - start, end < n, piece));
            if (rng() % 5 == 0) fr.push_back(frag(h, p, start, end - start, end < n, piece));
            off = end;
        }
        std::shuffle(fr.begin(), fr.end(), rng);
        // The datagram completes on whichever fragment closes the last gap; later ones then
        // start a queue of their own that the drain at the end removes.
        mbuf* done = nullptr;
        for (mbuf* f : fr) {
            mbuf* r = ip_reass(f, IP_HDRMIN);
            if (r != nullptr && done == nullptr) done = r;
            else if (r != nullptr) m_freem(r);
        }
        expect_datagram(done, h, p);
        ip_drain();
    }
}

TEST_F(IpReass, QueueCountBoundEvictsTheOldest) {
    maxfragpackets = 2;
    Hdr h;
    auto p = pattern(16);
    for (uint16_t id = 1; id <= 4; id++) {
        h.id = id;
        EXPECT_EQ(feed({frag(h, p, 8, 8, false)}), nullptr);
    }
    EXPECT_EQ(nipq, 3);
    EXPECT_EQ(ipstat.ips_fragqdropped, 1u);
    h.id = 1;  // the evicted one starts again
    EXPECT_EQ(feed({frag(h, p, 0, 8, true)}), nullptr);
    h.id = 4;
    expect_datagram(feed({frag(h, p, 0, 8, true)}), h, p);
}

TEST_F(IpReass, OneSenderCannotPinThePool) {
    // Tiny fragments with gaps never merge: each would hold its buffers for 60 seconds.
    Hdr h;
    auto p = pattern(65528 - 8);
    int before = host::mbufs_in_use();
    int peak = before;
    for (int off = 0; off < 8000 * 8; off += 16) {
        (void)feed({frag(h, p, off, 8, true)});
        peak = std::max(peak, host::mbufs_in_use());
    }
    EXPECT_LE(peak - before, maxmbufsperpacket + 2);
    EXPECT_LE(ip_nfrags, maxfragsperpacket);
    EXPECT_GT(ipstat.ips_fragdropped, 3000u);
}

TEST_F(IpReass, FragmentsHeldOverallAreBounded) {
    maxfrags = 50;
    Hdr h;
    auto p = pattern(64);
    for (uint16_t id = 0; id < 40; id++) {
        h.id = id;
        (void)feed({frag(h, p, 8, 8, true), frag(h, p, 32, 8, true)});
        EXPECT_LE(ip_nfrags, maxfrags);
    }
    EXPECT_GT(ipstat.ips_fragqdropped, 0u);
}

TEST_F(IpReass, QueueTimesOutAfterSixtySeconds) {
    Hdr h;
    auto p = pattern(16);
    (void)feed({frag(h, p, 0, 8, true)});
    testing::tc_fixed_set_uptime({1059, 0});
    ip_slowtimo();
    EXPECT_EQ(nipq, 1);
    testing::tc_fixed_set_uptime({1060, 0});
    ip_slowtimo();
    EXPECT_EQ(nipq, 0);
    EXPECT_EQ(ipstat.ips_fragtimeout, 1u);
}

// Nothing but the protocol switch runs the timer and the drain: the IP entry must name them
// (and TCP its own); the other internet entries have none.
TEST_F(IpReass, TheProtocolSwitchRunsTimerAndDrain) {
    struct Want {
        int16_t type, proto;
        bool slow, drain;
    };
    const Want want[] = {{0, 0, true, true},         {SOCK_DGRAM, 17, false, false}, {SOCK_STREAM, 6, true, true},
                         {SOCK_RAW, 255, false, false}, {SOCK_RAW, 1, false, false},    {SOCK_RAW, 2, false, false},
                         {SOCK_RAW, 46, false, false},  {SOCK_RAW, 0, false, false}};
    for (size_t i = 0; i < std::size(want); i++) {
        const protosw& p = inetsw[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(p.pr_type, want[i].type);
        EXPECT_EQ(p.pr_protocol, want[i].proto);
        EXPECT_EQ(p.pr_slowtimo != nullptr, want[i].slow);
        EXPECT_EQ(p.pr_drain != nullptr, want[i].drain);
        EXPECT_EQ(p.pr_fasttimo, nullptr);
    }
    Hdr h;
    auto p = pattern(16);
    (void)feed({frag(h, p, 0, 8, true)});
    testing::tc_fixed_set_uptime({1060, 0});
    inetsw[0].pr_slowtimo();
    EXPECT_EQ(nipq, 0) << "expired by the entry's slow timer";
    h.id = 2;
    (void)feed({frag(h, p, 8, 8, false)});
    ASSERT_EQ(nipq, 1);
    inetsw[0].pr_drain();
    EXPECT_EQ(nipq, 0) << "freed by the entry's drain";
}

TEST_F(IpReass, DatagramOver65535IsDropped) {
    Hdr h;
    // 20 + 65516 = 65536 bytes: the last fragment starts at 65512.
    auto p = pattern(65516);
    std::vector<mbuf*> fr;
    for (int off = 0; off < 65516; off += 1480) {
        int len = std::min(1480, 65516 - off);
        fr.push_back(frag(h, p, off, len, off + len < 65516));
    }
    EXPECT_EQ(feed(fr), nullptr);
    EXPECT_EQ(ipstat.ips_badlen, 1u);
    EXPECT_EQ(nipq, 0);
}

}  // namespace
}  // namespace rk::iptest
