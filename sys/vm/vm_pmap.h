// The physical-map operations the VM system calls, beyond those of the machine's own headers.
#pragma once

#include "machine/pmap.h"
#include "machine/pmap_pv.h"
#include "vm/vm.h"

namespace rk {

inline pmap_t pmap_kernel() { return kernel_pmap; }

void pmap_init2();
void pmap_pageable(pmap_t pmap, vm_offset_t sva, vm_offset_t eva, bool pageable);
void pmap_object_init_pt(pmap_t pmap, vm_offset_t addr, vm_object* object, vm_pindex_t pindex,
                         vm_size_t size, int limit, vm_prot_t prot);
// Whether the page table for a user address is there, made now without waiting if not; false
// when memory is short. A fault that may wait interruptibly calls it first: making the
// table later, in pmap_enter, waits for memory with no way out.
bool pmap_ptpage_ready(pmap_t pmap, vm_offset_t va);
void pmap_prefault(pmap_t pmap, vm_offset_t addra, vm_map_entry* entry);

}  // namespace rk
