// Class-of-service messages (types 33-42) through the send path: the writers, the ordered
// checks of each processor, the store behind them, the group-16 reports and the ten
// replication types; sampling and monitoring (types 43, 46, 47, replication types 20, 21).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host.h"
#include "rt_fixture.h"
#include "rts_sock.h"
#include "tc_fixed.h"
#include "net/if/if.h"
#include "netrtsock/msg/rtsock_cos.h"
#include "netrtsock/msg/rtsock_rtproc.h"
#include "netrtsock/msg/rtsock_sample.h"

namespace rk::rtt {
namespace {

template <typename Put>
Bytes built(int len, Put put) {
    mbuf* m = rts_getbuf(len, nullptr, M_DONTWAIT);
    EXPECT_NE(m, nullptr);
    EXPECT_EQ(put(m), len);
    Bytes b(static_cast<size_t>(m->m_pkthdr.len));
    m_copydata(m, 0, m->m_pkthdr.len, reinterpret_cast<caddr_t>(b.data()));
    m_freem(m);
    return b;
}

Bytes head_bytes(int len, int type, uint32_t seq, int fixed, int op) {
    Bytes b(20, 0);
    b[0] = static_cast<uint8_t>(len);
    b[1] = static_cast<uint8_t>(len >> 8);
    b[2] = 35;
    b[3] = static_cast<uint8_t>(type);
    memcpy(&b[4], &seq, 4);
    b[12] = static_cast<uint8_t>(fixed);
    b[14] = static_cast<uint8_t>(op);
    return b;
}
void app(Bytes& b, std::initializer_list<uint8_t> v) { b.insert(b.end(), v.begin(), v.end()); }

// Requests.
Bytes cls(int op, uint32_t ifl, uint16_t id, uint16_t type, const Bytes& ent, uint16_t select = 0) {
    auto f = fixed_part<rts_cosclassmsg>(RTS_MSG_COSCLASS, op);
    f.ifl = ifl;
    f.id = id;
    f.type = type;
    f.select = select;
    f.count = static_cast<uint16_t>(ent.size() / 4);
    f.bytes = static_cast<uint16_t>(ent.size());
    return message(f, ent);
}
Bytes rwr(int op, uint32_t ifl, uint16_t id, uint16_t type, uint16_t proto, const Bytes& ent, uint16_t select = 0) {
    auto f = fixed_part<rts_cosrewrtmsg>(RTS_MSG_COSREWRT, op);
    f.ifl = ifl;
    f.id = id;
    f.type = type;
    f.proto = proto;
    f.select = select;
    f.count = static_cast<uint16_t>(ent.size() / 6);
    f.bytes = static_cast<uint16_t>(ent.size());
    Bytes t = ent;
    pad4(t);
    return message(f, t);
}
Bytes red(int op, uint16_t id, const Bytes& ent) {
    auto f = fixed_part<rts_cosredmsg>(RTS_MSG_COSRED, op);
    f.id = id;
    f.count = static_cast<uint16_t>(ent.size() / 2);
    f.bytes = static_cast<uint16_t>(ent.size());
    Bytes t = ent;
    pad4(t);
    return message(f, t);
}
Bytes policy_entry(uint16_t r1, uint16_t r2, uint16_t r3, uint16_t r4) {
    Bytes e(40, 0);
    for (int i = 0; i < 5; i++) e[4 * static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
    e[20] = 0x66;
    uint16_t q[8] = {21, 22, r1, r2, r3, r4, 27, 28};
    memcpy(&e[22], q, 16);
    e[38] = 0xee;  // dropped
    return e;
}
Bytes pol(int op, uint32_t id, uint32_t ifd, uint32_t ifl, uint32_t fabric, int n, uint16_t r1 = 0, uint16_t r2 = 0,
          uint16_t r3 = 0, uint16_t r4 = 0) {
    auto f = fixed_part<rts_cospolicymsg>(RTS_MSG_COSPOLICY, op);
    f.policy_id = id;
    f.ifd = ifd;
    f.ifl = ifl;
    f.fabric = fabric;
    f.count = static_cast<uint32_t>(n);
    f.bytes = 40u * static_cast<uint32_t>(n);
    Bytes t;
    for (int i = 0; i < n; i++) {
        Bytes e = policy_entry(r1, r2, r3, r4);
        t.insert(t.end(), e.begin(), e.end());
    }
    return message(f, t);
}
Bytes rate(int type, int op, uint32_t ifl, uint32_t bw, uint32_t burst = 0) {
    auto f = fixed_part<rts_cosbwmsg>(type, op);
    f.ifl = ifl;
    f.bw = bw;
    f.burst = burst;
    Bytes b = message(f, {});
    if (type == RTS_MSG_COSBW) {
        b.resize(32);
        b[0] = 32;
        b[12] = 32;
    }
    return b;
}
Bytes fab(int op, const Bytes& ent) {
    auto f = fixed_part<rts_cosfabricmsg>(RTS_MSG_COSFABRIC, op);
    f.count = static_cast<uint16_t>(ent.size() / 4);
    f.bytes = static_cast<uint16_t>(ent.size());
    return message(f, ent);
}
Bytes info(int op, uint16_t v = 0) {
    auto f = fixed_part<rts_cosinfomsg>(RTS_MSG_COSINFO, op);
    f.nqueues = v;
    return message(f, {});
}
Bytes with(Bytes b, size_t off, std::initializer_list<uint8_t> v) {
    for (uint8_t x : v) b[off++] = x;
    return b;
}

u_int uidx(int i) { return units[i]->ifl_index; }

class CosMsgs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world();
        static bool inited;
        if (!inited) {
            rts_init();
            rts_cos_ifstate_init(nullptr);
            rts_sample_ifstate_init(nullptr);
            rts_monitor_ifstate_init(nullptr);
        }
        inited = true;
    }
    void SetUp() override { host::console_take(); }
    void TearDown() override {
        Sock d(true, 99);
        EXPECT_EQ(send(d, info(RTM_OP_DELETE)), 0);
        // Policies with id 0 outlive a clear.
        for (int i = 0; i < 4; i++) (void)send(d, pol(RTM_OP_DELETE, 0, dev.ifd_index, uidx(i), 0, 0));
        (void)send(d, pol(RTM_OP_DELETE, 0, dev.ifd_index, COS_NONE, 0, 0));
        EXPECT_EQ(cos_class_list, nullptr);
        EXPECT_EQ(rts_cos_getnext_cosinfo(0), nullptr);
        EXPECT_EQ(rts_cos_ifd_policy(dev.ifd_index), nullptr);
        cos_max_num_queues = 4;
        EXPECT_EQ(rts_current_request(), nullptr);
    }
    static int send(Sock& s, const Bytes& b) { return rts_output(packet(b), &s.so); }
};

// ---------------------------------------------------------------- writers

TEST_F(CosMsgs, WritersMatchTheirGoldenImages) {
    uint8_t ce[8] = {1, 0, 2, 3, 4, 0, 5, 6};
    cos_table t = {nullptr, nullptr, 7, 2, 2, ce, nullptr};
    Bytes want = head_bytes(48, 36, 9, 40, 1);
    app(want, {0, 0, 0, 0, 3, 0, 0, 0, 7, 0, 2, 0, 0, 0, 2, 0, 8, 0, 0, 0, 1, 0, 2, 3, 4, 0, 5, 6});
    EXPECT_EQ(built(rts_cosclassmlen(&t, 2), [&](mbuf* m) { return rts_cosclassmput(1, 9, &t, 7, 3, 2, m); }), want);

    want = head_bytes(44, 36, 0, 40, 3);
    app(want, {0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0x34, 0x12, 0, 0});
    EXPECT_EQ(built(rts_cosclassmlen(nullptr, 5), [](mbuf* m) { return rts_cosclassmput(3, 0, nullptr, 0x1234, 3, 5, m); }),
              want);
    want = head_bytes(40, 36, 0, 40, 3);
    app(want, {0, 0, 0, 0, 3, 0, 0, 0, 9, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(built(rts_cosclassmlen(nullptr, 1), [](mbuf* m) { return rts_cosclassmput(3, 0, nullptr, 9, 3, 1, m); }),
              want);

    cos_policy_entry pe = {{1, 2, 3, 4, 5, 0x10006}, {11, 12, 13, 14, 15, 16, 17, 18}};
    cos_policy p = {5, 6, 77, 0, 1, &pe, nullptr};
    want = head_bytes(88, 37, 2, 48, 4);
    app(want, {0, 0, 0, 0, 77, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 40, 0, 0, 0});
    app(want, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 11, 0, 12, 0, 13, 0, 14, 0, 15, 0,
               16, 0, 17, 0, 18, 0, 0, 0});
    EXPECT_EQ(built(rts_cospolicymlen(1), [&](mbuf* m) { return rts_cospolicymput(4, 2, &p, m); }), want)
        << "the sixth parameter travels as 16 bits";

    uint8_t re[6] = {1, 2, 3, 4, 5, 6};
    cos_table rp = {nullptr, nullptr, 3, 0, 3, re, nullptr};
    want = head_bytes(40, 38, 0, 32, 1);
    app(want, {0, 0, 0, 0, 3, 0, 3, 0, 6, 0, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0});
    EXPECT_EQ(built(rts_cosredmlen(3), [&](mbuf* m) { return rts_cosredmput(1, 0, &rp, m); }), want);

    cos_table rt = {nullptr, nullptr, 4, 3, 1, re, nullptr};
    want = head_bytes(48, 39, 0, 40, 2);
    app(want, {0, 0, 0, 0, 8, 0, 0, 0, 4, 0, 3, 0, 1, 0, 0, 0, 1, 0, 6, 0, 1, 2, 3, 4, 5, 6, 0, 0});
    EXPECT_EQ(built(rts_cosrewrtmlen(&rt), [&](mbuf* m) { return rts_cosrewrtmput(2, 0, &rt, 4, 8, 3, 1, m); }), want);

    cos_rate r = {8, 1000, 64, nullptr};
    want = head_bytes(32, 40, 0, 32, 1);
    app(want, {0, 0, 0, 0, 8, 0, 0, 0, 0xe8, 3, 0, 0});
    EXPECT_EQ(built(rts_cosbwmlen(), [&](mbuf* m) { return rts_cosbwmput(1, 0, &r, m); }), want);
    want = head_bytes(36, 42, 0, 36, 1);
    app(want, {0, 0, 0, 0, 8, 0, 0, 0, 0xe8, 3, 0, 0, 64, 0, 0, 0});
    EXPECT_EQ(built(rts_cosshapermlen(), [&](mbuf* m) { return rts_cosshapermput(1, 0, &r, m); }), want);

    cos_fab_entry fe[2] = {{0x102, 3}, {0x405, 6}};
    cos_fab_table_t ft = {2, fe, nullptr};
    want = head_bytes(36, 34, 0, 28, 1);
    app(want, {0, 0, 0, 0, 2, 0, 8, 0, 2, 1, 3, 0, 5, 4, 6, 0});
    EXPECT_EQ(built(rts_cosfabricmlen(2), [&](mbuf* m) { return rts_cosfabricmput(1, 0, &ft, m); }), want);

    want = head_bytes(20, 33, 5, 20, 4);
    want[18] = 8;
    EXPECT_EQ(built(rts_cosinfomlen(), [](mbuf* m) { return rts_cosinfomput(4, 5, 8, m); }), want);
    uint64_t rec[24];
    for (int i = 0; i < 24; i++) rec[i] = 0x100 + static_cast<uint64_t>(i);
    Bytes fq = built(rts_cosfqstatsmlen(), [&](mbuf* m) { return rts_cosfqstatsmput(4, 1, 7, 6, 1, rec, m); });
    ASSERT_EQ(fq.size(), 212u);
    EXPECT_EQ(Bytes(fq.begin() + 16, fq.begin() + 20), (Bytes{0, 7, 6, 1}));
    EXPECT_EQ(get32(fq, 20 + 8 * 23), 0x117u);
}

TEST_F(CosMsgs, EveryWriterPutsTheLengthItAnnounces) {
    std::vector<uint8_t> ent(6 * 300, 0x5a);
    std::vector<cos_policy_entry> pent(70);
    std::vector<cos_fab_entry> fent(300);
    for (u_int n : {0u, 1u, 2u, 3u, 5u, 64u, 299u}) {
        cos_table t = {nullptr, nullptr, 1, 2, static_cast<uint16_t>(n), ent.data(), nullptr};
        for (u_int type : {1u, 5u}) {
            built(rts_cosclassmlen(&t, type), [&](mbuf* m) { return rts_cosclassmput(1, 0, &t, 1, 2, type, m); });
            built(rts_cosclassmlen(nullptr, type), [&](mbuf* m) { return rts_cosclassmput(1, 0, nullptr, 1, 2, type, m); });
        }
        built(rts_cosredmlen(n), [&](mbuf* m) { return rts_cosredmput(1, 0, &t, m); });
        built(rts_cosrewrtmlen(&t), [&](mbuf* m) { return rts_cosrewrtmput(1, 0, &t, 1, 2, 3, 1, m); });
        built(rts_cosrewrtmlen(nullptr), [&](mbuf* m) { return rts_cosrewrtmput(1, 0, nullptr, 1, 2, 3, 1, m); });
        cos_fab_table_t ft = {static_cast<uint16_t>(n), fent.data(), nullptr};
        built(rts_cosfabricmlen(n), [&](mbuf* m) { return rts_cosfabricmput(1, 0, &ft, m); });
        if (n < pent.size()) {
            cos_policy p = {1, 2, 3, 0, n, pent.data(), nullptr};
            built(rts_cospolicymlen(n), [&](mbuf* m) { return rts_cospolicymput(1, 0, &p, m); });
        }
    }
    cos_rate r = {1, 2, 3, nullptr};
    built(rts_cospolicermlen(), [&](mbuf* m) { return rts_cospolicermput(3, 0, &r, m); });
    built(rts_cosbwmlen(), [&](mbuf* m) { return rts_cosbwmput(3, 0, &r, m); });
    built(rts_sample_delmlen(), [](mbuf* m) { return rts_sample_delmput(m); });
}

// ---------------------------------------------------------------- processors

TEST_F(CosMsgs, RefusalsInOrderWithTheirCells) {
    Sock d(true);
    auto v34 = fab(RTM_OP_ADD, {1, 0, 2, 0});
    v34[2] = 34;
    auto f32 = v34;  // entries from byte 32 in an older layout
    f32.insert(f32.begin() + 28, {0, 0, 0, 0});
    f32[0] = static_cast<uint8_t>(f32.size());
    f32[12] = 32;
    auto f32new = f32;
    f32new[2] = 35;
    auto bw31 = rate(RTS_MSG_COSBW, RTM_OP_ADD, uidx(0), 5);
    bw31.resize(31);
    bw31[0] = 31;
    bw31[12] = 31;
    auto bwfix36 = rate(RTS_MSG_COSPOLICER, RTM_OP_ADD, uidx(0), 5);
    bwfix36[3] = RTS_MSG_COSBW;
    auto bwold = bwfix36;
    auto cls36 = cls(RTM_OP_ADD, 0, 1, 1, {});
    bwold[2] = 30;
    struct Case {
        const char* what;
        Bytes msg;
        int err;
    } cases[] = {
        {"info of 24 bytes", with(message(fixed_part<rts_cosinfomsg>(33, 4), {0, 0, 0, 0}), 12, {20}), EMSGSIZE},
        {"info op 1", info(RTM_OP_ADD), EOPNOTSUPP},
        {"fabric of version 35 with fixed part 32", f32new, EINVAL},
        {"fabric byte length not 4 x count", with(fab(RTM_OP_ADD, {1, 0, 2, 0}), 26, {8}), EINVAL},
        {"fabric entries beyond the message", with(fab(RTM_OP_ADD, {1, 0, 2, 0}), 24, {2, 0, 8}), EMSGSIZE},
        {"fabric add without entries", fab(RTM_OP_ADD, {}), EINVAL},
        {"fabric delete of none", fab(RTM_OP_DELETE, {}), ENOENT},
        {"fabric getnext", fab(RTM_OP_GETNEXT, {}), EOPNOTSUPP},
        {"statistics of fixed part 24", with(message(fixed_part<rts_cosfqstatsmsg>(35, 4), {0, 0, 0, 0}), 12, {24}),
         EINVAL},
        {"statistics add", message(fixed_part<rts_cosfqstatsmsg>(35, 1), {}), EOPNOTSUPP},
        {"class of 36 bytes", with(Bytes(cls36.begin(), cls36.begin() + 36), 0, {36}), EMSGSIZE},
        {"class fixed part of 19, old version", with(with(cls(RTM_OP_ADD, 0, 1, 1, {}), 12, {19}), 2, {30}), EINVAL},
        {"class type 6", cls(RTM_OP_ADD, 0, 1, 6, {1, 0, 0, 0}), EINVAL},
        {"class type 0", cls(RTM_OP_ADD, 0, 1, 0, {1, 0, 0, 0}), EINVAL},
        {"class type 5 with two entries", cls(RTM_OP_ADD, uidx(0), 0, 5, {1, 0, 0, 0, 2, 0, 0, 0}), EINVAL},
        {"class without entries or unit", cls(RTM_OP_ADD, 0, 1, 1, {}), EINVAL},
        {"class of a missing unit", cls(RTM_OP_ADD, 999, 1, 1, {1, 0, 0, 0}), EINVAL},
        {"class bound to a missing table", cls(RTM_OP_ADD, uidx(0), 41, 1, {}), EINVAL},
        {"class delete of no unit and no table", cls(RTM_OP_DELETE, 0, 0, 1, {}), EINVAL},
        {"class delete of a missing table", cls(RTM_OP_DELETE, 0, 41, 1, {}), EINVAL},
        {"class delete of an unbound slot", cls(RTM_OP_DELETE, uidx(0), 41, 1, {}), ENOENT},
        {"class get of a missing table", cls(RTM_OP_GET, 0, 41, 1, {}, 1), ENOENT},
        {"class get of an unbound slot", cls(RTM_OP_GET, uidx(0), 0, 2, {}), ENOENT},
        {"class op 6", cls(RTM_OP_TYPE6, 0, 1, 1, {}), EOPNOTSUPP},
        {"policy of five queues", pol(RTM_OP_ADD, 1, dev.ifd_index, uidx(0), 0, 5), EINVAL},
        {"policy without queues", pol(RTM_OP_ADD, 1, dev.ifd_index, uidx(0), 0, 0), EINVAL},
        {"policy byte length", with(pol(RTM_OP_ADD, 1, dev.ifd_index, uidx(0), 0, 1), 44, {41}), EINVAL},
        {"policy of a missing device", pol(RTM_OP_ADD, 1, 999, uidx(0), 0, 1), EINVAL},
        {"policy delete with device 0", pol(RTM_OP_DELETE, 1, 0, uidx(0), 0, 0), EINVAL},
        {"policy delete of none", pol(RTM_OP_DELETE, 1, dev.ifd_index, uidx(0), 0, 0), EINVAL},
        {"fabric-policy getnext", pol(RTM_OP_GETNEXT, 1, 0, 0, 1, 0), EOPNOTSUPP},
        {"policy get of none", pol(RTM_OP_GET, 1, dev.ifd_index, COS_NONE, 0, 0), ENOENT},
        {"RED without entries", red(RTM_OP_ADD, 3, {}), EINVAL},
        {"RED delete of none", red(RTM_OP_DELETE, 3, {}), ENOENT},
        {"RED change of none", red(RTM_OP_CHANGE, 3, {1, 2}), ENOENT},
        {"RED byte length", with(red(RTM_OP_ADD, 3, {1, 2}), 28, {3}), EINVAL},
        {"rewrite protocol 2, whatever the op", rwr(RTM_OP_GET, 0, 1, 1, 2, {}, 1), EINVAL},
        {"rewrite byte length", with(rwr(RTM_OP_ADD, 0, 1, 1, 0, {1, 2, 3, 4, 5, 6}), 38, {4}), EINVAL},
        {"rewrite bound to a missing table", rwr(RTM_OP_ADD, uidx(0), 9, 1, 0, {}), EINVAL},
        {"rewrite map get of an unbound slot", rwr(RTM_OP_GET, uidx(0), 0, 1, 0, {}), ENOENT},
        {"bandwidth of 31 bytes", bw31, EMSGSIZE},
        {"bandwidth with fixed part 36", bwfix36, EMSGSIZE},
        {"bandwidth with fixed part 36, old version", bwold, EINVAL},
        {"bandwidth of a missing unit", rate(RTS_MSG_COSBW, RTM_OP_ADD, 999, 5), EINVAL},
        {"bandwidth without a unit", rate(RTS_MSG_COSBW, RTM_OP_ADD, 0, 5), EINVAL},
        {"bandwidth delete of unit 0", rate(RTS_MSG_COSBW, RTM_OP_DELETE, 0, 5), EINVAL},
        {"bandwidth delete without CoS data", rate(RTS_MSG_COSBW, RTM_OP_DELETE, uidx(0), 5), ENOENT},
        {"policer delete without CoS data", rate(RTS_MSG_COSPOLICER, RTM_OP_DELETE, uidx(0), 5), ENOENT},
        {"shaper delete without CoS data", rate(RTS_MSG_COSSHAPER, RTM_OP_DELETE, uidx(0), 5), EINVAL},
        {"shaper change of none", rate(RTS_MSG_COSSHAPER, RTM_OP_CHANGE, uidx(0), 5), ENOENT},
        {"policer get of none", rate(RTS_MSG_COSPOLICER, RTM_OP_GET, uidx(0), 5), ENOENT},
    };
    for (const Case& c : cases) {
        int type = c.msg[3], op = c.msg[14];
        uint64_t cell = d.errors(type, op);
        EXPECT_EQ(send(d, c.msg), c.err) << c.what;
        EXPECT_EQ(d.errors(type, op), cell + 1) << c.what;
        EXPECT_TRUE(d.reply().empty()) << c.what;
    }
    EXPECT_EQ(cos_class_list, nullptr);
    EXPECT_EQ(rts_cos_getnext_cosinfo(0), nullptr) << "nothing was left behind by a refusal";
    EXPECT_EQ(send(d, f32), 0) << "an older fabric layout with entries from byte 32";
    ASSERT_NE(rts_cos_get_fabric_table(), nullptr);
    EXPECT_EQ(rts_cos_get_fabric_table()->count, 1);
    EXPECT_EQ(send(d, fab(RTM_OP_ADD, {1, 0, 2, 0})), EEXIST);
    EXPECT_EQ(send(d, fab(RTM_OP_GET, {})), 0);
    Bytes r = d.reply();
    ASSERT_EQ(r.size(), 32u);
    EXPECT_EQ(get16(r, 28), 1);
}

TEST_F(CosMsgs, ClassTablesAndUnitMaps) {
    Sock d(true);
    ASSERT_EQ(send(d, cls(RTM_OP_ADD, uidx(1), 7, 2, {1, 0, 2, 3, 4, 0, 5, 6})), 0) << "table and binding";
    ASSERT_EQ(send(d, cls(RTM_OP_ADD, 0, 9, 3, {9, 0, 9, 9})), 0) << "only the table";
    ASSERT_EQ(send(d, cls(RTM_OP_ADD, uidx(3), 9, 3, {})), 0) << "only the binding";
    EXPECT_EQ(send(d, cls(RTM_OP_ADD, 0, 7, 1, {3, 0, 0, 0})), EEXIST);
    ASSERT_NE(rts_cos_get_class_table(7), nullptr);
    EXPECT_EQ(rts_cos_get_class_table(7)->count, 2) << "the first table stays";
    EXPECT_EQ(send(d, cls(RTM_OP_ADD, uidx(2), 5, 1, {})), EINVAL) << "a binding to no table";
    ASSERT_EQ(send(d, cls(RTM_OP_ADD, uidx(2), 0, 5, {0x2a, 0, 0, 0})), 0) << "type 5 needs no table";
    EXPECT_EQ(rts_cos_get_class_table(0), nullptr);
    EXPECT_EQ(rts_cos_class_get_map(uidx(2), 5), 0x2au);
    ASSERT_EQ(send(d, cls(RTM_OP_ADD, 0, 0, 5, {0x2b, 0, 0, 0})), 0) << "type 5 without a unit: nothing stored";
    EXPECT_EQ(send(d, cls(RTM_OP_ADD, uidx(1), 9, 2, {})), EEXIST) << "the slot is bound";
    EXPECT_EQ(send(d, cls(RTM_OP_ADD, uidx(1), 11, 4, {1, 1, 1, 1})), 0);

    // Table reads carry the request's unit index; getnext walks by id.
    ASSERT_EQ(send(d, cls(RTM_OP_GETNEXT, 55, 0, 0, {}, 1)), 0);
    Bytes r = d.reply();
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(get32(r, 24), 55u);
    EXPECT_EQ(get16(r, 28), 7);
    EXPECT_EQ(get16(r, 30), 2);
    EXPECT_EQ(r[14], RTM_OP_GETNEXT);
    EXPECT_EQ(get32(r, 4), 4711u);
    EXPECT_EQ(rts_cos_getnext_class_table(11), nullptr);
    EXPECT_EQ(rts_cos_getnext_class_table(8)->id, 9);

    // Map reads: by slot, and the next bound slot across units.
    ASSERT_EQ(send(d, cls(RTM_OP_GET, uidx(1), 0, 2, {})), 0);
    r = d.reply();
    ASSERT_EQ(r.size(), 40u);
    EXPECT_EQ(get16(r, 28), 7);
    ASSERT_EQ(send(d, cls(RTM_OP_GET, uidx(2), 0, 5, {})), 0);
    r = d.reply();
    ASSERT_EQ(r.size(), 44u);
    EXPECT_EQ(get16(r, 40), 0x2a);
    ASSERT_EQ(send(d, cls(RTM_OP_GET, uidx(1), 0, 5, {})), 0);
    EXPECT_EQ(get16(d.reply(), 40), 0xffff) << "CoS data without a type-5 binding";
    ASSERT_EQ(send(d, cls(RTM_OP_GET, uidx(0), 0, 5, {})), 0);
    EXPECT_EQ(get16(d.reply(), 40), 0) << "no CoS data at all";
    std::vector<std::pair<u_int, u_int>> walk;
    u_int unit = 0, type = 0;
    for (u_int v; (v = rts_cos_class_getnext_map(unit, &unit, &type)) != 0 || type != 0;) walk.push_back({unit, type});
    EXPECT_EQ(walk, (std::vector<std::pair<u_int, u_int>>{{uidx(1), 2}, {uidx(1), 4}, {uidx(2), 5}, {uidx(3), 3}}));

    // Updates: fewer entries keep the array, more take a new one; the key stays.
    uint8_t* before = rts_cos_get_class_table(7)->entries;
    ASSERT_EQ(send(d, cls(RTM_OP_CHANGE, 0, 7, 3, {8, 0, 8, 8})), 0);
    EXPECT_EQ(rts_cos_get_class_table(7)->entries, before);
    EXPECT_EQ(rts_cos_get_class_table(7)->count, 1);
    EXPECT_EQ(rts_cos_get_class_table(7)->type, 3);
    ASSERT_EQ(send(d, cls(RTM_OP_CHANGE, 0, 7, 3, Bytes(12, 1))), 0);
    EXPECT_EQ(rts_cos_get_class_table(7)->count, 3);
    EXPECT_EQ(send(d, cls(RTM_OP_CHANGE, uidx(0), 0, 5, {1, 0, 0, 0})), ENOENT) << "no binding to change";

    // Deletes: a table that units name goes alone; the last binding frees the unit's record.
    EXPECT_EQ(send(d, cls(RTM_OP_DELETE, 999, 7, 2, {})), 0) << "a unit that does not exist";
    ASSERT_EQ(send(d, cls(RTM_OP_DELETE, 0, 7, 2, {})), 0);
    EXPECT_EQ(rts_cos_get_class_table(7), nullptr);
    EXPECT_EQ(rts_cos_class_get_map(uidx(1), 2), 7u) << "the binding names a table that is gone";
    ASSERT_EQ(send(d, cls(RTM_OP_DELETE, uidx(3), 9, 3, {})), 0);
    EXPECT_EQ(rts_cos_cosinfo(uidx(3)), nullptr);
    EXPECT_EQ(rts_cos_class_get_map(uidx(3), 3), 0u);
    EXPECT_EQ(send(d, cls(RTM_OP_DELETE, uidx(2), 0, 5, {})), EINVAL) << "type 5 names its value";
    ASSERT_EQ(send(d, cls(RTM_OP_DELETE, uidx(2), 0, 5, {0x2a, 0, 0, 0})), 0);
    EXPECT_EQ(rts_cos_cosinfo(uidx(2)), nullptr);

    // Rewrite maps by (unit, type, protocol); a failed binding takes its new table back.
    ASSERT_EQ(send(d, rwr(RTM_OP_ADD, uidx(0), 4, 1, 1, {1, 2, 3, 4, 5, 6})), 0);
    EXPECT_EQ(send(d, rwr(RTM_OP_ADD, uidx(0), 5, 1, 1, {1, 2, 3, 4, 5, 6})), EEXIST);
    EXPECT_EQ(rts_cos_get_rewrt_table(5), nullptr) << "the table of a refused binding is gone";
    ASSERT_EQ(send(d, rwr(RTM_OP_GET, uidx(0), 0, 1, 1, {})), 0);
    r = d.reply();
    ASSERT_EQ(r.size(), 40u);
    EXPECT_EQ(get16(r, 28), 4);
    EXPECT_EQ(get16(r, 32), 1);
    ASSERT_EQ(send(d, rwr(RTM_OP_GET, 66, 4, 0, 1, {}, 1)), 0);
    r = d.reply();
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(get32(r, 24), 66u);
    EXPECT_EQ(get16(r, 32), 1);

    // cos_ifl_clean of an index that names no unit.
    host::console_take();
    cos_ifl_clean(999);
    EXPECT_NE(host::console_take().find("cos_ifl_clean: ifl for index 999 not found"), std::string::npos);
    EXPECT_NE(rts_cos_cosinfo(uidx(1)), nullptr);
}

TEST_F(CosMsgs, PoliciesRatesAndFabric) {
    Sock d(true);
    EXPECT_EQ(send(d, pol(RTM_OP_ADD, 1, dev.ifd_index, uidx(0), 0, 5)), EINVAL);
    rts_cosinfom_reply(nullptr, 0, 8);
    ASSERT_EQ(send(d, pol(RTM_OP_ADD, 1, dev.ifd_index, uidx(0), 0, 5)), 0) << "eight queues now";
    EXPECT_EQ(send(d, pol(RTM_OP_ADD, 2, dev.ifd_index, uidx(0), 0, 1)), EEXIST);
    ASSERT_EQ(send(d, pol(RTM_OP_ADD, 0, dev.ifd_index, COS_NONE, 0, 1)), 0) << "device-level, policy id 0";
    ASSERT_EQ(send(d, pol(RTM_OP_ADD, 3, dev.ifd_index, uidx(2), 0, 1)), 0);
    EXPECT_EQ(rts_cos_getnext_policy_table(0, COS_NONE), nullptr) << "policy id 0 is skipped";
    cos_policy* p = rts_cos_getnext_policy_table(COS_NONE, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ifl_index, uidx(0));
    EXPECT_EQ(p->entries[0].p[5], 0x66u);
    EXPECT_EQ(rts_cos_getnext_policy_table(COS_NONE, uidx(0))->ifl_index, uidx(2));
    ASSERT_EQ(send(d, pol(RTM_OP_GET, 0, dev.ifd_index, uidx(0), 0, 0)), 0);
    Bytes r = d.reply();
    ASSERT_EQ(r.size(), 48u + 200u);
    EXPECT_EQ(r[48 + 38], 0) << "the reserved bytes of an entry are not kept";
    EXPECT_EQ(r[48 + 20], 0x66);
    ASSERT_EQ(send(d, pol(RTM_OP_CHANGE, 9, dev.ifd_index, uidx(0), 0, 2)), 0);
    EXPECT_EQ(rts_cos_ifl_policy(uidx(0))->policy_id, 9u);
    EXPECT_EQ(rts_cos_ifl_policy(uidx(0))->count, 2u);

    // The fabric policy: change does nothing, getnext is not served.
    ASSERT_EQ(send(d, pol(RTM_OP_ADD, 4, 0, 0, 1, 1)), 0);
    EXPECT_EQ(rts_cos_get_fabric_policy()->ifd_index, COS_NONE);
    EXPECT_EQ(send(d, pol(RTM_OP_CHANGE, 5, 0, 0, 1, 1)), 0);
    EXPECT_EQ(rts_cos_get_fabric_policy()->policy_id, 4u);

    // Bandwidth, policer and shaper records.
    ASSERT_EQ(send(d, rate(RTS_MSG_COSBW, RTM_OP_ADD, uidx(1), 1000)), 0);
    EXPECT_EQ(send(d, rate(RTS_MSG_COSBW, RTM_OP_ADD, uidx(1), 1000)), EEXIST);
    ASSERT_EQ(send(d, rate(RTS_MSG_COSPOLICER, RTM_OP_ADD, uidx(1), 2000, 30)), 0);
    ASSERT_EQ(send(d, rate(RTS_MSG_COSSHAPER, RTM_OP_ADD, uidx(3), 3000, 40)), 0);
    ASSERT_EQ(send(d, rate(RTS_MSG_COSSHAPER, RTM_OP_CHANGE, uidx(3), 3500, 45)), 0);
    ASSERT_EQ(send(d, rate(RTS_MSG_COSSHAPER, RTM_OP_GETNEXT, 0, 0)), 0);
    r = d.reply();
    ASSERT_EQ(r.size(), 36u);
    EXPECT_EQ(get32(r, 24), uidx(3));
    EXPECT_EQ(get32(r, 28), 3500u);
    EXPECT_EQ(get32(r, 32), 45u);
    EXPECT_EQ(send(d, rate(RTS_MSG_COSSHAPER, RTM_OP_DELETE, uidx(1), 0)), ENOENT) << "CoS data but no shaper";
    ASSERT_EQ(send(d, rate(RTS_MSG_COSBW, RTM_OP_DELETE, uidx(1), 0)), 0);
    ASSERT_EQ(send(d, rate(RTS_MSG_COSPOLICER, RTM_OP_DELETE, uidx(1), 0)), 0);
    EXPECT_EQ(rts_cos_cosinfo(uidx(1)), nullptr);
    host::console_take();
    rts_cos_delete_rate(COS_BW, uidx(1));
    EXPECT_NE(host::console_take().find("bandwidth info is null for ifl"), std::string::npos);

    // A clear takes everything but the device-level policy with id 0.
    ASSERT_EQ(send(d, fab(RTM_OP_ADD, {1, 0, 2, 0})), 0);
    ASSERT_EQ(send(d, red(RTM_OP_ADD, 3, {1, 2})), 0);
    ASSERT_EQ(send(d, info(RTM_OP_DELETE, 0x1234)), 0);
    EXPECT_EQ(rts_cos_get_fabric_table(), nullptr);
    EXPECT_EQ(rts_cos_get_fabric_policy(), nullptr);
    EXPECT_EQ(cos_red_list, nullptr);
    EXPECT_EQ(rts_cos_getnext_cosinfo(0), nullptr);
    ASSERT_NE(rts_cos_ifd_policy(dev.ifd_index), nullptr);
    ASSERT_EQ(send(d, pol(RTM_OP_DELETE, 0, dev.ifd_index, COS_NONE, 0, 0)), 0);
}

TEST_F(CosMsgs, ADeletedUnitOrDeviceTakesItsBindings) {
    Sock d(true);
    auto* l = static_cast<ifl*>(malloc(sizeof(ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
    l->ifl_unit = 9;
    ASSERT_EQ(ifl_attach(&dev, l), 0);
    u_int li = l->ifl_index;
    ASSERT_EQ(send(d, cls(RTM_OP_ADD, li, 0, 5, {3, 0, 0, 0})), 0);
    ASSERT_EQ(send(d, rate(RTS_MSG_COSBW, RTM_OP_ADD, li, 10)), 0);
    ASSERT_EQ(send(d, pol(RTM_OP_ADD, 2, dev.ifd_index, li, 0, 1)), 0);
    ASSERT_NE(rts_cos_cosinfo(li), nullptr);
    ifl_detach(l);
    EXPECT_EQ(rts_cos_cosinfo(li), nullptr);
    free(l, M_IFLOGICAL);

    static ifd d2;
    strlcpy(d2.ifd_name, "fe9", sizeof d2.ifd_name);
    ASSERT_EQ(ifd_attach(&d2), 0);
    u_int di = d2.ifd_index;
    ASSERT_EQ(send(d, pol(RTM_OP_ADD, 3, di, COS_NONE, 0, 1)), 0);
    ASSERT_NE(rts_cos_ifd_policy(di), nullptr);
    ifd_detach(&d2);
    EXPECT_EQ(rts_cos_ifd_policy(di), nullptr);
}

TEST_F(CosMsgs, StatisticsAnswerOnlyWhenFresh) {
    Sock d(false);
    auto q = fixed_part<rts_cosfqstatsmsg>(RTS_MSG_COSFQSTATS, RTM_OP_GET);
    q.i = 7;
    q.j = 3;
    q.k = 1;
    rts_cos_fqstats_table[7 * 16 + 3 * 2 + 1][0] = 0xabcdef;
    fqstats_last_update = 0;
    rk::testing::tc_fixed_set_uptime({100, 0});
    EXPECT_EQ(send(d, message(q, {})), 0) << "before the first refresh: accepted, no reply";
    EXPECT_TRUE(d.reply().empty());
    rts_cosfqstats_reply(&d.so, 17, 7, 3, 1);
    EXPECT_EQ(fqstats_last_update, 1000u) << "tenths of a second";
    rk::testing::tc_fixed_set_uptime({100, 999999});
    Bytes r = d.reply();
    ASSERT_EQ(r.size(), 212u);
    EXPECT_EQ(get32(r, 4), 17u);
    EXPECT_EQ(get32(r, 20), 0xabcdefu);
    EXPECT_EQ(send(d, message(q, {})), 0);
    r = d.reply();
    ASSERT_EQ(r.size(), 212u);
    EXPECT_EQ(get32(r, 4), 4711u);
    for (auto bad : {std::array<uint8_t, 3>{8, 0, 0}, {0, 8, 0}, {0, 0, 2}}) {
        auto b = q;
        b.i = bad[0];
        b.j = bad[1];
        b.k = bad[2];
        EXPECT_EQ(send(d, message(b, {})), ENOENT);
    }
    rk::testing::tc_fixed_set_uptime({101, 100000});
    EXPECT_EQ(send(d, message(q, {})), 0) << "stale and no refresh outstanding: no reply";
    EXPECT_TRUE(d.reply().empty());
    uint32_t stamp = fqstats_last_update;
    rts_cosfqstats_reply(&d.so, 1, 8, 0, 0);
    EXPECT_EQ(fqstats_last_update, stamp) << "an index out of range does nothing at all";
    EXPECT_TRUE(d.reply().empty());
    rts_cosinfom_reply(&d.so, 3, 6);
    r = d.reply();
    ASSERT_EQ(r.size(), 20u);
    EXPECT_EQ(get16(r, 18), 6);
    EXPECT_EQ(cos_max_num_queues, 6);
    fqstats_last_update = 0;
}

// ---------------------------------------------------------------- reports and replication

int refusals;
int refuse_class(void*, int, ifl*, u_int, u_int, u_int, cos_table*) {
    refusals++;
    return EIO;
}
int refuse_rate(void*, int, cos_rate*, ifl*) {
    refusals++;
    return EIO;
}

TEST_F(CosMsgs, ARefusedReportLeavesEveryObjectReplicated) {
    Sock d(true);
    ASSERT_EQ(rts_cos_class_register(0, rts_cos_class_fn{refuse_class}, &rts_lists[16]), 1);
    ASSERT_EQ(rts_cos_bandwidth_register(0, rts_cos_rate_fn{refuse_rate}, &rts_lists[16]), 1);
    EXPECT_EQ(send(d, cls(RTM_OP_ADD, uidx(0), 7, 2, {1, 0, 2, 3})), EIO) << "the report's error";
    cos_table* t = rts_cos_get_class_table(7);
    ASSERT_NE(t, nullptr) << "the add took effect";
    EXPECT_NE(t->ifs, nullptr);
    ASSERT_NE(rts_cos_cosinfo(uidx(0)), nullptr);
    EXPECT_NE(rts_cos_cosinfo(uidx(0))->cmap[2].ifs, nullptr);
    EXPECT_EQ(send(d, cls(RTM_OP_CHANGE, uidx(0), 7, 2, {1, 0, 2, 4})), EIO) << "a later change finds its entry";
    EXPECT_EQ(send(d, rate(RTS_MSG_COSBW, RTM_OP_ADD, uidx(0), 5)), EIO);
    EXPECT_EQ(send(d, rate(RTS_MSG_COSBW, RTM_OP_CHANGE, uidx(0), 6)), EIO);
    ASSERT_NE(rts_cos_get_rate(COS_BW, uidx(0)), nullptr);
    EXPECT_NE(rts_cos_get_rate(COS_BW, uidx(0))->ifs, nullptr);
    EXPECT_EQ(send(d, rate(RTS_MSG_COSBW, RTM_OP_DELETE, uidx(0), 0)), EIO);
    ASSERT_NE(rts_cos_get_rate(COS_BW, uidx(0)), nullptr) << "a refused delete keeps the object";
    EXPECT_NE(rts_cos_get_rate(COS_BW, uidx(0))->ifs, nullptr) << "and its entry";
    EXPECT_EQ(send(d, cls(RTM_OP_DELETE, 0, 7, 2, {})), EIO);
    ASSERT_EQ(rts_cos_get_class_table(7), t);
    EXPECT_NE(t->ifs, nullptr);
    cos_ifl_clean(uidx(0));
    EXPECT_NE(rts_cos_cosinfo(uidx(0)), nullptr) << "a refused detach stops the clean-up";
    ASSERT_EQ(rts_cos_class_register(1, rts_cos_class_fn{refuse_class}, &rts_lists[16]), 1);
    ASSERT_EQ(rts_cos_bandwidth_register(1, rts_cos_rate_fn{refuse_rate}, &rts_lists[16]), 1);
    EXPECT_EQ(rts_cos_class_register(1, rts_cos_class_fn{refuse_class}, &rts_lists[16]), 0);
    cos_ifl_clean(uidx(0));
    EXPECT_EQ(rts_cos_cosinfo(uidx(0)), nullptr);
    EXPECT_GE(refusals, 7);
}

TEST_F(CosMsgs, ReportsToGroup16) {
    Sock d(true), listener(false, 64), own(false, 50);
    ASSERT_EQ(rts_setflags(&listener.cb, 1u << 16), 0);
    ASSERT_EQ(rts_setflags(&own.cb, 1u << 16), 0);
    ASSERT_EQ(send(d, rate(RTS_MSG_COSPOLICER, RTM_OP_ADD, uidx(2), 9, 10)), 0);
    Bytes r = listener.reply();
    ASSERT_EQ(r.size(), 36u);
    EXPECT_EQ(r[3], RTS_MSG_COSPOLICER);
    EXPECT_EQ(r[14], RTM_OP_ADD);
    EXPECT_EQ(get32(r, 32), 10u);
    EXPECT_TRUE(own.reply().empty()) << "the changing process did not ask for its own reports";
    ASSERT_EQ(send(d, cls(RTM_OP_ADD, uidx(2), 0, 5, {7, 0, 0, 0})), 0);
    r = listener.reply();
    ASSERT_EQ(r.size(), 44u);
    EXPECT_EQ(get32(r, 24), uidx(2));
    EXPECT_EQ(get16(r, 40), 7);
    ASSERT_EQ(send(d, info(RTM_OP_DELETE, 0x4321)), 0);
    std::vector<int> types;
    for (Bytes b; !(b = listener.reply()).empty();) types.push_back(b[3] * 10 + b[14]);
    EXPECT_EQ(types, (std::vector<int>{363, 413, 333})) << "the clear reports each object, then the info delete";
    EXPECT_EQ(rts_setflags(&listener.cb, 0), 0);
    EXPECT_EQ(rts_setflags(&own.cb, 0), 0);
}

TEST_F(CosMsgs, ReplicationTypesParentsAndIdentities) {
    Sock d(true), client(true, 65);
    ASSERT_EQ(rts_setasyncmode(&client.cb, RTS_ASYNC_IFSTATE), 0);
    ASSERT_EQ(rts_setflags(&client.cb, ROUTE_F_SUPERUSER | 1u << 16 | 1u << 1), 0);
    client.drain();

    // The policy names profiles 3, 3, 7 and 0 (0 does not exist): the profiles go first, once.
    ASSERT_EQ(send(d, pol(RTM_OP_ADD, 1, dev.ifd_index, uidx(0), 0, 1, 3, 3, 7, 0)), 0);
    ASSERT_EQ(send(d, red(RTM_OP_ADD, 7, {1, 2})), 0);
    ASSERT_EQ(send(d, red(RTM_OP_ADD, 3, {3, 4, 5, 6})), 0);
    std::vector<Bytes> seen = client.drain();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0][3], RTS_MSG_COSRED);
    EXPECT_EQ(get16(seen[0], 24), 3);
    EXPECT_EQ(get16(seen[1], 24), 7);
    EXPECT_EQ(seen[2][3], RTS_MSG_COSPOLICY);
    EXPECT_EQ(seen[2].size(), 88u);

    cos_policy* p = rts_cos_ifl_policy(uidx(0));
    ifstate* pe = p->ifs;
    uint8_t id[64] = {};
    ASSERT_EQ(rts_ifstate_info(pe, nullptr), 24);
    ASSERT_EQ(rts_ifstate_info(pe, id), 24);
    uint32_t w[6];
    memcpy(w, id, 24);
    EXPECT_EQ(w[0], dev.ifd_index);
    EXPECT_EQ(w[1], uidx(0));
    EXPECT_EQ(w[3], 1u);
    EXPECT_EQ(w[5], 1u);

    // Deletes read after the objects are gone: each message is built from what its entry kept.
    ASSERT_EQ(send(d, cls(RTM_OP_ADD, 0, 9, 4, {1, 0, 0, 0})), 0);
    ASSERT_EQ(send(d, cls(RTM_OP_ADD, uidx(1), 0, 5, {0x11, 0, 0, 0})), 0);
    ASSERT_EQ(send(d, cls(RTM_OP_ADD, uidx(1), 12, 1, {1, 0, 0, 0})), 0);
    seen = client.drain();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].size(), 40u) << "the type-1 binding follows its table";
    EXPECT_EQ(get16(seen[3], 28), 12);
    ifstate* te = rts_cos_get_class_table(9)->ifs;
    ifstate* me = rts_cos_cosinfo(uidx(1))->cmap[1].ifs;
    ASSERT_EQ(send(d, cls(RTM_OP_DELETE, 0, 9, 4, {})), 0);
    ASSERT_EQ(send(d, cls(RTM_OP_DELETE, uidx(1), 0, 5, {0x11, 0, 0, 0})), 0);
    ASSERT_EQ(send(d, cls(RTM_OP_DELETE, uidx(1), 12, 1, {})), 0);
    ASSERT_EQ(rts_ifstate_info(te, id), 6);
    EXPECT_EQ(get16(Bytes(id, id + 6), 0), 9);
    EXPECT_EQ(get16(Bytes(id, id + 6), 2), 4);
    EXPECT_EQ(get16(Bytes(id, id + 6), 4), 0);
    ASSERT_EQ(rts_ifstate_info(me, id), 12);
    EXPECT_EQ(get32(Bytes(id, id + 12), 0), uidx(1));
    EXPECT_EQ(get16(Bytes(id, id + 12), 4), 12);
    EXPECT_EQ(get16(Bytes(id, id + 12), 8), dev.ifd_index) << "the device is kept at the delete";
    seen = client.drain();
    std::vector<size_t> dels;
    for (const Bytes& b : seen)
        if (b[14] == RTM_OP_DELETE) dels.push_back(b.size());
    EXPECT_EQ(dels, (std::vector<size_t>{40, 44, 40})) << "table, type-5 binding, type-1 binding";
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(get16(seen[0], 28), 9);
    EXPECT_EQ(get16(seen[0], 30), 4);
    EXPECT_EQ(get16(seen[1], 40), 0x11);
    EXPECT_EQ(get16(seen[2], 28), 12);
    EXPECT_EQ(get32(seen[2], 24), uidx(1));

    // The policy's delete message and identity once it is gone.
    ASSERT_EQ(send(d, pol(RTM_OP_DELETE, 1, dev.ifd_index, uidx(0), 0, 0)), 0);
    seen = client.drain();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].size(), 48u);
    EXPECT_EQ(get32(seen[0], 24), 1u);
    EXPECT_EQ(get32(seen[0], 32), uidx(0));
    EXPECT_EQ(get32(seen[0], 40), 0u);

    // Rates: the unit goes first when the client has not seen it.
    ASSERT_EQ(send(d, rate(RTS_MSG_COSBW, RTM_OP_ADD, uidx(2), 77)), 0);
    ifstate* be = rts_cos_get_rate(COS_BW, uidx(2))->ifs;
    ASSERT_EQ(rts_ifstate_info(be, id), 16);
    EXPECT_EQ(get16(Bytes(id, id + 16), 0), dev.ifd_index);
    EXPECT_EQ(get32(Bytes(id, id + 16), 8), 77u);
    seen = client.drain();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0][3], RTS_MSG_COSBW);
    char logbuf[128];
    rts_ifs_methods(IFS_KIND_COS_BANDWIDTH)->log(be, "x", logbuf, sizeof logbuf, 0);
    EXPECT_STREQ(logbuf, ("x COS_BANDWIDTH: iflidx " + std::to_string(uidx(2)) + " ibw 77\n").c_str());
    rts_ifs_methods(IFS_KIND_COS_RED)->log(rts_cos_get_red_table(3)->ifs, "x", logbuf, sizeof logbuf, 0);
    EXPECT_STREQ(logbuf, "x  COS_RED: profile_id 3 num_entries 2\n");
}

// ---------------------------------------------------------------- sampling and monitoring

TEST_F(CosMsgs, SamplingAndMonitoringRequestsAreCheckedThenRefused) {
    Sock d(true), user(false);
    Bytes s = Bytes(36, 0);
    s[0] = 36;
    s[2] = 36;
    s[3] = RTS_MSG_SAMPLE;
    s[12] = 36;
    s[14] = RTM_OP_GET;
    s[32] = 1;
    Bytes mo(272, 0);
    mo[0] = 0x10;
    mo[1] = 1;
    mo[2] = 37;
    mo[3] = RTS_MSG_MONITOR;
    mo[12] = 0x10;
    mo[13] = 1;
    mo[14] = RTM_OP_GET;
    Bytes ms(40, 0);
    ms[0] = 40;
    ms[2] = 36;
    ms[3] = RTS_MSG_MONSTATE;
    ms[12] = 40;
    ms[14] = RTM_OP_GET;
    ms[28] = 1;
    struct Case {
        const char* what;
        Bytes msg;
        int err;
    } cases[] = {
        {"sample kind 1", s, EOPNOTSUPP},
        {"sample kind 2", with(s, 32, {2}), EOPNOTSUPP},
        {"sample kind 3", with(s, 32, {3}), EINVAL},
        {"sample fixed 35", with(s, 12, {35}), EINVAL},
        {"sample fixed 19, old version", with(with(s, 12, {19}), 2, {30}), EINVAL},
        {"sample of 32 bytes", with(Bytes(s.begin(), s.begin() + 32), 0, {32}), EMSGSIZE},
        {"monitor of version 37", mo, EOPNOTSUPP},
        {"monitor fixed 271, old version", with(mo, 12, {0x0f}), EINVAL},
        {"monitor fixed 271, version 38", with(with(mo, 12, {0x0f}), 2, {38}), EINVAL},
        {"monitor fixed beyond the message", with(mo, 12, {0x14}), EMSGSIZE},
        {"monitor state", ms, EOPNOTSUPP},
        {"monitor state with word 28 zero", with(ms, 28, {0}), EINVAL},
        {"monitor state with byte 35 set", with(ms, 35, {1}), EINVAL},
        {"monitor state with byte 36 set", with(ms, 36, {1}), EINVAL},
        {"monitor state of fixed 36", with(ms, 12, {36}), EINVAL},
    };
    for (const Case& c : cases) {
        int type = c.msg[3], op = c.msg[14];
        uint64_t cell = user.errors(type, op);
        EXPECT_EQ(send(user, c.msg), c.err) << c.what;
        EXPECT_EQ(user.errors(type, op), cell + 1) << c.what;
    }
    for (const Bytes* b : {&s, &mo, &ms}) {
        Bytes add = with(*b, 14, {RTM_OP_ADD});
        EXPECT_EQ(send(user, add), EPERM);
        EXPECT_EQ(send(d, add), EOPNOTSUPP);
    }
}

rts_monitor_obj monitor(const char* name, uint16_t namelen, const char* str, uint16_t strlen, uint16_t bits) {
    rts_monitor_obj o = {};
    strncpy(o.name, name, sizeof o.name);
    o.namelen = namelen;
    strncpy(o.str, str, sizeof o.str);
    o.strlen = strlen;
    o.bits = bits;
    for (u_int i = 0; i < sizeof o.bitmap; i++) o.bitmap[i] = static_cast<uint8_t>(0xa0 + i);
    o.unit = 1;
    o.ifd = 11;
    o.ifl = 12;
    o.nic = 13;
    o.c = 99;
    o.nslots = 3;
    o.gi = 21;
    o.at = 22;
    o.iat = 23;
    o.aei = 24;
    o.et = 25;
    o.eid = 26;
    o.g = 27;
    o.a = 0x31;
    o.six[0] = 0x41;
    o.six[1] = 0x42;
    return o;
}

TEST_F(CosMsgs, MonitorDeleteLengthAndPutAgreeForEveryName) {
    rts_monitor_obj o = monitor("fe0.1", 6, "abc", 4, 40);
    rts_mon_ident id = {};
    memcpy(id.name, o.name, sizeof id.name);
    id.namelen = 6;
    memcpy(id.str, o.str, sizeof id.str);
    id.strlen = 4;
    id.bits = 40;
    memcpy(id.bitmap, o.bitmap, sizeof id.bitmap);
    id.g = 27;
    id.unit = 1;
    id.a = 0x31;
    id.six[1] = 0x42;
    Bytes b = built(rts_mon_delmlen(&id), [&](mbuf* m) { return rts_mon_delmput(&id, m); });
    ASSERT_EQ(b.size(), 292u);
    EXPECT_EQ(b[2], 38);
    EXPECT_EQ(b[3], RTS_MSG_MONITOR);
    EXPECT_EQ(get16(b, 12), 272);
    EXPECT_EQ(b[14], RTM_OP_DELETE);
    EXPECT_EQ(b[15], 27);
    EXPECT_EQ(get32(b, 24), 1u);
    EXPECT_EQ(get32(b, 48), 0x42u);
    EXPECT_EQ(get32(b, 68), 0x31u);
    EXPECT_EQ(get16(b, 80), 6);
    EXPECT_EQ(get16(b, 268), 40);
    EXPECT_EQ(get16(b, 270), 4);
    EXPECT_EQ(Bytes(b.begin() + 272, b.end()),
              (Bytes{'f', 'e', '0', '.', '1', 0, 0, 0, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 'a', 'b', 'c', 0}));

    // Whatever lengths the creator recorded, and bit counts past the bitmap.
    std::string longname(60, 'n'), longstr(32, 's');
    for (u_int nl : {0u, 1u, 4u, 59u, 60u})
        for (uint16_t namelen : {uint16_t(0), uint16_t(nl), uint16_t(nl + 1), uint16_t(0xffff)})
            for (u_int sl : {0u, 3u, 32u})
                for (uint16_t strlen : {uint16_t(0), uint16_t(sl), uint16_t(sl + 1), uint16_t(500)})
                    for (uint16_t bits : {uint16_t(0), uint16_t(1), uint16_t(128), uint16_t(129), uint16_t(0xffff)}) {
                        rts_mon_ident x = {};
                        memcpy(x.name, longname.data(), nl);
                        x.namelen = namelen;
                        memcpy(x.str, longstr.data(), sl);
                        x.strlen = strlen;
                        x.bits = bits;
                        Bytes out = built(rts_mon_delmlen(&x), [&](mbuf* m) { return rts_mon_delmput(&x, m); });
                        ASSERT_LE(out.size(), 272u + 64u + 16u + 36u);
                        EXPECT_LE(get16(out, 268), 128);
                    }
}

TEST_F(CosMsgs, SampleAndMonitorReplication) {
    Sock client(true, 65);
    ASSERT_EQ(rts_setasyncmode(&client.cb, RTS_ASYNC_IFSTATE), 0);
    ASSERT_EQ(rts_setflags(&client.cb, ROUTE_F_SUPERUSER | 1u << 19 | 1u << 20), 0);
    client.drain();
    rts_sample_obj so = {{1, 2, 3}, 4, nullptr};
    rts_sample_ifstate_attach(&so);
    ASSERT_NE(so.ifs, nullptr);
    EXPECT_TRUE(client.drain().empty()) << "nothing is sent for the add";
    rts_sample_ifstate_change(&so);
    EXPECT_TRUE(client.drain().empty());
    ifstate* se = so.ifs;
    rts_sample_ifstate_detach(&so);
    EXPECT_EQ(so.ifs, nullptr);
    uint32_t sid[3] = {};
    EXPECT_EQ(rts_ifstate_info(se, sid), 12);
    EXPECT_EQ(sid[2], 3u);
    std::vector<Bytes> seen = client.drain();
    ASSERT_EQ(seen.size(), 1u);
    Bytes want(36, 0);
    want[0] = 36;
    want[2] = 36;
    want[3] = RTS_MSG_SAMPLE;
    want[12] = 36;
    want[14] = RTM_OP_DELETE;
    for (size_t i = 4; i < 12; i++) seen[0][i] = 0;  // the client's counter and the origin
    EXPECT_EQ(seen[0], want);

    // A monitor whose recorded lengths miss the zero bytes and whose bit count passes 128.
    rts_monitor_obj mo = monitor("fe0", 3, "xyz", 3, 300);
    rts_monitor_ifstate_attach(&mo);
    EXPECT_TRUE(client.drain().empty());
    ifstate* me = mo.ifs;
    rts_monitor_ifstate_detach(&mo);
    rts_mon_ident id = {};
    ASSERT_EQ(rts_ifstate_info(me, &id), 352);
    EXPECT_STREQ(id.name, "fe0");
    EXPECT_EQ(id.unit, 1);
    EXPECT_EQ(id.c, 0u);
    EXPECT_EQ(id.nslots, 0u);
    EXPECT_EQ(id.gi, 21);
    EXPECT_EQ(id.bits, 128) << "clamped to the bitmap";
    char logbuf[160];
    rts_ifs_methods(IFS_KIND_MONITOR)->log(me, "t", logbuf, sizeof logbuf, 0);
    EXPECT_STREQ(logbuf, "t  MON: unit 1 ifd 11 ifl 12 nic 13 gi 21 at 22 iat 23 aei 24 et 25 eid 26\n");
    seen = client.drain();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].size(), 272u + 4u + 16u + 4u);
    EXPECT_EQ(get16(seen[0], 80), 4);
    EXPECT_EQ(get16(seen[0], 268), 128);
    EXPECT_EQ(get16(seen[0], 270), 4);
}

}  // namespace
}  // namespace rk::rtt
