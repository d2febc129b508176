// Sockets: creation and its failures, listening and the connection queues with their limit,
// what an accepted socket inherits, accept filters (including one deleted meanwhile),
// closing a listener with queued connections, free and accept ordering, and the socket-level
// options. Leak-checked: sockets, mbufs, control blocks, credentials and charges.
#include <gtest/gtest.h>

#include <vector>

#include "fake_proto.h"
#include "host.h"
#include "kern/support/poison.h"

namespace rk {
namespace {

using host::AF_FAKE;
using host::Fake;
using host::User;

class Sockets : public host::SocketTest {
protected:
    socket* make(int type = SOCK_STREAM) {
        socket* so = nullptr;
        EXPECT_EQ(socreate(AF_FAKE, &so, type, 0, &user_.p), 0);
        return so;
    }
    socket* listener(int backlog) {
        socket* so = make();
        EXPECT_EQ(solisten(so, backlog, &user_.p), 0);
        return so;
    }
    template <typename T>
    static int set(socket* so, int name, T v, size_t size = sizeof(T)) {
        sockopt s = {SOPT_SET, SOL_SOCKET, name, &v, size, nullptr};
        return sosetopt(so, &s);
    }
    template <typename T>
    static int get(socket* so, int name, T* v) {
        sockopt s = {SOPT_GET, SOL_SOCKET, name, v, sizeof(T), nullptr};
        return sogetopt(so, &s);
    }
    User user_{100};
};

TEST_F(Sockets, CreateFillsTheRecordAndAFailedAttachFreesIt) {
    socket* so = make();
    EXPECT_EQ(so->so_type, SOCK_STREAM);
    EXPECT_EQ(so->so_cred, user_.cr);
    EXPECT_EQ(user_.cr->cr_ref, 2);
    EXPECT_EQ(so->so_rtbl_index, SO_RTBL_UNSET);
    EXPECT_EQ(so->so_class, 0);
    EXPECT_EQ(so->so_rcv.sb_lowat, 1);
    EXPECT_EQ(so->so_snd.sb_lowat, 2048);
    uint64_t gen = so->so_gencnt;
    EXPECT_EQ(soclose(so), 0);
    EXPECT_TRUE(mem_is_poisoned(&so->so_state));  // back in the zone
    socket* again = make(SOCK_DGRAM);
    EXPECT_GT(again->so_gencnt, gen + 1);  // renewed at free and at allocation
    EXPECT_EQ(soclose(again), 0);
    Fake::attach_error = ENOBUFS;
    socket* none = nullptr;
    EXPECT_EQ(socreate(AF_FAKE, &none, SOCK_STREAM, 0, &user_.p), ENOBUFS);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(socreate(AF_FAKE, &none, SOCK_RAW, 0, &user_.p), EPROTONOSUPPORT);
    // A jailed process may only make local, internet and route sockets.
    Fake::attach_error = 0;
    user_.p.p_flag |= P_INJAIL;
    EXPECT_EQ(socreate(AF_FAKE, &none, SOCK_STREAM, 0, &user_.p), EPROTONOSUPPORT);
    user_.p.p_flag &= ~P_INJAIL;
}

TEST_F(Sockets, BacklogIsBoundedAndTheQueueHoldsHalfAsManyMore) {
    socket* l = make();
    for (int b : {-1, 1000}) {
        ASSERT_EQ(solisten(l, b, &user_.p), 0);
        EXPECT_EQ(l->so_qlimit, 128) << b;
    }
    ASSERT_EQ(solisten(l, 10, &user_.p), 0);
    EXPECT_TRUE(l->so_options & SO_ACCEPTCONN);
    int made = 0;
    while (sonewconn(l, made % 2 ? SS_ISCONNECTED : 0) != nullptr) made++;
    EXPECT_EQ(made, 16);  // accepted while qlen <= 15
    EXPECT_EQ(l->so_qlen, 16);
    EXPECT_EQ(l->so_incqlen, 8);
    EXPECT_EQ(soconnect(l, nullptr, &user_.p), EOPNOTSUPP);
    EXPECT_EQ(soclose(l), 0);  // every queued socket goes with it
}

TEST_F(Sockets, AcceptedSocketsInheritTheTableButNotTheClass) {
    socket* l = listener(5);
    ASSERT_EQ(set(l, SO_RTBL_INDEX, 7), 0);
    ASSERT_EQ(set(l, SO_CLASS, 2), 0);
    ASSERT_EQ(set(l, SO_KEEPALIVE, 1), 0);
    Fake::attach_error = ENOBUFS;  // a failed attach frees the new socket and its charge
    EXPECT_EQ(sonewconn(l, 0), nullptr);
    EXPECT_EQ(l->so_qlen, 0);
    EXPECT_EQ(user_.charged(), 2 * 4096);
    Fake::attach_error = 0;
    socket* so = sonewconn(l, 0);
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(so->so_rtbl_index, 7);
    EXPECT_EQ(so->so_class, 0);
    EXPECT_EQ(so->so_options, SO_KEEPALIVE);
    EXPECT_EQ(so->so_cred, user_.cr);
    EXPECT_EQ(so->so_rcv.sb_hiwat, l->so_rcv.sb_hiwat);
    EXPECT_TRUE(so->so_state & (SS_NOFDREF | SS_INCOMP));
    // Connected: to the complete queue, where sofree leaves it for the accept.
    soisconnected(so);
    EXPECT_EQ(l->so_comp.first(), so);
    EXPECT_EQ(l->so_incqlen, 0);
    sofree(so);
    EXPECT_EQ(l->so_qlen, 1);
    // The accept takes it off the queue and gives it a descriptor reference.
    l->so_comp.remove(so);
    l->so_qlen--;
    so->so_state &= ~SS_COMP;
    so->so_head = nullptr;
    EXPECT_EQ(soaccept(so, nullptr), 0);
    EXPECT_PANIC((void)soaccept(so, nullptr), "soaccept: !NOFDREF");
    EXPECT_EQ(soclose(so), 0);
    EXPECT_EQ(soclose(l), 0);
}

// A peer fills a connection nobody accepts yet and resets it: its buffers and their charge go
// back at once; the record waits in the queue for the accept or the listener's close.
TEST_F(Sockets, AResetConnectionInTheAcceptQueueGivesBackItsBuffers) {
    socket* l = listener(5);
    const int mbufs = host::mbufs_in_use(), clusters = host::clusters_in_use();
    for (bool accepted : {false, true}) {
        socket* so = sonewconn(l, SS_ISCONNECTED);
        ASSERT_NE(so, nullptr);
        for (int i = 0; i < 20; i++) host::deliver(so, std::string(200, 'r'));
        mbuf* c = m_get(M_DONTWAIT, MT_DATA);
        ASSERT_TRUE(m_clget(c, M_DONTWAIT));
        c->m_len = 1500;
        sbappend(&so->so_snd, c);
        EXPECT_GT(host::mbufs_in_use(), mbufs);
        EXPECT_EQ(user_.charged(), 4 * 4096);
        soisdisconnected(so);  // the protocol closes on the reset
        (void)Fake::detach(so);
        sofree(so);
        EXPECT_EQ(so->so_head, l);
        EXPECT_TRUE(so->so_state & SS_COMP);
        EXPECT_EQ(l->so_qlen, accepted ? 2 : 1);
        for (const sockbuf* sb : {&so->so_rcv, &so->so_snd}) {
            EXPECT_EQ(sb->sb_mb, nullptr);
            EXPECT_EQ(sb->sb_cc, 0u);
            EXPECT_EQ(sb->sb_mbcnt, 0u);
        }
        EXPECT_EQ(host::mbufs_in_use(), mbufs);
        EXPECT_EQ(host::clusters_in_use(), clusters);
        EXPECT_EQ(user_.charged(), 2 * 4096);
        if (!accepted) continue;  // the listener's close frees it
        l->so_comp.remove(so);
        l->so_qlen--;
        so->so_state &= ~SS_COMP;
        so->so_head = nullptr;
        EXPECT_EQ(soaccept(so, nullptr), 0);
        EXPECT_EQ(soclose(so), 0);
    }
    EXPECT_EQ(soclose(l), 0);
    EXPECT_EQ(user_.charged(), 0);
}

int upcalls;
void count_upcall(socket*, void*, int) { upcalls++; }

TEST_F(Sockets, PollReadinessAndWakeUps) {
    socket* so = make();
    constexpr int kAll = POLLIN | POLLRDNORM | POLLOUT | POLLPRI | POLLRDBAND;
    // Unconnected with an empty buffer: nothing ready, both sides record the selector.
    EXPECT_EQ(sopoll(so, kAll, nullptr, &user_.p), 0);
    EXPECT_EQ(so->so_rcv.sb_flags & SB_SEL, SB_SEL);
    EXPECT_EQ(so->so_snd.sb_flags & SB_SEL, SB_SEL);
    ASSERT_EQ(soconnect(so, nullptr, &user_.p), 0);  // the wake-up clears the records
    EXPECT_EQ(so->so_rcv.sb_flags & SB_SEL, 0);
    EXPECT_EQ(sopoll(so, kAll, nullptr, &user_.p), POLLOUT);
    host::deliver(so, "x");
    EXPECT_EQ(sopoll(so, kAll, nullptr, &user_.p), POLLIN | POLLRDNORM | POLLOUT);
    so->so_oobmark = 1;
    EXPECT_EQ(sopoll(so, POLLPRI, nullptr, &user_.p), POLLPRI);
    // Readers registered for an upcall hear of input and of the end of input.
    so->so_upcall = count_upcall;
    so->so_rcv.sb_flags |= SB_UPCALL;
    upcalls = 0;
    host::deliver(so, "y");
    socantrcvmore(so);
    EXPECT_EQ(upcalls, 2);
    so->so_rcv.sb_flags &= ~SB_UPCALL;
    EXPECT_EQ(soclose(so), 0);
    // A completed connection wakes the listener's readers.
    socket* l = listener(2);
    l->so_upcall = count_upcall;
    l->so_rcv.sb_flags |= SB_UPCALL;
    upcalls = 0;
    ASSERT_NE(sonewconn(l, SS_ISCONNECTED), nullptr);
    EXPECT_EQ(upcalls, 1);
    EXPECT_EQ(sopoll(l, POLLIN, nullptr, &user_.p), POLLIN);
    l->so_rcv.sb_flags &= ~SB_UPCALL;
    EXPECT_EQ(soclose(l), 0);
}

void* accf_create(socket*, char*) { return nullptr; }
int accf_calls;
void accf_wait(socket*, void*, int) { accf_calls++; }

TEST_F(Sockets, AcceptFilterHoldsConnectionsUnlessItWasDeleted) {
    socket* l = listener(5);
    accept_filter filter = {"test", accf_wait, accf_create, nullptr, nullptr};
    accf_calls = 0;
    l->so_accf = static_cast<so_accf*>(malloc(sizeof(so_accf), M_ACCF, M_WAITOK | M_ZERO));
    l->so_accf->so_accept_filter = &filter;
    l->so_options |= SO_ACCEPTFILTER;
    socket* held = sonewconn(l, 0);
    soisconnected(held);  // the filter waits for data: still incomplete
    EXPECT_EQ(accf_calls, 1);
    EXPECT_TRUE(held->so_state & SS_INCOMP);
    EXPECT_TRUE(held->so_rcv.sb_flags & SB_UPCALL);
    // The filter is deleted: a new connection must not get a null upcall.
    filter.accf_callback = nullptr;
    socket* ready = sonewconn(l, 0);
    soisconnected(ready);
    EXPECT_TRUE(ready->so_state & SS_COMP);
    EXPECT_FALSE(ready->so_rcv.sb_flags & SB_UPCALL);
    EXPECT_EQ(accf_calls, 1);
    EXPECT_EQ(soclose(l), 0);
}

TEST_F(Sockets, DropablePicksTheOldestUntilTheRateExceedsTheQueue) {
    ticks = ticks + 100 * hz;  // a quiet stretch: the old rate is 0
    socket* l = listener(10);
    EXPECT_EQ(sodropablereq(l), nullptr);
    socket* first = sonewconn(l, 0);
    (void)sonewconn(l, 0);
    EXPECT_EQ(sodropablereq(l), first);
    for (int i = 0; i < 5; i++) {  // more calls this second than half-open sockets
        socket* so = sodropablereq(l);
        ASSERT_NE(so, nullptr);
        EXPECT_TRUE(so->so_state & SS_INCOMP);
    }
    EXPECT_EQ(soclose(l), 0);
}

TEST_F(Sockets, ConnectDisconnectAndShutdownFollowTheProtocol) {
    socket* so = make();
    EXPECT_EQ(sodisconnect(so), ENOTCONN);
    ASSERT_EQ(soconnect(so, nullptr, &user_.p), 0);
    EXPECT_TRUE(so->so_state & SS_ISCONNECTED);
    EXPECT_EQ(soconnect(so, nullptr, &user_.p), EISCONN);  // a connection is not moved
    so->so_state |= SS_ISDISCONNECTING;
    EXPECT_EQ(sodisconnect(so), EALREADY);
    so->so_state &= ~SS_ISDISCONNECTING;
    // Lingering close: the protocol disconnects at once, so the wait ends at once.
    linger lg = {1, 5};
    ASSERT_EQ(set(so, SO_LINGER, lg), 0);
    EXPECT_EQ(soclose(so), 0);
    socket* dg = make(SOCK_DGRAM);
    ASSERT_EQ(soconnect(dg, nullptr, &user_.p), 0);
    EXPECT_EQ(soconnect(dg, nullptr, &user_.p), 0);  // a datagram socket may re-connect
    EXPECT_EQ(soshutdown(dg, 2), 0);
    EXPECT_TRUE((dg->so_state & (SS_CANTRCVMORE | SS_CANTSENDMORE)) == (SS_CANTRCVMORE | SS_CANTSENDMORE));
    EXPECT_EQ(soclose(dg), 0);
}

TEST_F(Sockets, SocketLevelOptions) {
    socket* so = make();
    struct SetCase {
        int name;
        int value;
        int want;
    } sets[] = {
        {SO_RTBL_INDEX, 255, EINVAL}, {SO_RTBL_INDEX, -1, EINVAL}, {SO_RTBL_INDEX, 7, 0},
        {SO_RTBL_INDEX, 8, EADDRINUSE}, {SO_CLASS, 4, EINVAL}, {SO_CLASS, -1, EINVAL},
        {SO_CLASS, 3, 0}, {SO_REUSEADDR, 5, 0}, {SO_OPT800, 1, 0}, {SO_ACCEPTCONN, 1, ENOPROTOOPT},
        {SO_RCVLOWAT, 100000, 0}, {SO_SNDLOWAT, 0, EINVAL}, {SO_ERROR, 1, ENOPROTOOPT},
        {0x1234, 1, ENOPROTOOPT}, {SO_ACCEPTFILTER, 1, EINVAL},
    };
    for (const SetCase& c : sets) EXPECT_EQ(set(so, c.name, c.value), c.want) << std::hex << c.name << " " << c.value;
    EXPECT_EQ(set(so, SO_CLASS, static_cast<int16_t>(1)), EINVAL);  // too short
    struct GetCase {
        int name;
        int want;
    } gets[] = {
        {SO_RTBL_INDEX, 7}, {SO_CLASS, 3}, {SO_REUSEADDR, SO_REUSEADDR}, {SO_OPT800, SO_OPT800},
        {SO_KEEPALIVE, 0}, {SO_TYPE, SOCK_STREAM}, {SO_RCVLOWAT, 4096}, {SO_SNDBUF, 4096},
    };
    for (const GetCase& c : gets) {
        int v = -1;
        EXPECT_EQ(get(so, c.name, &v), 0) << std::hex << c.name;
        EXPECT_EQ(v, c.want) << std::hex << c.name;
    }
    // Errors are reported once.
    so->so_error = ECONNRESET;
    int e = 0;
    EXPECT_EQ(get(so, SO_ERROR, &e), 0);
    EXPECT_EQ(e, ECONNRESET);
    EXPECT_EQ(get(so, SO_ERROR, &e), 0);
    EXPECT_EQ(e, 0);
    // Time-outs in ticks, bounded by the 16-bit field.
    struct TimeCase {
        sotimeval tv;
        int want;
    } times[] = {{{0, 1000000}, EDOM}, {{-1, 0}, EDOM}, {{0, -1}, EDOM}, {{32767 / hz + 1, 0}, EDOM},
                 {{2, 500000}, 0}};
    for (const TimeCase& c : times) EXPECT_EQ(set(so, SO_SNDTIMEO, c.tv), c.want) << c.tv.tv_sec << "." << c.tv.tv_usec;
    EXPECT_EQ(so->so_snd.sb_timeo, 2 * hz + hz / 2);
    sotimeval tv{};
    EXPECT_EQ(get(so, SO_SNDTIMEO, &tv), 0);
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 500000);
    linger lg = {1, 3};
    EXPECT_EQ(set(so, SO_LINGER, lg), 0);
    linger out{};
    EXPECT_EQ(get(so, SO_LINGER, &out), 0);
    EXPECT_EQ(out.l_onoff, SO_LINGER);
    EXPECT_EQ(out.l_linger, 3);
    // Another level goes to the protocol, which has no options here.
    sockopt other = {SOPT_SET, 6, 1, &e, sizeof e, nullptr};
    EXPECT_EQ(sosetopt(so, &other), ENOPROTOOPT);
    xsocket x;
    sotoxsocket(so, &x);
    EXPECT_EQ(x.xso_len, 100u);
    EXPECT_EQ(x.xso_family, AF_FAKE);
    EXPECT_EQ(x.so_uid, 100);
    EXPECT_EQ(x.so_rcv.sb_hiwat, 4096u);
    EXPECT_EQ(soclose(so), 0);
}

}  // namespace
}  // namespace rk

namespace rk {
namespace {

TEST(SockoptChains, SizedForTheValueAndCopiedBothWays) {
    host::mbuf_setup_once();
    int mbufs = host::mbufs_in_use();
    std::vector<char> value(2500);
    for (size_t i = 0; i < value.size(); i++) value[i] = static_cast<char>(i * 7);
    sockopt s = {SOPT_SET, 0, 0, value.data(), value.size(), nullptr};
    mbuf* m = nullptr;
    ASSERT_EQ(soopt_getm(&s, &m), 0);
    std::vector<std::pair<int, bool>> shape;
    for (mbuf* n = m; n != nullptr; n = n->m_next) shape.push_back({n->m_len, (n->m_flags & M_EXT) != 0});
    EXPECT_EQ(shape, (std::vector<std::pair<int, bool>>{{2048, true}, {452, true}}));
    ASSERT_EQ(soopt_mcopyin(&s, m), 0);
    EXPECT_EQ(s.sopt_valsize, 0u);
    std::vector<char> back(2500);
    sockopt out = {SOPT_GET, 0, 0, back.data(), back.size(), nullptr};
    ASSERT_EQ(soopt_mcopyout(&out, m), 0);
    EXPECT_EQ(out.sopt_valsize, 2500u);
    EXPECT_EQ(back, value);
    // A reader with less room than the chain: refused, chain freed.
    sockopt small = {SOPT_GET, 0, 0, back.data(), 2100, nullptr};
    EXPECT_EQ(soopt_mcopyout(&small, m), EINVAL);
    EXPECT_EQ(host::mbufs_in_use(), mbufs);
    // A chain longer than the value is a caller's bug.
    sockopt one = {SOPT_SET, 0, 0, value.data(), 1, nullptr};
    ASSERT_EQ(soopt_getm(&one, &m), 0);
    one.sopt_valsize = 0;
    EXPECT_PANIC((void)soopt_mcopyin(&one, m), "ip6_sooptmcopyin");
    m_freem(m);
    EXPECT_EQ(host::mbufs_in_use(), mbufs);
}

}  // namespace
}  // namespace rk
