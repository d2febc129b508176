// Physical map, managed mappings: pages of VM objects mapped into address spaces, each managed
// page keeping the list of its mappings (PV entries). Lists and managed entries change at splvm.
#pragma once

#include "i386/pmap/pmap.h"
#include "vm/page/vm_page.h"

namespace rk {

// One mapping of a managed page: on the page's list and on its pmap's list.
struct pv_entry {
    pmap_t pv_pmap;
    vm_offset_t pv_va;
    pv_entry* pv_next;    // the page's list
    pv_entry* pv_prev;
    pv_entry* pv_plnext;  // the pmap's list
    pv_entry* pv_plprev;
    vm_page* pv_ptem;     // page-table page of the mapping; none for a kernel address
};

inline constexpr int PMAP_MAXPROC = 276;  // the process table's size

extern bool pmap_initialized;
extern bool pmap_pagedaemon_waken;  // the daemons were woken for lack of PV entries
extern int pv_entry_count, pv_entry_max, pv_entry_high_water;
extern vm_offset_t clean_sva, clean_eva;  // untracked: the kernel's clean submap
extern const uint32_t protection_codes[8];

void pmap_init(vm_paddr_t phys_start, vm_paddr_t phys_end);
void pmap_init2();
void pmap_pv_zone_boot(void* pool, int count);  // starts "PV ENTRY" over a static pool
void pmap_collect();
vm_offset_t pmap_addr_hint(vm_object* obj, vm_offset_t addr, vm_size_t size);
void pmap_qenter(vm_offset_t va, vm_page** pages, int count);
void pmap_qremove(vm_offset_t va, int count);

// User address spaces: a directory of its own with the kernel's slots, page tables on demand.
void pmap_pinit0(pmap_t pmap);
void pmap_pinit(pmap_t pmap);
void pmap_pinit2(pmap_t pmap);
void pmap_release(pmap_t pmap);
void pmap_reference(pmap_t pmap);
void pmap_destroy(pmap_t pmap);
void pmap_activate(pmap_t pmap);
void pmap_deactivate(pmap_t pmap);  // back to the kernel's own directory
// The kernel's directory in place of pmap's if that is loaded: a kernel process runs on the
// last one loaded, which may be a directory about to go.
void pmap_unload(pmap_t pmap);
void pmap_enter(pmap_t pmap, vm_offset_t va, vm_page* m, vm_prot_t prot, bool wired);
vm_page* pmap_enter_quick(pmap_t pmap, vm_offset_t va, vm_page* m, vm_page* mpte);
void pmap_remove(pmap_t pmap, vm_offset_t sva, vm_offset_t eva);
void pmap_remove_pages(pmap_t pmap, vm_offset_t sva, vm_offset_t eva);
void pmap_protect(pmap_t pmap, vm_offset_t sva, vm_offset_t eva, vm_prot_t prot);
void pmap_page_protect(vm_page* m, vm_prot_t prot);
void pmap_copy(pmap_t dst, pmap_t src, vm_offset_t dst_addr, vm_size_t len, vm_offset_t src_addr);
void pmap_change_wiring(pmap_t pmap, vm_offset_t va, bool wired);
int pmap_page_exists(pmap_t pmap, vm_page* m);
bool pmap_is_modified(vm_page* m);
void pmap_clear_modify(vm_page* m);
void pmap_clear_reference(vm_page* m);
int pmap_ts_referenced(vm_page* m);
int pmap_mincore(pmap_t pmap, vm_offset_t addr);

// Page-table pages of user addresses, from the pmap's page-table object: one more hold on the
// page table of va (made when the slot is empty), and a hold dropped (1 when the page table
// went with it). Kernel page tables added by growth are pages of kptobj.
extern vm_object* kptobj;
vm_page* pmap_allocpte(pmap_t pmap, vm_offset_t va);
int pmap_unuse_pt(pmap_t pmap, vm_offset_t va, vm_page* mpte);
// pmap_pinit in two halves around mapping the directory: the directory page of the
// page-table object, wired; then the directory filled through pm_pdir.
vm_page* pmap_pinit_ptdpg(pmap_t pmap);
void pmap_pinit_directory(pmap_t pmap, vm_page* ptdpg);
void pmap_grow_user_directories(uint32_t slot, uint32_t pde);  // a new kernel slot everywhere

// Checks every PV entry against the page tables and back over the given pmaps (all their
// mappings inside [sva, eva)) and pages; nullptr when consistent, else what is wrong.
const char* pmap_pv_check(const pmap_t* pmaps, int npmaps, vm_page* pages, int npages, vm_offset_t sva,
                          vm_offset_t eva);

}  // namespace rk
