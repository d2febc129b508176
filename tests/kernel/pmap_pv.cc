// Managed mappings in the running kernel: seeded random enter, remove, protect, page-protect
// and wiring over a kernel range, with the processor itself setting accessed and modified
// bits by touching the pages; the PV invariants are checked after every step.
#include "i386/pmap/pmap_pv.h"
#include "ktest.h"
#include "tests/host/support/test_pages.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"

namespace rk {

vm_offset_t kmem_alloc_pageable(vm_map* map, vm_size_t size);

static int page_index(const vm_page* pages, int n, uint32_t pte) {
    for (int i = 0; i < n; i++)
        if (pages[i].phys_addr == (pte & PG_FRAME)) return i;
    return -1;
}

KSCENARIO(pmap_pv_random, STARTUP_CPU) {
    constexpr int kPages = 16, kSpan = 48, kSteps = 4000;
    static vm_page pages[kPages];
    for (auto& m : pages) {
        m = {};
        m.phys_addr = vm_page_alloc_phys();
    }
    test_pages_register(pages, kPages);
    vm_offset_t base = kmem_alloc_pageable(kernel_map, kSpan * PAGE_SIZE);
    KCHECK(base != 0, "kernel space for the run");

    uint32_t seed = 20261214;
    auto pick = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    bool modified[kPages] = {};
    const char* err = nullptr;
    int step = 0;
    for (; step < kSteps && err == nullptr; step++) {
        vm_offset_t va = base + pick(kSpan) * PAGE_SIZE;
        vm_offset_t eva = va + (pick(6) + 1) * PAGE_SIZE;
        if (eva > base + kSpan * PAGE_SIZE) eva = base + kSpan * PAGE_SIZE;
        vm_page* m = &pages[pick(kPages)];
        switch (pick(7)) {
        case 0: case 1:
            pmap_enter(kernel_pmap, va, m, static_cast<vm_prot_t>(pick(8) | VM_PROT_READ), pick(4) == 0);
            break;
        case 2: pmap_remove(kernel_pmap, va, eva); break;
        case 3: pmap_protect(kernel_pmap, va, eva, static_cast<vm_prot_t>(pick(8))); break;
        case 4: pmap_page_protect(m, pick(2) ? VM_PROT_READ : VM_PROT_NONE); break;
        case 5: pmap_change_wiring(kernel_pmap, va, pick(2) == 0); break;
        default: {
            // Write through a writable mapping: the processor sets the accessed and modified bits.
            uint32_t* pte = pmap_pte_quick(kernel_pmap, va);
            if (pte == nullptr || !(*pte & PG_V) || !(*pte & PG_RW)) break;
            *reinterpret_cast<volatile uint32_t*>(va) = step;
            if (*pte & PG_MANAGED) modified[page_index(pages, kPages, *pte)] = true;
            break;
        }
        }
        const pmap_t pms[] = {kernel_pmap};
        err = pmap_pv_check(pms, 1, pages, kPages, base, base + kSpan * PAGE_SIZE);
        for (int i = 0; i < kPages && err == nullptr; i++)
            if (modified[i] && pages[i].dirty == 0 && !pmap_is_modified(&pages[i])) err = "a modified bit was lost";
    }
    if (err != nullptr) printf("step %d: %s\n", step - 1, err);
    KCHECK(err == nullptr, "PV lists and page tables agree after every step; no modified bit is lost");
    int wired_before = kernel_pmap->pm_stats.wired_count;
    pmap_remove(kernel_pmap, base, base + kSpan * PAGE_SIZE);
    KCHECK_EQ(pv_entry_count, 0, "removing the range frees every PV entry");
    KCHECK(kernel_pmap->pm_stats.wired_count <= wired_before, "wired mappings go with the range");
    bool unmapped = true;
    for (auto& m : pages) unmapped = unmapped && m.md.pv_list_count == 0 && (m.flags & PG_MAPPED) == 0;
    KCHECK(unmapped, "no page keeps a mapping");
    test_pages_unregister(pages);
    for (auto& m : pages) vm_page_free_phys(m.phys_addr);
}

}  // namespace rk
