// Kernel virtual memory: the kernel map and its submaps.
// Address maps proper come later; until then a map is a range of kernel virtual
// addresses with a first-fit free list, backed page by page as memory is allocated.
#pragma once

#include "kern/types.h"

namespace rk {

struct vm_map;

extern vm_map* kernel_map;
extern vm_map* kmem_map;
extern vm_map* mb_map;
extern vm_map* clean_map;
extern vm_map* buffer_map;
extern vm_map* pager_map;
extern vm_map* exec_map;
extern int mb_map_full;  // set for good the first time mb_map has no room

// Whole-page kernel memory, zeroed; 0 when the map has no room.
vm_offset_t kmem_alloc(vm_map* map, vm_size_t size);
void kmem_free(vm_map* map, vm_offset_t addr, vm_size_t size);
// Carves a submap of `size` bytes out of `parent`; sets *min and *max to its bounds.
vm_map* kmem_suballoc(vm_map* parent, vm_offset_t* min, vm_offset_t* max, vm_size_t size);
// Pages for the allocator (flags of malloc: M_NOWAIT may fail); 0 when none.
vm_offset_t kmem_malloc(vm_map* map, vm_size_t size, int flags);
void kmem_init(vm_offset_t start, vm_offset_t end);

vm_offset_t vm_map_min(const vm_map* map);
vm_offset_t vm_map_max(const vm_map* map);
void vm_map_set_system(vm_map* map);

}  // namespace rk
