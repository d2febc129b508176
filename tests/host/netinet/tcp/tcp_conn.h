// The TCP test fixture: sockets of the test family, connections put in a chosen state
// against the peer, and the leak check at the end of every test.
#pragma once

#include "tcp_fixture.h"

namespace rk::tcpt {

// A peer's SYN from port to dport, its sequence starting at 1000.
inline Out peer_syn(uint16_t port, uint16_t dport = kLport) {
    Out o;
    o.sport = port;
    o.dport = dport;
    o.flags = TH_SYN;
    o.seq = 1000;
    return o;
}

// The ACK of peer_syn's handshake to the stack's SYN-ACK, which began at synack_seq.
inline Out peer_ack(uint16_t port, uint32_t synack_seq, uint16_t dport = kLport) {
    Out o;
    o.sport = port;
    o.dport = dport;
    o.seq = 1001;
    o.ack = synack_seq + 1;
    return o;
}

// The first completed connection taken off the listen queue and accepted, as accept() does;
// null when there is none or it cannot be accepted.
inline socket* accept_first(socket* ls) {
    socket* child = ls->so_comp.first();
    if (child == nullptr) return nullptr;
    ls->so_comp.remove(child);
    ls->so_qlen--;
    child->so_state &= ~SS_COMP;
    child->so_head = nullptr;
    sockaddr* nam = nullptr;
    int error = soaccept(child, &nam);
    EXPECT_EQ(error, 0);
    if (error != 0) return nullptr;
    free(nam, M_SONAME);
    return child;
}

class TcpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { World::setup_once(); }
    void SetUp() override {
        spl0();
        wire.clear();
        wire_error = 0;
        tcpstat = {};
        saved_ = {tcp_do_rfc1323, tcp_delack_enabled, tcp_blackhole, tcp_log_in_vain, tcp_lq_overflow,
                  tcp_mssdflt, tcp_send_mssdflt, tcp_do_pmtu_discovery};
        counts_ = host::SocketCounts{};
    }
    void TearDown() override {
        // The tests' routes are gone by now: no pcb may reach them while closing.
        for (inpcb* inp = tcb.first(); inp != nullptr; inp = tcb.next(inp)) inp->inp_route = nullptr;
        for (socket* so : sockets_) {
            so->so_options &= static_cast<int16_t>(~SO_LINGER);
            (void)soclose(so);
        }
        sockets_.clear();
        // Connections still closing (TIME-WAIT, FIN-WAIT-2) are closed outright.
        while (inpcb* inp = tcb.first()) {
            inp->inp_route = nullptr;
            if (inp->inp_ppcb != nullptr) (void)tcp_close(static_cast<tcpcb*>(inp->inp_ppcb));
            else in_pcbdetach(inp);
        }
        wire.clear();
        std::tie(tcp_do_rfc1323, tcp_delack_enabled, tcp_blackhole, tcp_log_in_vain, tcp_lq_overflow,
                 tcp_mssdflt, tcp_send_mssdflt, tcp_do_pmtu_discovery) = saved_;
        counts_.expect_same();
    }

    socket* make(host::User* u = nullptr) {
        socket* so = nullptr;
        EXPECT_EQ(socreate(AF_TCPTEST, &so, SOCK_STREAM, IPPROTO_TCP, &(u != nullptr ? u : &root_)->p), 0);
        sockets_.push_back(so);
        return so;
    }
    static inpcb* pcb(socket* so) { return sotoinpcb(so); }

    // Listening at kLocal:port.
    socket* listener(int backlog, uint16_t port = kLport) {
        socket* ls = make();
        inpcb* lp = pcb(ls);
        lp->inp_laddr.s_addr = kLocal;
        lp->inp_lport = htons(port);
        EXPECT_EQ(in_pcbinshash(lp), 0);
        EXPECT_EQ(solisten(ls, backlog, &root_.p), 0);
        return ls;
    }

    // Bound to kLocal:lport, the route given as the cached per-destination route; u's socket.
    socket* bound(Route& r, uint16_t lport = kLport, host::User* u = nullptr) {
        socket* so = make(u);
        inpcb* inp = pcb(so);
        inp->inp_laddr.s_addr = kLocal;
        inp->inp_lport = htons(lport);
        EXPECT_EQ(in_pcbinshash(inp), 0);
        inp->inp_route = r.r;
        return so;
    }

    // Active open through the user request; the SYN is left on the wire.
    tcpcb* connect(Route& r, socket** out = nullptr, uint16_t lport = kLport, host::User* u = nullptr) {
        socket* so = bound(r, lport, u);
        sockaddr_in sin = {sizeof sin, AF_INET, htons(kPport), {kPeer}, {}};
        EXPECT_EQ(soconnect(so, reinterpret_cast<sockaddr*>(&sin), &(u != nullptr ? u : &root_)->p), 0);
        if (out != nullptr) *out = so;
        return sototcpcb(so);
    }

    // A connection completed by the peer's SYN|ACK (iss of the peer: kIrs).
    static constexpr uint32_t kIrs = 5000;
    tcpcb* established(Route& r, Bytes synopts = {}, socket** out = nullptr, uint16_t lport = kLport,
                       host::User* u = nullptr) {
        tcpcb* tp = connect(r, out, lport, u);
        Out o;
        o.dport = lport;
        o.flags = TH_SYN | TH_ACK;
        o.seq = kIrs;
        o.ack = tp->iss + 1;
        o.opts = synopts.empty() ? Bytes{2, 4, 0x05, 0xb4} : synopts;
        input(o);
        EXPECT_EQ(tp->t_state, TCPS_ESTABLISHED);
        wire.clear();
        return tp;
    }

    // The peer's next in-sequence segment.
    static Out from_peer(const tcpcb* tp, uint8_t flags = TH_ACK, const std::string& data = "") {
        Out o;
        o.dport = ntohs(tp->t_inpcb->inp_lport);
        o.seq = tp->rcv_nxt;
        o.ack = tp->snd_una;
        o.flags = flags;
        o.data = text(data);
        return o;
    }

    host::User root_{0};
    host::SocketCounts counts_;
    std::vector<socket*> sockets_;
    std::tuple<int, int, int, int, int, int, int, int> saved_;
};

}  // namespace rk::tcpt
