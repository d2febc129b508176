// mincore: one byte per page of a range saying whether the page is resident, referenced and
// modified. The map lock is dropped around every store to the user's vector (which may
// fault); a change of the map meanwhile restarts the walk at the page being reported.
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "machine/pmap_pv.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_mmap_args.h"
#include "vm/map/vm_vmspace.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"

namespace rk {

namespace {

// What the object knows of a page the physical map does not show.
uint8_t object_page_status(vm_map_entry* e, vm_offset_t va) {
    vm_page* m = vm_page_lookup(e->object.vm_object, OFF_TO_IDX(e->offset + (va - e->start)));
    if (m == nullptr) return 0;
    uint8_t info = MINCORE_INCORE;
    if (m->dirty != 0 || pmap_is_modified(m)) info |= MINCORE_MODIFIED_OTHER;
    if ((m->flags & PG_REFERENCED) || pmap_ts_referenced(m) != 0) {
        m->flags |= PG_REFERENCED;
        info |= MINCORE_REFERENCED_OTHER;
    }
    return info;
}

// The vector's bytes from *last + 1 up to index (exclusive) become 0, then index gets info
// (index -1: only the zeroes).
int store_status(char* vec, int* last, int index, int info) {
    while (*last + 1 < index) {
        ++*last;
        if (subyte(vec + *last, 0) != 0) return EFAULT;
    }
    if (info >= 0) {
        if (subyte(vec + index, info) != 0) return EFAULT;
        *last = index;
    }
    return 0;
}

}  // namespace

int mincore(proc* p, mincore_args* uap) {
    vm_offset_t addr, end;
    if (!user_page_range(uap->addr, uap->len, &addr, &end)) return EINVAL;
    vm_map* map = &p->p_vmspace->vm_map;
    pmap_t pmap = &p->p_vmspace->vm_pmap;
    int last = -1;
    vm_offset_t from = addr;
restart:
    vm_map_lock_read(map);
    unsigned int timestamp = map->timestamp;
    vm_map_entry* e;
    if (!vm_map_lookup_entry(map, from, &e)) e = e->next;
    for (; e != &map->header && e->start < end; e = e->next) {
        if (vm_map_entry_is_submap(e) || e->object.vm_object == nullptr) continue;
        vm_offset_t va = max(from, e->start), stop = min(end, e->end);
        for (; va < stop; va += PAGE_SIZE) {
            int info = pmap_mincore(pmap, va);
            if (info == 0) info = object_page_status(e, va);
            vm_map_unlock_read(map);
            if (int error = store_status(uap->vec, &last, static_cast<int>(atop(va - addr)), info); error != 0)
                return error;
            vm_map_lock_read(map);
            if (map->timestamp != timestamp) {
                vm_map_unlock_read(map);
                from = va;
                goto restart;
            }
        }
    }
    vm_map_unlock_read(map);
    if (int error = store_status(uap->vec, &last, static_cast<int>(atop(end - addr)), -1); error != 0) return error;
    vm_map_lock_read(map);
    bool changed = map->timestamp != timestamp;
    vm_map_unlock_read(map);
    if (changed) {
        from = addr;
        goto restart;
    }
    return 0;
}

}  // namespace rk
