// Host fixture for the aggregate next-hop kinds: member elements of requests, unicast members
// that count what they receive, and leak counters for next hops and packets.
#pragma once

#include <map>
#include <vector>

#include "rt_fixture.h"
#include "kern/support/random.h"
#include "net/nexthop/rnh_kinds.h"

namespace rk::rtt {

// A unicast next hop for gateway 10.0.0.gw on unit u.
inline rnh* uni(u_int gw, u_int u = 0) {
    auto a = sa(0x0a000000 | gw);
    rnh* nh = nullptr;
    EXPECT_EQ(tf_nhrequest(nullptr, fams[u], RNH_UNICAST, 0, a.data(), 0, 0, 0, nullptr, nullptr, &nh), 0);
    return nh;
}

inline void put16(std::vector<uint8_t>& v, size_t off, uint16_t x) { memcpy(&v[off], &x, 2); }

// One member element of a layout: named by index (addr empty) or resolved through a gateway.
struct Elem {
    uint8_t type = RNH_UNICAST;
    uint16_t index = 0;
    uint16_t weight = 0;
    uint16_t cls = 0;
    uint16_t ifl = 0;
    std::vector<uint8_t> addr;
    uint16_t listindex = 0;
};

inline std::vector<uint8_t> elems(u_int base, const std::vector<Elem>& es) {
    std::vector<uint8_t> out;
    for (const auto& e : es) {
        size_t at = out.size();
        u_int len = base + static_cast<u_int>(e.addr.size());
        out.resize(at + rnh_round4(len));
        std::vector<uint8_t> el(len);
        put16(el, 0, static_cast<uint16_t>(len));
        el[2] = e.type;
        put16(el, 4, e.ifl);
        put16(el, 6, e.index);
        if (base == RNHX_ELEM_LEN) {
            put16(el, 10, e.listindex);
            put16(el, 12, e.cls);
            put16(el, 36, e.weight);
        } else if (base == RNHL_ELEM_LEN) {
            put16(el, 32, e.weight);
        }
        if (!e.addr.empty()) memcpy(&el[base], e.addr.data(), e.addr.size());
        memcpy(&out[at], el.data(), len);
    }
    return out;
}

// Elements naming existing next hops, with weights.
inline std::vector<uint8_t> by_index(u_int base, const std::vector<rnh*>& nhs, const std::vector<uint16_t>& w = {}) {
    std::vector<Elem> es;
    for (size_t i = 0; i < nhs.size(); i++) {
        Elem e;
        e.type = 0;
        e.index = nhs[i]->rnh_index;
        e.weight = i < w.size() ? w[i] : 0;
        es.push_back(e);
    }
    return elems(base, es);
}

inline mbuf* packet(int len = 100) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    EXPECT_NE(m, nullptr);
    m->m_len = m->m_pkthdr.len = len;
    return m;
}

// Next-hop records and data packets in use, to compare before and after a test.
struct Leaks {
    uint32_t nhs = M_RTNEXTHOP->ks_inuse;
    uint32_t pkts = mbstat.m_mtypes[MT_DATA];
    void check() const {
        EXPECT_EQ(M_RTNEXTHOP->ks_inuse, nhs) << "next hops leaked or freed twice";
        EXPECT_EQ(mbstat.m_mtypes[MT_DATA], pkts) << "packets leaked";
    }
};

// Chi-square statistic of observed counts against expected shares of the total.
inline double chi_square(const std::vector<uint64_t>& seen) {
    uint64_t total = 0;
    for (auto s : seen) total += s;
    double expect = static_cast<double>(total) / static_cast<double>(seen.size()), x = 0;
    for (auto s : seen) x += (static_cast<double>(s) - expect) * (static_cast<double>(s) - expect) / expect;
    return x;
}

inline int list_req(rtb* t, const std::vector<uint8_t>& e, rnh** out, u_int index = 0) {
    return rnhlist_request(t, AF, RNH_UNILIST, static_cast<u_int>(e.size()), e.data(), index, out);
}
inline int idxd_req(rtb* t, const std::vector<uint8_t>& e, rnh** out, u_int index = 0) {
    return rnhidxd_request(t, AF, RNH_INDEXED, static_cast<u_int>(e.size()), e.data(), index, out);
}

// A route to dst/8 through nh (held by the route), so the next hop has a user.
inline rt* hold(rnh* nh, uint32_t dst) {
    auto k = key4(dst);
    return rt_add(dflt(), 8, k.data(), 0, RTTYPE_USER, 0, 0, nh, nullptr);
}

}  // namespace rk::rtt
