// Route class-of-service records: shared by content, counted, numbered.
#include <gtest/gtest.h>

#include <vector>

#include "rt_fixture.h"
#include "net/route/rt_cos.h"

namespace rk::rtt {
namespace {

// CoS information with entries {row, column, value}.
std::vector<uint8_t> cinfo(uint16_t lead, uint16_t index, std::vector<rt_cos_entry> entries) {
    std::vector<uint8_t> buf(rt_cos_info_len(static_cast<u_int>(entries.size())));
    auto* ci = reinterpret_cast<rt_cos_info*>(buf.data());
    ci->rci_lead = lead;
    ci->rci_count = static_cast<uint16_t>(entries.size());
    ci->rci_index = index;
    for (size_t i = 0; i < entries.size(); i++) ci->rci_entries[i] = entries[i];
    return buf;
}
const rt_cos_info* ci(const std::vector<uint8_t>& b) { return reinterpret_cast<const rt_cos_info*>(b.data()); }

class Cos : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        uint32_t k = 0;
        for (auto*& r : r_) r = rt_alloc(0, &k, RTTYPE_USER, 0, 0, nullptr, nullptr);
    }
    void TearDown() override {
        for (auto* r : r_) rt_free(r);
    }
    rt* r_[3];
};

TEST_F(Cos, EqualInformationSharesOneRecord) {
    auto a = cinfo(7, 0, {{1, 0, 5}, {0, 1, 9}});
    auto b = cinfo(7, 0, {{0, 1, 9}, {1, 0, 5}});
    ASSERT_EQ(rt_cos_add_rtdata(r_[0], ci(a)), 0);
    ASSERT_EQ(rt_cos_add_rtdata(r_[1], ci(b)), 0);
    rt_cos_data* d = rtx_cos(r_[0]);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(rtx_cos(r_[1]), d);
    EXPECT_EQ(d->rcd_refs, 2u);
    EXPECT_EQ(rt_cos_data_find_by_index(d->rcd_index), d);
    // Reported in row order, column 0 first.
    std::vector<uint8_t> out(rt_cos_info_len(8));
    auto* o = reinterpret_cast<rt_cos_info*>(out.data());
    EXPECT_EQ(rt_cos_fillin_cinfo(d, o), 14);
    EXPECT_EQ(rt_cos_fillin_cinfo(d, nullptr), 14);
    EXPECT_EQ(o->rci_lead, 7);
    EXPECT_EQ(o->rci_count, 2);
    EXPECT_EQ(o->rci_index, d->rcd_index);
    EXPECT_EQ(o->rci_entries[0].rce_row, 0);
    EXPECT_EQ(o->rci_entries[0].rce_col, 1);
    EXPECT_EQ(o->rci_entries[1].rce_row, 1);
    rt_cos_delete_rtdata(r_[0]);
    EXPECT_EQ(rtx_cos(r_[0]), nullptr);
    EXPECT_EQ(d->rcd_refs, 1u);
    u_int idx = d->rcd_index;
    rt_cos_delete_rtdata(r_[1]);
    EXPECT_EQ(rt_cos_data_find_by_index(idx), nullptr);
}

TEST_F(Cos, KeyRulesAndErrors) {
    auto twice = cinfo(1, 0, {{2, 1, 3}, {2, 1, 4}});
    ASSERT_EQ(rt_cos_add_rtdata(r_[0], ci(twice)), 0);
    EXPECT_EQ(rtx_cos(r_[0])->rcd_key[2 + 2 * 2 + 1], 4);  // the later entry wins
    auto empty = cinfo(1, 0, {});
    ASSERT_EQ(rt_cos_add_rtdata(r_[1], ci(empty)), 0);
    for (int i = 2; i < 10; i++) EXPECT_EQ(rtx_cos(r_[1])->rcd_key[i], 255);
    EXPECT_EQ(rt_cos_fillin_cinfo(rtx_cos(r_[1]), nullptr), 6);
    rt_cos_data* kept = rtx_cos(r_[1]);
    EXPECT_EQ(rt_cos_add_rtdata(r_[1], ci(cinfo(1, 0, {{4, 0, 1}}))), EINVAL);
    EXPECT_EQ(rt_cos_add_rtdata(r_[1], ci(cinfo(1, 0, {{0, 2, 1}}))), EINVAL);
    EXPECT_EQ(rtx_cos(r_[1]), kept);
    // A wanted index that a live record holds: EEXIST, unless the information is that record's.
    u_int taken = kept->rcd_index;
    EXPECT_EQ(rt_cos_add_rtdata(r_[2], ci(cinfo(9, static_cast<uint16_t>(taken), {}))), EEXIST);
    EXPECT_EQ(rtx_cos(r_[2]), nullptr);
    ASSERT_EQ(rt_cos_add_rtdata(r_[2], ci(cinfo(1, static_cast<uint16_t>(taken + 50), {}))), 0);
    EXPECT_EQ(rtx_cos(r_[2]), kept);
    ASSERT_EQ(rt_cos_add_rtdata(r_[2], ci(cinfo(9, 4000, {}))), 0);
    EXPECT_EQ(rtx_cos(r_[2])->rcd_index, 4000);
    EXPECT_EQ(kept->rcd_refs, 1u);  // r_[2] moved to its new record
    EXPECT_EQ(rt_cos_data_getnext_index(taken), 4000u);
    for (auto* r : r_) rt_cos_delete_rtdata(r);
}

TEST_F(Cos, RouteRequestCarriesCos) {
    rtb* t = table_add("cos");
    ASSERT_NE(t, nullptr);
    auto info = cinfo(3, 0, {{3, 1, 200}});
    auto k = key4(0x50000000);
    rt_req q = {};
    q.op = RTM_OP_ADD;
    q.keylen = 8;
    q.key = k.data();
    q.type = RTTYPE_USER_DISCARD;
    q.nhtype = RNH_DISCARD;
    q.nhifl = units[0]->ifl_index;
    q.cos = info.data();
    rt* r;
    ASSERT_EQ(rt_request(t, q, &r), 0);
    ASSERT_NE(rtx_cos(r), nullptr);
    EXPECT_EQ(rtx_cos(r)->rcd_key[2 + 2 * 3 + 1], 200);
    auto bad = cinfo(3, 0, {{5, 0, 1}});
    q.cos = bad.data();
    EXPECT_EQ(rt_request(t, q, &r), EINVAL);
    rt_delete(t, rn_find(t, 8, k.data(), 0, 0, 0, 0));
    EXPECT_EQ(table_delete(t), 0);
}

}  // namespace
}  // namespace rk::rtt
