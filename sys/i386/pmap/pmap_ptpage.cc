// Page-table pages of user pmaps: the page at index = directory slot of the pmap's page-table
// object (the directory itself at 767), held once per valid entry and once per caller about to
// use it, and freed as a zeroed page when the last hold goes. Kernel growth reaches every live
// user directory through the list kept here. Callers run at splvm.
#include "i386/pmap/pmap_pv.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"

namespace rk {

vm_object* kptobj;

namespace {

constexpr vm_pindex_t PTOBJ_PAGES = PTDPTDI + 1;

constexpr int kMaxUserPmaps = 2 * PMAP_MAXPROC;  // exec holds an old and a new one
pmap_t user_pmaps[kMaxUserPmaps];

void track(pmap_t pm, bool live) {
    for (auto& slot : user_pmaps) {
        if (live ? slot == nullptr : slot == pm) {
            slot = live ? pm : nullptr;
            return;
        }
    }
    if (live) panic("pmap_pinit: too many address spaces");
}

// The page-table page of a slot, waiting while it is busy.
vm_page* pmap_page_lookup(vm_object* object, vm_pindex_t slot) {
    for (;;) {
        vm_page* m = vm_page_lookup(object, slot);
        if (m == nullptr || !vm_page_sleep_busy(m, false, "pplookp")) return m;
    }
}

// The slot's page-table page through the hint, which it becomes.
vm_page* pmap_hinted_ptpage(pmap_t pm, uint32_t slot) {
    vm_page* m = pm->pm_ptphint;
    if (m == nullptr || m->pindex != slot) {
        m = pmap_page_lookup(pm->pm_pteobj, slot);
        pm->pm_ptphint = m;
    }
    return m;
}

// The last hold went: out of the directory, and freed unless someone else wired it.
int _pmap_unwire_pte_hold(pmap_t pm, vm_page* m) {
    while (vm_page_sleep_busy(m, false, "pmuwpt")) {
    }
    if (m->hold_count != 0) return 0;
    pm->pm_pdir[m->pindex] = 0;
    pm->pm_stats.resident_count--;
    pmap_invalidate_ptwindow(pm, m->pindex);
    if (pm->pm_ptphint == m) pm->pm_ptphint = nullptr;
    if (--m->wire_count == 0) {
        vm_page_busy(m);  // not busy above, so no one waits on it
        vm_page_free_zero(m);
        cnt.v_wire_count--;
    }
    return 1;
}

// One page of the page-table object goes; false (after waiting) when it was busy.
bool pmap_release_free_page(pmap_t pm, vm_page* p) {
    if (vm_page_sleep_busy(p, false, "pmaprl")) return false;
    vm_page_busy(p);
    pm->pm_pdir[p->pindex] = 0;
    pm->pm_stats.resident_count--;
    if (p->hold_count != 0) panic("pmap_release: freeing held page table page");
    if (p->pindex == PTDPTDI) {
        memset(&pm->pm_pdir[KPTDI], 0, nkpt * sizeof(uint32_t));
        pm->pm_pdir[APTDPTDI] = 0;
        pmap_kremove(reinterpret_cast<vm_offset_t>(pm->pm_pdir));
    }
    if (pm->pm_ptphint == p) pm->pm_ptphint = nullptr;
    p->wire_count--;
    cnt.v_wire_count--;
    vm_page_free_zero(p);
    return true;
}

// Frees every page-table page; false when the object changed while a busy page was awaited.
bool pmap_release_tables(pmap_t pm, vm_page** ptdpg) {
    vm_object* object = pm->pm_pteobj;
    int generation = object->generation;
    vm_page* next;
    for (vm_page* p = object->memq.first(); p != nullptr; p = next) {
        next = vm_object_pagelist::next(p);
        if (p->pindex == PTDPTDI) {
            *ptdpg = p;
            continue;
        }
        while (!pmap_release_free_page(pm, p))
            if (object->generation != generation) return false;
    }
    return true;
}

// A new page table for a user slot, zeroed unless the page came zeroed, not yet held.
void install_ptpage(pmap_t pm, uint32_t slot, vm_page* m) {
    if (m->wire_count == 0) cnt.v_wire_count++;
    m->wire_count++;
    pm->pm_stats.resident_count++;
    pm->pm_pdir[slot] = m->phys_addr | PDE_USER_PT;
    pm->pm_ptphint = m;
    if (!(m->flags & PG_ZERO)) {
        if (pmap_is_current(pm)) memset(pmap_pte_quick(pm, slot << PDRSHIFT), 0, PAGE_SIZE);
        else pmap_zero_page(m->phys_addr);
    }
    m->valid = VM_PAGE_BITS_ALL;
    m->flags = (m->flags & ~PG_ZERO) | PG_MAPPED;
    vm_page_wakeup(m);
}

vm_page* _pmap_allocpte(pmap_t pm, uint32_t slot) {
    vm_page* m = vm_page_grab(pm->pm_pteobj, slot, VM_ALLOC_ZERO | VM_ALLOC_RETRY);
    install_ptpage(pm, slot, m);
    m->hold_count++;
    return m;
}

}  // namespace

vm_page* pmap_pinit_ptdpg(pmap_t pm) {
    if (pm->pm_pteobj == nullptr) pm->pm_pteobj = vm_object_allocate(OBJT_DEFAULT, PTOBJ_PAGES);
    vm_page* m = vm_page_grab(pm->pm_pteobj, PTDPTDI, VM_ALLOC_NORMAL | VM_ALLOC_RETRY);
    m->wire_count = 1;
    cnt.v_wire_count++;
    m->valid = VM_PAGE_BITS_ALL;
    m->flags &= ~(PG_MAPPED | PG_BUSY);
    return m;
}

void pmap_pinit_directory(pmap_t pm, vm_page* ptdpg) {
    if (!(ptdpg->flags & PG_ZERO)) memset(pm->pm_pdir, 0, PAGE_SIZE);
    pm->pm_pdir[PTDPTDI] = ptdpg->phys_addr | PDE_KERNEL_PT;
    pm->pm_count = 1;
    pm->pm_active = 0;
    pm->pm_ptphint = nullptr;
    pm->pm_pvlist_first = pm->pm_pvlist_last = nullptr;
    pm->pm_stats = {};
    track(pm, true);
}

// The directory page goes last, with its kernel and alternate slots cleared first.
void pmap_release(pmap_t pm) {
    pmap_unload(pm);
    for (;;) {
        vm_page* ptdpg = nullptr;
        if (!pmap_release_tables(pm, &ptdpg)) continue;
        if (ptdpg != nullptr && !pmap_release_free_page(pm, ptdpg)) continue;
        break;
    }
    track(pm, false);
}

vm_page* pmap_allocpte(pmap_t pm, vm_offset_t va) {
    uint32_t slot = va >> PDRSHIFT;
    uint32_t pde = pm->pm_pdir[slot];
    if (pde & PG_PS) {
        pm->pm_pdir[slot] = 0;
        pmap_invalidate_all(pm);
        pde = 0;
    }
    if (pde & PG_V) {
        vm_page* m = pmap_hinted_ptpage(pm, slot);
        m->hold_count++;
        return m;
    }
    return _pmap_allocpte(pm, slot);
}

bool pmap_ptpage_ready(pmap_t pm, vm_offset_t va) {
    if (pm == kernel_pmap || va >= VM_MAXUSER_ADDRESS) return true;
    uint32_t slot = va >> PDRSHIFT;
    SplGuard g(splvm);
    if ((pm->pm_pdir[slot] & PG_V) || vm_page_lookup(pm->pm_pteobj, slot) != nullptr) return true;
    vm_page* m = vm_page_alloc(pm->pm_pteobj, slot, VM_ALLOC_ZERO);
    if (m == nullptr) return false;
    install_ptpage(pm, slot, m);
    return true;
}

int pmap_unuse_pt(pmap_t pm, vm_offset_t va, vm_page* mpte) {
    if (va >= VM_MAXUSER_ADDRESS) return 0;
    if (mpte == nullptr) {
        if (pm->pm_pteobj == nullptr) return 0;
        mpte = pmap_hinted_ptpage(pm, va >> PDRSHIFT);
        if (mpte == nullptr) return 0;
    }
    if (--mpte->hold_count > 0) return 0;
    return _pmap_unwire_pte_hold(pm, mpte);
}

void pmap_grow_user_directories(uint32_t slot, uint32_t pde) {
    for (pmap_t pm : user_pmaps)
        if (pm != nullptr) pm->pm_pdir[slot] = pde;
}

}  // namespace rk
