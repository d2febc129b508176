// RDP and the transport's sockets on the host: ports and lookups, the state machine against
// segments per state, the timers driven through the protocol switch by a fake clock, and two
// endpoints joined by an in-memory wire with loss, duplication and reordering.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "fake_proto.h"
#include "kern/af.h"
#include "net/if/if.h"
#include "nettnp/rdp.h"
#include "nettnp/tnp_ether.h"
#include "nettnp/tnp_master.h"
#include "nettnp/tnp_output.h"
#include "nettnp/tnp_pcb.h"
#include "tc_fixed.h"
#include "tnp_host.h"

namespace rk {

extern domain tnpdomain;

namespace {

constexpr uint32_t kNode = 0x0a000010;
constexpr uint32_t kPeer = 0x0a000011;

// Frames the transport sent, oldest first.
std::deque<mbuf*> wire;
int tap(tnp_neighbor*, mbuf* m) {
    wire.push_back(m);
    return 0;
}

struct Seg {
    uint8_t flags;
    uint16_t sport, dport, dlen;
    uint32_t seq, ack;
    uint32_t dst;
};

Seg decode(const mbuf* m) {
    tnpt::Bytes b = tnpt::bytes(m);
    tnp_hdr_info h;
    EXPECT_EQ(tnp_hdr_parse(b.data(), int(b.size()), &h), 0);
    const uint8_t* p = b.data() + h.hdrlen;
    auto be16 = [p](int o) { return uint16_t(p[o] << 8 | p[o + 1]); };
    auto be32 = [p](int o) { return uint32_t(p[o]) << 24 | p[o + 1] << 16 | p[o + 2] << 8 | p[o + 3]; };
    return {p[0], be16(2), be16(4), be16(6), be32(8), be32(12), h.dst};
}

// Frames to the node's own address wait on the local queue: here they join the wire, so
// that both ends of a connection within one node meet the same losses.
void take_local() {
    while (mbuf* m = ifq_dequeue(&tnplocalq)) wire.push_back(m);
}

void flush_wire() {
    take_local();
    for (mbuf* m : wire) m_freem(m);
    wire.clear();
}

// A segment as a peer at kPeer would send it (SYN fields: 16 outstanding, 1500, options 3).
mbuf* make_seg(uint8_t flags, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, int dlen = 0,
               uint32_t dst = kNode) {
    int hl = (flags & RDP_SYN) ? 24 : 20;
    tnpt::Bytes s(hl + dlen, 0);
    s[0] = flags | RDP_VERSION;
    s[1] = uint8_t(hl / 2);
    auto put16 = [&s](int o, int v) {
        s[o] = uint8_t(v >> 8);
        s[o + 1] = uint8_t(v);
    };
    put16(2, sport);
    put16(4, dport);
    put16(6, dlen);
    put16(8, int(seq >> 16));
    put16(10, int(seq & 0xffff));
    put16(12, int(ack >> 16));
    put16(14, int(ack & 0xffff));
    if (flags & RDP_SYN) {
        put16(18, RDP_RCVMAX);
        put16(20, RDP_SEGSIZE);
        put16(22, RDP_OPT_SENT);
    }
    for (int i = 0; i < dlen; i++) s[hl + i] = uint8_t(seq + i);
    mbuf* m = tnpt::frame(tnpt::header(TNP_VERSION_2, TNP_TYPE_RDP, uint16_t(s.size()), 0, dst, kPeer), s);
    EXPECT_EQ(tnp_setsum(m), 0);
    return m;
}

class Rdp : public host::SocketTest {
protected:
    static void SetUpTestSuite() {
        host::SocketTest::SetUpTestSuite();
        tnpt::pools();
        host::add_domain_once(&tnpdomain);
    }
    void SetUp() override {
        host::SocketTest::SetUp();
        tnpt::reset_table();
        tnp_local_addr = kNode;
        ASSERT_NE(tnpt::learn(kNode, &l_, 0), nullptr);
        ASSERT_NE(tnpt::learn(kPeer, &l_, 0), nullptr);
        tnp_ether_output_tap = tap;
        tnp_port_ephemeral_last = TNP_PORT_EPHEMERAL_LO;
        rdp_close_on_timeout = 0;
        stat0_ = rdpstat;
    }
    void TearDown() override {
        for (socket* so : socks_) (void)soclose(so);
        socks_.clear();
        // Close-Wait blocks go when their timer runs out.
        for (int i = 0; i < 10 && !tcblist.empty(); i++) tick();
        EXPECT_TRUE(tcblist.empty());
        flush_wire();
        tnp_ether_output_tap = nullptr;
        tnpt::reset_table();
        host::SocketTest::TearDown();
    }
    socket* open(int type, int proto = 0, proc* p = nullptr) {
        socket* so = nullptr;
        EXPECT_EQ(socreate(AF_TNP, &so, type, proto, p != nullptr ? p : &root_.p), 0);
        if (so != nullptr) socks_.push_back(so);
        return so;
    }
    static sockaddr_tnp addr(uint32_t a, uint16_t port) { return {8, AF_TNP, tnp_be16(port), a}; }
    static sockaddr* sa(sockaddr_tnp& a) { return reinterpret_cast<sockaddr*>(&a); }
    static int bind(socket* so, uint32_t a, uint16_t port) {
        sockaddr_tnp s = addr(a, port);
        return sobind(so, sa(s), nullptr);
    }
    static uint16_t port_of(socket* so) { return tnp_be16(sototcb(so)->tcb_laddr.stnp_port); }
    // 200 ms of the protocol layer: every fast hook of the switch (so RDP's twice).
    static void tick() {
        for (protosw* pr = tnpdomain.dom_protosw; pr < tnpdomain.dom_protoswNPROTOSW; pr++)
            if (pr->pr_fasttimo != nullptr) pr->pr_fasttimo();
    }
    // The next frame on the wire, decoded and freed.
    static Seg pop() {
        take_local();
        EXPECT_FALSE(wire.empty());
        if (wire.empty()) return {};
        Seg s = decode(wire.front());
        m_freem(wire.front());
        wire.pop_front();
        return s;
    }
    // A listener on port 5000 and a connection in Syn-Rcvd from the peer's port 7000.
    rdp_conn* syn_rcvd(uint32_t irs) {
        socket* l = open(SOCK_SEQPACKET);
        EXPECT_EQ(bind(l, 0, 5000), 0);
        EXPECT_EQ(solisten(l, 5, nullptr), 0);
        tnp_rdp_input(make_seg(RDP_SYN, 7000, 5000, irs, 0));
        tcb* t = tnp_tcblookup(5000, kPeer, 7000, TNP_PROTO_RDP, false);
        EXPECT_NE(t, nullptr);
        return t != nullptr ? t->tcb_conn : nullptr;
    }
    // An active connection from port 1024 to the peer's 7000 in Syn-Sent.
    rdp_conn* syn_sent() {
        socket* so = open(SOCK_SEQPACKET);
        sockaddr_tnp to = addr(kPeer, 7000);
        EXPECT_EQ(soconnect(so, sa(to), nullptr), 0);
        return sototcb(so)->tcb_conn;
    }
    host::User root_{0};
    ifl l_{};
    std::vector<socket*> socks_;
    struct rdpstat stat0_;
};

TEST_F(Rdp, PortsStartAtTheFirstEphemeralAndExhaustionIsAnError) {
    socket* a = open(SOCK_DGRAM, TNP_PROTO_DATAGRAM);
    socket* b = open(SOCK_DGRAM);
    EXPECT_EQ(sototcb(a)->tcb_proto, TNP_PROTO_DATAGRAM);
    EXPECT_EQ(bind(a, 0, 0), 0);
    EXPECT_EQ(bind(b, 0, 0), 0);
    EXPECT_EQ(port_of(a), 1024);
    EXPECT_EQ(port_of(b), 1025);
    EXPECT_EQ(bind(open(SOCK_DGRAM), 0, 1024), EADDRNOTAVAIL);   // in use
    EXPECT_EQ(bind(open(SOCK_DGRAM), 0x0a000099, 0), EADDRNOTAVAIL);  // not ours
    EXPECT_EQ(bind(open(SOCK_DGRAM), TNP_BROADCAST, 0), 0);
    // RDP blocks do not collide with datagram ones; the next candidate is shared.
    socket* r = open(SOCK_SEQPACKET);
    EXPECT_EQ(bind(r, kNode, 1024), 0);
    socket* r2 = open(SOCK_SEQPACKET);
    EXPECT_EQ(bind(r2, kNode, 0), 0);
    EXPECT_EQ(port_of(r2), 1027);
    // Every ephemeral port but one taken by hand, then the last, then none.
    std::vector<tcb> fake(TNP_PORT_EPHEMERAL_TOP - TNP_PORT_EPHEMERAL_LO + 1);
    socket dummy{};
    dummy.so_type = SOCK_DGRAM;
    for (size_t i = 0; i < fake.size(); i++) {
        fake[i].tcb_socket = &dummy;
        fake[i].tcb_laddr.stnp_port = tnp_be16(uint16_t(TNP_PORT_EPHEMERAL_LO + i));
        if (TNP_PORT_EPHEMERAL_LO + i != 40000) tcblist.insert_head(&fake[i]);
    }
    EXPECT_EQ(tnp_alloc_port(TNP_PROTO_DATAGRAM), 40000);
    tcblist.insert_head(&fake[40000 - TNP_PORT_EPHEMERAL_LO]);
    EXPECT_EQ(tnp_alloc_port(TNP_PROTO_DATAGRAM), 0);
    EXPECT_EQ(bind(open(SOCK_DGRAM), 0, 0), EADDRNOTAVAIL);
    for (tcb& t : fake) tcb_list::remove(&t);
}

TEST_F(Rdp, LookupNormalisesTheChassisServerAddress) {
    tnp_addr_chassis_server = 0x0a000001;
    struct Case {
        int master;
        uint32_t from;
        bool found;
    } cases[] = {{0, kNode ^ 1, true}, {0, kNode, false}, {1, kNode, true}, {1, kNode ^ 1, false}};
    socket* so = open(SOCK_DGRAM);
    sockaddr_tnp to = addr(tnp_addr_chassis_server, 9);
    ASSERT_EQ(soconnect(so, sa(to), nullptr), 0);
    for (const Case& c : cases) {
        tnp_master_re = c.master;
        EXPECT_EQ(tnp_tcblookup(port_of(so), c.from, 9, TNP_PROTO_DATAGRAM, false) != nullptr, c.found)
            << c.master << " " << c.from;
    }
    tnp_master_re = 0;
    // The wildcard pass finds only unconnected blocks; another protocol never matches.
    socket* w = open(SOCK_DGRAM);
    ASSERT_EQ(bind(w, 0, 3000), 0);
    EXPECT_EQ(tnp_tcblookup(3000, kPeer, 1, TNP_PROTO_DATAGRAM, true), sototcb(w));
    EXPECT_EQ(tnp_tcblookup(3000, kPeer, 1, TNP_PROTO_DATAGRAM, false), nullptr);
    EXPECT_EQ(tnp_tcblookup(3000, kPeer, 1, TNP_PROTO_RDP, true), nullptr);
}

TEST_F(Rdp, RawAndRdpSocketsNeedTheSuperuser) {
    host::User user(1000);
    socket* so = nullptr;
    EXPECT_EQ(socreate(AF_TNP, &so, SOCK_RAW, 2, &user.p), EPERM);
    EXPECT_EQ(socreate(AF_TNP, &so, SOCK_SEQPACKET, 0, &user.p), EACCES);
    EXPECT_EQ(socreate(AF_TNP, &so, SOCK_STREAM, 0, &user.p), EACCES);
    EXPECT_EQ(socreate(AF_TNP, &so, SOCK_RAW, 99, &root_.p), EPROTONOSUPPORT);
    socket* d = open(SOCK_DGRAM, 0, &user.p);
    sockaddr_tnp bad = addr(kPeer, 1);
    bad.stnp_len = 4;
    EXPECT_EQ(sobind(d, sa(bad), nullptr), EINVAL);
    bad = addr(kPeer, 1);
    bad.stnp_family = AF_LOCAL;
    EXPECT_EQ(soconnect(d, sa(bad), nullptr), EAFNOSUPPORT);
}

TEST_F(Rdp, DatagramsReachTheBoundPortWithTheSendersAddress) {
    socket* rx = open(SOCK_DGRAM);
    ASSERT_EQ(bind(rx, 0, 4000), 0);
    tnpt::Bytes payload = tnpt::pattern(100);
    tnpt::Bytes d = {0x12, 0x34, 0x0f, 0xa0, 0, 100, 0, 0};
    d.insert(d.end(), payload.begin(), payload.end());
    mbuf* m = tnpt::frame(tnpt::header(TNP_VERSION_2, TNP_TYPE_DATAGRAM, uint16_t(d.size()), 0, kNode, kPeer), d);
    ASSERT_EQ(tnp_setsum(m), 0);
    tnp_udp_input(m);
    ASSERT_NE(rx->so_rcv.sb_mb, nullptr);
    const mbuf* rec = rx->so_rcv.sb_mb;
    auto* from = mtod<const sockaddr_tnp*>(rec);
    EXPECT_EQ(from->stnp_addr, kPeer);
    EXPECT_EQ(tnp_be16(from->stnp_port), 0x1234);
    EXPECT_EQ(m_length(rec->m_next), 100);
    uint64_t noport = tnp_udpstat.tus_noport;
    d[2] = 0x99;  // a port nobody bound
    m = tnpt::frame(tnpt::header(TNP_VERSION_2, TNP_TYPE_DATAGRAM, uint16_t(d.size()), 0, kNode, kPeer), d);
    tnp_udp_input(m);
    EXPECT_EQ(tnp_udpstat.tus_noport, noport + 1);
    EXPECT_TRUE(wire.empty());
}

// Segments of each state and what the connection answers and becomes.
TEST_F(Rdp, StateMachineTable) {
    struct Case {
        const char* name;
        rdp_state from;
        uint8_t flags;
        int seq_off, ack_off;  // from the peer's IRS and our ISS
        uint8_t reply;         // flags of the answer, 0: none
        rdp_state to;
    } cases[] = {
        {"syn-sent: syn+ack of iss", rdp_state::syn_sent, RDP_SYN | RDP_ACK, 0, 0, RDP_ACK, rdp_state::open},
        {"syn-sent: syn+ack of another", rdp_state::syn_sent, RDP_SYN | RDP_ACK, 0, 7, RDP_RST, rdp_state::syn_sent},
        {"syn-sent: ack of iss alone", rdp_state::syn_sent, RDP_ACK, 1, 0, 0, rdp_state::syn_sent},
        {"syn-sent: rst+ack", rdp_state::syn_sent, RDP_RST | RDP_ACK, 0, 1, 0, rdp_state::close_wait},
        {"syn-sent: rst alone", rdp_state::syn_sent, RDP_RST, 0, 0, 0, rdp_state::syn_sent},
        {"syn-sent: simultaneous syn", rdp_state::syn_sent, RDP_SYN, 0, 0, RDP_SYN | RDP_ACK, rdp_state::syn_rcvd},
        {"syn-rcvd: ack of iss", rdp_state::syn_rcvd, RDP_ACK, 1, 0, 0, rdp_state::open},
        {"syn-rcvd: ack with data", rdp_state::syn_rcvd, RDP_ACK, 1, 0, 0, rdp_state::open},
        {"syn-rcvd: bad ack", rdp_state::syn_rcvd, RDP_ACK, 1, 5, RDP_RST, rdp_state::close_wait},
        {"syn-rcvd: duplicate syn", rdp_state::syn_rcvd, RDP_SYN, 0, 0, RDP_ACK, rdp_state::syn_rcvd},
        {"syn-rcvd: rst", rdp_state::syn_rcvd, RDP_RST, 1, 0, 0, rdp_state::close_wait},
        {"syn-rcvd: out of window", rdp_state::syn_rcvd, RDP_ACK, 40, 0, RDP_ACK, rdp_state::syn_rcvd},
        {"syn-rcvd: nul takes its number", rdp_state::syn_rcvd, RDP_NUL, 1, 0, RDP_ACK, rdp_state::syn_rcvd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rdp_conn* k;
        uint32_t irs = 5000;
        if (c.from == rdp_state::syn_sent) {
            k = syn_sent();
            pop();
        } else {
            k = syn_rcvd(irs);
            ASSERT_NE(k, nullptr);
            pop();
        }
        int dlen = std::string(c.name).find("data") != std::string::npos ? 10 : 0;
        uint16_t lp = tnp_be16(k->rc_lport), fp = tnp_be16(k->rc_fport);
        tnp_rdp_input(make_seg(c.flags, fp, lp, irs + c.seq_off, k->rc_snd_iss + c.ack_off, dlen));
        if (c.reply == 0) {
            EXPECT_TRUE(wire.empty());
        } else {
            Seg r = pop();
            EXPECT_EQ(r.flags & ~RDP_VERSION, c.reply);
        }
        EXPECT_EQ(k->rc_state, c.to);
        if (c.to == rdp_state::open) EXPECT_EQ(k->rc_snd_una, k->rc_snd_iss + 1);
        EXPECT_EQ(k->rc_tcb->tcb_socket->so_rcv.sb_mb, nullptr);  // nothing delivered
        for (socket* so : socks_) (void)soclose(so);
        socks_.clear();
        for (int i = 0; i < 10 && !tcblist.empty(); i++) tick();
        flush_wire();
    }
}

// Open: out-of-order data is dropped and answered once per 17; a duplicate of the last
// record is dropped; a keepalive is answered; a RST leaves Close-Wait for 5 timer ticks.
TEST_F(Rdp, OpenDropsOutOfOrderAndWaitsAfterRst) {
    rdp_conn* k = syn_sent();
    pop();
    uint16_t lp = tnp_be16(k->rc_lport);
    tnp_rdp_input(make_seg(RDP_SYN | RDP_ACK, 7000, lp, 900, k->rc_snd_iss));
    ASSERT_EQ(k->rc_state, rdp_state::open);
    pop();
    socket* so = k->rc_tcb->tcb_socket;
    tnp_rdp_input(make_seg(RDP_ACK, 7000, lp, 901, k->rc_snd_iss, 5));
    EXPECT_EQ(pop().ack, 901u);
    ASSERT_NE(so->so_rcv.sb_mb, nullptr);
    uint64_t ooo = rdpstat.rdps_outoforder;
    tnp_rdp_input(make_seg(RDP_ACK, 7000, lp, 901, k->rc_snd_iss, 5));  // the same again
    EXPECT_EQ(rdpstat.rdps_outoforder, ooo + 1);
    for (int i = 0; i < 16; i++) tnp_rdp_input(make_seg(RDP_ACK, 7000, lp, 903, k->rc_snd_iss, 5));
    ASSERT_EQ(wire.size(), 1u) << "one ACK after more than 16 out of order";
    EXPECT_EQ(pop().ack, 901u);
    EXPECT_EQ(so->so_rcv.sb_mb->m_nextpkt, nullptr);
    tnp_rdp_input(make_seg(RDP_ACK | RDP_KEEPALIVE, 7000, lp, 902, k->rc_snd_iss));
    EXPECT_EQ(pop().flags, RDP_ACK | RDP_VERSION);
    tnp_rdp_input(make_seg(RDP_RST, 7000, lp, 902, 0));
    EXPECT_EQ(k->rc_state, rdp_state::close_wait);
    EXPECT_FALSE(so->so_state & SS_ISCONNECTED);
    tick();
    tick();
    EXPECT_EQ(sototcb(so), k->rc_tcb);
    tick();
    EXPECT_EQ(sototcb(so), nullptr);
}

TEST_F(Rdp, NoListenerGivesRstAckOfTheSequence) {
    tnp_rdp_input(make_seg(RDP_SYN, 7000, 5555, 1234, 0));
    Seg r = pop();
    EXPECT_EQ(r.flags, RDP_RST | RDP_ACK | RDP_VERSION);
    EXPECT_EQ(r.ack, 1235u);
    EXPECT_EQ(r.sport, 5555);
    EXPECT_EQ(r.dport, 7000);
    tnp_rdp_input(make_seg(RDP_RST, 7000, 5555, 1, 0));
    EXPECT_TRUE(wire.empty());
}

// A SYN is resent every 200 ms; the 12th firing gives up with ECONNREFUSED.
TEST_F(Rdp, SynResendsThenRefused) {
    rdp_conn* k = syn_sent();
    socket* so = k->rc_tcb->tcb_socket;
    pop();
    int resent = 0;
    for (int t = 1; t <= 20 && sototcb(so) != nullptr; t++) {
        tick();
        while (!wire.empty()) {
            Seg s = pop();
            EXPECT_EQ(s.flags, RDP_SYN | RDP_VERSION);
            EXPECT_EQ(s.seq, k->rc_snd_iss);
            resent++;
            EXPECT_EQ(resent, t) << "one SYN per 200 ms";
        }
        if (sototcb(so) == nullptr) {
            EXPECT_EQ(t, 12);  // about 2.4 s
        }
    }
    EXPECT_EQ(resent, 11);
    EXPECT_EQ(sototcb(so), nullptr);
    EXPECT_EQ(so->so_error, ECONNREFUSED);
}

// With the peer silent, the oldest segment goes twice per 200 ms; with the limit set the
// connection is dropped with EHOSTDOWN once more than 20 retries are counted.
TEST_F(Rdp, RetransmissionTimingAndLimit) {
    for (int limit = 0; limit <= 1; limit++) {
        SCOPED_TRACE(limit);
        rdp_close_on_timeout = limit;
        rdp_conn* k = syn_sent();
        pop();
        tnp_rdp_input(make_seg(RDP_SYN | RDP_ACK, 7000, tnp_be16(k->rc_lport), 900, k->rc_snd_iss));
        ASSERT_EQ(k->rc_state, rdp_state::open);
        pop();
        socket* so = k->rc_tcb->tcb_socket;
        mbuf* rec = m_gethdr(M_DONTWAIT, MT_DATA);
        rec->m_len = rec->m_pkthdr.len = 4;
        memcpy(mtod<char*>(rec), "abcd", 4);
        ASSERT_EQ(so->so_proto->pr_usrreqs->pru_send(so, 0, rec, nullptr, nullptr, nullptr), 0);
        Seg first = pop();
        EXPECT_EQ(first.dlen, 4);
        tick();  // 2 -> 1, then fires
        EXPECT_EQ(wire.size(), 1u);
        tick();
        EXPECT_EQ(wire.size(), 3u);
        while (!wire.empty()) EXPECT_EQ(pop().seq, first.seq);
        int t = 0;
        while (t < 40 && k->rc_state == rdp_state::open) {
            tick();
            t++;
        }
        flush_wire();
        if (limit) {
            EXPECT_EQ(k->rc_state, rdp_state::close_wait);
            EXPECT_EQ(so->so_error, EHOSTDOWN);
        } else {
            EXPECT_EQ(k->rc_state, rdp_state::open);
        }
        for (socket* s : socks_) (void)soclose(s);
        socks_.clear();
        for (int i = 0; i < 10 && !tcblist.empty(); i++) tick();
        flush_wire();
    }
}

// The send window: with the peer's 16 outstanding, 16 records go at once and the 17th waits
// until an acknowledgement moves SND.UNA.
TEST_F(Rdp, SeventeenthRecordWaitsForTheWindow) {
    rdp_conn* k = syn_sent();
    pop();
    uint16_t lp = tnp_be16(k->rc_lport);
    tnp_rdp_input(make_seg(RDP_SYN | RDP_ACK, 7000, lp, 900, k->rc_snd_iss));
    ASSERT_EQ(k->rc_state, rdp_state::open);
    pop();
    socket* so = k->rc_tcb->tcb_socket;
    for (int i = 0; i < RDP_RCVMAX + 1; i++) {
        mbuf* rec = m_gethdr(M_DONTWAIT, MT_DATA);
        rec->m_len = rec->m_pkthdr.len = 4;
        memcpy(mtod<char*>(rec), "abcd", 4);
        ASSERT_EQ(so->so_proto->pr_usrreqs->pru_send(so, 0, rec, nullptr, nullptr, nullptr), 0);
    }
    const uint32_t first = k->rc_snd_iss + 1;
    ASSERT_EQ(wire.size(), size_t(RDP_RCVMAX));
    for (uint32_t i = 0; i < RDP_RCVMAX; i++) EXPECT_EQ(pop().seq, first + i);
    // The acknowledgement lets the 17th go, and the oldest unacknowledged one goes again.
    tnp_rdp_input(make_seg(RDP_ACK, 7000, lp, 901, first));
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(pop().seq, first + RDP_RCVMAX);
    EXPECT_EQ(pop().seq, first + 1);
    EXPECT_EQ(k->rc_snd_una, first + 1);
}

// Keepalives: the idle counter grows by 2 per half second with the two chains; keepalives
// start above 2 and a silent peer is dropped above 10; without SO_KEEPALIVE never.
TEST_F(Rdp, KeepalivesAndSilentPeer) {
    for (int keep = 0; keep <= 1; keep++) {
        SCOPED_TRACE(keep);
        rdp_conn* k = syn_sent();
        pop();
        socket* so = k->rc_tcb->tcb_socket;
        if (keep) so->so_options |= SO_KEEPALIVE;
        tnp_rdp_input(make_seg(RDP_SYN | RDP_ACK, 7000, tnp_be16(k->rc_lport), 900, k->rc_snd_iss));
        pop();
        int first_ka = -1;
        for (int half = 1; half <= 8; half++) {
            rdp_hpri_scan();
            rdp_hpri_scan();
            for (protosw* pr = tnpdomain.dom_protosw; pr < tnpdomain.dom_protoswNPROTOSW; pr++)
                if (pr->pr_slowtimo != nullptr) pr->pr_slowtimo();
            if (!wire.empty() && first_ka < 0) first_ka = half;
            while (!wire.empty()) EXPECT_EQ(pop().flags, RDP_ACK | RDP_KEEPALIVE | RDP_VERSION);
        }
        if (keep) {
            EXPECT_EQ(first_ka, 2);  // about 1 s after the last segment
            EXPECT_EQ(k->rc_state, rdp_state::close_wait);
            EXPECT_EQ(so->so_error, EHOSTDOWN);
        } else {
            EXPECT_EQ(first_ka, -1);
            EXPECT_EQ(k->rc_state, rdp_state::open);
        }
        for (socket* s : socks_) (void)soclose(s);
        socks_.clear();
        for (int i = 0; i < 10 && !tcblist.empty(); i++) tick();
        flush_wire();
    }
}

// The first SYN+ACK is lost: the active end's resent SYN is answered by an ACK alone, and
// the SYN+ACK resent by the timer must still let it open with SND.UNA = ISS + 1.
TEST_F(Rdp, LostSynAckStillOpensBothEnds) {
    socket* l = open(SOCK_SEQPACKET);
    ASSERT_EQ(bind(l, kNode, 5000), 0);
    ASSERT_EQ(solisten(l, 5, nullptr), 0);
    socket* a = open(SOCK_SEQPACKET);
    sockaddr_tnp to = addr(kNode, 5000);
    // Initial sequence numbers come from the clock: far from 0 and from each other.
    testing::tc_fixed_set_uptime({3, 700001});
    ASSERT_EQ(soconnect(a, sa(to), nullptr), 0);
    testing::tc_fixed_set_uptime({3, 300003});
    rdp_conn* ka = sototcb(a)->tcb_conn;
    auto deliver = [](bool keep) {
        take_local();
        std::deque<mbuf*> now;
        now.swap(wire);
        for (mbuf* m : now) {
            if (keep) tnp_rdp_input(m);
            else m_freem(m);
        }
    };
    deliver(true);   // SYN
    deliver(false);  // the SYN+ACK is lost
    for (int t = 0; t < 5 && ka->rc_state != rdp_state::open; t++) {
        tick();
        deliver(true);
        deliver(true);
    }
    ASSERT_EQ(ka->rc_state, rdp_state::open);
    EXPECT_EQ(ka->rc_snd_una, ka->rc_snd_iss + 1);
    ASSERT_NE(l->so_comp.first(), nullptr);
    EXPECT_EQ(sototcb(l->so_comp.first())->tcb_conn->rc_state, rdp_state::open);
    // Records flow: the first goes at once with the sequence after ISS.
    mbuf* rec = m_gethdr(M_DONTWAIT, MT_DATA);
    rec->m_len = rec->m_pkthdr.len = 4;
    memcpy(mtod<char*>(rec), "abcd", 4);
    ASSERT_EQ(a->so_proto->pr_usrreqs->pru_send(a, 0, rec, nullptr, nullptr, nullptr), 0);
    Seg s = pop();
    EXPECT_EQ(s.dlen, 4);
    EXPECT_EQ(s.seq, ka->rc_snd_iss + 1);
}

// A record's bytes identify it: 4 bytes of index, then a pattern of it.
mbuf* record_of(int i) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    int len = 8 + i % 50;
    m->m_len = m->m_pkthdr.len = len;
    for (int k = 0; k < len; k++) mtod<uint8_t*>(m)[k] = uint8_t(k < 4 ? i >> (8 * k) : i + k);
    return m;
}

TEST_F(Rdp, ThousandRecordsInOrderUnderLossDuplicationAndReordering) {
    socket* l = open(SOCK_SEQPACKET);
    ASSERT_EQ(bind(l, kNode, 5000), 0);
    ASSERT_EQ(solisten(l, 5, nullptr), 0);
    socket* a = open(SOCK_SEQPACKET);
    sockaddr_tnp to = addr(kNode, 5000);
    ASSERT_EQ(soconnect(a, sa(to), nullptr), 0);
    std::mt19937 rng(29);
    std::uniform_int_distribution<int> pct(0, 99);
    // One pass over the wire: each frame lost, doubled or held back (5 % each).
    auto carry = [&] {
        take_local();
        std::deque<mbuf*> now, held;
        now.swap(wire);
        for (mbuf* m : now) {
            int r = pct(rng);
            if (r < 5) {
                m_freem(m);
            } else if (r < 10) {
                tnp_rdp_input(m_copym(m, 0, M_COPYALL, M_DONTWAIT));
                tnp_rdp_input(m);
            } else if (r < 15) {
                held.push_back(m);
            } else {
                tnp_rdp_input(m);
            }
        }
        for (mbuf* m : held) tnp_rdp_input(m);
    };
    socket* b = nullptr;
    int sent = 0, got = 0;
    for (int round = 0; round < 20000 && got < 1000; round++) {
        carry();
        if (b == nullptr && (b = l->so_comp.first()) != nullptr) {
            l->so_comp.remove(b);
            l->so_qlen--;
            b->so_state &= ~(SS_COMP | SS_NOFDREF);  // as accept leaves it
            b->so_head = nullptr;
            socks_.push_back(b);
        }
        while (sent < 1000 && (a->so_state & SS_ISCONNECTED) && a->so_snd.sb_cc < 4000) {
            ASSERT_EQ(a->so_proto->pr_usrreqs->pru_send(a, 0, record_of(sent), nullptr, nullptr, nullptr), 0);
            sent++;
        }
        while (b != nullptr && b->so_rcv.sb_mb != nullptr) {
            mbuf* rec = b->so_rcv.sb_mb;
            mbuf* want = record_of(got);
            ASSERT_EQ(tnpt::bytes(rec), tnpt::bytes(want)) << "record " << got;
            m_freem(want);
            sbdroprecord(&b->so_rcv);
            got++;
        }
        take_local();
        if (wire.empty()) tick();
    }
    EXPECT_EQ(got, 1000);
    EXPECT_GT(rdpstat.rdps_sndrexmit, stat0_.rdps_sndrexmit);
}

}  // namespace
}  // namespace rk
