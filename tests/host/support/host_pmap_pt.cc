// Host stand-in for the page tables under the managed physical map: physical address =
// host address, so a directory entry names its page table directly. Page-table pages come
// from the heap, each with a page record of its own; no TLB to flush.
#include <cstdlib>
#include <cstring>

#include "i386/pmap_pv.h"

namespace rk {

pmap kernel_pmap_store;
pmap_t kernel_pmap = &kernel_pmap_store;
uint32_t pgeflag;

uint32_t* pmap_pte_quick(pmap_t pm, vm_offset_t va) {
    uint32_t pde = pm->pm_pdir[va >> PDRSHIFT];
    if ((pde & PG_V) == 0) return nullptr;
    if (pde & PG_PS) return &pm->pm_pdir[va >> PDRSHIFT];
    return reinterpret_cast<uint32_t*>(pde & PG_FRAME) + ((va >> PAGE_SHIFT) & (NPTEPG - 1));
}

namespace host {
pmap_t current_pmap;  // the pmap a test treats as loaded
}
bool pmap_is_current(pmap_t pm) { return pm == kernel_pmap || pm == host::current_pmap; }

void pmap_invalidate_page(pmap_t, vm_offset_t) {}
void pmap_invalidate_all(pmap_t) {}

// A page table and its record in one block: the record first, the table on the next page.
struct host_ptpage {
    vm_page page;
    alignas(4096) uint32_t table[1024];
};

vm_page* pmap_ptpage_alloc(pmap_t, uint32_t) {
    auto* p = static_cast<host_ptpage*>(std::aligned_alloc(4096, sizeof(host_ptpage)));
    std::memset(p, 0, sizeof *p);
    p->page.phys_addr = reinterpret_cast<vm_paddr_t>(p->table);
    p->page.wire_count = 1;
    vm_page_standin_register(&p->page, 1);
    return &p->page;
}

void pmap_ptpage_free(pmap_t, vm_page* m) {
    vm_page_standin_unregister(m);
    std::free(reinterpret_cast<host_ptpage*>(m));
}

}  // namespace rk
