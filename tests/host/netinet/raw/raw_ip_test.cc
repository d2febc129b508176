// Raw IP: every matching socket gets a copy (protocol 0 hears all), addresses and tables
// filter, an unclaimed packet moves its count; receive-all counts a socket once; a
// header-included send leaves with its lengths in network order and an identification.
#include "inet_fixture.h"
#include "netinet/ip/ip_var.h"
#include "netinet/raw/raw_ip.h"

namespace rk {
extern rt* (*ip_out_rtlookup)(int mode, const void* iphdr, u_int ifl, bool have_ports, rtb* t);
}

namespace rk::inettest {
namespace {

class RawIp : public InetTest {
protected:
    socket* raw(int proto) { return sock(root_, SOCK_RAW, proto); }
    static std::vector<uint8_t> pkt(uint8_t proto, uint32_t dst) {
        auto b = udp_packet(a4(10, 0, 0, 9), 1, dst, 2, "ospf");
        reinterpret_cast<ip*>(b.data())->ip_p = proto;
        return b;
    }
    static void input(const std::vector<uint8_t>& b, u_int unit = rtt::units[0]->ifl_index) {
        rip_input(packet_on(b, unit), IP_HDRMIN, b[9]);
    }
    static u_int queued(socket* so) { return so->so_rcv.sb_cc; }
};

TEST_F(RawIp, CopiesToEveryMatchingSocket) {
    socket* a = raw(89);
    socket* b = raw(89);
    socket* all = raw(0);
    socket* tcp = raw(6);
    socket* bound = raw(89);
    sockaddr_in other = sin4(a4(10, 0, 0, 2), 0);
    ASSERT_EQ(sobind(bound, reinterpret_cast<sockaddr*>(&other), &root_.p), 0);
    socket* confined = raw(89);
    ASSERT_EQ(setopt(confined, IPPROTO_IP, IP_RTBL_INDEX, int(tables.a->rtb_id)), 0);
    auto p = pkt(89, a4(10, 0, 0, 1));
    input(p);
    size_t len = p.size() + sizeof(sockaddr_in);  // the record carries the source address
    EXPECT_EQ(queued(a), len);
    EXPECT_EQ(queued(b), len);
    EXPECT_EQ(queued(all), len);
    EXPECT_EQ(queued(tcp), 0u);
    EXPECT_EQ(queued(bound), 0u);
    EXPECT_EQ(queued(confined), 0u);
    // Nobody for protocol 77 but the protocol-0 socket; then nobody at all.
    input(pkt(77, a4(10, 0, 0, 1)));
    EXPECT_EQ(queued(all), 2 * len);
    close(all);
    ipstat = {};
    ipstat.ips_delivered = 1;
    input(pkt(77, a4(10, 0, 0, 1)));
    EXPECT_EQ(ipstat.ips_noproto, 1u);
    EXPECT_EQ(ipstat.ips_delivered, 0u);
}

TEST_F(RawIp, ReceiveAllCountsASocketOnce) {
    uint16_t before = ip_recv_all[89];
    socket* s = raw(89);
    ASSERT_EQ(setopt(s, IPPROTO_IP, IP_RECV_ALL, 1), 0);
    ASSERT_EQ(setopt(s, IPPROTO_IP, IP_RECV_ALL, 1), 0);
    EXPECT_EQ(ip_recv_all[89], before + 1);
    ASSERT_EQ(setopt(s, IPPROTO_IP, IP_RECV_ALL, 0), 0);
    EXPECT_EQ(ip_recv_all[89], before);
    ASSERT_EQ(setopt(s, IPPROTO_IP, IP_RECV_ALL, 1), 0);
    close(s);
    EXPECT_EQ(ip_recv_all[89], before);
}

TEST_F(RawIp, AttachNeedsTheSuperuser) {
    socket* so = nullptr;
    EXPECT_EQ(socreate(AF_INET, &so, SOCK_RAW, 89, &user_.p), EPERM);
    EXPECT_EQ(so, nullptr);
}

std::vector<uint8_t> sent_hdr;
rt* capture(int, const void* h, u_int, bool, rtb*) {
    sent_hdr.assign(static_cast<const uint8_t*>(h), static_cast<const uint8_t*>(h) + IP_HDRMIN);
    return nullptr;
}

TEST_F(RawIp, HeaderIncludedLengthsAndIdentification) {
    socket* s = raw(89);
    ASSERT_EQ(setopt(s, IPPROTO_IP, IP_HDRINCL, 1), 0);
    auto saved = ip_out_rtlookup;
    ip_id = 0x1000;
    ip_out_rtlookup = capture;
    struct Case {
        bool host_order;
        uint16_t id;
    };
    for (Case c : {Case{true, 0}, Case{false, 0x4242}}) {
        auto b = pkt(89, a4(10, 0, 0, 7));
        auto* h = reinterpret_cast<ip*>(b.data());
        h->ip_src.s_addr = a4(10, 0, 0, 1);
        h->ip_id = htons(c.id);
        h->ip_off = c.host_order ? IP_DF : htons(IP_DF);
        if (c.host_order) h->ip_len = static_cast<uint16_t>(b.size());
        mbuf* m = packet_on(b, 0);
        sockaddr_in to = sin4(a4(10, 0, 0, 7), 0);
        sent_hdr.clear();
        EXPECT_EQ(s->so_proto->pr_usrreqs->pru_send(s, 0, m, reinterpret_cast<sockaddr*>(&to), nullptr, &root_.p),
                  EHOSTUNREACH);
        ASSERT_EQ(sent_hdr.size(), size_t(IP_HDRMIN));
        const auto* out = reinterpret_cast<const ip*>(sent_hdr.data());
        EXPECT_EQ(ntohs(out->ip_len), b.size());
        EXPECT_EQ(ntohs(out->ip_off), IP_DF);
        if (c.id != 0) EXPECT_EQ(ntohs(out->ip_id), c.id);
        else EXPECT_EQ(ntohs(out->ip_id), 0x1000);
    }
    ip_out_rtlookup = saved;
    // A total length beyond the packet, and one below the header: EINVAL.
    for (uint16_t bad : {uint16_t(200), uint16_t(10)}) {
        auto b = pkt(89, a4(10, 0, 0, 7));
        reinterpret_cast<ip*>(b.data())->ip_len = htons(bad);
        sockaddr_in to = sin4(a4(10, 0, 0, 7), 0);
        EXPECT_EQ(s->so_proto->pr_usrreqs->pru_send(s, 0, packet_on(b, 0), reinterpret_cast<sockaddr*>(&to), nullptr,
                                                    &root_.p),
                  EINVAL);
    }
}

TEST_F(RawIp, ConnectThenDisconnect) {
    socket* s = raw(89);
    sockaddr_in to = sin4(a4(10, 0, 0, 7), 0);
    ASSERT_EQ(soconnect(s, reinterpret_cast<sockaddr*>(&to), &root_.p), 0);
    EXPECT_EQ(s->so_proto->pr_usrreqs->pru_send(s, 0, packet_on(pkt(89, 0), 0), reinterpret_cast<sockaddr*>(&to),
                                                nullptr, &root_.p),
              EISCONN);
    EXPECT_EQ(sodisconnect(s), 0);
    EXPECT_EQ(s->so_proto->pr_usrreqs->pru_send(s, 0, packet_on(pkt(89, 0), 0), nullptr, nullptr, &root_.p), ENOTCONN);
}

}  // namespace
}  // namespace rk::inettest
