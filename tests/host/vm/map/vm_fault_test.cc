// Page faults: zero fill, copy on write after fork, wiring, pager clusters and stacks.
#include <gtest/gtest.h>

#include "host.h"
#include "i386/pmap/pmap_pv.h"
#include "vm/map/vm_fault.h"
#include "vm/map/vm_vmspace.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm/vm_kern.h"
#include "vm/vm_zone.h"
#include "vm_host.h"

namespace rk {
namespace {

constexpr vm_offset_t kBase = 0x20000000;
constexpr vm_offset_t kTop = 0x30000000;

class VmFault : public ::testing::Test {
protected:
    vmspace* vm = nullptr;
    u_int free_at_start = 0;
    static u_int free_pages() { return cnt.v_free_count + cnt.v_cache_count + zone_kern_pages + zone_kmem_pages; }
    void SetUp() override {
        free_at_start = free_pages();
        vm = vmspace_alloc(kBase, kTop);
    }
    void TearDown() override {
        if (vm != nullptr) vmspace_free(vm);
        EXPECT_EQ(free_pages(), free_at_start);
    }
    static vm_offset_t map_anon(vmspace* v, vm_offset_t at, int pages, vm_inherit_t inh = VM_INHERIT_COPY) {
        vm_offset_t a = at;
        EXPECT_EQ(vm_map_find(&v->vm_map, nullptr, 0, &a, pages * PAGE_SIZE, false, VM_PROT_READ | VM_PROT_WRITE,
                              VM_PROT_ALL, 0),
                  KERN_SUCCESS);
        if (inh != VM_INHERIT_COPY) EXPECT_EQ(vm_map_inherit(&v->vm_map, a, a + pages * PAGE_SIZE, inh), KERN_SUCCESS);
        return a;
    }
    // What the physical map's page table says of va, or null when nothing is mapped there.
    struct Mapping {
        vm_page* m;
        vm_prot_t prot;
        bool wired;
    };
    static Mapping* mapping(vmspace* v, vm_offset_t va) {
        static Mapping found;
        uint32_t* pte = pmap_pte_quick(&v->vm_pmap, va);
        if (pte == nullptr || (*pte & PG_V) == 0) return nullptr;
        found = {PHYS_TO_VM_PAGE(*pte & PG_FRAME),
                 static_cast<vm_prot_t>((*pte & PG_RW) ? VM_PROT_READ | VM_PROT_WRITE : VM_PROT_READ),
                 (*pte & PG_W) != 0};
        return &found;
    }
    static vm_object* object_at(vmspace* v, vm_offset_t va) {
        vm_map_entry* e;
        return vm_map_lookup_entry(&v->vm_map, va, &e) ? e->object.vm_object : nullptr;
    }
};

TEST_F(VmFault, ReadFaultOnUntouchedAnonymousMemoryZeroFills) {
    vm_offset_t a = map_anon(vm, kBase, 4);
    EXPECT_EQ(object_at(vm, a), nullptr);
    u_int zfod = cnt.v_zfod;
    ASSERT_EQ(vm_fault(&vm->vm_map, a + PAGE_SIZE + 12, VM_PROT_READ, VM_FAULT_NORMAL), KERN_SUCCESS);
    EXPECT_EQ(cnt.v_zfod, zfod + 1);
    vm_object* o = object_at(vm, a);
    ASSERT_NE(o, nullptr);  // made by the lookup
    vm_page* m = vm_page_lookup(o, 1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->valid, VM_PAGE_BITS_ALL);
    EXPECT_EQ(m->queue, PQ_ACTIVE);
    EXPECT_FALSE(m->flags & (PG_BUSY | PG_ZERO));
    Mapping* mp = mapping(vm, a + PAGE_SIZE);
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(mp->m, m);
    EXPECT_EQ(mp->prot, VM_PROT_READ | VM_PROT_WRITE);
    EXPECT_EQ(vm_fault(&vm->vm_map, kTop - PAGE_SIZE, VM_PROT_READ, 0), KERN_INVALID_ADDRESS);
    EXPECT_EQ(vm_fault(&vm->vm_map, a, VM_PROT_EXECUTE, 0), KERN_PROTECTION_FAILURE);
}

TEST_F(VmFault, ForkCopiesOnWriteAndMovesWhenPrivate) {
    vm_offset_t a = map_anon(vm, kBase, 2);
    ASSERT_EQ(vm_fault(&vm->vm_map, a, VM_PROT_WRITE, 0), KERN_SUCCESS);
    ASSERT_EQ(vm_fault(&vm->vm_map, a + PAGE_SIZE, VM_PROT_WRITE, 0), KERN_SUCCESS);
    vm_object* orig_object = object_at(vm, a);
    vm_page* page0 = vm_page_lookup(orig_object, 0);
    vm_page* page1 = vm_page_lookup(orig_object, 1);
    vmspace* child = vmspace_fork(vm);
    vm_map_entry* pe;
    vm_map_entry* ce;
    ASSERT_TRUE(vm_map_lookup_entry(&vm->vm_map, a, &pe));
    ASSERT_TRUE(vm_map_lookup_entry(&child->vm_map, a, &ce));
    EXPECT_EQ(ce->object.vm_object, orig_object);
    EXPECT_TRUE(ce->eflags & MAP_ENTRY_NEEDS_COPY);
    EXPECT_TRUE(pe->eflags & MAP_ENTRY_NEEDS_COPY);
    // A read keeps sharing, mapped read-only.
    ASSERT_EQ(vm_fault(&child->vm_map, a, VM_PROT_READ, 0), KERN_SUCCESS);
    EXPECT_EQ(mapping(child, a)->m, page0);
    EXPECT_EQ(mapping(child, a)->prot, VM_PROT_READ);
    // The parent's write copies: the child still uses the page.
    u_int cow = cnt.v_cow_faults, optim = cnt.v_cow_optim;
    ASSERT_EQ(vm_fault(&vm->vm_map, a, VM_PROT_WRITE, 0), KERN_SUCCESS);
    EXPECT_EQ(cnt.v_cow_faults, cow + 1);
    EXPECT_EQ(cnt.v_cow_optim, optim);
    EXPECT_NE(mapping(vm, a)->m, page0);
    EXPECT_EQ(object_at(vm, a)->backing_object, orig_object);
    // With the child gone the backing object is the parent's alone and is collapsed into
    // its shadow: the page it lacked moves in.
    vmspace_free(child);
    EXPECT_EQ(object_at(vm, a)->backing_object, nullptr);
    EXPECT_EQ(page1->object, object_at(vm, a));
}

TEST_F(VmFault, WriteToAPrivateBackingObjectMovesThePage) {
    vm_object* back = vm_object_allocate(OBJT_DEFAULT, 1);
    vm_page* m = vm_page_alloc(back, 0, VM_ALLOC_NORMAL);
    m->valid = VM_PAGE_BITS_ALL;
    vm_page_wakeup(m);
    back->ref_count++;  // a second user while the shadow is made, gone before the fault
    vm_object* front = back;
    vm_ooffset_t off = 0;
    vm_object_shadow(&front, &off, 1);
    back->ref_count--;
    vm_offset_t a = kBase;
    ASSERT_EQ(vm_map_find(&vm->vm_map, front, 0, &a, PAGE_SIZE, false, VM_PROT_ALL, VM_PROT_ALL, 0), KERN_SUCCESS);
    u_int cow = cnt.v_cow_faults, optim = cnt.v_cow_optim;
    ASSERT_EQ(vm_fault(&vm->vm_map, a, VM_PROT_WRITE, 0), KERN_SUCCESS);
    EXPECT_EQ(cnt.v_cow_faults, cow + 1);
    EXPECT_EQ(cnt.v_cow_optim, optim + 1);
    EXPECT_EQ(m->object, front);
    EXPECT_EQ(mapping(vm, a)->m, m);
    EXPECT_EQ(back->resident_page_count, 0);
}

// A read served from a shared backing object leaves no page in the front object: the page
// the walk put there first is freed, not left busy for the next fault to wait on.
TEST_F(VmFault, ReadFromABackingObjectLeavesNoPlaceholder) {
    vm_object* back = vm_object_allocate(OBJT_DEFAULT, 1);
    vm_page* m = vm_page_alloc(back, 0, VM_ALLOC_NORMAL);
    m->valid = VM_PAGE_BITS_ALL;
    vm_page_wakeup(m);
    back->ref_count++;  // another user for the whole test: the write must copy
    vm_object* front = back;
    vm_ooffset_t off = 0;
    vm_object_shadow(&front, &off, 1);
    vm_offset_t a = kBase;
    ASSERT_EQ(vm_map_find(&vm->vm_map, front, 0, &a, PAGE_SIZE, false, VM_PROT_ALL, VM_PROT_ALL, 0), KERN_SUCCESS);
    ASSERT_EQ(vm_fault(&vm->vm_map, a, VM_PROT_READ, 0), KERN_SUCCESS);
    EXPECT_EQ(mapping(vm, a)->m, m);
    EXPECT_EQ(mapping(vm, a)->prot, VM_PROT_READ);
    ASSERT_EQ(front->resident_page_count, 0);
    ASSERT_EQ(vm_fault(&vm->vm_map, a, VM_PROT_WRITE, 0), KERN_SUCCESS);
    vm_page* copy = vm_page_lookup(front, 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(mapping(vm, a)->m, copy);
    EXPECT_FALSE(copy->flags & PG_BUSY);
    EXPECT_FALSE(m->flags & PG_BUSY);
    vmspace_free(vm);
    vm = nullptr;
    vm_object_deallocate(back);
}

TEST_F(VmFault, ForkInheritance) {
    vm_offset_t shared = map_anon(vm, kBase, 2, VM_INHERIT_SHARE);
    vm_offset_t none = map_anon(vm, kBase + 0x100000, 2, VM_INHERIT_NONE);
    vm_offset_t copied = map_anon(vm, kBase + 0x200000, 2);
    // A shared entry that still needs a copy: both end on the same new shadow.
    vm_map_entry* se;
    ASSERT_TRUE(vm_map_lookup_entry(&vm->vm_map, shared, &se));
    vm_object* under = vm_object_allocate(OBJT_DEFAULT, 2);
    se->object.vm_object = under;
    se->eflags |= MAP_ENTRY_COW | MAP_ENTRY_NEEDS_COPY;
    vmspace* child = vmspace_fork(vm);
    vm_map_entry* ce;
    ASSERT_TRUE(vm_map_lookup_entry(&child->vm_map, shared, &ce));
    EXPECT_EQ(ce->object.vm_object, se->object.vm_object);
    EXPECT_NE(se->object.vm_object, under);
    EXPECT_EQ(se->object.vm_object->ref_count, 2);
    EXPECT_FALSE(se->eflags & MAP_ENTRY_NEEDS_COPY);
    EXPECT_FALSE(vm_map_lookup_entry(&child->vm_map, none, &ce));  // a hole
    ASSERT_TRUE(vm_map_lookup_entry(&child->vm_map, copied, &ce));
    EXPECT_EQ(ce->object.vm_object, nullptr);
    EXPECT_EQ(child->vm_map.size, vm->vm_map.size);
    EXPECT_EQ(child->vm_map.nentries, 2);
    vmspace_free(child);
}

// Exec leaves a sharer with the old space; the new one is empty with the same bounds and
// segment fields. Unsharing forks only a space that really is shared.
TEST_F(VmFault, ExecAndUnshareReplaceTheSpace) {
    map_anon(vm, kBase, 2);
    vm->vm_tsize = 3;
    vm->vm_maxsaddr = reinterpret_cast<caddr_t>(kTop - 0x100000);
    vmspace* before = vm;
    vmspace_unshare(&vm, false);
    EXPECT_EQ(vm, before);  // not shared: kept

    vm->vm_refcnt++;  // a sharer
    vmspace_unshare(&vm, true);
    ASSERT_NE(vm, before);
    EXPECT_EQ(before->vm_refcnt, 1);
    EXPECT_EQ(vm->vm_refcnt, 1);
    EXPECT_EQ(vm->vm_map.nentries, 1);
    EXPECT_EQ(vm->vm_tsize, 3);

    vmspace* forked = vm;
    forked->vm_refcnt++;
    vmspace_exec(&vm, false);
    ASSERT_NE(vm, forked);
    EXPECT_EQ(forked->vm_refcnt, 1);
    EXPECT_EQ(vm->vm_map.nentries, 0);
    EXPECT_EQ(vm_map_min(&vm->vm_map), kBase);
    EXPECT_EQ(vm_map_max(&vm->vm_map), kTop);
    EXPECT_EQ(vm->vm_tsize, 3);
    EXPECT_EQ(vm->vm_maxsaddr, reinterpret_cast<caddr_t>(kTop - 0x100000));
    vmspace_free(forked);
    vmspace_free(before);
}

TEST_F(VmFault, ForkCopiesWiredEntriesAtOnce) {
    vm_offset_t a = map_anon(vm, kBase, 3);
    ASSERT_EQ(vm_map_pageable(&vm->vm_map, a, a + 3 * PAGE_SIZE, false), KERN_SUCCESS);
    EXPECT_EQ(mapping(vm, a + 2 * PAGE_SIZE)->wired, true);
    vmspace* child = vmspace_fork(vm);
    vm_object* co = object_at(child, a);
    ASSERT_NE(co, nullptr);
    EXPECT_NE(co, object_at(vm, a));
    EXPECT_EQ(co->resident_page_count, 3);
    EXPECT_EQ(co->backing_object, nullptr);
    vmspace_free(child);
    ASSERT_EQ(vm_map_pageable(&vm->vm_map, a, a + 3 * PAGE_SIZE, true), KERN_SUCCESS);
    // Unwiring a range with a hole changes nothing.
    EXPECT_EQ(vm_map_pageable(&vm->vm_map, a, a + 4 * PAGE_SIZE, true), KERN_INVALID_ARGUMENT);
}

TEST_F(VmFault, UserWiringIsCountedOnce) {
    vm_offset_t a = map_anon(vm, kBase, 8);
    u_int wired = cnt.v_wire_count;
    ASSERT_EQ(vm_map_user_pageable(&vm->vm_map, a + 2 * PAGE_SIZE, a + 5 * PAGE_SIZE, false), KERN_SUCCESS);
    constexpr u_int kPageTable = 1;  // the mappings' page table is a wired page too
    EXPECT_EQ(cnt.v_wire_count, wired + 3 + kPageTable);
    EXPECT_EQ(vm->vm_map.nentries, 3);  // clipped around the wired part
    ASSERT_NE(mapping(vm, a + 3 * PAGE_SIZE), nullptr);
    EXPECT_TRUE(mapping(vm, a + 3 * PAGE_SIZE)->wired);
    EXPECT_EQ(mapping(vm, a), nullptr);
    // Asking again changes nothing; a kernel wiring on top counts apart.
    ASSERT_EQ(vm_map_user_pageable(&vm->vm_map, a + 2 * PAGE_SIZE, a + 5 * PAGE_SIZE, false), KERN_SUCCESS);
    vm_map_entry* e;
    ASSERT_TRUE(vm_map_lookup_entry(&vm->vm_map, a + 2 * PAGE_SIZE, &e));
    EXPECT_EQ(e->wired_count, 1);
    ASSERT_EQ(vm_map_user_pageable(&vm->vm_map, a, a + 8 * PAGE_SIZE, true), KERN_SUCCESS);
    EXPECT_EQ(cnt.v_wire_count, wired + kPageTable) << "the pages stay mapped, unwired";
    EXPECT_EQ(vm->vm_map.nentries, 1);  // simplified back
    EXPECT_EQ(vm_map_user_pageable(&vm->vm_map, kBase + 0x800000, kBase + 0x801000, false), KERN_INVALID_ADDRESS);
}

TEST_F(VmFault, PagerReadsAClusterAroundTheFault) {
    for (bool random : {false, true}) {
        vm_object* o = vm_pager_allocate(OBJT_PHYS, nullptr, 24 * PAGE_SIZE, VM_PROT_ALL, 0);
        ASSERT_NE(o, nullptr);
        vm_offset_t a = kBase;
        ASSERT_EQ(vm_map_find(&vm->vm_map, o, 0, &a, 24 * PAGE_SIZE, false, VM_PROT_ALL, VM_PROT_ALL, 0),
                  KERN_SUCCESS);
        if (random) ASSERT_EQ(vm_map_madvise(&vm->vm_map, a, a + 24 * PAGE_SIZE, VM_ADV_RANDOM), KERN_SUCCESS);
        ASSERT_EQ(vm_fault(&vm->vm_map, a + 3 * PAGE_SIZE, VM_PROT_READ, 0), KERN_SUCCESS);
        // Three behind and eight ahead, or the page alone for random access.
        EXPECT_EQ(o->resident_page_count, random ? 1 : 12) << random;
        for (vm_pindex_t i = 0; i < 24; i++) {
            vm_page* m = vm_page_lookup(o, i);
            bool want = random ? i == 3 : i < 12;
            EXPECT_EQ(m != nullptr, want) << i;
            if (m != nullptr) {
                EXPECT_EQ(m->valid, VM_PAGE_BITS_ALL);
                EXPECT_FALSE(m->flags & PG_BUSY);
            }
        }
        ASSERT_EQ(vm_map_remove(&vm->vm_map, a, a + 24 * PAGE_SIZE), KERN_SUCCESS);
    }
}

TEST_F(VmFault, Stacks) {
    vm_map* map = &vm->vm_map;
    ASSERT_EQ(vm_map_stack(map, kBase, 64 * 1024, VM_PROT_ALL, VM_PROT_ALL, 0), KERN_SUCCESS);
    vm_map_entry* e;
    ASSERT_TRUE(vm_map_lookup_entry(map, kBase, &e));
    EXPECT_EQ(e->end - e->start, 64u * 1024);
    EXPECT_EQ(e->avail_ssize, 0u);
    vm_offset_t bos = kBase + 0x1000000;
    ASSERT_EQ(vm_map_stack(map, bos, 8u << 20, VM_PROT_ALL, VM_PROT_ALL, 0), KERN_SUCCESS);
    ASSERT_TRUE(vm_map_lookup_entry(map, bos + (8u << 20) - 1, &e));
    EXPECT_EQ(e->start, bos + (8u << 20) - SGROWSIZ);
    EXPECT_EQ(e->avail_ssize, (8u << 20) - SGROWSIZ);
    EXPECT_EQ(vm_map_stack(map, bos + (8u << 20) - 4096, 4096, VM_PROT_ALL, VM_PROT_ALL, 0), KERN_NO_SPACE);
    // 200 KB below the entry with the room available: 256 KB are added.
    vm_offset_t old_start = e->start;
    vm->vm_maxsaddr = reinterpret_cast<caddr_t>(bos);
    ASSERT_EQ(vm_map_growstack(vm, old_start - 200 * 1024, 0), KERN_SUCCESS);
    ASSERT_TRUE(vm_map_lookup_entry(map, old_start - 200 * 1024, &e));
    EXPECT_EQ(e->start, old_start - 256 * 1024);
    EXPECT_EQ(e->end, old_start);
    EXPECT_EQ(e->avail_ssize, (8u << 20) - SGROWSIZ - 256 * 1024);
    EXPECT_EQ(vm->vm_ssize, 64);
    // Beyond the soft limit: no space.
    EXPECT_EQ(vm_map_growstack(vm, e->start - PAGE_SIZE, 256 * 1024), KERN_NO_SPACE);
    EXPECT_EQ(vm_map_growstack(vm, kBase + 0x8000000, 0), KERN_SUCCESS);  // not a stack's business
}

// A pager that fails to read: a fault must not turn the loss into a page of zeros.
int failing_getpages(vm_object*, vm_page**, int, int) { return VM_PAGER_ERROR; }
bool has_everything(vm_object*, vm_pindex_t, int*, int*) { return true; }
void no_dealloc(vm_object*) {}

TEST_F(VmFault, PagerErrorIsAFailureOnTheKernelMapToo) {
    pagerops failing = {nullptr, nullptr, no_dealloc, failing_getpages, nullptr, has_everything, nullptr, nullptr};
    const pagerops* saved = pagertab[OBJT_SWAP];
    pagertab[OBJT_SWAP] = &failing;
    for (vm_map* map : {kernel_map, &vm->vm_map}) {
        vm_object* o = vm_object_allocate(OBJT_SWAP, 1);
        vm_offset_t a = vm_map_min(map) + (map == kernel_map ? 0 : 0x300000);
        int rv = vm_map_find(map, o, 0, &a, PAGE_SIZE, true, VM_PROT_ALL, VM_PROT_ALL, 0);
        ASSERT_EQ(rv, KERN_SUCCESS);
        (void)host::console_take();
        EXPECT_EQ(vm_fault(map, a, VM_PROT_READ, 0), KERN_FAILURE);
        EXPECT_NE(host::console_take().find("vm_fault: pager read error"), std::string::npos);
        EXPECT_EQ(o->resident_page_count, 0);
        EXPECT_EQ(o->paging_in_progress, 0);
        EXPECT_EQ(vm_map_remove(map, a, a + PAGE_SIZE), KERN_SUCCESS);
    }
    pagertab[OBJT_SWAP] = saved;
}

}  // namespace
}  // namespace rk
