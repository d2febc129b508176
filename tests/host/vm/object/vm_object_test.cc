// VM objects: references, shadows, collapse, page removal, coalescing and cleaning.
#include <gtest/gtest.h>

#include <vector>

#include "host.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "vfs/vnode/vnode.h"
#include "vm/daemon/vm_pageout.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"

namespace rk {
namespace {

class VmObject : public ::testing::Test {
protected:
    u_int free_at_start = 0;
    void SetUp() override { free_at_start = cnt.v_free_count + cnt.v_cache_count; }
    void TearDown() override { EXPECT_EQ(cnt.v_free_count + cnt.v_cache_count, free_at_start) << "pages leaked"; }

    // A fully valid, idle page of the object.
    static vm_page* page(vm_object* o, vm_pindex_t i) {
        vm_page* m = vm_page_alloc(o, i, VM_ALLOC_NORMAL);
        m->valid = VM_PAGE_BITS_ALL;
        vm_page_wakeup(m);
        vm_page_activate(m);
        return m;
    }
    // Shadows `backing` (which must have another reference) at a page offset.
    static vm_object* shadow(vm_object* backing, vm_pindex_t off, vm_pindex_t len) {
        vm_object* o = backing;
        vm_ooffset_t offset = IDX_TO_OFF(off);
        vm_object_shadow(&o, &offset, len);
        EXPECT_NE(o, backing);
        EXPECT_EQ(offset, 0);
        return o;
    }
};

TEST_F(VmObject, DroppingReferences) {
    vm_object* o = vm_object_allocate(OBJT_DEFAULT, 4);
    EXPECT_EQ(o->flags, OBJ_ONEMAPPING);
    vm_object_reference(o);
    o->flags &= ~OBJ_ONEMAPPING;
    page(o, 0);
    page(o, 3);
    vm_object_deallocate(o);  // the second-to-last: one mapping again
    EXPECT_EQ(o->ref_count, 1);
    EXPECT_TRUE(o->flags & OBJ_ONEMAPPING);
    u_int pfree = cnt.v_pfree;
    vm_object_deallocate(o);  // the last: pages freed
    EXPECT_EQ(cnt.v_pfree, pfree + 2);
}

TEST_F(VmObject, ShadowOfAPrivateObjectIsTheObjectItself) {
    vm_object* o = vm_object_allocate(OBJT_DEFAULT, 4);
    vm_object* p = o;
    vm_ooffset_t off = 0;
    vm_object_shadow(&p, &off, 4);
    EXPECT_EQ(p, o);
    vm_object_deallocate(o);
}

TEST_F(VmObject, CollapseMovesWhatTheShadowLacks) {
    vm_object* base = vm_object_allocate(OBJT_DEFAULT, 8);
    vm_object_reference(base);  // ours, so that base stays shared
    vm_object* backing = shadow(base, 3, 8);
    page(base, 6);  // what the front object will lack: base stays behind it
    for (vm_pindex_t i = 0; i < 3; i++) page(backing, i);
    vm_object_reference(backing);
    vm_object* front = shadow(backing, 1, 3);  // covers backing indexes 1 to 3
    vm_page* own = page(front, 0);
    vm_page* moved = vm_page_lookup(backing, 2);
    EXPECT_EQ(backing->shadow_count, 1);
    vm_object_deallocate(backing);  // front is now the only user: collapse
    EXPECT_EQ(front->backing_object, base);
    EXPECT_EQ(front->backing_object_offset, IDX_TO_OFF(1 + 3));
    EXPECT_EQ(base->shadow_count, 1);
    EXPECT_EQ(base->shadow_head.first(), front);
    EXPECT_EQ(front->resident_page_count, 2);
    EXPECT_EQ(vm_page_lookup(front, 0), own);
    EXPECT_EQ(vm_page_lookup(front, 1), moved);
    EXPECT_EQ(moved->dirty, VM_PAGE_BITS_ALL);
    EXPECT_EQ(front->ref_count, 1);
    // Once our reference goes, front is base's only user: base is merged in as well.
    vm_page* deep = vm_page_lookup(base, 6);
    vm_object_deallocate(base);
    EXPECT_EQ(front->backing_object, nullptr);
    EXPECT_EQ(vm_page_lookup(front, 2), deep);
    EXPECT_EQ(front->ref_count, 1);
    vm_object_deallocate(front);
}

TEST_F(VmObject, BypassSkipsACoveredSharedBackingObject) {
    vm_object* base = vm_object_allocate(OBJT_DEFAULT, 8);
    vm_object_reference(base);
    vm_object* mid = shadow(base, 2, 4);
    page(base, 3);  // front index 1, which front lacks: base is never bypassed
    page(mid, 0);
    page(mid, 3);  // outside the front object's range
    vm_object_reference(mid);
    vm_object* front = shadow(mid, 0, 2);
    // The front object lacks index 0: no bypass.
    vm_object_collapse(front);
    EXPECT_EQ(front->backing_object, mid);
    page(front, 0);
    vm_object_collapse(front);
    EXPECT_EQ(front->backing_object, base);
    EXPECT_EQ(front->backing_object_offset, IDX_TO_OFF(2));
    EXPECT_EQ(mid->ref_count, 1);
    EXPECT_EQ(base->shadow_count, 2);
    EXPECT_EQ(base->ref_count, 3);
    vm_object_deallocate(front);
    vm_object_deallocate(mid);
    vm_object_deallocate(base);
}

TEST_F(VmObject, PageRemoveKeepsWiredPages) {
    vm_object* o = vm_object_allocate(OBJT_DEFAULT, 4);
    page(o, 0);
    vm_page* w = page(o, 1);
    page(o, 2);
    vm_page_wire(w);
    w->flags |= PG_MAPPED;
    vm_object_page_remove(o, 0, 4, false);
    EXPECT_EQ(o->resident_page_count, 1);
    EXPECT_EQ(vm_page_lookup(o, 1), w);
    EXPECT_EQ(w->valid, 0);
    EXPECT_FALSE(w->flags & PG_MAPPED);
    // Clean-only keeps dirty pages.
    vm_page* d = page(o, 3);
    d->dirty = VM_PAGE_BITS_ALL;
    vm_object_page_remove(o, 0, 0, true);
    EXPECT_EQ(vm_page_lookup(o, 3), d);
    d->dirty = 0;
    vm_page_unwire(w, 1);
    vm_object_deallocate(o);
}

TEST_F(VmObject, CoalesceRefusesASharedObjectNotEndingAtTheRange) {
    vm_object* o = vm_object_allocate(OBJT_DEFAULT, 10);
    vm_object_reference(o);
    EXPECT_EQ(vm_object_coalesce(o, 0, 5 * PAGE_SIZE, 2 * PAGE_SIZE), 0);
    EXPECT_EQ(vm_object_coalesce(o, 0, 10 * PAGE_SIZE, 2 * PAGE_SIZE), 1);  // ends at its end
    EXPECT_EQ(o->size, 12u);
    vm_object_deallocate(o);
    // A private object drops the pages of the new range that lie inside it.
    page(o, 6);
    EXPECT_EQ(vm_object_coalesce(o, 0, 5 * PAGE_SIZE, 2 * PAGE_SIZE), 1);
    EXPECT_EQ(vm_page_lookup(o, 6), nullptr);
    EXPECT_EQ(vm_object_coalesce(nullptr, 0, 0, PAGE_SIZE), 1);
    vm_object_deallocate(o);
}

TEST_F(VmObject, VnodeReferenceGivesUpOnADyingVnode) {
    vnode vp{};
    vm_object o;
    _vm_object_allocate(OBJT_VNODE, 1, &o);
    o.handle = &vp;
    proc cleaner{};
    vp.v_flag = VXLOCK;  // another process is cleaning it
    vp.v_proc = &cleaner;
    (void)host::console_take();
    EXPECT_EQ(vm_object_try_reference(&o), ENOENT);
    EXPECT_EQ(o.ref_count, 1);
    std::string out = host::console_take();
    EXPECT_EQ(out, "vm_object_reference: delay in getting object\n");
    vp.v_flag = 0;
    EXPECT_EQ(vm_object_try_reference(&o), 0);
    EXPECT_EQ(o.ref_count, 2);
    EXPECT_EQ(vp.v_usecount, 1);
    vm_object_list.remove(&o);
}


// A file pager that records the clusters it is handed and writes them, or keeps them dirty.
struct RecordingPager {
    static inline std::vector<std::vector<vm_pindex_t>> clusters;
    static inline std::vector<int> flags;
    static inline bool writes = true;
    static void put(vm_object*, vm_page** m, int count, int f, int* rtvals) {
        std::vector<vm_pindex_t> c;
        for (int i = 0; i < count; i++) {
            c.push_back(m[i]->pindex);
            EXPECT_EQ(m[i]->busy, 1) << "written without a transfer started";
            if (writes) m[i]->dirty = 0;
            rtvals[i] = writes ? VM_PAGER_OK : VM_PAGER_AGAIN;
        }
        clusters.push_back(c);
        flags.push_back(f);
    }
    static inline const pagerops ops = {nullptr, nullptr, nullptr, nullptr, put, nullptr, nullptr, nullptr};
};

// Dirty pages of a file object go out in clusters of at most vm_pageout_page_count pages that a
// clean page splits; pages left dirty are checked again without the scan looping.
TEST_F(VmObject, CleaningWritesDirtyRunsInClusters) {
    struct Case {
        std::vector<vm_pindex_t> clean;
        int flags;
        bool writes;
        std::vector<std::vector<vm_pindex_t>> clusters;
        int put_flags;
        bool descending = false;  // pages listed from the top: clusters grow backward
    };
    const std::vector<Case> cases = {
        {{5}, 1, true, {{0, 1, 2, 3, 4}, {6, 7, 8, 9, 10, 11}}, VM_PAGER_PUT_SYNC},
        {{}, 2, true, {{0, 1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11}}, VM_PAGER_PUT_SYNC | VM_PAGER_PUT_INVAL},
        {{}, 0, false, {{0, 1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7, 8}}, 0},
        {{}, 1, true, {{4, 5, 6, 7, 8, 9, 10, 11}, {0, 1, 2, 3}}, VM_PAGER_PUT_SYNC, true},
    };
    int saved_cluster = vm_pageout_page_count;
    vm_pageout_page_count = 8;
    const pagerops* saved = pagertab[OBJT_VNODE];
    pagertab[OBJT_VNODE] = &RecordingPager::ops;
    for (const Case& c : cases) {
        RecordingPager::clusters.clear();
        RecordingPager::flags.clear();
        RecordingPager::writes = c.writes;
        vm_object* o = vm_object_allocate(OBJT_VNODE, 12);
        o->flags |= OBJ_MIGHTBEDIRTY | OBJ_WRITEABLE;
        for (vm_pindex_t n = 0; n < 12; n++) {
            vm_pindex_t i = c.descending ? 11 - n : n;
            vm_page* m = page(o, i);
            m->dirty = VM_PAGE_BITS_ALL;
            for (vm_pindex_t k : c.clean)
                if (k == i) m->dirty = 0;
        }
        vm_object_page_clean(o, 0, 0, c.flags);
        if (!c.writes) RecordingPager::clusters.resize(2);  // the first two of the rescans
        EXPECT_EQ(RecordingPager::clusters, c.clusters) << "flags " << c.flags;
        for (int f : RecordingPager::flags) EXPECT_EQ(f, c.put_flags);
        EXPECT_EQ(o->flags & (OBJ_MIGHTBEDIRTY | OBJ_WRITEABLE | OBJ_CLEANING), 0);
        EXPECT_EQ(o->paging_in_progress, 0);
        for (vm_page* m : o->memq) {
            EXPECT_EQ(m->busy, 0);
            EXPECT_EQ(m->dirty != 0, (m->flags & PG_CLEANCHK) != 0) << "a dirty page is checked again";
        }
        RecordingPager::writes = true;
        o->ref_count = 0;
        vm_object_terminate(o);
    }
    pagertab[OBJT_VNODE] = saved;
    vm_pageout_page_count = saved_cluster;
}

}  // namespace
}  // namespace rk
