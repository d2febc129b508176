// Next hops: the index space, the life cycle of shared and dead next hops, the output
// contract, and the next-hop request.
#include <gtest/gtest.h>

#include "rt_fixture.h"
#include "chassis/crv_failover.h"

namespace rk::rtt {
namespace {

class NextHops : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        recording(false);
    }
};

TEST_F(NextHops, IndexSpace) {
    EXPECT_EQ(rnhtable_public_entry_start, 256u);
    EXPECT_EQ(rnhtable.ift_reserved_max, 63);
    EXPECT_EQ(rnhtable.ift_private_max, 255);
    EXPECT_EQ(rtb_table_nh_index_to_use(2), 1u);
    EXPECT_EQ(rtb_table_nh_index_to_use(7), 4u);
    EXPECT_PANIC(rtb_table_nh_index_to_use(5), "rtb_table_nh_index_to_use called with bad family value 5");
    rnh* pub = rnh_alloc(sizeof(rnh));
    rnh* priv = rnh_alloc2(sizeof(rnh), 0, 1);
    ASSERT_NE(pub, nullptr);
    ASSERT_NE(priv, nullptr);
    EXPECT_GE(pub->rnh_index, 256);
    EXPECT_GE(priv->rnh_index, 64);
    EXPECT_LE(priv->rnh_index, 255);
    EXPECT_TRUE(rnh_is_private(priv));
    EXPECT_EQ(pub->rnh_output, discard_output);  // safe for a packet that finds it early
    EXPECT_FALSE(rnh_is_private(pub));
    EXPECT_TRUE(rnh_is_private(nullptr));
    // A taken index cannot be allocated again.
    EXPECT_EQ(rnh_alloc2(sizeof(rnh), pub->rnh_index, 0), nullptr);
    // A table other than 0 gets public permanent next hops.
    rtb* t = table_add("perm-public");
    ASSERT_NE(t, nullptr);
    EXPECT_GE(t->rtb_perm[RTB_PERM_REJECT]->rnh_index, 256);
    EXPECT_EQ(table_delete(t), 0);
    // Freed before it was attached: the index stays taken (the slot is invalid).
    u_int idx = pub->rnh_index;
    rnh_free(pub);
    EXPECT_EQ(rnh_lookup(idx), nullptr);
    EXPECT_EQ(rnh_alloc2(sizeof(rnh), idx, 0), nullptr);
    rnh_attach(priv);
    rnh_free(priv);
}

TEST_F(NextHops, FreezeStopsAllocation) {
    rnh_freeze();
    EXPECT_EQ(rnh_alloc(sizeof(rnh)), nullptr);
    rt* r = nullptr;
    EXPECT_EQ(route_req(dflt(), RTM_OP_ADD, 0x0d000000, 8, RTTYPE_USER, RNH_UNICAST, 0x0a0000fe, &r), ENOENT);
    rnh_unfreeze();
}

// Equal requests share one next hop; it lives while routes hold it.
TEST_F(NextHops, SharedByContentAndFreedWithTheLastRoute) {
    rtb* t = table_add("sharing");
    rt* sub = ifroute_add(t, 0x0a000000, 24, RTTYPE_IFDEST, 0);
    ASSERT_NE(sub, nullptr);
    rt *a, *b, *c;
    ASSERT_EQ(route_req(t, RTM_OP_ADD, 0x0e000000, 8, RTTYPE_USER, RNH_UNICAST, 0x0a000005, &a), 0);
    ASSERT_EQ(route_req(t, RTM_OP_ADD, 0x0f000000, 8, RTTYPE_USER, RNH_UNICAST, 0x0a000005, &b), 0);
    ASSERT_EQ(route_req(t, RTM_OP_ADD, 0x10000000, 8, RTTYPE_USER, RNH_UNICAST, 0x0a000006, &c), 0);
    EXPECT_EQ(a->rt_nh, b->rt_nh);
    EXPECT_NE(a->rt_nh, c->rt_nh);
    rnh* nh = a->rt_nh;
    u_int idx = nh->rnh_index;
    EXPECT_EQ(nh->rnh_refcnt, 2u);
    EXPECT_EQ(nh->rnh_af, AF);
    ASSERT_EQ(route_req(t, RTM_OP_DELETE, 0x0e000000, 8), 0);
    EXPECT_EQ(rnh_lookup(idx), nh);
    EXPECT_EQ(nh->rnh_refcnt, 1u);
    ASSERT_EQ(route_req(t, RTM_OP_DELETE, 0x0f000000, 8), 0);
    EXPECT_EQ(rnh_lookup(idx), nullptr);
    ASSERT_EQ(route_req(t, RTM_OP_DELETE, 0x10000000, 8), 0);
    rt_delete(t, sub);
    EXPECT_EQ(table_delete(t), 0);
}

int freed_by_family;
void counting_nhfree(rnh* nh) {
    freed_by_family++;
    rnh_free(nh);
}

// Deleting a next hop that routes still use leaves it dead, discarding, until the last
// route lets go; the family is not asked to free a dead next hop.
TEST_F(NextHops, DetachedWhileReferencedIsDeadUntilReleased) {
    static const iff_procs procs = {nullptr, nullptr, nullptr, nullptr, nullptr, counting_nhfree,
                                    nullptr, nullptr, nullptr};
    static iff fam;
    fam.iff_af = AF;
    fam.iff_procs_ = &procs;
    rtb* t = dflt();
    rnh* nh = rnh_alloc(sizeof(rnh));
    nh->rnh_iff = &fam;
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_output = tf_output;
    nh->rnh_flags = RNHF_NOREF_FREE;
    rnh_attach(nh);
    auto k1 = key4(0x11000000), k2 = key4(0x12000000);
    rt* r1 = rt_add(t, 8, k1.data(), 0, RTTYPE_USER, 0, 0, nh, nullptr);
    rt* r2 = rt_add(t, 8, k2.data(), 0, RTTYPE_USER, 0, 0, nh, nullptr);
    ASSERT_NE(r1, nullptr);
    ASSERT_NE(r2, nullptr);
    u_int idx = nh->rnh_index;
    freed_by_family = 0;
    rnh_detach(nh);
    EXPECT_EQ(rnh_lookup(idx), nh);
    EXPECT_EQ(nh->rnh_type, RNH_DISCARD);
    EXPECT_EQ(nh->rnh_flags, 7);
    EXPECT_EQ(nh->rnh_iff, nullptr);
    // The output still takes the packet.
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    ASSERT_NE(m, nullptr);
    int before = mbstat.m_mtypes[MT_DATA];
    rnh* found;
    EXPECT_EQ(lookup(t, 0x11020304, &found), r1);
    ASSERT_EQ(found, nh);
    EXPECT_EQ(found->rnh_output(found, m, RNH_OUT_FORWARD), EHOSTUNREACH);
    EXPECT_EQ(mbstat.m_mtypes[MT_DATA], before - 1);
    rt_delete(t, r1);
    EXPECT_EQ(rnh_lookup(idx), nh);
    rt_delete(t, r2);
    EXPECT_EQ(rnh_lookup(idx), nullptr);
    EXPECT_EQ(freed_by_family, 0);
}

TEST_F(NextHops, OutputContractDiscardTakesThePacket) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    ASSERT_NE(m, nullptr);
    int before = mbstat.m_mtypes[MT_DATA];
    EXPECT_EQ(discard_output(dflt()->rtb_perm[RTB_PERM_DISCARD], m, RNH_OUT_LOCAL), 0);
    EXPECT_EQ(mbstat.m_mtypes[MT_DATA], before - 1);
}

TEST_F(NextHops, IndexIsReusedOnlyAfterReplicationReleasesIt) {
    // A client interested in next hops that has not read the delete holds the index.
    rts_ifs_client* c = nullptr;
    replication_hold(&c);
    rnh* nh = rnh_alloc(sizeof(rnh));
    nh->rnh_output = discard_output;
    rnh_attach(nh);
    u_int idx = nh->rnh_index;
    rnh_detach(nh);
    EXPECT_EQ(rnh_lookup(idx), nullptr);
    EXPECT_EQ(rnh_alloc2(sizeof(rnh), idx, 0), nullptr);
    rts_ifstate_client_close(c);
    EXPECT_EQ(c, nullptr);
    rnh* again = rnh_alloc2(sizeof(rnh), idx, 0);
    ASSERT_NE(again, nullptr);
    rnh_free(again);
}

TEST_F(NextHops, FamilyAndEngineNumber) {
    rnh* nh = rnh_alloc(sizeof(rnh));
    rnh_attach(nh);
    recording(true);
    uint8_t af = 28, zero = 0, pfe = 3, pfe2 = 4;
    EXPECT_EQ(rnh_set_af(nullptr, &af), EINVAL);
    EXPECT_EQ(rnh_set_af(nh, &zero), 0);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(rnh_set_af(nh, &af), 0);
    EXPECT_EQ(nh->rnh_af, 28);
    EXPECT_EQ(events_of(nh), (std::vector<std::string>{"nh 2", "ifs:change 6"}));
    EXPECT_EQ(rnh_set_pfe(nh, &pfe), 0);
    EXPECT_EQ(rnh_set_pfe(nh, &pfe2), 0);
    EXPECT_EQ(nh->rnh_pfe, 3);
    uint8_t got = 0;
    EXPECT_EQ(rnh_get_af(nh, &got), 0);
    EXPECT_EQ(got, 0);  // not unicast: left alone
    EXPECT_EQ(rnh_get_af(nh, nullptr), EINVAL);
    recording(false);
    rnh_free(nh);
}

TEST_F(NextHops, RequestErrors) {
    rnh_req q = {};
    rnh* out;
    q.af = 46;
    EXPECT_EQ(rnh_request(q, &out), EINVAL);
    q.af = AF;
    q.op = RTM_OP_ADD;
    q.type = RNH_UNICAST;
    EXPECT_EQ(rnh_request(q, &out), EOPNOTSUPP);
    q.type = RNH_INDIRECT;
    EXPECT_EQ(rnh_request(q, &out), EOPNOTSUPP);  // the ".local." family makes no discard target
    q.index = dflt()->rtb_perm[RTB_PERM_DISCARD]->rnh_index;
    EXPECT_EQ(rnh_request(q, &out), EEXIST);
    q.op = RTM_OP_CHANGE;
    EXPECT_EQ(rnh_request(q, &out), EINVAL);  // a discard next hop is not indirect
    q.op = RTM_OP_GET;
    q.type = RNH_DISCARD;
    ASSERT_EQ(rnh_request(q, &out), 0);
    EXPECT_EQ(out, dflt()->rtb_perm[RTB_PERM_DISCARD]);
    q.index = 4000;
    EXPECT_EQ(rnh_request(q, &out), ENOENT);
    EXPECT_EQ(out, nullptr);
    q.op = RTM_OP_DELETE;
    q.type = RNH_SAMPLE;
    EXPECT_EQ(rnh_request(q, &out), ENOENT);
    q.op = 12;
    EXPECT_EQ(rnh_request(q, &out), EINVAL);
    q.op = RTM_OP_GETNEXT;
    q.index = 0;
    ASSERT_EQ(rnh_request(q, &out), 0);
    EXPECT_EQ(out->rnh_index, 1);
}

// A sample next hop that routes use cannot be deleted from under them.
TEST_F(NextHops, SampleDeleteRefusedWhileReferenced) {
    // A sample next hop over two unicast members named by index (32-byte elements).
    rnh* m[2];
    for (int i = 0; i < 2; i++) {
        auto a = sa(0x0a000060 + uint32_t(i));
        ASSERT_EQ(tf_nhrequest(nullptr, fams[0], RNH_UNICAST, 0, a.data(), 0, 0, 0, nullptr, nullptr, &m[i]), 0);
    }
    uint8_t e[64] = {};
    for (int i = 0; i < 2; i++) {
        uint16_t len = 32, index = m[i]->rnh_index;
        memcpy(e + 32 * i, &len, 2);
        memcpy(e + 32 * i + 6, &index, 2);
    }
    dev.ifd_attr[IFDA_KIND + 1] = 6;  // a device kind that takes sampled copies
    uint32_t words = 0;
    rnh_req s = {};
    s.op = RTM_OP_ADD;
    s.af = AF;
    s.type = RNH_SAMPLE;
    s.member_kind = RNH_UNILIST;
    s.memberlen = sizeof e;
    s.member = e;
    s.sample_words = &words;
    rnh* nh;
    ASSERT_EQ(rnh_request(s, &nh), 0);
    dev.ifd_attr[IFDA_KIND + 1] = 0;
    rnh_ref(nh);
    rnh_req q = {};
    q.op = RTM_OP_DELETE;
    q.af = AF;
    q.type = RNH_SAMPLE;
    q.index = nh->rnh_index;
    q.ifl = units[0]->ifl_index;
    rnh* out;
    EXPECT_EQ(rnh_request(q, &out), EBUSY);
    EXPECT_EQ(rnh_lookup(q.index), nh);
    q.af = 7;
    EXPECT_EQ(rnh_request(q, &out), EINVAL);
    q.af = AF;
    u_int member = m[0]->rnh_index;
    rnh_unref(nh);  // unreferenced now: goes through the family's free, with its members
    EXPECT_EQ(rnh_lookup(q.index), nullptr);
    EXPECT_EQ(rnh_lookup(member), nullptr);
}

TEST_F(NextHops, ObjectIndexTlvsReachTheRequest) {
    // A TLV list with one object-index TLV of two entries.
    alignas(4) uint8_t buf[4 + 4 + 24] = {};
    auto* info = reinterpret_cast<if_info*>(buf);
    info->ifi_kind = IFINFO_TLVS;
    info->ifi_len = 28;
    uint16_t head[2] = {IFI_TLV_OBJINDEX, 28};
    memcpy(info->ifi_tlvs, head, 4);
    if_obj_entry e[2] = {{6, 0, 300}, {6, 1, 301}};
    memcpy(info->ifi_tlvs + 4, e, sizeof e);
    rtcb_obj_index arr[2] = {};
    ASSERT_EQ(if_process_obj_index(info, if_fill_obj_array, arr, 2), 0);
    EXPECT_EQ(arr[0].value, 300);
    EXPECT_EQ(arr[1].value, 301);
    info->ifi_kind = 2;
    EXPECT_EQ(if_process_obj_index(info, if_fill_obj_array, arr, 2), EINVAL);
    EXPECT_NE(host::console_take().find("Expecting IFINFO_TLVS"), std::string::npos);
}

TEST_F(NextHops, MasterIndexesOnAReplicatingBackup) {
    rtcb cb = {};
    rtcb_obj_index arr[2] = {{6, 0, 900}, {6, 1, 901}};
    cb.rtcb_addi = arr;
    cb.rtcb_type = 2;
    cb.rtcb_master_indexes = 1;
    rts_set_current_request(&cb);
    u_int a = 1, b = 1;
    rnh_addi_get_nhindex(&a, &b);  // the master: nothing
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
    crv_failover_state = 1;
    rnh_addi_get_nhindex(&a, &b);
    EXPECT_EQ(a, 901u);
    EXPECT_EQ(b, 900u);
    EXPECT_EQ(rnh_addi_set_nhindex(5, 6), 0);
    EXPECT_EQ(arr[0].value, 5);
    cb.rtcb_type = 1;
    EXPECT_PANIC(rnh_addi_get_nhindex(&a, &b), "addi && current_rtcb->rtcb_type == 2");
    crv_failover_state = 0;
    rts_set_current_request(nullptr);
    EXPECT_EQ(rnh_addi_set_nhindex(5, 6), -1);
}

}  // namespace
}  // namespace rk::rtt
