// Host machine below bus DMA: a page table the test writes (kernel page to physical page,
// identity where it wrote nothing), the end of physical memory, and contiguous memory handed
// out from a budget at physical addresses counted up from 64 KB.
#pragma once

#include <map>

#include "i386/bus/busdma.h"

namespace rk::host {

struct DmaMachine {
    vm_paddr_t phys_end = 256u << 20;
    std::map<vm_offset_t, vm_paddr_t> pages;
    int contig_pages = 1 << 20;         // pages contiguous allocation may still hand out
    vm_paddr_t next_contig = 0x10000;   // physical address of the next contiguous block
    // The last contiguous request.
    vm_paddr_t last_high = 0;
    uint32_t last_alignment = 0, last_boundary = 0;
    int last_flags = -1;
};
extern DmaMachine dma_machine;

// Empties the bounce pool (no page may be in use) and frees its records; the next test
// starts without pages.
void busdma_pool_reset();

}  // namespace rk::host
