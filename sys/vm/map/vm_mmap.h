// The in-kernel mapping worker of mmap, and the per-address-space entry limit.
#pragma once

#include "vm/vm.h"

namespace rk {

struct vnode;

// Most map entries one address space may hold per process sharing it (0: no limit).
extern int max_proc_mmap;

// Maps size bytes of handle (a vnode: a regular file or a device; null: anonymous memory) at
// foff into map; *addr is where (MMAP_FIXED) or a hint, and the address taken on success.
[[nodiscard]] int vm_mmap(vm_map* map, vm_offset_t* addr, vm_size_t size, vm_prot_t prot, vm_prot_t maxprot,
                          int flags, vnode* handle, vm_ooffset_t foff);

}  // namespace rk

namespace rk {

// Most pages that may be wired at once; mlock refuses beyond it.
extern u_int vm_page_max_wired;

// Removes [start, end) under the map lock, unless the clips it needs would pass the map's
// entry cap: KERN_RESOURCE_SHORTAGE then, and nothing is removed.
[[nodiscard]] int vm_map_remove_capped(vm_map* map, vm_offset_t start, vm_offset_t end);

}  // namespace rk
