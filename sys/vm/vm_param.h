// The address-space layout the VM system works in.
#pragma once

#include "vm/vm.h"

namespace rk {

// Kernel pages sit in kernel_object and kmem_object at index
// (address - VM_MIN_KERNEL_ADDRESS) / PAGE_SIZE.
constexpr vm_offset_t VM_MIN_KERNEL_ADDRESS = 0xbfeff000u;
constexpr vm_offset_t VM_MAX_KERNEL_ADDRESS = 0xffc00000u;
constexpr vm_offset_t VM_MIN_ADDRESS = 0;
constexpr vm_offset_t VM_MAXUSER_ADDRESS = 0xbfc00000u;

}  // namespace rk
