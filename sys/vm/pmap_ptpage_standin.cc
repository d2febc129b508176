// Stand-in for the page-table pages of user address spaces: waiting for the virtual-memory
// issue's VM objects (each pmap's page-table object). No user pmap exists until then. Weak,
// so the real ones replace these at link time.
#include "kern/systm.h"
#include "vm/vm_page_standin.h"

namespace rk {

struct pmap;

__attribute__((weak)) vm_page* pmap_ptpage_alloc(pmap*, uint32_t) {
    panic("pmap_ptpage_alloc: user page tables wait for VM objects");
}

__attribute__((weak)) void pmap_ptpage_free(pmap*, vm_page*) {
    panic("pmap_ptpage_free: user page tables wait for VM objects");
}

}  // namespace rk
