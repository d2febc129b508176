// UDP input: lengths, the received control messages in their order, the kept headers, and
// the counters of datagrams nobody takes; UDP output's argument errors.
#include "inet_fixture.h"
#include "netinet/ip/in_cksum.h"

namespace rk::inettest {
namespace {

struct Cmsg {
    int level, type;
    std::vector<uint8_t> data;
};

class Udp : public InetTest {
protected:
    void SetUp() override {
        InetTest::SetUp();
        udpstat = {};
    }
    socket* bound(uint16_t port) {
        socket* so = sock(root_);
        EXPECT_EQ(bind(so, INADDR_ANY, port, root_), 0);
        return so;
    }
    void input(const std::vector<uint8_t>& b, u_int unit = rtt::units[0]->ifl_index, int flags = 0) {
        mbuf* m = packet_on(b, unit);
        m->m_flags |= flags;
        udp_input(m, ip_hlen(reinterpret_cast<const ip*>(b.data())));
    }
    // The first record of the receive buffer: its data bytes and control messages, dropped.
    bool take(std::string* data, std::vector<Cmsg>* cm) {
        sockbuf* sb = &so_->so_rcv;
        mbuf* rec = sb->sb_mb;
        if (rec == nullptr) return false;
        for (mbuf* m = rec; m != nullptr; m = m->m_next) {
            if (m->m_type == MT_CONTROL) {
                const auto* p = mtod<const uint8_t*>(m);
                for (int at = 0; at + 12 <= m->m_len;) {
                    cmsghdr h;
                    memcpy(&h, p + at, sizeof h);
                    cm->push_back({h.cmsg_level, h.cmsg_type, std::vector<uint8_t>(p + at + 12, p + at + h.cmsg_len)});
                    at += static_cast<int>(cmsg_align(h.cmsg_len));
                }
            } else if (m->m_type == MT_DATA || m->m_type == MT_HEADER) {
                data->append(mtod<const char*>(m), static_cast<size_t>(m->m_len));
            }
        }
        sbdroprecord(sb);
        return true;
    }
    socket* so_ = nullptr;
    const uint32_t peer_ = a4(10, 0, 0, 9), me_ = a4(10, 0, 0, 1);
};

TEST_F(Udp, ControlMessagesComeInterfaceDestinationTable) {
    so_ = bound(5000);
    for (int name : {IP_RECVIF, IP_RECVDSTADDR, IP_ANY_RTBL}) ASSERT_EQ(setopt(so_, IPPROTO_IP, name, 1), 0);
    ASSERT_EQ(setopt(so_, SOL_SOCKET, SO_TIMESTAMP, 1), 0);
    input(udp_packet(peer_, 53, me_, 5000, "hello"));
    std::string data;
    std::vector<Cmsg> cm;
    ASSERT_TRUE(take(&data, &cm));
    EXPECT_EQ(data, "hello");
    ASSERT_EQ(cm.size(), 4u);
    EXPECT_EQ(cm[0].type, IP_RECVIF);
    EXPECT_EQ(cm[0].data[1], 18);
    uint16_t idx;
    memcpy(&idx, cm[0].data.data() + 2, 2);
    EXPECT_EQ(idx, rtt::units[0]->ifl_index);
    EXPECT_EQ(cm[1].type, IP_RECVDSTADDR);
    uint32_t a;
    memcpy(&a, cm[1].data.data(), 4);
    EXPECT_EQ(a, me_);
    EXPECT_EQ(cm[2].type, IP_RTBL_INDEX);
    memcpy(&a, cm[2].data.data(), 4);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(cm[3].level, SOL_SOCKET);
    EXPECT_EQ(cm[3].data.size(), 8u);

    // A unit whose family has no table reports 0xffff.
    input(udp_packet(peer_, 53, me_, 5000, "x"), rtt::units[2]->ifl_index);
    cm.clear();
    ASSERT_TRUE(take(&data, &cm));
    memcpy(&a, cm[2].data.data(), 4);
    EXPECT_EQ(a, 0xffffu);
}

TEST_F(Udp, ReceivedOptionsPlainAndReversed) {
    so_ = bound(5001);
    ASSERT_EQ(setopt(so_, IPPROTO_IP, IP_RECVOPTS, 1), 0);
    ASSERT_EQ(setopt(so_, IPPROTO_IP, IP_RECVRETOPTS, 1), 0);
    const uint32_t A = a4(1, 1, 1, 1), B = a4(2, 2, 2, 2), C = a4(3, 3, 3, 3);
    std::vector<uint8_t> opts = {IPOPT_LSRR, 15, 16};
    for (uint32_t x : {A, B, C}) opts.insert(opts.end(), reinterpret_cast<uint8_t*>(&x), reinterpret_cast<uint8_t*>(&x) + 4);
    opts.push_back(IPOPT_EOL);
    input(udp_packet(peer_, 53, me_, 5001, "o", opts));
    std::string data;
    std::vector<Cmsg> cm;
    ASSERT_TRUE(take(&data, &cm));
    ASSERT_EQ(cm.size(), 2u);
    EXPECT_EQ(cm[0].data, opts);
    ASSERT_EQ(cm[1].data.size(), 4 + opts.size());
    uint16_t hdr[2];
    memcpy(hdr, cm[1].data.data(), 4);
    EXPECT_EQ(hdr[0], 16);
    EXPECT_EQ(hdr[1], 11);
    EXPECT_EQ(cm[1].data[4 + 2], 4);  // pointer back at the first slot
    uint32_t first;
    memcpy(&first, cm[1].data.data() + 4 + 3, 4);
    EXPECT_EQ(first, B);
}

TEST_F(Udp, LengthsChecksumsAndUnclaimedDatagrams) {
    so_ = bound(5002);
    // UDP length 20 inside a longer payload: trimmed and delivered.
    auto b = udp_packet(peer_, 53, me_, 5002, std::string(20, 'p'));
    auto* uh = reinterpret_cast<udphdr*>(b.data() + 20);
    uh->uh_ulen = htons(20);
    input(b);
    std::string data;
    std::vector<Cmsg> cm;
    ASSERT_TRUE(take(&data, &cm));
    EXPECT_EQ(data.size(), 12u);
    // UDP length beyond the payload: counted and dropped.
    b = udp_packet(peer_, 53, me_, 5002, std::string(20, 'p'));
    reinterpret_cast<udphdr*>(b.data() + 20)->uh_ulen = htons(30 + 8);
    input(b);
    EXPECT_EQ(udpstat.udps_badlen, 1u);
    // A wrong checksum: counted and dropped.
    b = udp_packet(peer_, 53, me_, 5002, "sum");
    reinterpret_cast<udphdr*>(b.data() + 20)->uh_sum = htons(0x1234);
    input(b);
    EXPECT_EQ(udpstat.udps_badsum, 1u);
    // Headers kept on request.
    ASSERT_EQ(setopt(so_, IPPROTO_UDP, UDP_KEEPHDRS, 1), 0);
    input(udp_packet(peer_, 53, me_, 5002, "hdr"));
    data.clear();
    ASSERT_TRUE(take(&data, &cm));
    EXPECT_EQ(data.size(), 20u + 8 + 3);
    EXPECT_EQ(setopt(so_, IPPROTO_UDP, 2, 1), ENOPROTOOPT);
    // Nobody on the port: a link broadcast is only counted.
    input(udp_packet(peer_, 53, me_, 5999, "bc"), rtt::units[0]->ifl_index, M_BMCAST);
    EXPECT_EQ(udpstat.udps_noport, 1u);
    EXPECT_EQ(udpstat.udps_noportbcast, 1u);
    EXPECT_EQ(udpstat.udps_ipackets, 5u);
    EXPECT_EQ(so_->so_rcv.sb_cc, 0u);
}

// What a send puts on the wire carries a checksum the receiver's check accepts: the stored
// field folds in the pseudo-header sum, it is not its complement.
uint16_t sent_sum_check = 1;
int sent_count;
int check_sum_output(rnh*, mbuf* m, int) {
    const ip* h = mtod<const ip*>(m);
    int hlen = ip_hlen(h);
    int ulen = ntohs(h->ip_len) - hlen;
    uint32_t seed = in_pseudo(h->ip_src.s_addr, h->ip_dst.s_addr, htonl(static_cast<uint32_t>(ulen + IPPROTO_UDP)));
    sent_sum_check = in_checksum(m, ulen, hlen, seed);
    sent_count++;
    m_freem(m);
    return 0;
}

TEST_F(Udp, SentChecksumVerifies) {
    socket* so = sock(user_);
    ASSERT_EQ(bind(so, me_, 0, user_), 0);
    rnh* nh = nullptr;
    ASSERT_NE(rtt::lookup(rtt::dflt(), 0x0a000009, &nh), nullptr);
    ASSERT_NE(nh, nullptr);
    rnh_output_t was = nh->rnh_output;
    nh->rnh_output = check_sum_output;
    for (size_t len : {size_t(0), size_t(1), size_t(7), size_t(1500), size_t(5001)}) {
        mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
        m->m_len = m->m_pkthdr.len = 0;
        std::vector<char> data(len);
        for (size_t i = 0; i < len; i++) data[i] = static_cast<char>(i * 13 + 5);
        if (len > 0) ASSERT_EQ(m_copyback(m, 0, static_cast<int>(len), data.data()), 0);
        sockaddr_in to = sin4(peer_, 53);
        int before = sent_count;
        sent_sum_check = 1;
        EXPECT_EQ(so->so_proto->pr_usrreqs->pru_send(so, 0, m, reinterpret_cast<sockaddr*>(&to), nullptr, &user_.p), 0);
        EXPECT_EQ(sent_count, before + 1) << len;
        EXPECT_EQ(sent_sum_check, 0) << len;
    }
    nh->rnh_output = was;
}

TEST_F(Udp, SendArgumentErrors) {
    socket* so = sock(user_);
    auto send = [&](sockaddr_in* to, size_t len) {
        mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
        m->m_len = m->m_pkthdr.len = 0;
        if (len > 0) {
            std::vector<char> big(len, 'z');
            EXPECT_EQ(m_copyback(m, 0, static_cast<int>(len), big.data()), 0);
        }
        return so->so_proto->pr_usrreqs->pru_send(so, 0, m, reinterpret_cast<sockaddr*>(to), nullptr, &user_.p);
    };
    sockaddr_in to = sin4(peer_, 53);
    EXPECT_EQ(send(nullptr, 4), ENOTCONN);
    sockaddr_in zero = sin4(peer_, 0);
    EXPECT_EQ(send(&zero, 4), EADDRNOTAVAIL);
    sockaddr_in fam = to;
    fam.sin_family = 7;
    EXPECT_EQ(send(&fam, 4), EAFNOSUPPORT);
    EXPECT_EQ(send(&to, 65508), EMSGSIZE);
    ASSERT_EQ(bind(so, me_, 0, user_), 0);
    ASSERT_EQ(soconnect(so, reinterpret_cast<sockaddr*>(&to), &user_.p), 0);
    EXPECT_EQ(send(&to, 4), EISCONN);
}

}  // namespace
}  // namespace rk::inettest
