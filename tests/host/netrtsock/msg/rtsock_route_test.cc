// The route model through the routing socket's logic: listener reports with their delivery
// counters and origins, and an asynchronous socket that replays the live state and, read
// slowly under seeded churn, ends with exactly the table's routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "rt_fixture.h"
#include "net/nexthop/rnh_kinds.h"
#include "chassis/crv_failover.h"
#include "nettnp/tnp_master.h"
#include "ipc/socket/domain.h"
#include "ipc/socket/socketvar.h"
#include "kern/event/event.h"
#include "kern/fd/file.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "netrtsock/core/rtsock_async.h"
#include "netrtsock/core/rtsock_listen.h"
#include "netrtsock/msg/rtsock_rtmsg.h"
#include "netrtsock/core/rtsock_usrreq.h"
#include "kern/event/select.h"
#include "kern/fd/uio.h"
#include "ipc/socket/socket.h"
#include "fake_proto.h"

namespace rk {
extern domain routedomain;
}

namespace rk::rtt {
namespace {

struct Msg {
    int type, op;
    uint32_t seq, origin;
    int tableid, keybits;
    uint32_t key;
};

struct Sock {
    socket so{};
    rtcb cb{};
    Sock(uint32_t pid, uint8_t rtsid) {
        cb.rtcb_socket = &so;
        cb.rtcb_pid = pid;
        cb.rtcb_rtsid = rtsid;
        cb.rtcb_flags = ROUTE_F_SUPERUSER;
        so.so_pcb = &cb;
        so.so_rcv.sb_hiwat = 1 << 20;
        so.so_rcv.sb_mbmax = 1 << 22;
    }
    ~Sock() {
        EXPECT_EQ(rts_setasyncmode(&cb, 0), 0);
        EXPECT_EQ(rts_setflags(&cb, 0), 0);
        sbflush(&so.so_rcv);
    }
    // Takes every queued record (after one replication read when `fill`).
    std::vector<Msg> take(bool fill = false) {
        if (fill) rts_async_fill(&cb);
        std::vector<Msg> v;
        while (mbuf* m = so.so_rcv.sb_mb) {
            so.so_rcv.sb_mb = m->m_nextpkt;
            uint8_t b[80] = {};
            m_copydata(m, 0, std::min(m->m_pkthdr.len, 80), reinterpret_cast<caddr_t>(b));
            Msg x = {b[3], b[14], 0, 0, b[24] | b[25] << 8, b[42] | b[43] << 8, 0};
            memcpy(&x.seq, b + 4, 4);
            memcpy(&x.origin, b + 8, 4);
            if (x.type == RTS_MSG_RT) x.key = uint32_t(b[68]) << 24 | uint32_t(b[69]) << 16 | uint32_t(b[70]) << 8 | b[71];
            v.push_back(x);
            m_freem(m);
        }
        so.so_rcv.sb_cc = so.so_rcv.sb_mbcnt = 0;
        return v;
    }
    // Reads replication messages until none is left.
    std::vector<Msg> drain() {
        std::vector<Msg> all;
        for (;;) {
            auto v = take(true);
            if (v.empty()) return all;
            all.insert(all.end(), v.begin(), v.end());
        }
    }
};

class RtsockRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        static bool inited;
        if (!inited) rts_init();
        inited = true;
        recording(false);
        rts_set_current_request(nullptr);
        t_ = test_table("sock", serial_++);
        ASSERT_NE(t_, nullptr);
    }
    void TearDown() override {
        rts_set_current_request(nullptr);
        EXPECT_EQ(test_table_delete(t_), 0);
    }
    // The table's user routes as (key, bits).
    std::set<std::pair<uint32_t, int>> live_user_routes() const {
        std::set<std::pair<uint32_t, int>> s;
        for (rt* r = rn_getnext(t_, nullptr, 0); r != nullptr; r = rn_getnext(t_, r, 0))
            if (r->rt_type == RTTYPE_USER) s.insert({rkey(r), r->rt_keylen});
        return s;
    }
    static inline int serial_;
    rtb* t_ = nullptr;
};

TEST_F(RtsockRoutes, ListenerReportsCarrySeqAndOrigin) {
    Sock daemon(10, 5), sibling(10, 3), other(20, 3);
    for (Sock* s : {&daemon, &sibling, &other}) ASSERT_EQ(rts_setflags(&s->cb, 1u << 7), 0);
    daemon.cb.rtcb_type = 0;  // a route request is being served
    rts_set_current_request(&daemon.cb);
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0xc0a80100, 24, RTTYPE_USER, RNH_UNICAST, 0x0a000001), 0);
    rts_set_current_request(nullptr);
    EXPECT_TRUE(daemon.take().empty());
    EXPECT_TRUE(sibling.take().empty());
    auto got = other.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, RTS_MSG_RT);
    EXPECT_EQ(got[0].op, RTM_OP_ADD);
    EXPECT_EQ(got[0].seq, 1u);
    EXPECT_EQ(got[0].origin, 5u);
    EXPECT_EQ(got[0].key, 0xc0a80100u);
    EXPECT_EQ(got[0].tableid, t_->rtb_id);
    // The kernel's own change: origin 1 for everyone, the sender's sockets included.
    ASSERT_EQ(route_req(t_, RTM_OP_DELETE, 0xc0a80100, 24), 0);
    got = daemon.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].op, RTM_OP_DELETE);
    EXPECT_EQ(got[0].origin, 1u);
    EXPECT_EQ(other.take()[0].seq, 2u);
}

TEST_F(RtsockRoutes, AsyncModeReplaysAndLeavesTheGroups) {
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0xc0a80100, 24, RTTYPE_USER, RNH_UNICAST, 0x0a000001), 0);
    Sock s(30, 3);
    ASSERT_EQ(rts_setflags(&s.cb, 1u << 7 | 1u << 13), 0);
    uint32_t members = rts_lists[7].count;
    EXPECT_EQ(rts_setasyncmode(&s.cb, 0x6), EINVAL);
    ASSERT_EQ(rts_setasyncmode(&s.cb, RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC), 0);
    EXPECT_EQ(rts_lists[7].count, members - 1);
    EXPECT_EQ(s.cb.rtcb_flags & RTS_GROUP_BITS, 1u << 7 | 1u << 13);
    ASSERT_NE(s.cb.rtcb_client, nullptr);
    EXPECT_EQ(s.cb.rtcb_client->interests, 1u << IFS_KIND_RT | 1u << IFS_KIND_RTB);
    // The replay holds this test's table and its user route, one message per read.
    EXPECT_TRUE(rts_async_ready(&s.cb));
    // The socket's read event filter is ready before any message is in its buffer.
    file fp{};
    fp.f_data = &s.so;
    s.so.so_proto = routedomain.dom_protosw;  // the protocol tells the filter what waits
    knote_entry kn{};
    kn.kn_fp = &fp;
    EXPECT_NE(rts_ifstate_ready(&s.so), nullptr);
    EXPECT_EQ(so_rwfiltops.read.f_event(&kn, 0), 1);
    EXPECT_EQ(kn.kn_kevent.data, 0);
    EXPECT_EQ(s.take(true).size(), 1u);
    bool table = false, route = false;
    uint32_t last = 1;
    for (const Msg& m : s.drain()) {
        EXPECT_EQ(m.seq, ++last);
        EXPECT_EQ(m.op, RTM_OP_ADD);
        table |= m.type == RTS_MSG_RTB && m.tableid == t_->rtb_id;
        route |= m.type == RTS_MSG_RT && m.key == 0xc0a80100u;
    }
    EXPECT_TRUE(table);
    EXPECT_TRUE(route);
    EXPECT_EQ(rts_ifstate_ready(&s.so), nullptr);
    EXPECT_EQ(so_rwfiltops.read.f_event(&kn, 0), 0) << "replay read to the end";
    // Groups can be dropped only all at once; that closes the client.
    EXPECT_EQ(rts_setflags(&s.cb, ROUTE_F_SUPERUSER | 1u << 13), EINVAL);
    EXPECT_EQ(rts_setflags(&s.cb, ROUTE_F_SUPERUSER), 0);
    EXPECT_EQ(s.cb.rtcb_client, nullptr);
}

// The socket's own read and poll requests: readable while entries wait though nothing is
// buffered; each read builds one message and returns it; an empty client does not block a
// non-blocking read and a poll then records the selector.
TEST_F(RtsockRoutes, AsynchronousSocketReadsAndPollsThroughItsRequests) {
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0xc0a80500, 24, RTTYPE_USER, RNH_UNICAST, 0x0a000001), 0);
    Sock s(31, 3);
    s.so.so_proto = routedomain.dom_protosw;
    s.so.so_rcv.sb_lowat = 1;
    ASSERT_EQ(rts_setflags(&s.cb, 1u << 7), 0);
    ASSERT_EQ(rts_setasyncmode(&s.cb, RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC), 0);
    pr_usrreqs* q = s.so.so_proto->pr_usrreqs;
    proc poller{};
    poller.p_pid = 31;
    EXPECT_EQ(q->pru_sopoll(&s.so, POLLIN | POLLOUT, nullptr, &poller), POLLIN | POLLOUT);
    int reads = 0, error = 0;
    bool route = false;
    uint32_t seq = 0;
    for (;;) {
        uint8_t buf[256] = {};
        host::KUio k(buf, sizeof buf, UIO_READ);
        int flags = MSG_DONTWAIT;
        if ((error = q->pru_soreceive(&s.so, nullptr, &k.u, nullptr, nullptr, &flags)) != 0) break;
        EXPECT_EQ(s.so.so_rcv.sb_cc, 0u);  // one message built, one returned
        uint32_t got;
        memcpy(&got, buf + 4, 4);
        EXPECT_EQ(got, ++seq);
        route |= buf[3] == RTS_MSG_RT && buf[68] == 0xc0 && buf[70] == 0x05;
        reads++;
    }
    EXPECT_EQ(error, EWOULDBLOCK);
    EXPECT_GE(reads, 1);
    EXPECT_TRUE(route);
    EXPECT_EQ(q->pru_sopoll(&s.so, POLLIN, nullptr, &poller), 0);
    EXPECT_TRUE(s.so.so_rcv.sb_flags & SB_SEL);
}

TEST_F(RtsockRoutes, BackupEngineClientInSlaveMode12SeesOnlyPrivateObjects) {
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0xc0a80700, 24, RTTYPE_USER, RNH_UNICAST, 0x0a000001), 0);
    rnh* priv = rnh_alloc2(sizeof(rnh), 0, 1);
    ASSERT_NE(priv, nullptr);
    priv->rnh_output = discard_output;
    rnh_attach(priv);
    int saved_master = tnp_master_re, saved_state = crv_failover_state;
    tnp_master_re = 0;
    crv_failover_state = 1;
    Sock s(70, 3);
    s.cb.rtcb_perms = 12;
    ASSERT_EQ(rts_setasyncmode(&s.cb, RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC), 0);
    ASSERT_EQ(rts_setflags(&s.cb, ROUTE_F_SUPERUSER | 1u << 6 | 1u << 7 | 1u << 13), 0);
    int n = 0;
    for (mbuf* m; ; ) {
        rts_async_fill(&s.cb);
        if ((m = s.so.so_rcv.sb_mb) == nullptr) break;
        for (; m != nullptr; m = m->m_nextpkt, n++) EXPECT_TRUE(mtod<uint8_t*>(m)[16] & RTM_F_PRIVATE);
        sbflush(&s.so.so_rcv);
    }
    EXPECT_GT(n, 0);  // the private next hop at least
    tnp_master_re = saved_master;
    crv_failover_state = saved_state;
    rnh_free(priv);
}

TEST_F(RtsockRoutes, ResolveIdentsMergeByIndex) {
    rnh* nh = resolve_nh(2);
    rnh* target = dflt()->rtb_perm[RTB_PERM_DISCARD];
    rtcb cbs[6] = {};
    for (auto& c : cbs) ASSERT_EQ(rts_ifstate_client_open(&c.rtcb_client, 0, 1u << IFS_KIND_RNH, 0, 0, "r"), 0);
    uint32_t before = rts_ifs_stats[IFS_ST_RESOLVE];
    ASSERT_EQ(cbs[3].rtcb_client->number, 3u);
    EXPECT_EQ(rts_rnh_resolve_ifstate_attach(nh, target->rnh_index, cbs[3].rtcb_client), 0);
    EXPECT_EQ(rts_rnh_resolve_ifstate_attach(nh, target->rnh_index, cbs[5].rtcb_client), 0);
    EXPECT_EQ(rts_rnh_resolve_ifstate_attach(nh, 0, nullptr), EINVAL);
    const rts_resolve_ident* id = rts_rnh_resolve_list(nh);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->next, nullptr);
    EXPECT_EQ(id->mask, 0x28u);
    EXPECT_EQ(rts_ifs_stats[IFS_ST_RESOLVE], before + 1);
    rnh_free(nh);  // the detach frees the idents
    EXPECT_EQ(rts_ifs_stats[IFS_ST_RESOLVE], before);
    for (auto& c : cbs) rts_ifstate_client_close(c.rtcb_client);
}

// An indirect next hop reaches a client after the target it forwards through, even when the
// target's add sits behind it in the queue.
TEST_F(RtsockRoutes, IndirectTargetIsDeliveredFirst) {
    rt* sub = ifroute_add(dflt(), 0x0d000000, 24, RTTYPE_IFDEST, 3);
    ASSERT_NE(sub, nullptr);
    Sock s(80, 3);
    ASSERT_EQ(rts_setasyncmode(&s.cb, RTS_ASYNC_IFSTATE), 0);
    ASSERT_EQ(rts_setflags(&s.cb, ROUTE_F_SUPERUSER | 1u << 6), 0);
    rt* r = nullptr;
    ASSERT_EQ(route_req(dflt(), RTM_OP_ADD, 0x0e000000, 24, RTTYPE_USER, RNH_UNICAST, 0x0d000007, &r), 0);
    rnh* target = r->rt_nh;
    auto gw = sa(0x0d000007);
    rnh_req q = {};
    q.op = RTM_OP_ADD;
    q.af = AF;
    q.type = RNH_INDIRECT;
    q.target_type = RNH_UNICAST;
    q.ifl = units[3]->ifl_index;
    q.addr = gw.data();
    rnh* ind = nullptr;
    ASSERT_EQ(rnh_request(q, &ind), 0);
    ASSERT_EQ(reinterpret_cast<rnh_indirect*>(ind)->rnhi_target, target);
    rnh_change(target);  // the target's pending add moves behind the indirect next hop
    std::vector<int> order;
    for (const Msg& m : s.drain())
        if (m.type == RTS_MSG_RNH && m.op == RTM_OP_ADD) order.push_back(m.tableid);  // offset 24: the index
    auto at = [&](rnh* nh) { return std::find(order.begin(), order.end(), nh->rnh_index) - order.begin(); };
    ASSERT_LT(at(ind), static_cast<long>(order.size()));
    EXPECT_LT(at(target), at(ind));
    EXPECT_EQ(std::count(order.begin(), order.end(), target->rnh_index), 1);
    q.op = RTM_OP_DELETE;
    q.index = ind->rnh_index;
    rnh* out = nullptr;
    EXPECT_EQ(rnh_request(q, &out), 0);
    ASSERT_EQ(route_req(dflt(), RTM_OP_DELETE, 0x0e000000, 24), 0);
    rt_delete(dflt(), sub);
}

TEST_F(RtsockRoutes, HeldResolveRoutesGoWithTheSocket) {
    auto k = key4(0x0f000000);
    rt* r = rtr_add(t_, 24, k.data(), RTTYPE_IFDEST, units[1]->ifl_index, 0, nullptr, rtr_params(32, 4, 10), nullptr,
                    nullptr);
    ASSERT_NE(r, nullptr);
    rtcb cb = {};
    EXPECT_EQ(rtcb_add_route(&cb, nullptr, t_), EINVAL);
    EXPECT_EQ(rtcb_add_route(&cb, r, t_), 0);
    EXPECT_EQ(rtcb_add_route(&cb, r, t_), EEXIST);
    rtcb_delete_route(&cb, r);
    EXPECT_EQ(cb.rtcb_routes, nullptr);
    EXPECT_EQ(rtcb_add_route(&cb, r, t_), 0);
    rtcb_delete_allroutes(&cb);
    EXPECT_EQ(cb.rtcb_routes, nullptr);
    EXPECT_EQ(lookup(t_, 0x0f000001), lookup(t_, 0x0e000001));  // gone: both fall to the default
}

TEST_F(RtsockRoutes, SlowClientUnderChurnEndsWithTheKernelState) {
    Sock s(40, 3);
    ASSERT_EQ(rts_setasyncmode(&s.cb, RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC), 0);
    ASSERT_EQ(rts_setflags(&s.cb, 1u << 7), 0);
    std::set<std::pair<uint32_t, int>> view;
    auto apply = [&](const std::vector<Msg>& msgs) {
        for (const Msg& m : msgs) {
            if (m.type != RTS_MSG_RT || m.tableid != t_->rtb_id) continue;
            std::pair<uint32_t, int> k{m.key, m.keybits};
            if (m.op == RTM_OP_ADD) EXPECT_TRUE(view.insert(k).second) << std::hex << m.key;
            if (m.op == RTM_OP_CHANGE) EXPECT_TRUE(view.count(k)) << std::hex << m.key;
            if (m.op == RTM_OP_DELETE) EXPECT_EQ(view.erase(k), 1u) << std::hex << m.key;
        }
    };
    apply(s.drain());
    view.clear();  // the interface route and the defaults are not user routes
    for (auto& k : live_user_routes()) view.insert(k);
    std::mt19937 rng(11);
    std::vector<uint32_t> keys;
    for (int i = 0; i < 64; i++) keys.push_back(0xc0a80000u + uint32_t(i) * 0x100);
    for (int step = 0; step < 1500; step++) {
        uint32_t k = keys[rng() % keys.size()];
        uint32_t gw = 0x0a000001 + rng() % 4;
        switch (rng() % 4) {
        case 0: case 1: (void)route_req(t_, RTM_OP_ADD, k, 24, RTTYPE_USER, RNH_UNICAST, gw); break;
        case 2: (void)route_req(t_, RTM_OP_CHANGE, k, 24, RTTYPE_USER, RNH_UNICAST, gw); break;
        default: (void)route_req(t_, RTM_OP_DELETE, k, 24); break;
        }
        if (rng() % 5 == 0) apply(s.take(true));
    }
    apply(s.drain());
    std::set<std::pair<uint32_t, int>> mine;
    for (auto& k : view)
        if ((k.first & 0xffff0000u) == 0xc0a80000u) mine.insert(k);
    EXPECT_EQ(mine, live_user_routes());
    EXPECT_GT(mine.size(), 0u);
}

// A client that stops reading while routes churn holds their deletes only up to the bound:
// then it starts over from the live state, its reader sees a gap in the delivery counter, and
// a client that keeps reading sees everything in order.
TEST_F(RtsockRoutes, StuckClientPastTheBacklogBoundStartsOverFromTheLiveState) {
    u_int saved = rts_ifs_backlog_max;
    rts_ifs_backlog_max = 64;
    int dead_before = int(rts_ifs_stats[IFS_ST_DEAD]), dead_max = 0;
    {
        Sock stuck(50, 3), reader(51, 3);
        for (Sock* s : {&stuck, &reader}) {
            ASSERT_EQ(rts_setasyncmode(&s->cb, RTS_ASYNC_IFSTATE), 0);
            ASSERT_EQ(rts_setflags(&s->cb, 1u << 7), 0);
        }
        ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0xc0a90000, 24, RTTYPE_USER, RNH_UNICAST, 0x0a000001), 0);
        std::vector<Msg> read = reader.drain();
        for (int i = 0; i < 400; i++) {
            uint32_t k = 0xc0aa0000u + uint32_t(i % 150) * 0x100;
            ASSERT_EQ(route_req(t_, RTM_OP_ADD, k, 24, RTTYPE_USER, RNH_UNICAST, 0x0a000001), 0);
            if (i % 3 == 0) ASSERT_EQ(route_req(t_, RTM_OP_CHANGE, 0xc0a90000, 24, RTTYPE_USER, RNH_UNICAST, 0x0a000002), 0);
            auto v = reader.drain();
            ASSERT_EQ(route_req(t_, RTM_OP_DELETE, k, 24), 0);
            dead_max = std::max(dead_max, int(rts_ifs_stats[IFS_ST_DEAD]) - dead_before);
            auto w = reader.drain();
            read.insert(read.end(), v.begin(), v.end());
            read.insert(read.end(), w.begin(), w.end());
        }
        EXPECT_LE(dead_max, 64);
        for (size_t i = 0; i < read.size(); i++) ASSERT_EQ(read[i].seq, i + 1) << "the reader lost nothing";
        EXPECT_EQ(std::count_if(read.begin(), read.end(), [](const Msg& m) { return m.op == RTM_OP_DELETE; }), 400);
        std::vector<Msg> late = stuck.drain();
        ASSERT_FALSE(late.empty());
        EXPECT_GT(late[0].seq, 1u) << "a gap tells the stuck reader it lost messages";
        std::set<uint32_t> adds;
        for (size_t i = 0; i < late.size(); i++) {
            EXPECT_EQ(late[i].seq, late[0].seq + i);
            if (late[i].type != RTS_MSG_RT || late[i].tableid != t_->rtb_id) continue;
            EXPECT_EQ(late[i].op, RTM_OP_ADD) << std::hex << late[i].key;
            EXPECT_TRUE(adds.insert(late[i].key).second) << std::hex << late[i].key;
        }
        std::set<uint32_t> live;
        for (rt* r = rn_getnext(t_, nullptr, 0); r != nullptr; r = rn_getnext(t_, r, 0)) live.insert(rkey(r));
        EXPECT_TRUE(live.count(0xc0a90000u));
        EXPECT_EQ(adds, live) << "only the live state is replayed";
        ASSERT_EQ(route_req(t_, RTM_OP_DELETE, 0xc0a90000, 24), 0);
    }
    EXPECT_EQ(int(rts_ifs_stats[IFS_ST_DEAD]), dead_before) << "the closed clients hold nothing";
    rts_ifs_backlog_max = saved;
}

// A route deleted in an interrupt while the replication type is at its limit: nothing waits
// for memory; the client that would be told of the delete starts over instead.
TEST_F(RtsockRoutes, InterruptDeleteWithoutMemoryResynchronisesInsteadOfSleeping) {
    Sock s(52, 3);
    ASSERT_EQ(rts_setasyncmode(&s.cb, RTS_ASYNC_IFSTATE), 0);
    ASSERT_EQ(rts_setflags(&s.cb, 1u << 6 | 1u << 7), 0);
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0xc0ab0000, 24, RTTYPE_USER, RNH_UNICAST, 0x0a000009), 0);
    std::vector<Msg> seen = s.drain();
    ASSERT_FALSE(seen.empty());
    int32_t limit = M_IFSTATE->ks_limit;
    M_IFSTATE->ks_limit = M_IFSTATE->ks_memuse;
    intr_nesting_level = 1;
    int err = route_req(t_, RTM_OP_DELETE, 0xc0ab0000, 24);
    intr_nesting_level = 0;
    M_IFSTATE->ks_limit = limit;
    EXPECT_EQ(err, 0);
    std::vector<Msg> late = s.drain();
    ASSERT_FALSE(late.empty());
    EXPECT_EQ(late[0].seq, seen.back().seq + 2) << "the reader learns it lost the delete";
    for (const Msg& m : late) EXPECT_FALSE(m.type == RTS_MSG_RT && m.key == 0xc0ab0000u) << m.op;
}

}  // namespace
}  // namespace rk::rtt
