// User address spaces: creating a pmap's directory (its own recursive slot and the kernel's
// slots) and loading it. Its page tables and their release are in pmap_ptpage.cc.
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/base/pcb.h"
#include "i386/pmap/pmap_pv.h"
#include "kern/systm.h"
#include "vm/vm_kern.h"

namespace rk {

vm_offset_t kmem_alloc_pageable(vm_map* map, vm_size_t size);

namespace {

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

// The directory address and the page-table object stay with the record for its next use.
void pmap_pinit(pmap_t pm) {
    if (pm->pm_pdir == nullptr) {
        // A fork or exec waits for the space rather than fail where it cannot undo.
        pm->pm_pdir = reinterpret_cast<uint32_t*>(kmem_alloc_space_wait(kernel_map, PAGE_SIZE, false));
        if (pm->pm_pdir == nullptr) panic("pmap_pinit: no kernel space for a directory");
    }
    vm_page* ptdpg = pmap_pinit_ptdpg(pm);
    pmap_kenter(reinterpret_cast<vm_offset_t>(pm->pm_pdir), ptdpg->phys_addr);
    pmap_pinit_directory(pm, ptdpg);
}

void pmap_pinit2(pmap_t pm) {
    memcpy(&pm->pm_pdir[KPTDI], &current_directory()[KPTDI], nkpt * sizeof(uint32_t));
}

void pmap_reference(pmap_t pm) {
    if (pm != nullptr) pm->pm_count++;
}

// Only pmaps inside an address space exist, and those go through pmap_release.
void pmap_destroy(pmap_t pm) {
    if (pm != nullptr && --pm->pm_count == 0) panic("destroying a pmap is not yet implemented");
}

// The running pcb keeps the directory too: the next switch back loads it from there.
void pmap_activate(pmap_t pm) {
    pm->pm_active |= 1;
    uint32_t dir = pm->pm_pdir[PTDPTDI] & PG_FRAME;
    if (curpcb != nullptr) curpcb->pcb_cr3 = dir;
    load_cr3(dir);
}

void pmap_unload(pmap_t pm) {
    if (pm != kernel_pmap && pmap_is_current(pm)) load_cr3(IdlePTD);
}

void pmap_deactivate(pmap_t pm) {
    pm->pm_active &= ~1u;
    if (curpcb != nullptr && curpcb->pcb_cr3 == (pm->pm_pdir[PTDPTDI] & PG_FRAME)) curpcb->pcb_cr3 = IdlePTD;
    load_cr3(IdlePTD);
}

}  // namespace rk
