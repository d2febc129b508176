// Swap-block bitmaps: allocation of runs, the lowest free bit first, double frees, a model.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "host.h"
#include "kern/support/blist.h"

namespace rk {
namespace {

// Checks the tree against a plain bitmap model.
struct Model {
    std::vector<bool> free;
    explicit Model(int n) : free(n, false) {}
    // First run of count free blocks that lies inside one aligned span of `span` blocks.
    bool run_free(daddr_t at, daddr_t count) const {
        for (daddr_t i = at; i < at + count; i++)
            if (!free[i]) return false;
        return true;
    }
    void set(daddr_t at, daddr_t count, bool v) {
        for (daddr_t i = at; i < at + count; i++) free[i] = v;
    }
    daddr_t nfree() const {
        daddr_t n = 0;
        for (bool b : free) n += b;
        return n;
    }
};

TEST(Blist, HundredBlocks) {
    blist* bl = blist_create(100);
    EXPECT_EQ(bl->bl_radix, 512);
    EXPECT_EQ(bl->bl_skip, 16);
    EXPECT_EQ(blist_alloc(bl, 1), SWAPBLK_NONE);  // created allocated
    blist_free(bl, 0, 100);
    EXPECT_EQ(bl->bl_free, 100);
    EXPECT_EQ(blist_alloc(bl, 32), 0);
    EXPECT_EQ(blist_alloc(bl, 32), 32);
    EXPECT_EQ(blist_alloc(bl, 32), 64);
    EXPECT_EQ(blist_alloc(bl, 32), SWAPBLK_NONE);
    EXPECT_EQ(bl->bl_free, 4);
    EXPECT_EQ(blist_alloc(bl, 4), 96);
    blist_destroy(bl);
}

TEST(Blist, LeafSingleBlockTakesLowestFreeBit) {
    blist* bl = blist_create(32);
    blist_free(bl, 4, 1);  // bitmap 0x10
    EXPECT_EQ(blist_alloc(bl, 1), 4);
    EXPECT_EQ(blist_alloc(bl, 1), SWAPBLK_NONE);
    blist_destroy(bl);
}

// A run of a whole leaf: the mask of 32 bits must be all ones, not a shift by 32.
TEST(Blist, WholeLeafRunOf32) {
    for (daddr_t blocks : {32, 64, 1000}) {
        blist* bl = blist_create(blocks);
        blist_free(bl, 0, 32);
        EXPECT_EQ(blist_alloc(bl, 32), 0) << blocks;
        EXPECT_EQ(blist_alloc(bl, 1), SWAPBLK_NONE) << blocks;
        blist_free(bl, 0, 32);
        EXPECT_EQ(bl->bl_free, 32) << blocks;
        EXPECT_EQ(blist_alloc(bl, 31), 0) << blocks;
        EXPECT_EQ(blist_alloc(bl, 1), 31) << blocks;
        blist_destroy(bl);
    }
}

TEST(Blist, FreeingFreeBlockPanics) {
    blist* bl = blist_create(32);
    blist_free(bl, 0, 8);
    EXPECT_PANIC(blist_free(bl, 7, 1), "blst_radix_free: freeing free block");
    blist_destroy(bl);
    bl = blist_create(2000);
    blist_free(bl, 0, 2000);
    EXPECT_PANIC(blist_free(bl, 10, 1), "freeing already free blocks");
    blist_destroy(bl);
}

// Random allocations and frees against the model, with a resize in the middle.
TEST(Blist, RandomAgainstModel) {
    std::mt19937 rng(11);
    for (daddr_t blocks : {40, 777, 5000}) {
        blist* bl = blist_create(blocks);
        Model m(blocks);
        blist_free(bl, 0, blocks);
        m.set(0, blocks, true);
        std::vector<std::pair<daddr_t, daddr_t>> held;
        for (int step = 0; step < 3000; step++) {
            if (held.empty() || rng() % 3 != 0) {
                daddr_t count = 1 + rng() % 32;
                daddr_t b = blist_alloc(bl, count);
                if (b == SWAPBLK_NONE) continue;
                ASSERT_LE(b + count, blocks) << step;
                ASSERT_TRUE(m.run_free(b, count)) << "step " << step << " block " << b;
                m.set(b, count, false);
                held.push_back({b, count});
            } else {
                size_t k = rng() % held.size();
                blist_free(bl, held[k].first, held[k].second);
                m.set(held[k].first, held[k].second, true);
                held[k] = held.back();
                held.pop_back();
            }
            ASSERT_EQ(bl->bl_free, m.nfree()) << step;
        }
        // Grow with the new blocks free; every block is accounted for afterwards.
        blist_resize(&bl, blocks + 100, 1);
        EXPECT_EQ(bl->bl_free, m.nfree() + 100);
        for (auto [b, c] : held) blist_free(bl, b, c);
        EXPECT_EQ(bl->bl_free, blocks + 100);
        // Shrinking keeps only the free blocks of the remaining range.
        blist_resize(&bl, 33, 0);
        EXPECT_EQ(bl->bl_free, 33);
        EXPECT_EQ(blist_alloc(bl, 32), 0);
        EXPECT_EQ(blist_alloc(bl, 1), 32);
        blist_destroy(bl);
    }
}

}  // namespace
}  // namespace rk
