// Kernel page tables after the bootstrap: the recursive slot shows every page table at
// PTmap and the directory at PTD, so kernel mappings are plain stores.
#include "i386/pmap.h"
#include "i386/cpufunc.h"
#include "i386/md_var.h"
#include "kern/systm.h"
#include "vm/vm_page.h"

namespace rk {

constexpr vm_offset_t VM_MAX_KERNEL_ADDRESS = 0xffc00000;

vm_offset_t virtual_avail, virtual_end, kernel_vm_end;
vm_offset_t CADDR1;
vm_offset_t memtest_window;
static uint32_t pgeflag;

static inline volatile uint32_t* vtopte(vm_offset_t va) {
    return reinterpret_cast<volatile uint32_t*>(PTmap) + (va >> PAGE_SHIFT);
}

static vm_offset_t reserve(u_int pages) {
    vm_offset_t va = virtual_avail;
    virtual_avail += pages * PAGE_SIZE;
    return va;
}

void pmap_bootstrap(vm_paddr_t firstaddr, vm_paddr_t) {
    avail_start = firstaddr;
    virtual_avail = KERNBASE + firstaddr;
    virtual_end = VM_MAX_KERNEL_ADDRESS;
    kernel_vm_end = KERNBASE + NKPT * NBPDR;
    pgeflag = (cpu_feature & 0x2000) ? PG_G : 0;
    CADDR1 = reserve(1);
    memtest_window = reserve(MEMTEST_WINDOW_PAGES);
    msgbufp_va = reserve(8);
    invltlb();
}

void pmap_kenter(vm_offset_t va, vm_paddr_t pa) {
    *vtopte(va) = (pa & PG_FRAME) | PG_V | PG_RW | pgeflag;
    invlpg(va);
}

// A mapping with explicit bits (the memory test maps uncached).
void pmap_kenter_bits(vm_offset_t va, vm_paddr_t pa, uint32_t bits) {
    *vtopte(va) = (pa & PG_FRAME) | bits;
    invlpg(va);
}

void pmap_kenter_nf(vm_offset_t va, vm_paddr_t pa, uint32_t bits) { *vtopte(va) = (pa & PG_FRAME) | bits; }

void pmap_kremove(vm_offset_t va) {
    *vtopte(va) = 0;
    invlpg(va);
}

vm_paddr_t pmap_kextract(vm_offset_t va) {
    auto* pde = reinterpret_cast<volatile uint32_t*>(PTD_VA) + (va >> PDRSHIFT);
    if ((*pde & PG_V) == 0) return 0;
    return (*vtopte(va) & PG_FRAME) | (va & PAGE_MASK);
}

void pmap_growkernel(vm_offset_t addr) {
    addr = (addr + NBPDR - 1) & ~(NBPDR - 1);
    while (kernel_vm_end < addr && kernel_vm_end < VM_MAX_KERNEL_ADDRESS) {
        auto* pde = reinterpret_cast<volatile uint32_t*>(PTD_VA) + (kernel_vm_end >> PDRSHIFT);
        if ((*pde & PG_V) == 0) {
            vm_paddr_t pa = vm_page_alloc_phys();
            if (pa == 0) panic("pmap_growkernel: no memory to grow kernel");
            *pde = pa | PG_V | PG_RW;
            invltlb();
            memset(const_cast<uint32_t*>(vtopte(kernel_vm_end)), 0, PAGE_SIZE);
        }
        kernel_vm_end += NBPDR;
    }
}

}  // namespace rk
