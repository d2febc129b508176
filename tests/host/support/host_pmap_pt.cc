// Host stand-in for the page tables under the managed physical map: the contents of a frame
// used as a page table or directory live in a host page of their own, made zeroed on first
// use and kept, as memory keeps them. No TLB to flush: single-page invalidations and whole
// flushes are only counted, for the tests of when one is owed.
#include <cstdlib>
#include <cstring>
#include <map>

#include "i386/pmap/pmap_pv.h"
#include "vm_host.h"

namespace rk {

pmap kernel_pmap_store;
pmap_t kernel_pmap = &kernel_pmap_store;
uint32_t pgeflag, pseflag;
int nkpt = NKPT;

namespace host {

pmap_t current_pmap;  // the pmap a test treats as loaded
int pages_invalidated, whole_flushes;

static std::map<vm_paddr_t, uint32_t*>& tables() {
    static auto* t = new std::map<vm_paddr_t, uint32_t*>;  // never destroyed: memory outlives the tests
    return *t;
}

uint32_t* pt_memory(vm_paddr_t pa) {
    uint32_t*& t = tables()[pa & PG_FRAME];
    if (t == nullptr) t = static_cast<uint32_t*>(std::calloc(1, PAGE_SIZE));
    return t;
}

// Zeroing a frame reaches its page-table contents, if it has any.
void pt_zero(vm_paddr_t pa, int off, int size) {
    auto it = tables().find(pa & PG_FRAME);
    if (it != tables().end()) std::memset(reinterpret_cast<char*>(it->second) + off, 0, size);
}

}  // namespace host

uint32_t* pmap_pte_quick(pmap_t pm, vm_offset_t va) {
    uint32_t pde = pm->pm_pdir[va >> PDRSHIFT];
    if ((pde & PG_V) == 0) return nullptr;
    if (pde & PG_PS) return &pm->pm_pdir[va >> PDRSHIFT];
    return host::pt_memory(pde) + ((va >> PAGE_SHIFT) & (NPTEPG - 1));
}

bool pmap_is_current(pmap_t pm) { return pm == kernel_pmap || pm == host::current_pmap; }

void pmap_invalidate_page(pmap_t, vm_offset_t) { host::pages_invalidated++; }
void pmap_invalidate_all(pmap_t) { host::whole_flushes++; }
void pmap_invalidate_range(pmap_t pm, vm_offset_t sva, vm_offset_t eva) {
    if (eva - sva > PMAP_INVLPG_MAX * PAGE_SIZE) return pmap_invalidate_all(pm);
    host::pages_invalidated += static_cast<int>((eva - sva) / PAGE_SIZE);
}
void pmap_unload(pmap_t pm) {
    if (pm == host::current_pmap) host::current_pmap = nullptr;
}
void pmap_invalidate_ptwindow(pmap_t, uint32_t) {}

// The directory is the page-table object's page 767, seen at its host contents.
void pmap_pinit(pmap_t pm) {
    vm_page* ptdpg = pmap_pinit_ptdpg(pm);
    pm->pm_pdir = host::pt_memory(ptdpg->phys_addr);
    pmap_pinit_directory(pm, ptdpg);
}

}  // namespace rk
