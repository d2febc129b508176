// The machine below bus DMA: physical addresses through the kernel page tables, the end of
// physical memory, and contiguous memory for bounce pages and DMA buffers.
#include "i386/bus/busdma.h"
#include "i386/pmap/pmap.h"
#include "kern/support/malloc.h"
#include "vm/page/vm_page.h"

namespace rk {

vm_paddr_t busdma_kvtop(vm_offset_t va) { return pmap_kextract(va); }

vm_paddr_t busdma_phys_end() { return static_cast<vm_paddr_t>(Maxmem) * PAGE_SIZE; }

void* busdma_contig_alloc(bus_size_t size, int flags, vm_paddr_t high, uint32_t alignment, uint32_t boundary) {
    return contigmalloc(size, M_DEVBUF, flags, 0, high, alignment, boundary);
}

}  // namespace rk
