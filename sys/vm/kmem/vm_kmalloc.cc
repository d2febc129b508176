// kmem_malloc: wired pages in kmem_map or mb_map for the kernel allocator and the mbuf pools.
// Called at splvm, from interrupt handlers too; only waiting callers sleep (map unlocked).
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/support/kmem_share.h"
#include "kern/support/log.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "kern/wait_context.h"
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

// What a request must leave free in kmem_map: a no-wait request, whose caller can refuse its
// own request, leaves the reserve to waiting ones, which cannot fail; a daemon's leaves the
// packet path's share too. A daemon filling the map with routes thus gets errors while
// neighbours and incoming connections, its own exit, new processes and replication entries
// still find room.
static vm_size_t kmem_left(const vm_map* map, int flags) {
    if ((flags & M_NOWAIT) == 0) return 0;
    return KmemDaemonShare::applies() ? 2 * kmem_map_reserve(map) : kmem_map_reserve(map);
}

static bool kmem_room(vm_map* map, vm_size_t size, int flags, vm_offset_t* addr) {
    if (map == kmem_map && map->size + size + kmem_left(map, flags) > vm_map_max(map) - vm_map_min(map))
        return false;
    return vm_map_findspace(map, vm_map_min(map), size, addr) == 0;
}

// A waiting request that found no room in kmem_map sleeps until a free (or a second) may
// have made some. Not while nothing could make room: before the clock runs or after a panic
// a sleep returns at once, and no free ever makes room for more than the whole map.
static void kmem_wait_for_room(vm_map* map, vm_size_t size) {
    if (cold || panicstr != nullptr || size > vm_map_max(map) - vm_map_min(map))
        panic("kmem_malloc(%ld): kmem_map too small: %ld total allocated", static_cast<long>(size),
              static_cast<long>(map->size));
    (void)tsleep(map, PVM, "kmemfull", hz);
}

// Inserts the unfilled entry of a new block; true with the map locked. A no-wait request, or
// one that no waiting could meet, gets false with the map unlocked.
static bool kmem_place(vm_map* map, vm_size_t size, int flags, vm_offset_t* addr) {
    for (;;) {
        vm_map_lock(map);
        bool room = kmem_room(map, size, flags, addr);
        if (room) {
            if (atop(size) > cnt.v_page_count) {  // no amount of waiting would bring these pages
                vm_map_unlock(map);
                report_exhaustion();
                return false;
            }
            vm_object_reference(kmem_object);
            if (vm_map_insert(map, kmem_object, IDX_TO_OFF(kernel_index(*addr)), *addr, *addr + size, VM_PROT_ALL,
                              VM_PROT_ALL, 0) == KERN_SUCCESS)
                return true;
            vm_object_deallocate(kmem_object);  // no map entry to be had: only waiting can help
        }
        vm_map_unlock(map);
        if (map == mb_map) {
            if (room) return false;
            mb_map_full = 1;
            printf("Out of mbuf clusters - adjust NMBCLUSTERS or increase maxusers!\n");
            return false;
        }
        if (flags & M_NOWAIT) return false;
        kmem_wait_for_room(map, size);
    }
}

vm_offset_t kmem_malloc(vm_map* map, vm_size_t size, int flags, KmemLife life) {
    if (map != kmem_map && map != mb_map) panic("kmem_malloc: map != {kmem,mb}_map");
    size = round_page(size);
    vm_offset_t addr;
    if (!kmem_place(map, size, flags, &addr)) return 0;
    vm_ooffset_t offset = IDX_TO_OFF(kernel_index(addr));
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
    if (life == KmemLife::Kept) entry->eflags &= ~MAP_ENTRY_ALONE;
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
