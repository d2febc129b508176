// The TCP state machine on the host: handshakes both ways with window scale and timestamps,
// a table of segments per state, PAWS, fast retransmit and recovery, delayed ACKs, urgent
// data, the listen queue evicting an incomplete connection, and the five timers.
#include "tcp_conn.h"

#include "netinet/tcp/tcp_input_impl.h"

namespace rk::tcpt {
namespace {

Bytes ts_opt(uint32_t val, uint32_t ecr) {
    return {1, 1, 8, 10, uint8_t(val >> 24), uint8_t(val >> 16), uint8_t(val >> 8), uint8_t(val),
            uint8_t(ecr >> 24), uint8_t(ecr >> 16), uint8_t(ecr >> 8), uint8_t(ecr)};
}

void queue_data(tcpcb* tp, int n) {
    socket* so = tcp_socket(tp);
    while (n > 0) {
        mbuf* m = m_get(M_DONTWAIT, MT_DATA);
        if (n > MLEN) ASSERT_TRUE(m_clget(m, M_DONTWAIT));
        int k = std::min(n, (m->m_flags & M_EXT) ? MCLBYTES : MLEN);
        memset(m->m_data, 'd', size_t(k));
        m->m_len = k;
        sbappend(&so->so_snd, m);
        n -= k;
    }
}

TEST_F(TcpTest, ActiveOpenNegotiatesScaleAndTimestamps) {
    Route r;
    tcpcb* tp = connect(r);
    ASSERT_EQ(tp->t_state, TCPS_SYN_SENT);
    ASSERT_EQ(wire.size(), 1u);
    Seg syn = decode(wire[0]);
    EXPECT_TRUE(syn.csum_ok);
    EXPECT_EQ(syn.flags, TH_SYN);
    EXPECT_EQ(syn.seq, tp->iss);
    // MSS 1460, NOP + window scale, NOP NOP + timestamp.
    ASSERT_EQ(syn.opts.size(), 20u);
    EXPECT_EQ(Bytes(syn.opts.begin(), syn.opts.begin() + 8), (Bytes{2, 4, 0x05, 0xb4, 1, 3, 3, tp->request_r_scale}));
    EXPECT_EQ(Bytes(syn.opts.begin() + 8, syn.opts.begin() + 12), (Bytes{1, 1, 8, 10}));
    wire.clear();
    Out o;
    o.flags = TH_SYN | TH_ACK;
    o.seq = kIrs;
    o.ack = tp->iss + 1;
    o.win = 1000;
    o.opts = {2, 4, 0x05, 0xb4, 1, 3, 3, 15};
    Bytes ts = ts_opt(777, be32(syn.opts.data() + 12));
    o.opts.insert(o.opts.end(), ts.begin(), ts.end());
    input(o);
    ASSERT_EQ(tp->t_state, TCPS_ESTABLISHED);
    EXPECT_EQ(tp->snd_scale, 14) << "a shift of 15 is taken as 14";
    EXPECT_EQ(tp->snd_wnd, 1000u) << "a SYN's window is never scaled";
    EXPECT_EQ(tp->t_maxseg, 1448) << "timestamps in use";
    EXPECT_EQ(tp->ts_recent, 777u);
    ASSERT_EQ(wire.size(), 1u);
    Seg ack = decode(wire[0]);
    EXPECT_EQ(ack.flags, TH_ACK);
    EXPECT_EQ(ack.ack, kIrs + 1);
    EXPECT_EQ(ack.opts.size(), 12u);
    EXPECT_EQ(be32(ack.opts.data() + 8), 777u) << "echoes the peer's timestamp";
    // Later windows are scaled.
    wire.clear();
    Out d = from_peer(tp);
    d.win = 2;
    Bytes ts2 = ts_opt(778, 0);
    d.opts = ts2;
    input(d);
    EXPECT_EQ(tp->snd_wnd, 2u << 14);
}

TEST_F(TcpTest, ActiveOpenRefusedOrUnanswered) {
    Route r;
    socket* so = nullptr;
    tcpcb* tp = connect(r, &so);
    Out o;
    o.flags = TH_ACK;
    o.ack = tp->iss + 7;  // not ours
    input(o);
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(decode(wire[1]).flags, TH_RST);
    EXPECT_EQ(decode(wire[1]).seq, tp->iss + 7);
    o.flags = TH_RST | TH_ACK;
    o.ack = tp->iss + 1;
    input(o);
    EXPECT_EQ(so->so_error, ECONNREFUSED);
    EXPECT_EQ(so->so_pcb, nullptr);
}

// One segment from the peer against an established connection, and what must follow.
struct Step {
    const char* name;
    int seq_off;        // from rcv_nxt
    uint8_t flags;
    std::string data;
    int want_state;
    uint32_t want_rcv_adv;  // rcv_nxt advance
    bool want_reply;
    uint8_t reply_flags;
    int so_error;
};

TEST_F(TcpTest, EstablishedAgainstSegments) {
    const Step steps[] = {
        {"in order data", 0, TH_ACK | TH_PUSH, "hello", TCPS_ESTABLISHED, 5, true, TH_ACK, 0},
        {"duplicate data", -5, TH_ACK, "hello", TCPS_ESTABLISHED, 0, true, TH_ACK, 0},
        {"partly duplicate", -2, TH_ACK, "hello", TCPS_ESTABLISHED, 3, true, TH_ACK, 0},
        {"out of order", 10, TH_ACK, "later", TCPS_ESTABLISHED, 0, true, TH_ACK, 0},
        {"after the window", 1 << 20, TH_ACK, "far", TCPS_ESTABLISHED, 0, true, TH_ACK, 0},
        {"pure ack", 0, TH_ACK, "", TCPS_ESTABLISHED, 0, false, 0, 0},
        {"no ack flag", 0, TH_PUSH, "x", TCPS_ESTABLISHED, 0, false, 0, 0},
        {"fin", 0, TH_ACK | TH_FIN, "", TCPS_CLOSE_WAIT, 1, true, TH_ACK, 0},
        {"fin with data", 0, TH_ACK | TH_FIN, "bye", TCPS_CLOSE_WAIT, 4, true, TH_ACK, 0},
        {"rst in window", 0, TH_RST, "", TCPS_CLOSED, 0, false, 0, ECONNRESET},
        {"rst outside the window", 1 << 20, TH_RST, "", TCPS_ESTABLISHED, 0, false, 0, 0},
        {"syn in window", 0, TH_SYN, "", TCPS_CLOSED, 0, true, TH_RST | TH_ACK, ECONNRESET},
    };
    uint16_t lport = 2000;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        Route r;
        socket* so = nullptr;
        tcpcb* tp = established(r, {}, &so, lport++);
        tcp_seq before = tp->rcv_nxt;
        Out o = from_peer(tp, st.flags, st.data);
        o.seq = before + uint32_t(st.seq_off);
        input(o);
        if (st.want_state == TCPS_CLOSED) {
            EXPECT_EQ(so->so_pcb, nullptr);
            EXPECT_EQ(so->so_error, st.so_error);
        } else {
            ASSERT_NE(so->so_pcb, nullptr);
            EXPECT_EQ(tp->t_state, st.want_state);
            EXPECT_EQ(tp->rcv_nxt - before, st.want_rcv_adv);
        }
        EXPECT_EQ(!wire.empty(), st.want_reply);
        if (!wire.empty()) {
            Seg s = decode(wire.back());
            EXPECT_EQ(s.flags & (TH_ACK | TH_RST), st.reply_flags);
        }
    }
}

// Header prediction takes only the plain next in-order data; every segment ends as the full
// path would leave it, predicted or not.
TEST_F(TcpTest, HeaderPredictionTakesOnlyPlainInOrderData) {
    struct Case {
        const char* name;
        uint8_t flags;
        int seq_off, ack_off;
        uint16_t win;            // 0: the window the connection has
        bool small_buffer, cantrcvmore;
        bool predicted;
        uint32_t want_advance, want_cc;
        int want_state;
    };
    const Case cases[] = {
        {"in order", TH_ACK, 0, 0, 0, false, false, true, 5, 5, TCPS_ESTABLISHED},
        {"in order with push", TH_ACK | TH_PUSH, 0, 0, 0, false, false, true, 5, 5, TCPS_ESTABLISHED},
        {"window moved", TH_ACK, 0, 0, 1000, false, false, false, 5, 5, TCPS_ESTABLISHED},
        {"old acknowledgement", TH_ACK, 0, -1, 0, false, false, false, 5, 5, TCPS_ESTABLISHED},
        {"out of order", TH_ACK, 10, 0, 0, false, false, false, 0, 0, TCPS_ESTABLISHED},
        {"urgent", TH_ACK | TH_URG, 0, 0, 0, false, false, false, 5, 4, TCPS_ESTABLISHED},
        {"fin", TH_ACK | TH_FIN, 0, 0, 0, false, false, false, 6, 5, TCPS_CLOSE_WAIT},
        {"more than the buffer's room", TH_ACK, 0, 0, 0, true, false, false, 5, 5, TCPS_ESTABLISHED},
        {"reading shut down", TH_ACK, 0, 0, 0, false, true, false, 5, 0, TCPS_ESTABLISHED},
    };
    uint16_t lport = 2100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Route r;
        socket* so = nullptr;
        tcpcb* tp = established(r, {}, &so, lport++);
        // A first segment leaves the window's last update behind the case's segment.
        tcpstat = {};
        input(from_peer(tp, TH_ACK, "first"));
        EXPECT_EQ(tcpstat.tcps_preddat, 1u);
        sbdrop(&so->so_rcv, int(so->so_rcv.sb_cc));
        wire.clear();
        tcpstat = {};
        if (c.cantrcvmore) socantrcvmore(so);
        uint32_t hiwat = so->so_rcv.sb_hiwat;
        if (c.small_buffer) so->so_rcv.sb_hiwat = 3;
        tcp_seq before = tp->rcv_nxt;
        Out o = from_peer(tp, c.flags, "hello");
        o.seq = before + uint32_t(c.seq_off);
        o.ack = tp->snd_una + uint32_t(c.ack_off);
        o.win = c.win != 0 ? c.win : uint16_t(tp->snd_wnd >> tp->snd_scale);
        if (c.flags & TH_URG) o.urp = 1;
        input(o);
        so->so_rcv.sb_hiwat = hiwat;
        EXPECT_EQ(tcpstat.tcps_preddat, c.predicted ? 1u : 0u);
        EXPECT_EQ(tp->t_state, c.want_state);
        EXPECT_EQ(tp->rcv_nxt - before, c.want_advance);
        EXPECT_EQ(so->so_rcv.sb_cc, c.want_cc);
        // The test's peer is remote: every segment is acknowledged at once.
        ASSERT_EQ(wire.size(), 1u);
        Seg ack = decode(wire.back());
        EXPECT_EQ(ack.flags & (TH_ACK | TH_RST), TH_ACK);
        EXPECT_EQ(ack.ack, tp->rcv_nxt);
        if (c.want_advance != 0) {
            // The send window's bookkeeping moved as the full path moves it.
            EXPECT_EQ(tp->snd_wl1, before);
            EXPECT_EQ(tp->snd_wl2, o.ack);
            EXPECT_EQ(tp->snd_wnd, uint32_t(o.win) << tp->snd_scale);
            EXPECT_GE(tp->max_sndwnd, tp->snd_wnd);
            EXPECT_EQ(tcpstat.tcps_rcvpack, 1u);
        }
    }
}

TEST_F(TcpTest, OutOfOrderDataIsReassembled) {
    Route r;
    socket* so = nullptr;
    tcpcb* tp = established(r, {}, &so);
    tcp_seq base = tp->rcv_nxt;
    const char* parts[] = {"abc", "def", "ghi", "jkl"};
    for (int i : {3, 1, 2, 1}) {
        Out o = from_peer(tp, TH_ACK, parts[i]);
        o.seq = base + uint32_t(3 * i);
        input(o);
    }
    EXPECT_EQ(tp->rcv_nxt, base);
    ASSERT_NE(tp->t_segq, nullptr);
    // An overlapping segment that covers the gap and part of what is queued.
    Out o = from_peer(tp, TH_ACK, "abcde");
    o.seq = base;
    input(o);
    EXPECT_EQ(tp->rcv_nxt, base + 12);
    EXPECT_EQ(tp->t_segq, nullptr);
    char buf[16] = {};
    m_copydata(so->so_rcv.sb_mb, 0, int(so->so_rcv.sb_cc), buf);
    EXPECT_STREQ(buf, "abcdefghijkl");
    EXPECT_GE(tcpstat.tcps_rcvduppack, 1u);
}

// A FIN on a segment that runs past the window is cut off with the bytes beyond it; held out
// of order, it must stay cut off when the gap fills, or the stream would end early.
TEST_F(TcpTest, FinBeyondTheWindowStaysCutOffInTheQueue) {
    Route r;
    socket* so = nullptr;
    tcpcb* tp = established(r, {}, &so);
    tcp_seq base = tp->rcv_nxt;
    const int wnd = int(tp->rcv_adv - base);
    ASSERT_GT(wnd, 1004);
    // Unread data brings the window's edge near, in segments a cluster holds.
    while (int(tp->rcv_nxt - base) < wnd - 1002)
        input(from_peer(tp, TH_ACK, std::string(size_t(std::min(1000, wnd - 1002 - int(tp->rcv_nxt - base))), 'a')));
    ASSERT_EQ(tp->rcv_adv, base + uint32_t(wnd));
    Out late = from_peer(tp, TH_ACK | TH_FIN, "wxyz");
    late.seq = base + uint32_t(wnd - 2);
    input(late);
    ASSERT_NE(tp->t_segq, nullptr);
    input(from_peer(tp, TH_ACK, std::string(1000, 'b')));
    EXPECT_EQ(tp->rcv_nxt, base + uint32_t(wnd)) << "the two bytes inside the window, no FIN";
    EXPECT_EQ(tp->t_state, TCPS_ESTABLISHED);
    EXPECT_FALSE(so->so_state & SS_CANTRCVMORE);
    EXPECT_EQ(so->so_rcv.sb_cc, uint32_t(wnd));
    // Once read, the sender's retransmission of the rest, FIN and all, ends the stream.
    sbdrop(&so->so_rcv, wnd);
    Out rest = from_peer(tp, TH_ACK | TH_FIN, "yz");
    input(rest);
    EXPECT_EQ(tp->t_state, TCPS_CLOSE_WAIT);
    EXPECT_TRUE(so->so_state & SS_CANTRCVMORE);
}

// The segment in a cluster of its own, as the Ethernet driver hands it up.
void input_in_cluster(const Out& o) {
    Bytes b = build(o);
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    ASSERT_TRUE(m_clget(m, M_DONTWAIT));
    memcpy(m->m_data, b.data(), b.size());
    m->m_len = m->m_pkthdr.len = int(b.size());
    tcp_input(m, IP_HDRMIN);
}

uint32_t clusters_in_use() { return mbstat.m_clusters - mbstat.m_clfree; }

// One-byte segments ahead of a missing first byte, each in a cluster: the queue keeps them in
// plain mbufs and holds no more than the receive buffer may; the first byte then delivers
// everything held, intact. Before the bound every segment pinned a cluster.
TEST_F(TcpTest, OutOfOrderSegmentsAreBoundedByStorage) {
    Route r;
    socket* so = nullptr;
    tcpcb* tp = established(r, {}, &so);
    tcp_seq base = tp->rcv_nxt;
    uint32_t clusters = clusters_in_use();
    constexpr int n = 3000;
    for (int i = 1; i <= n; i++) {
        Out o = from_peer(tp, TH_ACK, std::string(1, char('a' + i % 26)));
        o.seq = base + uint32_t(i);
        input_in_cluster(o);
        ASSERT_LE(tp->t_segqmbcnt, so->so_rcv.sb_mbmax);
    }
    EXPECT_EQ(clusters_in_use(), clusters) << "the queue holds no cluster";
    EXPECT_EQ(tcp_reass_mbcnt, tp->t_segqmbcnt);
    EXPECT_GT(tcpstat.tcps_rcvmemdrop, 0u);
    int held = 0;
    for (tseg_qent* q = tp->t_segq; q != nullptr; q = q->tqe_next) held++;
    EXPECT_GT(held, 100);
    EXPECT_LT(held, n);
    input_in_cluster(from_peer(tp, TH_ACK, "a"));
    EXPECT_EQ(tp->rcv_nxt, base + 1 + uint32_t(held));
    EXPECT_EQ(tp->t_segq, nullptr);
    EXPECT_EQ(tp->t_segqmbcnt, 0u);
    EXPECT_EQ(tcp_reass_mbcnt, 0u);
    std::string got(so->so_rcv.sb_cc, '\0');
    m_copydata(so->so_rcv.sb_mb, 0, int(got.size()), got.data());
    for (int i = 0; i <= held; i++) ASSERT_EQ(got[size_t(i)], char('a' + i % 26)) << i;
}

// In-order one-byte segments, each in a cluster, to a program that never reads: the buffer
// keeps the bytes in plain mbufs, so its storage and the window follow the data. Before, every
// segment pinned a cluster until the window the peer had been offered ran out.
TEST_F(TcpTest, InOrderSmallSegmentsHoldNoClusters) {
    Route r;
    socket* so = nullptr;
    tcpcb* tp = established(r, {}, &so);
    uint32_t clusters = clusters_in_use();
    constexpr int n = 2000;
    std::string sent;
    for (int i = 0; i < n; i++) {
        sent += char('a' + i % 26);
        input_in_cluster(from_peer(tp, TH_ACK | TH_PUSH, sent.substr(sent.size() - 1)));
    }
    EXPECT_EQ(clusters_in_use(), clusters);
    ASSERT_EQ(so->so_rcv.sb_cc, uint32_t(n));
    EXPECT_LE(so->so_rcv.sb_mbcnt, uint32_t(n / (MLEN - 1) + 1) * MSIZE);
    EXPECT_EQ(sbspace(&so->so_rcv), long(so->so_rcv.sb_hiwat) - n) << "the window follows the bytes";
    std::string got(size_t(n), '\0');
    m_copydata(so->so_rcv.sb_mb, 0, n, got.data());
    EXPECT_EQ(got, sent);
}

// The peer fills a connection waiting in the accept queue and resets it: its buffers go back
// at once, the socket stays queued for the accept (which learns of the reset) or the close.
TEST_F(TcpTest, AResetConnectionInTheAcceptQueueHoldsNoData) {
    DefaultRoute dr;
    socket* ls = listener(5);
    Out syn;
    syn.flags = TH_SYN;
    syn.seq = 7000;
    syn.opts = {2, 4, 0x05, 0xb4};
    input(syn);
    ASSERT_EQ(wire.size(), 1u);
    Out o;
    o.seq = 7001;
    o.ack = decode(wire[0]).seq + 1;
    input(o);
    socket* child = ls->so_comp.first();
    ASSERT_NE(child, nullptr);
    uint32_t clusters = clusters_in_use();
    int mbufs = int(mbstat.m_mbufs - mbstat.m_mtypes[MT_FREE]);
    for (int i = 0; i < 10; i++) {
        o.data = text(std::string(100, 'q'));
        input_in_cluster(o);
        o.seq += 100;
    }
    EXPECT_EQ(child->so_rcv.sb_cc, 1000u);
    o.flags = TH_RST;
    o.data.clear();
    input(o);
    EXPECT_EQ(child->so_pcb, nullptr);
    EXPECT_EQ(ls->so_comp.first(), child);
    EXPECT_EQ(child->so_rcv.sb_cc, 0u);
    EXPECT_EQ(child->so_rcv.sb_mbcnt, 0u);
    EXPECT_EQ(clusters_in_use(), clusters);
    EXPECT_LE(int(mbstat.m_mbufs - mbstat.m_mtypes[MT_FREE]), mbufs) << "the data and the connection's own mbufs";
}

// All queues together hold at most a quarter of the cluster pool; the drain frees them at
// the next slow timer (not inside the allocator's call), and only when debug.do_tcpdrain is on.
TEST_F(TcpTest, ReassemblyQueuesAreBoundedTogetherAndDrained) {
    Route r;
    tcpcb* a = established(r);
    tcpcb* b = established(r, {}, nullptr, kLport + 1);
    int saved = nmbclusters;
    nmbclusters = 8;  // a limit of 4096 bytes
    for (tcpcb* tp : {a, b})
        for (int i = 2; i < 40; i++) {
            Out o = from_peer(tp, TH_ACK, "x");
            o.seq = tp->rcv_nxt + uint32_t(i);
            input_in_cluster(o);
            ASSERT_LE(tcp_reass_mbcnt, 4096u);
        }
    nmbclusters = saved;
    EXPECT_NE(a->t_segq, nullptr);
    EXPECT_EQ(b->t_segq, nullptr) << "the first queue took what all may hold";
    Out o = from_peer(b, TH_ACK, "y");
    o.seq = b->rcv_nxt + 5;
    input_in_cluster(o);
    ASSERT_NE(b->t_segq, nullptr);

    int saved_drain = do_tcpdrain;
    do_tcpdrain = 0;
    tcp_drain_wanted = false;
    m_reclaim();
    tcp_slowtimo();
    EXPECT_NE(a->t_segq, nullptr) << "drained while debug.do_tcpdrain is off";
    do_tcpdrain = 1;
    m_reclaim();
    EXPECT_NE(a->t_segq, nullptr) << "freed inside the allocator's call";
    tcp_slowtimo();
    EXPECT_EQ(a->t_segq, nullptr);
    EXPECT_EQ(b->t_segq, nullptr);
    EXPECT_EQ(a->t_segqmbcnt + b->t_segqmbcnt + tcp_reass_mbcnt, 0u);
    do_tcpdrain = saved_drain;
}

TEST_F(TcpTest, PawsDropsOldTimestamps) {
    Route r;
    tcpcb* tp = connect(r);
    Out o;
    o.flags = TH_SYN | TH_ACK;
    o.seq = kIrs;
    o.ack = tp->iss + 1;
    o.opts = ts_opt(1000, 0);
    input(o);
    ASSERT_EQ(tp->t_state, TCPS_ESTABLISHED);
    wire.clear();
    Out d = from_peer(tp, TH_ACK, "old");
    d.opts = ts_opt(999, 0);
    input(d);
    EXPECT_EQ(tcpstat.tcps_pawsdrop, 1u);
    EXPECT_EQ(tp->rcv_nxt, kIrs + 1);
    ASSERT_EQ(wire.size(), 1u) << "answered with an ACK";
    d.opts = ts_opt(1001, 0);
    input(d);
    EXPECT_EQ(tp->rcv_nxt, kIrs + 4);
    EXPECT_EQ(tp->ts_recent, 1001u);
}

TEST_F(TcpTest, FastRetransmitAndRecovery) {
    Route r;
    tcp_do_rfc1323 = 0;
    tcpcb* tp = established(r);
    tp->snd_cwnd = 10 * 1460;
    queue_data(tp, 8 * 1460);
    ASSERT_EQ(tcp_output(tp), 0);
    ASSERT_EQ(wire.size(), 8u);
    tcp_seq una = tp->snd_una;
    wire.clear();
    Out dup = from_peer(tp);
    for (int i = 0; i < 2; i++) input(dup);
    EXPECT_EQ(wire.size(), 0u);
    input(dup);
    ASSERT_EQ(wire.size(), 1u) << "third duplicate: retransmit";
    EXPECT_EQ(decode(wire[0]).seq, una);
    EXPECT_EQ(decode(wire[0]).data.size(), 1460u);
    uint32_t ssthresh = tp->snd_ssthresh;
    EXPECT_EQ(ssthresh, 5u * 1460) << "half the flight";
    EXPECT_EQ(tp->snd_cwnd, ssthresh + 3 * 1460);
    input(dup);
    EXPECT_EQ(tp->snd_cwnd, ssthresh + 4 * 1460) << "each further duplicate inflates";
    Out fresh = from_peer(tp);
    fresh.ack = una + 4 * 1460;
    input(fresh);
    // Deflated to the threshold, then opened by the new ACK as below it.
    EXPECT_EQ(tp->snd_cwnd, ssthresh + 1460);
    EXPECT_EQ(tp->t_dupacks, 0);
}

// The five timers, driven by hand as the clock would fire them.
void fire(tcpcb* tp, int which) {
    callout_stop(&tp->t_timer[which]);
    tp->t_timer[which].c_flags |= CALLOUT_ACTIVE;
    switch (which) {
    case TCPT_REXMT: tcp_timer_rexmt(tp); break;
    case TCPT_PERSIST: tcp_timer_persist(tp); break;
    case TCPT_KEEP: tcp_timer_keep(tp); break;
    case TCPT_2MSL: tcp_timer_2msl(tp); break;
    default: tcp_timer_delack(tp); break;
    }
}

TEST_F(TcpTest, DelayedAcks) {
    Route r;
    tcpcb* tp = established(r);
    tcp_seg s{};
    s.thflags = TH_ACK;
    s.tlen = 10;
    // The test's peer is not on an attached network: data is acknowledged at once...
    EXPECT_FALSE(tcp_delay_ack(tp, s));
    // ...a FIN may wait.
    s.thflags |= TH_FIN;
    EXPECT_TRUE(tcp_delay_ack(tp, s));
    // One ACK held already: the next segment sends it, so no more than two wait for one ACK.
    tcp_timer_arm(tp, TCPT_DELACK, tcp_delacktime);
    EXPECT_FALSE(tcp_delay_ack(tp, s));
    tcp_timer_stop(tp, TCPT_DELACK);
    EXPECT_TRUE(tcp_delay_ack(tp, s));
    tcp_delack_enabled = 0;
    EXPECT_FALSE(tcp_delay_ack(tp, s));
    tcp_delack_enabled = 1;
    // The timer sends the ACK it held.
    input(from_peer(tp, TH_ACK | TH_FIN));
    EXPECT_EQ(wire.size(), 1u) << "a FIN from a remote peer is acknowledged with the state change";
    wire.clear();
    fire(tp, TCPT_DELACK);
    EXPECT_EQ(wire.size(), 1u);
    EXPECT_EQ(tcpstat.tcps_delack, 1u);
}

TEST_F(TcpTest, UrgentDataIsPulledOutOfTheStream) {
    Route r;
    socket* so = nullptr;
    tcpcb* tp = established(r, {}, &so);
    Out o = from_peer(tp, TH_ACK | TH_URG, "abcXdef");
    o.urp = 4;
    input(o);
    EXPECT_EQ(so->so_rcv.sb_cc, 6u);
    EXPECT_EQ(so->so_oobmark, 3u);
    mbuf* m = m_get(M_DONTWAIT, MT_DATA);
    EXPECT_EQ(tcp_usrreqs.pru_rcvoob(so, m, MSG_PEEK), 0);
    EXPECT_EQ(*mtod<char*>(m), 'X');
    EXPECT_EQ(tcp_usrreqs.pru_rcvoob(so, m, 0), 0);
    EXPECT_EQ(tcp_usrreqs.pru_rcvoob(so, m, 0), EINVAL) << "already read";
    m_free(m);
}

TEST_F(TcpTest, PassiveOpenAndListenQueueOverflow) {
    DefaultRoute dr;
    socket* ls = listener(1);
    // A non-SYN to a listener: an ACK is reset, anything else dropped.
    Out ack;
    ack.flags = TH_ACK;
    ack.ack = 99;
    input(ack);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(decode(wire[0]).flags, TH_RST);
    EXPECT_EQ(tcpstat.tcps_badsyn, 1u);
    wire.clear();
    // SYNs from three peer ports; the queue holds one incomplete connection at a time.
    for (uint16_t port : {1001, 1002, 1003}) {
        Out syn;
        syn.sport = port;
        syn.flags = TH_SYN;
        syn.seq = 100u * port;
        syn.opts = {2, 4, 0x05, 0xb4};
        input(syn);
    }
    int synacks = 0, resets = 0;
    for (const Bytes& b : wire) {
        synacks += decode(b).flags == (TH_SYN | TH_ACK);
        resets += (decode(b).flags & TH_RST) != 0;
    }
    EXPECT_EQ(synacks, 3) << "every SYN answered";
    EXPECT_EQ(resets, 1) << "the evicted connection is reset";
    EXPECT_EQ(tcpstat.tcps_listendrop, 1u);
    EXPECT_LE(ls->so_qlen, 2);
    // The last one completes the handshake and is accepted.
    Seg synack;
    for (const Bytes& b : wire)
        if (decode(b).dport == 1003 && decode(b).flags == (TH_SYN | TH_ACK)) synack = decode(b);
    Out fin;
    fin.sport = 1003;
    fin.seq = 100u * 1003 + 1;
    fin.ack = synack.seq + 1;
    input(fin);
    EXPECT_EQ(ls->so_comp.first() != nullptr, true);
    socket* child = ls->so_comp.first();
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(sototcpcb(child)->t_state, TCPS_ESTABLISHED);
}

// A peer that has the server answer and close, then goes silent, leaves an orphan per
// connection: in FIN-WAIT-2 when it acknowledged the FIN, in TIME-WAIT when it closed too, in
// FIN-WAIT-1 behind a persist timer when its window stayed shut. The orphans must not take the
// part of the socket zone kept for processes: once the zone is short the oldest orphan is
// reset for each new one, every SYN is still answered, and processes still get sockets.
TEST_F(TcpTest, SilentPeersOrphansLeaveTheZonesReserve) {
    struct Case {
        const char* what;
        uint16_t win;         // the peer's window after the handshake
        int answer;           // bytes the server writes before it closes
        uint8_t after_fin;    // what the peer sends once it has the FIN, 0: nothing
        int state;            // the oldest orphan's state at the end
    } cases[] = {
        {"the peer acknowledges the FIN", 65535, 10, TH_ACK, TCPS_FIN_WAIT_2},
        {"the peer closes too", 65535, 10, TH_ACK | TH_FIN, TCPS_TIME_WAIT},
        {"the peer's window stays shut", 0, 10, 0, TCPS_FIN_WAIT_1},
    };
    DefaultRoute dr;
    socket* ls = listener(-1);
    for (const Case& c : cases) {
        const int conns = maxsockets - numopensockets + 40;
        int synacks = 0, resets = 0, first_reset = 0;
        // What the stack sent since the last look: the last segment to `port` with the flags
        // `want`; resets are counted.
        auto scan = [&](uint16_t port, uint8_t want) {
            Seg found;
            for (const Bytes& b : wire) {
                Seg sg = decode(b);
                if ((sg.flags & TH_RST) && resets++ == 0) first_reset = sg.dport;
                if (sg.dport == port && (sg.flags & want) == want && !(sg.flags & TH_RST)) found = sg;
            }
            wire.clear();
            return found;
        };
        for (int i = 0; i < conns; i++) {
            const auto port = static_cast<uint16_t>(2000 + i);
            input(peer_syn(port));
            Seg answer = scan(port, TH_SYN | TH_ACK);
            if (answer.flags == 0) continue;
            synacks++;
            Out ack = peer_ack(port, answer.seq);
            ack.win = c.win;
            input(ack);
            socket* child = accept_first(ls);
            ASSERT_NE(child, nullptr) << c.what << " " << i;
            char text[16] = "answer";
            host::KUio w(text, size_t(c.answer), UIO_WRITE);
            ASSERT_EQ(sosend(child, nullptr, &w.u, nullptr, nullptr, 0, &root_.p), 0);
            ASSERT_EQ(soclose(child), 0);
            Seg fin = scan(port, TH_FIN);
            if (c.after_fin == 0) continue;
            ASSERT_TRUE(fin.flags & TH_FIN) << c.what << " " << i;
            ack.flags = c.after_fin;
            ack.ack = fin.seq + 1;
            input(ack);
            wire.clear();
        }
        EXPECT_EQ(synacks, conns) << c.what << ": every SYN is answered";
        EXPECT_GE(resets, 40) << c.what << ": the oldest orphans make way";
        EXPECT_EQ(first_reset, 2000) << c.what;
        EXPECT_LE(numopensockets, maxsockets - sockets_reserved()) << c.what;
        ASSERT_NE(tcp_orphans.first(), nullptr) << c.what;
        EXPECT_EQ(tcp_orphans.first()->t_state, c.state) << c.what;
        // The reserve is there for processes.
        std::vector<socket*> held;
        for (int i = 0; i < sockets_reserved(); i++) {
            socket* so = nullptr;
            ASSERT_EQ(socreate(AF_TCPTEST, &so, SOCK_STREAM, IPPROTO_TCP, &root_.p), 0) << c.what << " " << i;
            held.push_back(so);
        }
        for (socket* so : held) EXPECT_EQ(soclose(so), 0);
        while (tcp_reclaim_orphan()) {
        }
        wire.clear();
    }
}

// Unsent data is charged apart from received data: with its send storage at its limit, a
// user who reads everything the peer sent opens the window again and takes the peer's next
// byte. The control: a user who reads nothing keeps it shut.
TEST_F(TcpTest, UnsentDataLeavesTheReceiveWindowOpen) {
    constexpr int64_t kLimit = 16384;
    struct Case {
        const char* what;
        bool unsent_and_read;  // send storage at the limit, everything received read
        bool taken;
    } cases[] = {
        {"unsent data at the limit, everything read", true, true},
        {"nothing unsent, nothing read", false, false},
    };
    tcp_delack_enabled = 0;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        Route r;
        socket* so = nullptr;
        tcpcb* tp = established(r, {}, &so, uint16_t(kLport + i));
        so->so_sblimit = kLimit;
        ASSERT_EQ(sbreserve(&so->so_rcv, 4096, so, nullptr), 1);
        if (c.unsent_and_read) queue_data(tp, int(kLimit));
        for (int n = 0; n < 100 && (wire.empty() || decode(wire.back()).win > 0); n++)
            input(from_peer(tp, TH_ACK, std::string(1000, 'u')));
        ASSERT_EQ(decode(wire.back()).win, 0) << c.what << ": the peer filled the window";
        if (c.unsent_and_read) {
            std::string buf(so->so_rcv.sb_cc, '\0');
            host::KUio rd(buf.data(), buf.size(), UIO_READ);
            int flags = 0;
            ASSERT_EQ(soreceive(so, nullptr, &rd.u, nullptr, nullptr, &flags), 0);
            ASSERT_EQ(so->so_rcv.sb_cc, 0u);
        }
        wire.clear();
        tcp_seq before = tp->rcv_nxt;
        input(from_peer(tp, TH_ACK, "z"));
        EXPECT_EQ(tp->rcv_nxt == before + 1, c.taken) << c.what;
        ASSERT_FALSE(wire.empty()) << c.what;
        EXPECT_EQ(decode(wire.back()).win > 0, c.taken) << c.what;
        wire.clear();
    }
}

// What peers push into connections a root listener completed, queued or accepted, is
// charged to that listener's service: the superuser's own sockets (its routing
// daemon's) keep their whole room, however much the peers sent.
TEST_F(TcpTest, PeersDataInTheSuperusersConnectionsLeavesItsOwnRoom) {
    constexpr int64_t kLimit = 32 * 1024;
    constexpr int kConns = 12, kAccepted = 6, kBytes = 6000;
    root_.lim.pl_rlimit[RLIMIT_SBSIZE].rlim_cur = kLimit;
    tcp_delack_enabled = 0;
    DefaultRoute dr;
    socket* ls = listener(-1);
    socket* own = make();
    for (int i = 0; i < kConns; i++) {
        const auto port = static_cast<uint16_t>(4000 + i);
        input(peer_syn(port));
        ASSERT_EQ(wire.size(), 1u) << i;
        Out o = peer_ack(port, decode(wire[0]).seq);
        wire.clear();
        input(o);
        if (i < kAccepted) {
            socket* child = accept_first(ls);
            ASSERT_NE(child, nullptr) << i;
            sockets_.push_back(child);
        }
        for (int n = 0; n < kBytes; n += 1000) {
            o.data = text(std::string(1000, 'p'));
            input(o);
            o.seq += 1000;
        }
        wire.clear();
    }
    EXPECT_GT(ls->so_svc->sv_acct.ui_sbstore, kLimit) << "the peers sent more than the superuser may hold";
    EXPECT_EQ(root_.cr->cr_uidinfo->ui_sbstore, 0);
    EXPECT_EQ(sbstore_room(&own->so_rcv), kLimit) << "the superuser's own socket keeps its room";
}

// Orphans keep charging their account and are bounded per account, by count and by storage:
// a peer that leaves every answer of a root server behind a shut window has the oldest reset
// as new ones come. The connections are charged to the listener's service, never to the
// superuser's own sockets.
TEST_F(TcpTest, OrphansAreBoundedPerAccountByCountAndStorage) {
    struct Case {
        const char* what;
        int answer;  // bytes each connection is answered
        int conns;
    } cases[] = {
        {"small answers: the count", 10, tcp_orphans_acct_max() + 20},
        {"large answers: the storage", 6000, 64},
    };
    DefaultRoute dr;
    socket* ls = listener(-1);
    const uidinfo* own = root_.cr->cr_uidinfo;
    const uidinfo& peers = ls->so_svc->sv_acct;
    for (const Case& c : cases) {
        int resets = 0, first_reset = 0;
        for (int i = 0; i < c.conns; i++) {
            const auto port = static_cast<uint16_t>(3000 + i);
            input(peer_syn(port));
            ASSERT_EQ(wire.size(), 1u) << c.what << " " << i;
            Out ack = peer_ack(port, decode(wire[0]).seq);
            ack.win = 0;
            wire.clear();
            input(ack);
            socket* child = accept_first(ls);
            ASSERT_NE(child, nullptr) << c.what << " " << i;
            EXPECT_EQ(child->so_acct, &peers) << c.what;
            std::string text(size_t(c.answer), 'a');
            host::KUio w(text.data(), text.size(), UIO_WRITE);
            ASSERT_EQ(sosend(child, nullptr, &w.u, nullptr, nullptr, 0, &root_.p), 0) << c.what << " " << i;
            ASSERT_EQ(soclose(child), 0);
            for (const Bytes& b : wire)
                if ((decode(b).flags & TH_RST) && resets++ == 0) first_reset = decode(b).dport;
            wire.clear();
            ASSERT_LE(peers.ui_orphans, tcp_orphans_acct_max()) << c.what << " " << i;
            ASSERT_LE(peers.ui_orphstore, sb_service_limit() / 4) << c.what << " " << i;
        }
        EXPECT_GE(resets, 1) << c.what;
        EXPECT_EQ(first_reset, 3000) << c.what << ": the oldest goes first";
        EXPECT_EQ(peers.ui_orphstore, sb_orphan_store) << c.what;
        EXPECT_EQ(peers.ui_orphstore, peers.ui_sbsend + peers.ui_sbstore) << c.what;
        EXPECT_EQ(own->ui_sbsend + own->ui_sbstore, 0) << c.what << ": nothing is charged to the superuser";
        while (tcp_reclaim_orphan()) {
        }
        wire.clear();
        EXPECT_EQ(peers.ui_orphans, 0) << c.what;
        EXPECT_EQ(sb_orphans, 0) << c.what;
        EXPECT_EQ(peers.ui_sbsend, 0) << c.what;
        EXPECT_EQ(sb_orphan_store, 0) << c.what;
    }
}

// An orphan that makes no progress against a shut window is reset once its time is up; one
// whose probes the peer takes stays.
TEST_F(TcpTest, AnOrphanBehindAShutWindowGoesAfterItsTime) {
    struct Case {
        const char* what;
        bool progress;  // the peer takes each probe's byte
        bool reset;
    } cases[] = {
        {"no progress", false, true},
        {"the peer takes the probes", true, false},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        Route r;
        socket* so = nullptr;
        tcpcb* tp = established(r, {}, &so, uint16_t(kLport + i));
        queue_data(tp, 10);
        ASSERT_EQ(tcp_output(tp), 0);
        Out zero = from_peer(tp);
        zero.ack = tp->snd_max;
        zero.win = 0;
        input(zero);
        queue_data(tp, 100);
        ASSERT_EQ(sockets_.back(), so);
        sockets_.pop_back();
        ASSERT_EQ(soclose(so), 0);
        ASSERT_EQ(tcp_orphans.first(), tp) << c.what;
        const uint32_t drops = tcpstat.tcps_persistdrop;
        // Each round: a probe, the peer's answer, then the orphan's time passes.
        for (int k = 0; k < 3 && tcp_orphans.first() == tp; k++) {
            fire(tp, TCPT_PERSIST);
            if (tcp_orphans.first() != tp) break;
            if (c.progress) {
                Out take = from_peer(tp);
                take.ack = tp->snd_una + 1;
                take.win = 0;
                input(take);
            }
            tp->t_orphan_since = uint32_t(ticks) - uint32_t(tcp_orphan_persist);
        }
        EXPECT_EQ(tcp_orphans.first() == nullptr, c.reset) << c.what;
        EXPECT_EQ(tcpstat.tcps_persistdrop - drops, c.reset ? 1u : 0u) << c.what;
        while (tcp_reclaim_orphan()) {
        }
        wire.clear();
    }
}

// A process's socket comes before orphans: once the zone is short, socreate resets the oldest
// orphan as an incoming connection does, and is refused only when no orphan is left.
TEST_F(TcpTest, ProcessesSocketsComeBeforeOrphans) {
    constexpr int kOrphans = 5;
    Route r;
    for (int i = 0; i < kOrphans; i++) {
        socket* so = nullptr;
        (void)established(r, {}, &so, uint16_t(kLport + i));
        sockets_.pop_back();
        ASSERT_EQ(soclose(so), 0);
    }
    ASSERT_EQ(sb_orphans, kOrphans);
    std::vector<socket*> held;
    int error = 0;
    for (int i = 0; i <= 2 * maxsockets && error == 0; i++) {  // the zone rounds up to whole pages
        socket* so = nullptr;
        error = socreate(AF_TCPTEST, &so, SOCK_STREAM, IPPROTO_TCP, &root_.p);
        if (error == 0) held.push_back(so);
    }
    EXPECT_EQ(error, ENOBUFS);
    EXPECT_EQ(sb_orphans, 0) << "refused with orphans left";
    EXPECT_EQ(tcp_orphans.first(), nullptr);
    for (socket* so : held) EXPECT_EQ(soclose(so), 0);
    wire.clear();
}

TEST_F(TcpTest, RetransmitBacksOffThenDrops) {
    Route r;
    socket* so = nullptr;
    tcpcb* tp = established(r, {}, &so);
    queue_data(tp, 100);
    ASSERT_EQ(tcp_output(tp), 0);
    ASSERT_TRUE(tcp_timer_running(tp, TCPT_REXMT));
    wire.clear();
    for (int i = 1; i <= TCP_MAXRXTSHIFT; i++) {
        fire(tp, TCPT_REXMT);
        ASSERT_EQ(wire.size(), size_t(i)) << "retransmission " << i;
        EXPECT_EQ(decode(wire.back()).data.size(), 100u);
        EXPECT_LE(tp->t_rxtcur, 64 * hz);
        EXPECT_EQ(tp->snd_cwnd, uint32_t(tp->t_maxseg)) << "one segment after a timeout";
    }
    tp->t_softerror = EHOSTUNREACH;
    fire(tp, TCPT_REXMT);
    EXPECT_EQ(so->so_pcb, nullptr);
    EXPECT_EQ(so->so_error, EHOSTUNREACH) << "the soft error stands in for the time-out";
    EXPECT_EQ(tcpstat.tcps_timeoutdrop, 1u);
}

TEST_F(TcpTest, PersistProbesAZeroWindow) {
    Route r;
    tcpcb* tp = established(r);
    tp->t_srtt = 32 * hz;  // one second
    tp->t_rttvar = 0;
    // The peer takes 10 bytes and closes its window with that acknowledgement.
    queue_data(tp, 10);
    ASSERT_EQ(tcp_output(tp), 0);
    Out zero = from_peer(tp);
    zero.ack = tp->snd_max;
    zero.win = 0;
    input(zero);
    ASSERT_EQ(tp->snd_wnd, 0u);
    wire.clear();
    queue_data(tp, 10);
    ASSERT_EQ(tcp_output(tp), 0);
    EXPECT_EQ(wire.size(), 0u);
    ASSERT_TRUE(tcp_timer_running(tp, TCPT_PERSIST));
    EXPECT_EQ(tp->t_timer[TCPT_PERSIST].c_time - ticks, 5 * hz) << "five seconds at first";
    for (int i = 0; i < 8; i++) fire(tp, TCPT_PERSIST);
    EXPECT_EQ(tcpstat.tcps_sndprobe, 8u);
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(decode(wire.back()).data.size(), 1u);
    EXPECT_EQ(tp->t_timer[TCPT_PERSIST].c_time - ticks, 60 * hz) << "backed off to a minute";
}

TEST_F(TcpTest, KeepaliveProbesThenDrops) {
    Route r;
    socket* so = nullptr;
    tcpcb* tp = established(r, {}, &so);
    so->so_options |= SO_KEEPALIVE;
    // Idle for less than the keepalive time: re-armed with it.
    fire(tp, TCPT_KEEP);
    EXPECT_EQ(wire.size(), 1u) << "a probe: ACK at snd_una - 1";
    Seg p = decode(wire[0]);
    EXPECT_EQ(p.seq, tp->snd_una - 1);
    EXPECT_EQ(p.ack, tp->rcv_nxt);
    EXPECT_EQ(tp->t_timer[TCPT_KEEP].c_time - ticks, tcp_keepintvl);
    tp->t_rcvtime = uint32_t(ticks) - uint32_t(tcp_keepidle + tcp_maxidle);
    fire(tp, TCPT_KEEP);
    EXPECT_EQ(so->so_pcb, nullptr);
    EXPECT_EQ(so->so_error, ETIMEDOUT);
    EXPECT_EQ(tcpstat.tcps_keepdrops, 1u);
    // Without the option, an idle connection is left alone.
    Route r2;
    tcpcb* quiet = established(r2, {}, nullptr, kLport + 1);
    wire.clear();
    fire(quiet, TCPT_KEEP);
    EXPECT_EQ(wire.size(), 0u);
    EXPECT_EQ(quiet->t_timer[TCPT_KEEP].c_time - ticks, tcp_keepidle);
}

TEST_F(TcpTest, CloseWalksToTimeWaitAnd2msl) {
    Route r;
    socket* so = nullptr;
    tcpcb* tp = established(r, {}, &so);
    ASSERT_EQ(soshutdown(so, 1), 0);
    EXPECT_EQ(tp->t_state, TCPS_FIN_WAIT_1);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_TRUE(decode(wire[0]).flags & TH_FIN);
    Out ack = from_peer(tp);
    ack.ack = tp->snd_max;
    input(ack);
    EXPECT_EQ(tp->t_state, TCPS_FIN_WAIT_2);
    input(from_peer(tp, TH_ACK | TH_FIN));
    EXPECT_EQ(tp->t_state, TCPS_TIME_WAIT);
    EXPECT_EQ(tp->t_timer[TCPT_2MSL].c_time - ticks, 2 * tcp_msl);
    inpcb* inp = tp->t_inpcb;
    inp->inp_route = nullptr;
    fire(tp, TCPT_2MSL);
    EXPECT_EQ(so->so_pcb, nullptr) << "closed after 2MSL";
}

}  // namespace
}  // namespace rk::tcpt
