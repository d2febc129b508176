// Address maps: insertion, protection, cleaning, the entry cap and random operations.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "host.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_vmspace.h"
#include "vm/object/vm_object.h"
#include "vm/vm_kern.h"
#include "vm/vm_zone.h"

namespace rk {
namespace {

constexpr vm_offset_t kBase = 0x10000000;
constexpr int kPages = 192;

// One page of the model map.
struct ModelPage {
    bool mapped = false;
    vm_prot_t prot = 0, max = 0;
    vm_inherit_t inh = VM_INHERIT_COPY;
    bool operator==(const ModelPage&) const = default;
};

class VmMap : public ::testing::Test {
protected:
    vmspace* vm = nullptr;
    vm_map* map = nullptr;
    std::vector<ModelPage> model = std::vector<ModelPage>(kPages);
    u_int free_at_start = 0;

    void SetUp() override {
        free_at_start = free_pages();
        vm = vmspace_alloc(kBase, kBase + kPages * PAGE_SIZE);
        map = &vm->vm_map;
    }
    void TearDown() override {
        vmspace_free(vm);
        EXPECT_EQ(free_pages(), free_at_start);
    }
    // Free pages, counting those the zones took for good as free.
    static u_int free_pages() { return cnt.v_free_count + zone_kern_pages + zone_kmem_pages; }
    static vm_offset_t va(int page) { return kBase + page * PAGE_SIZE; }

    std::string dump() const {
        std::ostringstream os;
        for (vm_map_entry* e = map->header.next; e != &map->header; e = e->next)
            os << "[" << (e->start - kBase) / PAGE_SIZE << "," << (e->end - kBase) / PAGE_SIZE << ") prot "
               << int(e->protection) << "/" << int(e->max_protection) << " inh " << int(e->inheritance) << "\n";
        return os.str();
    }

    // The map's entries are sorted, disjoint, counted and agree with the model page by page.
    void check(int step) {
        std::vector<ModelPage> seen(kPages);
        int n = 0;
        vm_size_t size = 0;
        vm_offset_t last_end = vm_map_min(map);
        for (vm_map_entry* e = map->header.next; e != &map->header; e = e->next, n++) {
            ASSERT_LT(e->start, e->end) << step;
            ASSERT_GE(e->start, last_end) << step << "\n" << dump();
            ASSERT_EQ(e->next->prev, e);
            last_end = e->end;
            size += e->end - e->start;
            for (vm_offset_t a = e->start; a < e->end; a += PAGE_SIZE)
                seen[(a - kBase) / PAGE_SIZE] = {true, e->protection, e->max_protection, e->inheritance};
        }
        ASSERT_EQ(n, map->nentries) << step;
        ASSERT_EQ(size, map->size) << step;
        for (int p = 0; p < kPages; p++) {
            if (!model[p].mapped) model[p] = {};
            ASSERT_TRUE(seen[p] == model[p]) << "step " << step << " page " << p << "\n" << dump();
        }
        for (int i = 0; i < 8; i++) {  // lookups answer the entry or the one before
            vm_offset_t a = va(static_cast<int>((step * 37 + i * 29) % kPages));
            vm_map_entry* e;
            bool found = vm_map_lookup_entry(map, a, &e);
            ASSERT_EQ(found, model[(a - kBase) / PAGE_SIZE].mapped);
            if (found) ASSERT_TRUE(e->start <= a && a < e->end);
            else ASSERT_TRUE(e == &map->header || e->end <= a);
        }
    }

    int insert(int s, int e, vm_prot_t prot, vm_prot_t max) {
        vm_map_lock(map);
        int rv = vm_map_insert(map, nullptr, 0, va(s), va(e), prot, max, 0);
        vm_map_unlock(map);
        bool free = true;
        for (int p = s; p < e; p++) free &= !model[p].mapped;
        EXPECT_EQ(rv, free ? KERN_SUCCESS : KERN_NO_SPACE);
        if (rv == KERN_SUCCESS)
            for (int p = s; p < e; p++) model[p] = {true, prot, max, VM_INHERIT_COPY};
        return rv;
    }
};

TEST_F(VmMap, InsertExtendsALikeNeighbour) {
    insert(0, 4, VM_PROT_ALL, VM_PROT_ALL);
    insert(4, 6, VM_PROT_ALL, VM_PROT_ALL);
    EXPECT_EQ(map->nentries, 1);
    insert(6, 8, VM_PROT_READ, VM_PROT_ALL);
    EXPECT_EQ(map->nentries, 2);
    EXPECT_EQ(insert(7, 9, VM_PROT_ALL, VM_PROT_ALL), KERN_NO_SPACE);
    check(0);
    vm_offset_t addr;
    vm_map_lock(map);
    ASSERT_EQ(vm_map_findspace(map, va(0), 3 * PAGE_SIZE, &addr), 0);
    EXPECT_EQ(addr, va(8));
    EXPECT_EQ(vm_map_findspace(map, va(0), kPages * PAGE_SIZE, &addr), 1);
    vm_map_unlock(map);
}

TEST_F(VmMap, ProtectBeyondMaximumChangesNothing) {
    insert(0, 4, VM_PROT_READ, VM_PROT_READ);
    insert(4, 8, VM_PROT_READ, VM_PROT_ALL);
    EXPECT_EQ(vm_map_protect(map, va(2), va(6), VM_PROT_ALL, false), KERN_PROTECTION_FAILURE);
    check(0);
    EXPECT_EQ(map->nentries, 3);  // only the start was clipped
    EXPECT_EQ(vm_map_protect(map, va(5), va(6), VM_PROT_READ | VM_PROT_WRITE, true), KERN_SUCCESS);
    model[5] = {true, VM_PROT_READ, VM_PROT_READ | VM_PROT_WRITE, VM_INHERIT_COPY};  // new AND old
    check(1);
    EXPECT_EQ(vm_map_inherit(map, va(0), va(1), 3), KERN_INVALID_ARGUMENT);
}

// Anonymous memory mapped right after an entry with an object: only an object that entry
// alone holds grows to cover it. One shared with another map (a fork), or mapped shared,
// would keep the new range's pages for as long as the other side lives.
TEST_F(VmMap, InsertGrowsOnlyAnObjectItsEntryAloneHolds) {
    struct Case {
        bool other_map;
        vm_inherit_t inh;
        bool grown;
    } cases[] = {{false, VM_INHERIT_COPY, true}, {true, VM_INHERIT_COPY, false}, {true, VM_INHERIT_SHARE, false},
                 {false, VM_INHERIT_SHARE, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "other map " << c.other_map << " inheritance " << int(c.inh));
        vm_object* obj = vm_object_allocate(OBJT_DEFAULT, 1);
        vm_map_lock(map);
        ASSERT_EQ(vm_map_insert(map, obj, 0, va(0), va(1), VM_PROT_ALL, VM_PROT_ALL, 0), KERN_SUCCESS);
        vm_map_unlock(map);
        ASSERT_EQ(vm_map_inherit(map, va(0), va(1), c.inh), KERN_SUCCESS);
        if (c.other_map) vm_object_reference(obj);
        int refs = obj->ref_count;
        vm_map_lock(map);
        ASSERT_EQ(vm_map_insert(map, nullptr, 0, va(1), va(9), VM_PROT_ALL, VM_PROT_ALL, 0), KERN_SUCCESS);
        vm_map_unlock(map);
        vm_map_entry* e;
        ASSERT_TRUE(vm_map_lookup_entry(map, va(1), &e));
        EXPECT_EQ(e->object.vm_object == obj, c.grown);
        EXPECT_EQ(obj->size, c.grown ? 9u : 1u);
        if (!c.grown) EXPECT_EQ(obj->ref_count, refs);
        ASSERT_EQ(vm_map_remove(map, va(0), va(9)), KERN_SUCCESS);
        if (c.other_map) vm_object_deallocate(obj);
    }
}

// Random insert, delete, protect and inherit sequences against the page model.
TEST_F(VmMap, RandomOperationsAgreeWithTheModel) {
    std::mt19937 rng(1104);
    static const vm_prot_t prots[] = {VM_PROT_READ, VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, VM_PROT_NONE};
    for (int step = 0; step < 1500; step++) {
        int s = static_cast<int>(rng() % kPages);
        int e = s + 1 + static_cast<int>(rng() % 24);
        if (e > kPages) e = kPages;
        switch (rng() % 4) {
        case 0:
            insert(s, e, prots[rng() % 4], (rng() % 2) ? VM_PROT_ALL : VM_PROT_READ | VM_PROT_WRITE);
            break;
        case 1:
            ASSERT_EQ(vm_map_remove(map, va(s), va(e)), KERN_SUCCESS);
            for (int p = s; p < e; p++) model[p] = {};
            break;
        case 2: {
            vm_prot_t prot = prots[rng() % 4];
            bool allowed = true;
            for (int p = s; p < e; p++) allowed &= !model[p].mapped || (prot & model[p].max) == prot;
            ASSERT_EQ(vm_map_protect(map, va(s), va(e), prot, false),
                      allowed ? KERN_SUCCESS : KERN_PROTECTION_FAILURE);
            if (allowed)
                for (int p = s; p < e; p++) model[p].prot = prot;
            break;
        }
        case 3: {
            auto inh = static_cast<vm_inherit_t>(rng() % 3);
            ASSERT_EQ(vm_map_inherit(map, va(s), va(e), inh), KERN_SUCCESS);
            for (int p = s; p < e; p++) model[p].inh = inh;
            break;
        }
        }
        check(step);
        if (HasFatalFailure()) return;
    }
}

TEST_F(VmMap, CleanRefusesHolesBeforeDoingAnything) {
    insert(0, 4, VM_PROT_ALL, VM_PROT_ALL);
    insert(5, 8, VM_PROT_READ, VM_PROT_ALL);
    EXPECT_EQ(vm_map_clean(map, va(1), va(7), true, false), KERN_INVALID_ADDRESS);
    EXPECT_EQ(vm_map_clean(map, va(4), va(5), true, false), KERN_INVALID_ADDRESS);
    EXPECT_EQ(vm_map_clean(map, va(1), va(3), true, true), KERN_SUCCESS);
    EXPECT_EQ(vm_map_clean(map, va(5), va(8), false, false), KERN_SUCCESS);
    check(0);
}

// Clipping on request cannot grow a map without bound.
TEST_F(VmMap, EntriesPerMapAreCapped) {
    vmspace* big = vmspace_alloc(kBase, kBase + 4 * MAX_MAP_ENTRIES * PAGE_SIZE);
    vm_map* m = &big->vm_map;
    vm_map_lock(m);
    ASSERT_EQ(vm_map_insert(m, nullptr, 0, vm_map_min(m), vm_map_max(m), VM_PROT_ALL, VM_PROT_ALL, 0), KERN_SUCCESS);
    vm_map_unlock(m);
    int rv = KERN_SUCCESS;
    int calls = 0;
    for (vm_offset_t a = vm_map_min(m) + PAGE_SIZE; a < vm_map_max(m) && rv == KERN_SUCCESS; a += 2 * PAGE_SIZE) {
        rv = vm_map_protect(m, a, a + PAGE_SIZE, VM_PROT_READ, false);
        calls++;
    }
    EXPECT_EQ(rv, KERN_RESOURCE_SHORTAGE);
    EXPECT_LE(m->nentries, MAX_MAP_ENTRIES);
    EXPECT_GE(m->nentries, MAX_MAP_ENTRIES - 2);
    EXPECT_EQ(vm_map_inherit(m, vm_map_min(m) + PAGE_SIZE * 3, vm_map_min(m) + PAGE_SIZE * 4 - 1, VM_INHERIT_NONE) ==
                  KERN_RESOURCE_SHORTAGE || m->nentries <= MAX_MAP_ENTRIES,
              true);
    // Removing entries makes room again.
    ASSERT_EQ(vm_map_remove(m, vm_map_min(m), vm_map_min(m) + 64 * PAGE_SIZE), KERN_SUCCESS);
    EXPECT_EQ(vm_map_protect(m, vm_map_max(m) - 3 * PAGE_SIZE, vm_map_max(m) - 2 * PAGE_SIZE, VM_PROT_READ, false),
              KERN_SUCCESS);
    vm_offset_t a = vm_map_min(m);
    EXPECT_EQ(vm_map_find(m, nullptr, 0, &a, PAGE_SIZE, false, VM_PROT_ALL, VM_PROT_ALL, 0), KERN_SUCCESS);
    vmspace_free(big);
}

// With no page to refill the kernel maps' entry zone, a new kernel mapping is refused while
// the zone is down to the few entries kept for clips, and a free that splits an entry (which
// cannot fail) still finds one: both at process level, where a system call drives them.
TEST_F(VmMap, KernelMapsKeepEntriesForTheClipsOfFrees) {
    vm_zone* z = zlist;
    while (z != nullptr && strcmp(z->zname, "KMAP ENTRY") != 0) z = z->znext;
    ASSERT_NE(z, nullptr);
    vm_offset_t a = kmem_alloc_pageable(kernel_map, 3 * PAGE_SIZE);  // freed below a page at a time
    ASSERT_NE(a, 0u);
    vm_object* pages_obj = vm_object_allocate(OBJT_DEFAULT, 1u << 20);
    std::vector<vm_page*> pages;
    while (vm_page* m = vm_page_alloc(pages_obj, pages.size(), VM_ALLOC_INTERRUPT)) pages.push_back(m);
    std::vector<void*> taken;
    while (z->zfreecnt > 8)
        if (void* e = zalloci(z)) taken.push_back(e);
    EXPECT_EQ(kmem_alloc_pageable(kernel_map, PAGE_SIZE), 0u) << "a new mapping took a clip's entry";
    kmem_free(kernel_map, a + PAGE_SIZE, PAGE_SIZE);  // splits the entry in two
    kmem_free(kernel_map, a, PAGE_SIZE);
    kmem_free(kernel_map, a + 2 * PAGE_SIZE, PAGE_SIZE);
    for (void* e : taken) zfreei(z, e);
    for (vm_page* m : pages) vm_page_free(m);
    vm_object_deallocate(pages_obj);
    vm_offset_t b = kmem_alloc_pageable(kernel_map, PAGE_SIZE);
    EXPECT_NE(b, 0u) << "with pages back";
    kmem_free(kernel_map, b, PAGE_SIZE);
}

}  // namespace
}  // namespace rk
