// Stand-in for the page-table object of each user pmap: waiting for pmap_pinit to give the
// pmap its page-table object (then vm_page_grab on it at the slot's index). Page-table pages
// are wired pages of the page array, in no object, zeroed. Weak, so the real ones replace them.
#include "machine/pmap_pv.h"
#include "kern/systm.h"
#include "vm/vm_page.h"

namespace rk {

__attribute__((weak)) vm_page* pmap_ptpage_alloc(pmap*, uint32_t) {
    vm_paddr_t pa = vm_page_alloc_phys();
    if (pa == 0) panic("pmap_ptpage_alloc: no memory for a page table");
    pmap_zero_page(pa);
    return PHYS_TO_VM_PAGE(pa);
}

__attribute__((weak)) void pmap_ptpage_free(pmap*, vm_page* m) {
    m->hold_count = 0;
    vm_page_free_phys(m->phys_addr);
}

}  // namespace rk
