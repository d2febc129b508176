// Operations on the pages of an object range: removal, write protection, advice and
// coalescing. Walks that free pages run at splvm and resume after waiting for a busy page.
#include "kern/spl.h"
#include "kern/systm.h"
#include "vm/object/swap_pager.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm/vm_pmap.h"

namespace rk {

// Removes one page (or only its mappings and validity when wired); false when it had to
// wait for the page and the caller must look again.
static bool page_remove_one(vm_page* p, bool clean_only) {
    if (p->wire_count != 0) {
        vm_page_protect_none(p);
        if (!clean_only) p->valid = 0;
        return true;
    }
    if (vm_page_sleep_busy(p, true, "vmopar")) return false;
    if (clean_only && p->valid) {
        vm_page_test_dirty(p);
        if (p->valid & p->dirty) return true;
    }
    vm_page_busy(p);
    vm_page_protect_none(p);
    p->flags &= ~PG_ZERO;
    vm_page_free(p);
    return true;
}

void vm_object_page_remove(vm_object* object, vm_pindex_t start, vm_pindex_t end, bool clean_only) {
    if (object == nullptr || object->resident_page_count == 0) return;
    bool all = start == 0 && end == 0;
    vm_object_pip_add(object, 1);
    SplGuard g(splvm);
    if (!all && end - start <= static_cast<vm_pindex_t>(object->resident_page_count) / 4) {
        for (vm_pindex_t i = start; i < end;) {
            vm_page* p = vm_page_lookup(object, i);
            if (p == nullptr || page_remove_one(p, clean_only)) i++;
        }
    } else {
        vm_page* p = object->memq.first();
        while (p != nullptr) {
            vm_page* next = vm_object_pagelist::next(p);
            if (!all && (p->pindex < start || p->pindex >= end)) {
                p = next;
                continue;
            }
            // A page held by its wirer stays in the list; anything else may leave it.
            if (!page_remove_one(p, clean_only)) {
                p = object->memq.first();
                continue;
            }
            p = next;
        }
    }
    vm_object_pip_wakeup(object);
}

void vm_object_pmap_copy_1(vm_object* object, vm_pindex_t start, vm_pindex_t end) {
    if (object == nullptr || (object->flags & OBJ_WRITEABLE) == 0) return;
    for (vm_pindex_t idx = start; idx < end; idx++) {
        vm_page* p = vm_page_lookup(object, idx);
        if (p != nullptr && (p->flags & PG_WRITEABLE)) {
            pmap_page_protect(p, VM_PROT_READ);
            p->flags &= ~PG_WRITEABLE;
        }
    }
}

void vm_object_pmap_remove(vm_object* object, vm_pindex_t start, vm_pindex_t end) {
    if (object == nullptr) return;
    for (vm_page* p : object->memq)
        if (p->pindex >= start && p->pindex < end) vm_page_protect_none(p);
    if (start == 0 && end == object->size) object->flags &= ~OBJ_WRITEABLE;
}

// Applies advice to the page at one index, looking down the chain; false to restart.
static bool madvise_one(vm_object* object, vm_pindex_t pindex, int advise) {
    vm_object* tobject = object;
    vm_pindex_t tpindex = pindex;
    for (;;) {
        if (advise == VM_ADV_FREE && (!vm_object_is_anon(tobject) || (tobject->flags & OBJ_ONEMAPPING) == 0))
            return true;
        vm_page* m = vm_page_lookup(tobject, tpindex);
        if (m == nullptr) {
            if (advise == VM_ADV_FREE && tobject->type == OBJT_SWAP) swap_pager_freespace(tobject, tpindex, 1);
            if (tobject->backing_object == nullptr) return true;
            tpindex += OFF_TO_IDX(tobject->backing_object_offset);
            tobject = tobject->backing_object;
            continue;
        }
        if (m->hold_count || m->wire_count || (m->flags & PG_UNMANAGED) || m->valid != VM_PAGE_BITS_ALL)
            return true;
        if (vm_page_sleep_busy(m, true, "madvpo")) return false;
        if (advise == VM_ADV_WILLNEED) {
            vm_page_activate(m);
        } else if (advise == VM_ADV_DONTNEED) {
            vm_page_dontneed(m);
        } else if (advise == VM_ADV_FREE) {
            pmap_clear_modify(m);
            m->dirty = 0;
            m->act_count = 0;
            vm_page_dontneed(m);
            if (tobject->type == OBJT_SWAP) swap_pager_freespace(tobject, tpindex, 1);
        }
        return true;
    }
}

void vm_object_madvise(vm_object* object, vm_pindex_t pindex, int count, int advise) {
    if (object == nullptr) return;
    for (vm_pindex_t end = pindex + count; pindex < end;)
        if (madvise_one(object, pindex, advise)) pindex++;
}

int vm_object_coalesce(vm_object* object, vm_pindex_t prev_pindex, vm_size_t prev_size, vm_size_t next_size) {
    if (object == nullptr) return 1;
    if (object->type != OBJT_DEFAULT && object->type != OBJT_SWAP) return 0;
    vm_object_collapse(object);
    if (object->backing_object != nullptr) return 0;
    prev_size >>= PAGE_SHIFT;
    next_size >>= PAGE_SHIFT;
    vm_pindex_t next_pindex = prev_pindex + prev_size;
    if (object->ref_count > 1 && object->size != next_pindex) return 0;
    if (next_pindex < object->size) {
        vm_object_page_remove(object, next_pindex, next_pindex + next_size, false);
        if (object->type == OBJT_SWAP) swap_pager_freespace(object, next_pindex, next_size);
    }
    if (next_pindex + next_size > object->size) object->size = next_pindex + next_size;
    return 1;
}

void vm_object_print(vm_object* object, bool full) {
    if (object == nullptr) return;
    printf("Object %p: type=%d, size=0x%lx, res=%d, ref=%d, flags=0x%x\n", object, object->type,
           static_cast<u_long>(object->size), object->resident_page_count, object->ref_count, object->flags);
    vm_object* b = object->backing_object;
    printf(" sref=%d, backing_object(%d)=(%p)+0x%lx\n", object->shadow_count, b != nullptr ? b->ref_count : 0, b,
           static_cast<u_long>(object->backing_object_offset));
    if (!full) return;
    printf("  memory:=");
    int count = 0;
    for (vm_page* p : object->memq) {
        if (count != 0 && count % 6 == 0) printf("\n  ...");
        else if (count != 0) printf(",");
        printf("(off=0x%lx,page=0x%lx)", static_cast<u_long>(p->pindex), static_cast<u_long>(p->phys_addr));
        count++;
    }
    printf("\n");
}

}  // namespace rk
