// Kernel virtual memory maps: each map is a range of addresses with a first-fit list of
// free extents. Memory allocated from a map is backed by page frames at once.
#include "vm/vm_kern.h"
#include "i386/pmap.h"
#include "i386/spl.h"
#include "kern/malloc.h"
#include "kern/systm.h"
#include "vm/vm_page.h"

namespace rk {

struct extent {
    vm_offset_t start, end;
    extent* next;
};

struct vm_map {
    vm_offset_t min, max;
    bool system;
    bool backed;  // allocations get page frames (false for ranges handed to submaps)
    extent* free;
};

static constexpr int kMaps = 16;
static constexpr int kExtents = 1024;
static vm_map maps[kMaps];
static int nmaps;
static extent extents[kExtents];
static extent* extent_free;
static bool extents_ready;

vm_map* kernel_map;
vm_map* kmem_map;
vm_map* mb_map;
vm_map* clean_map;
vm_map* buffer_map;
vm_map* pager_map;
vm_map* exec_map;
int mb_map_full;

static extent* extent_get() {
    if (!extents_ready) {
        for (int i = 0; i < kExtents; i++) extents[i].next = i + 1 < kExtents ? &extents[i + 1] : nullptr;
        extent_free = &extents[0];
        extents_ready = true;
    }
    extent* e = extent_free;
    if (e == nullptr) panic("vm_map: out of map extents");
    extent_free = e->next;
    return e;
}

static void extent_put(extent* e) {
    e->next = extent_free;
    extent_free = e;
}

static vm_map* map_create(vm_offset_t min, vm_offset_t max) {
    if (nmaps == kMaps) panic("vm_map: too many kernel maps");
    vm_map* m = &maps[nmaps++];
    m->min = min;
    m->max = max;
    m->system = false;
    m->backed = true;
    m->free = extent_get();
    *m->free = {min, max, nullptr};
    return m;
}

static vm_offset_t range_alloc(vm_map* m, vm_size_t size) {
    for (extent** pp = &m->free; *pp != nullptr; pp = &(*pp)->next) {
        extent* e = *pp;
        if (e->end - e->start < size) continue;
        vm_offset_t a = e->start;
        e->start += size;
        if (e->start == e->end) {
            *pp = e->next;
            extent_put(e);
        }
        return a;
    }
    return 0;
}

static void range_free(vm_map* m, vm_offset_t a, vm_size_t size) {
    vm_offset_t end = a + size;
    extent** pp = &m->free;
    while (*pp != nullptr && (*pp)->end < a) pp = &(*pp)->next;
    extent* e = *pp;
    if (e != nullptr && e->end == a) {  // joins the extent before it
        e->end = end;
        if (e->next != nullptr && e->next->start == end) {
            extent* n = e->next;
            e->end = n->end;
            e->next = n->next;
            extent_put(n);
        }
        return;
    }
    if (e != nullptr && e->start == end) {  // joins the extent after it
        e->start = a;
        return;
    }
    extent* n = extent_get();
    *n = {a, end, e};
    *pp = n;
}

void kmem_init(vm_offset_t start, vm_offset_t end) {
    nmaps = 0;
    kernel_map = map_create(start, end);
}

vm_offset_t vm_map_min(const vm_map* m) { return m->min; }
vm_offset_t vm_map_max(const vm_map* m) { return m->max; }
void vm_map_set_system(vm_map* m) { m->system = true; }

// Backs [addr, addr + size) with page frames; false (and nothing backed) when frames run out.
static bool back_pages(vm_offset_t addr, vm_size_t size) {
#ifdef RK_KERNEL
    pmap_growkernel(addr + size);
    for (vm_size_t off = 0; off < size; off += PAGE_SIZE) {
        vm_paddr_t pa = vm_page_alloc_phys();
        if (pa == 0) {
            for (vm_size_t o = 0; o < off; o += PAGE_SIZE) {
                vm_page_free_phys(pmap_kextract(addr + o));
                pmap_kremove(addr + o);
            }
            return false;
        }
        pmap_kenter(addr + off, pa);
    }
#else
    (void)addr;
    (void)size;
#endif
    return true;
}

static void unback_pages(vm_offset_t addr, vm_size_t size) {
#ifdef RK_KERNEL
    for (vm_size_t off = 0; off < size; off += PAGE_SIZE) {
        vm_page_free_phys(pmap_kextract(addr + off));
        pmap_kremove(addr + off);
    }
#else
    (void)addr;
    (void)size;
#endif
}

static vm_offset_t map_alloc(vm_map* map, vm_size_t size, bool zero) {
    size = round_page(size);
    intrmask_t s = splvm();
    vm_offset_t a = range_alloc(map, size);
    if (a != 0 && !back_pages(a, size)) {
        range_free(map, a, size);
        a = 0;
    }
    splx(s);
    if (a != 0 && zero) memset(reinterpret_cast<void*>(a), 0, size);
    return a;
}

vm_offset_t kmem_alloc(vm_map* map, vm_size_t size) { return map_alloc(map, size, true); }

vm_offset_t kmem_malloc(vm_map* map, vm_size_t size, int flags) {
    (void)flags;  // no page-out yet: waiting would not bring memory back
    size = round_page(size);
    intrmask_t s = splvm();
    vm_offset_t a = range_alloc(map, size);
    if (a == 0 && map == mb_map) {
        mb_map_full = 1;
        printf("Out of mbuf clusters - adjust NMBCLUSTERS or increase maxusers!\n");
    } else if (a != 0 && !back_pages(a, size)) {
        range_free(map, a, size);
        a = 0;
    }
    splx(s);
    return a;
}

void kmem_free(vm_map* map, vm_offset_t addr, vm_size_t size) {
    size = round_page(size);
    intrmask_t s = splvm();
    unback_pages(addr, size);
    range_free(map, addr, size);
    splx(s);
}

vm_map* kmem_suballoc(vm_map* parent, vm_offset_t* min, vm_offset_t* max, vm_size_t size) {
    size = round_page(size);
    intrmask_t s = splvm();
    vm_offset_t a = range_alloc(parent, size);
    splx(s);
    if (a == 0) panic("kmem_suballoc: bad status return of %d", 3);
    *min = a;
    *max = a + size;
    return map_create(a, a + size);
}

}  // namespace rk
