// Aggregated-Ethernet bundles by name: links take and give back slots, names that share a
// beginning coexist, hostile names are refused, and every bundle is freed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host.h"
#include "kern/support/malloc.h"
#include "net/if/if_agg.h"

namespace rk {
namespace {

class Agg : public ::testing::Test {
protected:
    void SetUp() override {
        free(malloc(8, M_IFFAMILY, M_WAITOK), M_IFFAMILY);
        inuse_ = M_IFFAMILY->ks_inuse;
    }
    void TearDown() override {
        for (const std::string& n : names()) EXPECT_EQ(agg_ptree_bundle(n.c_str(), AGG_OP_DELETE), 1);
        EXPECT_TRUE(names().empty());
        EXPECT_EQ(M_IFFAMILY->ks_inuse, inuse_);
    }
    static std::vector<std::string> names() {
        std::vector<std::string> v;
        agg_tree_walk([](agg_bnode* b, void* a) { static_cast<std::vector<std::string>*>(a)->push_back(b->ab_name); },
                      &v);
        return v;
    }
    uint32_t inuse_ = 0;
};

TEST_F(Agg, LinksTakeSlotsInTheirBundle) {
    EXPECT_EQ(agg_ptree_handle_link("ae0", 101, AGG_OP_DELETE), 0);  // no such bundle
    EXPECT_EQ(agg_ptree_handle_link("ae0", 101, AGG_OP_ADD), 1);
    agg_bnode* b = agg_get_bnode_from_name("ae0");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(agg_ptree_handle_link("ae0", 101, AGG_OP_ADD), 1);  // already there: unchanged
    for (uint32_t id = 102; id < 101 + AGG_MAX_LINKS; id++) EXPECT_EQ(agg_ptree_handle_link("ae0", id, AGG_OP_ADD), 1);
    EXPECT_EQ(agg_ptree_handle_link("ae0", 999, AGG_OP_ADD), 0);  // no free slot
    EXPECT_EQ(agg_ptree_mark_link_bundled("ae0", 103, 1), 1);
    EXPECT_EQ(b->ab_link[2].al_id, 103u);
    EXPECT_EQ(b->ab_link[2].al_bundled, 1u);
    EXPECT_EQ(agg_ptree_handle_link("ae0", 103, AGG_OP_DELETE), 1);
    EXPECT_EQ(b->ab_link[2].al_id, 0u);
    EXPECT_EQ(b->ab_link[2].al_bundled, 0u);
    EXPECT_EQ(agg_ptree_handle_link("ae0", 103, AGG_OP_DELETE), 1);  // not there: still 1
    EXPECT_EQ(agg_ptree_handle_link("ae0", 999, AGG_OP_ADD), 1);      // the freed slot
    EXPECT_EQ(b->ab_link[2].al_id, 999u);
    EXPECT_EQ(agg_ptree_mark_link_bundled("ae0", 103, 1), 0);
    EXPECT_PANIC((void)agg_ptree_handle_link("ae0", 1, 2), "agg_ptree_handle_link");
    EXPECT_PANIC((void)agg_ptree_link(b, 1, 2), "agg_ptree_link");
}

TEST_F(Agg, NamesSharingABeginningCoexistAndHostileNamesAreRefused) {
    // Without the NUL in every key, a 13-character name would be a prefix of a 14-character one.
    const char* ok[] = {"ae0", "ae01", "aggregate-012", "aggregate-0123", "aggregate-01234", "a"};
    for (const char* n : ok) EXPECT_EQ(agg_ptree_handle_link(n, 7, AGG_OP_ADD), 1) << n;
    for (const char* n : ok) {
        agg_bnode* b = agg_get_bnode_from_name(n);
        ASSERT_NE(b, nullptr) << n;
        EXPECT_STREQ(b->ab_name, n);
    }
    std::vector<std::string> v = names();
    EXPECT_EQ(v.size(), 6u);
    EXPECT_EQ(agg_ptree_bundle("ae0", AGG_OP_ADD), 0);  // present already
    // A name too long for the 16-byte field, a null name and link id 0 are refused.
    EXPECT_EQ(agg_ptree_handle_link("aggregate-012345", 7, AGG_OP_ADD), 0);
    EXPECT_EQ(agg_ptree_handle_link(nullptr, 7, AGG_OP_ADD), 0);
    EXPECT_EQ(agg_ptree_handle_link("ae9", 0, AGG_OP_ADD), 0);
    EXPECT_EQ(agg_get_bnode_from_name("ae9"), nullptr);
    EXPECT_EQ(agg_get_bnode_from_name(nullptr), nullptr);
    EXPECT_EQ(agg_ptree_bundle("nope", AGG_OP_DELETE), 0);
    EXPECT_EQ(names().size(), 6u);
}

}  // namespace
}  // namespace rk
