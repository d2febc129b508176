// Page faults: make an address of a map usable, walking the shadow chain, zero-filling
// anonymous pages, doing copy-on-write and entering the page in the physical map.
#pragma once

#include "vm/vm.h"

namespace rk {

// Fault flags.
constexpr int VM_FAULT_NORMAL = 0, VM_FAULT_CHANGE_WIRING = 1, VM_FAULT_USER_WIRE = 2,
              VM_FAULT_WIRE_MASK = 3, VM_FAULT_HOLD = 4, VM_FAULT_DIRTY = 8;

// A map result code (KERN_*); KERN_RESOURCE_SHORTAGE when a signal ended a user map's wait
// for free pages.
[[nodiscard]] int vm_fault(vm_map* map, vm_offset_t vaddr, vm_prot_t fault_type, int fault_flags);
[[nodiscard]] int vm_fault_wire(vm_map* map, vm_offset_t start, vm_offset_t end);
[[nodiscard]] int vm_fault_user_wire(vm_map* map, vm_offset_t start, vm_offset_t end);
void vm_fault_unwire(vm_map* map, vm_offset_t start, vm_offset_t end);
// The page and its neighbours to read with it, up to rbehind before and rahead after, as
// the pager holds them; the count (0: the pager does not have the page).
int vm_fault_additional_pages(vm_page* m, int rbehind, int rahead, vm_page** marray, int* reqpage);
void vm_fault_copy_entry(vm_map* dst_map, vm_map* src_map, vm_map_entry* dst_entry, vm_map_entry* src_entry);

}  // namespace rk
