// Index tables when the allocator has nothing left: this binary uses the kernel allocator up.
#include <gtest/gtest.h>

#include "host.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/ift.h"

namespace rk {
namespace {

void* V(uintptr_t n) { return reinterpret_cast<void*>(n); }

// Takes every block the allocator still hands out without waiting; false when it does not
// run dry within a bound.
bool exhaust_allocator() {
    // A type stops at its limit, half of kmem_map: lift M_TEMP's so that the map runs dry.
    free(malloc(16, M_TEMP, M_WAITOK), M_TEMP);
    M_TEMP->ks_limit = INT32_MAX;
    unsigned long total = 0;
    for (unsigned long size = 1 << 16; size >= 16; size /= 2)
        while (malloc(size, M_TEMP, M_NOWAIT) != nullptr)
            if ((total += size) > (256ul << 20)) return false;
    return true;
}

TEST(IftNoMemory, FailedAllocationLeavesTheTableAsItWas) {
    ift one_page{};
    ift full_page{};
    ift_init(&full_page, 1, 0);
    ASSERT_EQ(ift_insert(&one_page, V(0x10), 3), 0);
    for (u_int i = 1; i < 63; i++) ASSERT_EQ(ift_insert(&full_page, V(0x100 + i), i), 0);
    // Not a skip: a test that could not make memory run out has shown nothing.
    ASSERT_TRUE(exhaust_allocator()) << "the allocator does not run dry";

    ift empty{};
    uint16_t index = 0;
    EXPECT_EQ(ift_alloc(&empty, V(0x20), nullptr, &index, false), ENOMEM);
    EXPECT_EQ(empty.ift_npages, 0);
    EXPECT_EQ(empty.ift_hiwat, 0);

    EXPECT_EQ(ift_insert(&one_page, V(0x30), 300), ENOMEM);  // array growth and a page
    EXPECT_EQ(ift_reference(&one_page, 200), ENOMEM);
    EXPECT_EQ(one_page.ift_npages, 1);
    EXPECT_EQ(one_page.ift_pages, &one_page.ift_inline);
    EXPECT_EQ(one_page.ift_hiwat, 4);
    EXPECT_EQ(ift_lookup(&one_page, 3), V(0x10));

    EXPECT_EQ(ift_alloc(&full_page, V(0x40), nullptr, &index, false), ENOMEM);
    EXPECT_EQ(ift_alloc(&full_page, V(0x40), nullptr, &index, true), ETOOMANYREFS);
    EXPECT_EQ(full_page.ift_npages, 1);
    EXPECT_EQ(full_page.ift_hiwat, 63);
    EXPECT_EQ(full_page.ift_private_next, 63);
    EXPECT_EQ(ift_getnext_index(&full_page, 61), 62u);
    // Storing into an existing page needs no memory.
    ift_remove(&full_page, 7);
    EXPECT_EQ(ift_alloc(&full_page, V(0x50), nullptr, &index, true), 0);
    EXPECT_EQ(index, 7);
}

}  // namespace
}  // namespace rk
