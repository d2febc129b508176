// The pager switch and its generic entry points.
#include "kern/errno.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vm/object/swap_pager.h"
#include "vm/object/vm_pager.h"
#include "vm/object/vnode_pager.h"
#include "vm/vm_kern.h"
#include "vm/vm_pmap.h"

namespace rk {

const pagerops* pagertab[npagers] = {
    &defaultpagerops,  // OBJT_DEFAULT
    &swappagerops,     // OBJT_SWAP
    &vnodepagerops,    // OBJT_VNODE
    &devicepagerops,   // OBJT_DEVICE
    &physpagerops,     // OBJT_PHYS
    &deadpagerops,     // OBJT_DEAD
};

void vm_pager_init() {
    for (const pagerops* ops : pagertab)
        if (ops != nullptr && ops->pgo_init != nullptr) ops->pgo_init();
}

vm_object* vm_pager_allocate(objtype_t type, void* handle, vm_ooffset_t size, vm_prot_t prot, vm_ooffset_t off) {
    const pagerops* ops = pagertab[type];
    return ops != nullptr && ops->pgo_alloc != nullptr ? ops->pgo_alloc(handle, size, prot, off) : nullptr;
}

void vm_pager_deallocate(vm_object* object) {
    const pagerops* ops = pagertab[object->type];
    if (ops != nullptr && ops->pgo_dealloc != nullptr) ops->pgo_dealloc(object);
}

int vm_pager_get_pages(vm_object* object, vm_page** m, int count, int reqpage) {
    const pagerops* ops = pagertab[object->type];
    if (ops == nullptr || ops->pgo_getpages == nullptr) return VM_PAGER_FAIL;
    int r = ops->pgo_getpages(object, m, count, reqpage);
    if (r == VM_PAGER_OK && m[reqpage]->valid != VM_PAGE_BITS_ALL) vm_page_zero_invalid(m[reqpage], true);
    return r;
}

void vm_pager_put_pages(vm_object* object, vm_page** m, int count, int flags, int* rtvals) {
    const pagerops* ops = pagertab[object->type];
    if (ops != nullptr && ops->pgo_putpages != nullptr) {
        ops->pgo_putpages(object, m, count, flags, rtvals);
        return;
    }
    for (int i = 0; i < count; i++) rtvals[i] = VM_PAGER_AGAIN;
}

bool vm_pager_has_page(vm_object* object, vm_pindex_t pindex, int* before, int* after) {
    const pagerops* ops = pagertab[object->type];
    if (before != nullptr) *before = 0;
    if (after != nullptr) *after = 0;
    return ops != nullptr && ops->pgo_haspage != nullptr && ops->pgo_haspage(object, pindex, before, after);
}

void vm_pager_page_unswapped(vm_page* m) {
    const pagerops* ops = pagertab[m->object->type];
    if (ops != nullptr && ops->pgo_pageunswapped != nullptr) ops->pgo_pageunswapped(m);
}

void vm_pager_strategy(vm_object* object, buf* bp) {
    const pagerops* ops = pagertab[object->type];
    if (ops != nullptr && ops->pgo_strategy != nullptr) {
        ops->pgo_strategy(object, bp);
        return;
    }
    bp->b_flags |= B_ERROR;
    bp->b_error = ENXIO;
    biodone(bp);
}

vm_offset_t vm_pager_map_page(vm_page* m) {
    vm_offset_t kva = kmem_alloc_wait(pager_map, PAGE_SIZE);
    if (kva == 0) panic("vm_pager_map_page: pager_map has no room for a page");
    pmap_kenter(kva, m->phys_addr);
    return kva;
}

void vm_pager_unmap_page(vm_offset_t kva) {
    pmap_kremove(kva);
    kmem_free_wakeup(pager_map, kva, PAGE_SIZE);
}

vm_object* vm_pager_object_lookup(pager_object_list_t* pg_list, void* handle) {
    for (vm_object* object : *pg_list)
        if (object->handle == handle) return object;
    return nullptr;
}

vm_object* vm_pager_named_object(pager_object_list_t* pg_list, objtype_t type, void* handle, vm_pindex_t pages) {
    vm_object* object = vm_pager_object_lookup(pg_list, handle);
    if (object == nullptr) {
        object = vm_object_allocate(type, pages);
        object->handle = handle;
        pg_list->insert_tail(object);
    } else {
        vm_object_reference(object);
        if (pages > object->size) object->size = pages;
    }
    return object;
}

}  // namespace rk
