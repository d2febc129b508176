// Exact-size pools: whole pages charged while any item is in use, items zeroed on request,
// foreign items and unaligned sizes refused, returned items poisoned.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "host.h"
#include "kern/support/malloc_pool.h"
#include "kern/systm.h"

namespace rk {
namespace {

class MallocPool : public ::testing::Test {
protected:
    void TearDown() override {
        if (type_->ks_limit != 0) malloc_uninit(type_);
    }
    malloc_type type_[1] = {{nullptr, 0, 0, 0, 0, 0, 0, M_MAGIC, "pool", 0, 0}};
    malloc_pool pool_ = {type_, 56, nullptr};
};

TEST_F(MallocPool, PagesChargedWhileAnItemLivesAndReturnedWhenAllAreBack) {
    std::vector<char*> items;
    std::set<char*> seen;
    for (int i = 0; i < 150; i++) {  // more than two pages of 56-byte items
        auto* p = static_cast<char*>(malloc_pool_get(&pool_, M_WAITOK | M_ZERO));
        ASSERT_NE(p, nullptr);
        for (int b = 0; b < 56; b++) ASSERT_EQ(p[b], 0);
        memset(p, 0xa5, 56);  // all of it is usable and overlaps no other item
        EXPECT_TRUE(seen.insert(p).second);
        items.push_back(p);
    }
    EXPECT_EQ(type_->ks_memuse, 3 * static_cast<int32_t>(PAGE_SIZE));
    // A page with a free item is used before a new one is taken.
    malloc_pool_put(&pool_, items[5]);
    EXPECT_EQ(malloc_pool_get(&pool_, M_WAITOK), items[5]);
    for (char* p : items) malloc_pool_put(&pool_, p);
    EXPECT_EQ(type_->ks_memuse, 0);
    EXPECT_EQ(type_->ks_inuse, 0u);
}

TEST_F(MallocPool, ForeignItemsAndBadSizesPanic) {
    auto* a = static_cast<char*>(malloc_pool_get(&pool_, M_WAITOK));
    auto* b = static_cast<char*>(malloc_pool_get(&pool_, M_WAITOK));
    EXPECT_PANIC(malloc_pool_put(&pool_, a + 8), "is not an item in use");
    EXPECT_PANIC(malloc_pool_put(&pool_, a - 16), "is not an item in use");  // the page header
    malloc_pool_put(&pool_, a);
    malloc_pool_put(&pool_, b);  // the page goes back to malloc
    EXPECT_EQ(type_->ks_memuse, 0);
    // Not a multiple of 4, smaller than the free list's link, more than half a page.
    for (u_int size : {62u, 2u, 0u, static_cast<u_int>(PAGE_SIZE) / 2}) {
        malloc_pool bad = {type_, size, nullptr};
        char want[32];
        snprintf(want, sizeof want, "item size %u", size);
        EXPECT_PANIC(malloc_pool_get(&bad, M_WAITOK), want);
    }
}

TEST_F(MallocPool, FourByteMultiplesPackAPageDensely) {
    // 44-byte items (a route's replication entry): one page holds as many as fit after its header.
    malloc_pool p44 = {type_, 44, nullptr};
    std::vector<char*> items;
    for (int i = 0; i < 92; i++) {
        auto* p = static_cast<char*>(malloc_pool_get(&p44, M_WAITOK | M_ZERO));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4, 0u);
        memset(p, 0x5a, 44);
        items.push_back(p);
    }
    EXPECT_EQ(type_->ks_memuse, static_cast<int32_t>(PAGE_SIZE));
    items.push_back(static_cast<char*>(malloc_pool_get(&p44, M_WAITOK)));
    EXPECT_EQ(type_->ks_memuse, 2 * static_cast<int32_t>(PAGE_SIZE));
    for (char* p : items) malloc_pool_put(&p44, p);
    EXPECT_EQ(type_->ks_memuse, 0);
}

TEST(MallocPoolDeathTest, UseAfterPutIsReported) {
    static malloc_pool pool = {M_TEMP, 56, nullptr};
    auto touch_returned = [] {
        auto* keep = static_cast<char*>(malloc_pool_get(&pool, M_WAITOK));
        auto* p = static_cast<volatile char*>(malloc_pool_get(&pool, M_WAITOK));
        malloc_pool_put(&pool, const_cast<char*>(p));
        (void)p[55];
        malloc_pool_put(&pool, keep);
    };
    EXPECT_DEATH(touch_returned(), "use-after-poison");
}

}  // namespace
}  // namespace rk
