// The address-space layout the VM system works in (the physical map's, plus the lowest
// kernel address).
#pragma once

#include "machine/pmap.h"
#include "vm/vm.h"

namespace rk {

// Kernel pages sit in kernel_object and kmem_object at index
// (address - VM_MIN_KERNEL_ADDRESS) / PAGE_SIZE.
constexpr vm_offset_t VM_MIN_KERNEL_ADDRESS = PTD_VA;
static_assert(VM_MIN_KERNEL_ADDRESS == 0xbfeff000u);
constexpr vm_offset_t VM_MIN_ADDRESS = 0;

}  // namespace rk
