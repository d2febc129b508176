// Managed mappings over host page tables: the edge cases of entering, protecting and counting
// references, and a seeded random run checked after every step against the PV invariants and
// a model of the modified and referenced state that must never be lost.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host.h"
#include "i386/pmap/pmap_pv.h"
#include "kern/proc/proc.h"
#include "proc_world.h"
#include "test_pages.h"
#include "vm/map/vm_map.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"
#include "vm/vm_pmap.h"
#include "vm/vm_zone.h"

namespace rk {
namespace host {
extern pmap_t current_pmap;
extern int pages_invalidated, whole_flushes;
}
namespace {

constexpr int kPages = 12;
constexpr vm_offset_t kBase = 0x00400000 - 4 * PAGE_SIZE;  // spans a slot boundary
constexpr vm_offset_t kEnd = kBase + NBPDR + 8 * PAGE_SIZE;

// A user pmap as an address space has it: directory and page tables in its page-table object.
struct HostPmap {
    pmap pm = {};
    uint32_t* dir;
    HostPmap() {
        pmap_pinit(&pm);
        pm.pm_active = 1;
        dir = pm.pm_pdir;
    }
    ~HostPmap() {
        pmap_release(&pm);
        vm_object_deallocate(pm.pm_pteobj);
    }
    uint32_t* pte(vm_offset_t va) { return pmap_pte_quick(&pm, va); }
};

class PmapPvTest : public ::testing::Test {
protected:
    vm_page pages[kPages] = {};
    HostPmap a, b;
    void SetUp() override {
        for (int i = 0; i < kPages; i++) pages[i].phys_addr = 0x40000000u + i * PAGE_SIZE;  // above the host's memory
        test_pages_register(pages, kPages);
        pmap_initialized = true;
        clean_sva = clean_eva = 0;
    }
    void TearDown() override {
        pmap_remove(&a.pm, 0, VM_MAXUSER_ADDRESS);
        pmap_remove(&b.pm, 0, VM_MAXUSER_ADDRESS);
        EXPECT_EQ(pv_entry_count, 0);
        EXPECT_EQ(a.pm.pm_stats.resident_count, 0) << "page tables left behind";
        EXPECT_EQ(b.pm.pm_stats.resident_count, 0);
        test_pages_unregister(pages);
        pmap_initialized = false;
        pmap_pagedaemon_waken = false;
        clean_sva = clean_eva = 0;
    }
    const char* check() {
        const pmap_t pms[] = {&a.pm, &b.pm};
        return pmap_pv_check(pms, 2, pages, kPages, 0, VM_MAXUSER_ADDRESS);
    }
};

TEST_F(PmapPvTest, EnterSamePageAgain) {
    pmap_enter(&a.pm, kBase, &pages[0], VM_PROT_READ, false);
    uint32_t* pte = a.pte(kBase);
    EXPECT_EQ(*pte & (PG_V | PG_U | PG_MANAGED | PG_RW), PG_V | PG_U | PG_MANAGED);
    EXPECT_EQ(a.pm.pm_stats.resident_count, 2);  // the page and its page table
    *pte &= ~PG_A;
    pmap_enter(&a.pm, kBase, &pages[0], VM_PROT_READ, false);
    EXPECT_EQ(*pte & PG_A, 0u) << "the same protection and wiring writes nothing";
    pmap_enter(&a.pm, kBase, &pages[0], VM_PROT_READ | VM_PROT_WRITE, true);
    EXPECT_EQ(*pte & (PG_RW | PG_W), PG_RW | PG_W);
    EXPECT_EQ(a.pm.pm_stats.wired_count, 1);
    EXPECT_EQ(pages[0].md.pv_list_count, 1);
    EXPECT_EQ(check(), nullptr);
}

// A writable entry of a page the fault already made all dirty goes in modified; a clean page,
// a partly dirty one or a read-only entry does not, on a fresh entry and on the write that
// upgrades a read-only one. Cleaning the page then clears the bit again.
TEST_F(PmapPvTest, WritableEntryOfADirtyPageGoesInModified) {
    struct Case {
        uint8_t dirty;
        vm_prot_t prot;
        bool upgrade;
        bool modified;
    } cases[] = {
        {VM_PAGE_BITS_ALL, VM_PROT_READ | VM_PROT_WRITE, false, true},
        {VM_PAGE_BITS_ALL, VM_PROT_READ | VM_PROT_WRITE, true, true},
        {0, VM_PROT_READ | VM_PROT_WRITE, false, false},
        {0, VM_PROT_READ | VM_PROT_WRITE, true, false},
        {0x0f, VM_PROT_ALL, false, false},
        {VM_PAGE_BITS_ALL, VM_PROT_READ, false, false},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case& c = cases[i];
        vm_offset_t va = kBase + i * PAGE_SIZE;
        pages[i].dirty = c.dirty;
        if (c.upgrade) pmap_enter(&a.pm, va, &pages[i], VM_PROT_READ, false);
        pmap_enter(&a.pm, va, &pages[i], c.prot, false);
        EXPECT_EQ(*a.pte(va) & (PG_A | PG_M), c.modified ? PG_A | PG_M : PG_A) << "case " << i;
        EXPECT_EQ(pmap_is_modified(&pages[i]), c.modified) << "case " << i;
    }
    pmap_clear_modify(&pages[0]);
    EXPECT_FALSE(pmap_is_modified(&pages[0]));
    EXPECT_EQ(check(), nullptr);
}

// The TLB can hold only an entry that was valid: a fresh entry (a first fault) owes no
// invalidation, a change of a valid one that takes a right away or moves it to another frame
// does.
TEST_F(PmapPvTest, OnlyAChangedValidEntryIsInvalidated) {
    struct Case {
        int before;  // 0: none, 1: read-only entry of pages[i], 2: entry of pages[i + 6]
        vm_prot_t prot;
        int invalidated;
    } cases[] = {
        {0, VM_PROT_READ, 0},
        {0, VM_PROT_READ | VM_PROT_WRITE, 0},
        {1, VM_PROT_READ, 0},
        {1, VM_PROT_READ | VM_PROT_WRITE, 1},
        {2, VM_PROT_READ, 1},
        {2, VM_PROT_READ | VM_PROT_WRITE, 1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case& c = cases[i];
        vm_offset_t va = kBase + i * PAGE_SIZE;
        if (c.before == 1) pmap_enter(&a.pm, va, &pages[i], VM_PROT_READ, false);
        if (c.before == 2) pmap_enter(&a.pm, va, &pages[i + 6], VM_PROT_READ | VM_PROT_WRITE, false);
        host::pages_invalidated = 0;
        pmap_enter(&a.pm, va, &pages[i], c.prot, false);
        EXPECT_EQ(host::pages_invalidated, c.invalidated) << "case " << i;
    }
    pmap_remove(&a.pm, kBase, kBase + PAGE_SIZE);
    host::pages_invalidated = 0;
    pmap_enter(&a.pm, kBase, &pages[0], VM_PROT_READ, false);
    EXPECT_EQ(host::pages_invalidated, 0) << "the removal invalidated the old entry";
    EXPECT_EQ(check(), nullptr);
}

// A removal or protection invalidates the pages it changed, from the first to the last, one
// by one while they span at most PMAP_INVLPG_MAX pages; a larger span flushes all once. A
// whole flush costs every later access a miss (and makes the emulator resize its TLB).
TEST_F(PmapPvTest, SmallChangesInvalidatePagesNotTheWholeTlb) {
    struct Case {
        std::vector<int> entered;  // pages from kBase (4 below a slot boundary)
        bool protect;              // else remove
        int from, to;              // the range, in pages from kBase
        int pages, whole;
    } cases[] = {
        {{0, 1, 2}, false, 0, 3, 3, 0},
        {{0}, false, 0, 1, 1, 0},
        {{1, 3}, false, 0, 8, 3, 0},
        {{2, 3, 4, 5}, false, 2, 6, 4, 0},  // across the slot boundary
        {{0, 40}, false, 0, 48, 0, 1},
        {{0, 31}, false, 0, 48, 32, 0},
        {{0, 32}, false, 0, 48, 0, 1},
        {{}, false, 0, 8, 0, 0},
        {{0, 1}, true, 0, 2, 2, 0},
        {{2, 5}, true, 0, 8, 4, 0},
        {{0, 40}, true, 0, 48, 0, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(n++));
        pmap_enter(&a.pm, kEnd, &pages[kPages - 1], VM_PROT_READ, false);  // something stays resident
        for (size_t i = 0; i < c.entered.size(); i++)
            pmap_enter(&a.pm, kBase + c.entered[i] * PAGE_SIZE, &pages[i], VM_PROT_READ | VM_PROT_WRITE, false);
        host::pages_invalidated = host::whole_flushes = 0;
        vm_offset_t sva = kBase + c.from * PAGE_SIZE, eva = kBase + c.to * PAGE_SIZE;
        if (c.protect) pmap_protect(&a.pm, sva, eva, VM_PROT_READ);
        else pmap_remove(&a.pm, sva, eva);
        EXPECT_EQ(host::pages_invalidated, c.pages);
        EXPECT_EQ(host::whole_flushes, c.whole);
        pmap_remove(&a.pm, kBase, kEnd + PAGE_SIZE);
        EXPECT_EQ(check(), nullptr);
    }
}

// A kernel process runs on the last directory loaded: one released while loaded is swapped
// for the kernel's before it goes.
TEST_F(PmapPvTest, ADirectoryIsUnloadedBeforeItIsReleased) {
    auto* c = new HostPmap;
    host::current_pmap = &c->pm;
    delete c;
    EXPECT_EQ(host::current_pmap, nullptr);
}

vm_zone* pv_zone() {
    for (vm_zone* z = zlist; z != nullptr; z = z->znext)
        if (std::strcmp(z->zname, "PV ENTRY") == 0) return z;
    return nullptr;
}

TEST_F(PmapPvTest, EntriesComeFromTheZoneAndGoBack) {
    vm_zone* z = pv_zone();
    ASSERT_NE(z, nullptr);
    int free_before = z->zfreecnt;
    pmap_enter(&a.pm, kBase, &pages[0], VM_PROT_ALL, false);
    pmap_enter(&b.pm, kBase, &pages[0], VM_PROT_ALL, false);
    EXPECT_EQ(z->zfreecnt, free_before - 2);
    pmap_remove(&a.pm, kBase, kBase + PAGE_SIZE);
    pmap_remove(&b.pm, kBase, kBase + PAGE_SIZE);
    EXPECT_EQ(z->zfreecnt, free_before);
}

// The host's start-up ran pmap_init2 over the boot pool.
TEST_F(PmapPvTest, Init2SetsTheLimitsAndMakesTheZoneInterruptSafe) {
    EXPECT_EQ(pv_entry_max, static_cast<int>(cnt.v_page_count) + 200 * 276);
    EXPECT_EQ(pv_entry_high_water, 9 * (pv_entry_max / 10));
    vm_zone* z = pv_zone();
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->zflags & (ZONE_INTERRUPT | ZONE_BOOT), ZONE_INTERRUPT | ZONE_BOOT);
    EXPECT_EQ(z->zsize, static_cast<int>(sizeof(pv_entry))) << "the boot pool's exact size is kept";
    pmap_enter(&a.pm, kBase, &pages[0], VM_PROT_ALL, false);
    EXPECT_FALSE(pmap_pagedaemon_waken);
    EXPECT_EQ(check(), nullptr);
}

// Above the high-water mark the daemons are woken once; the page daemon's collection then
// strips every idle page and keeps wired, held and busy ones.
TEST_F(PmapPvTest, ShortageIsCollectedFromIdlePages) {
    vm_page* saved_array = vm_page_array;
    int saved_size = vm_page_array_size;
    int saved_high_water = pv_entry_high_water;
    pv_entry_high_water = 2;
    pages[1].wire_count = 1;
    pages[2].hold_count = 1;
    pages[3].busy = 1;
    for (int i = 0; i < 4; i++) pmap_enter(&a.pm, kBase + i * PAGE_SIZE, &pages[i], VM_PROT_ALL, false);
    EXPECT_TRUE(pmap_pagedaemon_waken);
    vm_page_array = pages;
    vm_page_array_size = kPages;
    pmap_pagedaemon_waken = false;
    pmap_collect();
    EXPECT_EQ(pages[0].md.pv_list_count, 1) << "nothing is collected unless the daemons were woken";
    pmap_pagedaemon_waken = true;
    pmap_collect();
    vm_page_array = saved_array;
    vm_page_array_size = saved_size;
    pv_entry_high_water = saved_high_water;
    EXPECT_FALSE(pmap_pagedaemon_waken);
    const int want[4] = {0, 1, 1, 1};
    for (int i = 0; i < 4; i++) EXPECT_EQ(pages[i].md.pv_list_count, want[i]) << "page " << i;
    EXPECT_EQ(check(), nullptr);
    pages[1].wire_count = pages[2].hold_count = 0;
    pages[3].busy = 0;
}

// A zone of three entries and a mark of two: mapping page after page of memory must
// collect the idle mappings before entering the next instead of finding the zone dry. A
// busy page (a fault's own) keeps its mappings.
TEST_F(PmapPvTest, MappingMoreThanTheZoneHoldsCollectsInsteadOfFailing) {
    vm_zone* z = pv_zone();
    ASSERT_NE(z, nullptr);
    vm_zone saved_zone = *z;
    pv_entry pool[3];
    z->zitems = nullptr;
    for (pv_entry& e : pool) {
        *reinterpret_cast<void**>(&e) = z->zitems;
        z->zitems = &e;
    }
    z->zfreecnt = 3;
    z->zpagemax = z->zpagecount;  // no refill
    int saved_high_water = pv_entry_high_water;
    pv_entry_high_water = 2;
    vm_object* obj = vm_object_allocate(OBJT_DEFAULT, kPages);
    vm_page* mem[kPages];
    for (int i = 0; i < kPages; i++) {
        mem[i] = vm_page_alloc(obj, i, VM_ALLOC_NORMAL);
        ASSERT_NE(mem[i], nullptr);
        mem[i]->valid = VM_PAGE_BITS_ALL;
        if (i != 0) vm_page_wakeup(mem[i]);
    }
    for (HostPmap* hp : {&a, &b})
        for (int i = 0; i < kPages; i++) pmap_enter(&hp->pm, kBase + i * PAGE_SIZE, mem[i], VM_PROT_READ, false);
    EXPECT_LE(pv_entry_count, 3);
    EXPECT_EQ(mem[0]->md.pv_list_count, 2) << "a busy page keeps its mappings";
    EXPECT_EQ(mem[kPages - 1]->md.pv_list_count, 1) << "the last page entered is mapped";
    EXPECT_EQ(check(), nullptr);
    pmap_remove(&a.pm, 0, VM_MAXUSER_ADDRESS);
    pmap_remove(&b.pm, 0, VM_MAXUSER_ADDRESS);
    EXPECT_EQ(z->zfreecnt, 3);
    vm_page_wakeup(mem[0]);
    vm_object_deallocate(obj);
    pv_entry_high_water = saved_high_water;
    *z = saved_zone;
}

TEST(PmapAddrHint, LargeDeviceObjectsStartOn4MB) {
    vm_object dev{}, anon{};
    dev.type = OBJT_DEVICE;
    anon.type = OBJT_DEFAULT;
    struct Case {
        vm_object* obj;
        vm_size_t size;
        vm_offset_t want;
    } cases[] = {
        {&dev, NBPDR - 1, 0x1001000}, {&dev, NBPDR, 0x1400000}, {&anon, NBPDR, 0x1001000}, {nullptr, NBPDR, 0x1001000},
    };
    for (const Case& c : cases) EXPECT_EQ(pmap_addr_hint(c.obj, 0x1001000, c.size), c.want) << c.size;
    EXPECT_EQ(pmap_addr_hint(&dev, 0x1400000, NBPDR), 0x1400000u);
}

TEST_F(PmapPvTest, EnterOverAnotherPageRemovesItsMapping) {
    pmap_enter(&a.pm, kBase, &pages[0], VM_PROT_ALL, false);
    *a.pte(kBase) |= PG_M;
    pmap_enter(&a.pm, kBase, &pages[1], VM_PROT_ALL, false);
    EXPECT_EQ(pages[0].md.pv_list_count, 0);
    EXPECT_EQ(pages[0].flags & PG_MAPPED, 0);
    EXPECT_EQ(pages[0].dirty, VM_PAGE_BITS_ALL) << "the old mapping's modified bit reached its page";
    EXPECT_EQ(pages[1].md.pv_list_count, 1);
    EXPECT_EQ(a.pm.pm_stats.resident_count, 2);
    EXPECT_EQ(check(), nullptr);
}

TEST_F(PmapPvTest, FictitiousAndEarlyPagesAreUnmanaged) {
    pages[2].flags |= PG_FICTITIOUS;
    pmap_enter(&a.pm, kBase, &pages[2], VM_PROT_ALL, false);
    *a.pte(kBase) |= PG_M;
    EXPECT_EQ(*a.pte(kBase) & PG_MANAGED, 0u);
    EXPECT_EQ(pages[2].md.pv_list_count, 0);
    EXPECT_FALSE(pmap_is_modified(&pages[2]));
    pmap_initialized = false;
    pmap_enter(&a.pm, kBase + PAGE_SIZE, &pages[3], VM_PROT_ALL, false);
    EXPECT_EQ(*a.pte(kBase + PAGE_SIZE) & PG_MANAGED, 0u);
    pmap_initialized = true;
    EXPECT_EQ(check(), nullptr);
}

TEST_F(PmapPvTest, PageProtectKeepsTheCleanSubmapWritable) {
    clean_sva = kBase + PAGE_SIZE;
    clean_eva = kBase + 2 * PAGE_SIZE;
    pmap_enter(&a.pm, kBase, &pages[0], VM_PROT_ALL, false);
    pmap_enter(&a.pm, kBase + PAGE_SIZE, &pages[0], VM_PROT_ALL, false);
    *a.pte(kBase) |= PG_M;
    pmap_page_protect(&pages[0], VM_PROT_READ);
    EXPECT_EQ(*a.pte(kBase) & (PG_RW | PG_M), 0u);
    EXPECT_EQ(*a.pte(kBase + PAGE_SIZE) & PG_RW, PG_RW);
    EXPECT_EQ(pages[0].dirty, VM_PAGE_BITS_ALL);
    pmap_page_protect(&pages[0], VM_PROT_NONE);
    EXPECT_EQ(pages[0].md.pv_list_count, 0);
    EXPECT_EQ(a.pm.pm_stats.resident_count, 0) << "the page table went with its last mapping";
    EXPECT_EQ(a.dir[kBase >> PDRSHIFT], 0u);
    EXPECT_EQ(check(), nullptr);
}

TEST_F(PmapPvTest, TsReferencedStopsAtFiveAndRotates) {
    for (int i = 0; i < 7; i++) {
        pmap_enter(&a.pm, kBase + i * PAGE_SIZE, &pages[4], VM_PROT_READ, false);
        *a.pte(kBase + i * PAGE_SIZE) |= PG_A;
    }
    EXPECT_EQ(pmap_ts_referenced(&pages[4]), 5);
    int left = 0;
    for (int i = 0; i < 7; i++) left += (*a.pte(kBase + i * PAGE_SIZE) & PG_A) != 0;
    EXPECT_EQ(left, 2);
    EXPECT_EQ(pmap_ts_referenced(&pages[4]), 2) << "the next call starts with the mappings not yet cleared";
    EXPECT_EQ(pmap_ts_referenced(&pages[4]), 0);
    EXPECT_EQ(check(), nullptr);
}

TEST_F(PmapPvTest, MincoreAndModifiedState) {
    pmap_enter(&a.pm, kBase, &pages[5], VM_PROT_ALL, false);
    *a.pte(kBase) |= PG_A | PG_M;
    EXPECT_EQ(pmap_mincore(&a.pm, kBase), 31);
    EXPECT_EQ(pmap_mincore(&a.pm, kBase + PAGE_SIZE), 0);
    EXPECT_TRUE(pmap_is_modified(&pages[5]));
    pmap_clear_modify(&pages[5]);
    EXPECT_FALSE(pmap_is_modified(&pages[5]));
    pmap_clear_reference(&pages[5]);
    EXPECT_EQ(*a.pte(kBase) & (PG_A | PG_M), 0u);
    EXPECT_EQ(pmap_page_exists(&a.pm, &pages[5]), 1);
    EXPECT_EQ(pmap_page_exists(&b.pm, &pages[5]), 0);
}

TEST_F(PmapPvTest, EnterQuickPremapsReadOnly) {
    vm_page* mpte = pmap_enter_quick(&a.pm, kBase + NBPDR, &pages[0], nullptr);
    ASSERT_NE(mpte, nullptr);
    EXPECT_EQ(pmap_enter_quick(&a.pm, kBase + NBPDR + PAGE_SIZE, &pages[1], mpte), mpte) << "the page table is reused";
    EXPECT_EQ(mpte->hold_count, 2);
    EXPECT_EQ(pmap_enter_quick(&a.pm, kBase + NBPDR, &pages[2], mpte), nullptr) << "a mapped address is left alone";
    EXPECT_EQ(mpte->hold_count, 2);
    EXPECT_EQ(*a.pte(kBase + NBPDR) & (PG_V | PG_U | PG_RW | PG_MANAGED), PG_V | PG_U | PG_MANAGED);
    EXPECT_EQ(a.pm.pm_stats.resident_count, 3);
    EXPECT_EQ(check(), nullptr);
}

TEST_F(PmapPvTest, CopyAtFork) {
    pmap_enter(&a.pm, kBase, &pages[0], VM_PROT_ALL, true);
    pmap_enter(&a.pm, kBase + 5 * PAGE_SIZE, &pages[1], VM_PROT_READ, false);
    *a.pte(kBase) |= PG_A | PG_M;
    pmap_copy(&b.pm, &a.pm, kBase, 8 * PAGE_SIZE, kBase);
    EXPECT_EQ(b.pm.pm_stats.resident_count, 0) << "only from the current pmap";
    host::current_pmap = &a.pm;
    pmap_copy(&b.pm, &a.pm, kBase, 8 * PAGE_SIZE, kBase);
    host::current_pmap = nullptr;
    EXPECT_EQ(*b.pte(kBase) & (PG_A | PG_M | PG_W), 0u) << "the copy starts clean and unwired";
    EXPECT_EQ(*b.pte(kBase) & PG_FRAME, pages[0].phys_addr);
    EXPECT_EQ(pages[0].md.pv_list_count, 2);
    EXPECT_EQ(b.pm.pm_stats.resident_count, 4);  // two pages and two page tables
    EXPECT_EQ(check(), nullptr);
    host::current_pmap = &a.pm;
    EXPECT_PANIC(pmap_copy(&b.pm, &a.pm, VM_MAXUSER_ADDRESS, PAGE_SIZE, VM_MAXUSER_ADDRESS),
                 "invalid to pmap_copy page tables");
    host::current_pmap = nullptr;
}

TEST_F(PmapPvTest, RemovePagesOfTheCurrentProcessOnly) {
    pmap_enter(&a.pm, kBase, &pages[0], VM_PROT_ALL, true);
    pmap_enter(&a.pm, kBase + PAGE_SIZE, &pages[1], VM_PROT_ALL, false);
    pmap_enter(&a.pm, kBase + 2 * PAGE_SIZE, &pages[2], VM_PROT_ALL, false);
    *a.pte(kBase + PAGE_SIZE) |= PG_M;
    proc p = {};
    curproc = &p;
    host::current_pmap = &b.pm;
    pmap_remove_pages(&a.pm, 0, VM_MAXUSER_ADDRESS);
    EXPECT_NE(host::console_take().find("warning: pmap_remove_pages called with non-current pmap"), std::string::npos);
    EXPECT_EQ(pv_entry_count, 3);
    host::current_pmap = &a.pm;
    pmap_remove_pages(&a.pm, 0, kBase + 2 * PAGE_SIZE);
    host::current_pmap = nullptr;
    curproc = nullptr;
    EXPECT_EQ(pv_entry_count, 2) << "the wired mapping and the one outside the range stay";
    EXPECT_NE(*a.pte(kBase), 0u);
    EXPECT_EQ(pages[1].dirty, VM_PAGE_BITS_ALL);
    EXPECT_EQ(pages[1].flags & PG_MAPPED, 0);
    EXPECT_EQ(check(), nullptr);
}

// Fork and exit of a process with more than a batch of entries per slot: a full slot, a
// partial one whose list alternates with a third slot, wired and unmanaged entries and
// entries outside the copied range. Every managed entry inside the range is copied clean and
// unwired, nothing else; the child's exit gives every entry and page table back, and the zone
// counts exactly the entries used.
TEST_F(PmapPvTest, ForkAndExitOfManySlots) {
    constexpr vm_offset_t kS0 = 4 * NBPDR, kS1 = 5 * NBPDR, kS2 = 6 * NBPDR;
    vm_page fict = {};
    fict.phys_addr = 0x41000000u;
    fict.flags = PG_FICTITIOUS;
    auto page = [&](int i) { return &pages[i % kPages]; };
    for (int i = 0; i < int(NPTEPG); i++) pmap_enter(&a.pm, kS0 + ptoa(i), page(i), VM_PROT_ALL, false);
    for (int i = 0; i < 300; i++) {
        pmap_enter(&a.pm, kS1 + ptoa(2 * i), page(i), VM_PROT_READ, i % 50 == 7);
        pmap_enter(&a.pm, kS2 + ptoa(i), page(i + 1), VM_PROT_ALL, false);
    }
    pmap_enter(&a.pm, kS1 + ptoa(1), &fict, VM_PROT_ALL, false);
    for (int i = 0; i < 40; i++) *a.pte(kS0 + ptoa(i)) |= PG_A | PG_M;
    vm_zone* z = pv_zone();
    ASSERT_NE(z, nullptr);
    int free0 = z->zfreecnt, req0 = z->znalloc, pv0 = pv_entry_count;
    const vm_offset_t sva = kS0 + ptoa(3), eva = kS2 + ptoa(300);  // 1021 + 300 + 300 entries
    host::current_pmap = &a.pm;
    pmap_copy(&b.pm, &a.pm, sva, eva - sva, sva);
    host::current_pmap = nullptr;
    int copied = 0;
    for (vm_offset_t va = kS0; va < kS2 + ptoa(300); va += PAGE_SIZE) {
        uint32_t* src = a.pte(va);
        uint32_t* dst = b.pte(va);
        uint32_t want = (src != nullptr && (*src & PG_MANAGED) && va >= sva && va < eva) ? *src & ~(PG_A | PG_M | PG_W) : 0;
        ASSERT_EQ(dst == nullptr ? 0u : *dst, want) << std::hex << va;
        copied += want != 0;
    }
    EXPECT_EQ(copied, 1021 + 300 + 300);
    EXPECT_EQ(pv_entry_count, pv0 + copied);
    EXPECT_EQ(z->zfreecnt, free0 - copied);
    EXPECT_EQ(z->znalloc, req0 + copied) << "entries taken but not used are not counted as handed out";
    EXPECT_EQ(b.pm.pm_stats.resident_count, copied + 3);
    EXPECT_EQ(b.pm.pm_stats.wired_count, 0);
    EXPECT_EQ(check(), nullptr);

    proc p = {};
    curproc = &p;
    host::current_pmap = &b.pm;
    pmap_remove_pages(&b.pm, 0, VM_MAXUSER_ADDRESS);
    host::current_pmap = &a.pm;
    pmap_remove_pages(&a.pm, kS1, kS2 + ptoa(150));  // the parent's alternating slots, partly
    host::current_pmap = nullptr;
    curproc = nullptr;
    EXPECT_EQ(b.pm.pm_pvlist_first, nullptr);
    EXPECT_EQ(b.pm.pm_stats.resident_count, 0) << "every page table went with its last entry";
    for (uint32_t slot : {4u, 5u, 6u}) EXPECT_EQ(b.dir[slot], 0u) << slot;
    EXPECT_NE(a.dir[5], 0u) << "the wired entries keep their page table";
    EXPECT_EQ(a.pm.pm_stats.wired_count, 6);
    EXPECT_NE(*a.pte(kS2 + ptoa(150)), 0u);
    EXPECT_EQ(*a.pte(kS2 + ptoa(149)), 0u);
    EXPECT_EQ(pages[0].dirty, 0) << "the child's copies were clean";
    EXPECT_TRUE(pmap_is_modified(&pages[0])) << "the parent's modified bit stays with the parent";
    EXPECT_EQ(pv_entry_count, int(NPTEPG) + 6 + 150);
    EXPECT_EQ(z->zfreecnt, free0 + 300 - 6 + 150);
    EXPECT_EQ(check(), nullptr);
    pmap_remove(&a.pm, kS1, kS1 + PAGE_SIZE * 2);  // the unmanaged entry, before the fixture's check
}

// The child's page table of a slot is busy, so the copy sleeps for it; meanwhile the
// parent's table of that slot loses its last mapping and goes. The slot is left uncopied
// instead of read through a page table that is no longer there.
TEST_F(PmapPvTest, CopyGivesUpASlotWhoseSourceTableWentWhileItSlept) {
    host::process_world_reset();
    proc p = {};
    p.p_stat = PSTATE_RUN;
    p.p_flag = P_RESIDENT;
    p.p_priority = p.p_usrpri = PUSER;
    curproc = &p;
    pmap_enter(&a.pm, kBase, &pages[0], VM_PROT_READ, false);
    pmap_enter(&a.pm, kBase + NBPDR, &pages[1], VM_PROT_READ, false);  // the next slot stays
    pmap_enter(&b.pm, kBase + PAGE_SIZE, &pages[2], VM_PROT_READ, false);
    vm_page* ptm = vm_page_lookup(b.pm.pm_pteobj, kBase >> PDRSHIFT);
    ASSERT_NE(ptm, nullptr);
    ptm->flags |= PG_BUSY;
    b.pm.pm_ptphint = nullptr;  // looked up, so waited for
    static std::function<void()> on_switch;
    int sleeps = 0;
    on_switch = [&] {
        sleeps++;
        pmap_remove(&a.pm, kBase, kBase + PAGE_SIZE);
        vm_page_wakeup(ptm);
        curproc = &p;
    };
    host::cpu_switch_hook = [](proc*) { on_switch(); };
    host::current_pmap = &a.pm;
    pmap_copy(&b.pm, &a.pm, kBase, NBPDR + PAGE_SIZE, kBase);
    host::current_pmap = nullptr;
    host::cpu_switch_hook = nullptr;
    on_switch = nullptr;
    curproc = nullptr;
    cold = 1;
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(a.dir[kBase >> PDRSHIFT], 0u) << "the parent's table went";
    EXPECT_EQ(*b.pte(kBase), 0u);
    EXPECT_EQ(*b.pte(kBase + NBPDR) & PG_FRAME, pages[1].phys_addr) << "the next slot is copied";
    EXPECT_EQ(ptm->hold_count, 1) << "the walk's hold went back";
    EXPECT_EQ(check(), nullptr);
}

// Seeded fork and exit cycles: the parent maps, a child gets a copy of a random range, both
// touch pages, and an exit (the child's or a range of the parent's) removes what is not
// wired; after each step the PV invariants hold.
TEST_F(PmapPvTest, RandomForkExitCyclesKeepTheInvariants) {
    std::mt19937 rng(20261216);
    auto pick = [&](int n) { return static_cast<int>(rng() % n); };
    constexpr int kSpan = (kEnd - kBase) / PAGE_SIZE;
    proc p = {};
    curproc = &p;
    for (int step = 0; step < 600; step++) {
        vm_offset_t va = kBase + pick(kSpan) * PAGE_SIZE;
        vm_offset_t eva = va + (pick(40) + 1) * PAGE_SIZE;
        HostPmap* who = pick(2) ? &a : &b;
        switch (pick(6)) {
        case 0: case 1:
            for (vm_offset_t v = va; v < eva && v < kEnd; v += PAGE_SIZE)
                pmap_enter(&who->pm, v, &pages[pick(kPages)], static_cast<vm_prot_t>(pick(8)) | VM_PROT_READ, pick(8) == 0);
            break;
        case 2:
            host::current_pmap = &a.pm;
            pmap_copy(&b.pm, &a.pm, va, eva - va, va);
            break;
        case 3:
            host::current_pmap = &who->pm;
            pmap_remove_pages(&who->pm, va, eva);
            break;
        case 4:
            host::current_pmap = &b.pm;
            pmap_remove_pages(&b.pm, 0, VM_MAXUSER_ADDRESS);
            break;
        case 5:
            if (uint32_t* pte = who->pte(va)) *pte |= (*pte & PG_V) ? PG_A | ((*pte & PG_RW) ? PG_M : 0) : 0;
            break;
        }
        host::current_pmap = nullptr;
        const char* err = check();
        ASSERT_EQ(err, nullptr) << "step " << step << ": " << err;
    }
    curproc = nullptr;
}

TEST_F(PmapPvTest, ProtectOfA4MBEntryKeepsTheResidentCount) {
    a.dir[8] = 0x02000000u | PG_V | PG_RW | PG_U | PG_PS | PG_M;
    a.pm.pm_stats.resident_count = NPTEPG;
    pmap_protect(&a.pm, 8 * NBPDR, 9 * NBPDR, VM_PROT_READ);
    EXPECT_EQ(a.dir[8] & (PG_RW | PG_M), 0u);
    EXPECT_EQ(a.pm.pm_stats.resident_count, static_cast<int32_t>(NPTEPG));
    pmap_remove(&a.pm, 8 * NBPDR, 9 * NBPDR);
    EXPECT_EQ(a.dir[8], 0u);
    EXPECT_EQ(a.pm.pm_stats.resident_count, 0);
}

// Seeded random operations; after each one the PV invariants hold and no modified or
// referenced state set by the "processor" is lost.
TEST_F(PmapPvTest, RandomOperationsKeepTheInvariants) {
    int steps = std::getenv("PMAP_PV_STEPS") ? std::atoi(std::getenv("PMAP_PV_STEPS")) : 3000;
    std::mt19937 rng(20261214);
    auto pick = [&](int n) { return static_cast<int>(rng() % n); };
    HostPmap* pms[] = {&a, &b};
    constexpr int kSpan = (kEnd - kBase) / PAGE_SIZE;
    bool modified[kPages] = {}, referenced[kPages] = {};
    clean_sva = kBase + 2 * PAGE_SIZE;  // two pages of untracked addresses
    clean_eva = kBase + 4 * PAGE_SIZE;
    for (int step = 0; step < steps; step++) {
        HostPmap* p = pms[pick(2)];
        vm_offset_t va = kBase + pick(kSpan) * PAGE_SIZE;
        vm_page* m = &pages[pick(kPages)];
        vm_offset_t eva = va + (pick(6) + 1) * PAGE_SIZE;
        switch (pick(10)) {
        case 0: case 1: case 2:
            pmap_enter(&p->pm, va, m, static_cast<vm_prot_t>(pick(8)) | VM_PROT_READ, pick(4) == 0);
            break;
        case 3: pmap_remove(&p->pm, va, eva); break;
        case 4: pmap_protect(&p->pm, va, eva, static_cast<vm_prot_t>(pick(8))); break;
        case 5: pmap_page_protect(m, static_cast<vm_prot_t>(pick(2) ? VM_PROT_READ : VM_PROT_NONE)); break;
        case 6: pmap_change_wiring(&p->pm, va, pick(2) == 0); break;
        case 9:
            pmap_enter_quick(&p->pm, va, m, nullptr);
            break;
        case 8:
            host::current_pmap = &p->pm;
            pmap_copy(p == &a ? &b.pm : &a.pm, &p->pm, va, eva - va, va);
            host::current_pmap = nullptr;
            break;
        case 7: {
            // The processor touches a mapping: accessed, and modified when writable.
            uint32_t* pte = p->pte(va);
            if (pte == nullptr || !(*pte & PG_MANAGED)) break;
            int i = static_cast<int>(((*pte & PG_FRAME) - pages[0].phys_addr) / PAGE_SIZE);
            bool track = va < clean_sva || va >= clean_eva;
            *pte |= PG_A;
            if (track) referenced[i] = true;
            if (*pte & PG_RW) {
                *pte |= PG_M;
                if (track) modified[i] = true;
            }
            break;
        }
        }
        const char* err = check();
        ASSERT_EQ(err, nullptr) << "step " << step << ": " << err;
        for (int i = 0; i < kPages; i++) {
            ASSERT_TRUE(!modified[i] || pages[i].dirty != 0 || pmap_is_modified(&pages[i]))
                << "step " << step << ": page " << i << " lost its modified state";
            ASSERT_TRUE(!referenced[i] || (pages[i].flags & PG_REFERENCED) || pmap_page_exists(&a.pm, &pages[i]) ||
                        pmap_page_exists(&b.pm, &pages[i]))
                << "step " << step << ": page " << i << " lost its referenced state";
        }
    }
}

// A file object of 97 resident, valid pages for pre-mapping.
class PmapPremapTest : public PmapPvTest {
protected:
    static constexpr int kObjPages = 97;
    vm_page opages[kObjPages] = {};
    vm_object obj;
    void SetUp() override {
        PmapPvTest::SetUp();
        _vm_object_allocate(OBJT_VNODE, kObjPages, &obj);
        for (int i = 0; i < kObjPages; i++) {
            opages[i].phys_addr = 0x20000000u + i * PAGE_SIZE;
            opages[i].valid = VM_PAGE_BITS_ALL;
            vm_page_insert(&opages[i], &obj, i);
        }
        test_pages_register(opages, kObjPages);
    }
    void TearDown() override {
        pmap_remove(&a.pm, 0, VM_MAXUSER_ADDRESS);
        for (auto& p : opages)
            if (p.object != nullptr) detach(&p);
        test_pages_unregister(opages);
        vm_object_list.remove(&obj);
        PmapPvTest::TearDown();
    }
    static void detach(vm_page* m) {
        m->flags |= PG_BUSY;
        vm_page_remove(m);
        m->flags &= ~PG_BUSY;
    }
    bool mapped_at(vm_offset_t va) {
        uint32_t* pte = a.pte(va);
        return pte != nullptr && *pte != 0;
    }
    int mapped(vm_offset_t base, int n) {
        int count = 0;
        for (int i = 0; i < n; i++) count += mapped_at(base + i * PAGE_SIZE);
        return count;
    }
};

TEST_F(PmapPremapTest, PartialModeLeavesLargePopulatedRangesAlone) {
    struct Case {
        int pages, limit, want;
    } cases[] = {{97, 1, 0}, {96, 1, 96}, {97, 0, 97}, {200, 0, 97}};
    for (const Case& c : cases) {
        pmap_object_init_pt(&a.pm, kBase, &obj, 0, ptoa(c.pages), c.limit, VM_PROT_READ);
        EXPECT_EQ(mapped(kBase, kObjPages), c.want) << c.pages << " pages, limit " << c.limit;
        EXPECT_EQ(opages[0].md.pv_list_count, c.want ? 1 : 0);
        pmap_remove(&a.pm, 0, VM_MAXUSER_ADDRESS);
    }
}

TEST_F(PmapPremapTest, OnlyValidIdleFilePagesAreMappedReadOnly) {
    opages[1].valid = 1;
    opages[2].flags |= PG_BUSY;
    opages[3].busy = 1;
    pmap_object_init_pt(&a.pm, kBase, &obj, 1, ptoa(4), 0, VM_PROT_ALL);  // the lookup path
    EXPECT_EQ(mapped(kBase, 5), 1);
    EXPECT_EQ(*a.pte(kBase + 3 * PAGE_SIZE) & (PG_V | PG_RW | PG_U | PG_MANAGED), PG_V | PG_U | PG_MANAGED);
    EXPECT_EQ(opages[4].flags & (PG_MAPPED | PG_BUSY), PG_MAPPED);
    obj.type = OBJT_DEFAULT;
    pmap_object_init_pt(&a.pm, kBase + ptoa(10), &obj, 10, ptoa(4), 0, VM_PROT_ALL);
    obj.type = OBJT_VNODE;
    EXPECT_EQ(mapped(kBase + ptoa(10), 4), 0) << "only file objects are pre-mapped";
    int before = pv_entry_count;
    pmap_object_init_pt(&a.pm, kBase, &obj, kObjPages, ptoa(4), 0, VM_PROT_ALL);
    EXPECT_EQ(pv_entry_count, before) << "a first index beyond the object maps nothing";
    opages[2].flags &= ~PG_BUSY;
    opages[3].busy = 0;
}

// A fault 2 pages above the entry's start: the neighbours below the start are never tried,
// and the first neighbour missing from the object ends the prefault.
TEST_F(PmapPremapTest, PrefaultMapsNeighboursInsideTheEntry) {
    vm_map_entry e = {};
    constexpr vm_offset_t kStart = 2 * NBPDR;
    e.start = kStart;
    e.end = kStart + ptoa(20);
    e.object.vm_object = &obj;
    e.offset = ptoa(50);
    vm_offset_t fault = kStart + ptoa(2);
    pmap_enter(&a.pm, fault, &opages[52], VM_PROT_ALL, false);
    detach(&opages[55]);  // order -1, +1, -2, +2, +3: stops at +3
    proc p = {};
    curproc = &p;
    host::current_pmap = &a.pm;
    pmap_prefault(&a.pm, fault, &e);
    host::current_pmap = nullptr;
    curproc = nullptr;
    const int want[8] = {1, 1, 1, 1, 1, 0, 0, 0};  // the entry's first 8 pages
    for (int i = 0; i < 8; i++) EXPECT_EQ(mapped_at(kStart + ptoa(i)), want[i] != 0) << "page " << i;
    EXPECT_EQ(*a.pte(kStart + ptoa(1)) & PG_FRAME, opages[51].phys_addr);
    vm_page_insert(&opages[55], &obj, 55);
    EXPECT_EQ(check(), nullptr);
}

}  // namespace
}  // namespace rk
