// Listener groups 10, 11, 12, 14, 17 and 18 as a daemon meets them: the group's reporter is
// registered while it has members and each event reaches the members as its message; the
// binding message (type 32) end to end, refused to uid 1000 and to hostile requests with
// nothing changed and nothing reported.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "rt_fixture.h"
#include "rts_sock.h"
#include "kern/support/malloc.h"
#include "net/if/if_vc.h"
#include "net/route/route_table.h"
#include "netrtsock/msg/rtsock_groups.h"
#include "netrtsock/msg/rtsock_ifdev.h"
#include "netrtsock/msg/rtsock_ipsec.h"
#include "netrtsock/msg/rtsock_rtproc.h"

namespace rk::rtt {
namespace {

constexpr uint32_t G(int g) { return 1u << g; }

class Groups : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world();
        static bool inited;
        if (!inited) rts_init();
        inited = true;
    }
    void SetUp() override {
        host::console_take();
        mbufs_ = host::mbufs_in_use();
    }
    void TearDown() override {
        EXPECT_EQ(rts_current_request(), nullptr);
        u_int ifl = 0;
        rtb* t = nullptr;
        while (rt_table_if_request(RTM_OP_GETNEXT, AF, 0, 0, &ifl, &t) == 0)
            ASSERT_EQ(rt_table_if_request(RTM_OP_DELETE, AF, ifl, 0, nullptr, &t), 0);
        EXPECT_EQ(host::mbufs_in_use(), mbufs_);
    }
    // Every message a listener holds, oldest first.
    static std::vector<Bytes> held(Sock& s) {
        std::vector<Bytes> v;
        while (s.so.so_rcv.sb_mb != nullptr) v.push_back(s.reply());
        return v;
    }
    static Bytes bind_req(int op, u_int ifl, u_int table, int af = AF) {
        auto f = fixed_part<rts_ifrtbmsg>(RTS_MSG_IFRTB, op);
        f.h.fixedlen = IFRTB_REQ_MIN;
        f.ifl = static_cast<uint16_t>(ifl);
        f.tableid = static_cast<uint16_t>(table);
        f.af = static_cast<uint8_t>(af);
        return message(f, Bytes(IFRTB_REQ_MIN - sizeof f));
    }
    static int send(Sock& s, const Bytes& b) { return rts_output(packet(b), &s.so); }
    int mbufs_ = 0;
};

TEST_F(Groups, EachGroupRegistersItsReporterWhileItHasMembers) {
    struct Case {
        int group;
        const int* listeners;
    };
    const Case cases[] = {{10, &rts_mgrlisteners}, {11, &rts_ifmmlisteners}, {12, &rts_ifdalmlisteners},
                          {14, &rts_ifrtblisteners}, {17, &rts_pkcsreplylisteners}, {18, &rts_ifvclisteners}};
    Sock a(true, 70), b(true, 71);
    uint32_t all = 0;
    for (const Case& c : cases) all |= G(c.group);
    ASSERT_EQ(rts_setflags(&a.cb, all), 0);
    ASSERT_EQ(rts_setflags(&b.cb, all), 0);
    for (const Case& c : cases) EXPECT_EQ(*c.listeners, 1) << "group " << c.group;
    ASSERT_EQ(rts_setflags(&a.cb, 0), 0);
    for (const Case& c : cases) EXPECT_EQ(*c.listeners, 1) << "group " << c.group;
    ASSERT_EQ(rts_setflags(&b.cb, 0), 0);
    for (const Case& c : cases) EXPECT_EQ(*c.listeners, 0) << "group " << c.group;

    // The mismatch registrations tell their hook of every change that was made.
    static std::vector<int> told;
    told.clear();
    rts_ifmmregister_callback = [](int remove) { told.push_back(remove); };
    ASSERT_EQ(rts_setflags(&a.cb, G(11)), 0);
    ASSERT_EQ(rts_setflags(&b.cb, G(11)), 0);
    ASSERT_EQ(rts_setflags(&a.cb, 0), 0);
    ASSERT_EQ(rts_setflags(&b.cb, 0), 0);
    EXPECT_EQ(rts_ifmmregister(1, rts_ifmmreporter, &rts_lists[11]), 0) << "not registered";
    rts_ifmmregister_callback = nullptr;
    EXPECT_EQ(told, (std::vector<int>{0, 1}));
}

TEST_F(Groups, BindingRequestsReportAndAnswer) {
    rtb* t = table_add("bind32");
    ASSERT_NE(t, nullptr);
    Sock daemon(true, 80), other(true, 81), own(true, 80), own30(true, 80);
    u_int ifl = units[2]->ifl_index;
    // The sender's own process hears of bindings only with bit 30; the type's own-report bit
    // does not make a message be built.
    ASSERT_EQ(rts_setflags(&own.cb, G(14)), 0);
    own.cb.rtcb_ownmask = uint64_t(1) << RTS_MSG_IFRTB;
    uint32_t seq = own.cb.rtcb_seq;
    ASSERT_EQ(send(daemon, bind_req(RTM_OP_ADD, ifl, t->rtb_id)), 0);
    EXPECT_TRUE(held(own).empty());
    EXPECT_EQ(own.cb.rtcb_seq, seq);
    ASSERT_EQ(rts_setflags(&own.cb, 0), 0);
    ASSERT_EQ(send(daemon, bind_req(RTM_OP_DELETE, ifl, 0)), 0);

    ASSERT_EQ(rts_setflags(&other.cb, G(14)), 0);
    ASSERT_EQ(rts_setflags(&own30.cb, G(14) | ROUTE_F_OWNREPORTS), 0);
    ASSERT_EQ(send(daemon, bind_req(RTM_OP_ADD, ifl, t->rtb_id)), 0);
    ASSERT_EQ(send(daemon, bind_req(RTM_OP_CHANGE, ifl, 0)), 0);
    ASSERT_EQ(send(daemon, bind_req(RTM_OP_DELETE, ifl, 0)), 0);
    std::vector<Bytes> got = held(other);
    ASSERT_EQ(got.size(), 3u);
    const int ops[3] = {RTM_OP_ADD, RTM_OP_CHANGE, RTM_OP_DELETE};
    const uint16_t tables[3] = {t->rtb_id, 0, IFRTB_NO_TABLE};
    for (int i = 0; i < 3; i++) {
        const Bytes& m = got[static_cast<size_t>(i)];
        ASSERT_EQ(m.size(), 28u);
        EXPECT_EQ(get16(m, 0), 28);
        EXPECT_EQ(m[2], 35) << "version";
        EXPECT_EQ(m[3], RTS_MSG_IFRTB);
        EXPECT_EQ(get16(m, 12), 28) << "fixed part";
        EXPECT_EQ(m[14], ops[i]);
        EXPECT_EQ(get16(m, 18), ifl);
        EXPECT_EQ(get16(m, 20), tables[i]);
        EXPECT_EQ(m[22], AF);
        EXPECT_EQ(get32(m, 8), daemon.cb.rtcb_rtsid) << "origin: the sending socket";
    }
    EXPECT_EQ(get32(got[2], 4), get32(got[0], 4) + 2) << "delivery counter";
    got = held(own30);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(get32(got[0], 8), RTS_ORIGIN_OWN);

    // Reads: the bound table of a unit, and the next bound unit.
    ASSERT_EQ(send(daemon, bind_req(RTM_OP_ADD, ifl, t->rtb_id)), 0);
    (void)held(other), (void)held(own30);
    Sock reader(false, 90);
    ASSERT_EQ(send(reader, bind_req(RTM_OP_GET, ifl, 0)), 0);
    Bytes r = reader.reply();
    ASSERT_EQ(r.size(), 28u);
    EXPECT_EQ(r[14], RTM_OP_GET);
    EXPECT_EQ(get32(r, 4), 4711u) << "the request's seq";
    EXPECT_EQ(get16(r, 20), t->rtb_id);
    ASSERT_EQ(send(reader, bind_req(RTM_OP_GETNEXT, 0, 0)), 0);
    r = reader.reply();
    ASSERT_EQ(r.size(), 28u);
    EXPECT_EQ(get16(r, 18), ifl);
    EXPECT_EQ(send(reader, bind_req(RTM_OP_GETNEXT, ifl, 0)), ENOENT);
    EXPECT_EQ(send(reader, bind_req(RTM_OP_GET, units[3]->ifl_index, 0)), ENOENT);
    EXPECT_TRUE(held(other).empty()) << "reads report nothing";

    // A deleted table stays while a unit is bound to it, takes no new binding, and goes with
    // its last one.
    u_int id = t->rtb_id;
    EXPECT_EQ(table_delete(t), 0);
    EXPECT_TRUE(t->rtb_flags & RTBF_DELETED);
    EXPECT_EQ(send(daemon, bind_req(RTM_OP_ADD, units[3]->ifl_index, id)), EDESTADDRREQ);
    uint32_t rtbs = M_RTABLE->ks_inuse;
    ASSERT_EQ(send(daemon, bind_req(RTM_OP_DELETE, ifl, 0)), 0);
    EXPECT_LT(M_RTABLE->ks_inuse, rtbs) << "freed with its binding";
    got = held(other);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(get16(got[0], 20), IFRTB_NO_TABLE);
}

TEST_F(Groups, BindingRefusalsChangeAndReportNothing) {
    rtb* t = table_add("bind32b");
    ASSERT_NE(t, nullptr);
    Sock daemon(true, 82), user(false, 83), other(true, 84);
    u_int ifl = units[1]->ifl_index;
    ASSERT_EQ(send(daemon, bind_req(RTM_OP_ADD, ifl, 0)), 0);
    ASSERT_EQ(rts_setflags(&other.cb, G(14)), 0);
    uint32_t refs = t->rtb_refs;

    Bytes short40 = bind_req(RTM_OP_ADD, ifl, t->rtb_id);
    short40.resize(40);
    short40[0] = 40;
    Bytes old34 = short40;
    old34[2] = 34;
    old34[12] = 20;
    Bytes shorter = bind_req(RTM_OP_GET, ifl, 0);
    shorter.resize(20);
    shorter[0] = 20;
    shorter[2] = 34;
    shorter[12] = 20;
    struct Case {
        const char* what;
        Sock* who;
        Bytes req;
        int err;
    };
    const Case cases[] = {
        {"uid 1000 binds", &user, bind_req(RTM_OP_ADD, ifl, t->rtb_id), EPERM},
        {"uid 1000 rebinds", &user, bind_req(RTM_OP_CHANGE, ifl, t->rtb_id), EPERM},
        {"uid 1000 unbinds", &user, bind_req(RTM_OP_DELETE, ifl, 0), EPERM},
        {"current version shorter than 56", &daemon, short40, EMSGSIZE},
        {"old version without the family byte", &daemon, shorter, EMSGSIZE},
        {"family 0", &daemon, bind_req(RTM_OP_ADD, ifl, t->rtb_id, 0), ENOPROTOOPT},
        {"family 46", &daemon, bind_req(RTM_OP_ADD, ifl, t->rtb_id, 46), ENOPROTOOPT},
        {"family 255", &daemon, bind_req(RTM_OP_ADD, ifl, t->rtb_id, 255), ENOPROTOOPT},
        {"add-and-get", &daemon, bind_req(RTM_OP_ADD_GET, ifl, t->rtb_id), EOPNOTSUPP},
        {"no such table", &daemon, bind_req(RTM_OP_CHANGE, ifl, 0x7777), EDESTADDRREQ},
        {"the no-table id", &daemon, bind_req(RTM_OP_CHANGE, ifl, 0xffff), EDESTADDRREQ},
        {"no such unit", &daemon, bind_req(RTM_OP_CHANGE, 0x7ff0, t->rtb_id), ENOENT},
        {"index beyond the tables", &daemon, bind_req(RTM_OP_CHANGE, 0xffff, t->rtb_id), EINVAL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(*c.who, c.req), c.err) << c.what;
        rtb* bound = nullptr;
        ASSERT_EQ(rt_table_if_request(RTM_OP_GET, AF, ifl, 0, nullptr, &bound), 0) << c.what;
        EXPECT_EQ(bound, rt_table_lookup(AF, 0)) << c.what;
        EXPECT_EQ(t->rtb_refs, refs) << c.what;
        EXPECT_TRUE(held(other).empty()) << c.what;
        EXPECT_TRUE(held(*c.who).empty()) << c.what;
    }
    // An older request may declare a 20-byte fixed part; it is served all the same.
    EXPECT_EQ(send(daemon, old34), 0);
    EXPECT_EQ(held(other).size(), 1u);
    ASSERT_EQ(send(daemon, bind_req(RTM_OP_DELETE, ifl, 0)), 0);
    (void)held(other);
    EXPECT_EQ(table_delete(t), 0);
}

TEST_F(Groups, MismatchReportCarriesTheKeyCutToItsLength) {
    Sock af2(true, 100), af9(true, 101), all(true, 102);
    af2.cb.rtcb_family = AF;
    af9.cb.rtcb_family = 9;
    for (Sock* s : {&af2, &af9, &all}) ASSERT_EQ(rts_setflags(&s->cb, G(11)), 0);
    const uint8_t key[13] = {10, 1, 2, 3, 10, 9, 8, 7, 6, 0xff, 0xff, 0xff, 0xff};
    rts_ifmmreport(RTM_OP_CHANGE, AF, units[1]->ifl_index, 25, key);
    EXPECT_TRUE(held(af9).empty()) << "another family";
    for (Sock* s : {&af2, &all}) {
        std::vector<Bytes> got = held(*s);
        ASSERT_EQ(got.size(), 1u);
        const Bytes& m = got[0];
        ASSERT_EQ(m.size(), 32u);
        EXPECT_EQ(m[2], 36);
        EXPECT_EQ(m[3], RTS_MSG_IFMM);
        EXPECT_EQ(get32(m, 8), RTS_ORIGIN_KERNEL);
        EXPECT_EQ(m[18], AF);
        EXPECT_EQ(get16(m, 20), 0);
        EXPECT_EQ(get16(m, 22), units[1]->ifl_index);
        EXPECT_EQ(get16(m, 26), 25);
        EXPECT_EQ(Bytes(m.begin() + 28, m.end()), (Bytes{10, 1, 2, 0}));
    }
    // A key longer than any table's is not reported.
    rts_ifmmreport(RTM_OP_CHANGE, AF, units[1]->ifl_index, 4096, key);
    EXPECT_TRUE(held(all).empty());
}

TEST_F(Groups, MulticastGroupReports) {
    Sock l(true, 110), other(true, 111);
    l.cb.rtcb_family = AF;
    other.cb.rtcb_family = 9;
    ASSERT_EQ(rts_setflags(&l.cb, G(10)), 0);
    ASSERT_EQ(rts_setflags(&other.cb, G(10)), 0);
    rtb* t = rt_table_lookup(AF, 0);
    auto k = key4(0xe0000005);
    rt* r = rt_add(t, 32, k.data(), 0, RTTYPE_PERM, 0, 0, t->rtb_perm[RTB_PERM_RECEIVE], nullptr);
    ASSERT_NE(r, nullptr);
    rts_mgrreport(RTM_OP_ADD, AF, r);
    rts_mgrreport(RTM_OP_DELETE, AF, nullptr);  // no group: nothing
    std::vector<Bytes> got = held(l);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 32u);
    EXPECT_EQ(got[0][3], RTS_MSG_MGR);
    EXPECT_EQ(got[0][14], RTM_OP_ADD);
    EXPECT_EQ(got[0][18], AF);
    EXPECT_EQ(get16(got[0], 24), 32);
    EXPECT_EQ(Bytes(got[0].begin() + 28, got[0].end()), k);
    EXPECT_TRUE(held(other).empty());
    rt_delete(t, r);
}

TEST_F(Groups, AlarmsAndCircuitsReachTheirGroups) {
    Sock alm(true, 120), vc(true, 121);
    alm.cb.rtcb_family = 9;
    ASSERT_EQ(rts_setflags(&alm.cb, G(12)), 0);
    ASSERT_EQ(rts_setflags(&vc.cb, G(18)), 0);
    ifdalarm_change(&dev, 0x15, 0x04, 7);
    rts_ifdalmreport(RTM_OP_ADD, &dev, 1, 1, 1);     // only changes are reported
    rts_ifdalmreport(RTM_OP_DELETE, &dev, 1, 1, 1);
    std::vector<Bytes> got = held(alm);
    ASSERT_EQ(got.size(), 1u) << "alarms have no family filter";
    const Bytes& m = got[0];
    EXPECT_EQ(m[3], RTS_MSG_IFDALARM);
    EXPECT_EQ(m[14], RTM_OP_CHANGE);
    EXPECT_EQ(get16(m, 18), dev.ifd_index);
    EXPECT_EQ(get16(m, 20), 7);
    EXPECT_EQ(get32(m, 24), 0x15u);
    EXPECT_EQ(get32(m, 28), 0x04u);
    EXPECT_TRUE(held(vc).empty());

    ifvc c = {};
    c.ifvc_ifl = units[1];
    c.ifvc_num = 42;
    ifvc_attached(&c);
    ifvc_changed(&c);
    ifvc_detaching(&c);
    got = held(vc);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(got[static_cast<size_t>(i)][3], RTS_MSG_IFVC);
        EXPECT_EQ(got[static_cast<size_t>(i)][14], i + 1);
        EXPECT_EQ(get32(got[static_cast<size_t>(i)], 36), 42u);
    }
    EXPECT_TRUE(held(alm).empty());
}

TEST_F(Groups, CertificateReplies) {
    Sock l(true, 130), own(true, 131), own30(true, 131);
    // While a request of process 131 is served, its socket with every type bit but not bit
    // 30 makes no reply be built.
    ASSERT_EQ(rts_setflags(&own.cb, G(17)), 0);
    own.cb.rtcb_ownmask = ~uint64_t(0);
    rts_set_current_request(&own.cb);
    uint32_t seq = own.cb.rtcb_seq;
    EXPECT_EQ(rts_pkcsreplyreport(RTM_OP_ADD, 1, 1), 0);
    EXPECT_EQ(rts_pkcsreplyreport(RTM_OP_ADD, 1, 0), 0);
    rts_set_current_request(nullptr);
    EXPECT_TRUE(held(own).empty());
    EXPECT_EQ(own.cb.rtcb_seq, seq);
    ASSERT_EQ(rts_setflags(&own.cb, 0), 0);

    l.cb.rtcb_family = 9;  // no family filter
    ASSERT_EQ(rts_setflags(&l.cb, G(17)), 0);
    ASSERT_EQ(rts_setflags(&own30.cb, G(17) | ROUTE_F_OWNREPORTS), 0);
    uint32_t seq0 = l.cb.rtcb_seq;
    EXPECT_EQ(rts_pkcsreplyreport(RTM_OP_CHANGE, 1, 1), 0);
    EXPECT_TRUE(held(l).empty()) << "only op 1";
    EXPECT_EQ(rts_pkcsreplyreport(RTM_OP_ADD, 0xdeadbeef, 0), 0);
    EXPECT_TRUE(held(l).empty()) << "build flag 0";
    EXPECT_EQ(l.cb.rtcb_seq, seq0 + 1) << "a gap instead";
    rts_set_current_request(&own.cb);  // a request of process 131 is being served
    EXPECT_EQ(rts_pkcsreplyreport(RTM_OP_ADD, 0x1234, 1), 0);
    rts_set_current_request(nullptr);
    std::vector<Bytes> got = held(l);
    ASSERT_EQ(got.size(), 1u) << "no family filter";
    const Bytes& m = got[0];
    ASSERT_EQ(m.size(), 64u);
    EXPECT_EQ(m[2], 36);
    EXPECT_EQ(m[3], RTS_MSG_PKCSREPLY);
    EXPECT_EQ(get16(m, 12), 64);
    EXPECT_EQ(m[14], RTM_OP_ADD);
    EXPECT_EQ(get32(m, 24), 0x1234u);
    EXPECT_EQ(get32(m, 4), seq0 + 2);
    EXPECT_EQ(held(own30).size(), 1u);
}

}  // namespace
}  // namespace rk::rtt

namespace rk::rtt {
namespace {

// The mastership state rides on the device's entry: stored, read back, nothing queued.
TEST_F(Groups, MastershipStateIsKeptOnTheDeviceEntry) {
    ASSERT_NE(dev.ifd_ifstate.ifs_entry, nullptr);
    uint64_t seq = rts_ifstate_seqnum;
    rts_ifd_mstate_ifstate_change(&dev, 0x1a2, 0x12345);
    uint8_t a = 0;
    uint16_t b = 0;
    ASSERT_TRUE(rts_ifd_mstate(&dev, &a, &b));
    EXPECT_EQ(a, 0xa2) << "the low byte";
    EXPECT_EQ(b, 0x2345);
    EXPECT_EQ(rts_ifstate_seqnum, seq) << "nothing queued";
    EXPECT_NE(rts_ifs_methods(IFS_KIND_IFD)->get_handle(dev.ifd_ifstate.ifs_entry, 2), nullptr);
    ifd bare = {};
    rts_ifd_mstate_ifstate_change(&bare, 1, 1);  // no entry: nothing to keep it on
    EXPECT_FALSE(rts_ifd_mstate(&bare, &a, &b));
}

}  // namespace
}  // namespace rk::rtt
