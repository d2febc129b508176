// Page-table pages of user pmaps in the running kernel: pages of the pmap's page-table object,
// gone with their last mapping and with the pmap, with no page lost over many address spaces;
// and a device pre-mapped with 4 MB entries, read through them (only with 4 MB pages).
#include "i386/base/md_var.h"
#include "i386/pmap/pmap_pv.h"
#include "kern/conf/conf.h"
#include "ktest.h"
#include "tests/host/support/test_pages.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm/page/vm_page.h"
#include "vm/vm_pmap.h"

namespace rk {

namespace {

constexpr int kPages = 4;
vm_page pages[kPages];

void take_pages() {
    for (auto& m : pages) {
        m = {};
        m.phys_addr = vm_page_alloc_phys();
    }
    test_pages_register(pages, kPages);
}

void give_pages_back() {
    test_pages_unregister(pages);
    for (auto& m : pages) vm_page_free_phys(m.phys_addr);
}

// One address space's life: mappings in three slots, some entered while it is loaded.
void one_life(pmap_t pm, int cycle) {
    pmap_pinit(pm);
    pmap_pinit2(pm);
    const vm_offset_t at[] = {0x1000, 0x00400000, 0x10000000 + 0x3000, 0x10001000};
    for (int i = 0; i < 2; i++) pmap_enter(pm, at[i], &pages[i], VM_PROT_ALL, false);
    pmap_activate(pm);
    for (int i = 2; i < 4; i++) pmap_enter(pm, at[i], &pages[i], VM_PROT_ALL, i == 3);
    *reinterpret_cast<volatile uint32_t*>(at[2]) = cycle;
    pmap_deactivate(pm);
    if (cycle % 2) pmap_remove(pm, 0, VM_MAXUSER_ADDRESS);
    else for (auto& m : pages) pmap_page_protect(&m, VM_PROT_NONE);
    pmap_release(pm);
}

// The freed page table's frame, taken by someone else as the next zeroed page of its colour.
vm_page* take_freed_table(pmap_t pm, vm_object* hog, uint32_t slot, vm_paddr_t old_table) {
    hog->pg_color = pm->pm_pteobj->pg_color;
    vm_page* taken = vm_page_alloc(hog, slot, VM_ALLOC_ZERO);
    KCHECK(taken != nullptr && taken->phys_addr == old_table, "the freed page table is the next zeroed page");
    return taken;
}

bool table_entry_clear(vm_paddr_t table, vm_offset_t va) {
    auto* k = static_cast<volatile uint32_t*>(pmap_mapdev(table, PAGE_SIZE));
    bool clear = k[(va >> PAGE_SHIFT) & (NPTEPG - 1)] == 0;
    pmap_unmapdev(reinterpret_cast<vm_offset_t>(k), PAGE_SIZE);
    return clear;
}

// A page table freed leaves no stale window in PTmap (its pmap loaded) or APTmap (its pmap in
// the alternate slot): with its frame taken by someone else, the slot's next page table is
// written and read at its own frame.
void check_window_invalidation(pmap_t pm, bool loaded) {
    constexpr vm_offset_t kVa = 0x30000000;
    constexpr uint32_t kSlot = kVa >> PDRSHIFT;
    pmap_pinit(pm);
    pmap_pinit2(pm);
    if (loaded) pmap_activate(pm);
    pmap_enter(pm, kVa, &pages[0], VM_PROT_ALL, false);
    if (loaded) (void)*reinterpret_cast<volatile uint32_t*>(kVa);
    else (void)pmap_extract(pm, kVa);  // through the alternate slot
    vm_paddr_t old_table = pm->pm_pdir[kSlot] & PG_FRAME;
    pmap_page_protect(&pages[0], VM_PROT_NONE);  // invalidates that page only
    vm_object* hog = vm_object_allocate(OBJT_DEFAULT, PTDPTDI + 1);
    vm_page* taken = take_freed_table(pm, hog, kSlot, old_table);
    pmap_enter(pm, kVa + PAGE_SIZE, &pages[1], VM_PROT_ALL, false);
    bool reached;
    if (loaded) {
        *reinterpret_cast<volatile uint32_t*>(kVa + PAGE_SIZE) = 0x7ab1e;
        pmap_deactivate(pm);
        auto* k = static_cast<volatile uint32_t*>(pmap_mapdev(pages[1].phys_addr, PAGE_SIZE));
        reached = k[0] == 0x7ab1e;
        pmap_unmapdev(reinterpret_cast<vm_offset_t>(k), PAGE_SIZE);
    } else {
        reached = pmap_extract(pm, kVa + PAGE_SIZE + 8) == pages[1].phys_addr + 8;
    }
    KCHECK(reached && table_entry_clear(old_table, kVa + PAGE_SIZE),
           loaded ? "through PTmap the new page table is reached at its own frame"
                  : "through APTmap the new page table is reached at its own frame");
    pmap_remove(pm, 0, VM_MAXUSER_ADDRESS);
    pmap_release(pm);
    if (taken != nullptr) vm_page_free(taken);
    vm_object_deallocate(hog);
}

}  // namespace

KSCENARIO(pmap_ptpage, STARTUP_CPU) {
    take_pages();
    static pmap pm;
    pmap_pinit(&pm);
    pmap_pinit2(&pm);
    uint32_t* dir = pm.pm_pdir;
    vm_page* ptdpg = vm_page_lookup(pm.pm_pteobj, PTDPTDI);
    KCHECK(ptdpg != nullptr && (pm.pm_pdir[PTDPTDI] & PG_FRAME) == ptdpg->phys_addr && ptdpg->wire_count == 1,
           "the directory is the wired page 767 of the page-table object");
    pmap_enter(&pm, 0x10000000, &pages[0], VM_PROT_ALL, false);
    pmap_enter(&pm, 0x10001000, &pages[1], VM_PROT_ALL, false);
    vm_page* pt = vm_page_lookup(pm.pm_pteobj, 0x10000000 >> PDRSHIFT);
    KCHECK(pt != nullptr && (pm.pm_pdir[0x10000000 >> PDRSHIFT] & PG_FRAME) == pt->phys_addr,
           "a page table is the object's page at its slot");
    KCHECK(pt != nullptr && pt->hold_count == 2 && pt->wire_count == 1, "held once per entry, wired once");
    u_int free_before = cnt.v_free_count;
    pmap_remove(&pm, 0x10000000, 0x10001000);
    KCHECK_EQ(cnt.v_free_count, free_before, "the page table stays while it maps something");
    pmap_remove(&pm, 0x10001000, 0x10002000);
    KCHECK(cnt.v_free_count == free_before + 1 && pm.pm_pdir[0x10000000 >> PDRSHIFT] == 0 &&
               vm_page_lookup(pm.pm_pteobj, 0x10000000 >> PDRSHIFT) == nullptr,
           "the page table is freed with its last mapping");
    pmap_release(&pm);
    check_window_invalidation(&pm, true);
    check_window_invalidation(&pm, false);

    u_int free0 = cnt.v_free_count, wired0 = cnt.v_wire_count;
    for (int cycle = 0; cycle < 300; cycle++) one_life(&pm, cycle);
    KCHECK_EQ(cnt.v_free_count, free0, "no page is lost over 300 address spaces");
    KCHECK_EQ(cnt.v_wire_count, wired0, "nor left wired");
    KCHECK_EQ(pv_entry_count, 0, "nor any PV entry");
    KCHECK(pm.pm_pdir == dir && pm.pm_pteobj->resident_page_count == 0,
           "the record keeps its directory address and an empty page-table object");
    KCHECK(pages[2].dirty != 0, "the processor's writes reached the page");
    give_pages_back();
}

namespace {

vm_paddr_t dev4m_base;  // 4 MB aligned
int dev4m_mmap(specinfo*, vm_offset_t offset, int) {
    return offset < NBPDR ? static_cast<int>((dev4m_base + offset) >> PAGE_SHIFT) : -1;
}

// A device of one 4 MB page around a page of our own, mapped at a 4 MB boundary of a user pmap.
void dev4m_check(bool pse) {
    vm_paddr_t marker = vm_page_alloc_phys();
    dev4m_base = marker & ~(NBPDR - 1);
    cdevsw sw = {};
    specinfo dev = {};
    sw.d_mmap = dev4m_mmap;
    sw.d_name = "dev4m";
    dev.si_devsw = &sw;
    vm_object* o = vm_pager_allocate(OBJT_DEVICE, &dev, NBPDR, VM_PROT_READ, 0);
    KCHECK(o != nullptr, "a device object of 4 MB");
    constexpr vm_offset_t kAt = 0x20000000;
    KCHECK_EQ(pmap_addr_hint(o, kAt - PAGE_SIZE, NBPDR), kAt, "the mapping is placed on a 4 MB boundary");
    static pmap pm;
    pmap_pinit(&pm);
    pmap_pinit2(&pm);
    pmap_object_init_pt(&pm, kAt, o, 0, NBPDR, 0, VM_PROT_READ);
    vm_offset_t off = marker - dev4m_base;
    if (pse) {
        KCHECK_EQ(pm.pm_pdir[kAt >> PDRSHIFT], dev4m_base | PG_V | PG_U | PG_PS, "one read-only 4 MB user entry");
        KCHECK_EQ(pm.pm_stats.resident_count, NPTEPG, "it counts 1024 resident pages");
        KCHECK_EQ(pmap_extract(&pm, kAt + off + 12), marker + 12, "pmap_extract through the 4 MB entry");
        auto* k = static_cast<volatile uint32_t*>(pmap_mapdev(marker, PAGE_SIZE));
        k[3] = 0x4d4d3434;
        pmap_activate(&pm);
        uint32_t seen = reinterpret_cast<volatile uint32_t*>(kAt + off)[3];
        pmap_deactivate(&pm);
        KCHECK_EQ(seen, 0x4d4d3434, "the device memory is read through the 4 MB entry");
        pmap_unmapdev(reinterpret_cast<vm_offset_t>(k), PAGE_SIZE);
        pmap_remove(&pm, kAt, kAt + NBPDR);
    }
    KCHECK(pm.pm_pdir[kAt >> PDRSHIFT] == 0 && pm.pm_stats.resident_count == 0,
           pse ? "removal clears the 4 MB entry" : "without 4 MB pages the device is left to faults");
    pmap_release(&pm);
    vm_object_deallocate(o);
    vm_page_free_phys(marker);
}

}  // namespace

KSCENARIO(pmap_dev4m, STARTUP_CPU) {
    KCHECK_EQ(pseflag, PG_PS, "4 MB pages are on");
    dev4m_check(true);
}

KSCENARIO(pmap_dev4m_nopse, STARTUP_CPU) {
    KCHECK_EQ(pseflag, 0, "4 MB pages are off");
    dev4m_check(false);
}

}  // namespace rk
