// Firewall hooks of IPv4: the packet facts and both key layouts, zero transport bytes for
// later fragments, and the log line of a verdict.
#include <gtest/gtest.h>

#include <string>

#include "ip_world.h"
#include "kern/support/log.h"
#include "kern/support/msgbuf.h"
#include "net/route/rnode.h"
#include "netinet/ip/ip_fw.h"

namespace rk::iptest {
namespace {

class IpFw : public IpTest {};

std::vector<uint8_t> tcp_segment() {
    std::vector<uint8_t> t(20, 0);
    t[0] = 0x04;  // source port 1024
    t[1] = 0x00;
    t[2] = 0x00;  // destination port 80
    t[3] = 80;
    t[13] = 0x02;  // SYN
    return t;
}

TEST_F(IpFw, KeysOfBothChipVersions) {
    Hdr h;
    h.proto = IPPROTO_TCP;
    h.tos = 0x10;
    h.opts = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_EOL};
    mbuf* m = chain(packet(h, tcp_segment()));
    m->m_flags |= M_IPOPT_RR;
    rt_lookup_key k{};
    k.rlk_class = 9;
    in_dfw_facts_t f;
    in_dfw_facts(m, &k, &f);
    uint8_t key[32];
    ASSERT_EQ(in_dfw_key(&f, 0, key), 29);
    EXPECT_EQ(key[1], 9);
    EXPECT_EQ(key[2] << 8 | key[3], 44);
    EXPECT_EQ(key[5], 0x80 | (M_IPOPT_RR >> M_IPOPT_SHIFT));
    EXPECT_EQ(key[6] << 8 | key[7], static_cast<int>(IN_IFL));
    EXPECT_EQ(memcmp(key + 8, &h.dst, 4), 0);
    EXPECT_EQ(memcmp(key + 12, &h.src, 4), 0);
    EXPECT_EQ(key[16], IPPROTO_TCP);
    EXPECT_EQ(key[17] << 8 | key[18], 1024);
    EXPECT_EQ(key[19] << 8 | key[20], 80);
    EXPECT_EQ(key[25], 0x10);
    EXPECT_EQ(key[28], 0x02);
    ASSERT_EQ(in_dfw_key(&f, 1, key), 30);
    EXPECT_EQ(key[6], 0x20);
    EXPECT_EQ(key[7], IN_IFL);
    EXPECT_EQ(key[8], 0);
    EXPECT_EQ(memcmp(key + 12, &h.dst, 4), 0);
    EXPECT_EQ(key[20], IPPROTO_TCP);
    EXPECT_EQ(key[29], M_IPOPT_RR >> M_IPOPT_SHIFT);
    EXPECT_EQ(in_dfw_key(&f, 2, key), 0) << "unknown chip versions are not run";
    m_freem(m);
}

TEST_F(IpFw, LaterFragmentsAndShortPacketsHaveNoTransportBytes) {
    Hdr h;
    h.proto = IPPROTO_TCP;
    h.off = 3;
    mbuf* m = chain(packet(h, tcp_segment()));
    in_dfw_facts_t f;
    in_dfw_facts(m, nullptr, &f);
    EXPECT_EQ(f.ports[0] | f.ports[1] | f.ports[2] | f.ports[3], 0);
    EXPECT_EQ(f.tcpflags, 0);
    m_freem(m);
    h.off = 0;
    m = chain(packet(h, {0x04, 0x00}));
    in_dfw_facts(m, nullptr, &f);
    EXPECT_EQ(f.ports[0], 0x04);
    EXPECT_EQ(f.ports[2], 0);
    EXPECT_EQ(f.tcpflags, 0);
    m_freem(m);
}

TEST_F(IpFw, NoFilterLetsThePacketGo) {
    Hdr h;
    mbuf* m = chain(packet(h, pattern(8)));
    EXPECT_EQ(in_dfw_match(4000, m, nullptr), 0);
    m_freem(m);
}

TEST_F(IpFw, AlertLine) {
    static std::vector<char> area(16384 + sizeof(msgbuf));
    std::fill(area.begin(), area.end(), 0);
    msgbufinit(area.data(), area.size());
    msgbufmapped = 1;
    log_open = 1;
    Hdr h;
    h.proto = IPPROTO_TCP;
    h.src = a4(10, 1, 1, 1);
    h.dst = a4(10, 2, 2, 2);
    mbuf* m = chain(packet(h, tcp_segment()), 0, 999);
    in_dfw_facts_t f;
    in_dfw_facts(m, nullptr, &f);
    in_dfw_alert(&f, 1);
    std::string text(msgbuf_text(msgbufp), msgbufp->msg_bufx);
    EXPECT_NE(text.find("FW: iif 999      D  tcp 10.1.1.1 10.2.2.2  1024    80"), std::string::npos) << text;
    log_open = 0;
    m_freem(m);
}

}  // namespace
}  // namespace rk::iptest
