// kmem_malloc: wired pages in kmem_map or mb_map for the kernel allocator and the mbuf pools.
// Called at splvm, from interrupt handlers too; only waiting callers sleep (map unlocked).
#include "kern/kernel.h"
#include "kern/proc/kern_synch.h"
#include "kern/spl.h"
#include "kern/support/log.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "vm/object/vm_object.h"
#include "vm/vm_kern.h"
#include "vm/vm_pmap.h"

namespace rk {

// The out-of-pages report: the first failure, then at most one a minute with the count.
static struct {
    int errors;
    time_t last;
} kmem_exhaustion;

static void report_exhaustion() {
    kmem_exhaustion.errors++;
    if (kmem_exhaustion.errors != 1 && time_second - kmem_exhaustion.last < 60) return;
    kmem_exhaustion.last = time_second;
    log(LOG_ERR, "Kernel out of physical pages (error count: %d)\n", kmem_exhaustion.errors);
}

vm_size_t kmem_malloc_limit(const vm_map* map) {
    vm_size_t span = vm_map_max(map) - vm_map_min(map);
    vm_size_t half_memory = cnt.v_page_count / 2 * PAGE_SIZE;
    return min(span, half_memory);
}

// Takes a page for every index of the range; false (nothing left behind but the entry) when
// a no-wait caller finds none.
static bool kmem_fill(vm_map* map, vm_offset_t addr, vm_size_t size, vm_ooffset_t offset, int flags) {
    constexpr int kLowFlags = 0x7;  // no-wait alone, among the three low flags, may drain the reserve
    int page_class = (flags & kLowFlags) == M_NOWAIT ? VM_ALLOC_INTERRUPT : VM_ALLOC_SYSTEM;
    for (vm_size_t i = 0; i < size; i += PAGE_SIZE) {
        vm_page* m;
        while ((m = vm_page_alloc(kmem_object, OFF_TO_IDX(offset + i), page_class)) == nullptr) {
            if (flags & M_NOWAIT) {
                for (vm_size_t j = 0; j < i; j += PAGE_SIZE) vm_page_wakeup(vm_page_lookup(kmem_object, OFF_TO_IDX(offset + j)));
                (void)vm_map_delete(map, addr, addr + size);  // frees the pages taken so far
                return false;
            }
            vm_map_unlock(map);
            vm_wait();
            vm_map_lock(map);
        }
        // Kernel pages are never paged: no mapping list to keep, which the physical map would
        // otherwise allocate from the allocator this call is feeding.
        m->flags = (m->flags & ~PG_ZERO) | PG_UNMANAGED;
        m->valid = VM_PAGE_BITS_ALL;
    }
    return true;
}

// The unwired entry of exactly [addr, addr + size) that this call inserted.
static vm_map_entry* kmem_entry(vm_map* map, vm_offset_t addr, vm_size_t size) {
    vm_map_entry* entry;
    if (!vm_map_lookup_entry(map, addr, &entry) || entry->start != addr || entry->end != addr + size ||
        entry->wired_count != 0)
        panic("kmem_malloc: entry not found or misaligned");
    return entry;
}

vm_size_t kmem_map_reserve(const vm_map* map) { return (vm_map_max(map) - vm_map_min(map)) / KMEM_RESERVE_SHARE; }

// Room in kmem_map for size more bytes: a no-wait request, whose caller can refuse its own
// request, leaves the reserve to waiting ones, which cannot fail. A daemon filling the map
// with routes thus gets errors while its own exit, new processes and replication entries
// still find room.
static bool kmem_room(vm_map* map, vm_size_t size, int flags, vm_offset_t* addr) {
    if (map == kmem_map && (flags & M_NOWAIT) &&
        map->size + size + kmem_map_reserve(map) > vm_map_max(map) - vm_map_min(map))
        return false;
    return vm_map_findspace(map, vm_map_min(map), size, addr) == 0;
}

vm_offset_t kmem_malloc(vm_map* map, vm_size_t size, int flags) {
    if (map != kmem_map && map != mb_map) panic("kmem_malloc: map != {kmem,mb}_map");
    size = round_page(size);
    vm_map_lock(map);
    vm_offset_t addr;
    while (!kmem_room(map, size, flags, &addr)) {
        vm_map_unlock(map);
        if (map == mb_map) {
            mb_map_full = 1;
            printf("Out of mbuf clusters - adjust NMBCLUSTERS or increase maxusers!\n");
            return 0;
        }
        if (flags & M_NOWAIT) return 0;
        // Even the reserve is taken: wait for a large block's free rather than stop the
        // system; the timeout looks again should the room come some other way.
        (void)tsleep(map, PVM, "kmemfull", hz);
        vm_map_lock(map);
    }
    if (atop(size) > cnt.v_page_count) {  // no amount of waiting would bring these pages
        vm_map_unlock(map);
        report_exhaustion();
        return 0;
    }
    vm_ooffset_t offset = IDX_TO_OFF(kernel_index(addr));
    vm_object_reference(kmem_object);
    if (vm_map_insert(map, kmem_object, offset, addr, addr + size, VM_PROT_ALL, VM_PROT_ALL, 0) != KERN_SUCCESS)
        panic("kmem_malloc: cannot insert entry");
    vm_map_entry* entry = kmem_entry(map, addr, size);
    entry->eflags |= MAP_ENTRY_IN_TRANSITION;  // the fill may unlock the map
    if (!kmem_fill(map, addr, size, offset, flags)) {
        vm_map_unlock(map);
        report_exhaustion();
        if (flags & M_ASLEEP) vm_await();
        return 0;
    }
    entry = kmem_entry(map, addr, size);
    entry->eflags &= ~MAP_ENTRY_IN_TRANSITION;
    entry->wired_count = 1;
    vm_map_simplify_entry(map, entry);
    for (vm_size_t i = 0; i < size; i += PAGE_SIZE) {
        vm_page* m = vm_page_lookup(kmem_object, OFF_TO_IDX(offset + i));
        vm_page_wire(m);
        vm_page_wakeup(m);
        pmap_kenter(addr + i, m->phys_addr);
        m->flags |= PG_MAPPED | PG_WRITEABLE | PG_REFERENCED;
    }
    vm_map_unlock(map);
    return addr;
}

}  // namespace rk
