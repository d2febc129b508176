// Event queues on sockets over the fake protocol: the read entry's byte count and end of
// file, a listener's count of completed connections, the write entry's room, low-water mark
// and end of file, and entries leaving the buffers when they or the socket go. Leak-checked:
// sockets, mbufs, files, tables and entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_proto.h"
#include "host.h"
#include "i386/intr/spl.h"
#include "ipc/socket/uipc_syscalls.h"
#include "kern/event/event_calls.h"
#include "kern/event/eventvar.h"  // before the calls, whose names hide its records
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/syscall/sysent.h"
#include "vm/vm_zone.h"

namespace rk {
namespace {

using host::AF_FAKE;

constexpr int kSysSocket = 97;

uint32_t knotes_in_use() { return static_cast<uint32_t>(knote_zone->ztotal - knote_zone->zfreecnt); }

class SocketFilters : public host::SocketTest {
protected:
    void SetUp() override {
        host::SocketTest::SetUp();
        if (knote_zone == nullptr) knote_init(nullptr);
        free(malloc(16, M_TEMP, M_WAITOK), M_TEMP);
        files_ = M_FILE->ks_inuse;
        temp_ = M_TEMP->ks_inuse;
        knotes_ = knotes_in_use();
        user_.p.p_fd = fdinit(&user_.p);
        user_.lim.pl_rlimit[RLIMIT_NOFILE] = {64, 64};
        ASSERT_EQ(kqueue(p(), nullptr), 0);
        kq_ = p()->p_retval[0];
    }
    void TearDown() override {
        fdfree(&user_.p);
        EXPECT_EQ(knotes_in_use(), knotes_) << "entries leaked";
        EXPECT_EQ(M_FILE->ks_inuse, files_);
        EXPECT_EQ(M_TEMP->ks_inuse, temp_);
        host::SocketTest::TearDown();
    }
    proc* p() { return &user_.p; }
    static int setbuf(socket* so, int size) {
        sockopt o = {SOPT_SET, SOL_SOCKET, SO_SNDBUF, &size, sizeof size, nullptr};
        return sosetopt(so, &o);
    }

    int sock(int type) {
        int32_t a[3] = {AF_FAKE, type, 0};
        EXPECT_EQ(sysent[kSysSocket].sy_call(p(), a), 0);
        return p()->p_retval[0];
    }
    socket* so(int fd) { return static_cast<socket*>(fd_getfile(p()->p_fd, static_cast<uint32_t>(fd))->f_data); }
    int sys_close(int fd) {
        close_args a{static_cast<uint32_t>(fd)};
        return close(p(), &a);
    }
    int change(int fd, int16_t filter, uint16_t flags) {
        struct kevent c = {static_cast<uint32_t>(fd), filter, flags, 0, 0, 0};
        timespec zero = {0, 0};
        kevent_args a = {static_cast<uint32_t>(kq_), &c, 1, nullptr, 0, &zero};
        return kevent(p(), &a);
    }
    std::vector<struct kevent> collect() {
        std::vector<struct kevent> out(8);
        timespec zero = {0, 0};
        kevent_args a = {static_cast<uint32_t>(kq_), nullptr, 0, out.data(), 8, &zero};
        EXPECT_EQ(kevent(p(), &a), 0);
        out.resize(static_cast<size_t>(p()->p_retval[0]));
        return out;
    }
    // The one event reported, or data -1 when none is.
    struct kevent one() {
        auto evs = collect();
        EXPECT_LE(evs.size(), 1u);
        struct kevent none = {0, 0, 0, 0, -1, 0};
        return evs.empty() ? none : evs[0];
    }

    host::User user_{100};
    int kq_ = -1;
    int32_t files_ = 0, temp_ = 0;
    uint32_t knotes_ = 0;
};

TEST_F(SocketFilters, ReadEntryCountsBytesAndReportsEndOfFileWithWhatIsLeft) {
    int fd = sock(SOCK_STREAM);
    socket* s = so(fd);
    ASSERT_EQ(change(fd, EVFILT_READ, EV_ADD), 0);
    EXPECT_TRUE(s->so_rcv.sb_flags & SB_KNOTE);
    EXPECT_EQ(one().data, -1);
    host::deliver(s, "hello");
    auto ev = one();
    EXPECT_EQ(ev.data, 5);
    EXPECT_FALSE(ev.flags & EV_EOF);
    host::deliver(s, "!!!");
    EXPECT_EQ(one().data, 8);
    socantrcvmore(s);
    ev = one();
    EXPECT_EQ(ev.data, 8);
    EXPECT_TRUE(ev.flags & EV_EOF);
    sbflush(&s->so_rcv);
    ev = one();  // end of file stays reported once drained
    EXPECT_EQ(ev.data, 0);
    EXPECT_TRUE(ev.flags & EV_EOF);
    EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(SocketFilters, ListenerReportsCompletedConnectionsOnly) {
    int fd = sock(SOCK_STREAM);
    socket* l = so(fd);
    ASSERT_EQ(solisten(l, 5, p()), 0);
    ASSERT_EQ(change(fd, EVFILT_READ, EV_ADD), 0);
    socket* half = sonewconn(l, 0);
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(one().data, -1) << "an incomplete connection is not ready";
    for (int n = 1; n <= 2; n++) {
        socket* c = sonewconn(l, 0);
        soisconnected(c);
        EXPECT_EQ(one().data, n);
    }
    accept_args a = {static_cast<uint32_t>(fd), nullptr, nullptr};
    ASSERT_EQ(accept(p(), &a), 0);
    int afd = p()->p_retval[0];
    EXPECT_EQ(one().data, 1);
    EXPECT_EQ(sys_close(afd), 0);
    EXPECT_EQ(sys_close(fd), 0);  // aborts what is still queued
}

TEST_F(SocketFilters, WriteEntryReportsRoomAboveTheLowWaterMarkOnceConnected) {
    int dfd = sock(SOCK_DGRAM), sfd = sock(SOCK_STREAM);
    socket* s = so(sfd);
    ASSERT_EQ(change(dfd, EVFILT_WRITE, EV_ADD), 0);
    EXPECT_EQ(one().data, 4096) << "a datagram socket needs no connection";
    ASSERT_EQ(change(dfd, EVFILT_WRITE, EV_DELETE), 0);

    ASSERT_EQ(change(sfd, EVFILT_WRITE, EV_ADD), 0);
    EXPECT_TRUE(s->so_snd.sb_flags & SB_KNOTE);
    EXPECT_EQ(one().data, -1) << "an unconnected stream";
    soisconnected(s);
    EXPECT_EQ(one().data, 4096);
    // Fill the send buffer to leave less room than the low-water mark (2048).
    std::string bulk(3000, 'x');
    for (size_t off = 0; off < bulk.size(); off += MLEN) {
        mbuf* m = m_get(M_DONTWAIT, MT_DATA);
        m->m_len = static_cast<int32_t>(std::min<size_t>(MLEN, bulk.size() - off));
        sbappend(&s->so_snd, m);
    }
    sowwakeup(s);
    EXPECT_EQ(one().data, -1) << "room below the low-water mark";
    sbdrop(&s->so_snd, 2000);
    sowwakeup(s);
    auto ev = one();
    EXPECT_EQ(ev.data, sbspace(&s->so_snd));
    EXPECT_GE(ev.data, 2048);
    socantsendmore(s);
    ev = one();
    EXPECT_TRUE(ev.flags & EV_EOF);
    EXPECT_EQ(sys_close(sfd), 0);
    EXPECT_EQ(sys_close(dfd), 0);
}

TEST_F(SocketFilters, EntriesLeaveTheBuffersOnDeleteAndClose) {
    int fd = sock(SOCK_STREAM), other = sock(SOCK_STREAM);
    socket* s = so(fd);
    ASSERT_EQ(change(fd, EVFILT_READ, EV_ADD), 0);
    ASSERT_EQ(change(fd, EVFILT_WRITE, EV_ADD), 0);
    ASSERT_EQ(change(other, EVFILT_READ, EV_ADD), 0);
    ASSERT_EQ(change(fd, EVFILT_WRITE, EV_DELETE), 0);
    EXPECT_FALSE(s->so_snd.sb_flags & SB_KNOTE);
    EXPECT_EQ(s->so_snd.sb_sel.sel_note, nullptr);
    EXPECT_TRUE(s->so_rcv.sb_flags & SB_KNOTE);
    uint32_t before = knotes_in_use();
    EXPECT_EQ(sys_close(fd), 0);
    EXPECT_EQ(knotes_in_use(), before - 1);
    host::deliver(so(other), "x");  // the surviving entry still works
    EXPECT_EQ(one().data, 1);
    EXPECT_EQ(sys_close(other), 0);
}

// A kqueue writer short of its account's send storage is told once per return of storage, by
// whichever account gives it back, and still short it waits for the next time: its filter puts
// it back on the list of those waiting, which the wake-up must not take again in the same round
// (it spun there for ever at the soft clock). The upcall counts the wake-ups of a round; past
// 50 it gives the account room, which ends even a spinning round.
TEST_F(SocketFilters, AKqueueWriterShortOfItsAccountIsWokenOncePerReturnOfStorage) {
    user_.lim.pl_rlimit[RLIMIT_SBSIZE].rlim_cur = 64 * 1024;
    host::User root(0);
    sockaddr peer = {sizeof(sockaddr), AF_FAKE, {'w'}};
    // Connects s and writes up to `blocks` blocks; the error that stopped it.
    auto writer = [&](socket* s, proc* by, int blocks) {
        EXPECT_EQ(soconnect(s, &peer, by), 0);
        s->so_state |= SS_NBIO;
        EXPECT_EQ(setbuf(s, 900000), 0);
        char block[2048] = {};
        int error = 0;
        for (int i = 0; i < blocks && error == 0; i++) {
            host::KUio u(block, sizeof block, UIO_WRITE);
            error = sosend(s, nullptr, &u.u, nullptr, nullptr, 0, by);
        }
        return error;
    };
    int full_fd = sock(SOCK_STREAM), kq_fd = sock(SOCK_STREAM);
    socket* full = so(full_fd);
    socket* w = so(kq_fd);
    ASSERT_EQ(writer(full, p(), 1000), EWOULDBLOCK) << "its account's send storage is spent";
    socket* other = nullptr;
    ASSERT_EQ(socreate(AF_FAKE, &other, SOCK_STREAM, 0, &root.p), 0);
    ASSERT_EQ(writer(other, &root.p, 4), 0);
    ASSERT_EQ(soconnect(w, &peer, p()), 0);
    ASSERT_EQ(change(kq_fd, EVFILT_WRITE, EV_ADD), 0);
    EXPECT_EQ(one().data, -1) << "its empty buffer is held back by its account";

    static int wakes;
    static socket* to_drain;
    wakes = 0;
    to_drain = full;
    w->so_upcall = [](socket*, void*, int) {
        if (++wakes == 50) sbflush(&to_drain->so_snd);
    };
    w->so_snd.sb_flags |= SB_UPCALL;
    auto give_back = [](socket* from) {
        {
            SplGuard g(splnet);
            sbflush(&from->so_snd);  // its peer took everything
        }
        const intrmask_t s = cpl;
        spl0();
        for (int i = 0; i < 2; i++) {
            SplGuard g(splclock);
            callout_tick();
        }
        splx(s);
    };
    give_back(other);  // another account's storage comes back
    EXPECT_EQ(wakes, 1) << "woken once in the round";
    EXPECT_EQ(one().data, -1) << "still short";
    give_back(full);  // its own account's
    EXPECT_EQ(wakes, 2) << "and woken again the next time";
    EXPECT_GE(one().data, w->so_snd.sb_lowat);
    w->so_snd.sb_flags &= ~SB_UPCALL;
    EXPECT_EQ(soclose(other), 0);
    for (int fd : {kq_fd, full_fd}) EXPECT_EQ(sys_close(fd), 0);
}

}  // namespace
}  // namespace rk
