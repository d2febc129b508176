// TCP support on the host: the RFC 2385 digest against fixtures, the signature rules and the
// per-peer keys, replies and resets (signed when the connection is), the MSS table, initial
// sequence numbers, the RTT estimator, option parsing and ICMP "too big".
#include "tcp_conn.h"

#include "host.h"
#include "tc_fixed.h"
#include "kern/support/random.h"
#include "netinet/ip/ip_ctl.h"
#include "net/if/if_loop.h"
#include "netinet/tcp/tcp_rmx.h"

namespace rk::tcpt {
namespace {

tcp_key key_of(const std::string& k, uint32_t addr = kPeer) {
    tcp_key key{};
    key.tk_addr = addr;
    key.tk_keylen = uint16_t(k.size());
    memcpy(key.tk_key, k.data(), k.size());
    return key;
}

std::string hex(const uint8_t* d, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

// Fixtures computed with Python's hashlib from RFC 2385's definition (MD5 over the
// pseudo-header, the TCP header with a zero checksum, the data and the key), for segments
// 10.0.0.1:179 -> 10.0.0.2:40000, seq 0x01020304, ack 0x0a0b0c0d, PSH|ACK, window 0x4000.
struct DigestCase {
    const char* name;
    Bytes opts;
    std::string data;
    std::string key;
    uint8_t flags;
    uint32_t seq, ack;
    uint16_t win;
    const char* md5;
};

TEST_F(TcpTest, DigestMatchesTheRfcDefinition) {
    Bytes ts = {1, 1, 8, 10, 0, 0, 3, 0xe8, 0, 0, 7, 0xd0};
    const DigestCase cases[] = {
        {"timestamps", ts, "hello", "secret", 0x18, 0x01020304, 0x0a0b0c0d, 0x4000, "aff69ec859c4ee02e5f139c2709f80aa"},
        // Options are outside the digest: the same segment without timestamps...
        {"no timestamps", {}, "hello", "secret", 0x18, 0x01020304, 0x0a0b0c0d, 0x4000, "9c46ad16c8cb2e2de2428c7fdef2b86c"},
        // ...but one data byte changes it.
        {"one byte", ts, "hellp", "secret", 0x18, 0x01020304, 0x0a0b0c0d, 0x4000, "f55d5a463a29a577329b017cb4bf02ee"},
        {"syn", {}, "", "bgp-key-0123456789", 0x02, 0xfffffff0, 0, 65535, "726f99e1a98f6190478ea0f915d7e988"},
    };
    for (const DigestCase& c : cases) {
        Out o;
        o.src = kLocal;
        o.dst = kPeer;
        o.sport = 179;
        o.dport = 40000;
        o.seq = c.seq;
        o.ack = c.ack;
        o.flags = c.flags;
        o.win = c.win;
        o.opts = c.opts;
        o.opts.insert(o.opts.end(), {1, 1, 19, 18});
        o.opts.insert(o.opts.end(), 16, 0);
        o.data = text(c.data);
        Bytes b = build(o);
        tcp_key k = key_of(c.key);
        mbuf* m = to_mbuf(b, 0);
        auto* iph = mtod<ip*>(m);
        auto* th = reinterpret_cast<tcphdr*>(iph + 1);
        uint8_t d[16];
        tcp_compute_digest(m, iph, th, int(b.size()) - 20, 20 + th_off(th) * 4, d, &k);
        EXPECT_EQ(hex(d, 16), c.md5) << c.name;
        // Split over several buffers, the data gives the same digest.
        mbuf* tail = m_split(m, 20 + th_off(th) * 4 + 2, M_DONTWAIT);
        if (tail != nullptr) m_cat(m, tail);
        tcp_compute_digest(m, iph, th, int(b.size()) - 20, 20 + th_off(th) * 4, d, &k);
        EXPECT_EQ(hex(d, 16), c.md5) << c.name << " split";
        m_freem(m);
    }
}

// The keys a superuser configures: per peer, replaced, removed, bounded; never by others.
TEST_F(TcpTest, SignatureKeysAreSuperuserOnlyPerPeerAndBounded) {
    socket* so = make();
    tcp_md5sig req{};
    req.tcpm_addr = {sizeof(sockaddr_in), AF_INET, 0, {kPeer}, {}};
    req.tcpm_keylen = 6;
    memcpy(req.tcpm_key, "secret", 6);
    auto set = [&](proc* p, const tcp_md5sig& r, size_t size = sizeof(tcp_md5sig)) {
        tcp_md5sig v = r;
        sockopt s = {SOPT_SET, IPPROTO_TCP, TCP_MD5SIG, &v, size, p};
        return sosetopt(so, &s);
    };
    host::User user{1000};
    EXPECT_EQ(set(&user.p, req), EPERM);
    EXPECT_EQ(set(&root_.p, req, sizeof req - 1), EINVAL);
    tcp_md5sig bad = req;
    bad.tcpm_keylen = TCP_MD5SIG_MAXKEYLEN + 1;
    EXPECT_EQ(set(&root_.p, bad), EINVAL);
    bad = req;
    bad.tcpm_addr.sin_family = 99;
    EXPECT_EQ(set(&root_.p, bad), EAFNOSUPPORT);
    EXPECT_EQ(set(&root_.p, req), 0);
    EXPECT_EQ(set(&root_.p, req), 0);  // replaced, not added
    int n = 0;
    for (tcp_key* k = sototcpcb(so)->t_keys; k != nullptr; k = k->tk_next) n++;
    EXPECT_EQ(n, 1);
    for (uint32_t i = 1; i < TCP_MAXKEYS; i++) {
        req.tcpm_addr.sin_addr.s_addr = htonl(0x0b000000 + i);
        ASSERT_EQ(set(&root_.p, req), 0);
    }
    req.tcpm_addr.sin_addr.s_addr = htonl(0x0c000000);
    EXPECT_EQ(set(&root_.p, req), ENOBUFS);
    req.tcpm_keylen = 0;
    EXPECT_EQ(set(&root_.p, req), ENOENT);
    req.tcpm_addr.sin_addr.s_addr = kPeer;
    EXPECT_EQ(set(&root_.p, req), 0);
    // Keys are never read back.
    tcp_md5sig out{};
    sockopt g = {SOPT_GET, IPPROTO_TCP, TCP_MD5SIG, &out, sizeof out, nullptr};
    EXPECT_EQ(sogetopt(so, &g), ENOPROTOOPT);
}

void set_key(socket* so, proc* p, const std::string& k) {
    tcp_md5sig req{};
    req.tcpm_addr = {sizeof(sockaddr_in), AF_INET, 0, {kPeer}, {}};
    req.tcpm_keylen = uint16_t(k.size());
    memcpy(req.tcpm_key, k.data(), k.size());
    sockopt s = {SOPT_SET, IPPROTO_TCP, TCP_MD5SIG, &req, sizeof req, p};
    ASSERT_EQ(sosetopt(so, &s), 0);
}

// Every segment of a signed connection carries NOP, NOP and a signature that verifies, and
// the header length covers it.
void expect_signed(const Bytes& b, const tcp_key& k) {
    Seg s = decode(b);
    EXPECT_TRUE(s.csum_ok);
    ASSERT_GE(s.opts.size(), 20u);
    size_t at = s.opts.size() - 20;
    EXPECT_EQ(Bytes(s.opts.begin() + long(at), s.opts.begin() + long(at) + 4), (Bytes{1, 1, 19, 18}));
    mbuf* m = to_mbuf(b);
    auto* iph = mtod<ip*>(m);
    auto* th = reinterpret_cast<tcphdr*>(mtod<uint8_t*>(m) + s.iphl);
    uint8_t d[16];
    tcp_compute_digest(m, iph, th, int(b.size()) - s.iphl, s.iphl + th_off(th) * 4, d, &k);
    m_freem(m);
    EXPECT_EQ(hex(d, 16), hex(s.opts.data() + at + 4, 16));
}

TEST_F(TcpTest, SignedConnectionSignsSynDataKeepaliveAndReset) {
    Route r;
    socket* so = make();
    set_key(so, &root_.p, "secret");
    inpcb* inp = pcb(so);
    inp->inp_laddr.s_addr = kLocal;
    inp->inp_lport = htons(kLport);
    ASSERT_EQ(in_pcbinshash(inp), 0);
    inp->inp_route = r.r;
    sockaddr_in sin = {sizeof sin, AF_INET, htons(kPport), {kPeer}, {}};
    ASSERT_EQ(soconnect(so, reinterpret_cast<sockaddr*>(&sin), &root_.p), 0);
    tcpcb* tp = sototcpcb(so);
    tcp_key k = key_of("secret");
    ASSERT_TRUE(tp->t_flags & TF_SIGNATURE);
    ASSERT_EQ(wire.size(), 1u);
    Seg syn = decode(wire[0]);
    // MSS, NOP + window scale, NOP NOP + timestamp, NOP NOP + signature.
    EXPECT_EQ(syn.opts.size(), 40u);
    expect_signed(wire[0], k);
    wire.clear();

    // The peer's SYN|ACK must be signed too.
    Out o;
    o.flags = TH_SYN | TH_ACK;
    o.seq = 5000;
    o.ack = tp->iss + 1;
    o.opts = {2, 4, 0x05, 0xb4};
    input(o);
    EXPECT_EQ(tp->t_state, TCPS_SYN_SENT) << "unsigned SYN|ACK taken";
    o.sign = &k;
    input(o);
    ASSERT_EQ(tp->t_state, TCPS_ESTABLISHED);
    ASSERT_EQ(wire.size(), 1u);
    expect_signed(wire[0], k);
    wire.clear();

    // A keepalive probe and a reset built by tcp_respond are signed and covered.
    mbuf* t = tcp_template(tp);
    ASSERT_EQ(tcp_respond(tp, mtod<tcptemp*>(t)->tt_ipgen, &mtod<tcptemp*>(t)->tt_t, nullptr, tp->rcv_nxt,
                          tp->snd_una - 1, 0),
              0);
    ASSERT_EQ(wire.size(), 1u);
    Seg probe = decode(wire[0]);
    EXPECT_EQ(probe.flags, TH_ACK);
    EXPECT_EQ(probe.data.size(), 0u);
    EXPECT_EQ(wire[0].size(), 60u);
    expect_signed(wire[0], k);
    wire.clear();
    (void)tcp_drop(tp, ECONNABORTED);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(decode(wire[0]).flags & TH_RST, TH_RST);
    expect_signed(wire[0], k);
}

// The option kinds of a segment, in order.
std::vector<int> kinds(const Bytes& opts) {
    std::vector<int> k;
    for (size_t i = 0; i < opts.size() && opts[i] != 0;) {
        if (opts[i] == 1) {
            i++;
            continue;
        }
        k.push_back(opts[i]);
        if (i + 1 >= opts.size() || opts[i + 1] < 2) break;
        i += opts[i + 1];
    }
    return k;
}
bool has_counts(const Bytes& opts) {
    for (int k : kinds(opts))
        if (k == TCPOPT_CC || k == TCPOPT_CCNEW || k == TCPOPT_CCECHO) return true;
    return false;
}

// RFC 1644 connection counts beside a signature: a SYN would need 48 option bytes and a
// SYN|ACK 56. The counts give way on a signed connection, active or passive, with or without
// timestamps; an unsigned one still sends them; a key set on an established connection that
// agreed on counts keeps them, and its segments fit.
TEST_F(TcpTest, ConnectionCountsGiveWayToTheSignature) {
    int saved_1644 = tcp_do_rfc1644;
    tcp_do_rfc1644 = 1;
    tcp_key k = key_of("secret");
    for (int rfc1323 : {1, 0}) {
        SCOPED_TRACE(rfc1323);
        tcp_do_rfc1323 = rfc1323;
        for (bool sign : {true, false}) {
            SCOPED_TRACE(sign);
            Route r;
            socket* so = bound(r);
            if (sign) set_key(so, &root_.p, "secret");
            sockaddr_in sin = {sizeof sin, AF_INET, htons(kPport), {kPeer}, {}};
            ASSERT_EQ(soconnect(so, reinterpret_cast<sockaddr*>(&sin), &root_.p), 0);
            ASSERT_EQ(wire.size(), 1u);
            Seg syn = decode(wire[0]);
            EXPECT_LE(syn.opts.size(), size_t(TCP_MAXOLEN));
            EXPECT_EQ(has_counts(syn.opts), !sign);
            if (sign) expect_signed(wire[0], k);
            wire.clear();
            (void)tcp_drop(sototcpcb(so), ECONNABORTED);
            wire.clear();

            // Passive: the peer's SYN carries CC; the SYN|ACK would echo it.
            DefaultRoute dr;
            socket* ls = bound(dr.route, uint16_t(kLport + 1));
            if (sign) set_key(ls, &root_.p, "secret");
            ASSERT_EQ(solisten(ls, 4, &root_.p), 0);
            Out o;
            o.dport = kLport + 1;
            o.flags = TH_SYN;
            o.seq = 7000;
            // Timestamp and count leave room for the signature only (the peer sends no MSS);
            // the answer would add MSS and the echo.
            o.opts = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 11, 6, 0, 0, 0, 9};
            o.sign = sign ? &k : nullptr;
            input(o);
            ASSERT_EQ(wire.size(), 1u);
            Seg synack = decode(wire[0]);
            EXPECT_EQ(synack.flags, TH_SYN | TH_ACK);
            EXPECT_LE(synack.opts.size(), size_t(TCP_MAXOLEN));
            EXPECT_EQ(has_counts(synack.opts), !sign);
            if (sign) expect_signed(wire[0], k);
            wire.clear();
            for (socket* c = ls->so_incomp.first(); c != nullptr; c = ls->so_incomp.first()) (void)soabort(c);
            wire.clear();
        }
    }
    tcp_do_rfc1323 = 1;

    // Counts agreed unsigned, then a key: timestamp, count and signature fill exactly 40.
    Route r;
    socket* so = nullptr;
    tcpcb* tp = connect(r, &so);
    Out o;
    o.flags = TH_SYN | TH_ACK;
    o.seq = kIrs;
    o.ack = tp->iss + 1;
    o.opts = {2, 4, 0x05, 0xb4, 1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 11, 6, 0, 0, 0, 9, 1, 1, 13, 6, 0, 0, 0, 0};
    uint32_t cc = tp->cc_send;
    for (int i = 0; i < 4; i++) o.opts[28 + i] = uint8_t(cc >> (24 - 8 * i));
    input(o);
    ASSERT_EQ(tp->t_state, TCPS_ESTABLISHED);
    ASSERT_TRUE(tp->t_flags & TF_RCVD_CC);
    wire.clear();
    set_key(so, &root_.p, "secret");
    mbuf* data = m_get(M_DONTWAIT, MT_DATA);
    memset(data->m_data, 'd', 10);
    data->m_len = 10;
    sbappend(&so->so_snd, data);
    ASSERT_EQ(tcp_output(tp), 0);
    ASSERT_FALSE(wire.empty());
    Seg d = decode(wire.back());
    EXPECT_EQ(d.opts.size(), size_t(TCP_MAXOLEN));
    EXPECT_TRUE(has_counts(d.opts));
    expect_signed(wire.back(), k);
    tcp_do_rfc1644 = saved_1644;
}

// Wrong, missing and unexpected signatures are dropped and logged, at most ten a burst.
TEST_F(TcpTest, SignatureRulesDropAndRateLimit) {
    Route r;
    socket* so = nullptr;
    tcpcb* plain = established(r, {}, &so);
    Out o = from_peer(plain, TH_ACK | TH_PUSH, "abc");
    tcp_key other = key_of("other");
    o.sign = &other;
    // The clock stands still; after a quiet while the limiter holds a full bucket.
    rk::testing::tc_fixed_set_uptime({1000, 0});
    input(o);
    rk::testing::tc_fixed_set_uptime({2000, 0});
    (void)host::console_take();
    for (int i = 0; i < 11; i++) input(o);
    std::string said = host::console_take();
    const std::string line = "tcp_auth_ok: Packet from 10.0.0.2:40000 unexpectedly has MD5 digest\n";
    int lines = 0;
    for (size_t at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) lines++;
    EXPECT_EQ(lines, 10) << "eleven refusals within a second: ten lines";
    EXPECT_EQ(plain->rcv_nxt, uint32_t(kIrs + 1)) << "signed data taken by an unsigned connection";
    EXPECT_EQ(wire.size(), 0u) << "a refusal is silent";

    // Now require signatures with "secret".
    set_key(so, &root_.p, "secret");
    ASSERT_TRUE(plain->t_flags & TF_SIGNATURE);
    input(o);  // wrong key
    o.sign = nullptr;
    input(o);  // missing
    EXPECT_EQ(plain->rcv_nxt, uint32_t(kIrs + 1));
    tcp_key k = key_of("secret");
    o.sign = &k;
    input(o);
    EXPECT_EQ(plain->rcv_nxt, uint32_t(kIrs + 4));
}

// MTU, cap, path-MTU switch, timestamps and the peer's offer.
TEST_F(TcpTest, MssTable) {
    struct Case {
        const char* name;
        uint32_t mtu;
        int cap;
        bool pmtud, tstamp;
        int offer;
        int want;
    } cases[] = {
        {"ethernet", 1500, 0, true, false, 1460, 1460},
        {"timestamps", 1500, 0, true, true, 1460, 1448},
        {"cap", 1500, 1000, true, false, 1460, 1000},
        {"cap with timestamps", 1500, 1000, true, true, 1460, 988},
        {"remote without path-MTU discovery", 1500, 0, false, false, 1460, 512},
        {"jumbo rounded to 2048s", 9000, 0, true, false, 9000, 8192},
        {"small offer", 1500, 0, true, false, 536, 536},
        {"tiny offer", 1500, 0, true, false, 10, 64},
    };
    for (const Case& c : cases) {
        Route r(kPeer, c.mtu);
        socket* so = bound(r);
        tcpcb* tp = sototcpcb(so);
        tp->t_inpcb->inp_faddr.s_addr = kPeer;
        tp->t_mss_cap = c.cap;
        tp->t_flags = (tp->t_flags & ~(TF_PMTUD | TF_RCVD_TSTMP)) | (c.pmtud ? TF_PMTUD : 0) |
                      (c.tstamp ? TF_RCVD_TSTMP : 0);
        tcp_mss(tp, c.offer);
        EXPECT_EQ(tp->t_maxseg, c.want) << c.name;
    }
    // Without a per-destination route the default applies.
    socket* so = make();
    tcp_mss(sototcpcb(so), 1460);
    EXPECT_EQ(sototcpcb(so)->t_maxseg, 512);
}

// Connections to the router itself go through a family without an MTU of its own (the
// loopback's for 127.0.0.1, a ".local." unit's for an interface address): they offer and use
// what one IP datagram carries, bounded by the socket buffers, never the 64-byte floor.
TEST_F(TcpTest, MssToTheRoutersOwnAddresses) {
    struct Case {
        const char* name;
        uint32_t mtu;
    } cases[] = {{"loopback", LOOP_MTU}, {"own interface address", IFF_MTU_UNLIMITED}};
    const int offer = IP_MAXPACKET - TCP_TEMPLATE_HDR;
    const int want = int(std::min<u_long>({tcp_sendspace, tcp_recvspace, u_long(offer - TCPOLEN_TSTAMP_APPA)}));
    uint16_t lport = kLport;
    for (const Case& c : cases) {
        Route r(kPeer, c.mtu);
        tcpcb* tp = connect(r, nullptr, lport);
        ASSERT_EQ(wire.size(), 1u) << c.name;
        Seg syn = decode(wire.back());
        ASSERT_GE(syn.opts.size(), 4u) << c.name;
        EXPECT_EQ(syn.opts[0], TCPOPT_MAXSEG) << c.name;
        EXPECT_EQ(be16(&syn.opts[2]), offer) << c.name;
        // The answer is our own: the same offer, and timestamps.
        Out o;
        o.dport = lport++;
        o.flags = TH_SYN | TH_ACK;
        o.seq = kIrs;
        o.ack = tp->iss + 1;
        o.opts = {TCPOPT_MAXSEG, 4, uint8_t(offer >> 8), uint8_t(offer),  //
                  1, 1, TCPOPT_TIMESTAMP, 10, 0, 0, 0, 1, 0, 0, 0, 0};
        input(o);
        ASSERT_EQ(tp->t_state, TCPS_ESTABLISHED) << c.name;
        EXPECT_EQ(tp->t_maxopd, offer) << c.name;
        EXPECT_EQ(tp->t_maxseg, want) << c.name;
        wire.clear();
    }
}

TEST_F(TcpTest, InitialSequenceNumbers) {
    Route r;
    socket* so = bound(r);
    tcpcb* tp = sototcpcb(so);
    tp->t_inpcb->inp_faddr.s_addr = kPeer;
    tp->t_inpcb->inp_fport = htons(kPport);
    tp->t_state = TCPS_CLOSED;
    tcp_seq a = tcp_new_isn(tp);
    ticks = ticks + 10;
    tcp_seq b = tcp_new_isn(tp);
    // The same four-tuple later: the clock part moves it on by 1048576 / hz per tick.
    EXPECT_EQ(b - a, uint32_t(10 * (1048576 / hz)));
    tp->t_inpcb->inp_fport = htons(kPport + 1);
    EXPECT_NE(tcp_new_isn(tp), b) << "another port, same number";
    // In LISTEN the number is random.
    tp->t_state = TCPS_LISTEN;
    EXPECT_NE(tcp_new_isn(tp), tcp_new_isn(tp));
}

TEST_F(TcpTest, RttEstimator) {
    socket* so = make();
    tcpcb* tp = sototcpcb(so);
    tcp_xmit_timer(tp, 10);
    EXPECT_EQ(tp->t_srtt, 320);
    EXPECT_EQ(tp->t_rttvar, 80);
    EXPECT_EQ(tp->t_rxtcur, hz) << "raised to the one-second minimum";
    tcp_xmit_timer(tp, 10);
    EXPECT_EQ(tp->t_srtt, 316);  // delta = 4 × 9 − 40
    tp->t_rttmin = 1;
    for (int i = 0; i < 200; i++) tcp_xmit_timer(tp, 100000);
    EXPECT_EQ(tp->t_rxtcur, 64 * hz) << "at most 64 s";
}

TEST_F(TcpTest, OptionParsing) {
    socket* so = make();
    tcpcb* tp = sototcpcb(so);
    tp->t_state = TCPS_SYN_SENT;
    tcphdr th{};
    th.th_flags = TH_SYN;
    struct Case {
        const char* name;
        Bytes opts;
        uint32_t flags;
        int scale;
    } cases[] = {
        {"window scale 15 is 14", {3, 3, 15, 0}, TOF_SCALE, 14},
        {"timestamp", {8, 10, 0, 0, 0, 5, 0, 0, 0, 6}, TOF_TS, -1},
        {"bad length ignored", {8, 9, 0, 0, 0, 5, 0, 0, 0}, 0, -1},
        {"zero length ends", {1, 19, 0, 3, 3, 7}, 0, -1},
        {"length past the end", {3, 9, 7}, 0, -1},
        {"eol ends", {0, 3, 3, 7}, 0, -1},
    };
    for (const Case& c : cases) {
        tcpopt to{};
        tp->t_flags &= ~(TF_RCVD_SCALE | TF_RCVD_TSTMP);
        tcp_dooptions(tp, c.opts.data(), int(c.opts.size()), &th, &to);
        EXPECT_EQ(to.to_flags & ~TOF_MSS, c.flags) << c.name;
        if (c.scale >= 0) EXPECT_EQ(tp->requested_s_scale, c.scale) << c.name;
    }
    // After the handshake a window-scale option no longer counts.
    tp->t_state = TCPS_ESTABLISHED;
    tp->t_flags &= ~TF_RCVD_SCALE;
    tcpopt to{};
    Bytes ws = {3, 3, 2, 0};
    tcp_dooptions(tp, ws.data(), 4, &th, &to);
    EXPECT_FALSE(tp->t_flags & TF_RCVD_SCALE);
}

// A reply to a segment without a connection: RST at its ACK, or RST|ACK covering it; never
// to broadcast or multicast, and none at all as the blackhole setting says.
TEST_F(TcpTest, ResetsForSegmentsWithoutConnection) {
    struct Case {
        const char* name;
        uint8_t flags;
        std::string data;
        uint32_t dst;
        int blackhole;
        uint8_t want_flags;  // 0: no reply
        uint32_t want_seq, want_ack;
    } cases[] = {
        {"syn", TH_SYN, "", kLocal, 0, TH_RST | TH_ACK, 0, 101},
        {"syn with data", TH_SYN, "abcd", kLocal, 0, TH_RST | TH_ACK, 0, 105},
        {"ack", TH_ACK, "", kLocal, 0, TH_RST, 7777, 0},
        {"data without ack", TH_PUSH, "xyz", kLocal, 0, TH_RST | TH_ACK, 0, 103},
        {"rst", TH_RST, "", kLocal, 0, 0, 0, 0},
        {"broadcast", TH_SYN, "", a4(255, 255, 255, 255), 0, 0, 0, 0},
        {"multicast", TH_SYN, "", a4(224, 0, 0, 5), 0, 0, 0, 0},
        {"blackhole 1 hides a syn", TH_SYN, "", kLocal, 1, 0, 0, 0},
        {"blackhole 1 answers an ack", TH_ACK, "", kLocal, 1, TH_RST, 7777, 0},
        {"blackhole 2 hides everything", TH_ACK, "", kLocal, 2, 0, 0, 0},
    };
    DefaultRoute dr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wire.clear();
        tcp_blackhole = c.blackhole;
        Out o;
        o.seq = 100;
        o.ack = 7777;
        o.flags = c.flags;
        o.dst = c.dst;
        o.data = text(c.data);
        input(o);
        if (c.want_flags == 0) {
            EXPECT_EQ(wire.size(), 0u);
            continue;
        }
        ASSERT_EQ(wire.size(), 1u);
        Seg s = decode(wire[0]);
        EXPECT_TRUE(s.csum_ok);
        EXPECT_EQ(s.flags, c.want_flags);
        EXPECT_EQ(s.seq, c.want_seq);
        EXPECT_EQ(s.ack, c.want_ack);
        EXPECT_EQ(s.src, kLocal);
        EXPECT_EQ(s.dst, kPeer);
        EXPECT_EQ(s.sport, kLport);
        EXPECT_EQ(s.dport, kPport);
        EXPECT_EQ(wire[0].size(), 40u) << "no room left for a signature nobody fills";
    }
}

// The firewall's reset answers a segment whose IP header has options: the reply has none.
TEST_F(TcpTest, FirewallResetDropsTheIpOptions) {
    DefaultRoute dr;
    Out o;
    o.flags = TH_SYN;
    o.seq = 41;
    o.ipopts = {1, 1, 1, 0};
    Bytes b = build(o);
    tcp_sendreset(to_mbuf(b), 24);
    ASSERT_EQ(wire.size(), 1u);
    Seg s = decode(wire[0]);
    EXPECT_EQ(s.iphl, 20);
    EXPECT_TRUE(s.csum_ok);
    EXPECT_EQ(s.flags, TH_RST | TH_ACK);
    EXPECT_EQ(s.ack, 42u);
    // A corrupt segment gets nothing and is counted.
    o.bad_csum = true;
    tcp_sendreset(to_mbuf(build(o)), 24);
    EXPECT_EQ(wire.size(), 1u);
    EXPECT_EQ(tcpstat.tcps_rcvbadsum, 1u);
}

// "Too big" lowers the destination's MTU only when it quotes a sequence number we sent and
// have not seen acknowledged; a forged or stale one changes nothing.
TEST_F(TcpTest, TooBigNeedsAQuotedSequenceInTheSendWindow) {
    Route r;
    tcpcb* tp = established(r);
    sockaddr_in sin = {sizeof sin, AF_INET, 0, {kPeer}, {}};
    ASSERT_EQ(tp->t_maxseg, 1460);
    r.rmx.rmx_mtu = 1500;
    mbuf* data = m_get(M_DONTWAIT, MT_DATA);
    data->m_len = 100;
    sbappend(&tcp_socket(tp)->so_snd, data);
    ASSERT_EQ(tcp_output(tp), 0);
    ASSERT_EQ(wire.size(), 1u);
    wire.clear();
    uint16_t mtu = 1400;
    auto quote = [&](uint32_t seq) {
        Bytes q(28);
        auto* qi = reinterpret_cast<ip*>(q.data());
        qi->ip_vhl = 0x45;
        qi->ip_p = IPPROTO_TCP;
        qi->ip_src.s_addr = kLocal;
        qi->ip_dst.s_addr = kPeer;
        auto* qt = reinterpret_cast<tcphdr*>(q.data() + 20);
        qt->th_sport = htons(kLport);
        qt->th_dport = htons(kPport);
        qt->th_seq = htonl(seq);
        ip_ctlparam param = {qi, nullptr, mtu};
        tcp_ctlinput(PRC_MSGSIZE, reinterpret_cast<sockaddr*>(&sin), &param);
    };
    quote(tp->snd_una - 1);  // already acknowledged
    quote(tp->snd_max);      // never sent
    quote(tp->snd_una + 5000000);
    EXPECT_EQ(r.rmx.rmx_mtu, 1500u);
    EXPECT_EQ(tp->t_maxseg, 1460);
    EXPECT_EQ(wire.size(), 0u);
    quote(tp->snd_una + 10);
    EXPECT_EQ(r.rmx.rmx_mtu, 1400u);
    EXPECT_EQ(tp->t_maxseg, 1360);
    EXPECT_EQ(tcpstat.tcps_mturesent, 1u);
    EXPECT_EQ(wire.size(), 1u) << "resent from the first unacknowledged byte";
    // An announced MTU this small locks the destination's MTU instead.
    mtu = 200;
    quote(tp->snd_una + 10);
    EXPECT_EQ(r.rmx.rmx_mtu, 1400u);
    EXPECT_TRUE(r.rmx.rmx_locks & RTV_MTU);
}

}  // namespace
}  // namespace rk::tcpt
