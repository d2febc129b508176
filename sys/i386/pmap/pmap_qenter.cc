// Kernel mappings of page arrays (buffers, pager windows): consecutive kernel pages, no PV
// entries. Callers that share these ranges with interrupt code run at splvm.
#include "i386/pmap/pmap_pv.h"

namespace rk {

void pmap_qenter(vm_offset_t va, vm_page** pages, int count) {
    for (int i = 0; i < count; i++) pmap_kenter(va + i * PAGE_SIZE, pages[i]->phys_addr);
}

void pmap_qremove(vm_offset_t va, int count) {
    for (int i = 0; i < count; i++) pmap_kremove(va + i * PAGE_SIZE);
}

}  // namespace rk
