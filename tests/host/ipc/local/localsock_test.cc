// Local sockets through the socket layer, in processes with descriptor tables: stream pairs
// and their back-pressure, binding and connecting by path with every refusal, datagrams to
// paths, descriptors and credentials in control messages (with the receiver that has no room,
// the short credential message and the peek), the collector freeing a cycle of sockets in
// flight, and the pcb listing. Leak-checked: sockets, mbufs, pcbs, names, credentials,
// charges, open files and descriptors in flight.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_proto.h"
#include "host.h"
#include "ipc/local/unpcb.h"
#include "kern/af.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/sysctl/sysctl.h"
#include "memtree_fixture.h"
#include "vfs/syscalls/stat.h"
#include "vfs/vnode/vnode.h"
#include "proc_world.h"

SET_DECLARE(sysctl_set);

namespace rk {
extern domain localdomain;

namespace {

using host::KUio;

// A file that is not a socket, counting its closes.
int plain_close_count;
int plain_close(file*, proc*) {
    plain_close_count++;
    return 0;
}
int no_rw(file*, uio*, cred*, int, proc*) { return EOPNOTSUPP; }
int no_ioctl(file*, u_long, caddr_t, proc*) { return ENOTTY; }
int no_poll(file*, int, cred*, proc*) { return 0; }
int no_stat(file*, stat*, proc*) { return EOPNOTSUPP; }
const fileops plain_ops = {no_rw, no_rw, no_ioctl, no_poll, no_stat, plain_close};

// A process with a descriptor table, a user and an open-file limit.
struct Proc {
    host::User user;
    explicit Proc(int32_t uid, int nofile = 64) : user(uid) {
        user.pc.p_ruid = uid;
        user.pc.p_rgid = 20 + uid;
        user.cr->cr_groups[0] = 5;
        user.lim.pl_rlimit[RLIMIT_NOFILE] = {nofile, nofile};
        user.p.p_fd = fdinit(&user.p);
        user.p.p_fd->fd_cmask = 0;  // names any user may connect to: the node's mode is checked
    }
    ~Proc() { fdfree(&user.p); }
    proc* p() { return &user.p; }
    int add(socket* so) {
        file* fp;
        int fd;
        EXPECT_EQ(falloc(p(), &fp, &fd), 0);
        fp->f_type = DTYPE_SOCKET;
        fp->f_flag = FREAD | FWRITE;
        fp->f_data = so;
        fp->f_ops = &socketops;
        return fd;
    }
    int open_plain() {
        file* fp;
        int fd;
        EXPECT_EQ(falloc(p(), &fp, &fd), 0);
        fp->f_type = DTYPE_VNODE;
        fp->f_ops = &plain_ops;
        return fd;
    }
    socket* sock(int type) {
        socket* so = nullptr;
        EXPECT_EQ(socreate(AF_LOCAL, &so, type, 0, p()), 0);
        return so;
    }
    file* at(int fd) { return fd_getfile(p()->p_fd, static_cast<uint32_t>(fd)); }
    socket* so_at(int fd) { return static_cast<socket*>(at(fd)->f_data); }
    void close(int fd) {
        close_args a{static_cast<uint32_t>(fd)};
        EXPECT_EQ(rk::close(p(), &a), 0);
    }
};

// A local address for a path.
struct Addr {
    sockaddr_un un{};
    explicit Addr(const std::string& path) {
        un.sun_len = static_cast<uint8_t>(SUN_HDRLEN + path.size());
        un.sun_family = AF_LOCAL;
        memcpy(un.sun_path, path.data(), path.size());
    }
    sockaddr* sa() { return reinterpret_cast<sockaddr*>(&un); }
};

// Bound names stay in the file layer after their sockets close: each test takes fresh ones.
std::string fresh_path(const char* base) {
    static int n;
    return std::string("/tmp/") + base + "." + std::to_string(++n);
}

// A control mbuf of one message: header then the words given.
mbuf* control(int type, const std::vector<int32_t>& words, int level = SOL_SOCKET, int len = -1) {
    mbuf* m = m_get(M_WAIT, MT_CONTROL);
    auto* cm = mtod<cmsghdr*>(m);
    uint32_t n = sizeof(cmsghdr) + static_cast<uint32_t>(words.size() * sizeof(int32_t));
    cm->cmsg_len = len >= 0 ? static_cast<uint32_t>(len) : n;
    cm->cmsg_level = level;
    cm->cmsg_type = type;
    memcpy(cm + 1, words.data(), words.size() * sizeof(int32_t));
    m->m_len = static_cast<int32_t>(cm->cmsg_len);
    return m;
}

class LocalSock : public host::SocketTest {
protected:
    static void SetUpTestSuite() {
        host::SocketTest::SetUpTestSuite();
        static bool done;
        if (done) return;
        done = true;
        net_add_domain(&localdomain);
        sysctl_register_set(SET_BEGIN(sysctl_set), SET_LIMIT(sysctl_set));
    }
    void SetUp() override {
        host::SocketTest::SetUp();
        free(malloc(16, M_FILE, M_WAITOK), M_FILE);
        files_ = M_FILE->ks_inuse;
        nfiles_ = nfiles;
        pcbs_ = unp_count;
        plain_close_count = 0;
        a_ = std::make_unique<Proc>(100);
        b_ = std::make_unique<Proc>(200);
    }
    void TearDown() override {
        a_.reset();
        b_.reset();
        curproc = nullptr;
        EXPECT_EQ(unp_rights, 0);
        EXPECT_EQ(unp_count, pcbs_);
        EXPECT_EQ(M_FILE->ks_inuse, files_);
        EXPECT_EQ(nfiles, nfiles_);
        host::SocketTest::TearDown();
    }
    int send(socket* so, const std::string& bytes, proc* p, mbuf* ctl = nullptr, sockaddr* to = nullptr) {
        std::string copy = bytes;
        KUio k(copy.data(), copy.size(), UIO_WRITE);
        return sosend(so, to, &k.u, nullptr, ctl, 0, p);
    }
    struct Got {
        std::string text;
        int error;
        int flags;
    };
    // Receives as the process p would: passed descriptors land in its table.
    static Got recv(socket* so, size_t n, proc* p, int flags = 0, mbuf** ctl = nullptr, sockaddr** from = nullptr) {
        curproc = p;
        std::string buf(n, '\0');
        KUio k(buf.data(), n, UIO_READ);
        int error = soreceive(so, from, &k.u, nullptr, ctl, &flags);
        buf.resize(n - static_cast<size_t>(k.u.uio_resid));
        return {buf, error, flags};
    }
    // A connected pair, one end in each process (or both in a).
    std::pair<int, int> pair(int type, Proc& pa, Proc& pb) {
        socket* x = pa.sock(type);
        socket* y = pb.sock(type);
        EXPECT_EQ(soconnect2(x, y), 0);
        if (type == SOCK_DGRAM) EXPECT_EQ(soconnect2(y, x), 0);
        return {pa.add(x), pb.add(y)};
    }

    std::unique_ptr<Proc> a_, b_;
    int files_ = 0, nfiles_ = 0, pcbs_ = 0;
};

TEST_F(LocalSock, StreamWritesShrinkTheSendersRoomUntilThePeerReads) {
    auto [fa, fb] = pair(SOCK_STREAM, *a_, *b_);
    socket* sa = a_->so_at(fa);
    socket* sb = b_->so_at(fb);
    EXPECT_EQ(sa->so_snd.sb_hiwat, 8192u);
    EXPECT_EQ(sb->so_rcv.sb_hiwat, 8192u);
    int64_t charged = a_->user.charged();
    ASSERT_EQ(send(sa, std::string(8192, 'x'), a_->p()), 0);
    EXPECT_EQ(sb->so_rcv.sb_cc, 8192u);
    EXPECT_EQ(sa->so_snd.sb_hiwat, 0u);  // what the peer holds is charged to the writer
    EXPECT_EQ(a_->user.charged(), charged - 8192);
    sa->so_state |= SS_NBIO;
    EXPECT_EQ(send(sa, "y", a_->p()), EWOULDBLOCK);
    Got g = recv(sb, 5000, b_->p());
    EXPECT_EQ(g.text.size(), 5000u);
    EXPECT_EQ(sa->so_snd.sb_hiwat, 5000u);
    EXPECT_EQ(send(sa, "y", a_->p()), 0);
    EXPECT_EQ(recv(sb, 8192, b_->p()).text.size(), 3193u);
    EXPECT_EQ(sa->so_snd.sb_hiwat, 8192u);
    EXPECT_EQ(a_->user.charged(), charged);
    // The stat block size counts what the peer holds; the inode number is fixed, never 0.
    stat st{}, st2{};
    ASSERT_EQ(send(sa, "abc", a_->p()), 0);
    ASSERT_EQ(fo_stat(a_->at(fa), &st, a_->p()), 0);
    ASSERT_EQ(fo_stat(a_->at(fa), &st2, a_->p()), 0);
    EXPECT_EQ(st.st_blksize, sa->so_snd.sb_hiwat + 3);
    EXPECT_NE(st.st_ino, 0u);
    EXPECT_EQ(st.st_ino, st2.st_ino);
    // Shutting the writer down ends the reader's input after the data; writes then fail.
    ASSERT_EQ(soshutdown(sa, 1), 0);
    EXPECT_EQ(recv(sb, 10, b_->p()).text, "abc");
    EXPECT_EQ(recv(sb, 10, b_->p()).text, "");
    EXPECT_EQ(send(sa, "z", a_->p()), EPIPE);
}

TEST_F(LocalSock, BindListenConnectAcceptByPath) {
    std::string lpath = fresh_path("listen"), idle = fresh_path("idle"), file_path = fresh_path("file");
    static char bytes[4] = "abc";
    ASSERT_NE(memtree_add(file_path.c_str(), bytes, 3, 0, 0644), nullptr);
    socket* l = a_->sock(SOCK_STREAM);
    int fl = a_->add(l);
    EXPECT_EQ(solisten(l, 5, a_->p()), EINVAL);  // not bound
    Addr la(lpath);
    ASSERT_EQ(sobind(l, la.sa(), a_->p()), 0);
    EXPECT_EQ(sobind(l, Addr(fresh_path("again")).sa(), a_->p()), EINVAL);
    ASSERT_EQ(solisten(l, 5, a_->p()), 0);
    socket* quiet = a_->sock(SOCK_STREAM);
    int fq = a_->add(quiet);
    ASSERT_EQ(sobind(quiet, Addr(idle).sa(), a_->p()), 0);
    socket* dg = a_->sock(SOCK_DGRAM);
    a_->add(dg);
    struct Case {
        const char* what;
        std::string path;
        int want;
    } cases[] = {
        {"no such path", fresh_path("none"), ENOENT},
        {"a regular file", file_path, ENOTSOCK},
        {"a socket that does not listen", idle, ECONNREFUSED},
        {"an empty path", "", EINVAL},
    };
    for (Case& c : cases) {
        socket* so = b_->sock(SOCK_STREAM);
        EXPECT_EQ(soconnect(so, Addr(c.path).sa(), b_->p()), c.want) << c.what;
        EXPECT_EQ(soclose(so), 0);
    }
    EXPECT_EQ(soconnect(dg, la.sa(), a_->p()), EPROTOTYPE);
    socket* taken = b_->sock(SOCK_DGRAM);
    EXPECT_EQ(sobind(taken, la.sa(), b_->p()), EADDRINUSE);
    EXPECT_EQ(soclose(taken), 0);
    // A connection: queued complete on the listener, named like it, accepted.
    socket* c = b_->sock(SOCK_STREAM);
    int fc = b_->add(c);
    ASSERT_EQ(soconnect(c, la.sa(), b_->p()), 0);
    EXPECT_TRUE(c->so_state & SS_ISCONNECTED);
    EXPECT_EQ(soconnect(c, la.sa(), b_->p()), EISCONN);
    socket* s = l->so_comp.first();
    ASSERT_NE(s, nullptr);
    l->so_comp.remove(s);
    l->so_qlen--;
    s->so_state &= ~SS_COMP;
    s->so_head = nullptr;
    sockaddr* peer = nullptr;
    ASSERT_EQ(soaccept(s, &peer), 0);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->sa_family, AF_LOCAL);
    EXPECT_EQ(peer->sa_len, sizeof(sockaddr));  // the client is unnamed
    free(peer, M_SONAME);
    sockaddr* name = nullptr;
    ASSERT_EQ(c->so_proto->pr_usrreqs->pru_peeraddr(c, &name), 0);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<sockaddr_un*>(name)->sun_path, name->sa_len - SUN_HDRLEN), lpath);
    free(name, M_SONAME);
    int fs = a_->add(s);
    ASSERT_EQ(send(c, "hi", b_->p()), 0);
    EXPECT_EQ(recv(s, 8, a_->p()).text, "hi");
    // A second connection left unaccepted goes with the listener's close, leaving nothing.
    socket* c2 = b_->sock(SOCK_STREAM);
    b_->add(c2);
    ASSERT_EQ(soconnect(c2, la.sa(), b_->p()), 0);
    a_->close(fl);
    EXPECT_FALSE(c2->so_state & SS_ISCONNECTED);
    // The name outlives the listener but nothing answers on it.
    socket* late = b_->sock(SOCK_STREAM);
    EXPECT_EQ(soconnect(late, la.sa(), b_->p()), ECONNREFUSED);
    EXPECT_EQ(soclose(late), 0);
    a_->close(fs);
    EXPECT_FALSE(c->so_state & SS_ISCONNECTED);
    b_->close(fc);
    a_->close(fq);
}

TEST_F(LocalSock, DatagramsToPathsCarryTheSendersName) {
    std::string rpath = fresh_path("dgram"), spath = fresh_path("sender");
    socket* r = a_->sock(SOCK_DGRAM);
    a_->add(r);
    Addr ra(rpath);
    ASSERT_EQ(sobind(r, ra.sa(), a_->p()), 0);
    socket* s = b_->sock(SOCK_DGRAM);
    b_->add(s);
    EXPECT_EQ(send(s, "lost", b_->p()), EDESTADDRREQ);
    ASSERT_EQ(send(s, "anon", b_->p(), nullptr, ra.sa()), 0);
    EXPECT_FALSE(s->so_state & SS_ISCONNECTED);  // the connection lasted one send
    ASSERT_EQ(sobind(s, Addr(spath).sa(), b_->p()), 0);
    ASSERT_EQ(send(s, "named", b_->p(), nullptr, ra.sa()), 0);
    sockaddr* from = nullptr;
    Got g = recv(r, 100, a_->p(), 0, nullptr, &from);
    EXPECT_EQ(g.text, "anon");
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(from->sa_len, sizeof(sockaddr));
    free(from, M_SONAME);
    g = recv(r, 3, a_->p(), 0, nullptr, &from);
    EXPECT_EQ(g.text, "nam");
    EXPECT_TRUE(g.flags & MSG_TRUNC);
    EXPECT_EQ(std::string(reinterpret_cast<sockaddr_un*>(from)->sun_path, from->sa_len - SUN_HDRLEN), spath);
    free(from, M_SONAME);
    // Larger than the send space: refused; a full receiver: ENOBUFS.
    EXPECT_EQ(send(s, std::string(2049, 'x'), b_->p(), nullptr, ra.sa()), EMSGSIZE);
    for (int i = 0; i < 2; i++) ASSERT_EQ(send(s, std::string(2000, 'x'), b_->p(), nullptr, ra.sa()), 0);
    EXPECT_EQ(send(s, std::string(2000, 'x'), b_->p(), nullptr, ra.sa()), ENOBUFS);
    // Connected: an address is refused; the peer's close resets the connection.
    ASSERT_EQ(soconnect(s, ra.sa(), b_->p()), 0);
    EXPECT_EQ(send(s, "x", b_->p(), nullptr, ra.sa()), EISCONN);
    a_.reset();
    EXPECT_FALSE(s->so_state & SS_ISCONNECTED);
    EXPECT_EQ(s->so_error, ECONNRESET);
}

TEST_F(LocalSock, PassedDescriptorsArriveAsNewOnesAndAPeekShowsNone) {
    auto [fa, fb] = pair(SOCK_STREAM, *a_, *b_);
    int fx = a_->open_plain();
    file* fp = a_->at(fx);
    ASSERT_EQ(send(a_->so_at(fa), "r", a_->p(), control(SCM_RIGHTS, {fx})), 0);
    EXPECT_EQ(unp_rights, 1);
    EXPECT_EQ(fp->f_msgcount, 1);
    a_->close(fx);
    EXPECT_EQ(fp->f_count, 1);  // only the message holds it
    mbuf* ctl = nullptr;
    Got g = recv(b_->so_at(fb), 10, b_->p(), MSG_PEEK, &ctl);
    EXPECT_EQ(g.text, "r");
    EXPECT_EQ(ctl, nullptr);
    g = recv(b_->so_at(fb), 10, b_->p(), 0, &ctl);
    EXPECT_EQ(g.text, "r");
    ASSERT_NE(ctl, nullptr);
    auto* cm = mtod<cmsghdr*>(ctl);
    EXPECT_EQ(cm->cmsg_len, sizeof(cmsghdr) + 4);
    int32_t fd;
    memcpy(&fd, cm + 1, sizeof fd);
    EXPECT_EQ(b_->at(fd), fp);
    EXPECT_EQ(fp->f_msgcount, 0);
    EXPECT_EQ(unp_rights, 0);
    m_freem(ctl);
    EXPECT_EQ(plain_close_count, 0);
    b_->close(fd);
    EXPECT_EQ(plain_close_count, 1);
}

TEST_F(LocalSock, AReceiverWithoutRoomGetsEMSGSIZEAndTheFilesAreClosed) {
    b_ = std::make_unique<Proc>(200, 2);
    auto [fa, fb] = pair(SOCK_DGRAM, *a_, *b_);
    (void)b_->open_plain();  // the receiver's table is now full
    int fx = a_->open_plain(), fy = a_->open_plain();
    ASSERT_EQ(send(a_->so_at(fa), "two", a_->p(), control(SCM_RIGHTS, {fx, fy})), 0);
    a_->close(fx);
    a_->close(fy);
    ASSERT_EQ(send(a_->so_at(fa), "next", a_->p()), 0);
    mbuf* ctl = nullptr;
    socket* sb = b_->so_at(fb);
    Got g = recv(sb, 10, b_->p(), 0, &ctl);
    EXPECT_EQ(g.error, EMSGSIZE);
    m_freem(ctl);
    EXPECT_EQ(plain_close_count, 2);
    EXPECT_EQ(unp_rights, 0);
    // The message went with its rights; the next one reads whole.
    g = recv(sb, 10, b_->p(), 0, &ctl);
    EXPECT_EQ(g.error, 0);
    EXPECT_EQ(g.text, "next");
    EXPECT_EQ(ctl, nullptr);
    EXPECT_EQ(sb->so_rcv.sb_cc, 0u);
    EXPECT_EQ(sb->so_rcv.sb_mbcnt, 0u);
    // A rights message without descriptors needs no room.
    ASSERT_EQ(send(a_->so_at(fa), "none", a_->p(), control(SCM_RIGHTS, {})), 0);
    g = recv(sb, 10, b_->p(), 0, &ctl);
    EXPECT_EQ(g.error, 0);
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(ctl->m_len, static_cast<int32_t>(sizeof(cmsghdr)));
    m_freem(ctl);
}

TEST_F(LocalSock, ControlMessagesAreCheckedBeforeAnythingIsTaken) {
    auto [fa, fb] = pair(SOCK_DGRAM, *a_, *b_);
    int fx = a_->open_plain();
    constexpr int kCredLen = sizeof(cmsghdr) + sizeof(cmsgcred);
    struct Case {
        const char* what;
        int type, level, len;
        std::vector<int32_t> words;
        int want;
    } cases[] = {
        {"a closed descriptor", SCM_RIGHTS, SOL_SOCKET, -1, {fx, 17}, EBADF},
        {"another level", SCM_RIGHTS, 0, -1, {fx}, EINVAL},
        {"another type", 2, SOL_SOCKET, -1, {fx}, EINVAL},
        {"a length past the mbuf", SCM_RIGHTS, SOL_SOCKET, 20, {fx}, EINVAL},
        {"credentials shorter than their record", SCM_CREDS, SOL_SOCKET, -1, {1, 2, 3, 4, 5}, EINVAL},
    };
    for (Case& c : cases) {
        mbuf* m = control(c.type, c.words, c.level);
        if (c.len >= 0) mtod<cmsghdr*>(m)->cmsg_len = static_cast<uint32_t>(c.len);
        // What lies past the message's length must stay as it was.
        memset(mtod<char*>(m) + m->m_len, 0x5a, 16);
        mbuf* keep = m_copym(m, 0, m->m_len, M_WAIT);
        EXPECT_EQ(unp_internalize(m, a_->p()), c.want) << c.what;
        EXPECT_EQ(memcmp(mtod<char*>(m), mtod<char*>(keep), static_cast<size_t>(keep->m_len)), 0) << c.what;
        EXPECT_EQ(static_cast<uint8_t>(mtod<char*>(m)[m->m_len]), 0x5a) << c.what;
        m_freem(m);
        m_freem(keep);
        EXPECT_EQ(unp_rights, 0) << c.what;
        EXPECT_EQ(a_->at(fx)->f_count, 1) << c.what;
    }
    // A whole credential message is filled in by the kernel, whatever the sender wrote.
    ASSERT_EQ(send(a_->so_at(fa), "c", a_->p(), control(SCM_CREDS, std::vector<int32_t>(sizeof(cmsgcred) / 4, -1))), 0);
    mbuf* ctl = nullptr;
    Got g = recv(b_->so_at(fb), 10, b_->p(), MSG_PEEK, &ctl);  // credentials may be peeked
    ASSERT_NE(ctl, nullptr);
    m_freem(ctl);
    g = recv(b_->so_at(fb), 10, b_->p(), 0, &ctl);
    ASSERT_NE(ctl, nullptr);
    ASSERT_EQ(ctl->m_len, kCredLen);
    cmsgcred cc;
    memcpy(&cc, mtod<char*>(ctl) + sizeof(cmsghdr), sizeof cc);
    EXPECT_EQ(cc.cmcred_pid, 1100);
    EXPECT_EQ(cc.cmcred_uid, 100);
    EXPECT_EQ(cc.cmcred_euid, 100);
    EXPECT_EQ(cc.cmcred_gid, 120);
    EXPECT_EQ(cc.cmcred_ngroups, 1);
    EXPECT_EQ(cc.cmcred_groups[0], 5);
    m_freem(ctl);
}

TEST_F(LocalSock, TheCollectorFreesACycleOfSocketsInFlight) {
    auto [f1, f2] = pair(SOCK_STREAM, *a_, *a_);
    int sockets = numopensockets;
    // Each end travels in the other's receive buffer.
    ASSERT_EQ(send(a_->so_at(f1), "1", a_->p(), control(SCM_RIGHTS, {f1})), 0);
    ASSERT_EQ(send(a_->so_at(f2), "2", a_->p(), control(SCM_RIGHTS, {f2})), 0);
    // And a third socket only the cycle reaches.
    socket* lone = a_->sock(SOCK_DGRAM);
    int f3 = a_->add(lone);
    ASSERT_EQ(send(a_->so_at(f1), "3", a_->p(), control(SCM_RIGHTS, {f3})), 0);
    a_->close(f3);
    a_->close(f1);
    a_->close(f2);
    EXPECT_EQ(unp_rights, 3);
    EXPECT_EQ(numopensockets, sockets + 1);  // unreachable, but not freed yet
    // Any local socket's close runs the collector while descriptors are in flight.
    socket* other = a_->sock(SOCK_DGRAM);
    EXPECT_EQ(soclose(other), 0);
    EXPECT_EQ(unp_rights, 0);
    EXPECT_EQ(numopensockets, sockets - 2);
}

TEST_F(LocalSock, TheCollectorKeepsWhatADescriptorStillReaches) {
    auto [f1, f2] = pair(SOCK_STREAM, *a_, *b_);
    int fx = a_->open_plain();
    ASSERT_EQ(send(a_->so_at(f1), "x", a_->p(), control(SCM_RIGHTS, {fx})), 0);
    a_->close(fx);
    unp_gc();
    EXPECT_EQ(unp_rights, 1);
    EXPECT_EQ(plain_close_count, 0);
    // Closing the receiver disposes of what it never read.
    b_->close(f2);
    EXPECT_EQ(unp_rights, 0);
    EXPECT_EQ(plain_close_count, 1);
    (void)f1;
}

std::function<void()> while_asleep;
void run_while_asleep(proc* p) {
    while_asleep();
    curproc = p;
}

// The receiver's table grows by a sleeping allocation; another process sharing the table
// takes the last slots meanwhile. The receive fails whole: no descriptor half given.
TEST_F(LocalSock, ATableThatFillsWhileTheReceiverSleepsFailsTheWholeMessage) {
    b_ = std::make_unique<Proc>(200, NDFILE + 5);
    auto [fa, fb] = pair(SOCK_DGRAM, *a_, *b_);
    for (int i = 1; i < NDFILE - 1; i++) (void)b_->open_plain();  // one built-in slot left
    int fx = a_->open_plain(), fy = a_->open_plain(), fz = a_->open_plain();
    ASSERT_EQ(send(a_->so_at(fa), "3", a_->p(), control(SCM_RIGHTS, {fx, fy, fz})), 0);
    for (int fd : {fx, fy, fz}) a_->close(fd);
    int32_t saved_limit = M_FILEDESC->ks_limit;
    proc* rp = b_->p();
    while_asleep = [&] {
        M_FILEDESC->ks_limit = saved_limit;
        while (fdavail(rp, 1)) (void)b_->open_plain();
        wakeup(M_FILEDESC);
    };
    host::cpu_switch_hook = run_while_asleep;
    sleepinit();
    cold = 0;
    rp->p_stat = PSTATE_RUN;
    M_FILEDESC->ks_limit = M_FILEDESC->ks_memuse;  // the growth must wait
    mbuf* ctl = nullptr;
    Got g = recv(b_->so_at(fb), 10, rp, 0, &ctl);
    cold = 1;
    host::cpu_switch_hook = nullptr;
    M_FILEDESC->ks_limit = saved_limit;
    EXPECT_EQ(g.error, EMSGSIZE);
    EXPECT_EQ(plain_close_count, 3);
    EXPECT_EQ(b_->at(NDFILE - 1), nullptr);  // the slot given first was taken back
    m_freem(ctl);
}

// A receiver that asks for no control (read, recvfrom, recvmsg without a buffer) still ends
// the flight of what was passed: the files are closed as if received and closed at once.
TEST_F(LocalSock, RightsNobodyAskedForAreClosed) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        plain_close_count = 0;
        auto [fa, fb] = pair(type, *a_, *b_);
        int fx = a_->open_plain(), fy = a_->open_plain();
        ASSERT_EQ(send(a_->so_at(fa), "r", a_->p(), control(SCM_RIGHTS, {fx, fy})), 0);
        ASSERT_EQ(send(a_->so_at(fa), "s", a_->p()), 0);
        a_->close(fx);
        a_->close(fy);
        Got g = recv(b_->so_at(fb), type == SOCK_STREAM ? 2 : 1, b_->p());
        EXPECT_EQ(g.error, 0) << type;
        EXPECT_EQ(g.text, type == SOCK_STREAM ? "rs" : "r") << type;
        EXPECT_EQ(unp_rights, 0) << type;
        EXPECT_EQ(plain_close_count, 2) << type;
        EXPECT_EQ(b_->p()->p_fd->fd_lastfile, fb) << type << ": nothing landed in the table";
        if (type == SOCK_DGRAM) EXPECT_EQ(recv(b_->so_at(fb), 4, b_->p()).text, "s") << "the next record is whole";
        a_->close(fa);
        b_->close(fb);
    }
}

// The collector's array allocation sleeps; meanwhile a new file is sent to a socket a
// descriptor still reaches and closed. Marks taken before the sleep would call it
// unreachable; it must survive to be received.
TEST_F(LocalSock, TheCollectorSparesAFileSentWhileItSleeps) {
    std::pair<int, int> ends = pair(SOCK_STREAM, *a_, *b_);
    int fa = ends.first, fb = ends.second;
    int32_t saved_limit = M_FILE->ks_limit;
    file* sent = nullptr;
    while_asleep = [&] {
        M_FILE->ks_limit = saved_limit;
        int fx = a_->open_plain();
        sent = a_->at(fx);
        EXPECT_EQ(send(a_->so_at(fa), "x", a_->p(), control(SCM_RIGHTS, {fx})), 0);
        a_->close(fx);
        wakeup(M_FILE);
    };
    host::cpu_switch_hook = run_while_asleep;
    sleepinit();
    cold = 0;
    curproc = a_->p();
    a_->p()->p_stat = PSTATE_RUN;
    M_FILE->ks_limit = M_FILE->ks_memuse;  // the array must wait
    unp_gc();
    cold = 1;
    host::cpu_switch_hook = nullptr;
    M_FILE->ks_limit = saved_limit;
    ASSERT_NE(sent, nullptr) << "the allocation slept";
    EXPECT_EQ(plain_close_count, 0);
    EXPECT_EQ(unp_rights, 1);
    mbuf* ctl = nullptr;
    Got g = recv(b_->so_at(fb), 4, b_->p(), 0, &ctl);
    ASSERT_NE(ctl, nullptr);
    int32_t fd;
    memcpy(&fd, mtod<char*>(ctl) + sizeof(cmsghdr), sizeof fd);
    EXPECT_EQ(b_->at(fd), sent);
    m_freem(ctl);
    b_->close(fd);
    EXPECT_EQ(plain_close_count, 1);
}

// The listing through the tree, as a user program reads it.
int read_pcblist(const char* text, std::vector<char>* out, size_t* estimate) {
    int oid[CTL_MAXNAME], meta[2] = {0, SYSCTL_META_NAME2OID};
    size_t len = sizeof oid;
    if (int error = kernel_sysctl(nullptr, meta, 2, oid, &len, text, strlen(text), &len)) return error;
    u_int n = static_cast<u_int>(len / sizeof(int));
    size_t size = 0, got = 0;
    if (int error = kernel_sysctl(nullptr, oid, n, nullptr, nullptr, nullptr, 0, &size)) return error;
    *estimate = size;
    out->assign(size, 0);
    if (int error = kernel_sysctl(nullptr, oid, n, out->data(), &size, nullptr, 0, &got)) return error;
    out->resize(got);
    return 0;
}

TEST_F(LocalSock, ThePcbListingIsFramedByGenerations) {
    auto [fa, fb] = pair(SOCK_STREAM, *a_, *a_);
    socket* d = a_->sock(SOCK_DGRAM);
    a_->add(d);
    std::string path = fresh_path("listed");
    ASSERT_EQ(sobind(a_->so_at(fa), Addr(path).sa(), a_->p()), 0);
    std::vector<char> buf;
    size_t estimate = 0;
    ASSERT_EQ(read_pcblist("net.local.stream.pcblist", &buf, &estimate), 0);
    int n = unp_count;
    EXPECT_EQ(estimate, static_cast<size_t>((n + n / 8) * 688 + 48));
    ASSERT_GE(buf.size(), 2 * sizeof(xunpgen));
    xunpgen first, last;
    memcpy(&first, buf.data(), sizeof first);
    memcpy(&last, buf.data() + buf.size() - sizeof last, sizeof last);
    EXPECT_EQ(first.xug_len, sizeof(xunpgen));
    EXPECT_EQ(first.xug_gen, last.xug_gen);
    EXPECT_EQ(first.xug_count, static_cast<uint32_t>(n));
    size_t records = (buf.size() - 2 * sizeof(xunpgen)) / sizeof(xunpcb);
    EXPECT_EQ(records, 2u);  // the stream pair only
    bool named = false;
    for (size_t i = 0; i < records; i++) {
        xunpcb xu;
        memcpy(&xu, buf.data() + sizeof(xunpgen) + i * sizeof xu, sizeof xu);
        EXPECT_EQ(xu.xu_len, sizeof(xunpcb));
        EXPECT_EQ(xu.xu_socket.so_type, SOCK_STREAM);
        auto* so = reinterpret_cast<socket*>(static_cast<uintptr_t>(xu.xu_socket.xso_so));
        if (so == a_->so_at(fa)) {
            named = true;
            EXPECT_EQ(std::string(xu.xu_addr.sun_path, xu.xu_addr.sun_len - SUN_HDRLEN), path);
        } else {
            EXPECT_EQ(std::string(xu.xu_caddr.sun_path, xu.xu_caddr.sun_len - SUN_HDRLEN), path);
        }
    }
    EXPECT_TRUE(named);
    // A jailed reader with another root sees none of them.
    vnode jail_root{};
    a_->p()->p_fd->fd_rdir = &jail_root;
    a_->p()->p_flag |= P_INJAIL;
    int oid[CTL_MAXNAME], meta[2] = {0, SYSCTL_META_NAME2OID};
    size_t olen = sizeof oid;
    const char* list_name = "net.local.stream.pcblist";
    ASSERT_EQ(kernel_sysctl(nullptr, meta, 2, oid, &olen, list_name, strlen(list_name), &olen), 0);
    size_t got = 0, room = buf.size();
    EXPECT_EQ(kernel_sysctl(a_->p(), oid, static_cast<u_int>(olen / sizeof(int)), buf.data(), &room, nullptr, 0, &got), 0);
    EXPECT_EQ(got, 2 * sizeof(xunpgen));
    a_->p()->p_flag &= ~P_INJAIL;
    a_->p()->p_fd->fd_rdir = nullptr;
    size_t len = sizeof(int);
    int inflight = -1, v = 5;
    const char* text = "net.local.inflight";
    olen = sizeof oid;
    ASSERT_EQ(kernel_sysctl(nullptr, meta, 2, oid, &olen, text, strlen(text), &olen), 0);
    u_int on = static_cast<u_int>(olen / sizeof(int));
    ASSERT_EQ(send(a_->so_at(fa), "r", a_->p(), control(SCM_RIGHTS, {fb})), 0);
    EXPECT_EQ(kernel_sysctl(nullptr, oid, on, &inflight, &len, nullptr, 0, nullptr), 0);
    EXPECT_EQ(inflight, 1);
    mbuf* ctl = nullptr;
    EXPECT_EQ(recv(a_->so_at(fb), 1, a_->p(), 0, &ctl).text, "r");
    m_freem(ctl);
    EXPECT_EQ(kernel_sysctl(nullptr, oid, on, &inflight, &len, nullptr, 0, nullptr), 0);
    EXPECT_EQ(inflight, 0);
    EXPECT_EQ(kernel_sysctl(nullptr, oid, on, nullptr, nullptr, &v, sizeof v, nullptr), EPERM);
}

}  // namespace
}  // namespace rk
