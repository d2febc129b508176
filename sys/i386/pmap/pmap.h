// Physical map: the address-space layout, the pmap record and the kernel's page tables.
#pragma once

#include "i386/pmap/pmap_const.h"
#include "kern/types.h"

namespace rk {

// The recursive slot shows every page table of the current address space at PTmap and the
// directory at PTD_VA; the alternate slot shows another pmap's at APTmap and APTD.
inline constexpr vm_offset_t PTmap = PTDPTDI << PDRSHIFT;                        // 0xbfc00000
inline constexpr vm_offset_t PTD_VA = PTmap + (PTDPTDI << PAGE_SHIFT);             // 0xbfeff000
inline constexpr vm_offset_t PTDpde = PTD_VA + PTDPTDI * 4;                        // 0xbfeffbfc
inline constexpr uint32_t APTDPTDI = 0x3ff;
inline constexpr vm_offset_t APTmap = APTDPTDI << PDRSHIFT;                        // 0xffc00000
inline constexpr vm_offset_t APTD = APTmap + (APTDPTDI << PAGE_SHIFT);             // 0xfffff000
inline constexpr vm_offset_t APTDpde = PTD_VA + APTDPTDI * 4;                      // 0xbfeffffc
inline constexpr vm_offset_t VM_MAXUSER_ADDRESS = PTmap;
inline constexpr vm_offset_t VM_MAX_KERNEL_ADDRESS = APTmap;
inline constexpr uint32_t NPDEPG = 1024, NPTEPG = 1024;
inline constexpr uint32_t NKPDE = APTDPTDI - KPTDI;  // kernel slots that growth can fill

// Entry values of directory slots this map writes.
inline constexpr uint32_t PDE_USER_PT = PG_V | PG_RW | PG_U | PG_A | PG_M;  // 0x67
inline constexpr uint32_t PDE_KERNEL_PT = PG_V | PG_RW | PG_A | PG_M;       // 0x63

struct vm_object;
struct vm_page;
struct pv_entry;

struct pmap_statistics {
    int32_t resident_count;  // includes page-table pages
    int32_t wired_count;
};

struct pmap {
    uint32_t* pm_pdir;       // kernel address of the directory
    vm_object* pm_pteobj;    // page-table pages by slot, the directory at 767; none for the kernel
    pv_entry* pm_pvlist_first;  // PV entries of this pmap in insertion order
    pv_entry* pm_pvlist_last;
    int32_t pm_count;
    uint32_t pm_active;      // bit 0 while loaded; all ones for the kernel pmap
    pmap_statistics pm_stats;
    vm_page* pm_ptphint;
};
using pmap_t = pmap*;

extern pmap kernel_pmap_store;
extern pmap_t kernel_pmap;

extern vm_offset_t virtual_avail;  // first free kernel virtual address after bootstrap
extern vm_offset_t virtual_end;    // end of kernel virtual address space
extern vm_offset_t kernel_vm_end;  // end of the kernel virtual range that has page tables
extern int nkpt;
extern uint32_t pgeflag, pseflag, pdir4mb;

// Kernel windows reserved by pmap_bootstrap, each with the address of its entry.
extern vm_offset_t CADDR1, CADDR2, crashdumpmap, ptvmmap, PADDR1;
extern uint32_t *CMAP1, *CMAP2, *pt_crashdumpmap, *ptmmap, *msgbufmap, *PMAP1;
inline constexpr int CRASHDUMP_PAGES = 16;
inline constexpr uint32_t MSGBUF_SIZE = 0x8000;  // the message buffer at the top of memory
inline constexpr int MSGBUF_PAGES = MSGBUF_SIZE / PAGE_SIZE;
// All the windows above, in pages: what pmap_bootstrap takes from the kernel addresses that
// the bootstrap page tables map (the loader leaves room for them).
inline constexpr int PMAP_BOOTSTRAP_PAGES = 4 + CRASHDUMP_PAGES + MSGBUF_PAGES;

void pmap_bootstrap(vm_paddr_t firstaddr, vm_paddr_t loadaddr);
vm_offset_t pmap_kmem_choose(vm_offset_t addr);
void pmap_kenter(vm_offset_t va, vm_paddr_t pa);
void pmap_kremove(vm_offset_t va);
vm_paddr_t pmap_kextract(vm_offset_t va);
vm_offset_t pmap_map(vm_offset_t virt, vm_paddr_t start, vm_paddr_t end, int prot);
vm_offset_t pmap_kenter_temporary(vm_paddr_t pa, int i);
// Device memory [pa, pa + size) mapped into fresh kernel space, caching left on.
void* pmap_mapdev(vm_paddr_t pa, vm_size_t size);
void pmap_unmapdev(vm_offset_t va, vm_size_t size);
vm_paddr_t pmap_extract(pmap_t pmap, vm_offset_t va);
uint32_t* pmap_pte(pmap_t pmap, vm_offset_t va);
uint32_t* pmap_pte_quick(pmap_t pmap, vm_offset_t va);  // without touching the alternate slot
bool pmap_is_current(pmap_t pmap);  // its directory is the one loaded
void pmap_zero_page(vm_paddr_t pa);
void pmap_zero_page_area(vm_paddr_t pa, int off, int size);
void pmap_copy_page(vm_paddr_t src, vm_paddr_t dst);
void pmap_growkernel(vm_offset_t addr);  // page tables for kernel addresses below addr
inline vm_paddr_t pmap_phys_address(uint32_t ppn) { return ppn * PAGE_SIZE; }

// TLB invalidation as the processor class allows (a 386 reloads the whole TLB).
void pmap_invalidate_page(pmap_t pmap, vm_offset_t va);
void pmap_invalidate_all(pmap_t pmap);
// Up to this many pages a range is invalidated page by page: a whole flush costs every entry
// a miss afterwards (the emulator also resizes its TLB then, by what was used since the last).
inline constexpr vm_size_t PMAP_INVLPG_MAX = 32;
void pmap_invalidate_range(pmap_t pmap, vm_offset_t sva, vm_offset_t eva);
// A page table of pmap is leaving its slot: its window in PTmap (pmap loaded and active) or in
// APTmap (pmap in the alternate slot) must not outlive it.
void pmap_invalidate_ptwindow(pmap_t pmap, uint32_t slot);

// Boot-time: the memory test maps its pages a window at a time just above virtual_avail.
inline constexpr u_int MEMTEST_WINDOW_PAGES = 1024;
extern vm_offset_t memtest_window;
// Stores a kernel page-table entry with explicit bits and no TLB flush; the caller flushes.
void pmap_kenter_nf(vm_offset_t va, vm_paddr_t pa, uint32_t bits);
// The same with the page's TLB entry flushed (a read-only kernel page, an uncached one).
void pmap_kenter_bits(vm_offset_t va, vm_paddr_t pa, uint32_t bits);

}  // namespace rk
