// The socket system calls over the fake protocol, with a real descriptor table: descriptors
// made and withdrawn, address and control copy-in, accept and its queue, the name calls,
// sending and receiving with their old forms, the iovec limit, and the socket file
// operations. Leak-checked: sockets, mbufs, names, files and descriptor tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_proto.h"
#include "host.h"
#include "ipc/socket/uipc_syscalls.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/filio.h"
#include "kern/sig/signalvar.h"
#include "kern/syscall/sysent.h"
#include "vfs/syscalls/stat.h"

namespace rk {

namespace host {
extern int (*copy_hook)(const void* from, void* to, size_t len, bool out);
}

namespace {

using host::AF_FAKE;
using host::Fake;

constexpr int kSysSocket = 97;

class SockCalls : public host::SocketTest {
protected:
    void SetUp() override {
        host::SocketTest::SetUp();
        saved_ = Fake::usrreqs;
        files_ = M_FILE->ks_inuse;
        tables_ = M_FILEDESC->ks_inuse;
        iovs_ = M_IOV->ks_inuse;
        user_.p.p_fd = fdinit(&user_.p);
        user_.lim.pl_rlimit[RLIMIT_NOFILE] = {64, 64};
    }
    void TearDown() override {
        fdfree(&user_.p);
        Fake::usrreqs = saved_;
        host::copy_hook = nullptr;
        EXPECT_EQ(M_FILE->ks_inuse, files_);
        EXPECT_EQ(M_FILEDESC->ks_inuse, tables_);
        EXPECT_EQ(M_IOV->ks_inuse, iovs_);
        host::SocketTest::TearDown();
    }
    proc* p() { return &user_.p; }
    int ret() const { return user_.p.p_retval[0]; }

    // A new socket descriptor, or -1 with the error in err_.
    int sock(int type, int domain = AF_FAKE) {
        int32_t a[3] = {domain, type, 0};
        err_ = sysent[kSysSocket].sy_call(p(), a);
        return err_ == 0 ? ret() : -1;
    }
    socket* so(int fd) { return static_cast<socket*>(fd_getfile(p()->p_fd, static_cast<uint32_t>(fd))->f_data); }
    int sys_close(int fd) {
        close_args a{static_cast<uint32_t>(fd)};
        return close(p(), &a);
    }
    int listener(int backlog = 5) {
        int fd = sock(SOCK_STREAM);
        listen_args a{static_cast<uint32_t>(fd), backlog};
        EXPECT_EQ(listen(p(), &a), 0);
        return fd;
    }
    // A connection completed on the listener's queue.
    socket* completed(int lfd) {
        socket* c = sonewconn(so(lfd), 0);
        soisconnected(c);
        return c;
    }
    int open_files() const { return nfiles; }

    host::User user_{100};
    pr_usrreqs saved_;
    int32_t files_, tables_, iovs_;
    int err_ = 0;
};

// A fake-family address of n bytes, its data bytes 'a', 'b', ...
std::vector<uint8_t> addr(size_t n) {
    std::vector<uint8_t> a(n);
    for (size_t i = 2; i < n; i++) a[i] = static_cast<uint8_t>('a' + i - 2);
    if (n > 0) a[0] = static_cast<uint8_t>(n);
    if (n > 1) a[1] = AF_FAKE;
    return a;
}

// The address the fake accept and name requests hand out: 16 bytes.
int give_addr(socket*, sockaddr** nam) {
    *nam = static_cast<sockaddr*>(malloc(sizeof(sockaddr), M_SONAME, M_WAITOK | M_ZERO));
    **nam = {sizeof(sockaddr), AF_FAKE, {'p', 'e', 'e', 'r'}};
    return 0;
}

TEST_F(SockCalls, SocketMakesASocketFileAndAFailureLeavesNoDescriptor) {
    int files = open_files();
    int fd = sock(SOCK_STREAM);
    ASSERT_EQ(fd, 0);
    file* fp = fd_getfile(p()->p_fd, 0);
    EXPECT_EQ(fp->f_type, DTYPE_SOCKET);
    EXPECT_EQ(fp->f_flag, FREAD | FWRITE);
    EXPECT_EQ(fp->f_ops, &socketops);
    EXPECT_EQ(so(fd)->so_type, SOCK_STREAM);
    EXPECT_EQ(sock(SOCK_RAW), -1);
    EXPECT_EQ(err_, EPROTONOSUPPORT);
    EXPECT_EQ(sock(SOCK_STREAM, 99), -1);
    EXPECT_EQ(err_, EPROTONOSUPPORT);
    Fake::attach_error = ENOBUFS;
    EXPECT_EQ(sock(SOCK_DGRAM), -1);
    EXPECT_EQ(err_, ENOBUFS);
    EXPECT_EQ(fd_getfile(p()->p_fd, 1), nullptr) << "the failed calls' descriptor is withdrawn";
    EXPECT_EQ(open_files(), files + 1);
    EXPECT_EQ(sys_close(fd), 0);
    EXPECT_EQ(open_files(), files);
}

// Every call that takes a socket descriptor: EBADF for none, ENOTSOCK for another file.
TEST_F(SockCalls, DescriptorErrorsOfEveryCall) {
    file* fp;
    int nonsock;
    ASSERT_EQ(falloc(p(), &fp, &nonsock), 0);
    fp->f_type = DTYPE_PIPE;
    int32_t len = 16;
    char buf[16];
    for (uint32_t fd : {static_cast<uint32_t>(nonsock), 7u, 0xffffffffu}) {
        int want = fd == static_cast<uint32_t>(nonsock) ? ENOTSOCK : EBADF;
        bind_args b{fd, buf, 16};
        listen_args l{fd, 1};
        connect_args c{fd, buf, 16};
        accept_args ac{fd, nullptr, nullptr};
        shutdown_args sh{fd, 2};
        getsockname_args gn{fd, buf, &len};
        setsockopt_args so{fd, SOL_SOCKET, SO_DEBUG, nullptr, 0};
        sendto_args st{fd, buf, 1, 0, nullptr, 0};
        recvfrom_args rf{fd, buf, 1, 0, nullptr, nullptr};
        EXPECT_EQ(bind(p(), &b), want) << fd;
        EXPECT_EQ(listen(p(), &l), want) << fd;
        EXPECT_EQ(connect(p(), &c), want) << fd;
        EXPECT_EQ(accept(p(), &ac), want) << fd;
        EXPECT_EQ(shutdown(p(), &sh), want) << fd;
        EXPECT_EQ(getsockname(p(), &gn), want) << fd;
        EXPECT_EQ(setsockopt(p(), &so), want) << fd;
        EXPECT_EQ(sendto(p(), &st), want) << fd;
        EXPECT_EQ(recvfrom(p(), &rf), want) << fd;
    }
    EXPECT_EQ(fp->f_count, 1) << "no call kept a hold";
    EXPECT_EQ(sys_close(nonsock), 0);
}

TEST_F(SockCalls, AddressCopyIn) {
    struct Case {
        uint32_t len;
        uint8_t b0, b1;  // the first two bytes as given
        int error;
        uint8_t len_out, family_out;
    };
    const Case cases[] = {
        {16, 16, AF_FAKE, 0, 16, AF_FAKE},
        {16, AF_FAKE, 0, 0, 16, AF_FAKE},  // old form: a 16-bit family
        {16, 46, 0, 0, 16, 0},             // past the old families: left alone
        {255, 0, AF_FAKE, 0, 255, AF_FAKE},
        {256, 0, AF_FAKE, ENAMETOOLONG, 0, 0},
        {0xffffffff, 0, AF_FAKE, ENAMETOOLONG, 0, 0},  // a negative length
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> a = addr(256);
        a[0] = c.b0;
        a[1] = c.b1;
        sockaddr* sa = nullptr;
        ASSERT_EQ(getsockaddr(&sa, a.data(), c.len), c.error) << c.len;
        if (sa == nullptr) continue;
        EXPECT_EQ(sa->sa_len, c.len_out);
        EXPECT_EQ(sa->sa_family, c.family_out);
        EXPECT_EQ(sa->sa_data[0], 'a');
        free(sa, M_SONAME);
    }
    std::vector<uint8_t> a = addr(256);
    mbuf* m = nullptr;
    EXPECT_EQ(sockargs(&m, a.data(), MLEN + 1, MT_SONAME), EINVAL);
    EXPECT_EQ(sockargs(&m, a.data(), 0xffffffff, MT_CONTROL), EINVAL);
    ASSERT_EQ(sockargs(&m, a.data(), MLEN, MT_CONTROL), 0);
    EXPECT_EQ(m->m_len, MLEN);
    EXPECT_EQ(m->m_type, MT_CONTROL);
    m_freem(m);
}

TEST_F(SockCalls, AcceptErrorsAndTheQueue) {
    int fd = sock(SOCK_STREAM);
    accept_args a{static_cast<uint32_t>(fd), nullptr, nullptr};
    EXPECT_EQ(accept(p(), &a), EINVAL) << "not listening";
    int lfd = listener();
    a.s = static_cast<uint32_t>(lfd);
    so(lfd)->so_state |= SS_NBIO;
    EXPECT_EQ(accept(p(), &a), EWOULDBLOCK);
    int32_t bad = -1;
    char name[16];
    accept_args neg{static_cast<uint32_t>(lfd), name, &bad};
    EXPECT_EQ(accept(p(), &neg), EINVAL) << "a negative name length";
    // A pending error is handed over once.
    so(lfd)->so_state &= ~SS_NBIO;
    so(lfd)->so_error = ECONNRESET;
    EXPECT_EQ(accept(p(), &a), ECONNRESET);
    EXPECT_EQ(so(lfd)->so_error, 0);
    // Without a free descriptor the connection stays first on the queue.
    socket* c = completed(lfd);
    user_.lim.pl_rlimit[RLIMIT_NOFILE] = {2, 2};
    EXPECT_EQ(accept(p(), &a), EMFILE);
    EXPECT_EQ(so(lfd)->so_comp.first(), c);
    EXPECT_EQ(so(lfd)->so_qlen, 1);
    user_.lim.pl_rlimit[RLIMIT_NOFILE] = {64, 64};
    EXPECT_EQ(sys_close(fd), 0);
    ASSERT_EQ(accept(p(), &a), 0);
    int nfd = ret();
    EXPECT_EQ(so(nfd), c);
    EXPECT_EQ(c->so_head, nullptr);
    EXPECT_FALSE(c->so_state & (SS_COMP | SS_NOFDREF));
    // Nothing will come once the listener can receive no more.
    socantrcvmore(so(lfd));
    EXPECT_EQ(accept(p(), &a), ECONNABORTED);
    EXPECT_EQ(sys_close(nfd), 0);
    EXPECT_EQ(sys_close(lfd), 0);
}

TEST_F(SockCalls, AcceptCopiesTheAddressInTheRoomGiven) {
    Fake::usrreqs.pru_accept = give_addr;
    int lfd = listener();
    accept_args a{static_cast<uint32_t>(lfd), nullptr, nullptr};
    struct Case {
        int32_t room;
        bool old;
        int32_t len_out;
    };
    for (Case c : {Case{4, false, 4}, Case{64, false, 16}, Case{0, false, 0}, Case{16, true, 16}}) {
        (void)completed(lfd);
        uint8_t name[64];
        memset(name, 0xee, sizeof name);
        int32_t len = c.room;
        a.name = name;
        a.anamelen = &len;
        oaccept_args oa{a.s, a.name, a.anamelen};
        ASSERT_EQ(c.old ? oaccept(p(), &oa) : accept(p(), &a), 0);
        EXPECT_EQ(len, c.len_out) << c.room;
        if (c.old) {
            EXPECT_EQ(name[0], AF_FAKE);
            EXPECT_EQ(name[1], 0);
        } else if (c.len_out > 0) {
            EXPECT_EQ(name[0], 16);
            EXPECT_EQ(name[1], AF_FAKE);
        }
        EXPECT_EQ(name[c.len_out], 0xee) << "nothing past the room";
        EXPECT_EQ(sys_close(ret()), 0);
    }
    // A failed copy-out withdraws the new descriptor and closes its socket.
    (void)completed(lfd);
    int sockets = numopensockets;
    int32_t len = 16;
    a.name = reinterpret_cast<void*>(8);
    a.anamelen = &len;
    host::copy_hook = [](const void*, void* to, size_t, bool out) {
        return out && to == reinterpret_cast<void*>(8) ? EFAULT : 0;
    };
    EXPECT_EQ(accept(p(), &a), EFAULT);
    host::copy_hook = nullptr;
    EXPECT_EQ(numopensockets, sockets - 1);
    EXPECT_EQ(fd_getfile(p()->p_fd, 1), nullptr);
    EXPECT_EQ(sys_close(lfd), 0);
}

TEST_F(SockCalls, NameCalls) {
    Fake::usrreqs.pru_sockaddr = give_addr;
    Fake::usrreqs.pru_peeraddr = give_addr;
    int fd = sock(SOCK_DGRAM);
    uint8_t name[32];
    int32_t len = 8;
    getpeername_args peer{static_cast<uint32_t>(fd), name, &len};
    EXPECT_EQ(getpeername(p(), &peer), ENOTCONN);
    getsockname_args a{static_cast<uint32_t>(fd), name, &len};
    ASSERT_EQ(getsockname(p(), &a), 0);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(name[0], 16);
    len = 32;
    ogetsockname_args old{static_cast<uint32_t>(fd), name, &len};
    ASSERT_EQ(ogetsockname(p(), &old), 0);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(name[0], AF_FAKE);
    EXPECT_EQ(name[1], 0);
    len = -1;
    EXPECT_EQ(getsockname(p(), &a), EINVAL);
    so(fd)->so_state |= SS_ISCONNECTED;
    len = 32;
    ASSERT_EQ(getpeername(p(), &peer), 0);
    EXPECT_EQ(len, 16);
    // A protocol with no address to give: length 0.
    Fake::usrreqs.pru_sockaddr = [](socket*, sockaddr** nam) {
        *nam = nullptr;
        return 0;
    };
    ASSERT_EQ(getsockname(p(), &a), 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(SockCalls, ConnectStates) {
    // A protocol that only starts the connection.
    Fake::usrreqs.pru_connect = [](socket* so, sockaddr*, proc*) {
        soisconnecting(so);
        return 0;
    };
    int fd = sock(SOCK_STREAM);
    sockaddr to = {sizeof(sockaddr), AF_FAKE, {}};
    connect_args c{static_cast<uint32_t>(fd), &to, sizeof to};
    so(fd)->so_state |= SS_NBIO;
    EXPECT_EQ(connect(p(), &c), EINPROGRESS);
    EXPECT_EQ(connect(p(), &c), EALREADY);
    // A refusal reported while connecting is the call's result, and clears the state.
    so(fd)->so_state &= ~SS_NBIO;
    Fake::usrreqs.pru_connect = [](socket* so, sockaddr*, proc*) {
        so->so_error = ECONNREFUSED;
        return 0;
    };
    so(fd)->so_state &= ~SS_ISCONNECTING;
    EXPECT_EQ(connect(p(), &c), ECONNREFUSED);
    EXPECT_EQ(so(fd)->so_error, 0);
    c.namelen = 256;
    EXPECT_EQ(connect(p(), &c), ENAMETOOLONG);
    Fake::usrreqs = saved_;
    c.namelen = sizeof to;
    ASSERT_EQ(connect(p(), &c), 0);
    EXPECT_EQ(connect(p(), &c), EISCONN);
    EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(SockCalls, SocketpairConnectsBothOrUndoesEverything) {
    int32_t sv[2] = {-1, -1};
    socketpair_args a{AF_FAKE, SOCK_DGRAM, 0, sv};
    int sockets = numopensockets, files = open_files();
    EXPECT_EQ(socketpair(p(), &a), EOPNOTSUPP) << "the fake protocol cannot join two sockets";
    EXPECT_EQ(numopensockets, sockets);
    EXPECT_EQ(open_files(), files);
    static std::vector<std::pair<socket*, socket*>> joins;
    joins.clear();
    Fake::usrreqs.pru_connect2 = [](socket* a, socket* b) {
        joins.push_back({a, b});
        return 0;
    };
    host::copy_hook = [](const void*, void*, size_t len, bool out) { return out && len == 8 ? EFAULT : 0; };
    EXPECT_EQ(socketpair(p(), &a), EFAULT);
    host::copy_hook = nullptr;
    EXPECT_EQ(numopensockets, sockets);
    EXPECT_EQ(open_files(), files);
    for (int16_t type : {SOCK_DGRAM, SOCK_STREAM}) {
        joins.clear();
        a.type = type;
        ASSERT_EQ(socketpair(p(), &a), 0);
        socket *s0 = so(sv[0]), *s1 = so(sv[1]);
        ASSERT_GE(joins.size(), 1u);
        EXPECT_EQ(joins[0], std::make_pair(s0, s1));
        EXPECT_EQ(joins.size(), type == SOCK_DGRAM ? 2u : 1u);
        if (type == SOCK_DGRAM) EXPECT_EQ(joins[1], std::make_pair(s1, s0));
        EXPECT_EQ(sys_close(sv[0]), 0);
        EXPECT_EQ(sys_close(sv[1]), 0);
    }
}

TEST_F(SockCalls, SocketOptions) {
    int fd = sock(SOCK_DGRAM);
    int32_t on = 1;
    setsockopt_args s{static_cast<uint32_t>(fd), SOL_SOCKET, SO_DEBUG, nullptr, 4};
    EXPECT_EQ(setsockopt(p(), &s), EFAULT);
    s.val = &on;
    s.valsize = -1;
    EXPECT_EQ(setsockopt(p(), &s), EINVAL);
    s.valsize = 4;
    ASSERT_EQ(setsockopt(p(), &s), 0);
    EXPECT_TRUE(so(fd)->so_options & SO_DEBUG);
    int32_t val[2] = {0, 0}, size = 8;
    getsockopt_args g{static_cast<uint32_t>(fd), SOL_SOCKET, SO_TYPE, val, &size};
    ASSERT_EQ(getsockopt(p(), &g), 0);
    EXPECT_EQ(val[0], SOCK_DGRAM);
    EXPECT_EQ(size, 4) << "the size written back";
    size = -1;
    EXPECT_EQ(getsockopt(p(), &g), EINVAL);
    g.val = nullptr;
    ASSERT_EQ(getsockopt(p(), &g), 0) << "no value: size 0, nothing read or written";
    EXPECT_EQ(size, -1);
    EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(SockCalls, IovecLimitAndLengths) {
    int fd = sock(SOCK_DGRAM);
    sockaddr to = {sizeof(sockaddr), AF_FAKE, {}};
    std::vector<iovec> iov(1024);
    char byte = 'x';
    for (iovec& v : iov) v = {&byte, 1};
    msghdr m = {&to, sizeof to, iov.data(), 1024, nullptr, 0, 0};
    sendmsg_args a{static_cast<uint32_t>(fd), &m, 0};
    struct Case {
        uint32_t count;
        int error;
    };
    for (Case c : {Case{1024, EMSGSIZE}, Case{0xffffffff, EMSGSIZE}, Case{1023, 0}, Case{7, 0}, Case{0, 0}}) {
        m.msg_iovlen = c.count;
        EXPECT_EQ(sendmsg(p(), &a), c.error) << c.count;
        if (c.error == 0) EXPECT_EQ(ret(), static_cast<int>(c.count));
    }
    // Lengths whose total passes the largest int.
    iov[0].iov_len = 0x7fffffff;
    m.msg_iovlen = 2;
    EXPECT_EQ(sendmsg(p(), &a), EINVAL);
    sendto_args st{static_cast<uint32_t>(fd), &byte, 0x80000000u, 0, &to, sizeof to};
    EXPECT_EQ(sendto(p(), &st), EINVAL);
    EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(SockCalls, RecvfromCutsTheAddressToTheRoomGiven) {
    int fd = sock(SOCK_DGRAM);
    struct Case {
        int32_t fromlen;
        bool old;
        int32_t stored;
    };
    for (Case c : {Case{4, false, 4}, Case{32, false, 16}, Case{-5, false, 0}, Case{16, true, 16}}) {
        host::deliver_dgram(so(fd), "hello");
        char buf[3];
        uint8_t from[32];
        memset(from, 0xee, sizeof from);
        int32_t fromlen = c.fromlen;
        recvfrom_args a{static_cast<uint32_t>(fd), buf, sizeof buf, 0, from, &fromlen};
        orecvfrom_args oa{static_cast<uint32_t>(fd), buf, sizeof buf, 0, from, &fromlen};
        ASSERT_EQ(c.old ? orecvfrom(p(), &oa) : recvfrom(p(), &a), 0);
        EXPECT_EQ(ret(), 3) << "the datagram is cut to the buffer";
        EXPECT_EQ(std::string(buf, 3), "hel");
        EXPECT_EQ(fromlen, c.stored) << c.fromlen;
        EXPECT_EQ(from[0], c.stored == 0 ? 0xee : c.old ? AF_FAKE : 16);
        if (c.stored > 0) EXPECT_EQ(from[c.stored], 0xee);
    }
    EXPECT_EQ(so(fd)->so_rcv.sb_cc, 0u);
    EXPECT_EQ(sys_close(fd), 0);
}

// Control messages out: cut to the room given with MSG_CTRUNC; the old form passes only
// rights, without their header.
TEST_F(SockCalls, ReceivedControlMessages) {
    int fd = sock(SOCK_DGRAM);
    int32_t word = 0x11223344;
    struct Case {
        int type;
        bool old;
        uint32_t room;
        uint32_t len_out;
        bool cut;
    };
    const Case cases[] = {
        {SCM_RIGHTS, false, 64, 16, false}, {SCM_RIGHTS, false, 10, 10, true},
        {SCM_RIGHTS, true, 64, 4, false},   {2, true, 64, 0, false},
    };
    for (const Case& c : cases) {
        host::deliver_dgram(so(fd), "d", sbcreatecontrol(&word, 4, c.type, SOL_SOCKET));
        char buf[4], ctl[64];
        iovec iov = {buf, sizeof buf};
        int32_t got = 0;
        if (c.old) {
            omsghdr om = {nullptr, 0, &iov, 1, ctl, static_cast<int32_t>(c.room)};
            orecvmsg_args a{static_cast<uint32_t>(fd), &om, 0};
            ASSERT_EQ(orecvmsg(p(), &a), 0);
            got = om.msg_accrightslen;
            if (got == 4) EXPECT_EQ(memcmp(ctl, &word, 4), 0);
        } else {
            msghdr m = {nullptr, 0, &iov, 1, ctl, c.room, 0};
            recvmsg_args a{static_cast<uint32_t>(fd), &m, MSG_COMPAT};
            ASSERT_EQ(recvmsg(p(), &a), 0);
            got = static_cast<int32_t>(m.msg_controllen);
            EXPECT_EQ((m.msg_flags & MSG_CTRUNC) != 0, c.cut);
            EXPECT_EQ(m.msg_iov, &iov) << "the user's iovec pointer goes back";
            EXPECT_EQ(reinterpret_cast<cmsghdr*>(ctl)->cmsg_len, 16u);
        }
        EXPECT_EQ(got, static_cast<int32_t>(c.len_out)) << c.type << c.old << c.room;
        EXPECT_EQ(ret(), 1);
    }
    EXPECT_EQ(sys_close(fd), 0);
}

// Control messages in: too short for a header is refused; old rights get a header.
TEST_F(SockCalls, SentControlMessages) {
    static std::vector<std::string> seen;
    seen.clear();
    Fake::usrreqs.pru_send = [](socket*, int, mbuf* m, sockaddr*, mbuf* control, proc*) {
        std::string s(static_cast<size_t>(m_length(control)), '\0');
        m_copydata(control, 0, static_cast<int>(s.size()), s.data());
        seen.push_back(s);
        m_freem(control);
        m_freem(m);
        return 0;
    };
    int fd = sock(SOCK_DGRAM);
    sockaddr to = {sizeof(sockaddr), AF_FAKE, {}};
    char byte = 'x';
    iovec iov = {&byte, 1};
    int32_t rights[2] = {5, 6};
    cmsghdr cm = {12, SOL_SOCKET, SCM_RIGHTS};
    msghdr m = {&to, sizeof to, &iov, 1, &cm, 11, 0};
    sendmsg_args a{static_cast<uint32_t>(fd), &m, 0};
    EXPECT_EQ(sendmsg(p(), &a), EINVAL);
    m.msg_controllen = 12;
    ASSERT_EQ(sendmsg(p(), &a), 0);
    omsghdr om = {&to, sizeof to, &iov, 1, rights, sizeof rights};
    osendmsg_args oa{static_cast<uint32_t>(fd), &om, 0};
    ASSERT_EQ(osendmsg(p(), &oa), 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].size(), 12u);
    ASSERT_EQ(seen[1].size(), 20u);
    cmsghdr got;
    memcpy(&got, seen[1].data(), sizeof got);
    EXPECT_EQ(got.cmsg_len, 20u);
    EXPECT_EQ(got.cmsg_level, SOL_SOCKET);
    EXPECT_EQ(got.cmsg_type, SCM_RIGHTS);
    EXPECT_EQ(memcmp(seen[1].data() + 12, rights, sizeof rights), 0);
    EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(SockCalls, SendAfterShutdownIsEpipeWithSigpipe) {
    int fd = sock(SOCK_DGRAM);
    shutdown_args sh{static_cast<uint32_t>(fd), 1};
    ASSERT_EQ(shutdown(p(), &sh), 0);
    sockaddr to = {sizeof(sockaddr), AF_FAKE, {}};
    char byte = 'x';
    sendto_args st{static_cast<uint32_t>(fd), &byte, 1, 0, &to, sizeof to};
    EXPECT_FALSE(sigismember(&p()->p_siglist, SIGPIPE));
    EXPECT_EQ(sendto(p(), &st), EPIPE);
    EXPECT_TRUE(sigismember(&p()->p_siglist, SIGPIPE));
    sigdelset(&p()->p_siglist, SIGPIPE);
    EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(SockCalls, FileOperations) {
    int fd = sock(SOCK_STREAM);
    file* fp = fd_getfile(p()->p_fd, static_cast<uint32_t>(fd));
    socket* s = so(fd);
    host::deliver(s, "abcde");
    int n = -1;
    ASSERT_EQ(fo_ioctl(fp, FIONREAD, reinterpret_cast<caddr_t>(&n), p()), 0);
    EXPECT_EQ(n, 5);
    n = 1;
    ASSERT_EQ(fo_ioctl(fp, FIONBIO, reinterpret_cast<caddr_t>(&n), p()), 0);
    EXPECT_TRUE(s->so_state & SS_NBIO);
    n = 0;
    ASSERT_EQ(fo_ioctl(fp, FIONBIO, reinterpret_cast<caddr_t>(&n), p()), 0);
    EXPECT_FALSE(s->so_state & SS_NBIO);
    n = 1;
    ASSERT_EQ(fo_ioctl(fp, FIOASYNC, reinterpret_cast<caddr_t>(&n), p()), 0);
    EXPECT_TRUE((s->so_state & SS_ASYNC) && (s->so_rcv.sb_flags & SB_ASYNC) && (s->so_snd.sb_flags & SB_ASYNC));
    s->so_state |= SS_RCVATMARK;
    ASSERT_EQ(fo_ioctl(fp, SIOCATMARK, reinterpret_cast<caddr_t>(&n), p()), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(fo_ioctl(fp, 0x8030720a, reinterpret_cast<caddr_t>(&n), p()), EINVAL) << "a route ioctl";
    char ifr[32] = "nosuch0";
    EXPECT_EQ(fo_ioctl(fp, 0xc0206911, ifr, p()), ENXIO) << "an interface ioctl";
    EXPECT_EQ(fo_ioctl(fp, 0x20007400, reinterpret_cast<caddr_t>(&n), p()), EOPNOTSUPP) << "to the protocol";
    char buf[8];
    host::KUio r(buf, sizeof buf, UIO_READ);
    ASSERT_EQ(fo_read(fp, &r.u, fp->f_cred, 0, p()), 0);
    EXPECT_EQ(r.u.uio_resid, 3);
    EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(SockCalls, StatModes) {
    struct Case {
        int16_t state;
        const char* data;
        uint16_t mode;
    };
    const Case cases[] = {
        {0, "", 0140666},
        {SS_CANTRCVMORE, "", 0140222},  // peer gone, buffer empty
        {SS_CANTRCVMORE, "xy", 0140666},
        {SS_CANTSENDMORE, "", 0140444},
        {SS_CANTRCVMORE | SS_CANTSENDMORE, "", 0140000},
    };
    for (const Case& c : cases) {
        int fd = sock(SOCK_STREAM);
        if (*c.data != '\0') host::deliver(so(fd), c.data);
        so(fd)->so_state |= c.state;
        struct stat sb;
        memset(&sb, 0xee, sizeof sb);
        fstat_args a{static_cast<uint32_t>(fd), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&sb))};
        ASSERT_EQ(fstat(p(), &a), 0);
        EXPECT_EQ(sb.st_mode, c.mode) << std::oct << c.mode;
        EXPECT_EQ(sb.st_size, static_cast<int64_t>(strlen(c.data)));
        EXPECT_EQ(sb.st_uid, 100);
        EXPECT_EQ(sb.st_blocks, 0);
        EXPECT_EQ(sys_close(fd), 0);
    }
}

}  // namespace
}  // namespace rk
