// Physically contiguous allocations below a limit and within a boundary.
#include <gtest/gtest.h>

#include "host.h"
#include "vm/object/vm_object.h"
#include "vm/vm_kern.h"
#include "vm/vm_zone.h"
#include "vm_host.h"

namespace rk {
namespace {

constexpr vm_paddr_t k16M = 16u << 20;
constexpr u_long k64K = 64u << 10;

u_int free_pages() { return cnt.v_free_count + zone_kern_pages + zone_kmem_pages; }

TEST(Contig, RunBelowALimitWithinABoundaryAndFreedAgain) {
    u_int before = free_pages();
    void* p = contigmalloc(k64K, nullptr, 0, 0, k16M, PAGE_SIZE, k64K);
    ASSERT_NE(p, nullptr);
    vm_offset_t va = ptr_word(p);
    vm_paddr_t first = pmap_extract(kernel_pmap, va);
    EXPECT_LT(first + k64K - 1, k16M);
    EXPECT_EQ(first / k64K, (first + k64K - 1) / k64K);  // does not cross a 64 KB boundary
    for (u_long off = 0; off < k64K; off += PAGE_SIZE) {
        vm_paddr_t pa = pmap_extract(kernel_pmap, va + off);
        ASSERT_EQ(pa, first + off);
        vm_page* m = PHYS_TO_VM_PAGE(pa);
        EXPECT_EQ(m->wire_count, 1);
        EXPECT_EQ(m->object, kernel_object);
    }
    EXPECT_EQ(free_pages(), before - 16);
    contigfree(p, k64K, nullptr);
    EXPECT_EQ(free_pages(), before);
    // A range that cannot hold the run: nothing, after laundering twice.
    EXPECT_EQ(contigmalloc(k64K, nullptr, 0, 0, 0x100000 + 8 * PAGE_SIZE, PAGE_SIZE, 0), nullptr);
    EXPECT_PANIC(contigmalloc(PAGE_SIZE, nullptr, 0, 0, k16M, 3, 0), "alignment must be a power of 2");
    EXPECT_PANIC(contigmalloc(0, nullptr, 0, 0, k16M, PAGE_SIZE, 0), "size must not be 0");
}

// Without address space left the pages taken go back instead of staying wired for ever.
TEST(Contig, NoAddressSpaceReturnsThePages) {
    vm_offset_t lo = kmem_alloc_pageable(kernel_map, 2 * PAGE_SIZE);
    ASSERT_NE(lo, 0u);
    vm_map* tiny = vm_map_create(kernel_pmap, lo, lo + PAGE_SIZE);
    u_int before = free_pages();
    u_int wired = cnt.v_wire_count;
    EXPECT_EQ(contigmalloc1(4 * PAGE_SIZE, 0, k16M, PAGE_SIZE, 0, tiny), nullptr);
    EXPECT_EQ(free_pages(), before);
    EXPECT_EQ(cnt.v_wire_count, wired);
    kmem_free(kernel_map, lo, 2 * PAGE_SIZE);
}

}  // namespace
}  // namespace rk
