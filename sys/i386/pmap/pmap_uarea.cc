// u-area pages: two wired pages per process in their own object, mapped at a kernel range
// that stays with the process record for reuse. Process level; page changes at splvm.
#include "i386/base/cpufunc.h"
#include "i386/base/md_proc.h"
#include "i386/pmap/pmap.h"
#include "kern/proc/proc.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "vm/object/swap_pager.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"

namespace rk {


void pmap_new_proc(proc* p) {
    if (p->p_upages_obj == nullptr) p->p_upages_obj = vm_object_allocate(OBJT_DEFAULT, UPAGES);
    if (p->p_addr == nullptr) {
        vm_offset_t va = kmem_alloc_space_wait(kernel_map, UPAGES * PAGE_SIZE, true);  // a fork waits
        if (va == 0) panic("pmap_new_proc: u_map allocation failed");
        p->p_addr = reinterpret_cast<user*>(va);
    }
    auto up = reinterpret_cast<vm_offset_t>(p->p_addr);
    for (uint32_t i = 0; i < UPAGES; i++) {
        vm_page* m = vm_page_grab(p->p_upages_obj, static_cast<vm_pindex_t>(i), VM_ALLOC_NORMAL | VM_ALLOC_RETRY);
        m->wire_count++;
        cnt.v_wire_count++;
        pmap_kenter(up + static_cast<vm_offset_t>(i) * PAGE_SIZE, m->phys_addr);
        vm_page_wakeup(m);
        m->flags &= static_cast<uint16_t>(~PG_ZERO);
        m->flags |= PG_MAPPED | PG_WRITEABLE;
        m->valid = VM_PAGE_BITS_ALL;
    }
}

void pmap_dispose_proc(proc* p) {
    auto up = reinterpret_cast<vm_offset_t>(p->p_addr);
    for (uint32_t i = 0; i < UPAGES; i++) {
        vm_page* m = vm_page_lookup(p->p_upages_obj, static_cast<vm_pindex_t>(i));
        if (m == nullptr) panic("pmap_dispose_proc: upage already missing???");
        vm_page_busy(m);
        pmap_kremove(up + static_cast<vm_offset_t>(i) * PAGE_SIZE);
        vm_page_unwire(m, 0);
        m->flags &= static_cast<uint16_t>(~PG_ZERO);
        vm_page_free(m);
    }
    // The object stays with the process record for its next process: copies on swap of a
    // u-area swapped out earlier would hold their blocks for good.
    if (p->p_upages_obj->type == OBJT_SWAP) swap_pager_freespace(p->p_upages_obj, 0, UPAGES);
}

void pmap_swapout_proc(proc* p) {
    auto up = reinterpret_cast<vm_offset_t>(p->p_addr);
    for (uint32_t i = 0; i < UPAGES; i++) {
        vm_page* m = vm_page_lookup(p->p_upages_obj, static_cast<vm_pindex_t>(i));
        if (m == nullptr) panic("pmap_swapout_proc: upage already missing???");
        vm_page_dirty(m);
        vm_page_unwire(m, 0);
        pmap_kremove(up + static_cast<vm_offset_t>(i) * PAGE_SIZE);
    }
}

// Pages the page-out daemon wrote to swap while the process was out are read back. A page
// the swap device cannot give back comes zeroed, and the answer is false: the process's
// kernel stack and registers are gone.
bool pmap_swapin_proc(proc* p) {
    auto up = reinterpret_cast<vm_offset_t>(p->p_addr);
    bool whole = true;
    for (uint32_t i = 0; i < UPAGES; i++) {
        const auto pindex = static_cast<vm_pindex_t>(i);
        const vm_offset_t va = up + static_cast<vm_offset_t>(i) * PAGE_SIZE;
        vm_page* m = vm_page_grab(p->p_upages_obj, pindex, VM_ALLOC_NORMAL | VM_ALLOC_RETRY);
        pmap_kenter(va, m->phys_addr);
        if (m->valid != VM_PAGE_BITS_ALL) {
            if (vm_pager_get_pages(p->p_upages_obj, &m, 1, 0) != VM_PAGER_OK) {
                whole = false;
                // A read given up on took its page out of the object.
                m = vm_page_lookup(p->p_upages_obj, pindex);
                if (m == nullptr) m = vm_page_grab(p->p_upages_obj, pindex, VM_ALLOC_NORMAL | VM_ALLOC_RETRY);
                pmap_zero_page(m->phys_addr);
                pmap_kenter(va, m->phys_addr);
            } else {
                m = vm_page_lookup(p->p_upages_obj, pindex);
            }
            m->valid = VM_PAGE_BITS_ALL;
        }
        vm_page_wire(m);
        vm_page_wakeup(m);
        m->flags |= PG_MAPPED | PG_WRITEABLE;
    }
    return whole;
}

}  // namespace rk
