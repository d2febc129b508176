// Kernel memory maps: kernel_map and its submaps, and the calls that hand out kernel address
// space with or without pages. kmem_malloc may run at interrupt level (callers at splvm).
#pragma once

#include "vm/map/vm_map.h"

namespace rk {

extern vm_map* kernel_map;
extern vm_map* kmem_map;
extern vm_map* mb_map;
extern vm_map* clean_map;
extern vm_map* buffer_map;
extern vm_map* pager_map;
extern vm_map* exec_map;
extern int mb_map_full;  // set for good the first time mb_map has no room

// Lowest address of kernel_map: kernel pages sit in kernel_object and kmem_object at
// index (address - kernel_vm_base) / PAGE_SIZE.
extern vm_offset_t kernel_vm_base;
inline vm_pindex_t kernel_index(vm_offset_t va) { return atop(va - kernel_vm_base); }

void kmem_init(vm_offset_t start, vm_offset_t end);
vm_offset_t kmem_alloc_pageable(vm_map* map, vm_size_t size);
vm_offset_t kmem_alloc_nofault(vm_map* map, vm_size_t size);
// Address space (no pages) for a process-level caller that cannot fail: waits for room or
// for a map entry; 0 only while cold or after a panic, when no wait can help.
vm_offset_t kmem_alloc_space_wait(vm_map* map, vm_size_t size, bool nofault);
// Whole-page kernel memory, wired and zeroed; 0 when the map has no room.
vm_offset_t kmem_alloc(vm_map* map, vm_size_t size);
void kmem_free(vm_map* map, vm_offset_t addr, vm_size_t size);
// Carves a submap of `size` bytes out of `parent`; sets *min and *max to its bounds.
vm_map* kmem_suballoc(vm_map* parent, vm_offset_t* min, vm_offset_t* max, vm_size_t size);
// Wired pages in kmem_map or mb_map for the allocator (flags of malloc: M_NOWAIT may fail).
// Without M_NOWAIT it waits for pages, and for room in kmem_map, as long as it takes; it
// panics "kmem_map too small" where waiting cannot help (cold, after a panic, or a request
// larger than the whole map), so a caller whose size comes from outside bounds it first.
// Kept pages (a size class's, a zone's, an mbuf pool's) stay for good and share entries with
// their like neighbours; a block freed on its own (a large allocator block) keeps its own, so
// that its free needs none.
enum class KmemLife { Kept, FreedAlone };
vm_offset_t kmem_malloc(vm_map* map, vm_size_t size, int flags, KmemLife life = KmemLife::Kept);
// Of kmem_map, what no-wait requests leave to waiting ones (a waiting request on a map with no
// room sleeps until a free makes some).
constexpr vm_size_t KMEM_RESERVE_SHARE = 32;  // a thirty-second of the map
vm_size_t kmem_map_reserve(const vm_map* map);
vm_offset_t kmem_alloc_wait(vm_map* map, vm_size_t size);
void kmem_free_wakeup(vm_map* map, vm_offset_t addr, vm_size_t size);

}  // namespace rk
