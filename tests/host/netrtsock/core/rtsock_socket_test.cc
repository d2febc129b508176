// Routing sockets through the socket layer: the creator's rights taken at attach and the
// writer's rights checked again at every write and privileged option, the user requests
// with and without a control block, and nothing left behind after the close.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_proto.h"
#include "host.h"
#include "kern/af.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/core/rtsock_usrreq.h"

namespace rk {

extern domain routedomain;
extern pr_usrreqs rts_usrreqs;

namespace {

constexpr int T_TEST = 0;  // a type no processor serves: the tests lend it one

int echo(mbuf*, mbuf**, rtcb*) { return RTS_PROC_REPLY; }

class RouteSockets : public host::SocketTest {
protected:
    static void SetUpTestSuite() {
        host::SocketTest::SetUpTestSuite();
        host::add_domain_once(&routedomain, [] { rts_ifstate_init(nullptr); });
    }
    void SetUp() override {
        host::SocketTest::SetUp();
        rts_msgproc[T_TEST] = {echo, RTS_MP_NOFILTER, 0};
    }
    void TearDown() override {
        rts_msgproc[T_TEST] = {};
        host::SocketTest::TearDown();
    }
    static socket* make(proc* p, int proto = 0) {
        socket* so = nullptr;
        EXPECT_EQ(socreate(AF_ROUTE, &so, SOCK_SEQPACKET, proto, p), 0);
        return so;
    }
    // Writes a 20-byte request of the lent type as process p.
    static int write(socket* so, proc* p, int op) {
        rts_msghdr h = {};
        h.rtm_len = sizeof h;
        h.rtm_version = rts_version(T_TEST);
        h.rtm_type = T_TEST;
        h.rtm_op = static_cast<uint8_t>(op);
        host::KUio k(&h, sizeof h, UIO_WRITE);
        return sosend(so, nullptr, &k.u, nullptr, nullptr, 0, p);
    }
    template <typename T>
    static int setopt(socket* so, proc* p, int name, T v) {
        sockopt s = {SOPT_SET, RTS_SOL_ROUTE, name, &v, sizeof v, nullptr};
        // The value lies in kernel space; the process only names who sets it.
        s.sopt_p = p;
        return rts_ctloutput(so, &s);
    }
    static int records(const socket* so) {
        int n = 0;
        for (mbuf* m = so->so_rcv.sb_mb; m != nullptr; m = m->m_nextpkt) n++;
        return n;
    }
};

TEST_F(RouteSockets, EveryWriteNeedsTheWritersRightsNow) {
    host::User root(0), user(100);
    socket *r = make(&root.p), *u = make(&user.p, 2), *k = make(nullptr);
    EXPECT_TRUE(r->so_state & SS_ISCONNECTED);
    struct Case {
        socket* so;
        proc* p;
        int op, want;
    } cases[] = {
        {r, &root.p, RTM_OP_ADD, 0},      {r, &root.p, RTM_OP_GET, 0},
        {u, &user.p, RTM_OP_ADD, EPERM},  {u, &user.p, RTM_OP_GET, 0},
        {u, &user.p, RTM_OP_GETNEXT, 0},  {u, &user.p, RTM_OP_TYPE7, EPERM},
        {k, nullptr, RTM_OP_DELETE, 0},   {u, &root.p, RTM_OP_ADD, EPERM},  // the socket's bit holds too
    };
    for (const Case& c : cases) EXPECT_EQ(write(c.so, c.p, c.op), c.want) << c.op;
    EXPECT_EQ(records(r), 2);
    EXPECT_EQ(setopt(r, &root.p, ROUTE_RTSID, uint8_t{1}), 0);
    // The creator gives up root and keeps the descriptor: reads only.
    cred* was = root.pc.pc_ucred;
    root.pc.pc_ucred = crget();
    root.pc.pc_ucred->cr_uid = 100;
    EXPECT_EQ(write(r, &root.p, RTM_OP_ADD), EPERM);
    EXPECT_EQ(write(r, &root.p, RTM_OP_CHANGE_GET), EPERM);
    EXPECT_EQ(write(r, &root.p, RTM_OP_GET), 0);
    EXPECT_EQ(setopt(r, &root.p, ROUTE_RTSID, uint8_t{0}), EPERM);
    EXPECT_EQ(setopt(r, &root.p, ROUTE_ASYNC_MODE, uint32_t{1}), EPERM);
    EXPECT_EQ(setopt(r, &root.p, ROUTE_SLAVE_MODE, uint32_t{15}), EPERM);
    EXPECT_EQ(setopt(r, &root.p, ROUTE_RTSID, uint8_t{9}), 0);
    crfree(root.pc.pc_ucred);
    root.pc.pc_ucred = was;
    for (socket* so : {r, u, k}) EXPECT_EQ(soclose(so), 0);
    EXPECT_EQ(routecb_list, nullptr);
}

TEST_F(RouteSockets, UserRequestsOfAnAttachedSocket) {
    host::User root(0);
    socket* so = make(&root.p);
    sockaddr sa = {2, AF_ROUTE, {}};
    EXPECT_EQ(sobind(so, &sa, &root.p), EOPNOTSUPP);
    EXPECT_EQ(solisten(so, 5, &root.p), EOPNOTSUPP);
    pr_usrreqs& q = rts_usrreqs;
    EXPECT_EQ(q.pru_connect(so, &sa, &root.p), EOPNOTSUPP);
    EXPECT_EQ(q.pru_control(so, 0, nullptr, nullptr, &root.p), EOPNOTSUPP);
    EXPECT_EQ(q.pru_rcvd(so, 0), EOPNOTSUPP);
    EXPECT_EQ(q.pru_sense(so, nullptr), 0);
    for (auto fn : {q.pru_sockaddr, q.pru_peeraddr}) {
        sockaddr* nam = nullptr;
        ASSERT_EQ(fn(so, &nam), 0);
        EXPECT_EQ(nam->sa_len, 2);
        EXPECT_EQ(nam->sa_family, AF_ROUTE);
        free(nam, M_SONAME);
    }
    EXPECT_PANIC((void)q.pru_abort(so), "rts_usrreq");
    EXPECT_PANIC((void)q.pru_accept(so, nullptr), "rts_usrreq");
    // A control packet with anything in it refuses the request; both packets are freed.
    mbuf* m = rts_getbuf(RTS_MSG_MINLEN, nullptr, M_DONTWAIT);
    mbuf* control = m_get(M_DONTWAIT, MT_CONTROL);
    control->m_len = 4;
    EXPECT_EQ(q.pru_send(so, 0, m, nullptr, control, &root.p), EINVAL);
    EXPECT_EQ(soshutdown(so, 1), 0);
    EXPECT_EQ(write(so, &root.p, RTM_OP_GET), EPIPE);
    EXPECT_EQ(soclose(so), 0);
}

TEST_F(RouteSockets, RequestsWithoutAControlBlockAreRefused) {
    socket so{};
    so.so_proto = routedomain.dom_protosw;
    pr_usrreqs& q = rts_usrreqs;
    sockaddr* nam = nullptr;
    EXPECT_EQ(q.pru_detach(&so), EINVAL);
    EXPECT_EQ(q.pru_disconnect(&so), EINVAL);
    EXPECT_EQ(q.pru_sockaddr(&so, &nam), EINVAL);
    EXPECT_EQ(q.pru_peeraddr(&so, &nam), EINVAL);
    EXPECT_EQ(q.pru_sense(&so, nullptr), EINVAL);
    EXPECT_EQ(q.pru_shutdown(&so), EINVAL);
    EXPECT_EQ(q.pru_send(&so, 0, rts_getbuf(RTS_MSG_MINLEN, nullptr, M_DONTWAIT), nullptr, nullptr, nullptr), EINVAL);
    so.so_pcb = &so;  // any block: a second attach is a fault
    EXPECT_PANIC((void)q.pru_attach(&so, 0, nullptr), "rts_usrreq PRU_ATTACH");
}

}  // namespace
}  // namespace rk
