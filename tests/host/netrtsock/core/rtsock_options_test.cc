// Routing-socket control blocks and options: attach and detach without leaks, each option
// of level 17 in both directions, and the privileged options a plain process may not set.
#include <gtest/gtest.h>

#include <cstring>

#include "host.h"
#include "mbuf_host.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "netrtsock/core/rtsock_async.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "netrtsock/core/rtsock_listen.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/core/rtsock_usrreq.h"

namespace rk {
namespace {

class Options : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool done;  // repeated runs keep the registrations
        if (done) return;
        done = true;
        host::mbuf_setup_once();
        rts_ifstate_init(nullptr);
        rts_init();
    }
    void SetUp() override {
        pcbs_ = M_PCB->ks_inuse;
        ASSERT_EQ(rts_attach(&root_, 0, 1, true), 0);
        ASSERT_EQ(rts_attach(&user_, 2, 2, false), 0);
    }
    void TearDown() override {
        EXPECT_EQ(rts_detach(&root_), 0);
        EXPECT_EQ(rts_detach(&user_), 0);
        EXPECT_EQ(rts_detach(&user_), EINVAL);
        EXPECT_EQ(M_PCB->ks_inuse, pcbs_);
        EXPECT_EQ(rts_clients_reserved, 0u);
        EXPECT_EQ(routecb_list, nullptr);
    }
    template <typename T>
    static int set(socket* so, int name, T v, size_t size = sizeof(T), int level = RTS_SOL_ROUTE) {
        sockopt s = {SOPT_SET, level, name, &v, size};
        return rts_ctloutput(so, &s);
    }
    template <typename T>
    static int get(socket* so, int name, T* v, size_t size = sizeof(T)) {
        sockopt s = {SOPT_GET, RTS_SOL_ROUTE, name, v, size};
        return rts_ctloutput(so, &s);
    }
    static rtcb* cb(socket* so) { return static_cast<rtcb*>(so->so_pcb); }
    socket root_{}, user_{};
    uint32_t pcbs_ = 0;
};

TEST_F(Options, AttachFillsTheControlBlock) {
    EXPECT_EQ(cb(&root_)->rtcb_rtsid, 3);
    EXPECT_EQ(cb(&root_)->rtcb_perms, 13u);
    EXPECT_EQ(cb(&root_)->rtcb_flags, ROUTE_F_SUPERUSER);
    EXPECT_EQ(cb(&user_)->rtcb_flags, 0u);
    EXPECT_EQ(cb(&user_)->rtcb_family, 2);
    EXPECT_EQ(root_.so_rcv.sb_hiwat, 32768u);
}

TEST_F(Options, EachOptionBothWays) {
    uint32_t u = 0;
    EXPECT_EQ(set(&root_, ROUTE_SEQ, 100u), 0);
    EXPECT_EQ(get(&root_, ROUTE_SEQ, &u), 0);
    EXPECT_EQ(u, 100u);
    EXPECT_EQ(cb(&root_)->rtcb_seq, 99u);
    uint8_t versions[64] = {};
    sockopt s = {SOPT_GET, RTS_SOL_ROUTE, ROUTE_VERSIONS, versions, sizeof versions};
    EXPECT_EQ(rts_ctloutput(&root_, &s), 0);
    EXPECT_EQ(s.sopt_valsize, 57u);
    EXPECT_EQ(memcmp(versions, rts_versions, 57), 0);
    EXPECT_EQ(set(&root_, ROUTE_VERSIONS, 0u), ENOPROTOOPT);
    EXPECT_EQ(set(&root_, ROUTE_IFFILTER, 0u), EPROTOTYPE);  // family 0
    EXPECT_EQ(set(&user_, ROUTE_IFFILTER, 1u << 16 | 5u), ENOPROTOOPT);  // family 2 has no multicast switch here
    EXPECT_EQ(set(&root_, ROUTE_OWNMASK, uint64_t(1) << 49), 0);
    uint64_t mask = 0;
    EXPECT_EQ(get(&root_, ROUTE_OWNMASK, &mask), 0);
    EXPECT_EQ(mask, uint64_t(1) << 49);
    EXPECT_EQ(set(&root_, ROUTE_FLAGS, 1u << 7), 0);
    EXPECT_EQ(get(&root_, ROUTE_FLAGS, &u), 0);
    EXPECT_EQ(u, ROUTE_F_SUPERUSER | 1u << 7);
    EXPECT_EQ(get(&root_, ROUTE_SLAVE_MODE, &u), ENOPROTOOPT);
    EXPECT_EQ(set(&root_, 99, 0u), ENOPROTOOPT);
    EXPECT_EQ(set(&root_, ROUTE_SEQ, 5u, 2), EINVAL);  // short value: nothing changes
    EXPECT_EQ(cb(&root_)->rtcb_seq, 99u);
    EXPECT_EQ(set(&root_, ROUTE_SEQ, 5u, 4, 16), EINVAL);
    sockopt other = {7, RTS_SOL_ROUTE, ROUTE_SEQ, &u, 4};
    EXPECT_EQ(rts_ctloutput(&root_, &other), 0);
}

TEST_F(Options, PrivilegedOptions) {
    struct Case {
        int name;
        uint32_t value;
        int user, root;
    } cases[] = {
        {ROUTE_ASYNC_MODE, 0x6, EPERM, EINVAL},
        {ROUTE_ASYNC_MODE, 0x1, EPERM, 0},
        {ROUTE_ASYNC_MODE, 0x0, 0, 0},
        {ROUTE_SLAVE_MODE, 14, EPERM, EINVAL},
        {ROUTE_SLAVE_MODE, 15, EPERM, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(set(&user_, c.name, c.value), c.user) << c.name << " " << c.value;
        EXPECT_EQ(set(&root_, c.name, c.value), c.root) << c.name << " " << c.value;
    }
    for (uint8_t id : {uint8_t(0), uint8_t(1)}) {
        EXPECT_EQ(set(&user_, ROUTE_RTSID, id), EPERM) << int(id);
        EXPECT_EQ(set(&root_, ROUTE_RTSID, id), 0) << int(id);
    }
    EXPECT_EQ(set(&user_, ROUTE_RTSID, uint8_t(9)), 0);
    uint8_t id = 0;
    EXPECT_EQ(get(&user_, ROUTE_RTSID, &id), 0);
    EXPECT_EQ(id, 9);
}

TEST_F(Options, DetachClosesTheReplicationClient) {
    EXPECT_EQ(set(&root_, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
    EXPECT_EQ(set(&root_, ROUTE_FLAGS, 1u << 6 | 1u << 7), 0);
    EXPECT_NE(cb(&root_)->rtcb_client, nullptr);
    EXPECT_NE(rts_clients_reserved, 0u);
    EXPECT_EQ(set(&user_, ROUTE_FLAGS, 1u << 7), 0);
    EXPECT_EQ(rts_lists[7].count, 1u);  // the asynchronous socket is no listener
}

}  // namespace
}  // namespace rk
