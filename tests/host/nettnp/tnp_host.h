// Frames for the transport's host tests: a header and payload laid into an mbuf chain whose
// first mbuf holds a chosen number of bytes, so checksums meet odd mbuf boundaries.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mbuf_host.h"
#include "nettnp/tnp_neighbor.h"

namespace rk::tnpt {

using Bytes = std::vector<uint8_t>;

inline void pools() {
    static bool done;
    if (done) return;
    done = true;
    host::mbuf_setup(65536, {"kern.ipc.nmbclusters=1024", "kern.ipc.nmbufs=4096"});
}

inline Bytes header(uint8_t version, uint8_t type, uint16_t len, uint16_t seq, uint32_t dst, uint32_t src) {
    Bytes h(tnp_hdrlen(version), 0);
    h[0] = static_cast<uint8_t>(version << 4 | type);
    h[2] = uint8_t(len >> 8);
    h[3] = uint8_t(len);
    h[4] = uint8_t(seq >> 8);
    h[5] = uint8_t(seq);
    if (version == TNP_VERSION_1) {
        h[6] = uint8_t(dst);
        h[7] = uint8_t(src);
        return h;
    }
    for (int i = 0; i < 4; i++) {
        h[8 + i] = uint8_t(dst >> (24 - 8 * i));
        h[12 + i] = uint8_t(src >> (24 - 8 * i));
    }
    return h;
}

inline Bytes pattern(int n, int salt = 0) {
    Bytes b(n);
    for (int i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + salt + (i >> 8));
    return b;
}

// first: bytes in the first mbuf (0: as many as a cluster holds).
inline mbuf* chain(const Bytes& b, int first = 0) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    EXPECT_TRUE(m != nullptr && m_clget(m, M_DONTWAIT));
    int n = static_cast<int>(b.size());
    m->m_len = first > 0 && first < n ? first : (n < int(MCLBYTES) ? n : int(MCLBYTES));
    memcpy(m->m_data, b.data(), m->m_len);
    m->m_pkthdr.len = m->m_len;
    if (n > m->m_len)
        EXPECT_EQ(m_copyback(m, m->m_len, n - m->m_len, reinterpret_cast<const char*>(b.data()) + m->m_len), 0);
    EXPECT_EQ(m->m_pkthdr.len, n);
    return m;
}

inline mbuf* frame(const Bytes& hdr, const Bytes& payload, int first = 0) {
    Bytes all = hdr;
    all.insert(all.end(), payload.begin(), payload.end());
    return chain(all, first);
}

inline Bytes bytes(const mbuf* m) {
    Bytes b(m->m_pkthdr.len);
    m_copydata(m, 0, m->m_pkthdr.len, reinterpret_cast<caddr_t>(b.data()));
    return b;
}

inline const uint8_t kIfMac[6] = {0x02, 0, 0, 0, 0, 0x01};
inline const uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0, 0x02};

// An empty table, the node at version 2 with no address.
inline void reset_table() {
    for (tnp_neighbor& nb : tnp_neighbor_table) tnp_neighbor_delete(&nb);
    for (tnp_neighbor& nb : tnp_neighbor_table) nb = tnp_neighbor{};
    tnp1_neighbor_count = 0;
    tnp_local_addr = 0;
    tnp_addr_chassis_server = 0;
    tnp_debug_mode = 0;
}

inline tnp_neighbor* learn(uint32_t addr, ifl* l, uint32_t expire, uint8_t version = TNP_VERSION_2, uint8_t pref = 0,
                           uint16_t mtu = 1486) {
    tnp_nbr_rec rec = {mtu, pref, addr};
    return tnp_neighbor_add(&rec, version, kPeerMac, kIfMac, expire, l, false);
}

}  // namespace rk::tnpt
