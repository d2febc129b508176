// Stand-in for the page-table object of each user pmap: waiting for the virtual-memory
// issue's VM objects (vm_page_grab on the pmap's object at the slot's index). Pages come from
// the frame list with records from a small pool, zeroed. Weak, so the real ones replace these.
#include "kern/systm.h"
#include "vm/vm_page.h"
#include "vm/vm_page_standin.h"

namespace rk {

struct pmap;
void pmap_zero_page(vm_paddr_t pa);

namespace {
constexpr int kPool = 256;
vm_page pool[kPool];
bool pool_registered;
}  // namespace

__attribute__((weak)) vm_page* pmap_ptpage_alloc(pmap*, uint32_t) {
    if (!pool_registered) {
        vm_page_standin_register(pool, kPool);
        pool_registered = true;
    }
    for (auto& m : pool) {
        if (m.wire_count != 0) continue;
        vm_paddr_t pa = vm_page_alloc_phys();
        if (pa == 0) panic("pmap_ptpage_alloc: no memory for a page table");
#ifdef RK_KERNEL
        pmap_zero_page(pa);
#endif
        m = {pa, {}, 0, 1, 0, 0};
        return &m;
    }
    panic("pmap_ptpage_alloc: no page-table page records left");
}

__attribute__((weak)) void pmap_ptpage_free(pmap*, vm_page* m) {
    vm_page_free_phys(m->phys_addr);
    *m = {};
}

}  // namespace rk
