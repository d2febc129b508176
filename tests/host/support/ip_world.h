// Host set-up for the IPv4 protocol tests: the mbuf pools, the interface tables, one IPv4
// family registered under an input unit index, and packets built from byte vectors (in one
// buffer, split over several, or in a cluster).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net_world.h"
#include "mbuf_host.h"
#include "i386/intr/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "netinet/ip/ip.h"
#include "netinet/ip/ip_input_impl.h"
#include "netinet/ip/ip_var.h"
#include "netrtsock/repl/rtsock_ifstate.h"

namespace rk::iptest {

constexpr u_int IN_IFL = 7;  // input unit index of the test family
inline iff in_family;

inline void world() {
    static bool done;
    if (done) return;
    done = true;
    host::net_tables_setup();
    in_family.iff_af = AF_INET;
    in_family.iff_rtbid = 0x7fff;  // no such table: the tests give none
    ASSERT_EQ(ift_insert(&iftable[AF_INET], &in_family, IN_IFL), 0);
}

inline uint32_t a4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return htonl(uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d);
}

// An IPv4 header (options appended, checksum set) followed by `payload` bytes of pattern.
struct Hdr {
    uint8_t tos = 0;
    uint16_t id = 0x1234;
    uint16_t off = 0;  // host order: flags and offset in 8-byte units
    uint8_t ttl = 64;
    uint8_t proto = IPPROTO_UDP;
    uint32_t src = a4(10, 0, 0, 1);
    uint32_t dst = a4(10, 0, 0, 2);
    std::vector<uint8_t> opts;
    int iplen = -1;  // -1: header plus payload
};

inline std::vector<uint8_t> packet(const Hdr& h, const std::vector<uint8_t>& payload) {
    int hl = IP_HDRMIN + static_cast<int>(h.opts.size());
    std::vector<uint8_t> b(static_cast<size_t>(hl) + payload.size());
    ip* p = reinterpret_cast<ip*>(b.data());
    p->ip_vhl = static_cast<uint8_t>(0x40 | hl / 4);
    p->ip_tos = h.tos;
    p->ip_len = htons(static_cast<uint16_t>(h.iplen >= 0 ? h.iplen : static_cast<int>(b.size())));
    p->ip_id = htons(h.id);
    p->ip_off = htons(h.off);
    p->ip_ttl = h.ttl;
    p->ip_p = h.proto;
    p->ip_src.s_addr = h.src;
    p->ip_dst.s_addr = h.dst;
    memcpy(b.data() + IP_HDRMIN, h.opts.data(), h.opts.size());
    memcpy(b.data() + hl, payload.data(), payload.size());
    p->ip_sum = htons(static_cast<uint16_t>(~ip_sum(b.data(), hl)));
    return b;
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
    return v;
}

// The bytes as a packet: in pieces of at most `piece` bytes (0: one buffer, a cluster when
// they do not fit a header buffer).
inline mbuf* chain(const std::vector<uint8_t>& b, int piece = 0, u_int ifl = IN_IFL) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    EXPECT_NE(m, nullptr);
    m->m_pkthdr.rcv_ifl = static_cast<uint16_t>(ifl);
    int n = static_cast<int>(b.size());
    if (piece == 0) {
        if (n > MHLEN) EXPECT_TRUE(m_clget(m, M_DONTWAIT));
        memcpy(m->m_data, b.data(), b.size());
        m->m_len = m->m_pkthdr.len = n;
        return m;
    }
    m->m_pkthdr.len = n;
    mbuf* last = m;
    int at = 0;
    while (at < n) {
        mbuf* cur = at == 0 ? m : m_get(M_DONTWAIT, MT_DATA);
        int k = std::min(std::min(piece, cur == m ? MHLEN : MLEN), n - at);
        memcpy(cur->m_data, b.data() + at, static_cast<size_t>(k));
        cur->m_len = k;
        if (cur != m) last->m_next = cur;
        last = cur;
        at += k;
    }
    return m;
}

inline std::vector<uint8_t> bytes(const mbuf* m) {
    std::vector<uint8_t> v;
    for (; m != nullptr; m = m->m_next) v.insert(v.end(), mtod<const uint8_t*>(m), mtod<const uint8_t*>(m) + m->m_len);
    return v;
}

inline void drain(ifqueue* q) {
    while (mbuf* m = ifq_dequeue(q)) m_freem(m);
    q->ifq_drops = 0;
}

// Checks that every buffer a test took came back.
class IpTest : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        spl0();
        ipstat = {};
        mbufs0_ = host::mbufs_in_use();
        clusters0_ = host::clusters_in_use();
    }
    void TearDown() override {
        for (ifqueue* q : {&splfwd_Q, &splnet_Q, &option_Q, &mismatch_Q}) drain(q);
        EXPECT_EQ(host::mbufs_in_use(), mbufs0_) << "mbufs leaked";
        EXPECT_EQ(host::clusters_in_use(), clusters0_) << "clusters leaked";
    }
    int mbufs0_ = 0, clusters0_ = 0;
};

}  // namespace rk::iptest
