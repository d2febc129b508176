// Interface hierarchy services: change times, what routing-socket clients may walk, walks
// below a device, the interface-queue limits, the multicast check of a family attach,
// reverse-path data of local addresses, alarm changes and cross-connect TLVs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rt_fixture.h"
#include "tc_fixed.h"
#include "chassis/crv_failover.h"
#include "kern/time/time.h"
#include "net/if/iflist.h"
#include "nettnp/tnp_master.h"

namespace rk::rtt {
namespace {

class Hierarchy : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        recording(false);
    }
    void TearDown() override {
        rts_set_current_request(nullptr);
        rts_filter_enable = 0;
        crv_failover_state = 0;
        iff_mcast_check = nullptr;
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            for (ifl* l = ifl_findnext(*it, nullptr); l != nullptr; l = ifl_findnext(*it, nullptr)) {
                ifl_detach(l);
                free(l, M_IFLOGICAL);
            }
            ifd_detach(*it);
            free(*it, M_IFDEVICE);
        }
    }

    ifd* dev(const char* name, ifd* parent = nullptr, bool priv = false) {
        auto* d = static_cast<ifd*>(malloc(sizeof(ifd), M_IFDEVICE, M_NOWAIT | M_ZERO));
        strlcpy(d->ifd_name, name, sizeof d->ifd_name);
        d->ifd_parent = parent;
        d->ifd_level = parent != nullptr ? static_cast<uint8_t>(parent->ifd_level + 1) : 0;
        d->ifd_attr[IFDA_PFE_SLOT] = priv ? 255 : 0;
        EXPECT_EQ(ifd_attach(d), 0);
        made_.push_back(d);
        return d;
    }
    static ifl* unit(ifd* d, u_int n) {
        auto* l = static_cast<ifl*>(malloc(sizeof(ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
        l->ifl_unit = static_cast<uint16_t>(n);
        EXPECT_EQ(ifl_attach(d, l), 0);
        return l;
    }
    // A client of a replicating backup that may see private objects only.
    void private_only_client() {
        cb_ = {};
        rts_set_current_request(&cb_);
        rts_filter_enable = 1;
        tnp_master_re = 0;
        crv_failover_state = 1;
    }

    std::vector<ifd*> made_;
    rtcb cb_ = {};
};

TEST_F(Hierarchy, ChangesStampTheUptime) {
    ifd* d = dev("ct0");
    ifl* l = unit(d, 0);
    struct Case {
        int32_t sec;
        uint32_t mask;
    } cases[] = {{5, 0x2}, {9, 0}, {12, 0x20}};
    for (const auto& c : cases) {
        testing::tc_fixed_set_uptime({c.sec, 250});
        ifd_change(d, c.mask);
        EXPECT_EQ(d->ifd_changed.tv_sec, c.sec) << c.mask;
        EXPECT_EQ(d->ifd_changed.tv_usec, 250) << c.mask;
        ifl_change(l, c.mask);
        EXPECT_EQ(l->ifl_changed.tv_sec, c.sec) << c.mask;
        testing::tc_fixed_set_uptime({c.sec + 1, 0});
        ifl_kern_change(l, c.mask);
        EXPECT_EQ(l->ifl_changed.tv_sec, c.sec + 1) << c.mask;
    }
}

TEST_F(Hierarchy, ClientsWalkOnlyWhatTheyMaySee) {
    ifd* pub = dev("rc-a");
    ifd* priv = dev("rc-b", nullptr, true);
    ifd* pub2 = dev("rc-c");
    ifl* pu = unit(pub, 0);
    ifl* pv1 = unit(priv, 1);
    ifl* pv7 = unit(priv, 7);
    ifl* pu2 = unit(pub2, 3);
    // The kernel's own walks see everything, in name order.
    EXPECT_EQ(ifd_rtcb_getnext_ifd(0, "rc-a", 4), priv);
    EXPECT_EQ(ifl_rtcb_getnext_ifl(0, "rc-a", 4, 0), pv1);
    EXPECT_EQ(ifl_rtcb_getnext_ifl(0, "rc-b", 4, 1), pv7);
    EXPECT_EQ(ifl_rtcb_getnext_ifl(0, "rc-b", 4, 7), pu2);
    EXPECT_EQ(ifl_rtcb_getnext_ifl(pu->ifl_index, nullptr, 0, 0), ifl_lookup(ift_getnext_index(&iftable[0], pu->ifl_index)));
    private_only_client();
    // By name: the public devices and their units are skipped.
    EXPECT_EQ(ifd_rtcb_getnext_ifd(0, "rc-a", 4), priv);
    EXPECT_EQ(ifd_rtcb_getnext_ifd(0, "rc-b", 4), nullptr);
    EXPECT_EQ(ifl_rtcb_getnext_ifl(0, "rc-a", 4, 0), pv1);
    EXPECT_EQ(ifl_rtcb_getnext_ifl(0, "rc-b", 4, 7), nullptr);
    // By index: only the private range is walked.
    for (ifd* d = ifd_rtcb_getnext_ifd(0, nullptr, 0); d != nullptr; d = ifd_rtcb_getnext_ifd(d->ifd_index, nullptr, 0))
        EXPECT_TRUE(d->ifd_ifstate.ifs_flags & IFS_PRIVATE) << d->ifd_name;
    bool saw = false;
    for (ifl* l = ifl_rtcb_getnext_ifl(0, nullptr, 0, 0); l != nullptr; l = ifl_rtcb_getnext_ifl(l->ifl_index, nullptr, 0, 0)) {
        EXPECT_TRUE(ifl_is_private(l)) << l->ifl_index;
        saw |= l == pv7;
    }
    EXPECT_TRUE(saw);
}

TEST_F(Hierarchy, WalkBelowADevice) {
    ifd* top = dev("hw");
    ifd* c1 = dev("hw-1", top);
    ifd* g = dev("hw-1-x", c1);
    ifd* c2 = dev("hw-2", top);
    dev("hx");
    static std::vector<ifd*> seen;
    auto rec = [](ifd* d, void*) {
        seen.push_back(d);
        return static_cast<int>(seen.size());
    };
    struct Case {
        ifd* from;
        std::vector<ifd*> want;
    } cases[] = {{top, {c1, g, c2}}, {c1, {g}}, {g, {}}, {c2, {}}};
    for (const auto& c : cases) {
        seen.clear();
        EXPECT_EQ(ifd_ifh_walk(c.from, rec, nullptr), static_cast<int>(c.want.size()));
        EXPECT_EQ(seen, c.want) << c.from->ifd_name;
    }
}

TEST_F(Hierarchy, QueueRefusesAtEitherLimit) {
    struct Case {
        int32_t maxbytes, maxlen;
        std::vector<int> sizes;
        int taken;
    } cases[] = {
        {1000, 10, {100, 100, 100}, 3},
        {200, 10, {100, 100, 1}, 2},   // at the byte limit: refused
        {150, 10, {100, 100, 1}, 2},   // above it once: refused after
        {1000, 2, {1, 1, 1}, 2},       // at the packet limit
        {0, 10, {1}, 0},
    };
    for (const auto& c : cases) {
        ifqueue q = {};
        q.ifq_maxbytes = c.maxbytes;
        q.ifq_maxlen = c.maxlen;
        int taken = 0;
        for (int sz : c.sizes) {
            mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
            ASSERT_NE(m, nullptr);
            m->m_len = m->m_pkthdr.len = sz;
            int err = ifq_enqueue(&q, m);
            EXPECT_TRUE(err == 0 || err == ENOBUFS);
            taken += err == 0;
        }
        EXPECT_EQ(taken, c.taken) << c.maxbytes << "/" << c.maxlen;
        EXPECT_EQ(q.ifq_len, c.taken);
        EXPECT_EQ(q.ifq_drops, c.sizes.size() - static_cast<size_t>(c.taken));
        mbuf* first = ifq_dequeue(&q);
        if (c.taken > 0) {
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(first->m_pkthdr.len, c.sizes[0]);
            m_freem(first);
        }
        ifqflush(&q);
        EXPECT_EQ(q.ifq_len, 0);
        EXPECT_EQ(q.ifq_bytes, 0);
        EXPECT_EQ(ifq_dequeue(&q), nullptr);
    }
}

TEST_F(Hierarchy, MulticastCheckMayRefuseAFamily) {
    ifd* d = dev("mc0");
    ifl* l = unit(d, 0);
    static iff* asked;
    iff_mcast_check = [](ifl*, iff* f) {
        asked = f;
        return f->iff_af == AF ? EADDRINUSE : 0;
    };
    iff f = {};
    f.iff_af = AF;
    EXPECT_EQ(iff_attach(l, &f), EADDRINUSE);
    EXPECT_EQ(asked, &f);
    EXPECT_EQ(iff_find(l, AF), nullptr);
    EXPECT_EQ(iff_lookup(AF, l->ifl_index), nullptr);
    f.iff_af = 28;
    ASSERT_EQ(iff_attach(l, &f), 0);
    EXPECT_EQ(iff_find(l, 28), &f);
    iff_detach(&f);
}

// The reverse-path data of a changed route is found through the new route's table: in a
// family without a table 0 the change must still renew it.
TEST_F(Hierarchy, RouteChangeRenewsReversePathData) {
    constexpr int AF2 = 7;
    rt_table_register(AF2, tf_table_op);
    rt_table_req q = table_add_req(AF2, "rpf");
    rtb* t = nullptr;
    ASSERT_EQ(rt_table_request(q, &t), 0);
    ASSERT_NE(t->rtb_id, 0);
    ASSERT_EQ(rt_table_lookup(AF2, 0), nullptr);
    auto k = key4(0x0a0b0000);
    rt* r = rt_add(t, 16, k.data(), 0, RTTYPE_USER, 0, 0, t->rtb_perm[RTB_PERM_DISCARD], nullptr);
    ASSERT_NE(r, nullptr);
    rt_rpf_info_update(RT_RPF_ADD, r, AF2, 0);
    rnh* list_nh = rtx_rpf(r);
    ASSERT_NE(list_nh, nullptr);
    EXPECT_EQ(list_nh->rnh_type, RNH_IFLIST);
    rt* nw = rt_change(t, r, t->rtb_perm[RTB_PERM_REJECT]);
    ASSERT_NE(nw, nullptr);
    EXPECT_EQ(nw->rt_tableid, t->rtb_id);
    EXPECT_EQ(rtx_rpf(nw), list_nh);
    EXPECT_EQ(list_nh->rnh_refcnt, 2u);
    rts_rt_ifstate_detach(r, 0);
    rt_free(r);
    // A family's reverse-path check walks the routes of its local addresses.
    ifa a = {};
    rnh local = {};
    local.rnh_rt = nw;
    a.ifa_local = &local;
    iff fam = {};
    fam.iff_af = AF2;
    fam.iff_addrs.insert_head(&a);
    iff_rpfcheck(RT_RPF_REMOVE, &fam);
    EXPECT_EQ(rtx_rpf(nw), nullptr);
    iff_rpfcheck(RT_RPF_ADD, &fam);
    EXPECT_EQ(rtx_rpf(nw), list_nh);
    EXPECT_EQ(list_nh->rnh_refcnt, 1u);
    rt_delete(t, nw);
    rt_table_req d = q;
    d.op = RTM_OP_DELETE;
    d.id = t->rtb_id;
    EXPECT_EQ(rt_table_request(d, &t), 0);
}

// A watchdog that stops its own timer does not stop the tick for the timers after it.
TEST_F(Hierarchy, WatchdogMayRemoveItsOwnTimer) {
    ifd* d = dev("wd0");
    static iftimer self_stop, other;
    static int fired;
    fired = 0;
    other = {{}, [](ifd*) { fired += 10; }, d->ifd_index, 1};
    self_stop = {{}, [](ifd*) { fired += 1; iftimer_remove(&self_stop); }, d->ifd_index, 1};
    iftimer_add(&other);
    iftimer_add(&self_stop);  // first on the list
    if_slowtimo_tick();
    EXPECT_EQ(fired, 11);
    iftimer_remove(&other);
}

TEST_F(Hierarchy, AlarmChangeCarriesWordAndMask) {
    ifd* d = dev("al0");
    ASSERT_NE(d->ifd_ifstate.ifs_entry, nullptr);
    ifdalarm_change(d, 0x1234, 0x00f0, 0);
    uint32_t word = 0, mask = 0;
    ASSERT_TRUE(rts_ifd_ifstate_alarm(d, &word, &mask));
    EXPECT_EQ(word, 0x1234u);
    EXPECT_EQ(mask, 0x00f0u);
}

TEST_F(Hierarchy, CrossConnectInfoOfAnotherKindIsInvalid) {
    ifd* d = dev("cc0");
    ifl* l = unit(d, 0);
    alignas(4) uint8_t buf[16] = {};
    auto* info = reinterpret_cast<if_info*>(buf);
    info->ifi_kind = 2;
    info->ifi_len = 0;
    uint16_t v = 0;
    EXPECT_EQ(if_process_ccc_info(l, info, 5, &v), EINVAL);
    info->ifi_kind = IFINFO_TLVS;
    EXPECT_EQ(if_process_ccc_info(l, info, 5, &v), 0);
}

// Lookups follow a chain of eight table next hops and stop at the ninth.
TEST_F(Hierarchy, LookupFollowsEightTableNextHops) {
    constexpr int N = RT_LOOKUP_MAX_TABLES + 2;
    rtb* t[N];
    for (int i = 0; i < N; i++) {
        t[i] = table_add(("hop" + std::to_string(i)).c_str());
        ASSERT_NE(t[i], nullptr);
    }
    auto k = key4(0x0d000000);
    struct Case {
        int hops;
        bool found;
    } cases[] = {{1, true}, {RT_LOOKUP_MAX_TABLES, true}, {RT_LOOKUP_MAX_TABLES + 1, false}};
    for (const auto& c : cases) {
        std::vector<rt*> made;
        for (int i = 0; i < c.hops; i++)
            made.push_back(rt_add(t[i], 8, k.data(), 0, RTTYPE_USER, 0, 0, t[i + 1]->rtb_table_nh, nullptr));
        made.push_back(rt_add(t[c.hops], 8, k.data(), 0, RTTYPE_USER, 0, 0, t[c.hops]->rtb_perm[RTB_PERM_DISCARD], nullptr));
        rnh* nh = nullptr;
        lookup(t[0], 0x0d010203, &nh);
        EXPECT_EQ(nh, c.found ? t[c.hops]->rtb_perm[RTB_PERM_DISCARD] : nullptr) << c.hops;
        for (int i = 0; i <= c.hops; i++) rt_delete(t[i], made[static_cast<size_t>(i)]);
    }
    for (rtb* x : t) EXPECT_EQ(table_delete(x), 0);
}

}  // namespace
}  // namespace rk::rtt
