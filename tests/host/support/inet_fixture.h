// Host set-up for the internet sockets: the route fixture's tables and units (family 2 is
// IPv4), the socket layer with the internet domain registered, tables in two logical
// routers, users, and UDP datagrams built from bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_proto.h"
#include "ipc/socket/domain.h"
#include "ipc/socket/socketvar.h"
#include "netinet/mcast/in_mgroup.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/ip/ip.h"
#include "netinet/ip/ip_sockopt.h"
#include "netinet/udp/udp_var.h"
#include "rt_fixture.h"

namespace rk {
extern domain inetdomain;
}

namespace rk::inettest {

using host::User;

constexpr uint8_t LR_OTHER = 3;

// Tables: the default (id 0) and A in logical router 0; B and C in logical router 3. Unit 1's
// family lives in B, unit 2's in a table that does not exist.
struct Tables {
    rtb* a = nullptr;
    rtb* b = nullptr;
    rtb* c = nullptr;
};
inline Tables tables;

inline rtb* table_in_lr(const char* name, uint8_t lrid) {
    rt_table_req q = rtt::table_add_req(AF_INET, name);
    q.lrid = lrid;
    q.lrname = lrid == 0 ? "null" : "other";
    q.lrnamelen = static_cast<u_int>(strlen(q.lrname) + 1);
    rtb* t = nullptr;
    EXPECT_EQ(rt_table_request(q, &t), 0);
    return t;
}

inline uint32_t a4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return htonl(uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d);
}

// A /32 route of addr (network order) in t with the table's permanent next hop of slot.
inline void host_route(rtb* t, uint32_t addr, int slot, u_int unit = 0) {
    uint32_t k = addr;
    ASSERT_NE(rt_add(t, 32, &k, 0, RTTYPE_IFHOST, unit, 0, t->rtb_perm[slot], nullptr), nullptr);
}

inline void world() {
    static bool done;
    if (done) return;
    done = true;
    host::Fake::setup_once();
    rtt::world();
    host::add_domain_once(&inetdomain);
    tables.a = table_in_lr("inet-a", 0);
    tables.b = table_in_lr("inet-b", LR_OTHER);
    tables.c = table_in_lr("inet-c", LR_OTHER);
    rtt::fams[1]->iff_rtbid = tables.b->rtb_id;
    rtt::fams[2]->iff_rtbid = 0x7fff;
    // 10.0.0.1 is the router's in the default table and in B; 10.0.0.255 a broadcast.
    host_route(rtt::dflt(), a4(10, 0, 0, 1), RTB_PERM_LOCAL);
    host_route(rtt::dflt(), a4(10, 0, 0, 255), RTB_PERM_BROADCAST);
    host_route(tables.b, a4(10, 0, 0, 1), RTB_PERM_LOCAL);
    ASSERT_NE(rtt::ifroute_add(rtt::dflt(), 0x0a000000, 24, RTTYPE_IFDEST, 0), nullptr);
    ASSERT_NE(rtt::ifroute_add(tables.b, 0x0a000000, 24, RTTYPE_IFDEST, 1), nullptr);
}

inline sockaddr_in sin4(uint32_t addr, uint16_t port) {
    return {sizeof(sockaddr_in), AF_INET, htons(port), {addr}, {}};
}

// The IPv4 header and UDP header in front of payload (UDP checksum 0: not checked).
inline std::vector<uint8_t> udp_packet(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                                       const std::string& payload, const std::vector<uint8_t>& opts = {}) {
    int hl = IP_HDRMIN + static_cast<int>(opts.size());
    std::vector<uint8_t> b(static_cast<size_t>(hl) + 8 + payload.size());
    auto* h = reinterpret_cast<ip*>(b.data());
    h->ip_vhl = ip_mkvhl(hl);
    h->ip_len = htons(static_cast<uint16_t>(b.size()));
    h->ip_ttl = 64;
    h->ip_p = IPPROTO_UDP;
    h->ip_src.s_addr = src;
    h->ip_dst.s_addr = dst;
    memcpy(b.data() + IP_HDRMIN, opts.data(), opts.size());
    auto* uh = reinterpret_cast<udphdr*>(b.data() + hl);
    uh->uh_sport = htons(sport);
    uh->uh_dport = htons(dport);
    uh->uh_ulen = htons(static_cast<uint16_t>(8 + payload.size()));
    memcpy(b.data() + hl + 8, payload.data(), payload.size());
    return b;
}

inline mbuf* packet_on(const std::vector<uint8_t>& b, u_int unit_index) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    EXPECT_NE(m, nullptr);
    m->m_pkthdr.rcv_ifl = static_cast<uint16_t>(unit_index);
    memcpy(m->m_data, b.data(), b.size());
    m->m_len = m->m_pkthdr.len = static_cast<int>(b.size());
    return m;
}

// Sockets of one test, closed at its end; the socket-layer counts and the group members
// must come back.
class InetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world(); }
    void SetUp() override {
        counts_ = host::SocketCounts{};
        groups_ = in_grentry_count();
    }
    void TearDown() override {
        for (socket* so : open_) EXPECT_EQ(soclose(so), 0);
        open_.clear();
        counts_.expect_same();
        EXPECT_EQ(in_grentry_count(), groups_);
    }
    socket* sock(User& u, int type = SOCK_DGRAM, int proto = 0, uint8_t lr = LOGICAL_ROUTER_ID_UNSPEC) {
        socket* so = nullptr;
        EXPECT_EQ(socreate(AF_INET, &so, type, proto, &u.p), 0);
        if (so != nullptr) {
            so->so_rtbl_index = lr;
            open_.push_back(so);
        }
        return so;
    }
    void close(socket* so) {
        std::erase(open_, so);
        EXPECT_EQ(soclose(so), 0);
    }
    static inpcb* pcb(socket* so) { return sotoinpcb(so); }
    template <typename T>
    static int setopt(socket* so, int level, int name, const T& v, size_t size = sizeof(T)) {
        sockopt s = {SOPT_SET, level, name, const_cast<T*>(&v), size, nullptr};
        return sosetopt(so, &s);
    }
    static int bind(socket* so, uint32_t addr, uint16_t port, User& u) {
        sockaddr_in a = sin4(addr, port);
        return sobind(so, reinterpret_cast<sockaddr*>(&a), &u.p);
    }

    User root_{0};
    User user_{1000};
    User other_{1001};
    std::vector<socket*> open_;
    host::SocketCounts counts_;
    int groups_ = 0;
};

}  // namespace rk::inettest
