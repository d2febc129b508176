// Physically contiguous kernel memory: a scan of the page array for a run of free or cached
// pages inside [low, high) with the asked alignment and boundary. At splvm.
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "vm/object/vm_object.h"
#include "vm/vm_kern.h"
#include "vm/vm_pmap.h"

namespace rk {

static bool free_or_cached(const vm_page* m) {
    int kind = queue_kind(m);
    return m->queue != PQ_NONE && (kind == PQ_FREE || kind == PQ_CACHE);
}

// Caches what clean pages of a queue can be cached; dirty ones wait for the page-out daemon.
static void launder(int queue) {
    vm_page* next;
    for (vm_page* m = vm_page_queues[queue].pl.first(); m != nullptr; m = next) {
        next = vm_pagequeue::next(m);
        if ((m->flags & PG_BUSY) || m->busy || m->hold_count) continue;
        vm_page_test_dirty(m);
        if (m->dirty == 0) vm_page_cache(m);
    }
}

// The first page index of a run, or -1.
static int find_run(int start, vm_size_t size, vm_paddr_t low, vm_paddr_t high, u_long alignment, u_long boundary) {
    int npages = static_cast<int>(size / PAGE_SIZE);
    for (int i = start; i + npages <= vm_page_array_size; i++) {
        vm_page* m = &vm_page_array[i];
        vm_paddr_t phys = m->phys_addr;
        if (!free_or_cached(m) || phys < low || phys >= high || (phys & (alignment - 1)) != 0) continue;
        if (boundary != 0 && ((phys ^ (phys + size - 1)) & ~(boundary - 1)) != 0) continue;
        if (phys + size > high) return -1;
        int j = 1;
        for (; j < npages; j++) {
            vm_page* n = &vm_page_array[i + j];
            if (!free_or_cached(n) || n->phys_addr != phys + j * PAGE_SIZE) break;
        }
        if (j == npages) return i;
        i += j - 1;  // restart past the page that broke the run
    }
    return -1;
}

// Takes a free or cached page off its queue, wired and in no object.
static void take_page(vm_page* m) {
    if (queue_kind(m) == PQ_CACHE) {
        vm_page_busy(m);
        m->flags &= ~PG_ZERO;
        vm_page_free(m);
    }
    vm_page_unqueue_nowakeup(m);
    if (m->flags & PG_ZERO) vm_page_zero_count--;
    m->valid = VM_PAGE_BITS_ALL;
    m->flags = PG_UNMANAGED;  // wired kernel memory: no mapping list
    m->dirty = 0;
    m->wire_count = 0;
    m->busy = 0;
    m->object = nullptr;
    vm_page_wire(m);
}

static void give_back(vm_page* first, int npages) {
    for (int k = 0; k < npages; k++) {
        vm_page* m = first + k;
        vm_page_unwire(m, 0);
        vm_page_free(m);
    }
}

void* contigmalloc1(unsigned long size, vm_paddr_t low, vm_paddr_t high, unsigned long alignment,
                    unsigned long boundary, vm_map* map) {
    if (size == 0) panic("contigmalloc1: size must not be 0");
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) panic("contigmalloc1: alignment must be a power of 2");
    if ((boundary & (boundary - 1)) != 0) panic("contigmalloc1: boundary must be a power of 2");
    size = round_page(size);
    int npages = static_cast<int>(size / PAGE_SIZE);
    SplGuard g(splvm);
    int i = -1;
    for (int pass = 0; pass < 2 && i < 0; pass++) {
        i = find_run(0, size, low, high, alignment, boundary);
        if (i < 0) {
            launder(PQ_INACTIVE);
            launder(PQ_ACTIVE);
        }
    }
    if (i < 0) return nullptr;
    vm_page* first = &vm_page_array[i];
    for (int k = 0; k < npages; k++) take_page(first + k);

    // The range belongs to kernel_object like kmem_alloc's, so that contigfree frees the pages.
    vm_map_lock(map);
    vm_offset_t addr;
    if (vm_map_findspace(map, vm_map_min(map), size, &addr) != 0) {
        vm_map_unlock(map);
        give_back(first, npages);  // no address space: the pages must not stay wired for ever
        return nullptr;
    }
    vm_object_reference(kernel_object);
    if (vm_map_insert(map, kernel_object, IDX_TO_OFF(kernel_index(addr)), addr, addr + size, VM_PROT_ALL,
                      VM_PROT_ALL, 0) != KERN_SUCCESS) {  // no map entry left for a new mapping
        vm_object_deallocate(kernel_object);
        vm_map_unlock(map);
        give_back(first, npages);
        return nullptr;
    }
    vm_map_entry* entry;
    if (vm_map_lookup_entry(map, addr, &entry)) entry->wired_count++;
    for (int k = 0; k < npages; k++) {
        vm_page* m = first + k;
        vm_page_insert(m, kernel_object, kernel_index(addr) + k);
        pmap_kenter(addr + k * PAGE_SIZE, m->phys_addr);
    }
    vm_map_unlock(map);
    return word_ptr(addr);
}

void* contigmalloc(unsigned long size, malloc_type*, int, vm_paddr_t low, vm_paddr_t high, unsigned long alignment,
                   unsigned long boundary) {
    return contigmalloc1(size, low, high, alignment, boundary, kernel_map);
}

vm_offset_t vm_page_alloc_contig(vm_offset_t size, vm_paddr_t low, vm_paddr_t high, vm_offset_t alignment) {
    return ptr_word(contigmalloc1(size, low, high, alignment, 0, kernel_map));
}

void contigfree(void* addr, unsigned long size, malloc_type*) { kmem_free(kernel_map, ptr_word(addr), size); }

}  // namespace rk
