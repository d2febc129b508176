// The transport family on an Ethernet unit and its one address: the family's checks, the
// address requests with their refusals and log lines, the address's discarding local next hop
// keyed by the address, the own and broadcast entries with the hello and expiry timers, and
// everything gone again (entries, timers, next hop, memory) after a delete of the address or
// of the whole family.
#include "tnp_host.h"

#include <string>

#include "fake_proto.h"
#include "host.h"
#include "net_world.h"
#include "tc_fixed.h"
#include "chassis/crv_failover.h"
#include "i386/intr/spl.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/linker/linker_set.h"
#include "kern/sysctl/sysctl.h"
#include "kern/support/malloc.h"
#include "kern/time/callout.h"
#include "net/if/if_ether.h"
#include "net/if/if_request.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/rtm_op.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/msg/rtsock_ifmsg.h"
#include "netrtsock/msg/rtsock_rtmsg.h"
#include "nettnp/tnp_ether.h"
#include "nettnp/tnp_master.h"
#include "nettnp/tnp_pcb.h"

namespace rk {
SET_DECLARE(sysctl_set);
namespace {

using namespace tnpt;

constexpr uint32_t kAddr = 0x01000010;

std::vector<Bytes> sent;
int devout(ifd*, mbuf* m) {
    sent.push_back(bytes(m));
    m_freem(m);
    return 0;
}

const uint8_t* key_of(uint32_t a) {
    static uint8_t k[4][4];
    static int next;
    uint8_t* p = k[next++ % 4];
    for (int i = 0; i < 4; i++) p[i] = uint8_t(a >> (24 - 8 * i));
    return p;
}

void tick(int n) {
    for (int i = 0; i < n; i++) {
        SplGuard g(splclock);
        callout_tick();
    }
}

int entries_on(const ifl* l) {
    int n = 0;
    for (const tnp_neighbor& nb : tnp_neighbor_table) n += nb.tn_addr != 0 && nb.tn_ifl == l;
    return n;
}

class TnpEther : public ::testing::Test {
protected:
    void SetUp() override {
        static bool world;
        if (!world) {
            world = true;
            host::net_tables_setup();
            host::callouts_once();
            rts_request_policy_register();  // the backup-engine rule, as in the booted kernel
            softticks = ticks;
        }
        spl0();
        testing::tc_fixed_set_uptime({1000, 0});
        reset_table();
        tnp_master_re = -1;
        crv_failover_state = 0;
        mbufs_ = host::mbufs_in_use();
        addrs_ = M_IFADDR->ks_inuse;
        nhs_ = M_RTNEXTHOP->ks_inuse;
        fams_ = M_IFFAMILY->ks_inuse;
        for (int i = 0; i < 2; i++) {
            ether_ifd& ed = ed_[i];
            snprintf(ed.ed_if.ifd_name, sizeof ed.ed_if.ifd_name, "fxp%d", 7 + i);
            memcpy(ed.ed_lladdr.sdl_data, kIfMac, 6);
            ed.ed_lladdr.sdl_data[5] = uint8_t(0x10 + i);
            ether_ifattach(&ed);
            ed.ed_if.ifd_procs_.devoutput = devout;
            uint8_t link[8] = {0, 0, 0, 0, IFL_KIND_ETHER, IFL_ENCAPS_DEFAULT, 0, 0};
            if_unit_msg um = {};
            um.um_link = link;
            ASSERT_EQ(ether_iflconfig(&ed.ed_if, nullptr, RTM_OP_ADD, &um, &l_[i]), 0);
        }
        host::console_take();
    }
    void TearDown() override {
        for (int i = 0; i < 2; i++) {
            if (f_[i] != nullptr) EXPECT_EQ(tnp_ether_iffconfig(l_[i], f_[i], RTM_OP_DELETE, nullptr, nullptr, nullptr), 0);
            EXPECT_EQ(entries_on(l_[i]), 0);
            ASSERT_EQ(ether_iflconfig(&ed_[i].ed_if, l_[i], RTM_OP_DELETE, nullptr, nullptr), 0);
            ether_ifdetach(&ed_[i]);
        }
        tick(10 * hz);  // no timer of a deleted family may fire
        sent.clear();
        EXPECT_EQ(host::mbufs_in_use(), mbufs_);
        EXPECT_EQ(M_IFADDR->ks_inuse, addrs_);
        EXPECT_EQ(M_RTNEXTHOP->ks_inuse, nhs_);
        EXPECT_EQ(M_IFFAMILY->ks_inuse, fams_);
        tnp_master_re = -1;
        crv_failover_state = 0;
        reset_table();
        host::console_take();
    }

    int family(int i, uint32_t mtu = 0, uint32_t flags = 0) {
        if_fam_msg fm = {};
        fm.fm_af = AF_TNP;
        fm.fm_mtu = mtu;
        fm.fm_flags = flags;
        return tnp_ether_iffconfig(l_[i], nullptr, RTM_OP_ADD, &fm, &f_[i], nullptr);
    }
    int addr(int i, int op, uint32_t a, u_int bits = 32, ifa** out = nullptr, bool keyless = false) {
        ifa_fields q = {};
        q.af_flags = 0xff;
        if (!keyless) q.af_key[IFA_KEY_LOCAL] = {bits, key_of(a)};
        int err = f_[i]->iff_procs_->ifarequest(f_[i], op, &q);
        if (out != nullptr) *out = q.af_out;
        return err;
    }

    ether_ifd ed_[2]{};
    ifl* l_[2] = {};
    iff* f_[2] = {};
    int mbufs_ = 0;
    long addrs_ = 0, nhs_ = 0, fams_ = 0;
};

TEST_F(TnpEther, FamilyChecks) {
    struct Case {
        const char* what;
        uint32_t mtu, flags;
        int master, failover;
        int err;
        uint32_t mtu_kept;
    } const cases[] = {
        {"MTU 0 takes the device's less its header", 0, 0, -1, 0, 0, 1500},
        {"MTU 1 refused", 1, 0, -1, 0, EINVAL, 0},
        {"MTU 63 refused", 63, 0, -1, 0, EINVAL, 0},
        {"MTU 64 kept", 64, 0, -1, 0, 0, 64},
        {"MTU 1499 kept", 1499, 0, -1, 0, 0, 1499},
        {"MTU 1500 is the device's", 1500, 0, -1, 0, 0, 1500},
        {"MTU 9000 cut to the device's", 9000, 0, -1, 0, 0, 1500},
        {"allowed flags", 0, 0x3, -1, 0, 0, 1500},
        {"flag 0x80000000 refused", 0, 0x80000000u, -1, 0, EINVAL, 0},
        {"flag 0x40 refused", 0, 0x40, -1, 0, EINVAL, 0},
        {"flag 4 on the master refused", 0, 0x4, 1, 1, EINVAL, 0},
        {"flag 4 outside the backup states refused", 0, 0x4, -1, 0, EINVAL, 0},
        {"flag 4 on a backup in state 1", 0, 0x4, -1, 1, 0, 1500},
        {"flag 4 on a backup in state 3", 0, 0x4, 0, 3, 0, 1500},
        {"flag 4 on a backup in state 2 refused", 0, 0x4, 0, 2, EINVAL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tnp_master_re = c.master;
        crv_failover_state = c.failover;
        f_[0] = nullptr;
        ASSERT_EQ(family(0, c.mtu, c.flags), c.err);
        if (c.err != 0) {
            EXPECT_EQ(f_[0], nullptr);
            continue;
        }
        ASSERT_NE(f_[0], nullptr);
        EXPECT_EQ(f_[0]->iff_mtu, c.mtu_kept);
        EXPECT_EQ(f_[0]->iff_af, AF_TNP);
        EXPECT_EQ(iff_find(l_[0], AF_TNP), f_[0]);
        ASSERT_EQ(tnp_ether_iffconfig(l_[0], f_[0], RTM_OP_DELETE, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(iff_find(l_[0], AF_TNP), nullptr);
    }
    f_[0] = nullptr;
    tnp_master_re = -1;
    crv_failover_state = 0;

    // A change passes the same checks and keeps the stored MTU; unknown ops are refused.
    ASSERT_EQ(family(0, 1200), 0);
    if_fam_msg fm = {};
    fm.fm_af = AF_TNP;
    fm.fm_mtu = 900;
    EXPECT_EQ(tnp_ether_iffconfig(l_[0], f_[0], RTM_OP_CHANGE, &fm, nullptr, nullptr), 0);
    EXPECT_EQ(f_[0]->iff_mtu, 1200u);
    fm.fm_mtu = 20;
    EXPECT_EQ(tnp_ether_iffconfig(l_[0], f_[0], RTM_OP_CHANGE, &fm, nullptr, nullptr), EINVAL);
    fm.fm_mtu = 0;
    fm.fm_flags = 0x100000;
    EXPECT_EQ(tnp_ether_iffconfig(l_[0], f_[0], RTM_OP_CHANGE, &fm, nullptr, nullptr), EINVAL);
    EXPECT_EQ(tnp_ether_iffconfig(l_[0], f_[0], RTM_OP_CHANGE, nullptr, nullptr, nullptr), EINVAL);
    EXPECT_EQ(tnp_ether_iffconfig(l_[0], f_[0], 7, &fm, nullptr, nullptr), EOPNOTSUPP);

    // A unit without an index takes no family.
    ifl bare{};
    iff* none = nullptr;
    EXPECT_EQ(tnp_ether_iffconfig(&bare, nullptr, RTM_OP_ADD, &fm, &none, nullptr), EINVAL);
    EXPECT_EQ(none, nullptr);
}

TEST_F(TnpEther, AddressRequests) {
    ASSERT_EQ(family(0), 0);
    ASSERT_EQ(family(1), 0);
    ifa* out = nullptr;

    // Refusals before any address exists: wrong lengths, no key, nothing to get.
    EXPECT_EQ(addr(0, RTM_OP_ADD, kAddr, 24), EINVAL);
    EXPECT_NE(host::console_take().find("tnp_ifareq: add failed for fxp7.0: llen = 24"), std::string::npos);
    EXPECT_EQ(addr(0, RTM_OP_ADD, kAddr, 32, nullptr, true), EINVAL);
    EXPECT_EQ(addr(0, RTM_OP_GET, kAddr), ENOENT);
    EXPECT_EQ(addr(0, RTM_OP_GETNEXT, 0, 0), ENOENT);
    EXPECT_EQ(addr(0, RTM_OP_DELETE, kAddr), ENOENT);
    EXPECT_EQ(tnp_local_addr, 0u);
    EXPECT_TRUE(sent.empty());

    ASSERT_EQ(addr(0, RTM_OP_ADD, kAddr, 32, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ifa_iff, f_[0]);
    EXPECT_EQ(out->ifa_flags, 3);  // only bits 0-1 of the request's flags
    EXPECT_EQ(tnp_local_addr, kAddr);
    EXPECT_EQ(f_[0]->iff_addrs.first(), out);

    // The local next hop: type 8, discarding, found by its index, its route keyed by the address.
    rnh* nh = out->ifa_local;
    ASSERT_NE(nh, nullptr);
    EXPECT_EQ(nh->rnh_type, RNH_LOCAL);
    EXPECT_EQ(nh->rnh_iff, f_[0]);
    EXPECT_EQ(nh->rnh_ifa, out);
    EXPECT_EQ(nh->rnh_af, AF_TNP);
    EXPECT_EQ(rnh_lookup(nh->rnh_index), nh);
    ASSERT_NE(nh->rnh_rt, nullptr);
    EXPECT_EQ(nh->rnh_rt->rt_keylen, 32);
    const uint8_t* want_key = key_of(kAddr);
    EXPECT_EQ(Bytes(rt_keyp(nh->rnh_rt), rt_keyp(nh->rnh_rt) + 4), Bytes(want_key, want_key + 4));
    EXPECT_EQ(nh->rnh_rt->rt_nh, nh);
    const sockaddr_tnp want = {sizeof(sockaddr_tnp), AF_TNP, 0, kAddr};
    ASSERT_NE(nh->rnh_gateway, nullptr);
    EXPECT_EQ(memcmp(nh->rnh_gateway, &want, sizeof want), 0);
    // Address reports carry the key of that route.
    rt* r = nh->rnh_rt;
    int with_key = rts_ifamlen(out, 0);
    nh->rnh_rt = nullptr;
    EXPECT_EQ(with_key - rts_ifamlen(out, 0), rts_keybytes(32));
    nh->rnh_rt = r;
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    m->m_len = m->m_pkthdr.len = 20;
    EXPECT_EQ(nh->rnh_output(nh, m, RNH_OUT_LOCAL), 0);  // discarded; TearDown counts the mbufs
    uint16_t nhindex = nh->rnh_index;

    // The unit's own and broadcast entries, and a first version-2 hello straight away.
    tnp_neighbor* self = tnp_neighbor_lookup(kAddr, l_[0]);
    tnp_neighbor* bcast = tnp_neighbor_lookup(TNP_BROADCAST, l_[0]);
    ASSERT_NE(self, nullptr);
    ASSERT_NE(bcast, nullptr);
    EXPECT_TRUE(self->tn_own && bcast->tn_own);
    EXPECT_EQ(self->tn_mtu, 1500);
    EXPECT_EQ(entries_on(l_[0]), 2);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& h = sent[0];
    ASSERT_EQ(h.size(), 14u + 16u + 12u);
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 6), Bytes(6, 0xff));
    EXPECT_EQ(h[12], 0x88);
    EXPECT_EQ(h[13], 0x50);
    EXPECT_EQ(h[14], 0x21);
    sent.clear();

    // One address per family, one node address for all families.
    EXPECT_EQ(addr(0, RTM_OP_ADD, kAddr), EEXIST);
    EXPECT_EQ(addr(1, RTM_OP_ADD, kAddr + 1), EINVAL);
    EXPECT_EQ(addr(1, RTM_OP_ADD, 0), EINVAL);

    struct Lookup {
        const char* what;
        int op;
        uint32_t a;
        u_int bits;
        int err;
    } const lookups[] = {
        {"get by the address", RTM_OP_GET, kAddr, 32, 0},
        {"get another address", RTM_OP_GET, kAddr + 1, 32, ENOENT},
        {"get with a short key", RTM_OP_GET, kAddr, 24, ENOENT},
        {"getnext from nothing", RTM_OP_GETNEXT, 0, 0, 0},
        {"getnext after the address", RTM_OP_GETNEXT, kAddr, 32, ENOENT},
        {"change returns the address", RTM_OP_CHANGE, kAddr, 32, 0},
        {"unknown op", 9, kAddr, 32, EOPNOTSUPP},
    };
    for (const Lookup& c : lookups) {
        SCOPED_TRACE(c.what);
        out = nullptr;
        EXPECT_EQ(addr(0, c.op, c.a, c.bits, &out), c.err);
        if (c.err == 0) EXPECT_EQ(out, f_[0]->iff_addrs.first());
    }

    // The next hello a second later.
    tick(hz);
    EXPECT_EQ(sent.size(), 1u);
    sent.clear();

    // Deletes that name the wrong thing are logged refusals and change nothing.
    host::console_take();
    EXPECT_EQ(addr(0, RTM_OP_DELETE, kAddr + 1), ENOENT);
    EXPECT_NE(host::console_take().find("tnp_ifareq: delete failed for fxp7.0: addr = 16777233"), std::string::npos);
    EXPECT_EQ(addr(0, RTM_OP_DELETE, kAddr, 0), ENOENT);
    EXPECT_NE(host::console_take().find("tnp_ifareq: delete failed for fxp7.0: llen = 0x0"), std::string::npos);
    EXPECT_EQ(entries_on(l_[0]), 2);

    ASSERT_EQ(addr(0, RTM_OP_DELETE, kAddr, 32, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(f_[0]->iff_addrs.first(), nullptr);
    EXPECT_EQ(entries_on(l_[0]), 0);
    EXPECT_EQ(rnh_lookup(nhindex), nullptr);
    EXPECT_EQ(M_RTNEXTHOP->ks_inuse, nhs_);
    tick(5 * hz);
    EXPECT_TRUE(sent.empty()) << "the hello timer outlived the address";

    // The node keeps its address: a new add must name it again.
    EXPECT_EQ(addr(0, RTM_OP_ADD, kAddr + 1), EINVAL);
    ASSERT_EQ(addr(0, RTM_OP_ADD, kAddr), 0);
    ASSERT_EQ(addr(1, RTM_OP_ADD, kAddr), 0);
    EXPECT_EQ(entries_on(l_[1]), 2);
    EXPECT_NE(f_[0]->iff_addrs.first()->ifa_local, f_[1]->iff_addrs.first()->ifa_local);
}

TEST_F(TnpEther, HellosAndExpiryRunPerUnit) {
    ASSERT_EQ(family(0), 0);
    ASSERT_EQ(family(1), 0);
    ASSERT_EQ(addr(0, RTM_OP_ADD, kAddr), 0);
    ASSERT_EQ(addr(1, RTM_OP_ADD, kAddr), 0);
    sent.clear();
    tick(3 * hz);
    EXPECT_EQ(sent.size(), 6u);  // one hello a second on each unit
    sent.clear();

    // A learnt neighbour on unit 1 with a hold that has passed goes at the next scan.
    ASSERT_NE(learn(0x01000011, l_[1], 1), nullptr);
    EXPECT_EQ(entries_on(l_[1]), 3);
    tick(3 * hz);
    EXPECT_EQ(entries_on(l_[1]), 2);
    EXPECT_EQ(entries_on(l_[0]), 2);
}

TEST_F(TnpEther, FamilyDeleteTakesItsAddressAlong) {
    ASSERT_EQ(family(0), 0);
    ASSERT_EQ(addr(0, RTM_OP_ADD, kAddr), 0);
    ASSERT_NE(learn(0x01000011, l_[0], 0x7fffffff), nullptr);
    uint16_t nhindex = f_[0]->iff_addrs.first()->ifa_local->rnh_index;
    ASSERT_EQ(tnp_ether_iffconfig(l_[0], f_[0], RTM_OP_DELETE, nullptr, nullptr, nullptr), 0);
    f_[0] = nullptr;
    EXPECT_EQ(iff_find(l_[0], AF_TNP), nullptr);
    EXPECT_EQ(entries_on(l_[0]), 0);
    EXPECT_EQ(rnh_lookup(nhindex), nullptr);
    sent.clear();
    tick(5 * hz);
    EXPECT_TRUE(sent.empty());
}

// The settings under net.tnp, read the way a program reads them; the node's address follows
// its first address.
TEST_F(TnpEther, SettingsThroughSysctl) {
    static bool registered;
    if (!registered) {
        registered = true;
        sysctl_register_set(SET_BEGIN(sysctl_set), SET_LIMIT(sysctl_set));
    }
    auto read = [](const char* text, void* out, size_t room) {
        int oid[CTL_MAXNAME], meta[2] = {0, SYSCTL_META_NAME2OID};
        size_t len = sizeof oid;
        EXPECT_EQ(kernel_sysctl(nullptr, meta, 2, oid, &len, text, strlen(text), &len), 0) << text;
        size_t got = room;
        EXPECT_EQ(kernel_sysctl(nullptr, oid, static_cast<u_int>(len / sizeof(int)), out, &got, nullptr, 0, &got), 0)
            << text;
        return got;
    };
    struct Case {
        const char* name;
        size_t size;
        uint64_t value;
    } const cases[] = {
        {"net.tnp.tnp_max_intr_pkts", 4, 50}, {"net.tnp.debug_mode", 4, 0},     {"net.tnp.sendspace", 4, 65536},
        {"net.tnp.recvspace", 4, 65536},      {"net.tnp.tnp_local_addr", 4, 0}, {"net.tnp.tnp_chassis_id", 4, 7},
    };
    const uint8_t chassis = tnp_chassis_id;
    tnp_chassis_id = 7;
    for (const Case& c : cases) {
        uint64_t v = 0;
        EXPECT_EQ(read(c.name, &v, sizeof v), c.size) << c.name;
        EXPECT_EQ(v, c.value) << c.name;
    }
    tnp_chassis_id = chassis;
    ASSERT_EQ(family(0), 0);
    ASSERT_EQ(addr(0, RTM_OP_ADD, kAddr), 0);
    uint32_t local = 0;
    EXPECT_EQ(read("net.tnp.tnp_local_addr", &local, sizeof local), 4u);
    EXPECT_EQ(local, kAddr);
    // The address is the node's to keep: no program may set it.
    int oid[CTL_MAXNAME], meta[2] = {0, SYSCTL_META_NAME2OID};
    size_t len = sizeof oid;
    const char* name = "net.tnp.tnp_local_addr";
    ASSERT_EQ(kernel_sysctl(nullptr, meta, 2, oid, &len, name, strlen(name), &len), 0);
    uint32_t other = 5;
    EXPECT_NE(kernel_sysctl(nullptr, oid, static_cast<u_int>(len / sizeof(int)), nullptr, nullptr, &other,
                            sizeof other, nullptr), 0);
    EXPECT_EQ(tnp_local_addr, kAddr);
}

}  // namespace
}  // namespace rk
