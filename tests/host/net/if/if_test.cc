// Interface hierarchy: device and unit trees, names, the interface list ioctl, primary
// families and interface-destination states.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rt_fixture.h"
#include "net/if/if_vc.h"

namespace rk::rtt {
namespace {

class Interfaces : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        recording(false);
    }
};

ifd* new_ifd(const char* name, ifd* parent = nullptr, bool priv = false) {
    auto* d = static_cast<ifd*>(malloc(sizeof(ifd), M_IFDEVICE, M_NOWAIT | M_ZERO));
    strlcpy(d->ifd_name, name, sizeof d->ifd_name);
    d->ifd_parent = parent;
    d->ifd_attr[IFDA_PFE_SLOT] = priv ? 255 : 0;
    EXPECT_EQ(ifd_attach(d), 0);
    return d;
}

ifl* new_ifl(ifd* d, u_int unit) {
    auto* l = static_cast<ifl*>(malloc(sizeof(ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
    l->ifl_unit = static_cast<uint16_t>(unit);
    EXPECT_EQ(ifl_attach(d, l), 0);
    return l;
}

TEST_F(Interfaces, DeviceIndexesAndNames) {
    ifd* pub = new_ifd("ge-1");
    ifd* priv = new_ifd("em9", nullptr, true);
    EXPECT_GE(pub->ifd_index, 128);
    EXPECT_GE(priv->ifd_index, 64);
    EXPECT_LE(priv->ifd_index, 126);
    static ifd dup;
    strlcpy(dup.ifd_name, "dup", sizeof dup.ifd_name);
    dup.ifd_index = pub->ifd_index;
    EXPECT_EQ(ifd_attach(&dup), EEXIST);
    EXPECT_EQ(ifd_find("ge-1", 4), pub);
    EXPECT_EQ(ifd_find("ge-1", 5), pub);  // with its NUL
    EXPECT_EQ(ifd_find("ge-", 3), nullptr);
    // Units by big-endian number: 256 and 1 are different units.
    ifl* u1 = new_ifl(pub, 1);
    ifl* u256 = new_ifl(pub, 256);
    ifl* u3 = new_ifl(pub, 3);
    ifl* u2 = new_ifl(pub, 2);
    EXPECT_EQ(ifl_find(pub, 256), u256);
    EXPECT_EQ(ifl_getnext(pub, 1), u2);
    EXPECT_EQ(ifl_getnext(pub, 3), u256);
    EXPECT_EQ(ifunit("ge-1.256", 8), u256);
    EXPECT_EQ(ifunit("ge-1", 4), nullptr);  // no unit 0
    char name[IFD_NAMELEN];
    u_int unit;
    EXPECT_EQ(if_fullname("ge-1.65534", 10, name, &unit), 0);
    EXPECT_EQ(unit, 65534u);
    EXPECT_EQ(if_fullname("ge-1.65535", 10, name, &unit), EINVAL);
    EXPECT_EQ(if_fullname(".3", 2, name, &unit), EINVAL);
    EXPECT_EQ(if_fullname("ge-1.", 5, name, &unit), EINVAL);
    EXPECT_PANIC(ifd_detach(pub), "ifd_detach still configured");
    for (ifl* l : {u1, u256, u3, u2}) ifl_detach(l);
    ifd_detach(pub);
    ifd_detach(priv);
    EXPECT_EQ(ifd_find("ge-1", 4), nullptr);
}

TEST_F(Interfaces, WalkOrderFollowsControllers) {
    ifd* top = new_ifd("wa");
    ifd* c2 = new_ifd("wa-c2", top);
    ifd* c1 = new_ifd("wa-c1", top);
    ifd* g = new_ifd("wa-c1-x", c1);
    ifd* after = new_ifd("wb");
    EXPECT_EQ(ifd_findnext(top), c1);
    EXPECT_EQ(ifd_findnext(c1), g);
    EXPECT_EQ(ifd_findnext(g), c2);
    EXPECT_EQ(ifd_findnext(c2), after);
    EXPECT_EQ(ifd_getnext("wa-c1-x", 7), c2);
    EXPECT_PANIC(ifd_detach(c1), "ifd_detach controller downtree still configured");
    for (ifd* d : {g, c1, c2, top, after}) ifd_detach(d);
}

TEST_F(Interfaces, FamiliesInOrderAndPrimary) {
    ifd* d = new_ifd("pr");
    ifl* a = new_ifl(d, 0);
    ifl* b = new_ifl(d, 1);
    ifl* c = new_ifl(d, 2);
    auto fam = [](int af, uint32_t flags) {
        auto* f = static_cast<iff*>(malloc(sizeof(iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
        f->iff_af = static_cast<uint8_t>(af);
        f->iff_flags = flags;
        f->iff_rtbid = 0xfff1;  // no such table
        return f;
    };
    // Scores 13, 9 and 13: the first 13 in index order wins; with no candidate left, none.
    b->ifl_flags = IFLF_NOPRIMARY_HI;  // 7 + 2, unit 1
    iff* fa = fam(30, IFFF_PRIMARY_CFG);
    iff* fb = fam(30, IFFF_PRIMARY_CFG);
    iff* fc = fam(30, IFFF_PRIMARY_CFG);
    c->ifl_unit = 0;  // not reattached: only the score uses the number
    ASSERT_EQ(iff_attach(a, fa), 0);
    ASSERT_EQ(iff_attach(b, fb), 0);
    ASSERT_EQ(iff_attach(c, fc), 0);
    EXPECT_EQ(static_ifprimary[30], fa);
    EXPECT_EQ(static_ifpr_scores[30], 13);
    EXPECT_TRUE(fa->iff_flags & IFFF_PRIMARY);
    iff_detach(fa);
    EXPECT_EQ(static_ifprimary[30], fc);
    EXPECT_TRUE(fc->iff_flags & IFFF_PRIMARY);
    iff_detach(fc);
    EXPECT_EQ(static_ifprimary[30], fb);
    EXPECT_EQ(static_ifpr_scores[30], 9);
    iff_detach(fb);
    EXPECT_EQ(static_ifprimary[30], nullptr);
    EXPECT_EQ(static_ifpr_scores[30], 0);
    // Families of a unit in family order; a second one of a family panics.
    iff* f9 = fam(9, 0);
    iff* f3 = fam(3, 0);
    ASSERT_EQ(iff_attach(a, f9), 0);
    ASSERT_EQ(iff_attach(a, f3), 0);
    EXPECT_EQ(a->ifl_families.first(), f3);
    EXPECT_EQ(iff_getnext(a, 3), f9);
    EXPECT_PANIC(static_cast<void>(iff_attach(a, fam(9, 0))), "iff_add already added af");
    EXPECT_PANIC(ifl_detach(a), "ifl_detach() still configured");
    iff_detach(f9);
    iff_detach(f3);
    c->ifl_unit = 2;
    for (ifl* l : {a, b, c}) ifl_detach(l);
    ifd_detach(d);
}

TEST_F(Interfaces, FilterCopy) {
    iff f = {};
    iff_filter_info fi = {0x01 | 0x40, 5, {1, 2, 3, 4, 5, 6}};
    EXPECT_TRUE(iff_copy_filter(&f, &fi));
    EXPECT_FALSE(iff_copy_filter(&f, &fi));
    EXPECT_FALSE(iff_copy_filter(&f, nullptr));
    EXPECT_EQ(f.iff_filter[1], 5);
    uint16_t v;
    memcpy(&v, f.iff_filter + 2 + 2 * 4, 2);
    EXPECT_EQ(v, 5);
    memcpy(&v, f.iff_filter + 2, 2);
    EXPECT_EQ(v, 0);
}

// The interface list never writes past the caller's buffer, also with addresses longer
// than the 16 bytes of an entry.
TEST_F(Interfaces, IfconfStaysInsideTheBuffer) {
    static const uint8_t lladdr[20] = {20, 18, 6, 6, 0, 0, 1, 2, 3, 4, 5, 6};
    // Count the entries of the devices present to size buffers around them.
    std::vector<char> big(4096);
    if_conf ifc = {static_cast<int32_t>(big.size()), big.data()};
    ASSERT_EQ(ifconf(SIOCGIFCONF, &ifc), 0);
    int base = ifc.ifc_len;
    dev.ifd_lladdr = lladdr;
    ifc = {static_cast<int32_t>(big.size()), big.data()};
    ASSERT_EQ(ifconf(SIOCGIFCONF, &ifc), 0);
    int with_long = ifc.ifc_len;
    EXPECT_EQ(with_long, base + 4);  // fe0's entry grew from 32 to 36 bytes
    for (int size = 0; size <= with_long + 40; size++) {
        std::vector<char> buf(size + 64, '\x5a');
        if_conf c = {size, buf.data()};
        ASSERT_EQ(ifconf(SIOCGIFCONF, &c), 0);
        EXPECT_LE(c.ifc_len, size);
        for (int i = size; i < size + 64; i++) ASSERT_EQ(buf[i], '\x5a') << "size " << size << " byte " << i;
        if_conf o = {size, buf.data()};
        ASSERT_EQ(ifconf(OSIOCGIFCONF, &o), 0);
        EXPECT_LE(o.ifc_len, size);
        EXPECT_EQ(o.ifc_len % 32, 0);
        for (int i = size; i < size + 64; i++) ASSERT_EQ(buf[i], '\x5a') << "old, size " << size;
    }
    // The old form has the family where the length was.
    std::vector<char> buf(4096);
    if_conf o = {4096, buf.data()};
    ASSERT_EQ(ifconf(OSIOCGIFCONF, &o), 0);
    bool found = false;
    for (int off = 0; off < o.ifc_len; off += 32)
        if (strcmp(&buf[off], "fe0") == 0 && buf[off + 16] == 18) found = true;
    EXPECT_TRUE(found);
    dev.ifd_lladdr = nullptr;
}

TEST_F(Interfaces, InterfaceDestinationState) {
    rtb* t = dflt();
    u_int u = 3;
    rt* subnet = ifroute_add(t, 0x0a090000, 24, RTTYPE_IFDEST, u);
    rt* h1 = ifroute_add(t, 0x0a090005, 32, RTTYPE_IFHOST, u);
    rt* h2 = ifroute_add(t, 0x0a090006, 32, RTTYPE_IFHOST, u);
    ASSERT_TRUE(subnet && h1 && h2);
    subnet->rt_nh->rnh_rt = subnet;
    static ifa a, b;
    a = {};
    b = {};
    a.ifa_group = &a;
    a.ifa_local = subnet->rt_nh;
    a.ifa_iff = fams[u];
    b.ifa_group = &a;
    b.ifa_iff = fams[u];
    ifa_attached(&a);
    ifa_attached(&b);
    fams[u]->iff_addrs.insert_head(&a);
    iff_addr_list::insert_after(&a, &b);
    auto k = key4(0x0a090000);
    ifa* out;
    u_int ifl = units[u]->ifl_index;
    ASSERT_EQ(rt_ifdest_request(RTM_OP_CHANGE, ifl, 0, 0, nullptr, 0, AF, 1, 24, k.data(), &out), 0);
    EXPECT_EQ(subnet->rt_type, RTTYPE_IFDEST_DOWN);
    EXPECT_EQ(h1->rt_type, RTTYPE_IFHOST_DOWN);
    EXPECT_EQ(h2->rt_type, RTTYPE_IFHOST_DOWN);
    EXPECT_TRUE(b.ifa_flags & IFAF_DOWN);
    EXPECT_EQ(lookup(t, 0x0a090005), t->rtb_head->rn_rt);  // nothing usable left
    ASSERT_EQ(rt_ifdest_request(RTM_OP_CHANGE, ifl, 0, 0, nullptr, 0, AF, 0, 24, k.data(), &out), 0);
    EXPECT_EQ(subnet->rt_type, RTTYPE_IFDEST);
    EXPECT_EQ(h1->rt_type, RTTYPE_IFHOST);
    EXPECT_FALSE(a.ifa_flags & IFAF_DOWN);
    EXPECT_EQ(lookup(t, 0x0a090005), h1);
    // Lookup by device name and unit, get, get next and errors.
    ASSERT_EQ(rt_ifdest_request(RTM_OP_GET, 0, 0, 3, "fe0", u, AF, 0, 24, k.data(), &out), 0);
    EXPECT_EQ(out, &a);
    ASSERT_EQ(rt_ifdest_request(RTM_OP_GETNEXT, ifl, 0, 0, nullptr, 0, AF, 0, 0, nullptr, &out), 0);
    EXPECT_EQ(out, &a);
    EXPECT_EQ(rt_ifdest_request(RTM_OP_GETNEXT, ifl, 0, 0, nullptr, 0, AF, 0, 24, k.data(), &out), ENOENT);
    EXPECT_EQ(rt_ifdest_request(RTM_OP_GET, ifl, 0, 0, nullptr, 0, AF, 0, 0, nullptr, &out), EINVAL);
    EXPECT_EQ(rt_ifdest_request(RTM_OP_GET, ifl, 0, 0, nullptr, 0, 0, 0, 24, k.data(), &out), EINVAL);
    EXPECT_EQ(rt_ifdest_request(RTM_OP_GET, ifl, 0, 0, nullptr, 0, 9, 0, 24, k.data(), &out), EAFNOSUPPORT);
    EXPECT_EQ(rt_ifdest_request(RTM_OP_GET, 0, 0, 3, "zz9", 0, AF, 0, 24, k.data(), &out), ENOENT);
    EXPECT_EQ(rt_ifdest_request(9, ifl, 0, 0, nullptr, 0, AF, 0, 24, k.data(), &out), EOPNOTSUPP);
    iff_addr_list::remove(&b);
    iff_addr_list::remove(&a);
    ifa_detaching(&b);
    ifa_detaching(&a);
    rt_delete(t, h1);
    rt_delete(t, h2);
    rt_delete(t, subnet);
}

int watchdog_calls;
ifd* watchdog_dev;

TEST_F(Interfaces, WatchdogFiresOnceAndNotForAGoneDevice) {
    ifd* d = new_ifd("wd0");
    static iftimer t1, t2;
    t1 = {{}, [](ifd* x) { watchdog_calls++; watchdog_dev = x; }, d->ifd_index, 2};
    ifd* gone = new_ifd("wd1");
    t2 = {{}, [](ifd*) { watchdog_calls += 100; }, gone->ifd_index, 1};
    iftimer_add(&t1);
    iftimer_add(&t2);
    ifd_detach(gone);
    watchdog_calls = 0;
    if_slowtimo_tick();
    EXPECT_EQ(watchdog_calls, 0);
    if_slowtimo_tick();
    EXPECT_EQ(watchdog_calls, 1);
    EXPECT_EQ(watchdog_dev, d);
    if_slowtimo_tick();
    EXPECT_EQ(watchdog_calls, 1);
    iftimer_remove(&t1);
    iftimer_remove(&t2);
    EXPECT_PANIC(iftimer_remove(&t1), "iftimer_remove not on list");
    ifd_detach(d);
}

TEST_F(Interfaces, CrossConnectAndObjectIndexTlvs) {
    alignas(4) uint8_t buf[64] = {};
    auto* info = reinterpret_cast<if_info*>(buf);
    EXPECT_EQ(if_info_obj_index(nullptr, 2, nullptr, 0), 28);
    if_obj_entry e[2] = {{1, 0, 77}, {1, 1, 78}};
    EXPECT_EQ(if_info_obj_index(info, 2, e, 0), 28);
    EXPECT_EQ(info->ifi_kind, IFINFO_TLVS);
    rtcb_obj_index arr[2] = {};
    ASSERT_EQ(if_process_obj_index(info, if_fill_obj_array, arr, 2), 0);
    EXPECT_EQ(arr[1].value, 78);
    // One cross-connect TLV with two {opcode, byte, value} entries.
    alignas(4) uint8_t cbuf[32] = {};
    auto* ci = reinterpret_cast<if_info*>(cbuf);
    ci->ifi_kind = IFINFO_TLVS;
    ci->ifi_len = 12;
    uint16_t head[2] = {IFI_TLV_CCC, 12};
    memcpy(ci->ifi_tlvs, head, 4);
    uint8_t ents[8] = {3, 0, 0x34, 0x12, 5, 0, 0x78, 0x56};
    memcpy(ci->ifi_tlvs + 4, ents, 8);
    uint16_t v = 0;
    EXPECT_EQ(if_process_ccc_info(units[0], ci, 5, &v), 1);
    EXPECT_EQ(v, 0x5678);
    EXPECT_EQ(if_process_ccc_info(units[0], ci, 9, &v), 0);
    head[1] = 40;  // longer than the block
    memcpy(ci->ifi_tlvs, head, 4);
    EXPECT_EQ(if_process_ccc_info(units[0], ci, 5, &v), 0);
    EXPECT_NE(host::console_take().find("Giant length TLV"), std::string::npos);
}


// SNMP indexes: one object per index, index 0 never entered, keys as stored so 1 and 256
// stay distinct, and a removed object's index is free again.
TEST_F(Interfaces, SnmpIndexes) {
    ASSERT_NE(ifd_snmp_patroot, nullptr);
    ASSERT_NE(ifl_snmp_patroot, nullptr);
    ifd* a = new_ifd("snmp-a");
    ifd* b = new_ifd("snmp-b");
    host::console_take();
    EXPECT_EQ(ifd_snmp_enter(a), 0);  // index 0: nothing
    EXPECT_EQ(ifd_snmp_find(0), nullptr);
    a->ifd_snmp = 7;
    b->ifd_snmp = 7;
    EXPECT_EQ(ifd_snmp_enter(a), 0);
    EXPECT_EQ(ifd_snmp_enter(a), 0);  // again: its own node
    EXPECT_EQ(ifd_snmp_enter(b), EEXIST);
    EXPECT_NE(host::console_take().find("SNMP Index 7 was already added on a different ifd/ifl"),
              std::string::npos);
    EXPECT_EQ(ifd_snmp_find(7), a);
    ifd_snmp_delete(a);
    ifd_snmp_delete(a);  // not entered: nothing to say
    EXPECT_EQ(host::console_take().find("Failed to delete"), std::string::npos);
    EXPECT_EQ(ifd_snmp_find(7), nullptr);
    EXPECT_EQ(ifd_snmp_enter(b), 0);
    EXPECT_EQ(ifd_snmp_find(7), b);

    ifl* u1 = new_ifl(a, 1);
    ifl* u2 = new_ifl(a, 2);
    u1->ifl_snmp = 1;
    u2->ifl_snmp = 256;
    EXPECT_EQ(ifl_snmp_enter(u1), 0);
    EXPECT_EQ(ifl_snmp_enter(u2), 0);
    EXPECT_EQ(ifl_snmp_find(1), u1);
    EXPECT_EQ(ifl_snmp_find(256), u2);
    EXPECT_EQ(ifd_snmp_find(1), nullptr);  // devices and units have their own trees
    for (ifl* l : {u1, u2}) {
        ifl_snmp_delete(l);
        ifl_detach(l);
    }
    EXPECT_EQ(ifl_snmp_find(1), nullptr);
    ifd_snmp_delete(b);
    ifd_detach(a);
    ifd_detach(b);
}

std::vector<uint32_t> circuit_numbers(ifl* l) {
    std::vector<uint32_t> v;
    ifvc_walk(l, [](ifvc* vc, void* arg) {
        static_cast<std::vector<uint32_t>*>(arg)->push_back(vc->ifvc_num);
        return 0;
    }, &v);
    return v;
}

// Circuits by big-endian number, their statistics blocks, and removal while walking.
TEST_F(Interfaces, Circuits) {
    ifd* d = new_ifd("atm0");
    ifl* l = new_ifl(d, 0);
    static ifvc vc[4];
    const uint32_t nums[4] = {256, 1, 0x01000000, 3};
    for (int i = 0; i < 4; i++) ifvc_add(l, &vc[i], nums[i]);
    EXPECT_EQ(circuit_numbers(l), (std::vector<uint32_t>{1, 3, 256, 0x01000000}));
    EXPECT_EQ(ifvc_get(l, 256), &vc[0]);
    EXPECT_EQ(ifvc_find(&l->ifl_circuits, 3), &vc[3]);
    EXPECT_EQ(ifvc_get(l, 2), nullptr);
    EXPECT_EQ(ifvc_getnext(l, 1), &vc[3]);
    EXPECT_EQ(ifvc_getnext(l, 256), &vc[2]);
    EXPECT_EQ(ifvc_getnext(l, 0x01000000), nullptr);
    EXPECT_EQ(ifvc_findnext(l, nullptr), &vc[1]);
    EXPECT_NE(vc[0].ifvc_stats, nullptr);
    EXPECT_NE(vc[0].ifvc_stats_base, nullptr);
    static ifvc dup;
    EXPECT_PANIC(ifvc_add(l, &dup, 3), "ifvc_add already added");
    ifvc_walk(l, [](ifvc* c, void*) { ifvc_remove(c); return 0; }, nullptr);
    EXPECT_EQ(l->ifl_circuits.top, nullptr);
    EXPECT_EQ(vc[0].ifvc_stats, nullptr);
    EXPECT_PANIC(ifvc_remove(&vc[0]), "ifvc_remove already removed");

    // A unit without statistics gives its circuits none; half the blocks is none at all.
    l->ifl_flags |= IFLF_NOPRIMARY_LO;
    ifvc_add(l, &vc[0], 5);
    EXPECT_EQ(vc[0].ifvc_stats, nullptr);
    l->ifl_flags &= static_cast<uint16_t>(~IFLF_NOPRIMARY_LO);
    int32_t limit = M_IFSTAT->ks_limit;
    int32_t inuse = M_IFSTAT->ks_memuse;
    M_IFSTAT->ks_limit = M_IFSTAT->ks_memuse + 1;
    ifvc_add(l, &vc[1], 6);
    M_IFSTAT->ks_limit = limit;
    EXPECT_EQ(vc[1].ifvc_stats, nullptr);
    EXPECT_EQ(vc[1].ifvc_stats_base, nullptr);
    EXPECT_EQ(M_IFSTAT->ks_memuse, inuse);
    ifvc_remove(&vc[0]);
    ifvc_remove(&vc[1]);

    ifvc_stats st = {};
    st.ivs_block[0] = malloc(16, M_IFSTAT, M_NOWAIT);
    st.ivs_block[11] = malloc(16, M_IFSTAT, M_NOWAIT);
    ifvc_free_stats(&st);
    for (void* b : st.ivs_block) EXPECT_EQ(b, nullptr);
    EXPECT_EQ(M_IFSTAT->ks_memuse, inuse);
    ifl_detach(l);
    ifd_detach(d);
}

// Circuit and path reports go only to listeners; circuit replication calls go regardless.
TEST_F(Interfaces, CircuitAndPathReports) {
    recording(true);
    static std::vector<std::string> seen;
    seen.clear();
    rts_ifvcreporters[0] = {[](void*, int op, ifvc*, int arg) {
        seen.push_back("vc " + std::to_string(op) + "/" + std::to_string(arg));
        return 0;
    }, nullptr};
    rts_ifvpreporters[0] = {[](void*, int op, ifvp*, int arg) {
        seen.push_back("vp " + std::to_string(op) + "/" + std::to_string(arg));
        return 0;
    }, nullptr};
    static ifvc vc;
    auto* vp = reinterpret_cast<ifvp*>(&vc);
    for (int n : {1, 0}) {
        rts_ifvclisteners = rts_ifvplisteners = n;
        ifvc_attached(&vc);
        ifvc_changed(&vc);
        ifvc_detaching(&vc);
        ifvp_attached(vp);
        ifvp_changed(vp);
        ifvp_detaching(vp);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"vc 1/1", "vc 2/1", "vc 3/1", "vp 1/1", "vp 2/1", "vp 3/1"}));
    const std::string kind = " " + std::to_string(IFS_KIND_IFVC);
    EXPECT_EQ(events_of(&vc), (std::vector<std::string>{"ifs:change" + kind, "ifs:detach" + kind,
                                                        "ifs:change" + kind, "ifs:detach" + kind}));
    recording(false);
}

// A mismatch notice names the input unit and carries the key its table builds, IPv4 only.
TEST_F(Interfaces, MismatchNotice) {
    static std::vector<std::pair<u_int, u_int>> seen;
    seen.clear();
    rts_ifmmreporters[0] = {[](void*, int op, int af, u_int ifl, u_int bits, const uint8_t* key) {
        EXPECT_EQ(op, RTM_OP_CHANGE);
        EXPECT_EQ(af, AF_INET);
        EXPECT_EQ(key[12], 0xab);
        seen.push_back({ifl, bits});
        return 0;
    }, nullptr};
    route_procs procs = tf_route_procs;
    procs.rp_prefix = [](rtb*, void*, u_int* keylen, uint8_t* key) -> int {
        if (*keylen != 104) return EINVAL;
        key[12] = 0xab;
        return 0;
    };
    rtb* t = dflt();
    const route_procs* saved = t->rtb_procs;
    t->rtb_procs = &procs;
    mbuf m;
    memset(&m, 0, sizeof m);
    m.m_pkthdr.rcv_ifl = units[1]->ifl_index;
    rts_ifmmlisteners = 0;
    if_mismatch_notify(2, &m);  // nobody listening
    rts_ifmmlisteners = 1;
    if_mismatch_notify(30, &m);  // not IPv4
    if_mismatch_notify(2, &m);
    m.m_pkthdr.rcv_ifl = 0xfff0;  // no such unit
    if_mismatch_notify(2, &m);
    rts_ifmmlisteners = 0;
    t->rtb_procs = saved;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, units[1]->ifl_index);
    EXPECT_EQ(seen[0].second, 104u);
}

// Circuit requests: unit by index or by name and number, circuit numbers translated by the
// driver, clear copies the counters into the baseline.
TEST_F(Interfaces, CircuitRequests) {
    ifd* d = new_ifd("atm1");
    ifl* l = new_ifl(d, 2);
    static ifvc vc[2];
    ifvc_add(l, &vc[0], 10);
    ifvc_add(l, &vc[1], 20);
    ifvc* got = nullptr;
    EXPECT_EQ(ifvc_request(RTM_OP_GET, l->ifl_index, 0, 0, nullptr, 0, 10, nullptr, &got), EOPNOTSUPP);
    static std::vector<int> ops;
    ops.clear();
    d->ifd_procs_.ifvcinfo = [](ifl*, uint32_t* num) -> int {
        if (*num == 99) return EINVAL;
        if (*num == 1) *num = 20;  // the driver's alias
        return 0;
    };
    d->ifd_procs_.ifvcconfig = [](ifl*, int op, void*, void*) { ops.push_back(op); return 0; };
    struct Case {
        int op;
        uint32_t num;
        int err;
        ifvc* vc;
    } cases[] = {
        {RTM_OP_GET, 10, 0, &vc[0]},     {RTM_OP_GET, 1, 0, &vc[1]},  {RTM_OP_GET, 0, ENOENT, nullptr},
        {RTM_OP_GET, 15, ENOENT, nullptr}, {RTM_OP_GET, 99, EINVAL, nullptr},
        {RTM_OP_GETNEXT, 0, 0, &vc[0]},  {RTM_OP_GETNEXT, 10, 0, &vc[1]}, {RTM_OP_GETNEXT, 20, ENOENT, nullptr},
        {RTM_OP_ADD, 10, EOPNOTSUPP, nullptr},
    };
    for (const Case& c : cases) {
        got = nullptr;
        EXPECT_EQ(ifvc_request(c.op, l->ifl_index, 0, 0, nullptr, 0, c.num, nullptr, &got), c.err)
            << c.op << " " << c.num;
        EXPECT_EQ(got, c.vc) << c.op << " " << c.num;
    }
    EXPECT_EQ(ops, (std::vector<int>{4, 4, 5, 5}));
    // By device name and unit number, and by device index.
    EXPECT_EQ(ifvc_request(RTM_OP_GET, 0, 0, 4, "atm1", 2, 20, nullptr, &got), 0);
    EXPECT_EQ(got, &vc[1]);
    EXPECT_EQ(ifvc_request(RTM_OP_GET, 0, d->ifd_index, 0, nullptr, 2, 10, nullptr, &got), 0);
    EXPECT_EQ(got, &vc[0]);
    EXPECT_EQ(ifvc_request(RTM_OP_GET, 0, 0, 4, "atm1", 3, 10, nullptr, &got), ENOENT);
    vc[0].ifvc_stats[4] = 77;
    EXPECT_EQ(ifvc_request(6, l->ifl_index, 0, 0, nullptr, 0, 10, nullptr, &got), 0);
    EXPECT_EQ(vc[0].ifvc_stats_base[4], 77u);
    ifvc_remove(&vc[0]);
    ifvc_remove(&vc[1]);
    ifl_detach(l);
    ifd_detach(d);
}

}  // namespace
}  // namespace rk::rtt
