// Host stand-in for the machine below bus DMA (busdma_host.h).
#include <cstdlib>
#include <vector>

#include "busdma_host.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace host {

DmaMachine dma_machine;

void busdma_pool_reset() {
    if (active_bpages != 0 || reserved_bpages != 0 || !bounce_map_waitinglist.empty() ||
        !bounce_map_callbacklist.empty())
        panic("busdma_pool_reset: pages still in use");
    while (bounce_page* bp = bounce_page_list.first()) {
        bounce_page_list.remove(bp);
        free(bp, M_DEVBUF);
    }
    total_bpages = free_bpages = 0;
    busdma_swi_pending = 0;
}

}  // namespace host

vm_paddr_t busdma_kvtop(vm_offset_t va) {
    auto& pages = host::dma_machine.pages;
    auto it = pages.find(trunc_page(va));
    return it == pages.end() ? va : it->second + (va & PAGE_MASK);
}

vm_paddr_t busdma_phys_end() { return host::dma_machine.phys_end; }

void* busdma_contig_alloc(bus_size_t size, int flags, vm_paddr_t high, uint32_t alignment, uint32_t boundary) {
    host::DmaMachine& m = host::dma_machine;
    m.last_high = high;
    m.last_alignment = alignment;
    m.last_boundary = boundary;
    m.last_flags = flags;
    size = round_page(size);
    int npages = static_cast<int>(size / PAGE_SIZE);
    vm_paddr_t align = alignment > PAGE_SIZE ? alignment : PAGE_SIZE;
    vm_paddr_t pa = (m.next_contig + align - 1) & ~(align - 1);
    if (npages > m.contig_pages || pa + size - 1 > high) return nullptr;
    // Kept for the whole run: contiguous memory is never given back. The list is never
    // destroyed either, so the leak checker at exit still finds the blocks through it.
    static auto* blocks = new std::vector<void*>;
    void* va = std::aligned_alloc(PAGE_SIZE, size);
    blocks->push_back(va);
    for (int i = 0; i < npages; i++)
        m.pages[reinterpret_cast<vm_offset_t>(va) + i * PAGE_SIZE] = pa + i * PAGE_SIZE;
    m.next_contig = pa + size;
    m.contig_pages -= npages;
    return va;
}

}  // namespace rk
