// Page records: start-up, allocation by class and colour, queues and valid bits.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host.h"
#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"
#include "vm/daemon/vm_pageout.h"
#include "vm/object/vm_object.h"
#include "vm_host.h"

namespace rk {
namespace {

class VmPage : public ::testing::Test {
protected:
    host::FakeMachine machine{128};
    vm_object obj;
    std::vector<vm_page*> held;

    void SetUp() override { obj.size = 1 << 20; }
    void TearDown() override {
        for (vm_page* m : held) {
            if (m->object != nullptr && (m->flags & PG_BUSY) == 0) vm_page_busy(m);
            vm_page_free(m);
        }
        EXPECT_EQ(cnt.v_free_count, cnt.v_page_count) << "pages leaked";
    }
    vm_page* alloc(vm_pindex_t i, int cls) {
        vm_page* m = vm_page_alloc(&obj, i, cls);
        if (m != nullptr) held.push_back(m);
        return m;
    }
    // Leaves exactly n free pages by holding the rest.
    void leave_free(u_int n) {
        vm_pindex_t i = 1000;
        while (cnt.v_free_count > n) ASSERT_NE(alloc(i++, VM_ALLOC_INTERRUPT), nullptr);
    }
    // A clean, idle page of obj on a cache queue.
    vm_page* cached_page(vm_pindex_t i) {
        vm_page* m = vm_page_alloc(&obj, i, VM_ALLOC_INTERRUPT);
        vm_page_wakeup(m);
        vm_page_cache(m);
        return m;
    }
};

TEST_F(VmPage, StartupCountsEveryPageOutsideTheTables) {
    // 128 frames: the hash (256 buckets, one page) and the array take their share.
    u_int table_pages = 1 + (128 * sizeof(vm_page) + PAGE_SIZE - 1) / PAGE_SIZE;
    EXPECT_EQ(cnt.v_page_count, 128 - table_pages);
    EXPECT_EQ(cnt.v_free_count, cnt.v_page_count);
    int onqueues = 0;
    for (int c = 0; c < PQ_L2_SIZE; c++) onqueues += vm_page_queues[PQ_FREE + c].lcnt;
    EXPECT_EQ(onqueues, static_cast<int>(cnt.v_page_count));
    // The tables sit at the end, so the low pages (all ISA DMA can reach) stay free.
    vm_page* m = PHYS_TO_VM_PAGE(phys_avail[0]);
    EXPECT_EQ(m->pc, (phys_avail[0] >> PAGE_SHIFT) & PQ_L2_MASK);
    EXPECT_EQ(m->queue, PQ_FREE + m->pc);
    EXPECT_EQ(PHYS_TO_VM_PAGE(phys_avail[1] - PAGE_SIZE)->queue, PQ_NONE);
    EXPECT_EQ(PHYS_TO_VM_PAGE(phys_avail[1] - table_pages * PAGE_SIZE)->queue, PQ_NONE);
    EXPECT_EQ(PHYS_TO_VM_PAGE(phys_avail[1] - (table_pages + 1) * PAGE_SIZE)->queue, PQ_FREE + 0u + ((phys_avail[1] >> PAGE_SHIFT) - table_pages - 1) % PQ_L2_SIZE);
}

TEST_F(VmPage, AllocationInsertsBusyPageAtItsColour) {
    obj.pg_color = 5;
    vm_page* m = alloc(3, VM_ALLOC_NORMAL);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->pc, 8);
    EXPECT_EQ(m->flags, PG_BUSY);
    EXPECT_EQ(vm_page_lookup(&obj, 3), m);
    EXPECT_EQ(vm_page_lookup(&obj, 4), nullptr);
    EXPECT_EQ(obj.resident_page_count, 1);
    EXPECT_EQ(m->queue, PQ_NONE);
}

TEST_F(VmPage, ListFindVisitsFarthestColourFirst) {
    // Empty every free queue, then give back one page per colour in a chosen order and see
    // which _vm_page_list_find picks.
    leave_free(0);
    std::vector<vm_page*> one_per_colour(PQ_L2_SIZE, nullptr);
    for (vm_page* m : held)
        if (one_per_colour[m->pc] == nullptr) one_per_colour[m->pc] = m;
    std::vector<int> expect;
    for (int i = 16; i > 0; i--) {
        expect.push_back((3 + i) & 31);
        expect.push_back((3 - i) & 31);
    }
    EXPECT_EQ(expect[0], 19);
    EXPECT_EQ(expect[2], 18);
    EXPECT_EQ(expect[3], 20);
    EXPECT_EQ(expect.back(), 2);
    // Free colour 3 itself and the two nearest: the nearest below (2) is taken last.
    for (int c : {3, 4, 2}) {
        vm_page* m = one_per_colour[c];
        ASSERT_NE(m, nullptr);
        vm_page_free(m);
        std::erase(held, m);
    }
    EXPECT_EQ(_vm_page_list_find(PQ_FREE, 3)->pc, 4);
    vm_page* m = vm_page_alloc(&obj, 3, VM_ALLOC_INTERRUPT);  // own colour first
    EXPECT_EQ(m->pc, 3);
    held.push_back(m);
}

TEST_F(VmPage, ZeroedClassTakesTheTailPage) {
    vm_page* z = alloc(0, VM_ALLOC_NORMAL);
    std::erase(held, z);
    int colour = z->pc;
    vm_page_free_zero(z);
    EXPECT_EQ(vm_page_zero_count, 1);
    EXPECT_EQ(vm_page_queues[PQ_FREE + colour].pl.last(), z);
    vm_page* n = alloc(colour, VM_ALLOC_NORMAL);  // a normal allocation takes the head
    EXPECT_NE(n, z);
    vm_page* m = alloc(colour + 32, VM_ALLOC_ZERO);
    EXPECT_EQ(m, z);
    EXPECT_EQ(m->flags, PG_BUSY | PG_ZERO);
    EXPECT_EQ(vm_page_zero_count, 0);
}

TEST_F(VmPage, ReserveRulesByClass) {
    cnt.v_free_reserved = 6;
    cnt.v_interrupt_free_min = 3;
    leave_free(6);
    // Normal at the reserve without cache pages: refused, deficit counted.
    EXPECT_EQ(alloc(1, VM_ALLOC_NORMAL), nullptr);
    EXPECT_EQ(vm_pageout_deficit, 1);
    EXPECT_EQ(alloc(1, VM_ALLOC_ZERO), nullptr);
    EXPECT_EQ(vm_pageout_deficit, 2);
    // System: while more than the interrupt minimum remain.
    EXPECT_NE(alloc(1, VM_ALLOC_SYSTEM), nullptr);
    EXPECT_NE(alloc(2, VM_ALLOC_SYSTEM), nullptr);
    EXPECT_NE(alloc(3, VM_ALLOC_SYSTEM), nullptr);
    EXPECT_EQ(cnt.v_free_count, 3u);
    EXPECT_EQ(alloc(4, VM_ALLOC_SYSTEM), nullptr);
    // Interrupt: down to the last page.
    for (int i = 0; i < 3; i++) EXPECT_NE(alloc(10 + i, VM_ALLOC_INTERRUPT), nullptr);
    EXPECT_EQ(alloc(20, VM_ALLOC_INTERRUPT), nullptr);
    EXPECT_EQ(vm_pageout_deficit, 4);
}

// A normal allocation of a process on its way out (killed, or exiting) takes from the reserve as
// the page-out daemon's does: a killed process whose page-in waited for memory under a file's
// lock never ended, since the daemon could not clean that file's pages while it held the lock.
TEST_F(VmPage, AProcessOnItsWayOutTakesFromTheReserve) {
    struct Case {
        const char* what;
        bool killed, exiting;
        bool gets;
    } cases[] = {
        {"a live process waits", false, false, false},
        {"a killed one takes a page", true, false, true},
        {"an exiting one takes a page", false, true, true},
    };
    cnt.v_free_reserved = 6;
    cnt.v_interrupt_free_min = 3;
    leave_free(6);
    proc* const saved = curproc;
    vm_pindex_t next = 1;
    for (const Case& c : cases) {
        proc p{};
        p.p_flag = c.exiting ? P_EXITING : 0;
        if (c.killed) sigaddset(&p.p_siglist, SIGKILL);
        curproc = &p;
        vm_page* m = alloc(next++, VM_ALLOC_NORMAL);
        curproc = saved;
        EXPECT_EQ(m != nullptr, c.gets) << c.what;
        if (m != nullptr) {
            held.pop_back();
            vm_page_free(m);  // the reserve as it was for the next case
        }
    }
}

TEST_F(VmPage, CachePagesTurnFreeOneByOneForNormalAllocations) {
    cnt.v_free_reserved = 4;
    leave_free(7);
    vm_page* c[3];
    for (int i = 0; i < 3; i++) c[i] = cached_page(500 + i);  // free 4, cache 3
    EXPECT_EQ(cnt.v_cache_count, 3u);
    EXPECT_EQ(cnt.v_free_count, 4u);
    // At the reserve a normal allocation converts one cache page and then takes a page.
    vm_page* m = alloc(1, VM_ALLOC_NORMAL);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(cnt.v_cache_count, 2u);
    EXPECT_EQ(cnt.v_free_count, 4u);
    // The converted page left its object.
    int gone = 0;
    for (vm_page* p : c) gone += p->object == nullptr;
    EXPECT_EQ(gone, 1);
    // A system allocation may not use free pages while cache pages exist: it converts too.
    ASSERT_NE(alloc(2, VM_ALLOC_SYSTEM), nullptr);
    EXPECT_EQ(cnt.v_cache_count, 1u);
    for (vm_page* p : c)
        if (queue_kind(p) == PQ_CACHE) {
            vm_page_busy(p);
            vm_page_free(p);
        }
}

TEST_F(VmPage, FreeingChecks) {
    vm_page* m = alloc(0, VM_ALLOC_NORMAL);
    vm_page_wire(m);
    vm_page_wire(m);
    EXPECT_PANIC(vm_page_free(m), "invalid wire count (2), pindex: 0x0");
    // The failed free took it off its object; put it back for the tear-down.
    m->object = nullptr;
    vm_page_busy(m);
    vm_page_insert(m, &obj, 0);
    vm_page_unwire(m, 0);
    vm_page_unwire(m, 1);
    EXPECT_EQ(m->queue, PQ_ACTIVE);
    EXPECT_PANIC(vm_page_unwire(m, 0), "invalid wire count: 0");
    vm_page* f = alloc(1, VM_ALLOC_NORMAL);
    std::erase(held, f);
    vm_page_free(f);
    EXPECT_PANIC(vm_page_free(f), "freeing free page");
}

TEST_F(VmPage, QueueMovesKeepCounters) {
    vm_page* m = alloc(0, VM_ALLOC_NORMAL);
    vm_page_wakeup(m);
    vm_page_activate(m);
    EXPECT_EQ(cnt.v_active_count, 1u);
    EXPECT_EQ(m->act_count, ACT_INIT);
    vm_page_deactivate(m);
    EXPECT_EQ(cnt.v_active_count, 0u);
    EXPECT_EQ(cnt.v_inactive_count, 1u);
    m->dirty = VM_PAGE_BITS_ALL;
    EXPECT_EQ(vm_page_try_to_cache(m), 0);
    m->dirty = 0;
    EXPECT_EQ(vm_page_try_to_cache(m), 1);
    EXPECT_EQ(cnt.v_cache_count, 1u);
    EXPECT_EQ(vm_page_select_cache(&obj, 0), m);
    vm_page_activate(m);
    EXPECT_EQ(cnt.v_reactivated, 1u);
    vm_page_busy(m);
}

TEST_F(VmPage, ValidAndDirtyBits) {
    struct { int base, size; uint8_t bits; } cases[] = {
        {0, 4096, 0xff}, {512, 1, 0x02}, {1000, 100, 0x06}, {0, 0, 0}, {511, 2, 0x03}, {3584, 512, 0x80},
    };
    for (auto& c : cases) EXPECT_EQ(vm_page_bits(c.base, c.size), c.bits) << c.base << "+" << c.size;

    vm_page* m = alloc(0, VM_ALLOC_NORMAL);
    uint8_t* bytes = machine.phys(m->phys_addr);
    memset(bytes, 0xaa, PAGE_SIZE);
    m->dirty = 0x01;
    vm_page_set_validclean(m, 100, 300);
    for (int i = 0; i < 100; i++) ASSERT_EQ(bytes[i], 0) << i;
    for (int i = 100; i < 400; i++) ASSERT_EQ(bytes[i], 0xaa) << i;
    for (int i = 400; i < 512; i++) ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(bytes[512], 0xaa);
    EXPECT_EQ(m->valid, 0x01);
    EXPECT_EQ(m->dirty, 0x00);
    EXPECT_EQ(vm_page_is_valid(m, 0, 512), 1);
    EXPECT_EQ(vm_page_is_valid(m, 0, 513), 0);

    // Invalid chunks 1-3 and 5-7 are zeroed; chunk 4 keeps its bytes.
    m->valid = 0x11;
    memset(bytes, 0xaa, PAGE_SIZE);
    vm_page_zero_invalid(m, true);
    EXPECT_EQ(bytes[0], 0xaa);
    EXPECT_EQ(bytes[512], 0);
    EXPECT_EQ(bytes[2047], 0);
    EXPECT_EQ(bytes[2048], 0xaa);
    EXPECT_EQ(bytes[2560], 0);
    EXPECT_EQ(bytes[4095], 0);
    EXPECT_EQ(m->valid, VM_PAGE_BITS_ALL);

    m->dirty = VM_PAGE_BITS_ALL;
    int gen = obj.generation;
    vm_page_set_invalid(m, 1024, 1024);
    EXPECT_EQ(m->valid, 0xf3);
    EXPECT_EQ(m->dirty, 0xf3);
    EXPECT_EQ(obj.generation, gen + 1);
    vm_page_clear_dirty(m, 0, 512);
    EXPECT_EQ(m->dirty, 0xf2);
}

TEST_F(VmPage, DontneedAgesOnlyPartOfTheTime) {
    vm_page* m = alloc(0, VM_ALLOC_NORMAL);
    vm_page_wakeup(m);
    int left_alone = 0;
    for (int i = 0; i < 512; i++) {
        vm_page_activate(m);
        m->act_count = 10;
        vm_page_dontneed(m);
        if (m->queue == PQ_ACTIVE) {
            EXPECT_EQ(m->act_count, 9);
            left_alone++;
        }
    }
    EXPECT_EQ(left_alone, 16);
    vm_page_busy(m);
}

// The reserves the page-out daemon's start computes from the page count, all pages free;
// the free-page calculation refuses a count below the machine's.
TEST(VmThresholds, FromThePageCount) {
    struct Case {
        u_int pages, cluster;
        u_int reserved, min, severe, target, cache_min, inactive_target, cluster_after;
    } cases[] = {
        {16384, 16, 103, 183, 143, 835, 835, 1252, 16},  // 64 MB
        {1500, 16, 75, 81, 78, 237, 0, 375, 8},          // under 2000 pages the clusters shrink
        {1024, 8, 75, 79, 77, 233, 0, 256, 8},           // the smallest base
        {4096, 8, 79, 98, 88, 275, 275, 412, 8},         // 16 MB
    };
    vm_stats saved = cnt;
    int saved_cluster = vm_pageout_page_count;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pages);
        cnt.v_page_count = cnt.v_free_count = c.pages;
        vm_pageout_page_count = static_cast<int>(c.cluster);
        vm_pageout_thresholds();
        EXPECT_EQ(cnt.v_interrupt_free_min, 2u);
        EXPECT_EQ(cnt.v_pageout_free_min, 34u);
        EXPECT_EQ(cnt.v_free_reserved, c.reserved);
        EXPECT_EQ(cnt.v_free_min, c.min);
        EXPECT_EQ(cnt.v_free_severe, c.severe);
        EXPECT_EQ(cnt.v_free_target, c.target);
        EXPECT_EQ(cnt.v_cache_min, c.cache_min);
        EXPECT_EQ(cnt.v_cache_max, 2 * c.cache_min);
        EXPECT_EQ(cnt.v_inactive_target, c.inactive_target);
        EXPECT_EQ(vm_pageout_page_count, static_cast<int>(c.cluster_after));
        EXPECT_EQ(vm_pageout_free_page_calc(c.pages - 1), 0);
        EXPECT_EQ(cnt.v_free_reserved, c.reserved) << "a smaller count changes nothing";
    }
    vm_pageout_page_count = saved_cluster;
    cnt = saved;
}

}  // namespace
}  // namespace rk
