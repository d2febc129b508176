// Socket buffers: reservations against sb_max and the per-uid socket-buffer limit, byte and
// storage accounting through append, compaction, out-of-band insertion and drops, and the
// refusals of the append calls. Every test gives back its sockets, mbufs and charges.
#include <gtest/gtest.h>

#include "fake_proto.h"
#include "host.h"
#include "i386/intr/spl.h"
#include "kern/time/callout.h"

namespace rk {
namespace {

using host::Fake;
using host::User;
using host::KUio;

class Sockbuf : public host::SocketTest {
protected:
    socket* make(User& u, int type = SOCK_STREAM) {
        socket* so = nullptr;
        EXPECT_EQ(socreate(host::AF_FAKE, &so, type, 0, &u.p), 0);
        return so;
    }
    // A stream connected through the fake family, which keeps what it sends unacknowledged.
    socket* writer(User& u) {
        socket* so = make(u);
        sockaddr sa = {sizeof(sockaddr), host::AF_FAKE, {'w'}};
        EXPECT_EQ(soconnect(so, &sa, &u.p), 0);
        so->so_state |= SS_NBIO;
        return so;
    }
    static int setbuf(socket* so, int name, int v) {
        sockopt s = {SOPT_SET, SOL_SOCKET, name, &v, sizeof v, nullptr};
        return sosetopt(so, &s);
    }
    static int setbuf_as(socket* so, int name, int v, proc* p) {
        // The value is in kernel memory; the process only decides the limit.
        sockbuf* sb = name == SO_SNDBUF ? &so->so_snd : &so->so_rcv;
        return sbreserve(sb, static_cast<u_long>(v), so, p) ? 0 : ENOBUFS;
    }
};

TEST_F(Sockbuf, ReserveStopsAtTheStorageCap) {
    User u(100);
    socket* so = make(u);
    struct Case {
        int size;
        int want;
    } cases[] = {{932067, 0}, {932068, ENOBUFS}, {1, 0}, {0, EINVAL}, {-5, EINVAL}};
    for (const Case& c : cases) EXPECT_EQ(setbuf(so, SO_SNDBUF, c.size), c.want) << c.size;
    EXPECT_EQ(so->so_snd.sb_hiwat, 1u);
    ASSERT_EQ(setbuf(so, SO_RCVBUF, 200000), 0);
    EXPECT_EQ(so->so_rcv.sb_mbmax, sb_max);  // 8 x 200000 is above the cap
    ASSERT_EQ(setbuf(so, SO_RCVBUF, 1000), 0);
    EXPECT_EQ(so->so_rcv.sb_mbmax, 8000u);
    EXPECT_EQ(so->so_rcv.sb_lowat, 1);
    EXPECT_EQ(soclose(so), 0);
}

TEST_F(Sockbuf, EachUidIsChargedItsHighWaterMarksWithinItsLimit) {
    User a(100, 20100), b(101, 20100), root(0);
    socket* a1 = make(a);  // attach reserves 4096 + 4096 without a limit
    socket* a2 = make(a);
    socket* b1 = make(b);
    EXPECT_EQ(a.charged(), 4 * 4096);
    EXPECT_EQ(b.charged(), 2 * 4096);
    // Growth above the limit is refused and leaves the mark; shrinking is always allowed.
    EXPECT_EQ(setbuf_as(a1, SO_RCVBUF, 8192, &a.p), ENOBUFS);
    EXPECT_EQ(a1->so_rcv.sb_hiwat, 4096u);
    EXPECT_EQ(setbuf_as(a1, SO_RCVBUF, 7800, &a.p), 0);
    EXPECT_EQ(a.charged(), 3 * 4096 + 7800);
    EXPECT_EQ(setbuf_as(a2, SO_SNDBUF, 100, &a.p), 0);
    EXPECT_EQ(a.charged(), 2 * 4096 + 7800 + 100);
    EXPECT_EQ(setbuf_as(b1, SO_SNDBUF, 11000, &b.p), 0);  // b's own total: 15096
    EXPECT_EQ(b.charged(), 4096 + 11000);
    // Without a process there is no limit.
    EXPECT_EQ(setbuf_as(b1, SO_SNDBUF, 30000, nullptr), 0);
    socket* r = make(root);
    EXPECT_EQ(root.charged(), 2 * 4096);
    for (socket* so : {a1, a2, b1, r}) EXPECT_EQ(soclose(so), 0);
    EXPECT_EQ(a.charged(), 0);
    EXPECT_EQ(b.charged(), 0);
    EXPECT_EQ(root.charged(), 0);
}

TEST_F(Sockbuf, ShutdownOfReadsReturnsTheReceiveChargeOnce) {
    User u(100);
    socket* so = make(u);
    host::deliver(so, "abc");
    EXPECT_EQ(soshutdown(so, 0), 0);
    EXPECT_TRUE(so->so_state & SS_CANTRCVMORE);
    EXPECT_EQ(so->so_rcv.sb_hiwat, 0u);
    EXPECT_EQ(so->so_rcv.sb_mb, nullptr);
    EXPECT_EQ(u.charged(), 4096);
    EXPECT_EQ(soshutdown(so, 1), 0);
    EXPECT_TRUE(so->so_state & SS_CANTSENDMORE);
    EXPECT_EQ(soclose(so), 0);
    EXPECT_EQ(u.charged(), 0);
}

// A datagram of `len` bytes (in a cluster past a plain mbuf's room) appended with a 16-byte
// address; false, with nothing held, when the buffer refuses it or the pools are empty.
bool append_dgram(socket* so, int len) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) return false;
    if (len > MHLEN && !m_clget(m, M_DONTWAIT)) {
        m_free(m);
        return false;
    }
    m->m_len = m->m_pkthdr.len = len;
    sockaddr sa = {sizeof(sockaddr), host::AF_FAKE, {'p'}};
    if (sbappendaddr(&so->so_rcv, &sa, m, nullptr) == 1) return true;
    m_freem(m);
    return false;
}

int fill_dgrams(socket* so, int len) {
    int n = 0;
    while (append_dgram(so, len)) n++;
    return n;
}

// One-byte datagrams hold two mbufs each (512 bytes of storage for 17 charged bytes): what a
// user's buffers take is bounded by the storage they hold, in each buffer and in all.
TEST_F(Sockbuf, DatagramsAreChargedTheStorageTheyHold) {
    struct Case {
        const char* what;
        int64_t limit;
        int sockets;
        int want;  // datagrams taken by all the user's sockets together
    } cases[] = {
        {"one buffer stops at its storage cap", RLIM_INFINITY, 1, 8 * 4096 / (2 * MSIZE)},
        {"the user's buffers stop at its limit together", 20 * 2 * MSIZE, 3, 20},
        {"a limit below one datagram takes none", 2 * MSIZE - 1, 2, 0},
    };
    for (const Case& c : cases) {
        User u(100, c.limit);
        std::vector<socket*> socks;
        int got = 0;
        for (int i = 0; i < c.sockets; i++) {
            socks.push_back(make(u, SOCK_DGRAM));
            got += fill_dgrams(socks.back(), 1);
        }
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_EQ(u.cr->cr_uidinfo->ui_sbstore, int64_t(got) * 2 * MSIZE) << c.what;
        for (socket* so : socks) EXPECT_EQ(soclose(so), 0);
        EXPECT_EQ(u.cr->cr_uidinfo->ui_sbstore, 0) << c.what;
        EXPECT_EQ(sb_user_store, 0) << c.what;
    }
}

// Users together hold at most half of the pools; the superuser's buffers are held by its own
// limit alone, and everything comes back as the buffers are read and closed.
TEST_F(Sockbuf, UsersLeaveAShareOfThePoolsToTheSuperuser) {
    constexpr int kStore = 2 * MSIZE + MCLBYTES;  // a datagram in a cluster, with its address
    User a(100), b(101), root(0, 200000);
    socket* sa = make(a, SOCK_DGRAM);
    socket* sb = make(b, SOCK_DGRAM);
    socket* sr = make(root, SOCK_DGRAM);
    for (socket* so : {sa, sb, sr}) ASSERT_EQ(setbuf(so, SO_RCVBUF, 900000), 0);
    EXPECT_EQ(fill_dgrams(sa, 1000), sb_user_store_max() / kStore);
    EXPECT_EQ(fill_dgrams(sb, 1000), 0) << "another user finds the users' share taken";
    EXPECT_EQ(fill_dgrams(sr, 1000), 200000 / kStore) << "the superuser is held by its own limit";
    // Reading one datagram makes room for one more.
    char buf[1000];
    KUio r(buf, sizeof buf, UIO_READ);
    sockaddr* from = nullptr;
    int flags = 0;
    ASSERT_EQ(soreceive(sa, &from, &r.u, nullptr, nullptr, &flags), 0);
    free(from, M_SONAME);
    EXPECT_EQ(fill_dgrams(sb, 1000), 1);
    for (socket* so : {sa, sb, sr}) EXPECT_EQ(soclose(so), 0);
    EXPECT_EQ(sb_user_store, 0);
    for (User* u : {&a, &b, &root}) EXPECT_EQ(u->cr->cr_uidinfo->ui_sbstore, 0);
}

// Unsent data has a bound of its own: a writer whose account has spent it gets EWOULDBLOCK,
// while its own receive buffers and other users' go on taking data and its datagrams, which
// wait in no buffer, still leave. The users' share of send storage is spent for every user
// but the superuser.
TEST_F(Sockbuf, UnsentDataIsBoundApartFromReceiving) {
    constexpr int64_t kLimit = 64 * 1024;
    constexpr int64_t kSlack = MSIZE + MCLBYTES;  // a send may pass the bound by one cluster
    struct Case {
        const char* what;
        int64_t limit;     // the writer's RLIMIT_SBSIZE
        int64_t bound;     // the send storage it stops at
        bool others_send;  // another user's writer still gets room
    } cases[] = {
        {"the writer's own bound", kLimit, kLimit / 2, true},
        {"the users' share", RLIM_INFINITY, sb_user_send_max(), false},
    };
    for (const Case& c : cases) {
        User a(100, c.limit), b(101), root(0);
        socket* w = writer(a);
        ASSERT_EQ(setbuf(w, SO_SNDBUF, 900000), 0);
        char block[2048] = {};
        int error = 0;
        for (int i = 0; i < 1000 && error == 0; i++) {
            KUio u(block, sizeof block, UIO_WRITE);
            error = sosend(w, nullptr, &u.u, nullptr, nullptr, 0, &a.p);
        }
        EXPECT_EQ(error, EWOULDBLOCK) << c.what;
        const int64_t sent = a.cr->cr_uidinfo->ui_sbsend;
        EXPECT_GE(sent, c.bound - kSlack) << c.what;
        EXPECT_LE(sent, c.bound + kSlack) << c.what;
        socket* ra = make(a, SOCK_DGRAM);
        socket* rb = make(b, SOCK_DGRAM);
        EXPECT_GT(fill_dgrams(ra, 1), 0) << c.what << ": the writer's own receive buffer";
        sockaddr to = {sizeof(sockaddr), host::AF_FAKE, {'d'}};
        KUio d(block, sizeof block, UIO_WRITE);  // more than the writer has left
        ra->so_state |= SS_NBIO;
        EXPECT_EQ(sosend(ra, &to, &d.u, nullptr, nullptr, 0, &a.p), 0) << c.what << ": a datagram leaves at once";
        EXPECT_GT(fill_dgrams(rb, 1), 0) << c.what << ": another user's receive buffer";
        socket* wb = writer(b);
        socket* wr = writer(root);
        KUio ub(block, sizeof block, UIO_WRITE), ur(block, sizeof block, UIO_WRITE);  // what the writer was refused
        EXPECT_EQ(sosend(wb, nullptr, &ub.u, nullptr, nullptr, 0, &b.p), c.others_send ? 0 : EWOULDBLOCK) << c.what;
        EXPECT_EQ(sosend(wr, nullptr, &ur.u, nullptr, nullptr, 0, &root.p), 0) << c.what;
        for (socket* so : {w, ra, rb, wb, wr}) EXPECT_EQ(soclose(so), 0);
        for (User* u : {&a, &b, &root}) {
            EXPECT_EQ(u->cr->cr_uidinfo->ui_sbsend, 0) << c.what;
            EXPECT_EQ(u->cr->cr_uidinfo->ui_sbstore, 0) << c.what;
        }
        EXPECT_EQ(sb_user_send, 0) << c.what;
        EXPECT_EQ(sb_user_store, 0) << c.what;
    }
}

// A writer polled for writing that only its account's send storage holds back is told when
// another of the account's buffers gives storage back: nothing of its own would wake it.
TEST_F(Sockbuf, APolledWriterShortOfItsAccountIsToldWhenStorageComesBack) {
    User a(100, 64 * 1024);
    socket* full = writer(a);
    ASSERT_EQ(setbuf(full, SO_SNDBUF, 900000), 0);
    char block[2048] = {};
    int error = 0;
    for (int i = 0; i < 1000 && error == 0; i++) {
        KUio u(block, sizeof block, UIO_WRITE);
        error = sosend(full, nullptr, &u.u, nullptr, nullptr, 0, &a.p);
    }
    ASSERT_EQ(error, EWOULDBLOCK);
    socket* idle = writer(a);
    EXPECT_EQ(sopoll(idle, POLLOUT, nullptr, &a.p), 0) << "its empty buffer is held back by the account";
    ASSERT_EQ(idle->so_snd.sb_flags & SB_SEL, SB_SEL);
    {
        SplGuard g(splnet);
        sbflush(&full->so_snd);  // the peer took everything
    }
    // Two clock ticks, with the soft clock let in as a running machine would.
    const intrmask_t s = cpl;
    spl0();
    for (int i = 0; i < 2; i++) {
        SplGuard g(splclock);
        callout_tick();
    }
    splx(s);
    EXPECT_EQ(idle->so_snd.sb_flags & SB_SEL, 0) << "the selector was woken";
    EXPECT_EQ(sopoll(idle, POLLOUT, nullptr, &a.p), POLLOUT);
    for (socket* so : {full, idle}) EXPECT_EQ(soclose(so), 0);
}

// Records as lists of (type, length, EOR) per mbuf, checked against the counts.
using Shape = std::vector<std::vector<std::tuple<int, int, bool>>>;
Shape shape(const sockbuf* sb) {
    Shape s;
    uint32_t cc = 0, mbcnt = 0;
    for (mbuf* r = sb->sb_mb; r != nullptr; r = r->m_nextpkt) {
        s.emplace_back();
        for (mbuf* m = r; m != nullptr; m = m->m_next) {
            s.back().emplace_back(m->m_type, m->m_len, (m->m_flags & M_EOR) != 0);
            cc += static_cast<uint32_t>(m->m_len);
            mbcnt += MSIZE + ((m->m_flags & M_EXT) ? m->m_ext.ext_size : 0);
        }
    }
    EXPECT_EQ(sb->sb_cc, cc);
    EXPECT_EQ(sb->sb_mbcnt, mbcnt);
    return s;
}

mbuf* data(int len, int16_t type = MT_DATA, uint16_t flags = 0) {
    mbuf* m = m_get(M_DONTWAIT, type);
    m->m_len = len;
    m->m_flags |= flags;
    memset(mtod<char*>(m), 'x', static_cast<size_t>(len));
    return m;
}

mbuf* cluster(int len) {
    mbuf* m = data(0);
    EXPECT_TRUE(m_clget(m, M_DONTWAIT));
    m->m_len = len;
    return m;
}

TEST_F(Sockbuf, AppendCompactsSmallMbufsAndCountsStorage) {
    sockbuf sb{};
    sb.sb_hiwat = 8192;
    sb.sb_mbmax = 65536;
    sbappend(&sb, data(10));
    sbappend(&sb, data(20));            // copied into the first
    sbappend(&sb, data(0));             // empty, no mark: dropped
    mbuf* c = cluster(1000);
    mbuf* ref = m_copym(c, 0, M_COPYALL, M_DONTWAIT);  // another reference to the cluster
    sbappend(&sb, c);                   // linked, 256 + 2048 of storage
    sbappend(&sb, data(5));             // the shared cluster cannot take it
    EXPECT_EQ(shape(&sb), (Shape{{{MT_DATA, 30, false}, {MT_DATA, 1000, false}, {MT_DATA, 5, false}}}));
    EXPECT_EQ(sb.sb_mbcnt, 3u * MSIZE + MCLBYTES);
    sbappend(&sb, data(7, MT_DATA, M_EOR));  // copied, the mark moves to the last mbuf
    sbappend(&sb, data(3));                  // after a mark: a new record
    EXPECT_EQ(shape(&sb), (Shape{{{MT_DATA, 30, false}, {MT_DATA, 1000, false}, {MT_DATA, 12, true}},
                                 {{MT_DATA, 3, false}}}));
    // Space is the smaller of bytes and storage left.
    EXPECT_EQ(sbspace(&sb), 8192 - 1045);
    sb.sb_mbmax = sb.sb_mbcnt + 10;
    EXPECT_EQ(sbspace(&sb), 10);
    sb.sb_mbmax = sb.sb_mbcnt;
    EXPECT_EQ(sbspace(&sb), 0);
    // Drops cross mbufs and records and trim the last one.
    sbdrop(&sb, 1035);
    EXPECT_EQ(shape(&sb), (Shape{{{MT_DATA, 7, true}}, {{MT_DATA, 3, false}}}));
    sbdroprecord(&sb);
    EXPECT_EQ(shape(&sb), (Shape{{{MT_DATA, 3, false}}}));
    EXPECT_PANIC(sbdrop(&sb, 4), "sbdrop");  // more than is held
    EXPECT_EQ(sb.sb_cc, 0u);
    EXPECT_EQ(sb.sb_mbcnt, 0u);  // the mbuf went before the panic
    m_freem(ref);
}

// A peer's small segments each arrive in a cluster: the buffer must not keep a cluster per
// segment, whatever the window lets in.
TEST_F(Sockbuf, SmallDataLeavesItsClusterOrFillsTheFreeEndOfOne) {
    sockbuf sb{};
    sb.sb_hiwat = 65536;
    sb.sb_mbmax = 8 * 65536;
    const int clusters = host::clusters_in_use();
    std::string sent;
    for (int i = 0; i < 200; i++) {
        mbuf* m = cluster(1);
        *mtod<char*>(m) = static_cast<char>('a' + i % 26);
        sent += *mtod<char*>(m);
        sbappend(&sb, m);
    }
    EXPECT_EQ(host::clusters_in_use(), clusters);
    EXPECT_EQ(shape(&sb), (Shape{{{MT_DATA, 200, false}}}));  // one plain mbuf
    std::string got(200, '\0');
    m_copydata(sb.sb_mb, 0, 200, got.data());
    EXPECT_EQ(got, sent);
    sbflush(&sb);
    // Moved out of its cluster, a small mbuf keeps its end-of-record mark.
    mbuf* last = cluster(5);
    last->m_flags |= M_EOR;
    sbappend(&sb, last);
    sbappend(&sb, data(3));
    EXPECT_EQ(shape(&sb), (Shape{{{MT_DATA, 5, true}}, {{MT_DATA, 3, false}}}));
    EXPECT_EQ(host::clusters_in_use(), clusters);
    sbflush(&sb);
    // A cluster held by nothing else takes what fits in its free end, up to its last byte;
    // data too big for a plain mbuf stays in its own cluster.
    sbappend(&sb, cluster(1500));
    sbappend(&sb, cluster(300));
    sbappend(&sb, data(200));
    sbappend(&sb, cluster(48));
    sbappend(&sb, cluster(MLEN + 1));
    sbappend(&sb, data(1));
    EXPECT_EQ(shape(&sb), (Shape{{{MT_DATA, 2048, false}, {MT_DATA, MLEN + 2, false}}}));
    EXPECT_EQ(host::clusters_in_use(), clusters + 2);
    sbflush(&sb);
    EXPECT_EQ(host::clusters_in_use(), clusters);
}

TEST_F(Sockbuf, OutOfBandRecordsGoAheadOfNormalOnes) {
    sockbuf sb{};
    sb.sb_hiwat = 8192;
    sb.sb_mbmax = 65536;
    sbappendrecord(&sb, data(1));
    sbinsertoob(&sb, data(2, MT_OOBDATA));
    mbuf* ctl = data(12, MT_CONTROL);
    ctl->m_next = data(3, MT_OOBDATA);
    sbinsertoob(&sb, ctl);  // control first, then out-of-band data: still out-of-band
    sbinsertoob(&sb, data(4, MT_OOBDATA));
    EXPECT_EQ(shape(&sb), (Shape{{{MT_OOBDATA, 2, false}},
                                 {{MT_CONTROL, 12, false}, {MT_OOBDATA, 3, false}},
                                 {{MT_OOBDATA, 4, false}},
                                 {{MT_DATA, 1, false}}}));
    sb.sb_flags |= SB_LOCK;
    EXPECT_PANIC(sbflush(&sb), "sbflush: locked");
    sb.sb_flags = 0;
    sbflush(&sb);
    EXPECT_EQ(sb.sb_mbcnt, 0u);
}

TEST_F(Sockbuf, AddressAndControlAppendsRefuseWhatDoesNotFit) {
    sockbuf sb{};
    sb.sb_hiwat = 100;
    sb.sb_mbmax = 8192;
    sockaddr sa = {sizeof(sockaddr), host::AF_FAKE, {}};
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    m->m_len = m->m_pkthdr.len = 80;
    mbuf* ctl = sbcreatecontrol("abcd", 4, 9, SOL_SOCKET);
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(ctl->m_len, 16);
    EXPECT_EQ(sbappendaddr(&sb, &sa, m, ctl), 0);  // 16 + 80 + 16 > 100; the caller keeps both
    m->m_len = m->m_pkthdr.len = 68;
    EXPECT_EQ(sbappendaddr(&sb, &sa, m, ctl), 1);
    EXPECT_EQ(shape(&sb), (Shape{{{MT_SONAME, 16, false}, {MT_CONTROL, 16, false}, {MT_DATA, 68, false}}}));
    mbuf* plain = data(5);
    EXPECT_PANIC((void)sbappendaddr(&sb, &sa, plain, nullptr), "sbappendaddr");
    mbuf* refused = sbcreatecontrol("x", 1, 1, 1);
    EXPECT_EQ(sbappendcontrol(&sb, plain, refused), 0);  // no space left
    m_freem(refused);
    EXPECT_PANIC((void)sbappendcontrol(&sb, plain, nullptr), "sbappendcontrol");
    sbflush(&sb);
    sb.sb_hiwat = 8192;
    mbuf* c = sbcreatecontrol("x", 1, 1, 1);
    EXPECT_EQ(sbappendcontrol(&sb, plain, c), 1);
    EXPECT_EQ(shape(&sb), (Shape{{{MT_CONTROL, 16, false}, {MT_DATA, 5, false}}}));
    sbflush(&sb);
    // A control message fills at most one mbuf.
    char big[MLEN] = {};
    mbuf* fits = sbcreatecontrol(big, MLEN - 12, 1, 1);
    EXPECT_NE(fits, nullptr);
    m_freem(fits);
    EXPECT_EQ(sbcreatecontrol(big, MLEN - 11, 1, 1), nullptr);
}

}  // namespace
}  // namespace rk
