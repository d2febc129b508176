// Cleaning: writing the dirty pages of a file object back in clusters through the page-out
// flush. Runs at process level; waits on busy pages at splvm and restarts its scan whenever
// the object's generation shows the page list changed meanwhile.
#include "kern/spl.h"
#include "kern/systm.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm/object/vnode_pager.h"
#include "vm/vm_pmap.h"

namespace rk {

constexpr int OBJPC_SYNC = 1, OBJPC_INVAL = 2, OBJPC_NOSYNC = 4;
constexpr int kMaxCluster = 16;  // room for vm_pageout_page_count pages

static void page_read_only(vm_page* p) {
    pmap_page_protect(p, VM_PROT_READ);
    p->flags &= ~PG_WRITEABLE;
}

// Marks every resident page for the scan and write-protects what will be checked.
static void clean_prepare(vm_object* object, vm_pindex_t start, vm_pindex_t end, int flags) {
    bool nosync_met = false;
    for (vm_page* p : object->memq) {
        p->flags |= PG_CLEANCHK;
        if ((flags & OBJPC_NOSYNC) && (p->flags & PG_NOSYNC)) nosync_met = true;
        else page_read_only(p);
    }
    if (!nosync_met && start == 0 && end == object->size) object->flags &= ~(OBJ_WRITEABLE | OBJ_MIGHTBEDIRTY);
}

// A neighbour that can join the cluster: idle, marked, not cached and dirty.
static bool clean_joinable(vm_page* tp) {
    if ((tp->flags & PG_BUSY) || tp->busy != 0 || (tp->flags & PG_CLEANCHK) == 0) return false;
    if (queue_kind(tp) != PQ_CACHE) {
        vm_page_test_dirty(tp);
        if ((tp->dirty & tp->valid) != 0) return true;
    }
    tp->flags &= ~PG_CLEANCHK;
    return false;
}

// Gathers neighbours of p in one direction into run, up to room pages.
static int clean_gather(vm_object* object, vm_page* p, int dir, vm_page** run, int room) {
    int n = 0;
    while (n < room) {
        if (dir < 0 && p->pindex < static_cast<vm_pindex_t>(n + 1)) break;
        vm_page* tp = vm_page_lookup(object, p->pindex + static_cast<vm_pindex_t>(dir * (n + 1)));
        if (tp == nullptr || !clean_joinable(tp)) break;
        run[n++] = tp;
    }
    return n;
}

// Writes the cluster around p; every page still dirty afterwards is checked again, unless
// its write failed: retried in this scan, a page that cannot be written never lets it end.
// The number of pages that failed.
static int clean_cluster(vm_object* object, vm_page* p, int flags) {
    vm_page* forward[kMaxCluster];
    vm_page* backward[kMaxCluster];
    vm_page* ma[kMaxCluster];
    int maxf = clean_gather(object, p, 1, forward, vm_pageout_page_count - 1);
    int maxb = clean_gather(object, p, -1, backward, vm_pageout_page_count - 1 - maxf);
    int n = 0;
    for (int i = maxb - 1; i >= 0; i--) ma[n++] = backward[i];
    ma[n++] = p;
    for (int i = 0; i < maxf; i++) ma[n++] = forward[i];
    for (int i = 0; i < n; i++) ma[i]->flags &= ~PG_CLEANCHK;
    int pflags = (flags & (OBJPC_SYNC | OBJPC_INVAL)) ? VM_PAGER_PUT_SYNC : 0;
    if (flags & OBJPC_INVAL) pflags |= VM_PAGER_PUT_INVAL;
    int failed = 0;
    (void)vm_pageout_flush(ma, n, pflags, &failed);
    for (int i = 0; i < n; i++) {
        if ((ma[i]->dirty & ma[i]->valid) == 0) continue;
        page_read_only(ma[i]);
        if (failed == 0) ma[i]->flags |= PG_CLEANCHK;
    }
    return failed;
}

// One page of the scan: true when the page list may have changed and the scan must restart.
static bool clean_page(vm_object* object, vm_page* p, vm_pindex_t start, vm_pindex_t end, int flags, int gen,
                       int* failed) {
    bool wanted = (p->flags & PG_CLEANCHK) && p->pindex >= start && p->pindex < end && p->valid != 0 &&
                  queue_kind(p) != PQ_CACHE;
    if (wanted) {
        vm_page_test_dirty(p);
        wanted = (p->dirty & p->valid) != 0 && !((flags & OBJPC_NOSYNC) && (p->flags & PG_NOSYNC));
    }
    if (!wanted) {
        p->flags &= ~PG_CLEANCHK;
        return false;
    }
    {
        SplGuard g(splvm);
        while (vm_page_sleep_busy(p, true, "vpcwai"))
            if (object->generation != gen) return true;
    }
    *failed += clean_cluster(object, p, flags);
    return object->generation != gen;
}

int vm_object_page_clean(vm_object* object, vm_pindex_t start, vm_pindex_t end, int flags) {
    if (object->type != OBJT_VNODE || (object->flags & OBJ_MIGHTBEDIRTY) == 0) return 0;
    if (vm_pageout_page_count > kMaxCluster) panic("vm_object_page_clean: cluster too large");
    object->flags |= OBJ_CLEANING;
    if (end == 0) end = object->size;
    clean_prepare(object, start, end, flags);
    bool restart;
    int failed = 0;
    do {
        restart = false;
        int gen = object->generation;
        for (vm_page* p = object->memq.first(); p != nullptr && !restart;) {
            restart = clean_page(object, p, start, end, flags, gen, &failed);
            if (!restart) p = vm_object_pagelist::next(p);  // same generation: p is still listed
        }
    } while (restart);
    // Pages left dirty by a failed write: the next clean must look at them again. A whole
    // file written without one has nothing failing any more.
    if (failed != 0)
        object->flags |= OBJ_MIGHTBEDIRTY;
    else if (start == 0 && end == object->size && object->handle != nullptr)
        vnode_pager_written(static_cast<vnode*>(object->handle));
    object->flags &= ~OBJ_CLEANING;
    return failed;
}

}  // namespace rk
