// Interface requests: device add through registered add handlers, lookups by index, name and
// SNMP index, the permission filter of a backup engine, unit, family and address requests,
// statistics and their baselines, and the alarm TLV walk.
#include "rt_fixture.h"
#include "chassis/crv_failover.h"
#include "net/if/if_ether.h"
#include "net/if/if_request.h"

namespace rk {
namespace {

using namespace rtt;

// A test driver: Ethernet devices made by the "tge" add handler, with families of any number.
struct tdev {
    ether_ifd ed;
};
std::vector<tdev*> made;
int add_calls;

int t_iffconfig(ifl* l, iff* f, int op, const void* msg, iff** out, const void*) {
    const auto* m = static_cast<const if_fam_msg*>(msg);
    switch (op) {
    case RTM_OP_ADD: {
        auto* nf = static_cast<iff*>(malloc(sizeof(iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
        nf->iff_af = m->fm_af;
        nf->iff_rtbid = m->fm_rtbid;
        nf->iff_flags = m->fm_flags;
        nf->iff_procs_ = &tf_procs;
        int err = iff_attach(l, nf);
        if (err != 0) {
            free(nf, M_IFFAMILY);
            return err;
        }
        *out = nf;
        return 0;
    }
    case RTM_OP_CHANGE:
        f->iff_flags = m->fm_flags;
        return 0;
    case RTM_OP_DELETE:
        iff_detach(f);
        free(f, M_IFFAMILY);
        return 0;
    default:
        return EOPNOTSUPP;
    }
}

int t_ifdconfig(ifd* d, int op, const void* msg) {
    const auto* m = static_cast<const if_dev_msg*>(msg);
    if (op == RTM_OP_CHANGE) {
        if (m != nullptr && m->dm_snmp != 0) d->ifd_snmp = m->dm_snmp;
        return 0;
    }
    if (op == RTM_OP_DELETE) {
        ether_ifdetach(ether_of(d));
        for (auto it = made.begin(); it != made.end(); ++it)
            if (&(*it)->ed.ed_if == d) {
                delete *it;
                made.erase(it);
                break;
            }
        return 0;
    }
    return EOPNOTSUPP;
}

int t_getstats(ifd*, int, void*) { return -1; }

int t_add(ifd*, int, u_int namelen, const char* name, const void* msg, ifd** out) {
    add_calls++;
    auto* t = new tdev{};
    memcpy(t->ed.ed_if.ifd_name, name, namelen);
    const auto* m = static_cast<const if_dev_msg*>(msg);
    if (m != nullptr) t->ed.ed_if.ifd_snmp = m->dm_snmp;
    ether_ifattach(&t->ed);
    t->ed.ed_if.ifd_procs_.iffconfig = t_iffconfig;
    t->ed.ed_if.ifd_procs_.ifdconfig = t_ifdconfig;
    t->ed.ed_if.ifd_procs_.getstats = t_getstats;
    made.push_back(t);
    *out = &t->ed.ed_if;
    return 0;
}

ifd_add_handler tge = {{}, "tge", t_add};

if_ident named(const char* name, u_int unit = 0) { return {0, static_cast<u_int>(strlen(name)), name, 0, unit}; }

class IfRequest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world();
        if (!patricia_node_in_tree(&tge.ah_node)) ifd_add_register(&tge);
    }
    void SetUp() override { host::console_take(); }
    void TearDown() override {
        rts_set_current_request(nullptr);
        rts_filter_enable = 0;
        crv_failover_state = 0;
        while (!made.empty()) {
            ifd* d = &made.back()->ed.ed_if;
            while (ifl* l = ifl_findnext(d, nullptr)) {
                while (iff* f = l->ifl_families.first())
                    ASSERT_EQ(t_iffconfig(l, f, RTM_OP_DELETE, nullptr, nullptr, nullptr), 0);
                ifl_free_baselines(l);
                ifl_snmp_delete(l);
                ASSERT_EQ(ether_iflconfig(d, l, RTM_OP_DELETE, nullptr, nullptr), 0);
            }
            ifd* out = nullptr;
            ASSERT_EQ(ifd_request(RTM_OP_DELETE, {d->ifd_index, 0, nullptr, 0, 0}, nullptr, &out), 0);
        }
    }
    static ifd* add_dev(const char* name, uint16_t snmp = 0) {
        if_dev_msg m = {};
        m.dm_snmp = snmp;
        ifd* d = nullptr;
        EXPECT_EQ(ifd_request(RTM_OP_ADD, named(name), &m, &d), 0) << name;
        return d;
    }
    static ifl* add_unit(const char* dev, uint16_t unit, uint16_t snmp = 0, int* err = nullptr) {
        if_unit_msg m = {};
        m.um_unit = unit;
        m.um_snmp = snmp;
        ifl* l = nullptr;
        int e = ifl_request(RTM_OP_ADD, named(dev), &m, &l);
        if (err != nullptr) *err = e;
        else EXPECT_EQ(e, 0);
        return l;
    }
};

TEST_F(IfRequest, DevicesAreAddedByTheLongestRegisteredPrefix) {
    ifd* d = nullptr;
    EXPECT_EQ(ifd_request(RTM_OP_ADD, named("xyz0"), nullptr, &d), EINVAL);
    EXPECT_EQ(ifd_request(RTM_OP_ADD, {0, 0, nullptr, 0, 0}, nullptr, &d), EINVAL);
    int before = add_calls;
    ASSERT_NE(add_dev("tge3"), nullptr);
    EXPECT_EQ(add_calls, before + 1);
    EXPECT_EQ(ifd_request(RTM_OP_ADD, named("tge3"), nullptr, &d), EEXIST);
    if_dev_msg bad_parent = {};
    bad_parent.dm_parent = 999;
    EXPECT_EQ(ifd_request(RTM_OP_ADD, named("tge4"), &bad_parent, &d), EINVAL);
    ifd_add_handler* h = nullptr;
    EXPECT_EQ(ifd_add_request(RTM_OP_GET, 4, "tge7", &h), 0);
    EXPECT_EQ(h, &tge);
    EXPECT_EQ(ifd_add_request(RTM_OP_GET, 3, "abc", &h), ENOENT);
    EXPECT_EQ(ifd_add_request(RTM_OP_GETNEXT, 0, nullptr, &h), 0);
    EXPECT_EQ(h, &tge);
    EXPECT_EQ(ifd_add_request(RTM_OP_GETNEXT, 3, "tge", &h), ENOENT);
    EXPECT_EQ(ifd_add_request(RTM_OP_ADD, 3, "tge", &h), EOPNOTSUPP);
    ifd_add_handler dup = {{}, "tge", t_add}, empty = {{}, "", t_add};
    EXPECT_PANIC(ifd_add_register(&dup), "ifd_add_register already registered");
    EXPECT_PANIC(ifd_add_register(&empty), "ifd_add_register bad register");
    EXPECT_PANIC(ifd_add_unregister(&dup), "ifd_add_unregister not registered");
}

TEST_F(IfRequest, DeviceLookupChangeAndDelete) {
    ifd* d = add_dev("tge10", 710);
    ASSERT_NE(d, nullptr);
    ifd* out = nullptr;
    if_dev_msg by_snmp = {};
    by_snmp.dm_snmp = 710;
    EXPECT_EQ(ifd_request(RTM_OP_GET, {0, 0, nullptr, 0, 0}, &by_snmp, &out), 0);
    EXPECT_EQ(out, d);
    EXPECT_EQ(ifd_request(RTM_OP_GET, {d->ifd_index, 0, nullptr, 0, 0}, nullptr, &out), 0);
    EXPECT_EQ(out, d);
    // Only a get looks up by SNMP index.
    EXPECT_EQ(ifd_request(RTM_OP_CHANGE, {0, 0, nullptr, 0, 0}, &by_snmp, &out), EOPNOTSUPP);  // index 0: ".local."
    if_dev_msg rekey = {};
    rekey.dm_snmp = 711;
    ASSERT_EQ(ifd_request(RTM_OP_CHANGE, named("tge10"), &rekey, &out), 0);
    EXPECT_EQ(ifd_snmp_find(710), nullptr);
    EXPECT_EQ(ifd_snmp_find(711), d);
    EXPECT_EQ(ifd_request(RTM_OP_DELETE, {0, 0, nullptr, 0, 0}, nullptr, &out), EINVAL);
    ASSERT_NE(add_unit("tge10", 0), nullptr);
    if_stats_ref ref;
    ASSERT_EQ(ifd_getstats(IF_OP_CLEAR, named("tge10"), 0, &ref, &out), 0);
    ASSERT_NE(d->ifd_baseline, nullptr);
    EXPECT_EQ(ifd_request(RTM_OP_DELETE, named("tge10"), nullptr, &out), EBUSY);
    EXPECT_NE(d->ifd_baseline, nullptr);  // a refused delete changes nothing
    EXPECT_EQ(ifd_request(9, named("tge10"), nullptr, &out), EINVAL);
    EXPECT_EQ(ifd_request(RTM_OP_GET, named("nope"), nullptr, &out), ENOENT);
}

TEST_F(IfRequest, UnitsWithTheSameSnmpIndex) {
    add_dev("tge20");
    add_dev("tge21");
    ifl* a = add_unit("tge20", 0, 55);
    ASSERT_NE(a, nullptr);
    int err = 0;
    ifl* b = add_unit("tge21", 0, 55, &err);
    EXPECT_EQ(err, EEXIST);
    ASSERT_NE(b, nullptr);  // the driver made it
    EXPECT_NE(host::console_take().find("SNMP Index 55 was already added on a different ifd/ifl"), std::string::npos);
    ifl* out = nullptr;
    if_unit_msg m = {};
    m.um_snmp = 55;
    EXPECT_EQ(ifl_request(RTM_OP_GET, {0, 0, nullptr, 0, 0}, &m, &out), 0);
    EXPECT_EQ(out, a);
    EXPECT_EQ(ifl_request(RTM_OP_GET, {0, 0, nullptr, b->ifl_index, 0}, nullptr, &out), 0);
    EXPECT_EQ(out, b);
    EXPECT_EQ(ifl_request(RTM_OP_GET, named("tge21", 0), nullptr, &out), 0);
    EXPECT_EQ(out, b);
    EXPECT_EQ(ifl_request(RTM_OP_ADD, named("tge20", 0), &m, &out), EEXIST);
    EXPECT_EQ(ifl_request(RTM_OP_ADD, {0, 0, nullptr, 0, 0}, &m, &out), EINVAL);
    EXPECT_EQ(ifl_request(RTM_OP_DELETE, {0, 0, nullptr, 0, 0}, nullptr, &out), EINVAL);  // the ".local." unit
}

TEST_F(IfRequest, FamiliesAndAddresses) {
    add_dev("tge30");
    ifl* l = add_unit("tge30", 0);
    iff* f = nullptr;
    if_fam_msg m = {};
    m.fm_af = AF;
    EXPECT_EQ(iff_request(RTM_OP_ADD, named("tge30"), 46, nullptr, &m, &f), EINVAL);
    m.fm_rtbid = 77;
    EXPECT_EQ(iff_request(RTM_OP_ADD, named("tge30"), AF, nullptr, &m, &f), ENOENT);  // no table 77
    m.fm_rtbid = 0;
    ASSERT_EQ(iff_request(RTM_OP_ADD, named("tge30"), AF, nullptr, &m, &f), 0);
    EXPECT_EQ(f->iff_ifl, l);
    iff* got = nullptr;
    EXPECT_EQ(iff_request(RTM_OP_ADD, named("tge30"), AF, nullptr, &m, &got), EEXIST);
    EXPECT_EQ(iff_request(RTM_OP_GET, {0, 0, nullptr, l->ifl_index, 0}, AF, nullptr, nullptr, &got), 0);
    EXPECT_EQ(got, f);
    EXPECT_EQ(iff_request(RTM_OP_GETNEXT, named("tge30"), 1, nullptr, nullptr, &got), 0);
    EXPECT_EQ(got, f);
    EXPECT_EQ(iff_request(RTM_OP_GETNEXT, named("tge30"), AF, nullptr, nullptr, &got), ENOENT);
    ifl* lo = nullptr;
    EXPECT_EQ(ifl_request(RTM_OP_DELETE, named("tge30"), nullptr, &lo), EBUSY);
    ifa_fields fields = {};
    ifa* a = nullptr;
    EXPECT_EQ(ifa_request(RTM_OP_ADD, named("tge30"), 9, &fields, nullptr, &a), EAFNOSUPPORT);
    EXPECT_EQ(ifa_request(RTM_OP_ADD, named("tge30"), 0, &fields, nullptr, &a), EINVAL);
    EXPECT_EQ(ifa_request(RTM_OP_GET, named("tge30"), AF, &fields, nullptr, &a), ENOENT);  // no ifarequest
    EXPECT_EQ(ifa_request(RTM_OP_ADD, named("tge30"), AF, &fields, nullptr, &a), EOPNOTSUPP);
    EXPECT_EQ(iff_request(RTM_OP_DELETE, named("tge30"), AF, nullptr, &m, &got), 0);
    EXPECT_EQ(iff_request(RTM_OP_DELETE, named("tge30"), AF, nullptr, &m, &got), ENOENT);
}

TEST_F(IfRequest, BackupEngineHidesPublicObjects) {
    ifd* d = add_dev("tge40");
    ASSERT_NE(d, nullptr);
    rtcb cb = {};
    cb.rtcb_perms = 1;  // may read, may not change
    rts_set_current_request(&cb);
    rts_filter_enable = 1;
    crv_failover_state = 1;
    ifd* out = nullptr;
    EXPECT_EQ(ifd_request(RTM_OP_GET, named("tge40"), nullptr, &out), 0);
    EXPECT_EQ(ifd_request(RTM_OP_CHANGE, named("tge40"), nullptr, &out), ENOENT);
    EXPECT_EQ(ifd_request(RTM_OP_DELETE, named("tge40"), nullptr, &out), ENOENT);
    EXPECT_EQ(ifd_request(RTM_OP_ADD, named("tge41"), nullptr, &out), ENOENT);
    rts_filter_enable = 0;
}

TEST_F(IfRequest, StatisticsAndBaselines) {
    ifd* d = add_dev("tge50");
    ifl* l = add_unit("tge50", 0);
    d->ifd_traffic[4] = 12;
    if_stats_ref ref;
    ifd* dout = nullptr;
    ASSERT_EQ(ifd_getstats(RTM_OP_GET, named("tge50"), 0, &ref, &dout), 0);
    EXPECT_EQ(ref.sr_generic, 1u);
    EXPECT_EQ(ref.sr_counters, d->ifd_traffic);
    EXPECT_EQ(ref.sr_counters_base, nullptr);
    EXPECT_NE(ref.sr_errors, nullptr);
    ASSERT_EQ(ifd_getstats(RTM_OP_GET, named("tge50"), 3, &ref, &dout), 0);
    EXPECT_EQ(ref.sr_errors, nullptr);
    EXPECT_EQ(ifd_getstats(RTM_OP_GET, named("tge50"), 2, &ref, &dout), EPROTONOSUPPORT);
    EXPECT_EQ(ifd_getstats(RTM_OP_ADD, named("tge50"), 0, &ref, &dout), EOPNOTSUPP);
    ASSERT_EQ(ifd_getstats(IF_OP_CLEAR, named("tge50"), 0, &ref, &dout), 0);
    ASSERT_EQ(ifd_getstats(RTM_OP_GET, named("tge50"), 0, &ref, &dout), 0);
    ASSERT_NE(ref.sr_counters_base, nullptr);
    EXPECT_EQ(ref.sr_counters_base[4], 12u);
    // Units: their own block once they have one, else the device's.
    ifl* lout = nullptr;
    ASSERT_EQ(ifl_getstats(RTM_OP_GET, named("tge50", 0), 0, &ref, &lout), 0);
    EXPECT_EQ(ref.sr_counters, d->ifd_traffic);
    EXPECT_EQ(ifl_getstats(IF_OP_CLEAR, named("tge50", 0), 1, &ref, &lout), EOPNOTSUPP);
    uint32_t block[IF_TRAFFIC_WORDS] = {};
    block[4] = 3;
    l->ifl_stats = block;
    ASSERT_EQ(ifl_getstats(IF_OP_CLEAR, named("tge50", 0), 0, &ref, &lout), 0);
    ASSERT_EQ(ifl_getstats(RTM_OP_GET, named("tge50", 0), 0, &ref, &lout), 0);
    EXPECT_EQ(ref.sr_counters, block);
    ASSERT_NE(ref.sr_counters_base, nullptr);
    EXPECT_EQ(ref.sr_counters_base[4], 3u);
    EXPECT_EQ(ifl_clearstats(d, IF_OP_CLEAR, l, 7), EINVAL);
    l->ifl_stats = nullptr;
}

int alarm_tlvs(ifd*, int, void* r) {
    static uint8_t tlvs[32];
    auto put = [](uint8_t* p, uint16_t type, uint16_t len) {
        memcpy(p, &type, 2);
        memcpy(p + 2, &len, 2);
    };
    memset(tlvs, 0, sizeof tlvs);
    put(tlvs, 9, 8);          // not an alarm
    put(tlvs + 8, 28, 8);     // alarm kind 2, value 0x55
    tlvs[12] = 0x55;
    auto* ref = static_cast<if_stats_ref*>(r);
    ref->sr_tlvs = tlvs;
    ref->sr_tlvlen = 16;
    return 0;
}
int zero_tlvs(ifd*, int, void* r) {
    static uint8_t tlvs[16] = {};  // a zero-length entry first
    tlvs[8] = 28;
    auto* ref = static_cast<if_stats_ref*>(r);
    ref->sr_tlvs = tlvs;
    ref->sr_tlvlen = 16;
    return 0;
}

TEST_F(IfRequest, AlarmWalkFindsTheFirstAlarmAndStopsOnZeroLength) {
    ifd* d = add_dev("tge60");
    d->ifd_procs_.getstats = alarm_tlvs;
    uint32_t kind = 9, word = 9;
    ifd* out = nullptr;
    ASSERT_EQ(ifdalarm_request(RTM_OP_GET, named("tge60"), &kind, &word, &out), 0);
    EXPECT_EQ(kind, 2u);
    EXPECT_EQ(word, 0x55u);
    d->ifd_procs_.getstats = zero_tlvs;
    ASSERT_EQ(ifdalarm_request(RTM_OP_GET, named("tge60"), &kind, &word, &out), 0);
    EXPECT_EQ(kind, 0u);
    d->ifd_procs_.getstats = t_getstats;
}

int vp_config(ifd*, int op, void* arg, void*, void** out) {
    static int path;
    *out = op == RTM_OP_GET && arg != nullptr ? &path : nullptr;
    return 0;
}

TEST_F(IfRequest, VirtualPaths) {
    ifd* d = add_dev("tge70");
    void* vp = nullptr;
    int key = 1;
    EXPECT_EQ(ifvp_request(RTM_OP_GET, named("nope"), &key, nullptr, &vp), ENOENT);
    EXPECT_EQ(ifvp_request(RTM_OP_GET, named("tge70"), &key, nullptr, &vp), EINVAL);
    EXPECT_NE(host::console_take().find("ifvp_request: error, performing incompatible operation, ifd: tge70"),
              std::string::npos);
    d->ifd_procs_.ifvpconfig = vp_config;
    EXPECT_EQ(ifvp_request(RTM_OP_ADD, {0, 0, nullptr, 0, 0}, &key, nullptr, &vp), EINVAL);
    EXPECT_EQ(ifvp_request(RTM_OP_GET, named("tge70"), &key, nullptr, &vp), 0);
    EXPECT_NE(vp, nullptr);
    EXPECT_EQ(ifvp_request(RTM_OP_GET, named("tge70"), nullptr, nullptr, &vp), ENOENT);
    EXPECT_EQ(ifvp_request(RTM_OP_DELETE, named("tge70"), nullptr, nullptr, &vp), 0);
    d->ifd_procs_.ifvpconfig = nullptr;
}

}  // namespace
}  // namespace rk
