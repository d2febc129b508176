// The send and receive engines over the fake protocol: message-size and space rules, the
// chains sosend builds, non-blocking sends, peeking, record truncation, the out-of-band mark
// and byte, MSG_WAITALL with data arriving while the reader waits, the buffer lock, rights
// that a peek must not hand out, and the rate-limited "unexpectedly set" message.
#include <gtest/gtest.h>

#include <string>

#include "fake_proto.h"
#include "host.h"
#include "kern/spl.h"
#include "spl_intr.h"
#include "tc_fixed.h"

namespace rk {
namespace {

using host::AF_FAKE;
using host::Fake;
using host::KUio;
using host::User;

class SockIO : public host::SocketTest {
protected:
    void SetUp() override {
        host::SocketTest::SetUp();
        (void)host::console_take();
    }
    socket* make(int type, int proto = 0) {
        socket* so = nullptr;
        EXPECT_EQ(socreate(AF_FAKE, &so, type, proto, &user_.p), 0);
        return so;
    }
    socket* connected_stream() {
        socket* so = make(SOCK_STREAM);
        EXPECT_EQ(soconnect(so, nullptr, &user_.p), 0);
        return so;
    }
    static int setopt(socket* so, int name, int v) {
        sockopt s = {SOPT_SET, SOL_SOCKET, name, &v, sizeof v, nullptr};
        return sosetopt(so, &s);
    }
    int send(socket* so, const std::string& bytes, int flags = 0, sockaddr* to = nullptr, int* left = nullptr) {
        std::string copy = bytes;
        KUio k(copy.data(), copy.size(), UIO_WRITE);
        int error = sosend(so, to, &k.u, nullptr, nullptr, flags, &user_.p);
        if (left != nullptr) *left = k.u.uio_resid;
        return error;
    }
    // Receives up to n bytes; the text read, the flags and the error.
    struct Got {
        std::string text;
        int flags;
        int error;
    };
    static Got recv(socket* so, size_t n, int flags = 0, sockaddr** from = nullptr, mbuf** control = nullptr) {
        std::string buf(n, '\0');
        KUio k(buf.data(), n, UIO_READ);
        int error = soreceive(so, from, &k.u, nullptr, control, &flags);
        buf.resize(n - static_cast<size_t>(k.u.uio_resid));
        return {buf, flags, error};
    }
    // Data the protocol still holds: bytes in 2048-byte clusters.
    static void fill_send(socket* so, int bytes) {
        mbuf* chain = nullptr;
        for (mbuf** tail = &chain; bytes > 0; tail = &(*tail)->m_next) {
            *tail = m_get(M_DONTWAIT, MT_DATA);
            ASSERT_TRUE(m_clget(*tail, M_DONTWAIT));
            (*tail)->m_len = min(bytes, MCLBYTES);
            bytes -= (*tail)->m_len;
        }
        sbappend(&so->so_snd, chain);
    }
    sockaddr to_ = {sizeof(sockaddr), AF_FAKE, {'x'}};
    User user_{100};
};

TEST_F(SockIO, SendRefusalsInTheirOrder) {
    socket* dg = make(SOCK_DGRAM);
    ASSERT_EQ(setopt(dg, SO_SNDBUF, 1000), 0);
    EXPECT_EQ(send(dg, std::string(2000, 'a'), 0, &to_), EMSGSIZE);
    EXPECT_EQ(send(dg, "abc"), EDESTADDRREQ);  // not connected, no address
    dg->so_error = ENETDOWN;
    EXPECT_EQ(send(dg, "abc", 0, &to_), ENETDOWN);  // reported once
    EXPECT_EQ(dg->so_error, 0);
    socket* st = make(SOCK_STREAM);
    EXPECT_EQ(send(st, "abc"), ENOTCONN);
    EXPECT_EQ(send(st, "abc", MSG_EOR), EINVAL);
    socantsendmore(st);
    EXPECT_EQ(send(st, "abc"), EPIPE);
    EXPECT_TRUE(Fake::sent.empty());
    EXPECT_EQ(soclose(dg), 0);
    EXPECT_EQ(soclose(st), 0);
}

TEST_F(SockIO, DatagramChainsAndTheClassMark) {
    socket* dg = make(SOCK_DGRAM);
    ASSERT_EQ(setopt(dg, SO_CLASS, 2), 0);
    ASSERT_EQ(send(dg, std::string(100, 's'), 0, &to_), 0);
    ASSERT_EQ(send(dg, std::string(300, 'b'), MSG_EOR, &to_), 0);
    ASSERT_EQ(Fake::sent.size(), 2u);
    mbuf* small = Fake::sent[0].second;
    EXPECT_EQ(Fake::sent[0].first, 0);
    EXPECT_TRUE(small->m_flags & M_PKTHDR);
    EXPECT_EQ(small->m_type, MT_SOSEND);
    EXPECT_EQ(small->m_next, nullptr);
    EXPECT_EQ(small->m_data, small->m_pktdat + (MHLEN - 100));  // room for headers in front
    EXPECT_EQ(small->m_flags & M_CLASS, 0x20);
    mbuf* big = Fake::sent[1].second;
    EXPECT_TRUE(big->m_flags & M_EXT);
    EXPECT_EQ(big->m_ext.ext_size, static_cast<u_int>(MCLBYTES));
    EXPECT_EQ(big->m_len, 300);
    EXPECT_EQ(big->m_pkthdr.len, 300);
    EXPECT_EQ(big->m_next, nullptr);
    EXPECT_TRUE(big->m_flags & M_EOR);
    EXPECT_EQ(soclose(dg), 0);
}

TEST_F(SockIO, NonBlockingSendsWhenTheBufferIsNearlyFull) {
    socket* dg = make(SOCK_DGRAM);
    socket* st = connected_stream();
    ASSERT_EQ(setopt(st, SO_SNDLOWAT, 1), 0);
    for (socket* so : {dg, st}) {
        so->so_state |= SS_NBIO;
        fill_send(so, 4093);
        ASSERT_EQ(sbspace(&so->so_snd), 3);
    }
    int left = -1;
    EXPECT_EQ(send(dg, "0123456789", 0, &to_, &left), EWOULDBLOCK);  // all or nothing
    EXPECT_EQ(left, 10);
    EXPECT_EQ(send(st, "0123456789", 0, nullptr, &left), EWOULDBLOCK);  // what fits, then no room
    EXPECT_EQ(left, 7);
    EXPECT_EQ(st->so_snd.sb_cc, 4096u);
    EXPECT_EQ(soclose(dg), 0);
    EXPECT_EQ(soclose(st), 0);
}

TEST_F(SockIO, ABlockingSendWaitsForRoomAndGoesOn) {
    socket* st = connected_stream();
    fill_send(st, 4088);
    int acks = 0;
    {
        // The peer acknowledges everything while the writer waits below the low-water mark.
        host::PendingInterrupt ack(SWI_NET, [&] {
            if (st->so_snd.sb_cc > 10) {
                acks++;
                sbdrop(&st->so_snd, static_cast<int>(st->so_snd.sb_cc));
                sowwakeup(st);
            }
        }, 0);
        int left = -1;
        EXPECT_EQ(send(st, "0123456789", 0, nullptr, &left), 0);
        EXPECT_EQ(left, 0);
    }
    EXPECT_EQ(acks, 1);
    EXPECT_EQ(st->so_snd.sb_cc, 10u);
    EXPECT_FALSE(st->so_snd.sb_flags & SB_LOCK);
    EXPECT_EQ(soclose(st), 0);
}

TEST_F(SockIO, PeekLeavesDataAndReadsTakeIt) {
    socket* so = connected_stream();
    host::deliver(so, "hello");
    for (int i = 0; i < 2; i++) EXPECT_EQ(recv(so, 3, MSG_PEEK).text, "hel");
    EXPECT_EQ(so->so_rcv.sb_cc, 5u);
    EXPECT_EQ(recv(so, 10).text, "hello");
    EXPECT_EQ(so->so_rcv.sb_cc, 0u);
    EXPECT_EQ(so->so_rcv.sb_mb, nullptr);
    EXPECT_GE(Fake::rcvd_calls, 1);  // the protocol hears of the room
    // Nothing there: a non-blocking reader is told so, a closed side reads 0.
    Got g = recv(so, 4, MSG_DONTWAIT);
    EXPECT_EQ(g.error, EWOULDBLOCK);
    so->so_error = ECONNRESET;
    EXPECT_EQ(recv(so, 4, MSG_PEEK).error, ECONNRESET);  // a peek leaves the error
    EXPECT_EQ(recv(so, 4).error, ECONNRESET);
    EXPECT_EQ(so->so_error, 0);
    socantrcvmore(so);
    g = recv(so, 4);
    EXPECT_EQ(g.error, 0);
    EXPECT_EQ(g.text, "");
    socket* unconnected = make(SOCK_STREAM);
    EXPECT_EQ(recv(unconnected, 4).error, ENOTCONN);
    EXPECT_EQ(soclose(so), 0);
    EXPECT_EQ(soclose(unconnected), 0);
}

TEST_F(SockIO, DatagramsAreTruncatedToTheReadersBuffer) {
    socket* dg = make(SOCK_DGRAM);
    host::deliver_dgram(dg, "abcdefgh");
    host::deliver_dgram(dg, "second");
    sockaddr* from = nullptr;
    Got g = recv(dg, 4, MSG_PEEK, &from);
    EXPECT_EQ(g.text, "abcd");
    EXPECT_EQ(g.flags & MSG_TRUNC, MSG_TRUNC);
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(from->sa_family, AF_FAKE);
    EXPECT_EQ(from->sa_data[0], 'p');
    free(from, M_SONAME);
    g = recv(dg, 4, 0, &from);
    EXPECT_EQ(g.text, "abcd");
    EXPECT_EQ(g.flags & MSG_TRUNC, MSG_TRUNC);
    free(from, M_SONAME);
    g = recv(dg, 100);  // the rest of the first record went with it
    EXPECT_EQ(g.text, "second");
    EXPECT_EQ(g.flags & MSG_TRUNC, 0);
    EXPECT_EQ(dg->so_rcv.sb_cc, 0u);
    EXPECT_EQ(dg->so_rcv.sb_mbcnt, 0u);
    EXPECT_EQ(soclose(dg), 0);
}

TEST_F(SockIO, ReadsStopAtTheOutOfBandMark) {
    socket* so = connected_stream();
    host::deliver(so, "abcdef");
    so->so_oobmark = 3;
    EXPECT_EQ(recv(so, 10, MSG_PEEK).text, "abc");
    EXPECT_EQ(so->so_oobmark, 3u);
    EXPECT_EQ(recv(so, 10).text, "abc");
    EXPECT_EQ(so->so_oobmark, 0u);
    EXPECT_TRUE(so->so_state & SS_RCVATMARK);
    EXPECT_EQ(recv(so, 10).text, "def");
    EXPECT_FALSE(so->so_state & SS_RCVATMARK);
    Got oob = recv(so, 10, MSG_OOB);
    EXPECT_EQ(oob.text, "!");
    EXPECT_EQ(oob.error, 0);
    // Out-of-band data never joins normal data in one read.
    host::deliver(so, "xy");
    mbuf* urgent = m_get(M_DONTWAIT, MT_OOBDATA);
    urgent->m_len = 1;
    *mtod<char*>(urgent) = 'u';
    sbinsertoob(&so->so_rcv, urgent);
    Got g = recv(so, 10);
    EXPECT_EQ(g.text, "u");
    EXPECT_EQ(g.flags & MSG_OOB, MSG_OOB);
    EXPECT_EQ(recv(so, 10).text, "xy");
    EXPECT_EQ(soclose(so), 0);
}

TEST_F(SockIO, WaitAllCollectsDataThatArrivesMeanwhile) {
    socket* so = connected_stream();
    host::deliver(so, "ab");
    const char* chunks[] = {"cd", "ef"};
    size_t next = 0;
    {
        host::PendingInterrupt input(SWI_NET, [&] {
            if (next < 2) host::deliver(so, chunks[next++]);
        }, 0);
        Got g = recv(so, 6, MSG_WAITALL);
        EXPECT_EQ(g.text, "abcdef");
        EXPECT_EQ(g.error, 0);
    }
    EXPECT_EQ(next, 2u);
    // Without MSG_WAITALL a read takes what is there.
    host::deliver(so, "gh");
    EXPECT_EQ(recv(so, 6).text, "gh");
    EXPECT_EQ(soclose(so), 0);
}

TEST_F(SockIO, AReaderThatMustNotWaitFindsTheLockHeld) {
    socket* so = connected_stream();
    host::deliver(so, "data");
    so->so_rcv.sb_flags |= SB_LOCK;
    EXPECT_EQ(recv(so, 4, MSG_DONTWAIT).error, EWOULDBLOCK);
    so->so_snd.sb_flags |= SB_LOCK;
    EXPECT_EQ(send(so, "x", MSG_DONTWAIT), EWOULDBLOCK);
    so->so_rcv.sb_flags &= ~SB_LOCK;
    so->so_snd.sb_flags &= ~SB_LOCK;
    EXPECT_EQ(recv(so, 4).text, "data");
    EXPECT_EQ(soclose(so), 0);
}

TEST_F(SockIO, APeekNeverHandsOutPassedRights) {
    socket* so = make(SOCK_SEQPACKET, host::FAKE_RIGHTS_PROTO);
    uint32_t fake_file = 0xdeadbeef;
    mbuf* data = m_get(M_DONTWAIT, MT_DATA);
    data->m_len = 1;
    *mtod<char*>(data) = 'x';
    mbuf* other = sbcreatecontrol("t", 1, 9, SOL_SOCKET);
    other->m_next = sbcreatecontrol(&fake_file, sizeof fake_file, SCM_RIGHTS, SOL_SOCKET);
    ASSERT_EQ(sbappendcontrol(&so->so_rcv, data, other), 1);
    mbuf* control = nullptr;
    Got g = recv(so, 8, MSG_PEEK, nullptr, &control);
    EXPECT_EQ(g.text, "x");
    ASSERT_NE(control, nullptr);  // the harmless message is copied, the rights are not
    EXPECT_EQ(mtod<cmsghdr*>(control)->cmsg_type, 9);
    EXPECT_EQ(control->m_next, nullptr);
    m_freem(control);
    EXPECT_EQ(Fake::externalized, 0);
    g = recv(so, 8, 0, nullptr, &control);
    EXPECT_EQ(g.text, "x");
    EXPECT_EQ(Fake::externalized, 1);  // a real receive externalizes them
    ASSERT_NE(control, nullptr);
    ASSERT_NE(control->m_next, nullptr);
    EXPECT_EQ(mtod<cmsghdr*>(control->m_next)->cmsg_type, SCM_RIGHTS);
    m_freem(control);
    // A record of rights alone: a peek returns nothing and does not spin on it.
    ASSERT_EQ(sbappendcontrol(&so->so_rcv, nullptr, sbcreatecontrol(&fake_file, sizeof fake_file, SCM_RIGHTS, SOL_SOCKET)), 1);
    g = recv(so, 8, MSG_PEEK, nullptr, &control);
    EXPECT_EQ(g.text, "");
    EXPECT_EQ(control, nullptr);
    // Rights never received are disposed of when the socket goes.
    EXPECT_EQ(soclose(so), 0);
    EXPECT_EQ(Fake::disposed, 1);
}

TEST_F(SockIO, CantSendMoreDuringASendIsLoggedThroughTheRateLimiter) {
    socket* so = connected_stream();
    // The clock stands still within the run: no refill. A later run starts with a full bucket.
    static int runs;
    rk::testing::tc_fixed_set_uptime({500 + 100 * runs++, 0});
    int lines = 0;
    for (int i = 0; i < 30; i++) {
        {
            host::PendingInterrupt shut(SWI_NET, [&] { so->so_state |= SS_CANTSENDMORE; }, 0);
            EXPECT_EQ(send(so, "x"), 0);  // the send goes on
        }
        so->so_state &= ~SS_CANTSENDMORE;
        std::string out = host::console_take();
        for (size_t p = 0; (p = out.find("sosend(): SS_CANTSENDMORE unexpectedly set", p)) != std::string::npos; p++)
            lines++;
    }
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 11);  // a burst of ten, then quiet
    EXPECT_EQ(soclose(so), 0);
}

}  // namespace
}  // namespace rk
