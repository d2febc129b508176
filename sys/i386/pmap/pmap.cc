// Kernel page tables: bootstrap of the kernel pmap and its windows, kernel-only mappings,
// lookups and growth. The recursive slot shows the current page tables at PTmap, so kernel
// mappings are plain stores. Callers that share tables with interrupt code run at splvm.
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/intr/spl.h"
#include "i386/pmap/pmap.h"
#include "i386/pmap/pmap_pv.h"
#include "kern/systm.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"

namespace rk {

vm_offset_t kmem_alloc_pageable(vm_map* map, vm_size_t size);  // kernel space, no memory behind it

pmap kernel_pmap_store;
pmap_t kernel_pmap = &kernel_pmap_store;
vm_offset_t virtual_avail, virtual_end, kernel_vm_end;
int nkpt;
uint32_t pgeflag, pseflag, pdir4mb;
vm_offset_t CADDR1, CADDR2, crashdumpmap, ptvmmap, PADDR1, memtest_window;
uint32_t *CMAP1, *CMAP2, *pt_crashdumpmap, *ptmmap, *msgbufmap, *PMAP1;

namespace {

inline uint32_t* ptd() { return reinterpret_cast<uint32_t*>(PTD_VA); }
inline uint32_t* vtopte(vm_offset_t va) { return reinterpret_cast<uint32_t*>(PTmap) + (va >> PAGE_SHIFT); }

// The entry of a kernel page; inside a 4 MB page there is none, and PTmap would show the
// 4 MB page's own memory there instead.
uint32_t* kernel_pte(vm_offset_t va) {
    if (ptd()[va >> PDRSHIFT] & PG_PS) panic("pmap: kernel page 0x%x lies in a 4 MB page", va);
    return vtopte(va);
}
inline uint32_t pdir_pde(const uint32_t* pdir, vm_offset_t va) { return pdir[va >> PDRSHIFT]; }

// Reserves `pages` of kernel space at virtual_avail and returns it with its first entry.
vm_offset_t reserve(int pages, uint32_t** pte) {
    vm_offset_t va = virtual_avail;
    if (pte != nullptr) *pte = vtopte(va);
    virtual_avail += pages * PAGE_SIZE;
    return va;
}

// Flushes global entries as well: the boot identity map was global.
void invltlb_global() {
    uint32_t cr4 = rcr4();
    if (cr4 & CR4_PGE) {
        load_cr4(cr4 & ~CR4_PGE);
        load_cr4(cr4);
    } else {
        invltlb();
    }
}

inline void invlpg_class(vm_offset_t va) {
    if (cpu == CPU_386) invltlb();
    else invlpg(va);
}

}  // namespace

vm_offset_t pmap_kmem_choose(vm_offset_t addr) {
    if (cpu_feature & CPUID_PSE) return (addr + NBPDR - 1) & ~(NBPDR - 1);
    return addr;
}

void pmap_bootstrap(vm_paddr_t firstaddr, vm_paddr_t) {
    avail_start = firstaddr;
    virtual_avail = pmap_kmem_choose(KERNBASE + firstaddr);
    virtual_end = VM_MAX_KERNEL_ADDRESS;

    kernel_pmap->pm_pdir = reinterpret_cast<uint32_t*>(KERNBASE + IdlePTD);
    kernel_pmap->pm_count = 1;
    kernel_pmap->pm_active = ~0u;
    kernel_pmap->pm_pvlist_first = kernel_pmap->pm_pvlist_last = nullptr;
    nkpt = NKPT;

    CADDR1 = reserve(1, &CMAP1);
    CADDR2 = reserve(1, &CMAP2);
    crashdumpmap = reserve(CRASHDUMP_PAGES, &pt_crashdumpmap);
    ptvmmap = reserve(1, &ptmmap);
    msgbufp_va = reserve(MSGBUF_PAGES, &msgbufmap);
    PADDR1 = reserve(1, &PMAP1);
    if (virtual_avail != pmap_kmem_choose(KERNBASE + firstaddr) + PMAP_BOOTSTRAP_PAGES * PAGE_SIZE)
        panic("pmap_bootstrap: the windows and PMAP_BOOTSTRAP_PAGES disagree");
    *CMAP1 = *CMAP2 = 0;
    memtest_window = virtual_avail;  // used before anything else allocates kernel space

    // The boot entry's identity map of the low memory goes: a kernel access to a low user
    // address must fault, not read physical memory.
    for (uint32_t i = 0; i < NKPT; i++) ptd()[i] = 0;

    pgeflag = (cpu_feature & CPUID_PGE) ? PG_G : 0;
    if (cpu_feature & CPUID_PSE) {
        pseflag = PG_PS;
        pdir4mb = (*vtopte(KERNBASE) & PG_PS_FRAME) | PG_RW | PG_V | PG_PS | pgeflag;
        load_cr4(rcr4() | CR4_PSE);
        ptd()[KPTDI] = pdir4mb;
        kernel_pmap->pm_pdir[KPTDI] = pdir4mb;
    }
    invltlb_global();
}

// The TLB holds entries of the loaded directory only, whichever process runs: a kernel
// process keeps the one it found.
void pmap_invalidate_page(pmap_t pm, vm_offset_t va) {
    if (pmap_is_current(pm)) invlpg_class(va);
}

// Kernel entries are global, which a reload of the directory base leaves in the TLB.
void pmap_invalidate_all(pmap_t pm) {
    if (pm == kernel_pmap && pgeflag != 0) invltlb_global();
    else if (pmap_is_current(pm)) invltlb();
}

void pmap_invalidate_range(pmap_t pm, vm_offset_t sva, vm_offset_t eva) {
    if (eva - sva > PMAP_INVLPG_MAX * PAGE_SIZE || cpu == CPU_386) return pmap_invalidate_all(pm);
    if (!pmap_is_current(pm)) return;
    for (vm_offset_t va = sva; va < eva; va += PAGE_SIZE) invlpg_class(va);
}

void pmap_invalidate_ptwindow(pmap_t pm, uint32_t slot) {
    if (pmap_is_current(pm)) pmap_invalidate_page(pm, PTmap + slot * PAGE_SIZE);
    else if ((pm->pm_pdir[PTDPTDI] & PG_FRAME) == (*reinterpret_cast<uint32_t*>(APTDpde) & PG_FRAME))
        invlpg_class(APTmap + slot * PAGE_SIZE);
}

void pmap_kenter(vm_offset_t va, vm_paddr_t pa) {
    uint32_t* pte = kernel_pte(va);
    uint32_t old = *pte;
    *pte = (pa & PG_FRAME) | PG_RW | PG_V | pgeflag;
    if (old & PG_V) invlpg_class(va);
}

void pmap_kenter_nf(vm_offset_t va, vm_paddr_t pa, uint32_t bits) { *kernel_pte(va) = (pa & PG_FRAME) | bits; }

void pmap_kenter_bits(vm_offset_t va, vm_paddr_t pa, uint32_t bits) {
    pmap_kenter_nf(va, pa, bits);
    invlpg_class(va);
}

void pmap_kremove(vm_offset_t va) {
    *kernel_pte(va) = 0;
    invlpg_class(va);
}

vm_paddr_t pmap_kextract(vm_offset_t va) {
    uint32_t pde = ptd()[va >> PDRSHIFT];
    if ((pde & PG_V) == 0) return 0;
    if (pde & PG_PS) return (pde & PG_PS_FRAME) | (va & (NBPDR - 1));
    uint32_t pte = *vtopte(va);
    if ((pte & PG_V) == 0) return 0;
    return (pte & PG_FRAME) | (va & PAGE_MASK);
}

vm_offset_t pmap_map(vm_offset_t virt, vm_paddr_t start, vm_paddr_t stop, int) {
    for (vm_paddr_t pa = start; pa < stop; pa += PAGE_SIZE, virt += PAGE_SIZE) pmap_kenter(virt, pa);
    return virt;
}

vm_offset_t pmap_kenter_temporary(vm_paddr_t pa, int i) {
    pmap_kenter(crashdumpmap + i * PAGE_SIZE, pa);
    invlpg_class(crashdumpmap + i * PAGE_SIZE);
    return crashdumpmap;
}

void* pmap_mapdev(vm_paddr_t pa, vm_size_t size) {
    vm_offset_t offset = pa & PAGE_MASK;
    size = round_page(offset + size);
    vm_offset_t va = kmem_alloc_pageable(kernel_map, size);
    if (va == 0) panic("pmap_mapdev: Couldn't alloc kernel virtual memory");
    pa = trunc_page(pa);
    for (vm_size_t off = 0; off < size; off += PAGE_SIZE) *vtopte(va + off) = (pa + off) | PG_RW | PG_V | pgeflag;
    invltlb();
    return reinterpret_cast<void*>(va + offset);
}

// The kernel map's removal of a range with no object frees no frame, but its pmap_remove
// stops at the kernel pmap's resident count, which pmap_mapdev's entries are not part of:
// they are cleared here, or a later user of the range would reach the device.
void pmap_unmapdev(vm_offset_t va, vm_size_t size) {
    vm_offset_t base = trunc_page(va);
    vm_size_t len = round_page(va + size) - base;
    for (vm_size_t off = 0; off < len; off += PAGE_SIZE) pmap_kremove(base + off);
    kmem_free(kernel_map, base, len);
}

// The page tables of pm: the recursive window when it is current (or the kernel's), else
// the alternate slot, switched only when it shows another directory.
static uint32_t* get_ptbase(pmap_t pm) {
    uint32_t frame = pm->pm_pdir[PTDPTDI] & PG_FRAME;
    if (pm == kernel_pmap || frame == 0 || frame == (*reinterpret_cast<uint32_t*>(PTDpde) & PG_FRAME))
        return reinterpret_cast<uint32_t*>(PTmap);
    auto* apde = reinterpret_cast<uint32_t*>(APTDpde);
    if ((*apde & PG_FRAME) != frame) {
        *apde = frame | PG_RW | PG_V;
        invltlb();
    }
    return reinterpret_cast<uint32_t*>(APTmap);
}

bool pmap_is_current(pmap_t pm) {
    return pm == kernel_pmap ||
           (pm->pm_pdir[PTDPTDI] & PG_FRAME) == (*reinterpret_cast<uint32_t*>(PTDpde) & PG_FRAME);
}

// A foreign pmap's page table is seen through PADDR1, remapped only when it changes.
uint32_t* pmap_pte_quick(pmap_t pm, vm_offset_t va) {
    uint32_t pde = pm->pm_pdir[va >> PDRSHIFT];
    if ((pde & PG_V) == 0) return nullptr;
    if (pde & PG_PS) return &pm->pm_pdir[va >> PDRSHIFT];
    uint32_t frame = pm->pm_pdir[PTDPTDI] & PG_FRAME;
    if (pm == kernel_pmap || frame == 0 || frame == (*reinterpret_cast<uint32_t*>(PTDpde) & PG_FRAME))
        return vtopte(va);
    if ((*PMAP1 & PG_FRAME) != (pde & PG_FRAME)) {
        *PMAP1 = (pde & PG_FRAME) | PG_RW | PG_V;
        invlpg_class(PADDR1);
    }
    return reinterpret_cast<uint32_t*>(PADDR1) + ((va >> PAGE_SHIFT) & (NPTEPG - 1));
}

uint32_t* pmap_pte(pmap_t pm, vm_offset_t va) {
    if (pm == nullptr || pm->pm_pdir == nullptr) return nullptr;
    uint32_t* pde = &pm->pm_pdir[va >> PDRSHIFT];
    if ((*pde & PG_V) == 0) return nullptr;
    if (*pde & PG_PS) return pde;
    return get_ptbase(pm) + (va >> PAGE_SHIFT);
}

vm_paddr_t pmap_extract(pmap_t pm, vm_offset_t va) {
    if (pm == nullptr || pm->pm_pdir == nullptr) return 0;
    uint32_t pde = pdir_pde(pm->pm_pdir, va);
    if ((pde & PG_V) == 0) return 0;
    if (pde & PG_PS) return (pde & PG_PS_FRAME) | (va & (NBPDR - 1));
    uint32_t pte = get_ptbase(pm)[va >> PAGE_SHIFT];
    return (pte & PG_FRAME) | (va & PAGE_MASK);
}

void pmap_zero_page_area(vm_paddr_t pa, int off, int size) {
    if (*CMAP2 != 0) panic("pmap_zero_page: CMAP2 busy");
    *CMAP2 = (pa & PG_FRAME) | PDE_KERNEL_PT;
    invlpg_class(CADDR2);
    if (cpu_class == CPUCLASS_686 && off == 0 && size == static_cast<int>(PAGE_SIZE))
        i686_pagezero(reinterpret_cast<void*>(CADDR2));
    else
        bzero(reinterpret_cast<char*>(CADDR2) + off, size);
    *CMAP2 = 0;
    invlpg_class(CADDR2);
}

void pmap_zero_page(vm_paddr_t pa) { pmap_zero_page_area(pa, 0, PAGE_SIZE); }

void pmap_copy_page(vm_paddr_t src, vm_paddr_t dst) {
    if (*CMAP1 != 0 || *CMAP2 != 0) panic("pmap_copy_page: CMAP busy");
    *CMAP1 = (src & PG_FRAME) | PG_A | PG_V;
    *CMAP2 = (dst & PG_FRAME) | PDE_KERNEL_PT;
    invlpg_class(CADDR1);
    invlpg_class(CADDR2);
    memcpy(reinterpret_cast<void*>(CADDR2), reinterpret_cast<void*>(CADDR1), PAGE_SIZE);
    *CMAP1 = *CMAP2 = 0;
    invlpg_class(CADDR1);
    invlpg_class(CADDR2);
}

// Kernel page tables only grow; a new slot reaches the kernel and every user directory.
void pmap_growkernel(vm_offset_t addr) {
    SplGuard s(splhigh);
    if (kernel_vm_end == 0) {
        kernel_vm_end = KERNBASE;
        nkpt = 0;
        while (ptd()[kernel_vm_end >> PDRSHIFT] & PG_V) {
            kernel_vm_end += NBPDR;
            nkpt++;
        }
    }
    vm_offset_t target = (addr + NBPDR) & ~(NBPDR - 1);
    if (target == 0 || target > VM_MAX_KERNEL_ADDRESS) target = VM_MAX_KERNEL_ADDRESS;
    while (kernel_vm_end < target) {
        uint32_t slot = kernel_vm_end >> PDRSHIFT;
        if ((ptd()[slot] & PG_V) == 0) {
            vm_page* nkpg = vm_page_alloc(kptobj, nkpt, VM_ALLOC_SYSTEM);
            if (nkpg == nullptr) panic("pmap_growkernel: no memory to grow kernel");
            nkpt++;
            vm_page_wire(nkpg);
            vm_paddr_t pa = nkpg->phys_addr;
            pmap_zero_page(pa);
            ptd()[slot] = pa | PDE_KERNEL_PT;
            kernel_pmap->pm_pdir[slot] = pa | PDE_KERNEL_PT;
            pmap_grow_user_directories(slot, pa | PDE_KERNEL_PT);
        }
        kernel_vm_end = (kernel_vm_end + NBPDR) & ~(NBPDR - 1);
    }
}

}  // namespace rk
