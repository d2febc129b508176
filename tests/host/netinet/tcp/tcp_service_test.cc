// What peers of the superuser's services may hold: each listener's connections are an account
// of their own, so one service's peers neither shut another's windows nor stop its writes; and
// which orphans go first past a bound: those making no progress before one whose client still
// takes its answer, and never another account's while one holds more.
#include "tcp_conn.h"

#include <memory>

namespace rk::tcpt {
namespace {

constexpr uint16_t kData = 1000;

class TcpService : public TcpTest {
protected:
    // Every socket and orphan of a case gone: the next starts with nothing charged.
    void close_all() {
        for (socket* so : sockets_) {
            so->so_options |= SO_LINGER;
            so->so_linger = 0;
            (void)soclose(so);
        }
        sockets_.clear();
        while (tcp_reclaim_orphan()) {
        }
        wire.clear();
    }
    // The stack's last segment to port since the last look, with the data of all of them;
    // whether it reset port.
    Seg last_to(uint16_t port, bool* reset = nullptr) {
        Seg found;
        Bytes data;
        for (const Bytes& b : wire) {
            Seg s = decode(b);
            if (s.dport != port) continue;
            found = s;
            data.insert(data.end(), s.data.begin(), s.data.end());
            if (reset != nullptr && (s.flags & TH_RST)) *reset = true;
        }
        wire.clear();
        found.data = data;
        return found;
    }
    // A peer's connection from port to the listener at lport, acknowledged with win; its
    // handshake ACK (to send data from), the SYN-ACK's window in *synwin.
    Out handshake(uint16_t port, uint16_t lport, uint16_t win, uint16_t* synwin = nullptr) {
        input(peer_syn(port, lport));
        Seg synack = last_to(port);
        EXPECT_EQ(synack.flags, TH_SYN | TH_ACK) << port;
        if (synwin != nullptr) *synwin = synack.win;
        Out ack = peer_ack(port, synack.seq, lport);
        ack.win = win;
        input(ack);
        wire.clear();
        return ack;
    }
    // The peer sends until its window shuts (or a bound); false when it never shut.
    bool send_until_shut(Out o) {
        for (int n = 0; n < 200; n++) {
            o.data = text(std::string(kData, 'p'));
            input(o);
            Seg ack = last_to(o.sport);
            if (ack.win == 0) return true;
            o.seq = ack.ack;
        }
        return false;
    }
    // The server's answer to the accepted connection, as much as its buffer takes at once.
    int answer(socket* child, int bytes) {
        std::string text(size_t(bytes), 'a');
        host::KUio w(text.data(), text.size(), UIO_WRITE);
        child->so_state |= SS_NBIO;
        return sosend(child, nullptr, &w.u, nullptr, nullptr, 0, &root_.p);
    }
};

// Peers of one or two services (listeners of the superuser) send into connections nobody
// reads until those services' shares are spent: a session of another service still gets a
// window and its 1,000 bytes. Two full services spend what all services may hold together,
// and the third is held to its floor, which still takes them.
TEST_F(TcpService, OneServicesPeersLeaveAnotherServicesWindowOpen) {
    struct Case {
        const char* what;
        int full;  // services whose peers fill their share
    } cases[] = {
        {"another service's peers fill its share", 1},
        {"two services' peers fill what all may hold", 2},
    };
    tcp_delack_enabled = 0;
    DefaultRoute dr;
    uint16_t port = 20000;
    for (const Case& c : cases) {
        for (int k = 0; k < c.full; k++) {
            const auto lport = static_cast<uint16_t>(kLport + 1 + k);
            (void)listener(-1, lport);
            uint16_t synwin = 1;
            for (int n = 0; n < 100 && synwin > 0; n++, port++) {
                Out o = handshake(port, lport, 65535, &synwin);
                if (synwin > 0) ASSERT_TRUE(send_until_shut(o)) << c.what << " " << n;
            }
            ASSERT_EQ(synwin, 0) << c.what << ": the service's peers spent its share";
        }
        socket* ls = listener(-1);
        uint16_t synwin = 0;
        Out o = handshake(port, kLport, 65535, &synwin);
        EXPECT_GT(synwin, 0) << c.what << ": the other service's SYN-ACK";
        socket* child = accept_first(ls);
        ASSERT_NE(child, nullptr) << c.what;
        sockets_.push_back(child);
        o.data = text(std::string(kData, 's'));
        input(o);
        EXPECT_EQ(child->so_rcv.sb_cc, kData) << c.what << ": the other service's session receives";
        close_all();
        port++;
    }
}

// Peers that keep their windows shut against one or two services that write make those
// services' writes wait; a session of another service still has room and its answer leaves.
TEST_F(TcpService, OneServicesShutWindowsLeaveAnotherServiceWriting) {
    struct Case {
        const char* what;
        int full;
    } cases[] = {
        {"another service's peers hold its send share", 1},
        {"two services' peers hold what all may send", 2},
    };
    DefaultRoute dr;
    uint16_t port = 24000;
    for (const Case& c : cases) {
        for (int k = 0; k < c.full; k++) {
            const auto lport = static_cast<uint16_t>(kLport + 1 + k);
            socket* ls = listener(-1, lport);
            long room = 1;
            for (int n = 0; n < 100 && room > 0; n++, port++) {
                (void)handshake(port, lport, 0);
                socket* child = accept_first(ls);
                ASSERT_NE(child, nullptr) << c.what << " " << n;
                sockets_.push_back(child);
                room = sbspace(&child->so_snd);
                if (room > 0) (void)answer(child, 65536);
            }
            ASSERT_EQ(room, 0) << c.what << ": the service's writes wait";
        }
        socket* ls = listener(-1);
        (void)handshake(port, kLport, 65535);
        socket* child = accept_first(ls);
        ASSERT_NE(child, nullptr) << c.what;
        sockets_.push_back(child);
        EXPECT_GT(sbspace(&child->so_snd), 0) << c.what << ": the other service's session";
        EXPECT_EQ(answer(child, kData), 0) << c.what;
        EXPECT_EQ(last_to(port).data.size(), kData) << c.what << ": its answer leaves";
        close_all();
        port++;
    }
}

// A root server's client is slow but takes its answer (a segment a time): orphans of the same
// service behind shut windows, or of users who hold more, pass their bounds around it and are
// reset instead; the client still gets the rest of its answer.
TEST_F(TcpService, AnOrphanThePeerStillTakesGoesAfterTheOthers) {
    struct Case {
        const char* what;
        bool users;   // users' own orphans (no answer taken) pass the count of all
        int answer;   // bytes each shut-window peer of the service is answered, 0: none
        int peers;
    } cases[] = {
        {"the service's shut windows pass its count", false, 10, tcp_orphans_acct_max() + 10},
        {"the service's shut windows pass its storage", false, 6000, 64},
        {"users' orphans pass the count of all", true, 0, 0},
    };
    constexpr uint16_t kClient = 5000, kWin = 512;  // the default segment size
    constexpr int kAnswer = 16384;
    tcp_delack_enabled = 0;
    DefaultRoute dr;
    for (const Case& c : cases) {
        const uint32_t drops = tcpstat.tcps_drops;
        socket* ls = listener(-1);
        Out take = handshake(kClient, kLport, kWin);
        socket* child = accept_first(ls);
        ASSERT_NE(child, nullptr) << c.what;
        ASSERT_EQ(answer(child, kAnswer), 0) << c.what;
        ASSERT_EQ(soclose(child), 0);
        // The client takes each segment as it comes (every 2 s).
        const Seg data = last_to(kClient);
        ASSERT_EQ(data.data.size(), kWin) << c.what;
        uint32_t next = data.seq + kWin;
        auto client_takes = [&](const char* when) {
            take.ack = next;
            input(take);
            bool reset = false;
            Seg s = last_to(kClient, &reset);
            EXPECT_FALSE(reset) << c.what << ": " << when;
            EXPECT_EQ(s.seq, next) << c.what << ": " << when;
            EXPECT_EQ(s.data.size(), kWin) << c.what << ": " << when;
            next += kWin;
        };
        client_takes("before the others");
        bool reset = false;
        for (int i = 0; i < c.peers; i++) {
            const auto port = static_cast<uint16_t>(6000 + i);
            (void)handshake(port, kLport, 0);
            socket* s = accept_first(ls);
            ASSERT_NE(s, nullptr) << c.what << " " << i;
            ASSERT_EQ(answer(s, c.answer), 0) << c.what << " " << i;
            ASSERT_EQ(soclose(s), 0);
            (void)last_to(kClient, &reset);
        }
        // As many users as it takes, each to its own bound and over.
        const int nusers = c.users ? tcp_orphans_max() / tcp_orphans_acct_max() + 1 : 0;
        std::vector<std::unique_ptr<host::User>> users;
        Route r;
        for (int u = 0; u < nusers; u++) users.push_back(std::make_unique<host::User>(1000 + u));
        for (int i = 0; i < (tcp_orphans_acct_max() + 2) * nusers; i++) {
            socket* so = nullptr;
            (void)established(r, {}, &so, static_cast<uint16_t>(30000 + i), users[size_t(i) % users.size()].get());
            sockets_.pop_back();
            ASSERT_EQ(soclose(so), 0);
            (void)last_to(kClient, &reset);
        }
        for (int i = 0; i < 5 * nusers; i++) ASSERT_TRUE(tcp_reclaim_orphan()) << c.what << ": the zone runs short";
        (void)last_to(kClient, &reset);
        EXPECT_FALSE(reset) << c.what << ": the client's orphan stays";
        EXPECT_GE(tcpstat.tcps_drops - drops, 10u) << c.what << ": others were reset";
        EXPECT_LE(sb_orphans, tcp_orphans_max()) << c.what;
        client_takes("after the others");
        close_all();
    }
}

}  // namespace
}  // namespace rk::tcpt
