// Physical map: the kernel's page tables.
#pragma once

#include "i386/pmap_const.h"
#include "kern/types.h"

namespace rk {

// The recursive slot shows every page table at PTmap and the directory at PTD_VA.
inline constexpr vm_offset_t PTmap = PTDPTDI << PDRSHIFT;
inline constexpr vm_offset_t PTD_VA = PTmap + (PTDPTDI << PAGE_SHIFT);

extern vm_offset_t virtual_avail;  // first free kernel virtual address after bootstrap
extern vm_offset_t virtual_end;    // end of kernel virtual address space
extern vm_offset_t kernel_vm_end;  // end of the kernel virtual range that has page tables

void pmap_bootstrap(vm_paddr_t firstaddr, vm_paddr_t loadaddr);
void pmap_kenter(vm_offset_t va, vm_paddr_t pa);
void pmap_kremove(vm_offset_t va);
vm_paddr_t pmap_kextract(vm_offset_t va);
void pmap_growkernel(vm_offset_t addr);  // page tables for kernel addresses below addr

// Boot-time windows reserved by pmap_bootstrap.
inline constexpr u_int MEMTEST_WINDOW_PAGES = 1024;
extern vm_offset_t CADDR1;          // one scratch page
extern vm_offset_t memtest_window;  // MEMTEST_WINDOW_PAGES pages for the memory test
// Stores a kernel page-table entry with explicit bits and no TLB flush; the caller flushes.
void pmap_kenter_nf(vm_offset_t va, vm_paddr_t pa, uint32_t bits);

}  // namespace rk
