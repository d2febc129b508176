// What a bundle driver asks of the interface code: the bundle a member unit belongs to (only
// for the families of bundle members), and the member's address change carrying the bundle's
// MAC with the member's own address as the third and its state bits masked.
#include <gtest/gtest.h>

#include <vector>

#include "rt_fixture.h"
#include "net/if/if_ae_bundle.h"
#include "net/if/if_ether.h"
#include "net/if/if_request.h"

namespace rk {
namespace {

using namespace rtt;

struct Seen {
    int op;
    uint16_t state;
    std::vector<uint8_t> lladdr, lladdr2;
};
std::vector<Seen> seen;
int record(ifd*, int op, const void* msgv) {
    const auto* m = static_cast<const if_dev_msg*>(msgv);
    seen.push_back({op, m->dm_state, std::vector<uint8_t>(m->dm_lladdr, m->dm_lladdr + m->dm_lladdr[0]),
                    std::vector<uint8_t>(m->dm_lladdr2, m->dm_lladdr2 + m->dm_lladdr2[0])});
    return 0;
}

TEST(AeBundle, MemberTakesTheBundlesMac) {
    ether_ifd bundle{}, member{};
    for (ether_ifd* e : {&bundle, &member}) e->ed_if.ifd_procs_.iflconfig = ether_iflconfig;
    const uint8_t bmac[6] = {0x02, 0, 0, 0, 0xae, 0}, mmac[6] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x51};
    memcpy(bundle.ed_lladdr.sdl_data, bmac, 6);
    member.ed_lladdr = {14, 18, 0, 6, 0, 6, 0, {}};
    memcpy(member.ed_lladdr.sdl_data, mmac, 6);
    member.ed_if.ifd_state = 0xffff;
    EXPECT_EQ(ae_update_cifd_macaddr(&bundle.ed_if, &member.ed_if), EOPNOTSUPP) << "no configuration procedure";
    member.ed_if.ifd_procs_.ifdconfig = record;
    seen.clear();
    ASSERT_EQ(ae_update_cifd_macaddr(&bundle.ed_if, &member.ed_if), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].op, RTM_OP_CHANGE);
    EXPECT_EQ(seen[0].state, AE_MEMBER_STATE);
    EXPECT_EQ(seen[0].lladdr, (std::vector<uint8_t>{14, 18, 0, 0, 6, 0, 6, 0, 0x02, 0, 0, 0, 0xae, 0}));
    EXPECT_EQ(std::vector<uint8_t>(seen[0].lladdr2.end() - 6, seen[0].lladdr2.end()),
              std::vector<uint8_t>(mmac, mmac + 6));
}

TEST(AeBundle, BundleNameOnlyForMemberFamilies) {
    world();
    uint32_t v = 1;
    EXPECT_EQ(agg_get_bundle_name(nullptr, &v), nullptr);
    EXPECT_EQ(agg_get_bundle_name(units[0], &v), nullptr) << "an ordinary family";
    for (const iff_procs* p : {&ae_ether_procs, &sa_procs}) {
        auto* l = static_cast<ifl*>(malloc(sizeof(ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
        l->ifl_unit = 90;
        ASSERT_EQ(ifl_attach(&dev, l), 0);
        EXPECT_EQ(agg_get_bundle_name(l, &v), nullptr) << "no family at all";
        auto* a = static_cast<agg_iff*>(malloc(sizeof(agg_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
        a->ag_iff.iff_af = 1;
        a->ag_iff.iff_procs_ = p;
        strlcpy(a->ag_bundle, "ae3", sizeof a->ag_bundle);
        a->ag_value = 17;
        ASSERT_EQ(iff_attach(l, &a->ag_iff), 0);
        const char* name = agg_get_bundle_name(l, &v);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, "ae3");
        EXPECT_EQ(v, 17u);
        iff_detach(&a->ag_iff);
        free(a, M_IFFAMILY);
        ifl_detach(l);
        free(l, M_IFLOGICAL);
    }
}

}  // namespace
}  // namespace rk
