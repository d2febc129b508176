// User address spaces: creating a pmap's directory (its own recursive slot and the kernel's
// slots), loading it, and releasing its page tables and directory. Kernel growth reaches every
// live user pmap through the list kept here (the process list has no address spaces yet).
#include "i386/cpufunc.h"
#include "i386/md_var.h"
#include "i386/pmap_pv.h"
#include "kern/systm.h"
#include "vm/vm_kern.h"

namespace rk {

vm_offset_t kmem_alloc_pageable(vm_map* map, vm_size_t size);

namespace {

constexpr int kMaxUserPmaps = 64;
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

uint32_t* current_directory() { return reinterpret_cast<uint32_t*>(PTD_VA); }

}  // namespace

// Process 0 runs on the kernel's own directory, seen at an address of its own.
void pmap_pinit0(pmap_t pm) {
    pm->pm_pdir = reinterpret_cast<uint32_t*>(kmem_alloc_pageable(kernel_map, PAGE_SIZE));
    if (pm->pm_pdir == nullptr) panic("pmap_pinit0: no kernel space for the directory");
    pmap_kenter(reinterpret_cast<vm_offset_t>(pm->pm_pdir), IdlePTD);
    pm->pm_pteobj = nullptr;
    pm->pm_count = 1;
    pm->pm_active = 0;
    pm->pm_ptphint = nullptr;
    pm->pm_pvlist_first = pm->pm_pvlist_last = nullptr;
    pm->pm_stats = {};
}

void pmap_pinit(pmap_t pm) {
    if (pm->pm_pdir == nullptr) {
        pm->pm_pdir = reinterpret_cast<uint32_t*>(kmem_alloc_pageable(kernel_map, PAGE_SIZE));
        if (pm->pm_pdir == nullptr) panic("pmap_pinit: no kernel space for a directory");
    }
    vm_page* ptdpg = pmap_ptpage_alloc(pm, PTDPTDI);  // zeroed
    pmap_kenter(reinterpret_cast<vm_offset_t>(pm->pm_pdir), ptdpg->phys_addr);
    pm->pm_pdir[PTDPTDI] = ptdpg->phys_addr | PDE_KERNEL_PT;
    pm->pm_count = 1;
    pm->pm_active = 0;
    pm->pm_ptphint = nullptr;
    pm->pm_pvlist_first = pm->pm_pvlist_last = nullptr;
    pm->pm_stats = {};
    track(pm, true);
}

void pmap_pinit2(pmap_t pm) {
    memcpy(&pm->pm_pdir[KPTDI], &current_directory()[KPTDI], nkpt * sizeof(uint32_t));
}

// Every page table goes, then the directory with its kernel and alternate slots cleared.
void pmap_release(pmap_t pm) {
    for (uint32_t slot = 0; slot < PTDPTDI; slot++) {
        uint32_t pde = pm->pm_pdir[slot];
        if (!(pde & PG_V)) continue;
        pm->pm_pdir[slot] = 0;
        if (pde & PG_PS) continue;
        vm_page* m = PHYS_TO_VM_PAGE(pde & PG_FRAME);
        if (m->hold_count != 0) panic("pmap_release: freeing held page table page");
        pm->pm_stats.resident_count--;
        if (pm->pm_ptphint == m) pm->pm_ptphint = nullptr;
        pmap_ptpage_free(pm, m);
    }
    vm_page* ptdpg = PHYS_TO_VM_PAGE(pm->pm_pdir[PTDPTDI] & PG_FRAME);
    memset(&pm->pm_pdir[KPTDI], 0, nkpt * sizeof(uint32_t));
    pm->pm_pdir[APTDPTDI] = 0;
    pm->pm_pdir[PTDPTDI] = 0;
    pmap_kremove(reinterpret_cast<vm_offset_t>(pm->pm_pdir));
    pmap_ptpage_free(pm, ptdpg);
    track(pm, false);
}

void pmap_reference(pmap_t pm) {
    if (pm != nullptr) pm->pm_count++;
}

// Only pmaps inside an address space exist, and those go through pmap_release.
void pmap_destroy(pmap_t pm) {
    if (pm != nullptr && --pm->pm_count == 0) panic("destroying a pmap is not yet implemented");
}

void pmap_activate(pmap_t pm) {
    pm->pm_active |= 1;
    load_cr3(pm->pm_pdir[PTDPTDI] & PG_FRAME);
}

void pmap_deactivate(pmap_t pm) {
    pm->pm_active &= ~1u;
    load_cr3(IdlePTD);
}

// Kernel growth: a new kernel slot goes into every user directory as well.
void pmap_grow_user_directories(uint32_t slot, uint32_t pde) {
    for (pmap_t pm : user_pmaps)
        if (pm != nullptr) pm->pm_pdir[slot] = pde;
}

}  // namespace rk
