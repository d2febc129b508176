// getmemsize: the kernel's side of memory sizing. Asks the BIOS through vm86, applies the
// tunables, bootstraps the physical map and tests the pages. Runs once from init386.
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/mem/memsize.h"
#include "i386/pmap/pmap.h"
#include "kern/kernel.h"
#include "kern/start/kern_environment.h"
#include "kern/systm.h"
#include "vm/page/vm_page.h"

namespace rk {


namespace {

constexpr int SMAP_BUF_PAGE = 1;  // physical page 1 holds the BIOS's E820 record

const bios_calls kernel_bios = {vm86_intcall, vm86_datacall, rtcin};

// The EBDA and whatever else lies between base memory and the ISA hole: writable for the
// kernel and for BIOS calls.
void map_below_isa_hole(u_int basemem) {
    auto* vm86pt = reinterpret_cast<uint32_t*>(vm86paddr);
    for (vm_paddr_t pa = trunc_page(basemem * 1024); pa < ISA_HOLE_START; pa += PAGE_SIZE) {
        pmap_kenter(KERNBASE + pa, pa);
        vm86pt[pa >> PAGE_SHIFT] = pa | PG_V | PG_RW | PG_U;
    }
}

// The pages under test are mapped uncached a window at a time: one TLB flush per window
// instead of one per page keeps the test cheap under emulation as memory grows.
vm_paddr_t window_pa = 1;  // physical start of the mapped window; 1 = none

vm_offset_t window_map(vm_paddr_t pa) {
    constexpr vm_paddr_t span = MEMTEST_WINDOW_PAGES * PAGE_SIZE;
    vm_paddr_t base = pa - pa % span;
    if (base != window_pa) {
        for (u_int i = 0; i < MEMTEST_WINDOW_PAGES; i++)
            pmap_kenter_nf(memtest_window + i * PAGE_SIZE, base + i * PAGE_SIZE, PG_V | PG_RW | PG_NC_PWT | PG_NC_PCD);
        invltlb();
        window_pa = base;
    }
    return memtest_window + (pa - base);
}

void window_unmap() {
    for (u_int i = 0; i < MEMTEST_WINDOW_PAGES; i++) pmap_kenter_nf(memtest_window + i * PAGE_SIZE, 0, 0);
    invltlb();
    window_pa = 1;
}

// One page, uncached: its first word must hold each pattern.
bool page_test(vm_paddr_t pa) {
    static constexpr uint32_t patterns[] = {0xaaaaaaaau, 0x55555555u, 0xffffffffu, 0u};
    auto* ptr = reinterpret_cast<volatile uint32_t*>(window_map(pa));
    uint32_t saved = *ptr;
    bool ok = true;
    for (uint32_t pat : patterns) {
        *ptr = pat;
        if (*ptr != pat) ok = false;
    }
    *ptr = saved;
    return ok;
}

void panic_on_nmi_tunable() {
    if (char* cp = getenv("machdep.panic_on_nmi")) {
        char* ep;
        long v = strtol(cp, &ep, 0);
        if (ep != cp && *ep == '\0') panic_on_nmi = static_cast<int>(v);
    }
}

}  // namespace

void getmemsize(uint32_t first) {
    bool verbose = (boothowto & RB_VERBOSE) != 0;
    bios_memmap map = {};
    u_int basemem = bios_basemem(kernel_bios);
    map_below_isa_hole(basemem);

    vm_offset_t smap_buf = KERNBASE + SMAP_BUF_PAGE * PAGE_SIZE;
    pmap_kenter(smap_buf, SMAP_BUF_PAGE * PAGE_SIZE);
    bios_smap_read(kernel_bios, smap_buf, SMAP_BUF_PAGE, &map, verbose);
    if (map.physmap[1] == 0) bios_extmem_fallback(kernel_bios, basemem, &map);

    panic_on_nmi_tunable();
    physmem_limit(getenv("hw.physmem"), first, &map, &Maxmem, verbose);

    pmap_bootstrap(first, 0);

    memtest_result r;
    memtest_ranges(map, Maxmem, first, page_test, &r);
    window_unmap();
    memcpy(phys_avail, r.phys_avail, sizeof phys_avail);
    physmem = r.physmem;
    Maxmem = r.maxmem;
    avail_end = r.avail_end;
}

}  // namespace rk
