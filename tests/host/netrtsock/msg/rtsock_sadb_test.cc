// Security-association, certificate and forwarding-engine requests (types 24, 25, 44, 45, 53)
// and the per-socket request statistics (type 26) through the send path.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host.h"
#include "rt_fixture.h"
#include "rts_sock.h"
#include "net/if/if.h"
#include "netrtsock/msg/rtsock_rtproc.h"
#include "netrtsock/msg/rtsock_sadb.h"
#include "netrtsock/core/rtsock_usrreq.h"

namespace rk::rtt {
namespace {

class SadbMsgs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world();
        static bool inited;
        if (!inited) rts_init();
        inited = true;
    }
    void SetUp() override { host::console_take(); }
    void TearDown() override { EXPECT_EQ(rts_current_request(), nullptr); }
    static int send(Sock& s, const Bytes& b) { return rts_output(packet(b), &s.so); }
};

// A type-44 message with the given parts (1 to 9), each padded.
Bytes sa_msg(int op, const std::vector<Bytes>& parts) {
    auto f = fixed_part<rts_sadbmsg>(RTS_MSG_SADB, op);
    uint8_t* lens8[] = {&f.namelen, nullptr, nullptr, nullptr, &f.addr1len, &f.addr2len, &f.text1len, &f.text2len};
    uint16_t* lens16[] = {nullptr, &f.key1len, &f.datalen, &f.key2len, nullptr, nullptr, nullptr, nullptr, &f.part9len};
    Bytes tail;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i < 8 && lens8[i] != nullptr) *lens8[i] = static_cast<uint8_t>(parts[i].size());
        if (lens16[i] != nullptr) *lens16[i] = static_cast<uint16_t>(parts[i].size());
        Bytes p = parts[i];
        pad4(p);
        tail.insert(tail.end(), p.begin(), p.end());
    }
    return message(f, tail);
}
Bytes key(uint16_t bits, size_t size) {
    Bytes k(size, 0x11);
    k[2] = static_cast<uint8_t>(bits);
    k[3] = static_cast<uint8_t>(bits >> 8);
    return k;
}

TEST_F(SadbMsgs, SecurityAndCertificateRequestsAreCheckedThenRefused) {
    Sock d(true);
    Bytes name = {'s', 'a', '1', 0};
    Bytes data = {4, 0, 0, 0, 9, 9, 9, 9};
    Bytes addr = {8, 2, 0, 0, 10, 0, 0, 1};
    auto short_fixed = sa_msg(RTM_OP_ADD, {});
    short_fixed[12] = 72;
    auto total75 = Bytes(short_fixed.begin(), short_fixed.begin() + 75);
    total75[0] = 75;
    auto parts_beyond = sa_msg(RTM_OP_ADD, {name});
    parts_beyond[57] = 40;
    auto pkcs = fixed_part<rts_sadbmsg>(RTS_MSG_PKCSREQ, RTM_OP_ADD);  // the first 64 bytes serve
    pkcs.h.fixedlen = PKCS_MSG_LEN;
    Bytes pk(reinterpret_cast<uint8_t*>(&pkcs), reinterpret_cast<uint8_t*>(&pkcs) + PKCS_MSG_LEN);
    pk[0] = PKCS_MSG_LEN;
    Bytes pk_parts = pk;
    pk_parts[62] = 8;  // the fourteenth part, which is not there
    Bytes pk_fixed = pk;
    pk_fixed[12] = 60;
    Bytes pk_op8 = pk;
    pk_op8[14] = RTM_OP_ADD_GET;
    struct Case {
        const char* what;
        Bytes msg;
        int err;
    } cases[] = {
        {"well formed", sa_msg(RTM_OP_ADD, {name, key(64, 12), data, key(8, 8), addr, addr, {'t', 0}, {}, {}}),
         EINVAL},
        {"a get is refused as well", sa_msg(RTM_OP_GET, {name}), EINVAL},
        {"128 key bits in 8 bytes", sa_msg(RTM_OP_ADD, {name, key(128, 8)}), EMSGSIZE},
        {"second key block too long", sa_msg(RTM_OP_ADD, {name, {}, {}, key(200, 12)}), EMSGSIZE},
        {"data count beyond its part", sa_msg(RTM_OP_ADD, {name, {}, {40, 0, 0, 0, 1, 2, 3, 4}}), EMSGSIZE},
        {"data count that wraps", sa_msg(RTM_OP_ADD, {name, {}, {0xfc, 0xff, 0xff, 0xff}}), EMSGSIZE},
        {"address of length 0", sa_msg(RTM_OP_ADD, {name, {}, {}, {}, {0, 1, 2, 3}}), EMSGSIZE},
        {"address longer than its part", sa_msg(RTM_OP_ADD, {name, {}, {}, {}, {}, {9, 1, 2, 3}}), EMSGSIZE},
        {"parts beyond the message", parts_beyond, EMSGSIZE},
        {"fixed part of 72", short_fixed, EINVAL},
        {"total of 75", total75, EMSGSIZE},
        {"op 8", sa_msg(RTM_OP_ADD_GET, {}), EOPNOTSUPP},
        {"op 9", sa_msg(RTM_OP_CHANGE_GET, {}), EOPNOTSUPP},
        {"certificate request", pk, EINVAL},
        {"certificate parts beyond", pk_parts, EMSGSIZE},
        {"certificate fixed part of 60", pk_fixed, EINVAL},
        {"certificate op 8", pk_op8, EOPNOTSUPP},
    };
    for (const Case& c : cases) {
        int type = c.msg[3], op = c.msg[14];
        uint64_t cell = d.errors(type, op);
        EXPECT_EQ(send(d, c.msg), c.err) << c.what;
        EXPECT_EQ(d.errors(type, op), cell + 1) << c.what;
        EXPECT_TRUE(d.reply().empty()) << c.what;
    }
    EXPECT_NE(host::console_take().find("SADB Msg len is not equal"), std::string::npos);
    // The forwarding-engine types: nothing is served, whatever the form.
    for (int type : {int(RTS_MSG_PFEI), int(RTS_MSG_PFES)})
        for (int op : {int(RTM_OP_ADD), int(RTM_OP_GET), int(RTM_OP_GETNEXT), int(RTM_OP_TYPE7)}) {
            auto f = fixed_part<rts_sadbsmsg>(type, op);
            EXPECT_EQ(send(d, message(f, {})), EOPNOTSUPP) << type << " op " << op;
        }
}

Bytes sas_msg(int op, std::vector<uint16_t> indexes, int units = -1, int arealen = -1) {
    auto f = fixed_part<rts_sadbsmsg>(RTS_MSG_SADBSTATS, op);
    f.units = static_cast<uint16_t>(units < 0 ? indexes.size() : static_cast<size_t>(units));
    f.arealen = static_cast<uint16_t>(arealen < 0 ? 4 * indexes.size() : static_cast<size_t>(arealen));
    Bytes tail;
    for (uint16_t i : indexes) {
        tail.push_back(static_cast<uint8_t>(i));
        tail.push_back(static_cast<uint8_t>(i >> 8));
        tail.push_back(0xee);
        tail.push_back(0xee);
    }
    return message(f, tail);
}

TEST_F(SadbMsgs, UnitCountersByIndex) {
    Sock user(false, 81);
    uint32_t counters[4][4] = {{11, 12}, {0}, {31, 32}, {0}};
    uint32_t* saved[2] = {units[0]->ifl_stats, units[2]->ifl_stats};
    units[0]->ifl_stats = counters[0];
    units[2]->ifl_stats = counters[2];
    ASSERT_EQ(send(user, sas_msg(RTM_OP_GET, {units[0]->ifl_index, 4000, units[2]->ifl_index})), 0);
    units[0]->ifl_stats = saved[0];
    units[2]->ifl_stats = saved[1];
    Bytes r = user.reply();
    ASSERT_EQ(r.size(), 24u + 12 + 24);
    EXPECT_EQ(r[3], RTS_MSG_SADBSTATS);
    EXPECT_EQ(get16(r, 16), 3);
    EXPECT_EQ(get16(r, 18), 12);
    EXPECT_EQ(get16(r, 20), 24);
    EXPECT_EQ(get16(r, 24 + 4), 4000) << "a copy of the index area";
    const uint32_t want[6] = {11, 12, 0, 0, 31, 32};
    for (int i = 0; i < 6; i++) EXPECT_EQ(get32(r, 36 + 4 * static_cast<size_t>(i)), want[i]) << i;

    std::vector<uint16_t> many(151, 1);
    struct Case {
        const char* what;
        Bytes msg;
        int err;
    } cases[] = {
        {"no units", sas_msg(RTM_OP_GET, {}, 0), EMSGSIZE},
        {"151 units", sas_msg(RTM_OP_GET, many), E2BIG},
        {"area shorter than the units", sas_msg(RTM_OP_GET, {1, 2}, 3), EMSGSIZE},
        {"area beyond the message", sas_msg(RTM_OP_GET, {1}, 1, 40), EMSGSIZE},
        {"getnext", sas_msg(RTM_OP_GETNEXT, {1}), EOPNOTSUPP},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(user, c.msg), c.err) << c.what;
        EXPECT_TRUE(user.reply().empty()) << c.what;
    }
}

Bytes stats_msg(int op, uint32_t pid, int cat = 0, int type = 0) {
    auto f = fixed_part<rts_rtssmsg>(RTS_MSG_RTSTATBLK, op);
    f.h.reserved = static_cast<uint8_t>(cat);
    f.type = static_cast<uint8_t>(type);
    f.pid = pid;
    return message(f, {});
}

TEST_F(SadbMsgs, SocketStatisticsStartGetMergeStop) {
    Sock a(true, 90), b(true, 91), c(true, 91);
    for (Sock* s : {&a, &b, &c}) s->cb.rtcb_stats = nullptr;
    // The three are the routing sockets of the system for this test.
    rtcb* saved = routecb_list;
    routecb_list = &a.cb;
    a.cb.rtcb_next = &b.cb;
    b.cb.rtcb_next = &c.cb;
    c.cb.rtcb_next = nullptr;

    EXPECT_EQ(send(a, stats_msg(RTM_OP_GET, 0)), ENOENT);
    EXPECT_EQ(send(a, stats_msg(RTM_OP_ADD, 0)), 0);
    EXPECT_EQ(send(a, stats_msg(RTM_OP_ADD, 0)), EALREADY);
    EXPECT_EQ(send(a, stats_msg(RTM_OP_GET, 0, 4, 0)), EINVAL);
    EXPECT_EQ(send(a, stats_msg(RTM_OP_GET, 0, 0, 56)), EINVAL);
    EXPECT_EQ(send(a, stats_msg(RTM_OP_GETNEXT, 0)), EOPNOTSUPP);
    EXPECT_EQ(send(a, stats_msg(RTM_OP_DELETE, 77)), ENOENT) << "no socket of process 77";
    EXPECT_EQ(send(a, stats_msg(RTM_OP_ADD, 91)), 0);
    EXPECT_EQ(send(a, stats_msg(RTM_OP_ADD, 91)), EALREADY);
    ASSERT_NE(b.cb.rtcb_stats, nullptr);
    ASSERT_NE(c.cb.rtcb_stats, nullptr);
    // Every op's cells: counts summed with their carry, maxima kept.
    for (int op = 0; op < RTM_N_OPS; op++) {
        rts_stat_cell& x = b.cb.rtcb_stats->cell[1][29][op];
        rts_stat_cell& y = c.cb.rtcb_stats->cell[1][29][op];
        x = {100u + op, 7, 0xffffffffull, 1, 2, 3};
        y = {5, 200u + op, 1, 2, 3, 4};
    }
    ASSERT_EQ(send(a, stats_msg(RTM_OP_GET, 91, 1, 29)), 0);
    Bytes r = a.reply();
    ASSERT_EQ(r.size(), 428u);
    EXPECT_EQ(r[15], 1);
    EXPECT_EQ(r[17], 29);
    EXPECT_EQ(get16(r, 18), 400);
    for (int op = 0; op < RTM_N_OPS; op++) {
        rts_stat_cell got;
        memcpy(&got, &r[28 + 40 * static_cast<size_t>(op)], sizeof got);
        EXPECT_EQ(got.max_reply, 100u + op);
        EXPECT_EQ(got.max_request, 200u + op);
        EXPECT_EQ(got.replies, 0x100000000ull) << "the carry goes into the high word";
        EXPECT_EQ(got.requests, 3u);
        EXPECT_EQ(got.request_bytes, 7u);
    }
    // Own get: the sending socket's cells, which count its own requests.
    ASSERT_EQ(send(a, stats_msg(RTM_OP_GET, 0, 0, RTS_MSG_RTSTATBLK)), 0);
    r = a.reply();
    ASSERT_EQ(r.size(), 428u);
    EXPECT_GE(get32(r, 28 + 40 * RTM_OP_GET + 16), 1u);
    // Clear, then stop by process; a second stop finds nothing.
    ASSERT_EQ(send(a, stats_msg(RTM_OP_TYPE6, 91)), 0);
    EXPECT_EQ(b.cb.rtcb_stats->cell[1][29][3].requests, 0u);
    EXPECT_EQ(send(a, stats_msg(RTM_OP_DELETE, 91)), 0);
    EXPECT_EQ(b.cb.rtcb_stats, nullptr);
    EXPECT_EQ(send(a, stats_msg(RTM_OP_DELETE, 91)), ENOENT);
    EXPECT_EQ(send(a, stats_msg(RTM_OP_TYPE6, 91)), ENOENT);
    // Another process's statistics only for the superuser; its own get for anyone.
    Sock user(false, 92);
    user.cb.rtcb_next = nullptr;
    c.cb.rtcb_next = &user.cb;
    EXPECT_EQ(send(user, stats_msg(RTM_OP_GET, 90)), EPERM);
    EXPECT_EQ(send(user, stats_msg(RTM_OP_ADD, 0)), EPERM);
    EXPECT_EQ(send(a, stats_msg(RTM_OP_DELETE, 0)), 0);
    EXPECT_EQ(send(a, stats_msg(RTM_OP_DELETE, 0)), ENOENT);
    routecb_list = saved;
}

TEST(SadbWriters, StatisticsReplyGoldenImage) {
    host::mbuf_setup_once();
    mbuf* m = rts_getbuf(RTSS_MSG_LEN, nullptr, M_DONTWAIT);
    ASSERT_EQ(rts_rtssmput(RTM_OP_GET, 0x01020304, nullptr, 2, 44, m), RTSS_MSG_LEN);
    Bytes got(RTSS_MSG_LEN);
    m_copydata(m, 0, RTSS_MSG_LEN, reinterpret_cast<caddr_t>(got.data()));
    m_freem(m);
    const Bytes want = {28, 0, 36, 26, 4, 3, 2, 1, 0, 0, 0, 0, 28, 0, 4, 2, 0, 44, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace rk::rtt
