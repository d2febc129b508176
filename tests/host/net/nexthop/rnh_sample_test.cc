// Sample and service next hops: copies to every member, sharing by member set, parameters,
// and services found by name.
#include <gtest/gtest.h>

#include <functional>

#include "rnh_kinds_fixture.h"

namespace rk::rtt {
namespace {

constexpr uint8_t KIND_ETHERNET = 6;

class Sample : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        recording(false);
        dev.ifd_attr[IFDA_KIND + 1] = KIND_ETHERNET;
        static bool sub;
        if (!sub) sub = ifroute_add(dflt(), 0x0a000000, 24, RTTYPE_IFDEST, 0) != nullptr;
        ASSERT_TRUE(sub);
    }
    void TearDown() override { dev.ifd_attr[IFDA_KIND + 1] = 0; }
};

int sample_req(int op, const std::vector<uint8_t>& e, rnh** out, rtb* t = dflt(), uint32_t words = 0,
               const void* params = nullptr) {
    rnh_req q = {};
    q.op = op;
    q.af = AF;
    q.member_kind = RNH_UNILIST;
    q.memberlen = static_cast<u_int>(e.size());
    q.member = e.data();
    q.sample_words = &words;
    q.sample_params = params;
    return rnh_sample_request(q, t, out);
}

TEST_F(Sample, EveryMemberGetsItsOwnCopy) {
    Leaks leaks;
    std::vector<rnh*> m = {uni(11), uni(12), uni(13)};
    rnh* s;
    ASSERT_EQ(sample_req(RTM_OP_ADD, by_index(RNHS_ELEM_LEN, m), &s), 0);
    rt* r = hold(s, 0x22000000);
    int out0 = packets_out;
    for (int i = 0; i < 5; i++) EXPECT_EQ(s->rnh_output(s, packet(60), RNH_OUT_FORWARD), 0);
    EXPECT_EQ(packets_out, out0 + 15);
    for (rnh* x : m) {
        EXPECT_EQ(x->rnh_packets, 5u);
        EXPECT_EQ(x->rnh_bytes, 300u);
    }
    rt_delete(dflt(), r);
    leaks.check();
}

TEST_F(Sample, SharedByMemberSetWhateverTheOrder) {
    Leaks leaks;
    std::vector<rnh*> m = {uni(21), uni(22), uni(23)};
    uint32_t params[2] = {0x01020304, 0x00000005};
    rnh *s, *again;
    ASSERT_EQ(sample_req(RTM_OP_ADD, by_index(RNHS_ELEM_LEN, m), &s, dflt(), 2, params), 0);
    rt* r = hold(s, 0x23000000);
    auto* rec = reinterpret_cast<rnh_sample*>(s);
    EXPECT_EQ(rec->rnhs_nwords, 2);
    // Copied up to the first zero byte and padded with zeros.
    EXPECT_EQ(memcmp(rec->rnhs_params, "\x04\x03\x02\x01\x05\0\0\0", 8), 0);
    EXPECT_EQ(s->rnh_iff, iff_lookup(AF, 0));
    for (int i = 1; i < 3; i++) EXPECT_LT(rec->rnhs_members[i - 1]->rnh_index, rec->rnhs_members[i]->rnh_index);
    auto reversed = by_index(RNHS_ELEM_LEN, {m[2], m[0], m[1]});
    EXPECT_EQ(sample_req(RTM_OP_ADD, reversed, &again), EEXIST);
    EXPECT_EQ(again, s);
    ASSERT_EQ(sample_req(RTM_OP_GET, reversed, &again), 0);
    EXPECT_EQ(again, s);
    EXPECT_EQ(sample_req(RTM_OP_GET, by_index(RNHS_ELEM_LEN, {m[0], m[1]}), &again), ENOENT);
    EXPECT_EQ(rnh_sample_traverse(s, nullptr, nullptr, [](rnh*, void*) { return 0; }), 0);
    EXPECT_EQ(rnh_sample_traverse(m[0], nullptr, nullptr, [](rnh*, void*) { return 0; }), EINVAL);
    rt_delete(dflt(), r);
    leaks.check();
}

TEST_F(Sample, RequestErrors) {
    Leaks leaks;
    rnh* a = uni(31);
    rnh* b = uni(32);
    rt* keep_a = hold(a, 0x24000000);
    rt* keep_b = hold(b, 0x25000000);
    Leaks held;
    auto good = by_index(RNHS_ELEM_LEN, {a, b});
    uint32_t big[RNHS_MAX_WORDS + 1] = {};
    Elem g1{RNH_UNICAST, 0, 0, 0, 0, sa(0x0a000041)}, g2{RNH_UNICAST, 0, 0, 0, 0, sa(0x0a000042)};
    rnh* out;
    EXPECT_EQ(sample_req(RTM_OP_ADD, by_index(RNHS_ELEM_LEN, {a}), &out), EINVAL);
    EXPECT_EQ(sample_req(RTM_OP_CHANGE, good, &out), EOPNOTSUPP);
    EXPECT_EQ(sample_req(RTM_OP_ADD, good, &out, nullptr), ENOENT);  // no table, no owner family
    EXPECT_EQ(sample_req(RTM_OP_ADD, good, &out, dflt(), RNHS_MAX_WORDS + 1, big), EINVAL);
    EXPECT_EQ(sample_req(RTM_OP_ADD, elems(RNHS_ELEM_LEN, {g1, g2}), &out), EINVAL);  // equal sort keys
    // A member of a kind that cannot take copies.
    dev.ifd_attr[IFDA_KIND + 1] = 29;
    EXPECT_EQ(sample_req(RTM_OP_ADD, good, &out), EINVAL);
    dev.ifd_attr[IFDA_KIND + 1] = KIND_ETHERNET;
    // Named by index, a member must be unicast.
    EXPECT_EQ(sample_req(RTM_OP_ADD, by_index(RNHS_ELEM_LEN, {a, dflt()->rtb_perm[RTB_PERM_DISCARD]}), &out), EINVAL);
    held.check();
    rt_delete(dflt(), keep_a);
    rt_delete(dflt(), keep_b);
    leaks.check();
}

TEST_F(Sample, DeletedThroughTheRequestOnlyWhenUnused) {
    Leaks leaks;
    rnh* s;
    ASSERT_EQ(sample_req(RTM_OP_ADD, by_index(RNHS_ELEM_LEN, {uni(51), uni(52)}), &s), 0);
    rt* r = hold(s, 0x26000000);
    rnh_req q = {};
    q.op = RTM_OP_DELETE;
    q.af = AF;
    q.type = RNH_SAMPLE;
    q.index = s->rnh_index;
    q.ifl = units[0]->ifl_index;
    rnh* out;
    EXPECT_EQ(rnh_request(q, &out), EBUSY);
    rt_delete(dflt(), r);  // the last release frees it
    leaks.check();
}

// ---------------------------------------------------------------- services

rnh* service_target;
int svc_nhrequest(rtb*, iff*, int type, uint32_t, const uint8_t*, u_int, u_int, uint32_t kind, const void*,
                  const uint8_t*, rnh** out) {
    *out = nullptr;
    if (type != RNH_UNICAST || kind != 5) return EINVAL;
    *out = service_target;
    return service_target != nullptr ? 0 : EHOSTUNREACH;
}
const iff_procs svc_procs = {nullptr, svc_nhrequest, nullptr, nullptr, nullptr, tf_nhfree, nullptr, nullptr, nullptr};

std::vector<uint8_t> service(uint32_t id, uint8_t s1, uint8_t s2, const char* name) {
    std::vector<uint8_t> d(6 + strlen(name) + 1);
    memcpy(d.data(), &id, 4);
    d[4] = s1;
    d[5] = s2;
    memcpy(&d[6], name, strlen(name) + 1);
    return d;
}

int service_req(int op, const std::vector<uint8_t>& d, rnh** out, u_int index = 0) {
    rnh_req q = {};
    q.op = op;
    q.af = AF;
    q.type = RNH_SERVICE;
    q.index = index;
    q.ifl = units[3]->ifl_index;
    q.member_kind = 5;
    q.memberlen = static_cast<u_int>(d.size());
    q.member = d.data();
    return rnh_request(q, out);
}

TEST_F(Sample, ServicesAreFoundByName) {
    Leaks leaks;
    const iff_procs* saved = fams[3]->iff_procs_;
    fams[3]->iff_procs_ = &svc_procs;
    // A next hop of its own: the family detaches it when it goes.
    service_target = rnh_alloc(sizeof(rnh));
    service_target->rnh_type = RNH_UNICAST;
    service_target->rnh_output = tf_output;
    service_target->rnh_flags = RNHF_NOREF_FREE;
    rnh_attach(service_target);
    rt* keep = hold(service_target, 0x27000000);
    auto d = service(77, 1, 2, "nat-pool");
    rnh *v, *w;
    ASSERT_EQ(service_req(RTM_OP_ADD, d, &v), 0);
    EXPECT_EQ(v->rnh_type, RNH_SERVICE);
    EXPECT_EQ(service_target->rnh_refcnt, 2u);
    EXPECT_EQ(rnh_service_get_id(service_target), 77u);
    rnh* other = uni(62);
    EXPECT_EQ(rnh_service_get_id(other), 0u);
    rnh_free_if_unused(other);
    EXPECT_EQ(rnh_service_request({RTM_OP_ADD, 0, units[3]->ifl_index, AF, RNH_SERVICE, 0, 0, 5,
                                   static_cast<u_int>(d.size()), d.data()}, &w),
              EEXIST);
    EXPECT_EQ(w, v);
    ASSERT_EQ(service_req(RTM_OP_GET, service(0, 1, 2, "nat-pool"), &w), 0);  // by name; the id is data
    EXPECT_EQ(w, v);
    EXPECT_EQ(service_req(RTM_OP_GET, service(77, 1, 3, "nat-pool"), &w), ENOENT);
    // Malformed data: too long, no name end, too short, another kind.
    std::vector<uint8_t> unterminated(40, 'a');
    EXPECT_EQ(service_req(RTM_OP_ADD, std::vector<uint8_t>(41, 0), &w), EINVAL);
    EXPECT_EQ(service_req(RTM_OP_ADD, unterminated, &w), EINVAL);
    EXPECT_EQ(service_req(RTM_OP_ADD, std::vector<uint8_t>(5, 0), &w), EINVAL);
    u_int idx = v->rnh_index;
    ASSERT_EQ(service_req(RTM_OP_DELETE, {}, &w, idx), 0);
    EXPECT_EQ(rnh_lookup(idx), nullptr);
    EXPECT_EQ(service_req(RTM_OP_DELETE, {}, &w, idx), ENOENT);
    ASSERT_EQ(service_req(RTM_OP_ADD, d, &v), 0);
    // The target's family goes: the target is detached and forgotten.
    rnh_service_detach(fams[3]);
    EXPECT_EQ(reinterpret_cast<rnh_service*>(v)->rnhv_iff, nullptr);
    ASSERT_EQ(service_req(RTM_OP_DELETE, {}, &w, v->rnh_index), 0);
    service_target = nullptr;
    EXPECT_EQ(service_req(RTM_OP_ADD, d, &v), EHOSTUNREACH);
    rt_delete(dflt(), keep);
    fams[3]->iff_procs_ = saved;
    leaks.check();
}

// A refused add at a chosen index reports nothing and leaves the index free: the same index
// is then taken by an add that succeeds.
TEST_F(Sample, RefusedAddAtAnIndexLeavesNoTrace) {
    Leaks leaks;
    rnh* a = uni(35);
    rnh* b = uni(36);
    rt* keep_a = hold(a, 0x28000000);
    rt* keep_b = hold(b, 0x29000000);
    Leaks held;
    const iff_procs* saved = fams[3]->iff_procs_;
    fams[3]->iff_procs_ = &svc_procs;
    service_target = nullptr;
    constexpr u_int index = 900;
    uint32_t big[RNHS_MAX_WORDS + 1] = {};
    auto sample_at = [&](const std::vector<uint8_t>& e, uint32_t words, const void* params) {
        rnh_req q = {};
        q.op = RTM_OP_ADD;
        q.af = AF;
        q.type = RNH_SAMPLE;
        q.index = index;
        q.member_kind = RNH_UNILIST;
        q.memberlen = static_cast<u_int>(e.size());
        q.member = e.data();
        q.sample_words = &words;
        q.sample_params = params;
        rnh* out;
        return rnh_sample_request(q, dflt(), &out);
    };
    struct Case {
        const char* what;
        std::function<int()> add;
        int err;
    } cases[] = {
        {"sample with too many parameter words", [&] { return sample_at(by_index(RNHS_ELEM_LEN, {a, b}), RNHS_MAX_WORDS + 1, big); }, EINVAL},
        {"sample with a discard member",
         [&] { return sample_at(by_index(RNHS_ELEM_LEN, {a, dflt()->rtb_perm[RTB_PERM_DISCARD]}), 0, nullptr); }, EINVAL},
        {"service without a target", [&] { rnh* w; return service_req(RTM_OP_ADD, service(5, 1, 1, "none"), &w, index); },
         EHOSTUNREACH},
    };
    for (const auto& c : cases) {
        recording(true);
        EXPECT_EQ(c.add(), c.err) << c.what;
        EXPECT_TRUE(events.empty()) << c.what << ": " << events.size() << " reports";
        recording(false);
        EXPECT_FALSE(ift_taken(&rnhtable, index)) << c.what;
        held.check();
    }
    rnh* s;
    rnh_req q = {};
    auto e = by_index(RNHS_ELEM_LEN, {a, b});
    q.op = RTM_OP_ADD;
    q.af = AF;
    q.index = index;
    q.member_kind = RNH_UNILIST;
    q.memberlen = static_cast<u_int>(e.size());
    q.member = e.data();
    ASSERT_EQ(rnh_sample_request(q, dflt(), &s), 0);
    EXPECT_EQ(s->rnh_index, index);
    rt* r = hold(s, 0x2a000000);
    rt_delete(dflt(), r);
    fams[3]->iff_procs_ = saved;
    rt_delete(dflt(), keep_a);
    rt_delete(dflt(), keep_b);
    leaks.check();
}

// A replication client that has not yet seen a sample's members, or a service's target, gets
// them first: they are the sample's and the service's parents.
TEST_F(Sample, MembersAndTargetsAreReplicationParents) {
    Leaks leaks;
    rts_ifs_client* c = nullptr;
    replication_hold(&c);
    rnh* a = uni(71);
    rnh* b = uni(72);
    rt* keep_a = hold(a, 0x2b000000);
    rt* keep_b = hold(b, 0x2c000000);
    auto parent = [&](rnh* nh) { return rts_ifs_methods(IFS_KIND_RNH)->get_parent(c, &nh->rnh_ifstate); };
    rnh* s;
    ASSERT_EQ(sample_req(RTM_OP_ADD, by_index(RNHS_ELEM_LEN, {b, a}), &s), 0);
    rt* r = hold(s, 0x2d000000);
    EXPECT_EQ(parent(s), (a->rnh_index < b->rnh_index ? a : b)->rnh_ifstate);  // members sorted by index
    const iff_procs* saved = fams[3]->iff_procs_;
    fams[3]->iff_procs_ = &svc_procs;
    service_target = b;
    rnh* v;
    ASSERT_EQ(service_req(RTM_OP_ADD, service(9, 3, 4, "parents"), &v), 0);
    EXPECT_EQ(parent(v), b->rnh_ifstate);
    rnh* w;
    ASSERT_EQ(service_req(RTM_OP_DELETE, {}, &w, v->rnh_index), 0);
    service_target = nullptr;
    fams[3]->iff_procs_ = saved;
    rt_delete(dflt(), r);
    rt_delete(dflt(), keep_a);
    rt_delete(dflt(), keep_b);
    rts_ifstate_client_close(c);
    leaks.check();
}

}  // namespace
}  // namespace rk::rtt
