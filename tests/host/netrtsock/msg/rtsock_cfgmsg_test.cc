// Name tables (type 28, group 21, replication type 8), route-class statistics (type 29),
// system configuration and commit markers (types 23, 28, 29; messages 51 and 52), and the
// replication query, trace and logs (message 50, net.ifstate_clients) through the send path.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "rt_fixture.h"
#include "rts_sock.h"
#include "ipc/socket/socketvar.h"
#include "kern/sysctl/sysctl.h"
#include "net/route/rt_cos.h"
#include "netrtsock/core/rtsock_async.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "netrtsock/core/rtsock_listen.h"
#include "netrtsock/msg/rtsock_ntbl.h"
#include "netrtsock/msg/rtsock_rtcs.h"
#include "netrtsock/msg/rtsock_rtproc.h"
#include "netrtsock/repl/rtsock_sysconf.h"

SET_DECLARE(sysctl_set);

namespace rk::rtt {
namespace {

// A type-28 request: name (with its zero, padded) then data (padded).
Bytes ntbl_msg(int op, int table, uint16_t index, const std::string& name, const Bytes& data = {}) {
    auto f = fixed_part<rts_ntblmsg>(RTS_MSG_NTBL, op);
    f.table = static_cast<uint8_t>(table);
    f.index = index;
    f.namelen = static_cast<uint8_t>(name.empty() ? 0 : name.size() + 1);
    f.datalen = static_cast<uint16_t>(data.size());
    Bytes tail(name.begin(), name.end());
    if (!name.empty()) tail.push_back(0);
    pad4(tail);
    tail.insert(tail.end(), data.begin(), data.end());
    pad4(tail);
    return message(f, tail);
}

std::string sysctl_string(const char* name) {
    int mib[2] = {0, 3}, oid[CTL_MAXNAME];
    size_t len = sizeof oid, got = 0;
    EXPECT_EQ(kernel_sysctl(nullptr, mib, 2, oid, &len, name, strlen(name), &got), 0);
    std::vector<char> out(4096);
    size_t room = out.size(), olen = 0;
    EXPECT_EQ(kernel_sysctl(nullptr, oid, static_cast<u_int>(got / sizeof(int)), out.data(), &room, nullptr, 0, &olen), 0);
    return std::string(out.data(), olen != 0 ? strnlen(out.data(), olen) : 0);
}

class CfgMsgs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world();
        static bool inited;
        if (!inited) {
            rts_init();
            rts_ntbl_ifstate_init(nullptr);
            rts_rtcos_ifstate_init(nullptr);
            rts_sysconf_ifstate_init(nullptr);
            rts_commit_ifstate_init(nullptr);
            sysctl_register_set(SET_BEGIN(sysctl_set), SET_LIMIT(sysctl_set));
        }
        inited = true;
    }
    void SetUp() override { host::console_take(); }
    void TearDown() override {
        // Every name goes, and a client that saw nothing lets the deletes go at once.
        for (int table = 1; table <= 2; table++) {
            while (ntbl_entry* e = ntbl_find(table, nullptr)) {
                uint16_t idx = e->ne_index;
                uint8_t nl = 0;
                const char* nm = nullptr;
                ASSERT_EQ(ntbl_request(RTM_OP_DELETE, table, &idx, &nl, &nm, nullptr, nullptr), 0);
            }
        }
        rts_ifstate_log_level = 0;
        rts_ifstate_log_suppress_type = 0;
        EXPECT_EQ(rts_current_request(), nullptr);
    }
    static int send(Sock& s, const Bytes& b) { return rts_output(packet(b), &s.so); }
};

TEST_F(CfgMsgs, NameTableIndexesAndLookups) {
    Sock d(true);
    // First adds without an index take the lowest of each table's range.
    ASSERT_EQ(send(d, ntbl_msg(RTM_OP_ADD, 1, 0, "gold")), 0);
    ASSERT_EQ(send(d, ntbl_msg(RTM_OP_ADD, 2, 0, "silver", {1, 2, 3, 4, 5})), 0);
    EXPECT_TRUE(d.reply().empty()) << "adds answer nothing";
    ASSERT_EQ(send(d, ntbl_msg(RTM_OP_GET, 1, 0, "gold")), 0);
    Bytes r = d.reply();
    ASSERT_EQ(r.size(), 32u + 8);
    EXPECT_EQ(get16(r, 24), 129);
    EXPECT_EQ(r[27], 5);
    EXPECT_EQ(get32(r, 4), 4711u);
    ASSERT_EQ(send(d, ntbl_msg(RTM_OP_GET, 2, 1, "")), 0);
    r = d.reply();
    ASSERT_EQ(r.size(), 32u + 8 + 8);  // name "silver" and 5 data bytes, each padded
    EXPECT_EQ(0, memcmp(&r[32], "silver", 7));
    EXPECT_EQ(get16(r, 28), 5);
    EXPECT_EQ(r[44], 5);

    struct Case {
        const char* what;
        Bytes msg;
        int err;
    } cases[] = {
        {"same name again", ntbl_msg(RTM_OP_ADD, 1, 0, "gold"), EEXIST},
        {"index already taken", ntbl_msg(RTM_OP_ADD, 1, 129, "other"), EEXIST},
        {"index outside the range", ntbl_msg(RTM_OP_ADD, 1, 5, "other"), EINVAL},
        {"no name", ntbl_msg(RTM_OP_ADD, 1, 0, ""), EINVAL},
        {"64 characters", ntbl_msg(RTM_OP_ADD, 1, 0, std::string(64, 'n')), EINVAL},
        {"table 3", ntbl_msg(RTM_OP_GET, 3, 1, ""), EINVAL},
        {"missing name", ntbl_msg(RTM_OP_GET, 1, 0, "lead"), ENOENT},
        {"change is not served", ntbl_msg(RTM_OP_CHANGE, 1, 129, ""), EOPNOTSUPP},
        {"getnext past the last", ntbl_msg(RTM_OP_GETNEXT, 1, 129, ""), ENOENT},
    };
    for (const Case& c : cases) EXPECT_EQ(send(d, c.msg), c.err) << c.what;
    // A refused add with a taken index leaves nothing behind.
    EXPECT_EQ(send(d, ntbl_msg(RTM_OP_GET, 1, 0, "other")), ENOENT);
    // Getnext by index from 0 gives the lowest; by name the next in name order.
    ASSERT_EQ(send(d, ntbl_msg(RTM_OP_ADD, 1, 200, "bronze")), 0);
    ASSERT_EQ(send(d, ntbl_msg(RTM_OP_GETNEXT, 1, 0, "")), 0);
    EXPECT_EQ(get16(d.reply(), 24), 129);
    ASSERT_EQ(send(d, ntbl_msg(RTM_OP_GETNEXT, 1, 0, "bronze")), 0);
    r = d.reply();
    EXPECT_EQ(0, memcmp(&r[32], "gold", 5));
    EXPECT_EQ(r[14], RTM_OP_GETNEXT);

    // Reads are open to everyone; changes are not.
    Sock user(false, 71);
    EXPECT_EQ(send(user, ntbl_msg(RTM_OP_GET, 1, 200, "")), 0);
    EXPECT_EQ(get16(user.reply(), 24), 200);
    EXPECT_EQ(send(user, ntbl_msg(RTM_OP_ADD, 1, 0, "mine")), EPERM);
    EXPECT_EQ(send(user, ntbl_msg(RTM_OP_DELETE, 1, 200, "")), EPERM);
    EXPECT_EQ(send(d, ntbl_msg(RTM_OP_GET, 1, 0, "mine")), ENOENT);
}

TEST_F(CfgMsgs, NameTableHostileMessages) {
    Sock d(true);
    ASSERT_EQ(send(d, ntbl_msg(RTM_OP_ADD, 1, 0, "gold")), 0);
    // Name or data claimed beyond the message.
    Bytes m = ntbl_msg(RTM_OP_ADD, 1, 0, "x");
    m[27] = 200;
    EXPECT_EQ(send(d, m), EMSGSIZE);
    m = ntbl_msg(RTM_OP_ADD, 1, 0, "x");
    m[28] = 0xff;
    m[29] = 0xff;
    EXPECT_EQ(send(d, m), EMSGSIZE);
    // The name is what the length claims, never the bytes behind it; a zero inside it is not
    // a name.
    m = ntbl_msg(RTM_OP_ADD, 1, 0, "abc");
    m[27] = 3;
    EXPECT_EQ(send(d, m), 0);
    EXPECT_EQ(send(d, ntbl_msg(RTM_OP_GET, 1, 0, "ab")), 0);
    EXPECT_EQ(d.reply()[27], 3);
    m = ntbl_msg(RTM_OP_ADD, 1, 0, std::string("x\0y", 3));
    EXPECT_EQ(send(d, m), EINVAL);
    m = ntbl_msg(RTM_OP_GET, 1, 0, "gold");
    m[27] = 3;
    EXPECT_EQ(send(d, m), ENOENT);
    // Short of the fixed part.
    m = ntbl_msg(RTM_OP_GET, 1, 129, "");
    m.resize(24);
    m[0] = 24;
    EXPECT_EQ(send(d, m), EMSGSIZE);
    EXPECT_TRUE(d.reply().empty());
}

TEST_F(CfgMsgs, NameTablePoolRunsOutAndIndexesWaitForClients) {
    Sock d(true), client(true, 72);
    ASSERT_EQ(rts_setasyncmode(&client.cb, RTS_ASYNC_IFSTATE), 0);
    ASSERT_EQ(rts_setflags(&client.cb, ROUTE_F_SUPERUSER | 1u << 21), 0);
    client.drain();
    for (int i = 0; i < 126; i++) ASSERT_EQ(send(d, ntbl_msg(RTM_OP_ADD, 2, 0, "c" + std::to_string(i))), 0) << i;
    EXPECT_EQ(send(d, ntbl_msg(RTM_OP_ADD, 2, 0, "full")), ENOSPC);
    std::vector<Bytes> seen = client.drain();
    ASSERT_EQ(seen.size(), 126u);
    EXPECT_EQ(seen[0][3], RTS_MSG_NTBL);
    EXPECT_EQ(seen[0][14], RTM_OP_ADD);
    // Index 7 is deleted; until the client has read the delete no add may take it.
    ASSERT_EQ(send(d, ntbl_msg(RTM_OP_DELETE, 2, 7, "")), 0);
    EXPECT_EQ(send(d, ntbl_msg(RTM_OP_ADD, 2, 0, "late")), ENOSPC);
    EXPECT_EQ(send(d, ntbl_msg(RTM_OP_ADD, 2, 7, "late")), EEXIST);
    seen = client.drain();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0][14], RTM_OP_DELETE);
    EXPECT_EQ(get16(seen[0], 24), 7);
    EXPECT_EQ(0, memcmp(&seen[0][32], "c6", 3));
    ASSERT_EQ(send(d, ntbl_msg(RTM_OP_ADD, 2, 0, "late")), 0);
    ASSERT_EQ(send(d, ntbl_msg(RTM_OP_GET, 2, 0, "late")), 0);
    EXPECT_EQ(get16(d.reply(), 24), 7);
}

TEST_F(CfgMsgs, RouteClassesAreReportedToGroup21) {
    Sock d(true), listener(false, 73);
    ASSERT_EQ(rts_setflags(&listener.cb, 1u << 21), 0);
    ASSERT_EQ(send(d, ntbl_msg(RTM_OP_ADD, 1, 0, "gold", {9, 9})), 0);
    Bytes r = listener.reply();
    ASSERT_EQ(r.size(), 32u + 8 + 4);
    EXPECT_EQ(r[3], RTS_MSG_NTBL);
    EXPECT_EQ(r[14], RTM_OP_ADD);
    EXPECT_EQ(r[26], 1);
    EXPECT_EQ(r[40], 9);
    ASSERT_EQ(send(d, ntbl_msg(RTM_OP_DELETE, 1, 0, "gold")), 0);
    r = listener.reply();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[14], RTM_OP_DELETE);
}

Bytes rtcs_msg(int op, int kind, uint16_t classidx, uint16_t ifl, const std::string& ifname, uint16_t unit, int af) {
    auto f = fixed_part<rts_rtcsmsg>(RTS_MSG_RTCS, op);
    f.kind = static_cast<uint8_t>(kind);
    f.classidx = classidx;
    f.ifl = ifl;
    f.unit = unit;
    f.af = static_cast<uint8_t>(af);
    f.inamelen = static_cast<uint8_t>(ifname.empty() ? 0 : ifname.size() + 1);
    Bytes tail(ifname.begin(), ifname.end());
    if (!ifname.empty()) tail.push_back(0);
    pad4(tail);
    return message(f, tail);
}

TEST_F(CfgMsgs, RouteClassStatistics) {
    Sock d(true);
    ASSERT_EQ(send(d, ntbl_msg(RTM_OP_ADD, 1, 0, "gold")), 0);
    fams[0]->iff_flags |= 0x100;
    // Every source class on a unit whose family carries source classes: kind 5, the
    // interface name, and no counters (no forwarding-path source).
    ASSERT_EQ(send(d, rtcs_msg(RTM_OP_GET, RTCS_KIND_SOURCE, 0, units[0]->ifl_index, "", 0, AF)), 0);
    Bytes r = d.reply();
    ASSERT_EQ(r.size(), 32u + 4);
    EXPECT_EQ(r[27], 5);
    EXPECT_EQ(r[26], 4);
    EXPECT_EQ(0, memcmp(&r[32], "fe0", 4));
    EXPECT_EQ(get16(r, 28), 0);
    // One class by index, by device name and unit: kind 4 with the class name first.
    ASSERT_EQ(send(d, rtcs_msg(RTM_OP_GET, RTCS_KIND_SOURCE, 129, 0, "fe0", 0, AF)), 0);
    r = d.reply();
    EXPECT_EQ(r[27], 4);
    EXPECT_EQ(0, memcmp(&r[32], "gold", 5));
    struct Case {
        const char* what;
        Bytes msg;
        int err;
    } cases[] = {
        {"unknown class", rtcs_msg(RTM_OP_GET, RTCS_KIND_SOURCE, 130, units[0]->ifl_index, "", 0, AF), ENOENT},
        {"no interface", rtcs_msg(RTM_OP_GET, RTCS_KIND_SOURCE, 0, 0, "", 0, AF), EINVAL},
        {"family without the flag", rtcs_msg(RTM_OP_GET, RTCS_KIND_DEST, 0, units[0]->ifl_index, "", 0, AF), ENOENT},
        {"other family", rtcs_msg(RTM_OP_GET, RTCS_KIND_SOURCE, 0, units[0]->ifl_index, "", 0, AF + 1), ENOENT},
        {"op 1", rtcs_msg(RTM_OP_ADD, RTCS_KIND_SOURCE, 0, units[0]->ifl_index, "", 0, AF), EOPNOTSUPP},
        {"unit that is not there", rtcs_msg(RTM_OP_GET, RTCS_KIND_SOURCE, 0, 0, "fe0", 999, AF), ENOENT},
    };
    for (const Case& c : cases) EXPECT_EQ(send(d, c.msg), c.err) << c.what;
    // Anyone may read; names and data claimed beyond the message are refused before lookup.
    Sock user(false, 79);
    ASSERT_EQ(send(user, rtcs_msg(RTM_OP_GET, RTCS_KIND_SOURCE, 129, units[0]->ifl_index, "", 0, AF)), 0);
    EXPECT_EQ(user.reply()[27], 4);
    Bytes m = rtcs_msg(RTM_OP_GET, RTCS_KIND_SOURCE, 0, 0, "fe0", 0, AF);
    m[26] = 250;
    EXPECT_EQ(send(user, m), EMSGSIZE);
    m = rtcs_msg(RTM_OP_GET, RTCS_KIND_SOURCE, 0, 0, "fe0", 0, AF);
    m[28] = 0xff;
    m[29] = 0xff;
    EXPECT_EQ(send(user, m), EMSGSIZE);
    m = rtcs_msg(RTM_OP_GET, RTCS_KIND_SOURCE, 0, 0, "fe0", 0, AF);
    m[32 + 3] = 'x';  // the name's zero overwritten: read as "fe0x", bounded by its length
    EXPECT_EQ(send(user, m), ENOENT);
    EXPECT_TRUE(user.reply().empty());
    fams[0]->iff_flags &= ~0x100u;
}

TEST_F(CfgMsgs, RouteClassStatisticsFromCounterRecords) {
    Sock d(true);
    ASSERT_EQ(send(d, ntbl_msg(RTM_OP_ADD, 2, 0, "dest-a")), 0);
    // Records for class 1 and for a class that does not exist (skipped).
    auto records = [](int n) {
        Bytes b(static_cast<size_t>(RTCS_RECORD_LEN) * 2);
        b[0] = 1;
        b[RTCS_RECORD_LEN] = 99;
        for (int i = 0; i < 16; i++) b[RTCS_COUNTERS_OFF + i] = static_cast<uint8_t>(0x10 + i);
        b.resize(static_cast<size_t>(n));
        return packet(b);
    };
    mbuf* stats = records(RTCS_RECORD_LEN * 2);
    mbuf* out = nullptr;
    ASSERT_EQ(rts_rtcsmbuild(RTM_OP_GET, RTCS_KIND_DEST, 1, 0, units[0], &out, stats), 0);
    ASSERT_NE(out, nullptr);
    Bytes r(static_cast<size_t>(out->m_pkthdr.len));
    m_copydata(out, 0, out->m_pkthdr.len, reinterpret_cast<caddr_t>(r.data()));
    m_freem(out);
    EXPECT_EQ(r[27], 7);
    ASSERT_EQ(get16(r, 28), 28);  // one entry: 20 bytes and "dest-a" with its zero, padded
    ASSERT_EQ(r.size(), 32u + 4 + 28);
    EXPECT_EQ(r[36], 28);
    EXPECT_EQ(get16(r, 38), 1);
    EXPECT_EQ(r[40], 0x10);
    EXPECT_EQ(0, memcmp(&r[56], "dest-a", 7));
    m_freem(stats);
    stats = records(RTCS_RECORD_LEN + 10);  // a record cut short
    EXPECT_EQ(rts_rtcsmbuild(RTM_OP_GET, RTCS_KIND_DEST, 1, 0, units[0], &out, stats), EINVAL);
    m_freem(stats);
}

TEST_F(CfgMsgs, RouteCosReplicationGivesItsIndexBackAtFree) {
    rt_cos_data d = {};
    uint16_t index = 0;
    ASSERT_EQ(ift_alloc(&rt_cos_data_iftable, &d, nullptr, &index, false), 0);
    d.rcd_index = index;
    rts_rtcos_ifstate_attach(&d);
    ASSERT_NE(d.rcd_ifstate, nullptr);
    uint8_t info[8];
    EXPECT_EQ(rts_ifstate_info(d.rcd_ifstate, info), 8);
    EXPECT_EQ(info[0] | info[1] << 8, index);
    rts_rtcos_ifstate_detach(&d);  // no client wants type 22: released at once
    EXPECT_EQ(ift_lookup(&rt_cos_data_iftable, index), nullptr);
}

Bytes sysconf_msg(int op, const Bytes& tlvs) {
    auto f = fixed_part<rts_sysconfmsg>(RTS_MSG_SYSCONF, op);
    f.tlvlen = static_cast<uint32_t>(tlvs.size());
    return message(f, tlvs);
}
Bytes tlv(uint16_t type, uint16_t len, std::vector<uint16_t> codes) {
    Bytes b(4);
    memcpy(&b[0], &type, 2);
    memcpy(&b[2], &len, 2);
    for (uint16_t c : codes) {
        Bytes item(4);
        memcpy(&item[0], &c, 2);
        b.insert(b.end(), item.begin(), item.end());
    }
    return b;
}

TEST_F(CfgMsgs, SystemConfigurationAndCommitProposalMessages) {
    Sock d(true);
    struct Case {
        const char* what;
        Bytes msg;
        int err;
        const char* logged;
    } cases[] = {
        {"the three settings", sysconf_msg(RTM_OP_ADD, tlv(104, 16, {0, 1, 2})), 0, ""},
        {"change", sysconf_msg(RTM_OP_CHANGE, tlv(104, 8, {2})), 0, ""},
        {"code 3", sysconf_msg(RTM_OP_ADD, tlv(104, 12, {0, 3})), EINVAL, "Invalid opcode 3"},
        {"type 105", sysconf_msg(RTM_OP_ADD, tlv(105, 8, {0})), EINVAL, "Invalid type TLV (105)"},
        {"length 0", sysconf_msg(RTM_OP_ADD, tlv(104, 0, {0})), EINVAL, "Invalid length TLV"},
        {"shorter than its head", sysconf_msg(RTM_OP_ADD, tlv(104, 2, {0})), EINVAL, "Invalid length TLV"},
        {"past the area", sysconf_msg(RTM_OP_ADD, tlv(104, 40, {0})), EINVAL, "Invalid length TLV"},
        {"get", sysconf_msg(RTM_OP_GET, {}), EOPNOTSUPP, ""},
    };
    for (const Case& c : cases) {
        host::console_take();
        EXPECT_EQ(send(d, c.msg), c.err) << c.what;
        EXPECT_NE(host::console_take().find(c.logged), std::string::npos) << c.what;
    }
    Bytes m = sysconf_msg(RTM_OP_ADD, tlv(104, 8, {0}));
    memcpy(&m[24], "\xff\xff\x00\x00", 4);  // area beyond the message
    EXPECT_EQ(send(d, m), EMSGSIZE);
    auto p = fixed_part<rts_proposalmsg>(RTS_MSG_PROPOSAL, RTM_OP_ADD);
    for (int op : {int{RTM_OP_ADD}, int{RTM_OP_CHANGE}, int{RTM_OP_DELETE}, int{RTM_OP_TYPE7}}) {
        p.h.op = static_cast<uint8_t>(op);
        EXPECT_EQ(send(d, message(p, {})), 0) << op;
    }
    p.h.op = RTM_OP_GET;
    EXPECT_EQ(send(d, message(p, {})), EOPNOTSUPP);
    Bytes shortp = message(p, {});
    shortp.resize(40);
    shortp[0] = 40;
    shortp[12] = 40;
    EXPECT_EQ(send(d, shortp), EMSGSIZE);
    Sock user(false, 74);
    EXPECT_EQ(send(user, sysconf_msg(RTM_OP_ADD, tlv(104, 8, {0}))), EPERM);
    EXPECT_TRUE(d.reply().empty());
}

TEST_F(CfgMsgs, SystemConfigurationFlagsAndCommitMarkers) {
    // A client opened with a replay sees the configuration entry with all three flags.
    Sock c(true, 75);
    ASSERT_EQ(rts_ifstate_client_open(&c.cb.rtcb_client, 0, 1u << IFS_KIND_SYSCONF | 1u << IFS_KIND_COMMIT, 0, 1,
                                      "test"),
              0);
    ASSERT_NE(sysconfig, nullptr);
    EXPECT_EQ(rts_ifstate_flags_get(c.cb.rtcb_client, sysconfig), 7u);
    // A marker goes to the head of the queue, and a replay never carries one.
    rts_commit_obj marker = {nullptr, 5, 9};
    rts_commit_ifstate_attach(&marker);
    ASSERT_NE(marker.ifs, nullptr);
    EXPECT_EQ(rts_ifstate_queue.first(), marker.ifs);
    Sock late(true, 76);
    ASSERT_EQ(rts_ifstate_client_open(&late.cb.rtcb_client, 0, 1u << IFS_KIND_COMMIT, 0, 1, "late"), 0);
    EXPECT_EQ(rts_ifstate_ops(marker.ifs, late.cb.rtcb_client), 0u);
    uint32_t id[2];
    EXPECT_EQ(rts_ifstate_info(marker.ifs, id), 8);
    EXPECT_EQ(id[0], 5u);
    EXPECT_EQ(id[1], 9u);
    rts_ifstate_client_close(late.cb.rtcb_client);
    late.cb.rtcb_client = nullptr;
    rts_ifstate_client_close(c.cb.rtcb_client);
    c.cb.rtcb_client = nullptr;
    rts_commit_ifstate_detach(&marker);
    // A proposal goes to the tail.
    rts_commit_obj prop = {nullptr, 1, 2};
    rts_commit_proposal_ifstate_attach(&prop);
    EXPECT_EQ(rts_ifstate_queue.last(), prop.ifs);
    uint32_t pid[3];
    EXPECT_EQ(rts_ifstate_info(prop.ifs, pid), 12);
    rts_commit_proposal_ifstate_detach(&prop);
}

Bytes ifs_query(int op, uint64_t seq) {
    auto f = fixed_part<rts_ifsmsg>(RTS_MSG_IFSTRACE, op);
    f.seq_lo = static_cast<uint32_t>(seq);
    f.seq_hi = static_cast<uint32_t>(seq >> 32);
    return message(f, {});
}

TEST_F(CfgMsgs, ReplicationQueryAnswersAnyone) {
    Sock user(false, 77), d(true);
    ASSERT_EQ(send(d, ntbl_msg(RTM_OP_ADD, 1, 0, "gold")), 0);
    ifstate* head = rts_ifstate_queue.first();
    ifstate* tail = rts_ifstate_queue.last();
    // Get for 0: the head entry; its identity follows the fixed part.
    ASSERT_EQ(send(user, ifs_query(RTM_OP_GET, 0)), 0);
    Bytes r = user.reply();
    ASSERT_GE(r.size(), 52u);
    EXPECT_EQ(r[17], head->ifs_h.ifs_type);
    EXPECT_EQ(get32(r, 20), static_cast<uint32_t>(head->ifs_h.ifs_seq));
    EXPECT_EQ(get16(r, 48), rts_ifstate_info(head, nullptr));
    EXPECT_EQ(r.size(), 52u + ((get16(r, 48) + 3) & ~3u));
    // The tail: the name entry, type 8, with its table, index and name.
    ASSERT_EQ(send(user, ifs_query(RTM_OP_GET, tail->ifs_h.ifs_seq)), 0);
    r = user.reply();
    EXPECT_EQ(r[17], IFS_KIND_NTBL);
    ASSERT_EQ(get16(r, 48), 68);
    EXPECT_EQ(get16(r, 52), 1);
    EXPECT_EQ(get16(r, 54), 129);
    EXPECT_EQ(0, memcmp(&r[56], "gold", 5));
    EXPECT_EQ(send(user, ifs_query(RTM_OP_GETNEXT, tail->ifs_h.ifs_seq)), ENOENT);
    EXPECT_EQ(send(user, ifs_query(RTM_OP_GET, tail->ifs_h.ifs_seq + 1000)), ENOENT);
    EXPECT_EQ(send(user, ifs_query(RTM_OP_ADD, 0)), EPERM);
    EXPECT_EQ(send(d, ifs_query(RTM_OP_ADD, 0)), EOPNOTSUPP);
    // A sequence already released answers with the next younger entry.
    ifstate* second = ifstate_queue::next(head);
    ASSERT_NE(second, nullptr);
    if (second->ifs_h.ifs_seq > head->ifs_h.ifs_seq + 1) {
        ASSERT_EQ(send(user, ifs_query(RTM_OP_GET, head->ifs_h.ifs_seq + 1)), 0);
        EXPECT_EQ(get32(user.reply(), 20), static_cast<uint32_t>(second->ifs_h.ifs_seq));
    }
}

TEST_F(CfgMsgs, TracingSocketGetsTheEntryBehindEachMessage) {
    Sock d(true), client(true, 78);
    ASSERT_EQ(rts_setasyncmode(&client.cb, RTS_ASYNC_IFSTATE | RTS_ASYNC_TRACE), 0);
    ASSERT_EQ(rts_setflags(&client.cb, ROUTE_F_SUPERUSER | 1u << 21), 0);
    client.drain();
    ASSERT_EQ(send(d, ntbl_msg(RTM_OP_ADD, 2, 0, "traced")), 0);
    std::vector<Bytes> got = client.drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0][3], RTS_MSG_NTBL);
    EXPECT_EQ(got[1][3], RTS_MSG_IFSTRACE);
    EXPECT_EQ(got[1][14], RTM_OP_ADD);
    EXPECT_EQ(got[1][17], IFS_KIND_NTBL);
    EXPECT_EQ(get32(got[1], 4), get32(got[0], 4) + 1) << "each delivery advances the counter";
    // The client list shows this client.
    std::string list = sysctl_string("net.ifstate_clients");
    EXPECT_NE(list.find("name rtsock del 0 resync 0 interests 0x100"), std::string::npos) << list;
}

TEST_F(CfgMsgs, ProducerLogLinesAndTheirSuppression) {
    Sock d(true);
    rts_ifstate_log_level = 1;
    host::console_take();
    ASSERT_EQ(send(d, ntbl_msg(RTM_OP_ADD, 1, 0, "logged")), 0);
    std::string out = host::console_take();
    EXPECT_NE(out.find("IFS_P:50:Add"), std::string::npos) << out;
    EXPECT_NE(out.find("NTBL: tableid 1 idx 129 name logged"), std::string::npos) << out;
    EXPECT_NE(out.find(" seq "), std::string::npos) << out;
    rts_ifstate_log_suppress_type = 1 << IFS_KIND_NTBL;
    ASSERT_EQ(send(d, ntbl_msg(RTM_OP_ADD, 1, 0, "quiet")), 0);
    EXPECT_EQ(host::console_take().find("IFS_P"), std::string::npos);
    rts_ifstate_log_suppress_type = 0;
    rts_ifstate_log_producer_id = 5;  // someone else
    ASSERT_EQ(send(d, ntbl_msg(RTM_OP_ADD, 1, 0, "other")), 0);
    EXPECT_EQ(host::console_take().find("IFS_P"), std::string::npos);
    rts_ifstate_log_producer_id = -1;
}

}  // namespace
}  // namespace rk::rtt
