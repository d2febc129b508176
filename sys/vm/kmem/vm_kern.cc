// Kernel memory maps: address space with or without pages, wired or pageable, for the kernel
// allocator, the mbuf pools and the rest of the kernel. kmem_malloc runs at interrupt level
// too: its callers raise splvm, and kmem_map and mb_map entries come from an interrupt zone.
#include "kern/kernel.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/support/log.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vm/object/vm_object.h"
#include "vm/vm_kern.h"
#include "vm/vm_param.h"
#include "vm/vm_pmap.h"

namespace rk {

vm_map* kernel_map;
vm_map* kmem_map;
vm_map* mb_map;
vm_map* clean_map;
vm_map* buffer_map;
vm_map* pager_map;
vm_map* exec_map;
int mb_map_full;
vm_offset_t kernel_vm_base;

void kmem_init(vm_offset_t start, vm_offset_t end) {
    kernel_vm_base = min(start, VM_MIN_KERNEL_ADDRESS);
    vm_map* m = vm_map_create(kernel_pmap, kernel_vm_base, end);
    vm_map_set_system(m);
    vm_map_lock(m);
    kernel_map = m;
    if (kernel_vm_base < start)  // the space the kernel already uses
        (void)vm_map_insert(m, nullptr, 0, kernel_vm_base, start, VM_PROT_ALL, VM_PROT_ALL, 0);
    vm_map_unlock(m);
}

static vm_offset_t alloc_space(vm_map* map, vm_size_t size, int cow) {
    size = round_page(size);
    vm_offset_t addr = vm_map_min(map);
    if (vm_map_find(map, nullptr, 0, &addr, size, true, VM_PROT_ALL, VM_PROT_ALL, cow) != KERN_SUCCESS) return 0;
    return addr;
}

vm_offset_t kmem_alloc_pageable(vm_map* map, vm_size_t size) { return alloc_space(map, size, 0); }
vm_offset_t kmem_alloc_nofault(vm_map* map, vm_size_t size) { return alloc_space(map, size, MAP_NOFAULT); }

vm_offset_t kmem_alloc_space_wait(vm_map* map, vm_size_t size, bool nofault) {
    for (;;) {
        vm_offset_t addr = alloc_space(map, size, nofault ? MAP_NOFAULT : 0);
        if (addr != 0 || cold || panicstr != nullptr) return addr;
        // Short of room or of map entries: a second brings exits and the page-out daemon's frees.
        (void)tsleep(map, PVM, "kmemspc", hz);
    }
}

vm_offset_t kmem_alloc(vm_map* map, vm_size_t size) {
    size = round_page(size);
    vm_map_lock(map);
    vm_offset_t addr;
    if (vm_map_findspace(map, vm_map_min(map), size, &addr) != 0) {
        vm_map_unlock(map);
        return 0;
    }
    vm_ooffset_t offset = IDX_TO_OFF(kernel_index(addr));
    vm_object_reference(kernel_object);
    if (vm_map_insert(map, kernel_object, offset, addr, addr + size, VM_PROT_ALL, VM_PROT_ALL, 0) != KERN_SUCCESS) {
        vm_object_deallocate(kernel_object);
        vm_map_unlock(map);
        return 0;
    }
    // Wired at once and mapped by the kernel page tables: kernel pages keep no mapping list.
    for (vm_size_t i = 0; i < size; i += PAGE_SIZE) {
        vm_page* m = vm_page_grab(kernel_object, OFF_TO_IDX(offset + i), VM_ALLOC_ZERO | VM_ALLOC_RETRY);
        if ((m->flags & PG_ZERO) == 0) pmap_zero_page(m->phys_addr);
        m->valid = VM_PAGE_BITS_ALL;
        m->flags = (m->flags & ~PG_ZERO) | PG_UNMANAGED;
        vm_page_wire(m);
        vm_page_wakeup(m);
        pmap_kenter(addr + i, m->phys_addr);
        m->flags |= PG_MAPPED | PG_WRITEABLE;
    }
    vm_map_entry* entry;
    if (vm_map_lookup_entry(map, addr, &entry)) entry->wired_count = 1;
    vm_map_unlock(map);
    return addr;
}

void kmem_free(vm_map* map, vm_offset_t addr, vm_size_t size) {
    (void)vm_map_remove(map, trunc_page(addr), round_page(addr + size));
    if (map == kmem_map) wakeup(map);  // a waiting kmem_malloc that found no room
}

vm_map* kmem_suballoc(vm_map* parent, vm_offset_t* min, vm_offset_t* max, vm_size_t size) {
    size = round_page(size);
    *min = vm_map_min(parent);
    int ret = vm_map_find(parent, nullptr, 0, min, size, true, VM_PROT_ALL, VM_PROT_ALL, 0);
    if (ret != KERN_SUCCESS) {
        printf("kmem_suballoc: bad status return of %d.\n", ret);
        panic("kmem_suballoc");
    }
    *max = *min + size;
    vm_map* result = vm_map_create(parent->pmap, *min, *max);
    if (result == nullptr) panic("kmem_suballoc: cannot create submap");
    if (vm_map_submap(parent, *min, *max, result) != KERN_SUCCESS)
        panic("kmem_suballoc: unable to change range to submap");
    return result;
}

vm_offset_t kmem_alloc_wait(vm_map* map, vm_size_t size) {
    size = round_page(size);
    for (;;) {
        vm_map_lock(map);
        vm_offset_t addr;
        if (vm_map_findspace(map, vm_map_min(map), size, &addr) == 0) {
            int rv = vm_map_insert(map, nullptr, 0, addr, addr + size, VM_PROT_ALL, VM_PROT_ALL, 0);
            vm_map_unlock(map);
            return rv == KERN_SUCCESS ? addr : 0;
        }
        if (vm_map_max(map) - vm_map_min(map) < size) {
            vm_map_unlock(map);
            return 0;
        }
        vm_map_unlock(map);
        tsleep(map, 4, "kmaw", 0);
    }
}

void kmem_free_wakeup(vm_map* map, vm_offset_t addr, vm_size_t size) {
    vm_map_lock(map);
    (void)vm_map_delete(map, trunc_page(addr), round_page(addr + size));
    wakeup(map);
    vm_map_unlock(map);
}

}  // namespace rk
