// Source-address choice: the table's primary when the router prefers it, else the unit
// asked for, the address the next hop serves, the second unit, and the table's primary.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "netinet/ip/in.h"
#include "netinet/ip/in_var.h"
#include "rt_fixture.h"

namespace rk::rtt {
namespace {

struct FakeRoute {
    rt r;
    uint32_t spare[4];
};

uint32_t A(uint32_t host_order) { return htonl(host_order); }

class InPrimary : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world(); }
    void SetUp() override {
        block_ = {};
        dflt()->rtb_family_area = &block_;
        in_system_default_address.sin_addr.s_addr = 0;
        in_local_address_sel = 0;
        // 10.0.0.1 on unit 0 comes first and is the table's primary.
        a0_ = add(0, 0x0a000001, 24);
        a1_ = add(1, 0x0a010001, 24);
        a2_ = add(2, 0x0a020001, 24);
        a1b_ = add(1, 0x0a010102, 24);  // a second subnet of unit 1
    }
    void TearDown() override {
        for (auto& [f, a] : live_) in_ifadelete(f, a);
        dflt()->rtb_family_area = nullptr;
        in_local_address_sel = 0;
    }

    rnh* nh_for(uint32_t key, u_int len, int type = RNH_RESOLVE, iff* owner = nullptr) {
        auto fr = std::make_unique<FakeRoute>();
        *fr = {};
        fr->r.rt_keylen = static_cast<uint16_t>(len);
        fr->r.rt_key[0] = htonl(key);
        auto nh = std::make_unique<rnh>();
        *nh = {};
        nh->rnh_rt = &fr->r;
        nh->rnh_type = static_cast<uint8_t>(type);
        nh->rnh_iff = owner;
        routes_.push_back(std::move(fr));
        nhs_.push_back(std::move(nh));
        return nhs_.back().get();
    }
    ifa* add(u_int unit, uint32_t addr, u_int len) {
        iff* f = fams[unit];
        recs_.emplace_back();
        ifa* a = &recs_.back();
        *a = {};
        a->ifa_local = nh_for(addr, 32, RNH_LOCAL, f);
        a->ifa_dest = nh_for(addr & (~0u << (32 - len)), len, RNH_RESOLVE, f);
        a->ifa_plen = static_cast<uint16_t>(len);
        a->ifa_dest->rnh_ifa = in_ifaadd(f, a);
        live_.push_back({f, a});
        return a;
    }

    in_rtb_block block_;
    ifa *a0_, *a1_, *a2_, *a1b_;
    std::deque<ifa> recs_;
    std::vector<std::unique_ptr<FakeRoute>> routes_;
    std::vector<std::unique_ptr<rnh>> nhs_;
    std::vector<std::pair<iff*, ifa*>> live_;
};

TEST_F(InPrimary, ChoiceByPreferenceUnitsAndNextHop) {
    rtb* t = dflt();
    ASSERT_EQ(block_.irb_primary, A(0x0a000001));
    u_int u2 = units[2]->ifl_index, u3 = units[3]->ifl_index;
    rnh* sub1b = a1b_->ifa_dest;                                      // serves 10.1.1.2
    rnh* gw1 = nh_for(0x0a010105, 32, RNH_UNICAST, fams[1]);          // no record: the unit's primary
    rnh* group = nh_for(0xe0000005, 32, RNH_RESOLVE, fams[1]);        // a class-D resolve next hop
    rnh* local = nh_for(0x0a020001, 32, RNH_LOCAL, fams[2]);
    rnh* foreign = nh_for(0x0a030001, 32, RNH_UNICAST, fams[3]);      // its family is in another table
    fams[3]->iff_rtbid = 0x7ff0;
    struct {
        const char* name;
        int sel;
        rtb* t;
        rnh* nh;
        u_int ua, ub;
        int nopref;
        uint32_t want;  // host order
    } const cases[] = {
        {"served record", 0, t, sub1b, 0, 0, 0, 0x0a010102},
        {"owner's primary without a record", 0, t, gw1, 0, 0, 0, 0x0a010001},
        {"first unit before the next hop", 0, t, sub1b, u2, 0, 0, 0x0a020001},
        {"next hop before the second unit", 0, t, sub1b, 0, u2, 0, 0x0a010102},
        {"second unit without a next hop", 0, t, nullptr, 0, u2, 0, 0x0a020001},
        {"unit without addresses falls through", 0, t, nullptr, u3, 0, 0, 0x0a000001},
        {"foreign next hop ignored", 0, t, foreign, 0, 0, 0, 0x0a000001},
        {"nothing: the table's primary", 0, t, nullptr, 0, 0, 0, 0x0a000001},
        {"no table", 0, nullptr, nullptr, 0, 0, 0, 0},
        {"preference: table over the next hop's unit", 1, t, sub1b, u2, 0, 0, 0x0a000001},
        {"preference waived by the caller", 1, t, sub1b, 0, 0, 1, 0x0a010102},
        {"preference skips local next hops", 1, t, local, 0, 0, 0, 0x0a020001},
        {"preference skips group resolve next hops", 1, t, group, 0, 0, 0, 0x0a010001},
    };
    for (const auto& c : cases) {
        in_local_address_sel = c.sel;
        EXPECT_EQ(in_primary(c.t, c.nh, c.ua, c.ub, c.nopref), A(c.want)) << c.name;
    }
    fams[3]->iff_rtbid = 0;
}

TEST_F(InPrimary, TableWithoutAddressesGivesZero) {
    for (auto& [f, a] : live_) in_ifadelete(f, a);
    live_.clear();
    EXPECT_EQ(block_.irb_primary, 0u);
    in_local_address_sel = 1;
    rnh* gw = nh_for(0x0a000005, 32, RNH_UNICAST, fams[0]);
    EXPECT_EQ(in_primary(dflt(), gw, units[1]->ifl_index, units[2]->ifl_index, 0), 0u);
    in_local_address_sel = 0;
    EXPECT_EQ(in_primary(dflt(), gw, units[1]->ifl_index, units[2]->ifl_index, 0), 0u);
}

}  // namespace
}  // namespace rk::rtt
