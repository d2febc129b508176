// Index buckets: lowest-first hand-out, the bitmap layout, range and state errors.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "host.h"
#include "kern/support/index_bucket.h"

namespace rk {
namespace {

TEST(IndexBucket, HandsOutLowestFirstUntilExhausted) {
    index_bucket* b = index_bucket_init(100, 40);
    ASSERT_NE(b, nullptr);
    for (uint32_t want = 100; want < 140; want++) ASSERT_EQ(index_bucket_get(b), want);
    EXPECT_EQ(index_bucket_get(b), 0u);
    EXPECT_EQ(index_bucket_return(b, 139), 0);
    EXPECT_EQ(index_bucket_get(b), 139u);
    EXPECT_EQ(index_bucket_return(b, 131), 0);
    EXPECT_EQ(index_bucket_return(b, 105), 0);
    EXPECT_EQ(index_bucket_get(b), 105u);
    EXPECT_EQ(index_bucket_get(b), 131u);
    EXPECT_EQ(index_bucket_get(b), 0u);
    index_bucket_destroy(b);
}

TEST(IndexBucket, BitmapIsMostSignificantBitFirstAndClearPastCount) {
    index_bucket* b = index_bucket_init(7, 40);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ib_magic, INDEX_BUCKET_MAGIC);
    EXPECT_EQ(b->map()[0], 0xffffffffu);
    EXPECT_EQ(b->map()[1], 0xff000000u);
    EXPECT_EQ(index_bucket_get_specific(b, 7 + 33), 0);
    EXPECT_EQ(b->map()[1], 0xbf000000u);
    EXPECT_EQ(index_bucket_get(b), 7u);
    EXPECT_EQ(b->map()[0], 0x7fffffffu);
    index_bucket_destroy(b);

    b = index_bucket_init(1, 64);  // whole words: nothing to clear
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->map()[1], 0xffffffffu);
    index_bucket_destroy(b);
}

TEST(IndexBucket, RangeAndStateErrors) {
    index_bucket* b = index_bucket_init(100, 40);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(index_bucket_get_specific(b, 120), 0);
    struct Case { int (*op)(index_bucket*, uint32_t); uint32_t index; int want; } cases[] = {
        {index_bucket_get_specific, 120, EEXIST}, {index_bucket_get_specific, 99, EINVAL},
        {index_bucket_get_specific, 140, EINVAL}, {index_bucket_get_specific, 0, EINVAL},
        {index_bucket_return, 121, ENOENT},       {index_bucket_return, 140, EINVAL},
        {index_bucket_return, 99, EINVAL},        {index_bucket_return, 0xffffffff, EINVAL},
        {index_bucket_return, 120, 0},            {index_bucket_return, 120, ENOENT},
    };
    for (const auto& c : cases) EXPECT_EQ(c.op(b, c.index), c.want) << c.index;
    index_bucket_destroy(b);
}

TEST(IndexBucket, InvalidBucketsAreRefused) {
    EXPECT_EQ(index_bucket_init(0xfffffff0, 0x20), nullptr);
    EXPECT_EQ(index_bucket_init(0xffffffff, 2), nullptr);
    index_bucket* top = index_bucket_init(0xffffffe0, 0x10);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(index_bucket_get(top), 0xffffffe0u);
    index_bucket_destroy(top);

    // A bucket whose magic is gone, as destroy leaves it: refused, never freed (a destroyed
    // bucket itself is freed memory, which no caller may touch).
    struct {
        index_bucket hdr;
        uint32_t map[2];
    } stale = {{0, 40, 100}, {0xffffffffu, 0xff000000u}};
    index_bucket* b = &stale.hdr;
    EXPECT_EQ(index_bucket_return(b, 100), EINVAL);
    EXPECT_EQ(index_bucket_get_specific(b, 100), EINVAL);
    EXPECT_EQ(index_bucket_get(b), 0u);
    index_bucket_destroy(b);  // ignored
    EXPECT_EQ(stale.map[0], 0xffffffffu);

    EXPECT_EQ(index_bucket_get(nullptr), 0u);
    EXPECT_EQ(index_bucket_return(nullptr, 1), EINVAL);
    index_bucket_destroy(nullptr);
}

// Random gets, specific gets and returns against a set of the free indexes.
TEST(IndexBucket, SeededSequenceMatchesReferenceSet) {
    constexpr uint32_t base = 1000, count = 300;
    index_bucket* b = index_bucket_init(base, count);
    ASSERT_NE(b, nullptr);
    std::set<uint32_t> free_set;
    for (uint32_t i = base; i < base + count; i++) free_set.insert(i);
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<uint32_t> pick(base - 5, base + count + 5);
    for (int step = 0; step < 20000; step++) {
        uint32_t x = pick(rng);
        bool in_range = x >= base && x < base + count;
        switch (rng() % 3) {
        case 0: {
            uint32_t want = free_set.empty() ? 0 : *free_set.begin();
            ASSERT_EQ(index_bucket_get(b), want) << "step " << step;
            free_set.erase(want);
            break;
        }
        case 1: {
            int want = !in_range ? EINVAL : free_set.count(x) ? 0 : EEXIST;
            ASSERT_EQ(index_bucket_get_specific(b, x), want) << "step " << step;
            free_set.erase(x);
            break;
        }
        default: {
            int want = !in_range ? EINVAL : free_set.count(x) ? ENOENT : 0;
            ASSERT_EQ(index_bucket_return(b, x), want) << "step " << step;
            if (in_range) free_set.insert(x);
            break;
        }
        }
    }
    index_bucket_destroy(b);
}

}  // namespace
}  // namespace rk
