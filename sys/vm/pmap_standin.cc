// Stand-in for the managed physical map (pmap_enter, PV lists ...): waiting for the machine-memory issue.
// Only the kernel pmap maps anything: kernel pages through pmap_kenter, each page remembering
// its one kernel address so that removing its mappings unmaps it. User pmaps map nothing.
// Every function is weak so that the real physical map replaces it at link time.
#include "kern/systm.h"
#include "vm/vm_page.h"
#include "vm/pmap_standin.h"
#include "vm/vm_pmap.h"

namespace rk {

#define STANDIN __attribute__((weak))

static pmap kernel_pmap_store;
STANDIN pmap_t kernel_pmap = &kernel_pmap_store;

STANDIN void pmap_init(vm_paddr_t, vm_paddr_t) {}
STANDIN void pmap_init2() {}

STANDIN vm_offset_t pmap_map(vm_offset_t virt, vm_paddr_t start, vm_paddr_t end, int) {
    for (vm_paddr_t pa = start; pa < end; pa += PAGE_SIZE, virt += PAGE_SIZE) pmap_kenter(virt, pa);
    return virt;
}

STANDIN void pmap_qenter(vm_offset_t va, vm_page** pages, int count) {
    for (int i = 0; i < count; i++) pmap_kenter(va + i * PAGE_SIZE, pages[i]->phys_addr);
}

STANDIN void pmap_qremove(vm_offset_t va, int count) {
    for (int i = 0; i < count; i++) pmap_kremove(va + i * PAGE_SIZE);
}

STANDIN void pmap_enter(pmap_t pm, vm_offset_t va, vm_page* m, vm_prot_t, bool) {
    if (pm != kernel_pmap) return;
    pmap_kenter(va, m->phys_addr);
    m->md.pv_list_count = 1;
    m->md.pv_first = word_ptr<pv_entry>(va);
}

STANDIN void pmap_remove(pmap_t pm, vm_offset_t sva, vm_offset_t eva) {
    if (pm != kernel_pmap) return;
    for (vm_offset_t va = sva; va < eva; va += PAGE_SIZE) {
        vm_paddr_t pa = pmap_kextract(va);
        if (pa == 0) continue;
        vm_page* m = PHYS_TO_VM_PAGE(trunc_page(pa));
        if (m->md.pv_list_count != 0 && ptr_word(m->md.pv_first) == va) m->md = {};
        pmap_kremove(va);
    }
}

STANDIN void pmap_protect(pmap_t, vm_offset_t, vm_offset_t, vm_prot_t) {}

STANDIN void pmap_page_protect(vm_page* m, vm_prot_t prot) {
    if (prot != VM_PROT_NONE || m->md.pv_list_count == 0) return;
    pmap_kremove(ptr_word(m->md.pv_first));
    m->md = {};
}

STANDIN void pmap_change_wiring(pmap_t, vm_offset_t, bool) {}

STANDIN vm_paddr_t pmap_extract(pmap_t pm, vm_offset_t va) {
    return pm == kernel_pmap ? pmap_kextract(va) : 0;
}

STANDIN void pmap_pageable(pmap_t, vm_offset_t, vm_offset_t, bool) {}

// A page of our own address space lent to another frame for the span of one operation.
alignas(PAGE_SIZE) static char window[2][PAGE_SIZE];

static char* window_map(int i, vm_paddr_t pa, vm_paddr_t* saved) {
    auto va = ptr_word(window[i]);
    *saved = pmap_kextract(va);
    pmap_kenter(va, pa);
    return window[i];
}

static void window_unmap(int i, vm_paddr_t saved) { pmap_kenter(ptr_word(window[i]), trunc_page(saved)); }

STANDIN void pmap_zero_page_area(vm_paddr_t pa, int off, int size) {
    vm_paddr_t saved;
    memset(window_map(0, pa, &saved) + off, 0, size);
    window_unmap(0, saved);
}

STANDIN void pmap_zero_page(vm_paddr_t pa) { pmap_zero_page_area(pa, 0, PAGE_SIZE); }

STANDIN void pmap_copy_page(vm_paddr_t src, vm_paddr_t dst) {
    vm_paddr_t s0, s1;
    char* from = window_map(0, src, &s0);
    char* to = window_map(1, dst, &s1);
    memcpy(to, from, PAGE_SIZE);
    window_unmap(1, s1);
    window_unmap(0, s0);
}

STANDIN void pmap_clear_modify(vm_page*) {}
STANDIN bool pmap_is_modified(vm_page*) { return false; }
STANDIN void pmap_copy(pmap_t, pmap_t, vm_offset_t, vm_size_t, vm_offset_t) {}
STANDIN void pmap_object_init_pt(pmap_t, vm_offset_t, vm_object*, vm_pindex_t, vm_size_t, int, vm_prot_t) {}
STANDIN void pmap_prefault(pmap_t, vm_offset_t, vm_map_entry*) {}
STANDIN void pmap_pinit(pmap_t) {}
STANDIN void pmap_pinit2(pmap_t) {}
STANDIN void pmap_release(pmap_t) {}

}  // namespace rk
