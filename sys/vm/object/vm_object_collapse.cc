// Collapsing shadow chains: a backing object only one shadow uses is merged into it; one
// that others use too is bypassed when the shadow already covers everything it holds.
#include "kern/spl.h"
#include "kern/systm.h"
#include "vm/object/swap_pager.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm/vm_zone.h"

namespace rk {

// Moves or frees one page of the backing object; at splvm with the page idle.
static void collapse_page(vm_object* object, vm_page* p) {
    vm_pindex_t backing_offset_index = OFF_TO_IDX(object->backing_object_offset);
    vm_page_busy(p);
    if (p->object->type == OBJT_SWAP) swap_pager_freespace(p->object, p->pindex, 1);
    vm_pindex_t new_pindex = p->pindex - backing_offset_index;
    bool drop = p->pindex < backing_offset_index || new_pindex >= object->size;
    if (!drop) {
        vm_page* pp = vm_page_lookup(object, new_pindex);
        drop = pp != nullptr || vm_pager_has_page(object, new_pindex, nullptr, nullptr);
    }
    if (drop) {
        vm_page_protect_none(p);
        p->flags &= ~PG_ZERO;
        vm_page_free(p);
        return;
    }
    vm_page_rename(p, object, new_pindex);  // marks it dirty
}

// Merges a backing object that only this object uses into it.
static void collapse_into(vm_object* object, vm_object* backing) {
    {
        SplGuard g(splvm);
        backing->flags |= OBJ_DEAD;
        for (;;) {
            vm_page* p = backing->memq.first();
            if (p == nullptr) break;
            if (vm_page_sleep_busy(p, true, "vmocol")) continue;
            collapse_page(object, p);
        }
    }
    if (backing->type == OBJT_SWAP) {
        vm_object_pip_add(object, 1);
        vm_object_pip_add(backing, 1);
        swap_pager_copy(backing, object, OFF_TO_IDX(object->backing_object_offset), 1);
        vm_object_pip_wakeup(backing);
        vm_object_pip_wakeup(object);
    }
    // The object takes the backing object's place in the chain.
    backing->shadow_head.remove(object);
    backing->shadow_count--;
    backing->generation++;
    vm_object* next = backing->backing_object;
    if (next != nullptr) {
        next->shadow_head.remove(backing);
        next->shadow_count--;
        next->generation++;
        next->shadow_head.insert_tail(object);
        next->shadow_count++;
        next->generation++;
        object->backing_object_offset += backing->backing_object_offset;
    }
    object->backing_object = next;
    vm_object_list.remove(backing);
    backing->ref_count = 0;
    vm_object_release_record(backing);
}

// True when the object covers (resident or in its pager) every page the backing object has
// inside the object's range, so the backing object can be skipped.
static bool backing_covered(vm_object* object, vm_object* backing) {
    vm_pindex_t off = OFF_TO_IDX(object->backing_object_offset);
    SplGuard g(splvm);
    for (vm_page* p : backing->memq) {
        if (p->pindex < off || p->pindex - off >= object->size) continue;
        vm_pindex_t new_pindex = p->pindex - off;
        vm_page* pp = vm_page_lookup(object, new_pindex);
        if (pp != nullptr && pp->valid) continue;
        if (!vm_pager_has_page(object, new_pindex, nullptr, nullptr)) return false;
    }
    return true;
}

static void bypass(vm_object* object, vm_object* backing) {
    backing->shadow_head.remove(object);
    backing->shadow_count--;
    backing->generation++;
    vm_object* next = backing->backing_object;
    object->backing_object = next;
    if (next != nullptr) {
        vm_object_reference(next);
        next->shadow_head.insert_tail(object);
        next->shadow_count++;
        next->generation++;
        object->backing_object_offset += backing->backing_object_offset;
    }
    vm_object_deallocate(backing);
}

void vm_object_collapse(vm_object* object) {
    for (;;) {
        vm_object* backing = object->backing_object;
        if (backing == nullptr || !vm_object_is_anon(object) || !vm_object_is_anon(backing)) return;
        if ((object->flags | backing->flags) & OBJ_DEAD) return;
        if (object->paging_in_progress || backing->paging_in_progress) {
            vm_object_qcollapse(object);
            return;
        }
        if (backing->ref_count == 1) {
            collapse_into(object, backing);
            continue;
        }
        if (backing->type != OBJT_DEFAULT || !backing_covered(object, backing)) return;
        bypass(object, backing);
    }
}

void vm_object_qcollapse(vm_object* object) {
    vm_object* backing = object->backing_object;
    if (backing == nullptr || backing->ref_count != 1) return;
    backing->ref_count += 2;
    {
        SplGuard g(splvm);
        for (vm_page* p = backing->memq.first(); p != nullptr;) {
            vm_page* next = vm_object_pagelist::next(p);
            if (!((p->flags & PG_BUSY) || !p->valid || p->hold_count || p->wire_count || p->busy))
                collapse_page(object, p);
            p = next;
        }
    }
    backing->ref_count -= 2;
}

}  // namespace rk
