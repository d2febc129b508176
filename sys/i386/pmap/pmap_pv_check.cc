// The PV invariant checker: every PV entry against the page tables and back, the counts, and
// page-table pages (held per entry, wired, the page-table object's page at their slot). Used by
// tests and scenarios after each operation.
#include "i386/pmap/pmap_pv.h"

namespace rk {

namespace {

bool on_page_list(vm_page* m, pv_entry* want) {
    for (pv_entry* pv = m->md.pv_first; pv != nullptr; pv = pv->pv_next)
        if (pv == want) return true;
    return false;
}

pv_entry* find_pv(pmap_t pm, vm_offset_t va) {
    for (pv_entry* pv = pm->pm_pvlist_first; pv != nullptr; pv = pv->pv_plnext)
        if (pv->pv_va == va) return pv;
    return nullptr;
}

// Every managed entry of pm in [sva, eva) has its PV entry; the wired count matches.
const char* check_entries(pmap_t pm, vm_offset_t sva, vm_offset_t eva) {
    int wired = 0;
    for (vm_offset_t va = sva; va < eva; va += PAGE_SIZE) {
        uint32_t pde = pm->pm_pdir[va >> PDRSHIFT];
        if (!(pde & PG_V)) {
            va = ((va + NBPDR) & ~(NBPDR - 1)) - PAGE_SIZE;
            continue;
        }
        if ((va & (NBPDR - 1)) == 0 && va < VM_MAXUSER_ADDRESS && !(pde & PG_PS)) {
            // A page table's hold count is the number of its valid entries.
            int used = 0;
            for (uint32_t i = 0; i < NPTEPG; i++) used += (*pmap_pte_quick(pm, va + i * PAGE_SIZE) & PG_V) != 0;
            vm_page* ptm = PHYS_TO_VM_PAGE(pde & PG_FRAME);
            if (ptm == nullptr || ptm->hold_count != used) return "a page table's hold count differs from its entries";
            if (ptm->wire_count == 0) return "a page table in a directory is not wired";
            if (pm->pm_pteobj != nullptr && vm_page_lookup(pm->pm_pteobj, va >> PDRSHIFT) != ptm)
                return "a page table is not its page-table object's page at its slot";
        }
        uint32_t pte = *pmap_pte_quick(pm, va);
        if (pte & PG_W) wired++;
        if (!(pte & PG_MANAGED)) continue;
        pv_entry* pv = find_pv(pm, va);
        if (pv == nullptr) return "a managed entry has no PV entry";
        if (PHYS_TO_VM_PAGE(pte & PG_FRAME) == nullptr || !on_page_list(PHYS_TO_VM_PAGE(pte & PG_FRAME), pv))
            return "a managed entry's PV entry is not on its page's list";
    }
    if (wired != pm->pm_stats.wired_count) return "the wired count differs from the wired entries";
    return nullptr;
}

}  // namespace

const char* pmap_pv_check(const pmap_t* pmaps, int npmaps, vm_page* pages, int npages, vm_offset_t sva,
                          vm_offset_t eva) {
    int total = 0;
    for (int i = 0; i < npmaps; i++) {
        pmap_t pm = pmaps[i];
        for (pv_entry* pv = pm->pm_pvlist_first; pv != nullptr; pv = pv->pv_plnext) {
            total++;
            if (pv->pv_pmap != pm) return "a PV entry on the wrong pmap's list";
            uint32_t* pte = pmap_pte_quick(pm, pv->pv_va);
            if (pte == nullptr || !(*pte & PG_V) || !(*pte & PG_MANAGED)) return "a PV entry without a managed entry";
            vm_page* m = PHYS_TO_VM_PAGE(*pte & PG_FRAME);
            if (m == nullptr || !on_page_list(m, pv)) return "a PV entry not on the list of the page it maps";
        }
        if (const char* err = check_entries(pm, sva, eva)) return err;
    }
    for (int i = 0; i < npages; i++) {
        vm_page* m = &pages[i];
        int n = 0;
        for (pv_entry* pv = m->md.pv_first; pv != nullptr; pv = pv->pv_next) {
            n++;
            if ((*pmap_pte_quick(pv->pv_pmap, pv->pv_va) & PG_FRAME) != m->phys_addr)
                return "a page's PV entry maps another page";
        }
        if (n != m->md.pv_list_count) return "a page's PV count differs from its list";
        if (n == 0 && (m->flags & (PG_MAPPED | PG_WRITEABLE)) != 0) return "an unmapped page keeps mapped or writeable";
    }
    if (total != pv_entry_count) return "pv_entry_count differs from the entries on the lists";
    return nullptr;
}

}  // namespace rk
