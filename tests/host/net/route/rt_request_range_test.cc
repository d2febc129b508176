// Request fields out of range: every request refuses them with EINVAL before it looks
// anything up or stores anything (they come straight from routing-socket messages).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rt_fixture.h"
#include "net/route/rt_cos.h"

namespace rk::rtt {
namespace {

class RequestRanges : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        recording(false);
        t_ = table_add(("range" + std::to_string(serial_++)).c_str());
        ASSERT_NE(t_, nullptr);
        nh_before_ = ift_getnext_index(&rnhtable, 0xfff0);
    }
    void TearDown() override {
        EXPECT_EQ(ift_getnext_index(&rnhtable, 0xfff0), nh_before_);  // nothing at the top of the space
        EXPECT_EQ(table_delete(t_), 0);
    }
    static inline int serial_;
    rtb* t_ = nullptr;
    u_int nh_before_ = 0;
};

// One field set out of range, named for the failure message.
template <typename Q>
struct FieldCase {
    const char* what;
    std::function<void(Q&)> set;
};

struct KeyBuf {
    uint8_t b[32] = {0x30};
};

// A discard route to 48.0.0.0/8 through a next hop made by the family on unit 0.
rt_req base_req(const KeyBuf& k, const std::vector<uint8_t>& gw) {
    rt_req q = {};
    q.op = RTM_OP_ADD;
    q.keylen = 8;
    q.key = k.b;
    q.type = RTTYPE_USER;
    q.nhtype = RNH_UNICAST;
    q.nhifl = units[0]->ifl_index;
    q.gw = gw.data();
    return q;
}

TEST_F(RequestRanges, RouteRequest) {
    KeyBuf k;
    std::vector<uint8_t> gw = sa(0x0a000001);
    gw[1] = 0;  // no family: the unit's family makes the next hop, with the request's index
    auto cos = std::vector<uint8_t>(rt_cos_info_len(1));
    auto* ci = reinterpret_cast<rt_cos_info*>(cos.data());
    ci->rci_lead = 1;
    ci->rci_count = 1;
    ci->rci_index = 0xffff;
    ci->rci_entries[0] = {0, 0, 3};
    u_int maxbits = rtb_max_keylen(t_);
    EXPECT_EQ(maxbits, 136u);  // destination to TCP flags
    const FieldCase<rt_req> cases[] = {
        {"op -1", [](rt_req& q) { q.op = -1; }},
        {"op 10", [](rt_req& q) { q.op = RTM_N_OPS; }},
        {"key past the lookup key", [&](rt_req& q) { q.keylen = maxbits + 1; }},
        {"key of 200 bits", [](rt_req& q) { q.keylen = 200; }},
        {"key near 2^32", [](rt_req& q) { q.keylen = 0xfffffff0; }},
        {"key length without key", [](rt_req& q) { q.key = nullptr; }},
        {"type -1", [](rt_req& q) { q.type = -1; }},
        {"type -3", [](rt_req& q) { q.type = -3; }},
        {"type 15", [](rt_req& q) { q.type = RTTYPE_MAX + 1; }},
        {"type 255", [](rt_req& q) { q.type = 255; }},
        {"flag 0x80", [](rt_req& q) { q.flags = 0x80; }},
        {"replication flag", [](rt_req& q) { q.flags = RTF_REPLICATED; }},
        {"next-hop index 0xffff", [](rt_req& q) { q.nhindex = 0xffff; }},
        {"next-hop index 0x10000", [](rt_req& q) { q.nhindex = 0x10000; }},
        {"interface 0xffff", [](rt_req& q) { q.ifl = 0xffff; q.flags = RTF_IFCHECK; }},
        {"next-hop interface 0x10000", [](rt_req& q) { q.nhifl = 0x10000; }},
        {"CoS index 0xffff", [&](rt_req& q) { q.cos = ci; }},
        {"get with a long key", [](rt_req& q) { q.op = RTM_OP_GET; q.keylen = 300; }},
        {"get with type spec 0x100", [](rt_req& q) { q.op = RTM_OP_GET; q.type = 0x100; }},
        {"delete of type -1", [](rt_req& q) { q.op = RTM_OP_DELETE; q.type = -1; }},
    };
    for (const auto& c : cases) {
        rt_req q = base_req(k, gw);
        c.set(q);
        rt* out = reinterpret_cast<rt*>(1);
        EXPECT_EQ(rt_request(t_, q, &out), EINVAL) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_EQ(t_->rtb_ops->rn_find(t_, 8, k.b, 0, 0, 0, 0), nullptr) << c.what;
    }
    // A lookup's type spec of two types is no range error.
    rt_req get = base_req(k, gw);
    get.op = RTM_OP_GET;
    get.type = 0x97;
    rt* none = nullptr;
    EXPECT_EQ(rt_request(t_, get, &none), ENOENT);
    // Statistics requests check the key as lookups do.
    rt_stats_rec stats;
    EXPECT_EQ(rt_getstats(t_, RTM_OP_GET, 1, 300, k.b, 0, 0, 0, 0, &none, &stats), EINVAL);
    EXPECT_EQ(rt_getstats(t_, RTM_OP_GET, 1, 8, k.b, -1, 0, 0, 0, &none, &stats), EINVAL);
    // The edge values that are in range are taken: the longest key, index 0xfffe.
    rt_req q = base_req(k, gw);
    q.keylen = maxbits;
    q.nhindex = 0xfffe;
    rt* r = nullptr;
    ASSERT_EQ(rt_request(t_, q, &r), 0);
    EXPECT_EQ(r->rt_keylen, maxbits);
    EXPECT_EQ(r->rt_nh->rnh_index, 0xfffe);
    q.op = RTM_OP_DELETE;
    EXPECT_EQ(rt_request(t_, q, &r), 0);
    EXPECT_EQ(rnh_lookup(0xfffe), nullptr);
    // Nothing below the request takes a length past what a key can hold either.
    uint8_t key[4] = {};
    EXPECT_EQ(rt_alloc(0xffffffe0, key, RTTYPE_USER, 0, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(rnh_alloc2(sizeof(rnh), 0xffff, 0), nullptr);
    uint32_t zero = 0;
    rt* bare = rt_alloc(0, &zero, RTTYPE_USER, 0, 0, nullptr, nullptr);
    EXPECT_EQ(rt_cos_add_rtdata(bare, ci), EINVAL);
    rt_free(bare);
}

// Op 0 adds (and replaces) like op 1.
TEST_F(RequestRanges, RouteOpZeroAdds) {
    rt* r = nullptr;
    ASSERT_EQ(route_req(t_, RTM_OP_NONE, 0x31000000, 8, RTTYPE_USER, RNH_DISCARD, 0, &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rt_nh, t_->rtb_perm[RTB_PERM_DISCARD]);
    rt* again = nullptr;
    ASSERT_EQ(route_req(t_, RTM_OP_NONE, 0x31000000, 8, RTTYPE_USER, RNH_REJECT, 0, &again), 0);
    EXPECT_EQ(again->rt_nh, t_->rtb_perm[RTB_PERM_REJECT]);
    EXPECT_EQ(route_req(t_, RTM_OP_DELETE, 0x31000000, 8), 0);
}

TEST_F(RequestRanges, TableRequest) {
    const FieldCase<rt_table_req> cases[] = {
        {"op -1", [](rt_table_req& q) { q.op = -1; }},
        {"op 10", [](rt_table_req& q) { q.op = RTM_N_OPS; }},
        {"family -1", [](rt_table_req& q) { q.af = -1; }},
        {"id 0x10000", [](rt_table_req& q) { q.id = 0x10000; }},
        {"logical router 256", [](rt_table_req& q) { q.lrid = 256; }},
        {"table next-hop index 0xffff", [](rt_table_req& q) { q.table_nh_index = 0xffff; }},
        {"table next-hop index 0x10000", [](rt_table_req& q) { q.table_nh_index = 0x10000; }},
        {"name of 129 bytes", [](rt_table_req& q) { q.namelen = RTB_NAME_LENGTH + 1; }},
        {"router name of 129 bytes", [](rt_table_req& q) { q.lrnamelen = RTB_NAME_LENGTH + 1; }},
        {"options 0x10000", [](rt_table_req& q) { q.options = 0x10000; }},
        {"input filter 0x10000", [](rt_table_req& q) { q.input_filter = 0x10000; }},
        {"name length without name", [](rt_table_req& q) { q.name = nullptr; }},
    };
    for (const auto& c : cases) {
        rt_table_req q = table_add_req(AF, "ranged");
        c.set(q);
        rtb* out = reinterpret_cast<rtb*>(1);
        EXPECT_EQ(rt_table_request(q, &out), EINVAL) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_EQ(rt_table_name_find(AF, 7, "ranged"), nullptr) << c.what;
    }
    EXPECT_EQ(ift_getnext_index(&lrtable, 0), 0u);  // no logical router beside "null"
    // Interface bindings.
    u_int got;
    rtb* bound;
    EXPECT_EQ(rt_table_if_request(RTM_OP_ADD, AF, 0xffff, t_->rtb_id, &got, &bound), EINVAL);
    EXPECT_EQ(rt_table_if_request(RTM_OP_ADD, AF, units[1]->ifl_index, 0x10000, &got, &bound), EINVAL);
}

TEST_F(RequestRanges, NextHopRequest) {
    const FieldCase<rnh_req> cases[] = {
        {"op -1", [](rnh_req& q) { q.op = -1; }},
        {"op 10", [](rnh_req& q) { q.op = RTM_N_OPS; }},
        {"family -1", [](rnh_req& q) { q.af = -1; }},
        {"index 0xffff", [](rnh_req& q) { q.index = 0xffff; }},
        {"index 0x10000", [](rnh_req& q) { q.index = 0x10000; }},
        {"interface 0xffff", [](rnh_req& q) { q.ifl = 0xffff; }},
        {"type -1", [](rnh_req& q) { q.type = -1; }},
        {"type 256", [](rnh_req& q) { q.type = 256; }},
        {"target type -1", [](rnh_req& q) { q.target_type = -1; }},
        {"table id 0x10000", [](rnh_req& q) { q.tableid = 0x10000; }},
    };
    for (const auto& c : cases) {
        rnh_req q = {};
        q.op = RTM_OP_GET;
        q.af = AF;
        q.type = RNH_SAMPLE;
        c.set(q);
        rnh* out = reinterpret_cast<rnh*>(1);
        EXPECT_EQ(rnh_request(q, &out), EINVAL) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
}

}  // namespace
}  // namespace rk::rtt
