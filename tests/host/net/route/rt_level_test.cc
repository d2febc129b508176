// The second-byte level against the tree it stands in front of: seeded random adds, deletes,
// changes and retypes of routes of every length (the default route, host routes, lengths on
// both sides of 8 and 16 bits), usable and unusable chain heads and clones; packet lookups
// through the level against the tree's own longest match, every level and cache entry
// against one computed afresh, the level's key counts against the tree, and its memory
// given back.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "rt_fixture.h"

namespace rk::rtt {
namespace {

uint32_t mask(u_int len) { return len == 0 ? 0 : ~0u << (32 - len); }

// Parameters: seed; the level's sizes (table, block, drop; 0: the kernel's); table options
// (1: the first-byte cache); how many first bytes the keys use; routes to grow to.
using LevelParam = std::tuple<int, std::tuple<u_int, u_int, u_int>, u_int, u_int, u_int>;

class LevelAgainstTree : public ::testing::TestWithParam<LevelParam> {
protected:
    void SetUp() override {
        world();
        recording(false);
        auto [seed, sizes, options, firsts, routes] = GetParam();
        auto [tk, bk, dk] = sizes;
        if (tk != 0) sizes_.emplace_back(std::make_unique<LevelSizes>(tk, bk, dk));
        rng_.seed(static_cast<unsigned>(seed));
        for (u_int i = 0; i < firsts; i++) firsts_.push_back(static_cast<uint8_t>(rng_()));
        grow_ = routes;
        rcache_before_ = M_RCACHE->ks_memuse;
        name_ = "level" + std::to_string(seed);
        t_ = table_add(name_.c_str(), RTB_ID_BYNAME, options);
        ASSERT_NE(t_, nullptr);
    }
    void TearDown() override {
        for (rt* r : live_) rt_delete(t_, r);
        EXPECT_EQ(table_delete(t_), 0);
        EXPECT_EQ(M_RCACHE->ks_memuse, rcache_before_);
    }

    uint32_t rand_addr() {
        uint32_t a = rng_();
        if (rng_() % 16 == 0) return a;  // anywhere
        return (a & 0x00ffffffu) | uint32_t(firsts_[rng_() % firsts_.size()]) << 24;
    }
    u_int rand_len() {
        static const u_int lens[] = {0, 1, 5, 8, 9, 12, 14, 15, 16, 16, 17, 17, 18, 20, 22,
                                     23, 24, 24, 24, 24, 25, 27, 30, 31, 32, 32, 32};
        return lens[rng_() % (sizeof lens / sizeof lens[0])];
    }

    // Usable (odd) and unusable (even) types: a chain whose head is unusable makes lookups
    // fall back to a shorter route.
    void add() {
        static const int types[] = {RTTYPE_USER, RTTYPE_USER, RTTYPE_USER_DISCARD, RTTYPE_IFDEST,
                                    RTTYPE_IFDEST_DOWN, RTTYPE_IFHOST, RTTYPE_CLONE};
        int type = types[rng_() % 7];
        u_int len = rand_len();
        uint32_t a = rand_addr() & mask(len);
        auto k = key4(a);
        u_int ifl = rt_type_is_if(type) ? units[rng_() % 2]->ifl_index : 0;
        if (rn_find(t_, len, k.data(), static_cast<u_int>(type), ifl, 0, 0) != nullptr) return;
        rt* r = type == RTTYPE_CLONE ? rt_clone_add(t_, len, k.data(), type, 0, nullptr)
                                     : rt_add(t_, len, k.data(), 0, type, ifl, 0, t_->rtb_perm[RTB_PERM_DISCARD], nullptr);
        ASSERT_NE(r, nullptr);
        live_.push_back(r);
    }
    size_t pick() { return rng_() % live_.size(); }
    void remove() {
        size_t i = pick();
        rt* r = live_[i];
        live_.erase(live_.begin() + static_cast<long>(i));
        rt_delete(t_, r);
    }
    void change() {
        size_t i = pick();
        rt* r = live_[i];
        if (rt_type_is_if(r->rt_type)) {
            static const int flip[13] = {0, 0, 0, 0, 0, 0, 0, 10, 0, 12, 7, 0, 9};
            rt_retype(t_, r, flip[r->rt_type]);
        } else if (r->rt_type <= RTTYPE_REDIRECT) {
            rt* nw = rt_change(t_, r, t_->rtb_perm[RTB_PERM_REJECT]);
            ASSERT_NE(nw, nullptr);
            live_[i] = nw;
        }
    }
    void step(bool growing) {
        u_int op = rng_() % 10;
        if (live_.empty() || (growing ? op < 7 : op < 2)) add();
        else if (op < 9) remove();
        else change();
    }

    // Lookups through the level give the tree's longest usable match: random addresses, and
    // the first and last address of routes and their neighbours.
    void check_lookups() {
        std::vector<uint32_t> probes;
        for (int i = 0; i < 200; i++) probes.push_back(rand_addr());
        for (int i = 0; i < 100 && !live_.empty(); i++) {
            rt* r = live_[pick()];
            uint32_t lo = rkey(r), hi = lo | ~mask(r->rt_keylen);
            for (uint32_t a : {lo, hi, lo - 1, hi + 1, lo | (rng_() & ~mask(r->rt_keylen))}) probes.push_back(a);
        }
        for (uint32_t a : probes) {
            rt* want = rn_match(t_, RNM_ODD, 32, key4(a).data(), 0);
            ASSERT_EQ(lookup(t_, a), want) << std::hex << a;
        }
    }

    void check() {
        check_lookups();
        if (HasFatalFailure()) return;
        ASSERT_EQ(first_levels_mismatch(t_), "");
    }

    std::vector<std::unique_ptr<LevelSizes>> sizes_;
    std::mt19937 rng_;
    std::vector<uint8_t> firsts_;
    std::vector<rt*> live_;
    u_int grow_ = 0;
    int32_t rcache_before_ = 0;
    std::string name_;
    rtb* t_ = nullptr;
};

// The table grows to its size, churns there, then shrinks to nothing.
TEST_P(LevelAgainstTree, LookupsAndEntriesFollowTheTree) {
    int checks = 0;
    auto run = [&](int i, bool growing, int every) {
        step(growing);
        if (!HasFatalFailure() && i % every == 0) {
            check();
            checks++;
        }
        return !HasFatalFailure();
    };
    for (int i = 1; live_.size() < grow_; i++)
        if (!run(i, true, 200)) return;
    for (int i = 1; i <= static_cast<int>(grow_); i++)
        if (!run(i, live_.size() < grow_, 50)) return;
    for (int i = 1; !live_.empty(); i++)
        if (!run(i, false, 200)) return;
    check();
    EXPECT_GT(checks, 20);
    if (t_->rtb_level != nullptr)
        for (rn_cache_entry* block : t_->rtb_level->rl_block) EXPECT_EQ(block, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, LevelAgainstTree,
    ::testing::Values(
        // A block for every first byte with a long key, with and without the cache.
        LevelParam{1, {1, 1, 1}, 0, 6, 1500}, LevelParam{2, {1, 1, 1}, 1, 6, 1500},
        // Blocks made and freed as regions cross small sizes.
        LevelParam{3, {8, 6, 3}, 1, 12, 1500}, LevelParam{4, {8, 6, 3}, 0, 40, 1500},
        // The kernel's sizes: the level comes with the table's growth.
        LevelParam{5, {0, 0, 0}, 1, 8, 5000}));

}  // namespace
}  // namespace rk::rtt
