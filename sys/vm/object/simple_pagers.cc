// The simple pagers: default (anonymous memory never written out yet: zero-filled by the
// fault code, handed to the swap pager when written), physical (wired anonymous memory never
// paged) and dead (objects whose file is gone).
#include "kern/spl.h"
#include "kern/systm.h"
#include "vm/object/swap_pager.h"
#include "vm/object/vm_pager.h"
#include "vm/vm_pmap.h"

namespace rk {

static vm_object* default_pager_alloc(void* handle, vm_ooffset_t size, vm_prot_t, vm_ooffset_t offset) {
    if (handle != nullptr) panic("default_pager_alloc: handle specified");
    return vm_object_allocate(OBJT_DEFAULT, OFF_TO_IDX(size + offset + PAGE_MASK));
}
static void default_pager_dealloc(vm_object*) {}
static int default_pager_getpages(vm_object*, vm_page**, int, int) { return VM_PAGER_FAIL; }
// The swap pager makes the object a swap object as it writes.
static void default_pager_putpages(vm_object* object, vm_page** m, int count, int flags, int* rtvals) {
    swap_pager_putpages(object, m, count, (flags & (VM_PAGER_PUT_SYNC | VM_PAGER_PUT_INVAL)) != 0, rtvals);
}
static bool default_pager_haspage(vm_object*, vm_pindex_t, int*, int*) { return false; }

const pagerops defaultpagerops = {nullptr, default_pager_alloc, default_pager_dealloc, default_pager_getpages,
                                  default_pager_putpages, default_pager_haspage, nullptr, nullptr};

static vm_object* dead_pager_alloc(void*, vm_ooffset_t, vm_prot_t, vm_ooffset_t) { return nullptr; }
static void dead_pager_putpages(vm_object*, vm_page**, int count, int, int* rtvals) {
    for (int i = 0; i < count; i++) rtvals[i] = VM_PAGER_AGAIN;
}
const pagerops deadpagerops = {nullptr, dead_pager_alloc, default_pager_dealloc, default_pager_getpages,
                               dead_pager_putpages, default_pager_haspage, nullptr, nullptr};

pager_object_list_t phys_pager_object_list;
static int phys_pager_alloc_lock, phys_pager_alloc_lock_want;

static void phys_pager_init() { phys_pager_object_list.init(); }

// Named physical objects: one handle always yields the same object, grown to the request.
static vm_object* phys_pager_alloc(void* handle, vm_ooffset_t size, vm_prot_t, vm_ooffset_t offset) {
    if (offset & PAGE_MASK) return nullptr;
    vm_pindex_t pages = OFF_TO_IDX(offset + size + PAGE_MASK);
    if (handle == nullptr) return vm_object_allocate(OBJT_PHYS, pages);
    pager_alloc_lock(&phys_pager_alloc_lock, &phys_pager_alloc_lock_want, "ppall");
    vm_object* object = vm_pager_named_object(&phys_pager_object_list, OBJT_PHYS, handle, pages);
    pager_alloc_unlock(&phys_pager_alloc_lock, &phys_pager_alloc_lock_want);
    return object;
}

static void phys_pager_dealloc(vm_object* object) {
    if (object->handle != nullptr) phys_pager_object_list.remove(object);
}

static int phys_pager_getpages(vm_object*, vm_page** m, int count, int reqpage) {
    SplGuard g(splvm);
    for (int i = 0; i < count; i++) {
        if ((m[i]->flags & PG_ZERO) == 0) pmap_zero_page(m[i]->phys_addr);
        m[i]->flags |= PG_ZERO;
        vm_page_unmanage(m[i]);
        m[i]->valid = VM_PAGE_BITS_ALL;
        m[i]->dirty = 0;
        if (i != reqpage) {
            vm_page_wakeup(m[i]);
            m[i]->busy = 0;
        }
    }
    return VM_PAGER_OK;
}

static void phys_pager_putpages(vm_object*, vm_page**, int, int, int*) { panic("phys_pager_putpage called"); }

static constexpr int kPhysClusterPages = 1024;
static bool phys_pager_haspage(vm_object*, vm_pindex_t pindex, int* before, int* after) {
    if (before != nullptr) *before = pindex % kPhysClusterPages;
    if (after != nullptr) *after = kPhysClusterPages - 1 - pindex % kPhysClusterPages;
    return true;
}

const pagerops physpagerops = {phys_pager_init, phys_pager_alloc, phys_pager_dealloc, phys_pager_getpages,
                               phys_pager_putpages, phys_pager_haspage, nullptr, nullptr};

}  // namespace rk
