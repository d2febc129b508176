// The kernel's page tables after boot: no identity map below the kernel, the recursive slot,
// the windows, kernel mappings, 4 MB pages and growth. Run with and without 4 MB and global pages.
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/pmap/pmap.h"
#include "i386/pmap/pmap_pv.h"
#include "ktest.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"

namespace rk {

static uint32_t* pde_at(vm_offset_t va) { return reinterpret_cast<uint32_t*>(PTD_VA) + (va >> PDRSHIFT); }

static void check_layout() {
    bool clear = true;
    for (uint32_t i = 0; i < NKPT; i++) clear = clear && *pde_at(i * NBPDR) == 0;
    KCHECK(clear, "every boot identity slot below the kernel is empty");
    KCHECK_EQ(pmap_kextract(0x1000), 0, "a low user address maps nothing");
    KCHECK_EQ(*pde_at(PTmap) & PG_FRAME, IdlePTD, "slot 767 holds the directory itself");
    KCHECK_EQ(*reinterpret_cast<uint32_t*>(PTDpde) & PG_FRAME, IdlePTD, "PTDpde is slot 767");
    KCHECK_EQ(kernel_pmap->pm_pdir, reinterpret_cast<uint32_t*>(KERNBASE + IdlePTD), "the kernel pmap's directory");
    KCHECK_EQ(pmap_kextract(reinterpret_cast<vm_offset_t>(kernel_pmap->pm_pdir)), IdlePTD,
              "the directory page is mapped at its kernel address");

    KCHECK_EQ(CADDR2, CADDR1 + PAGE_SIZE, "CADDR2 follows CADDR1");
    KCHECK_EQ(crashdumpmap, CADDR2 + PAGE_SIZE, "the crash-dump window follows");
    KCHECK_EQ(ptvmmap, crashdumpmap + CRASHDUMP_PAGES * PAGE_SIZE, "ptvmmap follows");
    KCHECK_EQ(msgbufp_va, ptvmmap + PAGE_SIZE, "the message buffer follows");
    KCHECK_EQ(PADDR1, msgbufp_va + MSGBUF_PAGES * PAGE_SIZE, "PADDR1 follows: 28 window pages");
    KCHECK_EQ(reinterpret_cast<vm_offset_t>(CMAP2), PTmap + (CADDR2 >> PAGE_SHIFT) * 4, "CMAP2 is CADDR2's entry");
    KCHECK_EQ(pmap_kextract(msgbufp_va), avail_end, "the message buffer maps the top of memory");
}

static void check_mappings() {
    vm_paddr_t a = vm_page_alloc_phys(), b = vm_page_alloc_phys();
    vm_offset_t va = crashdumpmap;
    pmap_kenter(va, a);
    KCHECK_EQ(pmap_kextract(va + 12), a + 12, "pmap_kenter maps the page");
    KCHECK_EQ(pmap_extract(kernel_pmap, va + 12), a + 12, "pmap_extract agrees");
    KCHECK_EQ(*pmap_pte(kernel_pmap, va) & PG_FRAME, a, "pmap_pte finds the entry");
    KCHECK_EQ(*pmap_pte(kernel_pmap, va) & PG_G, pgeflag, "kernel pages are global when the CPU can");
    memset(reinterpret_cast<void*>(va), 0x5a, PAGE_SIZE);
    pmap_copy_page(a, b);
    pmap_kenter(va, b);
    auto* p = reinterpret_cast<volatile uint8_t*>(va);
    KCHECK(p[0] == 0x5a && p[PAGE_SIZE - 1] == 0x5a, "pmap_copy_page copies the whole page");
    pmap_zero_page_area(b, 16, 32);
    KCHECK(p[15] == 0x5a && p[16] == 0 && p[47] == 0 && p[48] == 0x5a, "pmap_zero_page_area zeroes its range");
    pmap_zero_page(b);
    KCHECK(p[0] == 0 && p[PAGE_SIZE - 1] == 0, "pmap_zero_page zeroes the page");
    KCHECK(*CMAP1 == 0 && *CMAP2 == 0, "the copy windows are free again");
    vm_offset_t t = pmap_kenter_temporary(a, 3);
    KCHECK(t == crashdumpmap && pmap_kextract(t + 3 * PAGE_SIZE) == a, "pmap_kenter_temporary maps page i");
    pmap_kremove(va);
    pmap_kremove(va + 3 * PAGE_SIZE);
    KCHECK_EQ(pmap_kextract(va), 0, "pmap_kremove unmaps");
    vm_page_free_phys(a);
    vm_page_free_phys(b);
    KCHECK_EQ(pmap_extract(kernel_pmap, 0x400000), 0, "an empty slot extracts to 0");

    // The directory page seen again through a device mapping of its physical address.
    auto* dev = static_cast<uint32_t*>(pmap_mapdev(IdlePTD + 0xbfc, 8));
    KCHECK_EQ(reinterpret_cast<vm_offset_t>(dev) & PAGE_MASK, 0xbfc, "pmap_mapdev keeps the page offset");
    KCHECK(dev[0] == kernel_pmap->pm_pdir[PTDPTDI] && dev[1] == kernel_pmap->pm_pdir[KPTDI],
           "pmap_mapdev shows the physical memory");
    auto dva = reinterpret_cast<vm_offset_t>(dev);
    uint32_t pdpt = kernel_pmap->pm_pdir[PTDPTDI];
    pmap_unmapdev(dva, 8);
    KCHECK_EQ(pmap_kextract(trunc_page(dva)), 0, "pmap_unmapdev clears the entries");
    KCHECK(kernel_pmap->pm_pdir[PTDPTDI] == pdpt, "pmap_unmapdev leaves the device frame alone");
    auto* again = static_cast<uint32_t*>(pmap_mapdev(IdlePTD + 0xbfc, 8));
    KCHECK(trunc_page(reinterpret_cast<vm_offset_t>(again)) == trunc_page(dva) && again[0] == pdpt,
           "the range is given back to the kernel map");
    pmap_unmapdev(reinterpret_cast<vm_offset_t>(again), 8);
    KCHECK_EQ(pmap_extract(nullptr, KERNBASE), 0, "no pmap extracts to 0");
}

static void check_growth() {
    pmap_growkernel(KERNBASE);
    vm_offset_t grown = kernel_vm_end;
    KCHECK(grown >= KERNBASE + NKPT * NBPDR, "the first growth counts the boot page tables");
    int n = nkpt;
    pmap_growkernel(grown - 1);
    KCHECK(kernel_vm_end == grown && nkpt == n, "growing to a covered address changes nothing");
    pmap_growkernel(grown + 5);
    KCHECK_EQ(kernel_vm_end, grown + NBPDR, "growth covers the next 4 MB");
    KCHECK_EQ(nkpt, n + 1, "one page table more");
    vm_page* kpt = vm_page_lookup(kptobj, n);
    KCHECK(kpt != nullptr && kpt->phys_addr == (*pde_at(grown) & PG_FRAME) && kpt->wire_count == 1,
           "it is the wired page nkpt of kptobj");
    KCHECK_EQ(*pde_at(grown) & (PG_V | PG_RW | PG_A | PG_M | PG_U), PDE_KERNEL_PT, "the new slot is a kernel table");
    KCHECK_EQ(pmap_kextract(grown + 5 * PAGE_SIZE), 0, "its entries start empty");
}

KSCENARIO(pmap_kernel, STARTUP_CPU) {
    KCHECK((rcr4() & CR4_PSE) != 0 && pdir4mb != 0, "4 MB pages are on");
    KCHECK_EQ(*pde_at(KERNBASE) & ~(PG_A | PG_M), pdir4mb, "the first 4 MB of kernel space is one 4 MB page");
    KCHECK_EQ(pmap_extract(kernel_pmap, KERNBASE + 0x123456), 0x123456, "pmap_extract through a 4 MB page");
    KCHECK_EQ(pmap_kmem_choose(0xc0401000), 0xc0800000, "kernel space starts on a 4 MB boundary");
    KCHECK_EQ(pgeflag, PG_G, "global pages are on");
    check_layout();
    check_mappings();
    check_growth();
}

KSCENARIO(pmap_kernel_nopse, STARTUP_CPU) {
    KCHECK(pdir4mb == 0 && pgeflag == 0 && (rcr4() & (CR4_PSE | CR4_PGE)) == 0, "no 4 MB or global pages");
    KCHECK_EQ(pmap_kmem_choose(0xc0401000), 0xc0401000, "kernel space starts where the kernel ends");
    KCHECK_EQ(pmap_extract(kernel_pmap, KERNBASE + 0x123456), 0x123456, "pmap_extract through the page table");
    check_layout();
    check_mappings();
    check_growth();
}

}  // namespace rk
