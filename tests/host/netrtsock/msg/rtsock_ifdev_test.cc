// Device and unit statistics (types 15, 16), device-add handler (17) and device alarm (20)
// reads through the send path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host.h"
#include "rt_fixture.h"
#include "rts_sock.h"
#include "net/if/if.h"
#include "net/if/if_request.h"
#include "netrtsock/msg/rtsock_ifdev.h"
#include "netrtsock/msg/rtsock_rtproc.h"
#include "netrtsock/repl/rtsock_sysconf.h"
#include "kern/support/malloc.h"

namespace rk::rtt {
namespace {

int no_add(ifd*, int, u_int, const char*, const void*, ifd** out) {
    *out = nullptr;
    return EOPNOTSUPP;
}
ifd_add_handler handler_a = {{}, "at", no_add};
ifd_add_handler handler_b = {{}, "so", no_add};

// A driver whose statistics carry an alarm item of kind 2 (type 28).
int alarm_stats(ifd*, int, void* ref) {
    static const uint8_t tlvs[12] = {7, 0, 4, 0, 28, 0, 8, 0, 0x05, 0x01, 0, 0};
    auto* r = static_cast<if_stats_ref*>(ref);
    r->sr_tlvs = const_cast<uint8_t*>(tlvs);
    r->sr_tlvlen = sizeof tlvs;
    return 0;
}

class IfDevMsgs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world();
        static bool inited;
        if (!inited) {
            rts_init();
            ifd_add_register(&handler_a);
            ifd_add_register(&handler_b);
        }
        inited = true;
    }
    void SetUp() override { host::console_take(); }
    void TearDown() override { EXPECT_EQ(rts_current_request(), nullptr); }
    static int send(Sock& s, const Bytes& b) { return rts_output(packet(b), &s.so); }
};

Bytes add_msg(int op, const std::string& name) {
    auto f = fixed_part<rts_ifdamsg>(RTS_MSG_IFDADD, op);
    f.namelen = static_cast<uint8_t>(name.empty() ? 0 : name.size() + 1);
    return message(f, name.empty() ? Bytes{} : name_part(name));
}

Bytes alarm_msg(int op, uint16_t index, const std::string& name) {
    auto f = fixed_part<rts_ifdalmmsg>(RTS_MSG_IFDALARM, op);
    f.index = index;
    f.namelen = static_cast<uint16_t>(name.empty() ? 0 : name.size() + 1);
    return message(f, name.empty() ? Bytes{} : name_part(name));
}

Bytes dstats_msg(int op, uint16_t index, const std::string& name, int kind = 0) {
    auto f = fixed_part<rts_ifdsmsg>(RTS_MSG_IFDSTATS, op);
    f.index = index;
    f.kind = static_cast<uint8_t>(kind);
    f.namelen = static_cast<uint8_t>(name.empty() ? 0 : name.size() + 1);
    return message(f, name.empty() ? Bytes{} : name_part(name));
}
Bytes lstats_msg(int op, uint16_t ifl_index) {
    auto f = fixed_part<rts_iflsmsg>(RTS_MSG_IFLSTATS, op);
    f.ifl_index = ifl_index;
    return message(f, {});
}

// A driver that answers with a long item list of its own and no kernel blocks.
uint8_t big_tlvs[3000];
int big_stats(ifd*, int, void* ref) {
    auto* r = static_cast<if_stats_ref*>(ref);
    for (size_t i = 0; i < sizeof big_tlvs; i++) big_tlvs[i] = static_cast<uint8_t>(i * 7);
    r->sr_tlvs = big_tlvs;
    r->sr_tlvlen = sizeof big_tlvs;
    return 0;
}

TEST_F(IfDevMsgs, DeviceAndUnitStatistics) {
    Sock user(false, 69), d(true);
    dev.ifd_traffic[0] = 1234;
    ASSERT_EQ(send(user, dstats_msg(RTM_OP_GET, 0, "fe0")), 0);
    Bytes r = user.reply();
    bool cleared = dev.ifd_baseline != nullptr;  // an earlier clear leaves its baseline
    int bases = cleared ? 88 + 40 + 20 : 0;
    ASSERT_EQ(r.size(), 40u + 4 + 88 + 40 + 20 + static_cast<size_t>(bases));
    EXPECT_EQ(r[3], RTS_MSG_IFDSTATS);
    EXPECT_EQ(r[22], 1) << "the kernel's own blocks";
    EXPECT_EQ(r[25], 4);
    EXPECT_EQ(r[26], 88);
    EXPECT_EQ(r[28], 40);
    EXPECT_EQ(r[30], 20);
    EXPECT_EQ(get32(r, 44), 1234u);
    // A clear answers nothing and makes the baselines appear.
    ASSERT_EQ(send(d, dstats_msg(IF_OP_CLEAR, dev.ifd_index, "")), 0);
    EXPECT_TRUE(d.reply().empty());
    ASSERT_EQ(send(user, dstats_msg(RTM_OP_GET, dev.ifd_index, "")), 0);
    r = user.reply();
    ASSERT_EQ(r.size(), 40u + 4 + 2 * (88 + 40 + 20));
    EXPECT_EQ(r[27], 88);
    EXPECT_EQ(get32(r, 44 + 88), 1234u) << "the baseline took the counter";

    // A reply longer than a cluster is built in a chain of its own.
    auto saved = dev.ifd_procs_.getstats;
    dev.ifd_procs_.getstats = big_stats;
    int err = send(user, dstats_msg(RTM_OP_GET, dev.ifd_index, ""));
    r = user.reply();
    dev.ifd_procs_.getstats = saved;
    ASSERT_EQ(err, 0);
    ASSERT_EQ(r.size(), 40u + 4 + 3000);
    EXPECT_EQ(get16(r, 0), 3044);
    EXPECT_EQ(get16(r, 36), 3000);
    EXPECT_EQ(r[22], 0) << "the driver's record";
    EXPECT_EQ(0, memcmp(&r[44], big_tlvs, sizeof big_tlvs));

    // A unit: its counters, or the device's when it keeps none.
    ASSERT_EQ(send(user, lstats_msg(RTM_OP_GET, units[1]->ifl_index)), 0);
    r = user.reply();
    ASSERT_GE(r.size(), 36u + 4 + 88);
    EXPECT_EQ(r[3], RTS_MSG_IFLSTATS);
    EXPECT_EQ(get16(r, 20), 1);
    EXPECT_EQ(get16(r, 22), units[1]->ifl_index);
    EXPECT_EQ(get16(r, 24), dev.ifd_index);
    EXPECT_EQ(r[30], 88);
    EXPECT_EQ(0, memcmp(&r[36], "fe0", 4));

    auto name_beyond = dstats_msg(RTM_OP_GET, 0, "fe0");
    name_beyond[25] = 60;
    auto block_beyond = lstats_msg(RTM_OP_GET, units[1]->ifl_index);
    block_beyond[30] = 88;
    struct Case {
        const char* what;
        Sock* s;
        Bytes msg;
        int err;
    } cases[] = {
        {"no such device", &user, dstats_msg(RTM_OP_GET, 0, "xe9"), ENOENT},
        {"no such unit", &user, lstats_msg(RTM_OP_GET, 4000), ENOENT},
        {"name beyond the message", &user, name_beyond, EMSGSIZE},
        {"block beyond the message", &user, block_beyond, EMSGSIZE},
        {"clear by uid 1000", &user, dstats_msg(IF_OP_CLEAR, dev.ifd_index, ""), EPERM},
        {"unit clear by uid 1000", &user, lstats_msg(IF_OP_CLEAR, units[1]->ifl_index), EPERM},
        {"delete", &d, dstats_msg(RTM_OP_DELETE, dev.ifd_index, ""), EOPNOTSUPP},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(*c.s, c.msg), c.err) << c.what;
        EXPECT_TRUE(c.s->reply().empty()) << c.what;
    }
}

TEST_F(IfDevMsgs, AddHandlersByNameAndInOrder) {
    Sock user(false, 66);
    ASSERT_EQ(send(user, add_msg(RTM_OP_GET, "so")), 0);
    Bytes r = user.reply();
    const Bytes want = {24, 0, 36, 17, 0x67, 0x12, 0, 0, 0, 0, 0, 0, 20, 0, 4, 0, 0, 3, 0, 0, 's', 'o', 0, 0};
    EXPECT_EQ(r, want);
    ASSERT_EQ(send(user, add_msg(RTM_OP_GETNEXT, "")), 0);
    r = user.reply();
    ASSERT_EQ(r.size(), 24u);
    EXPECT_EQ(0, memcmp(&r[20], "at", 3)) << "the first in name order";
    ASSERT_EQ(send(user, add_msg(RTM_OP_GETNEXT, "at")), 0);
    EXPECT_EQ(0, memcmp(&user.reply()[20], "so", 3));

    auto longname = add_msg(RTM_OP_GET, "so");
    longname[17] = 40;  // a name part beyond the message
    struct Case {
        const char* what;
        Bytes msg;
        int err;
    } cases[] = {
        {"unknown prefix", add_msg(RTM_OP_GET, "zz"), ENOENT},
        {"empty name", add_msg(RTM_OP_GET, ""), ENOENT},
        {"past the last", add_msg(RTM_OP_GETNEXT, "so"), ENOENT},
        {"name beyond the message", longname, EMSGSIZE},
        {"name longer than a device's", add_msg(RTM_OP_GET, std::string(70, 'n')), EINVAL},
        {"add", add_msg(RTM_OP_ADD, "so"), EPERM},
        {"op 7", add_msg(RTM_OP_TYPE7, "so"), EPERM},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(user, c.msg), c.err) << c.what;
        EXPECT_TRUE(user.reply().empty()) << c.what;
    }
    Sock d(true);
    EXPECT_EQ(send(d, add_msg(RTM_OP_DELETE, "so")), EOPNOTSUPP);
}

TEST_F(IfDevMsgs, AlarmWordOfADevice) {
    Sock user(false, 67);
    auto saved = dev.ifd_procs_.getstats;
    dev.ifd_procs_.getstats = alarm_stats;
    int err = send(user, alarm_msg(RTM_OP_GET, 0, "fe0"));
    Bytes byname = user.reply();
    int err2 = send(user, alarm_msg(RTM_OP_GET, dev.ifd_index, ""));
    Bytes byindex = user.reply();
    dev.ifd_procs_.getstats = saved;
    ASSERT_EQ(err, 0);
    ASSERT_EQ(err2, 0);
    EXPECT_EQ(byname, byindex);
    ASSERT_EQ(byname.size(), 40u + 4 + 60);
    EXPECT_EQ(byname[3], RTS_MSG_IFDALARM);
    EXPECT_EQ(byname[2], 37);
    EXPECT_EQ(get16(byname, 18), dev.ifd_index);
    EXPECT_EQ(get16(byname, 20), 2);
    EXPECT_EQ(get32(byname, 24), 0x105u);
    EXPECT_EQ(get32(byname, 28), 0u);
    EXPECT_EQ(get16(byname, 32), 4);
    EXPECT_EQ(get16(byname, 34), 60);
    EXPECT_EQ(0, memcmp(&byname[40], "fe0", 4));

    // A driver without alarm items: kind and word 0.
    ASSERT_EQ(send(user, alarm_msg(RTM_OP_GET, dev.ifd_index, "")), 0);
    Bytes r = user.reply();
    EXPECT_EQ(get16(r, 20), 0);
    EXPECT_EQ(get32(r, 24), 0u);

    auto media_beyond = alarm_msg(RTM_OP_GET, 0, "fe0");
    media_beyond[34] = 60;
    auto fixed36 = alarm_msg(RTM_OP_GET, 0, "fe0");
    fixed36[12] = 36;
    struct Case {
        const char* what;
        Bytes msg;
        int err;
    } cases[] = {
        {"no such device", alarm_msg(RTM_OP_GET, 0, "xe9"), ENOENT},
        {"no such index", alarm_msg(RTM_OP_GET, 4000, ""), ENOENT},
        {"media block beyond the message", media_beyond, EMSGSIZE},
        {"fixed part of 36", fixed36, EINVAL},
        {"change", alarm_msg(RTM_OP_CHANGE, 0, "fe0"), EPERM},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(user, c.msg), c.err) << c.what;
        EXPECT_TRUE(user.reply().empty()) << c.what;
    }
}

// An identity procedure that announces 8 bytes and writes 16.
int greedy_info(ifstate**, ifstate_handle*, void* buf) {
    if (buf == nullptr) return 8;
    memset(buf, 0xee, 16);
    return 16;
}
void plain_free(ifstate* e) { free(e, M_IFSTATE); }
const rts_ifstate_methods greedy_methods = {.ifstate_free = plain_free, .ifstate_info = greedy_info};

TEST_F(IfDevMsgs, ReplicationQueryCarriesNoMoreThanTheIdentityAnnounced) {
    constexpr int type = 25;  // a slot no replicated object of this system uses yet
    ASSERT_EQ(rts_ifstate_register(type, &greedy_methods, 0), 0);
    auto* e = static_cast<ifstate*>(malloc(sizeof(ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
    ifstate* owner = nullptr;
    ifstate_handle* h;
    rts_ifstate_new(e, type, &owner, &h, 0, IFS_AT_TAIL);
    auto q = fixed_part<rts_ifsmsg>(RTS_MSG_IFSTRACE, RTM_OP_GET);
    q.seq_lo = static_cast<uint32_t>(e->ifs_h.ifs_seq);
    q.seq_hi = static_cast<uint32_t>(e->ifs_h.ifs_seq >> 32);
    Sock user(false, 68);
    ASSERT_EQ(send(user, message(q, {})), 0);
    Bytes r = user.reply();
    rts_ifstate_del(owner);
    ASSERT_EQ(r.size(), 52u + 8);
    EXPECT_EQ(get16(r, 48), 8);
    EXPECT_EQ(r, [&] {
        Bytes z = r;
        std::fill(z.begin() + 52, z.end(), 0);
        return z;
    }()) << "an empty record";
    EXPECT_NE(host::console_take().find("announced 8"), std::string::npos);
}

// Type 18: an address of unit 1 whose local and destination routes are 10.1.0.0/24.
TEST_F(IfDevMsgs, DestinationReadsAndChanges) {
    Sock d(true), user(false);
    rt* r = ifroute_add(dflt(), 0x0a010000, 24, RTTYPE_IFDEST, 1);
    ASSERT_NE(r, nullptr);
    rnh route_nh = {};
    route_nh.rnh_rt = r;
    ifa a = {};
    a.ifa_iff = fams[1];
    a.ifa_group = &a;
    a.ifa_local = a.ifa_dest = &route_nh;
    a.ifa_flags = IFAF_DOWN;
    Bytes want(40, 0);
    want[0] = 48;
    want[2] = 36;
    want[3] = RTS_MSG_IFDEST;
    want[12] = 40;
    want[14] = RTM_OP_GET;
    want[24] = static_cast<uint8_t>(units[1]->ifl_unit);
    want[26] = static_cast<uint8_t>(units[1]->ifl_index);
    want[28] = static_cast<uint8_t>(dev.ifd_index);
    want[30] = 1;
    want[31] = AF;
    want[33] = 4;
    want[34] = 24;
    for (uint8_t c : Bytes{'f', 'e', '0', 0, 10, 1, 0, 0}) want.push_back(c);
    mbuf* m = rts_getbuf(rts_ifdstmlen(&a), nullptr, M_DONTWAIT);
    ASSERT_EQ(rts_ifdstmput(RTM_OP_GET, 0, &a, m), 48);
    Bytes got(48);
    m_copydata(m, 0, 48, reinterpret_cast<caddr_t>(got.data()));
    m_freem(m);
    EXPECT_EQ(got, want);

    fams[1]->iff_addrs.insert_head(&a);
    auto q = fixed_part<rts_ifdstmsg>(RTS_MSG_IFDEST, RTM_OP_GET);
    q.ifl = static_cast<uint16_t>(units[1]->ifl_index);
    q.af = AF;
    q.bits = 24;
    Bytes key = {10, 1, 0, 0};
    ASSERT_EQ(send(user, message(q, key)), 0);
    Bytes rep = user.reply();
    ASSERT_EQ(rep.size(), 48u);
    EXPECT_EQ(Bytes(rep.begin() + 24, rep.end()), Bytes(want.begin() + 24, want.end()));
    EXPECT_EQ(get32(rep, 4), 4711u);
    q.h.op = RTM_OP_CHANGE;
    EXPECT_EQ(send(user, message(q, key)), EPERM);
    EXPECT_EQ(a.ifa_flags, IFAF_DOWN) << "nothing changed";
    struct Case {
        const char* what;
        Bytes msg;
        int err;
    } cases[] = {
        {"a key beyond the message", message(q, {10, 1}), EMSGSIZE},
        {"a get without a key", [&] { auto b = q; b.h.op = RTM_OP_GET; b.bits = 0; return message(b, {}); }(), EINVAL},
        {"another key", [&] { auto b = q; b.h.op = RTM_OP_GET; return message(b, {10, 2, 0, 0}); }(), ENOENT},
        {"family 0", [&] { auto b = q; b.h.op = RTM_OP_GET; b.af = 0; return message(b, key); }(), EINVAL},
        {"op 1", [&] { auto b = q; b.h.op = RTM_OP_ADD; return message(b, key); }(), EOPNOTSUPP},
        {"a fixed part of 36", [&] { auto b = q; b.h.op = RTM_OP_GET; b.h.fixedlen = 36; return message(b, key); }(),
         EINVAL},
    };
    for (const Case& c : cases) {
        uint64_t cell = d.errors(RTS_MSG_IFDEST, c.msg[14]);
        EXPECT_EQ(send(d, c.msg), c.err) << c.what;
        EXPECT_EQ(d.errors(RTS_MSG_IFDEST, c.msg[14]), cell + 1) << c.what;
    }
    fams[1]->iff_addrs.remove(&a);
}

}  // namespace
}  // namespace rk::rtt
