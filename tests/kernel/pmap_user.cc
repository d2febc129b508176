// User address spaces in the running kernel: two pmaps with their own directories, pages
// entered into a foreign pmap (through PADDR1) and into the loaded one, written by the
// processor, copied at "fork", checked against the PV invariants, grown and released.
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/pmap/pmap_pv.h"
#include "ktest.h"
#include "tests/host/support/test_pages.h"
#include "vm/page/vm_page.h"

namespace rk {

KSCENARIO(pmap_user, STARTUP_CPU) {
    constexpr int kPages = 8;
    constexpr vm_offset_t kBase = 0x10000000 - 2 * PAGE_SIZE;  // two slots
    static vm_page pages[kPages];
    for (auto& m : pages) {
        m = {};
        m.phys_addr = vm_page_alloc_phys();
    }
    test_pages_register(pages, kPages);
    static pmap parent, child;
    pmap_pinit(&parent);
    pmap_pinit2(&parent);
    pmap_pinit(&child);
    pmap_pinit2(&child);
    KCHECK_EQ(parent.pm_pdir[KPTDI] & ~(PG_A | PG_M), kernel_pmap->pm_pdir[KPTDI] & ~(PG_A | PG_M),
              "a new directory has the kernel's slots");

    for (int i = 0; i < kPages; i++) pmap_enter(&parent, kBase + i * PAGE_SIZE, &pages[i], VM_PROT_ALL, i == 0);
    KCHECK_EQ(parent.pm_stats.resident_count, kPages + 2, "the pages and two page tables are resident");
    KCHECK_EQ(pmap_extract(&parent, kBase + 3 * PAGE_SIZE + 5), pages[3].phys_addr + 5,
              "pmap_extract of a foreign pmap goes through the alternate slot");

    pmap_activate(&parent);
    for (int i = 0; i < kPages; i += 2) *reinterpret_cast<volatile uint32_t*>(kBase + i * PAGE_SIZE) = i;
    pmap_copy(&child, &parent, kBase, kPages * PAGE_SIZE, kBase);
    const pmap_t pms[] = {&parent, &child};
    const char* err = pmap_pv_check(pms, 2, pages, kPages, 0, VM_MAXUSER_ADDRESS);
    if (err != nullptr) printf("%s\n", err);
    KCHECK(err == nullptr, "PV lists and both pmaps' page tables agree");
    KCHECK(pmap_is_modified(&pages[2]) && !pmap_is_modified(&pages[1]), "the processor's writes are seen as modified");
    KCHECK_EQ(pages[5].md.pv_list_count, 2, "parent and child map the page");
    // Many more entries than fork takes from the zone at a time, across the slot boundary.
    constexpr int kMore = 300;
    for (int i = 0; i < kMore; i++)
        pmap_enter(&parent, kBase + (kPages + i) * PAGE_SIZE, &pages[i % kPages], VM_PROT_READ, false);
    int before = pv_entry_count;
    pmap_copy(&child, &parent, kBase, (kPages + kMore) * PAGE_SIZE, kBase);
    KCHECK_EQ(pv_entry_count, before + kMore, "every new entry is copied, none twice");
    KCHECK_EQ(child.pm_stats.resident_count, kPages + kMore + 2, "the child's pages and two page tables");
    err = pmap_pv_check(pms, 2, pages, kPages, 0, VM_MAXUSER_ADDRESS);
    if (err != nullptr) printf("%s\n", err);
    KCHECK(err == nullptr, "PV lists and page tables agree after the large copy");

    vm_offset_t grown = kernel_vm_end;
    pmap_growkernel(grown + 1);
    uint32_t slot = grown >> PDRSHIFT;
    KCHECK(parent.pm_pdir[slot] != 0 && parent.pm_pdir[slot] == child.pm_pdir[slot] &&
               child.pm_pdir[slot] == kernel_pmap->pm_pdir[slot],
           "kernel growth reaches every address space");
    pmap_deactivate(&parent);

    pmap_page_protect(&pages[5], VM_PROT_NONE);
    KCHECK_EQ(pages[5].md.pv_list_count, 0, "removing every mapping of a page across pmaps");
    pmap_remove(&parent, 0, VM_MAXUSER_ADDRESS);
    pmap_remove(&child, 0, VM_MAXUSER_ADDRESS);
    KCHECK_EQ(pv_entry_count, 0, "no PV entry is left");
    KCHECK(parent.pm_stats.resident_count == 0 && child.pm_stats.resident_count == 0,
           "page tables went with their last mappings");
    KCHECK(pages[2].dirty != 0, "a removed mapping's modified bit reached its page");
    pmap_release(&child);
    pmap_release(&parent);
    KCHECK_EQ(pmap_kextract(reinterpret_cast<vm_offset_t>(parent.pm_pdir)), 0, "the directory is unmapped");
    vm_page* arr[] = {&pages[3], &pages[1]};
    pmap_qenter(crashdumpmap, arr, 2);
    KCHECK(pmap_kextract(crashdumpmap) == pages[3].phys_addr &&
               pmap_kextract(crashdumpmap + PAGE_SIZE) == pages[1].phys_addr,
           "pmap_qenter maps the array in order");
    pmap_qremove(crashdumpmap, 2);
    KCHECK(pmap_kextract(crashdumpmap) == 0 && pmap_kextract(crashdumpmap + PAGE_SIZE) == 0, "pmap_qremove unmaps");
    static pmap proc0;
    pmap_pinit0(&proc0);
    KCHECK_EQ(proc0.pm_pdir[PTDPTDI] & PG_FRAME, IdlePTD, "process 0's pmap shows the kernel directory");
    test_pages_unregister(pages);
    for (auto& m : pages) vm_page_free_phys(m.phys_addr);
}

}  // namespace rk
