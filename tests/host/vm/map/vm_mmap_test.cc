// The memory-mapping calls' rules that need no process: range rounding and overflow, mmap's
// argument checks and placement, the old mmap's encodings, the break's arithmetic, the
// page-out rate warning, and the entry cap held by every range change a user can ask for.
#include <gtest/gtest.h>

#include "host.h"
#include "kern/errno.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_mmap.h"
#include "vm/map/vm_mmap_args.h"
#include "vm/map/vm_vmspace.h"
#include "vm/vm_param.h"

namespace rk {
namespace {

constexpr vm_offset_t TOP = VM_MAXUSER_ADDRESS;

TEST(UserPageRange, RoundsAndRefusesWrapAndKernel) {
    struct Case {
        vm_offset_t addr;
        vm_size_t len;
        bool ok;
        vm_offset_t start, end;
    } cases[] = {
        {0x1000, 1, true, 0x1000, 0x2000},
        {0x1fff, 2, true, 0x1000, 0x3000},              // straddles a page end
        {0x1000, 0, true, 0x1000, 0x1000},
        {0x1234, 0, true, 0x1000, 0x2000},              // the offset alone rounds up
        {TOP - 0x1000, 0x1000, true, TOP - 0x1000, TOP},
        {TOP - 0x1000, 0x1001, false, 0, 0},            // one byte into the page tables
        {TOP, 1, false, 0, 0},                          // kernel address
        {0xc0100000, 0x1000, false, 0, 0},
        {0x1000, 0xffffffff, false, 0, 0},              // the sum wraps
        {0xfffff000, 0x2000, false, 0, 0},
        {0xffffffff, 1, false, 0, 0},
        {0x1000, 0xbfbff001, false, 0, 0},              // rounds past the top
    };
    for (const Case& c : cases) {
        vm_offset_t s = 0, e = 0;
        bool ok = user_page_range(c.addr, c.len, &s, &e);
        EXPECT_EQ(ok, c.ok) << std::hex << c.addr << " " << c.len;
        if (ok && c.ok) {
            EXPECT_EQ(s, c.start) << std::hex << c.addr;
            EXPECT_EQ(e, c.end) << std::hex << c.addr;
        }
    }
}

constexpr mmap_layout kLayout{0x08048000, 0x08060000, 0x40000000};
constexpr vm_offset_t kAboveData = 0x48060000;
constexpr vm_prot_t RW = VM_PROT_READ | VM_PROT_WRITE;

TEST(MmapCheck, ArgumentsAndPlacement) {
    struct Case {
        vm_offset_t addr;
        int32_t len;
        vm_prot_t prot;
        int flags, fd;
        vm_ooffset_t pos;
        int error;
        vm_offset_t want_addr;
        vm_size_t want_size;
        vm_offset_t want_pageoff;
        const char* what;
    } cases[] = {
        {0, 100, VM_PROT_READ, MMAP_SHARED, 3, 0x1234, 0, kAboveData, PAGE_SIZE, 0x234,
         "100 bytes at 0x1234: one page, the address keeps 0x234"},
        {0, 0xe00, VM_PROT_READ, MMAP_SHARED, 3, 0x1234, 0, kAboveData, 2 * PAGE_SIZE, 0x234,
         "0xe00 bytes at 0x1234 straddle into a second page"},
        {0, -1, RW, MMAP_ANON, -1, 0, EINVAL, 0, 0, 0, "a negative length"},
        {0, 0x7fffffff, RW, MMAP_ANON, -1, 0xfff, 0, kAboveData, 0x80001000, 0xfff, "the largest length rounds"},
        {0, 4096, RW, MMAP_ANON, 3, 0, EINVAL, 0, 0, 0, "anonymous with a descriptor"},
        {0, 4096, VM_PROT_READ, MMAP_STACK, -1, 0, EINVAL, 0, 0, 0, "a read-only stack"},
        {0, 4096, RW, MMAP_STACK, 3, 0, EINVAL, 0, 0, 0, "a stack with a descriptor"},
        {0, 4096, RW, MMAP_STACK, -1, 0x5000, 0, kAboveData, PAGE_SIZE, 0, "a stack is anonymous at 0"},
        {0x10000000, 4096, RW, MMAP_ANON | MMAP_FIXED, -1, 0, 0, 0x10000000, PAGE_SIZE, 0, "fixed"},
        {0x10000001, 4096, RW, MMAP_ANON | MMAP_FIXED, -1, 0, EINVAL, 0, 0, 0, "fixed and unaligned"},
        {0x10000234, 4096, RW, MMAP_FIXED, 3, 0x1234, 0, 0x10000000, 2 * PAGE_SIZE, 0x234,
         "fixed with the offset's remainder"},
        {TOP - PAGE_SIZE, 8192, RW, MMAP_ANON | MMAP_FIXED, -1, 0, EINVAL, 0, 0, 0, "fixed over the top"},
        {TOP, 4096, RW, MMAP_ANON | MMAP_FIXED, -1, 0, EINVAL, 0, 0, 0, "fixed over the kernel"},
        {0xfffff000, 0x2000, RW, MMAP_ANON | MMAP_FIXED, -1, 0, EINVAL, 0, 0, 0, "fixed and wrapping"},
        {0x08050000, 4096, RW, MMAP_ANON, -1, 0, 0, kAboveData, PAGE_SIZE, 0, "a hint inside the data room moves"},
        {0x01000000, 4096, RW, MMAP_ANON, -1, 0, 0, 0x01000000, PAGE_SIZE, 0, "a hint below the text stays"},
        {0x50000000, 4096, RW, MMAP_ANON, -1, 0, 0, 0x50000000, PAGE_SIZE, 0, "a hint above the data room stays"},
    };
    for (const Case& c : cases) {
        mmap_plan plan{};
        int error = mmap_check(c.addr, c.len, c.prot, c.flags, c.fd, c.pos, kLayout, &plan);
        EXPECT_EQ(error, c.error) << c.what;
        if (error != 0 || c.error != 0) continue;
        EXPECT_EQ(plan.addr, c.want_addr) << c.what;
        EXPECT_EQ(plan.size, c.want_size) << c.what;
        EXPECT_EQ(plan.pageoff, c.want_pageoff) << c.what;
        EXPECT_EQ(plan.pos & PAGE_MASK, 0) << c.what;
    }
    mmap_plan plan{};
    ASSERT_EQ(mmap_check(0, 4096, RW, MMAP_STACK, -1, 0, kLayout, &plan), 0);
    EXPECT_TRUE(plan.flags & MMAP_ANON);
    EXPECT_EQ(plan.fd, -1);
}

TEST(Ommap, OldEncodings) {
    // Old protection: exec 1, write 2, read 4.
    EXPECT_EQ(ommap_prot(4), VM_PROT_READ);
    EXPECT_EQ(ommap_prot(1), VM_PROT_EXECUTE);
    EXPECT_EQ(ommap_prot(6), VM_PROT_READ | VM_PROT_WRITE);
    EXPECT_EQ(ommap_prot(7), VM_PROT_ALL);
    EXPECT_EQ(ommap_prot(0xf8), VM_PROT_NONE);
    EXPECT_EQ(ommap_flags(0x10), MMAP_SHARED);
    EXPECT_EQ(ommap_flags(0), MMAP_PRIVATE);
    EXPECT_EQ(ommap_flags(0x2), MMAP_ANON | MMAP_PRIVATE);
    EXPECT_EQ(ommap_flags(0x10 | 0x100 | 0x800), MMAP_SHARED | MMAP_FIXED | MMAP_INHERIT);
    EXPECT_EQ(ommap_flags(0x20), MMAP_PRIVATE);
}

TEST(BreakPlan, GrowShrinkAndLimits) {
    constexpr vm_offset_t D = 0x08060000;
    constexpr uint64_t LIMIT = 0x8000000, NONE = UINT64_MAX >> 1;  // 128 MB, unlimited
    struct Case {
        vm_offset_t nsize;
        uint64_t limit;
        int error;
        break_change want;
        const char* what;
    } cases[] = {
        {D + 4 * PAGE_SIZE + 1, LIMIT, 0, {D + 2 * PAGE_SIZE, D + 5 * PAGE_SIZE, true}, "growth rounds up"},
        {D + PAGE_SIZE, LIMIT, 0, {D + PAGE_SIZE, D + 2 * PAGE_SIZE, false}, "shrink"},
        {D + 2 * PAGE_SIZE, LIMIT, 0, {D + 2 * PAGE_SIZE, D + 2 * PAGE_SIZE, false}, "no change"},
        {D - PAGE_SIZE, LIMIT, EINVAL, {}, "below the data address"},
        {D - 1, LIMIT, 0, {D, D + 2 * PAGE_SIZE, false}, "just below rounds up to an empty data segment"},
        {0, LIMIT, EINVAL, {}, "zero"},
        {D + LIMIT, LIMIT, 0, {D + 2 * PAGE_SIZE, D + LIMIT, true}, "up to the limit"},
        {D + LIMIT + 1, LIMIT, ENOMEM, {}, "past the limit"},
        {TOP, NONE, ENOMEM, {}, "to the top of user space, unlimited"},
        {TOP - PAGE_SIZE, NONE, 0, {D + 2 * PAGE_SIZE, TOP - PAGE_SIZE, true}, "below the top, unlimited"},
        {0xffffffff, NONE, ENOMEM, {}, "the last address: rounding must not wrap"},
    };
    for (const Case& c : cases) {
        break_change got{};
        EXPECT_EQ(break_plan(D, 2, c.nsize, c.limit, &got), c.error) << c.what;
        if (c.error != 0) continue;
        EXPECT_EQ(got.from, c.want.from) << c.what;
        EXPECT_EQ(got.to, c.want.to) << c.what;
        EXPECT_EQ(got.grow, c.want.grow) << c.what;
    }
}

// Three seconds of 300 swap page-outs after ten minutes: one warning with the mean 300,
// the next no sooner than the interval later.
TEST(PageoutRate, WarnsOncePerInterval) {
    pageout_rate r{};
    uint32_t total = 0, mean = 0;
    int64_t t = 600;
    int warnings = 0;
    auto tick = [&](uint32_t pages) {
        total += pages;
        bool warned = pageout_rate_tick(&r, total, ++t, 250, 600, &mean);
        warnings += warned;
        return warned;
    };
    EXPECT_FALSE(tick(300));
    EXPECT_FALSE(tick(300));
    EXPECT_TRUE(tick(300));
    EXPECT_EQ(mean, 300u);
    EXPECT_EQ(r.logged_at, 603);
    for (int i = 0; i < 600; i++) tick(300);
    EXPECT_EQ(warnings, 1) << "nothing within 600 s of the last warning";
    EXPECT_TRUE(tick(300)) << "604 s later";
    // Below the threshold: quiet however long.
    pageout_rate quiet{};
    total = 0;
    for (int i = 0; i < 2000; i++) {
        total += 249;
        EXPECT_FALSE(pageout_rate_tick(&quiet, total, 1000 + i, 250, 600, &mean));
    }
    // Early uptime: no warning in the first interval even at a high rate.
    pageout_rate early{};
    total = 0;
    for (int i = 1; i <= 600; i++) {
        total += 1000;
        EXPECT_FALSE(pageout_rate_tick(&early, total, i, 250, 600, &mean));
    }
}

// Every range change a process can ask for keeps the entry cap: once the map is full,
// the change that would split an entry answers KERN_RESOURCE_SHORTAGE and adds nothing.
TEST(EntryCap, EveryRangeChangeKeepsIt) {
    constexpr vm_offset_t base = 0x10000000;
    vmspace* vm = vmspace_alloc(base, base + 4 * MAX_MAP_ENTRIES * PAGE_SIZE);
    vm_map* m = &vm->vm_map;
    vm_map_lock(m);
    ASSERT_EQ(vm_map_insert(m, nullptr, 0, vm_map_min(m), vm_map_max(m), VM_PROT_ALL, VM_PROT_ALL, 0), KERN_SUCCESS);
    vm_map_unlock(m);
    vm_offset_t a = vm_map_min(m) + PAGE_SIZE;
    while (vm_map_protect(m, a, a + PAGE_SIZE, VM_PROT_READ, false) == KERN_SUCCESS) a += 2 * PAGE_SIZE;
    ASSERT_LE(m->nentries, MAX_MAP_ENTRIES);
    const int full = m->nentries;
    // A page in the middle of the untouched tail: any change there needs two more entries.
    vm_offset_t mid = vm_map_max(m) - 16 * PAGE_SIZE;
    struct Op {
        const char* what;
        int (*run)(vm_map*, vm_offset_t);
    } ops[] = {
        {"mprotect", [](vm_map* mm, vm_offset_t x) { return vm_map_protect(mm, x, x + PAGE_SIZE, VM_PROT_READ, false); }},
        {"minherit", [](vm_map* mm, vm_offset_t x) { return vm_map_inherit(mm, x, x + PAGE_SIZE, VM_INHERIT_NONE); }},
        {"madvise", [](vm_map* mm, vm_offset_t x) { return vm_map_madvise(mm, x, x + PAGE_SIZE, VM_ADV_NOCORE); }},
        {"mlock", [](vm_map* mm, vm_offset_t x) { return vm_map_user_pageable(mm, x, x + PAGE_SIZE, false); }},
        {"munmap", [](vm_map* mm, vm_offset_t x) { return vm_map_remove_capped(mm, x, x + PAGE_SIZE); }},
    };
    for (const Op& op : ops) {
        EXPECT_EQ(op.run(m, mid), KERN_RESOURCE_SHORTAGE) << op.what;
        EXPECT_EQ(m->nentries, full) << op.what;
    }
    // Removal on entry boundaries needs no room, and frees some.
    ASSERT_EQ(vm_map_remove_capped(m, vm_map_min(m), vm_map_min(m) + 64 * PAGE_SIZE), KERN_SUCCESS);
    EXPECT_LT(m->nentries, full);
    for (const Op& op : ops) EXPECT_EQ(op.run(m, mid), KERN_SUCCESS) << op.what;
    vmspace_free(vm);
}

}  // namespace
}  // namespace rk
