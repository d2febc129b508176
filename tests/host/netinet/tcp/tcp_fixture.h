// Host set-up for the TCP tests: TCP registered in a family of its own, connections to a
// peer reached through a per-destination route whose next hop records what TCP sends, and
// segments built as that peer would send them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_proto.h"
#include "i386/intr/spl.h"
#include "kern/af.h"
#include "kern/kernel.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/rnode.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_cksum.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/ip/in_rmx.h"
#include "netinet/ip/ip.h"
#include "netinet/tcp/tcp.h"
#include "netinet/tcp/tcp_md5.h"
#include "netinet/tcp/tcp_subr_impl.h"
#include "netinet/tcp/tcp_var.h"

namespace rk {
extern rt* (*ip_out_rtlookup)(int mode, const void* iphdr, u_int ifl, bool have_ports, rtb* t);
}

namespace rk::tcpt {

constexpr int AF_TCPTEST = 42;
using Bytes = std::vector<uint8_t>;

inline uint32_t a4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return htonl(uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d);
}
inline const uint32_t kLocal = a4(10, 0, 0, 1);
inline const uint32_t kPeer = a4(10, 0, 0, 2);
constexpr uint16_t kLport = 179, kPport = 40000;

// What the next hop was handed, oldest first; a nonzero error makes it refuse.
inline std::vector<Bytes> wire;
inline int wire_error;
inline int capture(rnh*, mbuf* m, int) {
    Bytes b;
    for (mbuf* x = m; x != nullptr; x = x->m_next) b.insert(b.end(), mtod<uint8_t*>(x), mtod<uint8_t*>(x) + x->m_len);
    m_freem(m);
    if (wire_error != 0) return wire_error;
    wire.push_back(b);
    return 0;
}

// A per-destination route with a metrics record and a recording next hop of a family with
// the given MTU.
struct Route {
    alignas(8) uint8_t raw[sizeof(rt) + 16]{};
    rnh nh{};
    iff fam{};
    in_rmx rmx{};
    rt_ext ext{};
    rt* r = reinterpret_cast<rt*>(raw);
    explicit Route(uint32_t dst = kPeer, uint32_t mtu = 1500) {
        r->rt_keylen = 32;
        r->rt_key[0] = dst;
        r->rt_type = 13;
        r->rt_nh = &nh;
        nh.rnh_output = capture;
        nh.rnh_type = RNH_UNICAST;
        nh.rnh_iff = &fam;
        nh.rnh_rt = r;
        fam.iff_af = AF_INET;
        fam.iff_mtu = mtu;
        rmx.rmx_tun.rtt_key1 = RMX_KIND_METRICS;
        rmx.rmx_tun.rtt_rt = r;
        ext.rt_tunnel = &rmx.rmx_tun;
        rt_ext_attach(r, &ext);
        rmx.rmx_pcbs.init();
    }
    ~Route() { (void)rt_ext_detach(r); }
    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;
};

// Replies without a connection leave through the default table: here, through a route of
// the test's own whatever their destination.
struct DefaultRoute {
    Route route;
    rtb table{};
    rn_table_ops ops{};
    rtb* saved_table;
    rt* (*saved_lookup)(int, const void*, u_int, bool, rtb*);
    static inline rt* current;
    DefaultRoute() {
        saved_table = rt_table_default[AF_INET];
        saved_lookup = ip_out_rtlookup;
        current = route.r;
        // Held by the test, so that connections coming and going never retire it.
        route.rmx.rmx_refcnt = 1 << 20;
        ops.rn_find = [](rtb*, u_int, const void*, u_int, u_int, u_int, u_int) { return current; };
        table.rtb_ops = &ops;
        rt_table_default[AF_INET] = &table;
        ip_out_rtlookup = [](int, const void*, u_int, bool, rtb*) { return current; };
    }
    ~DefaultRoute() {
        rt_table_default[AF_INET] = saved_table;
        ip_out_rtlookup = saved_lookup;
    }
    DefaultRoute(const DefaultRoute&) = delete;
    DefaultRoute& operator=(const DefaultRoute&) = delete;
};

// A decoded segment (host order).
struct Seg {
    uint32_t src = 0, dst = 0;
    uint16_t sport = 0, dport = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t win = 0, urp = 0;
    Bytes opts, data;
    int iphl = 20;
    bool csum_ok = false;
};

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }

inline Seg decode(const Bytes& b) {
    Seg s;
    const auto* iph = reinterpret_cast<const ip*>(b.data());
    s.iphl = ip_hlen(iph);
    s.src = iph->ip_src.s_addr;
    s.dst = iph->ip_dst.s_addr;
    const uint8_t* t = b.data() + s.iphl;
    s.sport = be16(t);
    s.dport = be16(t + 2);
    s.seq = be32(t + 4);
    s.ack = be32(t + 8);
    int off = (t[12] >> 4) * 4;
    s.flags = t[13];
    s.win = be16(t + 14);
    s.urp = be16(t + 18);
    s.opts.assign(t + 20, t + off);
    int iplen = be16(b.data() + 2);
    s.data.assign(t + off, b.data() + iplen);
    // The checksum over pseudo-header and segment sums to 0xffff.
    uint32_t sum = 0;
    auto add = [&sum](const uint8_t* p, size_t n) {
        for (size_t i = 0; i + 1 < n; i += 2) sum += be16(p + i);
        if (n & 1) sum += uint32_t(p[n - 1]) << 8;
    };
    add(b.data() + 12, 8);
    int tlen = iplen - s.iphl;
    sum += IPPROTO_TCP + uint32_t(tlen);
    add(t, size_t(tlen));
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    s.csum_ok = sum == 0xffff;
    return s;
}

// A segment from the peer, as bytes: IP header, TCP header, options (padded), data.
struct Out {
    uint32_t src = kPeer, dst = kLocal;
    uint16_t sport = kPport, dport = kLport;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = TH_ACK;
    uint16_t win = 65535, urp = 0;
    Bytes opts, data;
    Bytes ipopts;
    const tcp_key* sign = nullptr;  // append and fill a signature option
    bool bad_csum = false;
};

inline Bytes build(const Out& o) {
    Bytes opts = o.opts;
    size_t sigat = 0;
    if (o.sign != nullptr) {
        opts.insert(opts.end(), {1, 1, TCPOPT_SIGNATURE, TCPOLEN_SIGNATURE});
        sigat = opts.size();
        opts.insert(opts.end(), 16, 0);
    }
    while (opts.size() % 4) opts.push_back(0);
    int iphl = 20 + int(o.ipopts.size());
    int thl = 20 + int(opts.size());
    Bytes b(size_t(iphl + thl) + o.data.size());
    auto* iph = reinterpret_cast<ip*>(b.data());
    iph->ip_vhl = ip_mkvhl(iphl);
    iph->ip_len = htons(uint16_t(b.size()));
    iph->ip_ttl = 64;
    iph->ip_p = IPPROTO_TCP;
    iph->ip_src.s_addr = o.src;
    iph->ip_dst.s_addr = o.dst;
    memcpy(b.data() + 20, o.ipopts.data(), o.ipopts.size());
    auto* th = reinterpret_cast<tcphdr*>(b.data() + iphl);
    th->th_sport = htons(o.sport);
    th->th_dport = htons(o.dport);
    th->th_seq = htonl(o.seq);
    th->th_ack = htonl(o.ack);
    th->th_x2off = th_mkoff(thl);
    th->th_flags = o.flags;
    th->th_win = htons(o.win);
    th->th_urp = htons(o.urp);
    memcpy(th + 1, opts.data(), opts.size());
    memcpy(b.data() + iphl + thl, o.data.data(), o.data.size());
    if (o.sign != nullptr) {
        // The digest of RFC 2385 written out: pseudo-header, fixed header, data, key.
        mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
        if (b.size() > size_t(MHLEN)) EXPECT_TRUE(m_clget(m, M_DONTWAIT));
        memcpy(m->m_data, b.data(), b.size());
        m->m_len = m->m_pkthdr.len = int(b.size());
        uint8_t d[16];
        tcp_compute_digest(m, iph, th, int(b.size()) - iphl, iphl + thl, d, o.sign);
        m_freem(m);
        memcpy(b.data() + iphl + 20 + sigat, d, 16);
    }
    uint32_t seed = in_pseudo(o.src, o.dst, htonl(uint32_t(IPPROTO_TCP + b.size() - size_t(iphl))));
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (b.size() > size_t(MHLEN)) EXPECT_TRUE(m_clget(m, M_DONTWAIT));
    memcpy(m->m_data, b.data(), b.size());
    m->m_len = m->m_pkthdr.len = int(b.size());
    th->th_sum = in_checksum(m, int(b.size()) - iphl, iphl, seed);
    m_freem(m);
    if (o.bad_csum) th->th_sum ^= 0x1;
    return b;
}

inline mbuf* to_mbuf(const Bytes& b, u_int ifl = 0) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (b.size() > size_t(MHLEN)) EXPECT_TRUE(m_clget(m, M_DONTWAIT));
    memcpy(m->m_data, b.data(), b.size());
    m->m_len = m->m_pkthdr.len = int(b.size());
    m->m_pkthdr.rcv_ifl = uint16_t(ifl);
    return m;
}

// The segment handed to TCP input as IP delivers it.
inline void input(const Out& o) {
    Bytes b = build(o);
    tcp_input(to_mbuf(b), ip_hlen(reinterpret_cast<const ip*>(b.data())));
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// TCP in a family of its own: its protocol switch entry is the one the internet domain gets.
struct World {
    static inline domain dom{};
    static inline protosw sw[1] = {};
    static void setup_once() {
        host::Fake::setup_once();
        host::callouts_once();
        static bool done;
        if (done) return;
        done = true;
        sw[0] = {SOCK_STREAM, &dom, IPPROTO_TCP, PR_CONNREQUIRED | PR_WANTRCVD | PR_IMPLOPCL, tcp_input, nullptr,
                 tcp_ctlinput, tcp_ctloutput, nullptr, tcp_init, nullptr, tcp_slowtimo, tcp_drain, &tcp_usrreqs};
        dom = {AF_TCPTEST, "tcptest", nullptr, nullptr, nullptr, sw, sw + 1, nullptr, nullptr, 0, 0};
        host::add_domain_once(&dom);
    }
};

}  // namespace rk::tcpt
