// The loopback device through the interface requests a daemon sends: its state bits, units,
// the IPv4 family that becomes its table's loopback family, the refusals, the module that
// cannot be unloaded, and the interface-data sysctl stub.
#include <gtest/gtest.h>

#include <cstring>

#include "net/net_request.h"
#include "host.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "net/if/if_loop.h"
#include "net/if/if_request.h"
#include "net/if/if_stubs.h"
#include "netinet/ip/in_var.h"
#include "rt_fixture.h"

namespace rk {
namespace {

void world() {
    static bool done;
    if (done) return;
    done = true;
    rtt::world();
    loop_attach(nullptr);
    loop_inet_procs = &in_loop_procs;  // as IPv4's start-up sets it
}

if_ident lo_id(u_int unit_index = 0, u_int unit = 0) { return {LOOP_DEV_INDEX, 0, nullptr, unit_index, unit}; }

class Loop : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world(); }
    void SetUp() override { host::console_take(); }
    void TearDown() override {
        net_request_register(nullptr);
        while (ifl* l = ifl_findnext(&lodev, nullptr)) {
            while (iff* f = l->ifl_families.first()) {
                if (!f->iff_addrs.empty()) ASSERT_EQ(addr(f, RTM_OP_DELETE, 0x7f000001), 0);
                iff* out = nullptr;
                ASSERT_EQ(iff_request(RTM_OP_DELETE, lo_id(l->ifl_index), AF_INET, nullptr, nullptr, &out), 0);
            }
            ifl* out = nullptr;
            ASSERT_EQ(ifl_request(RTM_OP_DELETE, lo_id(l->ifl_index), nullptr, &out), 0);
        }
        lodev.ifd_state = IFDS_ADMINDOWN;
    }
    static ifl* unit(uint16_t number, int* err = nullptr, uint16_t flags = 0) {
        if_unit_msg m = {};
        m.um_unit = number;
        m.um_flags = flags;
        ifl* l = nullptr;
        int e = ifl_request(RTM_OP_ADD, lo_id(0, number), &m, &l);
        if (err != nullptr) *err = e;
        return e == 0 ? l : nullptr;
    }
    static int family(ifl* l, int op, uint8_t af, uint16_t rtbid = 0, iff** out = nullptr) {
        if_fam_msg m = {};
        m.fm_af = af;
        m.fm_rtbid = rtbid;
        iff* f = nullptr;
        int e = iff_request(op, lo_id(l->ifl_index), af, nullptr, &m, &f);
        if (out != nullptr) *out = f;
        return e;
    }
    static int addr(iff* f, int op, uint32_t host_addr) {
        uint32_t a = htonl(host_addr);
        ifa_fields q = {};
        q.af_plen = 32;
        q.af_key[IFA_KEY_LOCAL] = {32, reinterpret_cast<const uint8_t*>(&a)};
        ifa* out = nullptr;
        return ifa_request(op, lo_id(f->iff_ifl->ifl_index), AF_INET, &q, nullptr, &out);
    }
    static int dev(int op, uint16_t state, uint16_t snmp = 0, const if_info* info = nullptr) {
        if_dev_msg m = {};
        m.dm_state = state;
        m.dm_snmp = snmp;
        m.dm_drvinfo = info;
        ifd* out = nullptr;
        return ifd_request(op, lo_id(), &m, &out);
    }
};

TEST_F(Loop, TheDeviceAsAttached) {
    EXPECT_STREQ(lodev.ifd_name, "lo0");
    EXPECT_EQ(lodev.ifd_index, 6);
    EXPECT_EQ(lodev.ifd_flags, 0x0103);
    EXPECT_EQ(lodev.ifd_state, IFDS_ADMINDOWN);
    EXPECT_EQ(lodev.ifd_attr[IFDA_MEDIA], IFD_MEDIA_LOOP);
    EXPECT_EQ(ifd_mtu(&lodev), LOOP_MTU);
    EXPECT_EQ(lodev.ifd_traffic[IF_TRAFFIC_KIND], IF_TRAFFIC_KIND_SETUP);
}

TEST_F(Loop, DeviceRequestsSetTheStateBitsTheyMayAndNeverRemoveIt) {
    static const net_request_policy backup = {nullptr, nullptr, [] { return true; }};
    struct Case {
        const char* what;
        bool backup;
        uint16_t before, asked, after;
    } cases[] = {
        {"up", 0, IFDS_ADMINDOWN, 0, 0},
        {"down again", 0, 0, IFDS_ADMINDOWN, IFDS_ADMINDOWN},
        {"link bit: the driver's, kept", 0, IFDS_LINKDOWN, 0, IFDS_LINKDOWN},
        {"link bit asked: ignored", 0, 0, IFDS_LINKDOWN, 0},
        {"a replicating backup takes the link bit", true, 0, IFDS_LINKDOWN | IFDS_ADMINDOWN,
         IFDS_LINKDOWN | IFDS_ADMINDOWN},
        {"bits outside both masks", 0, 0, 0x50f0, 0},
    };
    for (const Case& c : cases) {
        net_request_register(c.backup ? &backup : nullptr);
        lodev.ifd_state = c.before;
        if_dev_msg m = {};
        m.dm_state = c.asked;
        EXPECT_EQ(loop_ifdconfig(&lodev, RTM_OP_CHANGE, &m), 0) << c.what;
        EXPECT_EQ(lodev.ifd_state, c.after) << c.what;
    }
    net_request_register(nullptr);
    EXPECT_EQ(dev(RTM_OP_CHANGE, 0, 77), 0);
    EXPECT_EQ(lodev.ifd_snmp, 77);
    EXPECT_EQ(dev(RTM_OP_CHANGE, 0, 0), 0) << "SNMP index 0 keeps the one there";
    EXPECT_EQ(lodev.ifd_snmp, 77);
    static if_info info = {};
    EXPECT_EQ(dev(RTM_OP_CHANGE, 0, 0, &info), EINVAL);
    // A delete of lo0 without units is served as a change: the device stays.
    EXPECT_EQ(dev(RTM_OP_DELETE, IFDS_ADMINDOWN), 0);
    EXPECT_EQ(ifd_find("lo0", 3), &lodev);
    EXPECT_EQ(lodev.ifd_state, IFDS_ADMINDOWN);
}

TEST_F(Loop, UnitsAddChangeDelete) {
    ifl* l = unit(0, nullptr, 0xffff);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->ifl_flags, LOOP_IFL_MASK);
    EXPECT_EQ(l->ifl_dev, &lodev);
    int err = 0;
    EXPECT_EQ(unit(0, &err), nullptr);
    EXPECT_EQ(err, EEXIST);
    if_unit_msg m = {};
    m.um_unit = 0;
    m.um_flags = IFLF_DOWN1;
    m.um_snmp = 12;
    m.um_linkp1 = 5;
    ifl* out = nullptr;
    ASSERT_EQ(ifl_request(RTM_OP_CHANGE, lo_id(l->ifl_index), &m, &out), 0);
    EXPECT_EQ(l->ifl_flags, IFLF_DOWN1);
    EXPECT_EQ(l->ifl_snmp, 12);
    EXPECT_EQ(l->ifl_linkp1, 5u);
    // Info TLVs are not for the loopback.
    static uint8_t tlvs[sizeof(if_info) + 8] = {};
    auto* info = reinterpret_cast<if_info*>(tlvs);
    m.um_info = info;
    EXPECT_EQ(loop_iflconfig(&lodev, l, RTM_OP_CHANGE, &m, &out), EINVAL);
    EXPECT_EQ(loop_iflconfig(&lodev, nullptr, RTM_OP_ADD, &m, &out), EINVAL);
    EXPECT_EQ(loop_iflconfig(&lodev, l, IF_OP_UNIT, nullptr, &out), 0);
}

TEST_F(Loop, TheIpv4FamilyIsItsTablesLoopbackFamily) {
    ifl* l = unit(0);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(family(l, RTM_OP_ADD, 28), EPROTONOSUPPORT);
    EXPECT_EQ(family(l, RTM_OP_ADD, AF_INET, 0x7777), ENOENT);
    loop_inet_procs = nullptr;
    EXPECT_EQ(family(l, RTM_OP_ADD, AF_INET), EPROTONOSUPPORT) << "before IPv4 starts";
    loop_inet_procs = &in_loop_procs;
    iff* f = nullptr;
    ASSERT_EQ(family(l, RTM_OP_ADD, AF_INET, 0, &f), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->iff_procs_, &in_loop_procs);
    EXPECT_EQ(f->iff_mtu, LOOP_MTU);
    rtb* t = rt_table_lookup(AF_INET, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->rtb_loop_iff, f);
    EXPECT_EQ(family(l, RTM_OP_ADD, AF_INET), EEXIST);
    // An address holds the family, the family the unit.
    ASSERT_EQ(addr(f, RTM_OP_ADD, 0x7f000001), 0);
    EXPECT_EQ(family(l, RTM_OP_DELETE, AF_INET), EBUSY);
    ifl* out = nullptr;
    EXPECT_EQ(ifl_request(RTM_OP_DELETE, lo_id(l->ifl_index), nullptr, &out), EBUSY);
    EXPECT_EQ(dev(RTM_OP_DELETE, 0), EBUSY);
    ASSERT_EQ(addr(f, RTM_OP_DELETE, 0x7f000001), 0);
    ASSERT_EQ(family(l, RTM_OP_DELETE, AF_INET), 0);
    EXPECT_EQ(t->rtb_loop_iff, nullptr);
}

TEST_F(Loop, FamilyChangeReportsNewFlags) {
    ifl* l = unit(0);
    ASSERT_NE(l, nullptr);
    iff* f = nullptr;
    ASSERT_EQ(family(l, RTM_OP_ADD, AF_INET, 0, &f), 0);
    rtt::recording(true);
    if_fam_msg m = {};
    m.fm_af = AF_INET;
    m.fm_flags = IFFF_NOREDIRECT;
    iff* out = nullptr;
    ASSERT_EQ(iff_request(RTM_OP_CHANGE, lo_id(l->ifl_index), AF_INET, nullptr, &m, &out), 0);
    EXPECT_EQ(f->iff_flags, IFFF_NOREDIRECT);
    EXPECT_EQ(rtt::events_of(f), (std::vector<std::string>{"iff 2", "ifs:change 2"}))
        << "reported and replicated";
    rtt::events.clear();
    ASSERT_EQ(iff_request(RTM_OP_CHANGE, lo_id(l->ifl_index), AF_INET, nullptr, &m, &out), 0);
    EXPECT_TRUE(rtt::events_of(f).empty()) << "nothing new, nothing reported";
    rtt::recording(false);
    EXPECT_EQ(loop_iffconfig(l, f, RTM_OP_GET, &m, &out, nullptr), EOPNOTSUPP);
}

TEST_F(Loop, TheModuleStaysAndTheStubsAnswerAbsent) {
    EXPECT_EQ(if_loop_modevent(nullptr, MOD_UNLOAD, nullptr), EINVAL);
    EXPECT_EQ(host::console_take(), "if_loop module unload - not possible for this module type\n");
    EXPECT_EQ(if_loop_modevent(nullptr, MOD_SHUTDOWN, nullptr), 0);
    EXPECT_EQ(sysctl_ifdata(nullptr, nullptr, 2, nullptr), 0);
    EXPECT_EQ(sysctl_ifdata(nullptr, nullptr, 3, nullptr), EINVAL);
    EXPECT_EQ(lsi_capable_interface(nullptr), 0);
}

}  // namespace
}  // namespace rk
