// The physical-map operations the VM system calls. The kernel's own page-table calls
// (pmap_kenter ...) live in i386/pmap.h; these join them with the managed physical map.
#pragma once

#include "i386/pmap.h"
#include "vm/pmap_standin.h"
#include "vm/vm.h"

namespace rk {

extern pmap_t kernel_pmap;
inline pmap_t pmap_kernel() { return kernel_pmap; }

void pmap_init(vm_paddr_t phys_start, vm_paddr_t phys_end);
void pmap_init2();
vm_offset_t pmap_map(vm_offset_t virt, vm_paddr_t start, vm_paddr_t end, int prot);
void pmap_qenter(vm_offset_t va, vm_page** pages, int count);
void pmap_qremove(vm_offset_t va, int count);
void pmap_enter(pmap_t pmap, vm_offset_t va, vm_page* m, vm_prot_t prot, bool wired);
void pmap_remove(pmap_t pmap, vm_offset_t sva, vm_offset_t eva);
void pmap_protect(pmap_t pmap, vm_offset_t sva, vm_offset_t eva, vm_prot_t prot);
void pmap_page_protect(vm_page* m, vm_prot_t prot);
void pmap_change_wiring(pmap_t pmap, vm_offset_t va, bool wired);
vm_paddr_t pmap_extract(pmap_t pmap, vm_offset_t va);
void pmap_pageable(pmap_t pmap, vm_offset_t sva, vm_offset_t eva, bool pageable);
void pmap_zero_page(vm_paddr_t pa);
void pmap_zero_page_area(vm_paddr_t pa, int off, int size);
void pmap_copy_page(vm_paddr_t src, vm_paddr_t dst);
void pmap_clear_modify(vm_page* m);
bool pmap_is_modified(vm_page* m);
void pmap_copy(pmap_t dst, pmap_t src, vm_offset_t dst_addr, vm_size_t len, vm_offset_t src_addr);
void pmap_object_init_pt(pmap_t pmap, vm_offset_t addr, vm_object* object, vm_pindex_t pindex,
                         vm_size_t size, int limit, vm_prot_t prot);
void pmap_prefault(pmap_t pmap, vm_offset_t addra, vm_map_entry* entry);
void pmap_pinit(pmap_t pmap);
void pmap_pinit2(pmap_t pmap);
void pmap_release(pmap_t pmap);

}  // namespace rk
