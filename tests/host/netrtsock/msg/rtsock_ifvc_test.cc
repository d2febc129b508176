// Replication entries of circuits: identity records from the circuit and from the snapshot,
// and circuits that lost their unit, read through the replication query
// of an unprivileged socket.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host.h"
#include "rt_fixture.h"
#include "rts_sock.h"
#include "net/if/if_vc.h"
#include "netrtsock/msg/rtsock_ifdev.h"
#include "netrtsock/msg/rtsock_rtproc.h"
#include "netrtsock/repl/rtsock_sysconf.h"

namespace rk::rtt {
namespace {

class IfvcState : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world();
        static bool inited;
        if (!inited) rts_init();
        inited = true;
    }
    void SetUp() override { host::console_take(); }
    void TearDown() override { EXPECT_EQ(rts_current_request(), nullptr); }
    static Bytes query(Sock& s, const ifstate* e) {
        auto q = fixed_part<rts_ifsmsg>(RTS_MSG_IFSTRACE, RTM_OP_GET);
        q.seq_lo = static_cast<uint32_t>(e->ifs_h.ifs_seq);
        q.seq_hi = static_cast<uint32_t>(e->ifs_h.ifs_seq >> 32);
        EXPECT_EQ(rts_output(packet(message(q, {})), &s.so), 0);
        return s.reply();
    }
};

TEST_F(IfvcState, IdentityAndCircuitsWithoutAUnit) {
    Sock client(true, 65), user(false, 68);
    ASSERT_EQ(rts_setasyncmode(&client.cb, RTS_ASYNC_IFSTATE), 0);
    ASSERT_EQ(rts_setflags(&client.cb, ROUTE_F_SUPERUSER | 1u << 1), 0);
    client.drain();
    rts_ifstate_set_interesting(client.cb.rtcb_client, 1u << IFS_KIND_IFVC);

    ifvc vc = {};
    vc.ifvc_ifl = units[1];
    vc.ifvc_num = 77;
    rts_ifvc_ifstate_attach(&vc);
    ifstate* e = vc.ifvc_ifstate.ifs_entry;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ifs_h.ifs_flags & IFS_HF_PRIVATE, 0);
    uint8_t id[16] = {};
    EXPECT_EQ(rts_ifstate_info(e, nullptr), 8);
    ASSERT_EQ(rts_ifstate_info(e, id), 8);
    EXPECT_EQ(get32(Bytes(id, id + 8), 0), 77u);
    EXPECT_EQ(get16(Bytes(id, id + 8), 4), units[1]->ifl_index);
    EXPECT_EQ(get16(Bytes(id, id + 8), 6), dev.ifd_index);
    char logbuf[96];
    rts_ifs_methods(IFS_KIND_IFVC)->log(e, "c", logbuf, sizeof logbuf, 0);
    EXPECT_EQ(std::string(logbuf), "c  IFVC: vpci 77 ifv_index " + std::to_string(units[1]->ifl_index) +
                                       ", ifd_index " + std::to_string(dev.ifd_index) + "\n");
    Bytes r = query(user, e);
    ASSERT_EQ(r.size(), 52u + 8);
    EXPECT_EQ(get32(r, 52), 77u);
    std::vector<Bytes> seen = client.drain();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].size(), 72u) << "68 and the device name";
    EXPECT_EQ(seen[0][3], RTS_MSG_IFVC);
    EXPECT_EQ(seen[0][14], RTM_OP_ADD);
    EXPECT_EQ(get16(seen[0], 20), units[1]->ifl_index);
    EXPECT_EQ(get16(seen[0], 22), dev.ifd_index);
    EXPECT_EQ(seen[0][24], 1);
    EXPECT_EQ(get32(seen[0], 36), 77u);
    EXPECT_EQ(seen[0][52], 4);
    EXPECT_EQ(0, memcmp(&seen[0][68], "fe0", 4));

    // A live circuit that lost its unit: an empty record, from the query of uid 1000 too.
    ifvc lost = {};
    lost.ifvc_num = 5;
    lost.ifvc_ifl = units[2];
    rts_ifvc_ifstate_attach(&lost);
    ASSERT_NE(lost.ifvc_ifstate.ifs_entry, nullptr);
    lost.ifvc_ifl = nullptr;
    r = query(user, lost.ifvc_ifstate.ifs_entry);
    ASSERT_EQ(r.size(), 52u + 8);
    EXPECT_EQ(Bytes(r.begin() + 52, r.end()), Bytes(8, 0));
    EXPECT_EQ(host::console_take().find("announced"), std::string::npos) << "no disagreement was logged";
    rts_ifvc_ifstate_detach(&lost);
    EXPECT_EQ(lost.ifvc_ifstate.ifs_entry, nullptr);

    // The snapshot keeps the circuit after it is gone.
    rts_ifvc_ifstate_detach(&vc);
    EXPECT_EQ(vc.ifvc_ifstate.ifs_entry, nullptr);
    ASSERT_EQ(rts_ifstate_info(e, id), 8);
    EXPECT_EQ(get32(Bytes(id, id + 8), 0), 77u);
    EXPECT_EQ(get16(Bytes(id, id + 8), 4), units[1]->ifl_index);
    seen = client.drain();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].size(), 68u);
    EXPECT_EQ(seen[0][14], RTM_OP_DELETE);
    EXPECT_EQ(get16(seen[0], 20), units[1]->ifl_index);
    EXPECT_EQ(get16(seen[0], 22), dev.ifd_index);
    EXPECT_EQ(get32(seen[0], 36), 77u);
    rts_ifstate_client_close(client.cb.rtcb_client);
    client.cb.rtcb_client = nullptr;
}

int vc_info(ifl*, uint32_t*) { return 0; }
int vc_config(ifl*, int, void*, void*) { return 0; }

TEST_F(IfvcState, CircuitRequests) {
    Sock d(true), user(false);
    auto q = fixed_part<rts_ifvcmsg>(RTS_MSG_IFVC, RTM_OP_GET);
    q.ifl = static_cast<uint16_t>(units[2]->ifl_index);
    q.num = 300;
    q.kind = 2;
    EXPECT_EQ(rts_output(packet(message(q, {})), &user.so), EOPNOTSUPP) << "the device serves no circuits";
    ifd_procs saved = dev.ifd_procs_;
    dev.ifd_procs_.ifvcinfo = vc_info;
    dev.ifd_procs_.ifvcconfig = vc_config;
    ifvc vc = {};
    vc.ifvc_vcdlci = 0xabc;
    ifvc_add(units[2], &vc, 300);
    ASSERT_EQ(rts_output(packet(message(q, {})), &user.so), 0);
    Bytes r = user.reply();
    ASSERT_EQ(r.size(), 72u);
    EXPECT_EQ(r[24], 2) << "the kind asked for";
    EXPECT_EQ(get32(r, 36), 300u);
    EXPECT_EQ(get32(r, 40), 0xabcu);
    EXPECT_EQ(get16(r, 18), units[2]->ifl_unit);
    EXPECT_EQ(get32(r, 4), 4711u);
    q.h.op = RTM_OP_GETNEXT;
    q.num = 300;
    EXPECT_EQ(rts_output(packet(message(q, {})), &user.so), ENOENT);
    q.h.op = RTM_OP_TYPE6;
    EXPECT_EQ(rts_output(packet(message(q, {})), &user.so), EPERM) << "clearing statistics changes state";
    EXPECT_EQ(rts_output(packet(message(q, {})), &d.so), 0);
    EXPECT_TRUE(d.reply().empty());
    q.h.op = RTM_OP_GET;
    q.namelen = 8;  // beyond the message
    EXPECT_EQ(rts_output(packet(message(q, {})), &user.so), EMSGSIZE);
    q.namelen = 0;
    q.h.fixedlen = 64;
    EXPECT_EQ(rts_output(packet(message(q, {})), &user.so), EINVAL);
    ifvc_remove(&vc);
    dev.ifd_procs_ = saved;
}

}  // namespace
}  // namespace rk::rtt
