// Range operations on address maps: protection, inheritance, advice, wiring, and the
// fault-time lookup. Each takes the map lock itself.
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vfs/vnode/vnode.h"
#include "vm/map/vm_fault.h"
#include "vm/map/vm_map.h"
#include "vm/object/vm_object.h"
#include "vm/object/vnode_pager.h"
#include "vm/vm_pmap.h"

namespace rk {

// Looks up start and clips there; the first entry of the range (or the one after a hole).
static vm_map_entry* range_first(vm_map* map, vm_offset_t start) {
    vm_map_entry* entry;
    if (vm_map_lookup_entry(map, start, &entry)) vm_map_clip_start(map, entry, start);
    else entry = entry->next;
    return entry;
}

// Locks the map for a range change that may clip, clamping the range; false (unlocked) when
// the map has no room for the entries clipping may add.
static bool lock_for_clips(vm_map* map, vm_offset_t* start, vm_offset_t* end) {
    vm_map_lock(map);
    vm_map_clamp(map, start, end);
    if (entry_room_for_clips(map)) return true;
    vm_map_unlock(map);
    return false;
}

int vm_map_protect(vm_map* map, vm_offset_t start, vm_offset_t end, vm_prot_t new_prot, bool set_max) {
    if (!lock_for_clips(map, &start, &end)) return KERN_RESOURCE_SHORTAGE;
    vm_map_entry* first = range_first(map, start);
    for (vm_map_entry* e = first; e != &map->header && e->start < end; e = e->next) {
        int bad = vm_map_entry_is_submap(e) ? KERN_INVALID_ARGUMENT
                  : (new_prot & e->max_protection) != new_prot ? KERN_PROTECTION_FAILURE : KERN_SUCCESS;
        if (bad != KERN_SUCCESS) {
            vm_map_unlock(map);
            return bad;
        }
    }
    for (vm_map_entry* e = first; e != &map->header && e->start < end;) {
        vm_map_clip_end(map, e, end);
        vm_prot_t old = e->protection;
        if (set_max) {
            e->max_protection = new_prot;
            e->protection = new_prot & old;
        } else {
            e->protection = new_prot;
        }
        if (e->protection != old) {
            vm_prot_t p = e->protection;
            if (e->eflags & MAP_ENTRY_COW) p &= ~VM_PROT_WRITE;
            pmap_protect(map->pmap, e->start, e->end, p);
        }
        vm_map_simplify_entry(map, e);  // may absorb the next entry; e itself stays
        e = e->next;
    }
    vm_map_unlock(map);
    return KERN_SUCCESS;
}

int vm_map_inherit(vm_map* map, vm_offset_t start, vm_offset_t end, vm_inherit_t inh) {
    if (inh != VM_INHERIT_SHARE && inh != VM_INHERIT_COPY && inh != VM_INHERIT_NONE) return KERN_INVALID_ARGUMENT;
    if (!lock_for_clips(map, &start, &end)) return KERN_RESOURCE_SHORTAGE;
    for (vm_map_entry* e = range_first(map, start); e != &map->header && e->start < end;) {
        vm_map_clip_end(map, e, end);
        e->inheritance = inh;
        vm_map_simplify_entry(map, e);  // may absorb the next entry; e itself stays
        e = e->next;
    }
    vm_map_unlock(map);
    return KERN_SUCCESS;
}

static void advise_flags(vm_map_entry* e, int advice) {
    switch (advice) {
    case VM_ADV_NORMAL: e->eflags &= ~MAP_ENTRY_BEHAV_MASK; break;
    case VM_ADV_RANDOM: e->eflags = (e->eflags & ~MAP_ENTRY_BEHAV_MASK) | MAP_ENTRY_BEHAV_RANDOM; break;
    case VM_ADV_SEQUENTIAL: e->eflags = (e->eflags & ~MAP_ENTRY_BEHAV_MASK) | MAP_ENTRY_BEHAV_SEQUENTIAL; break;
    case VM_ADV_NOSYNC: e->eflags |= MAP_ENTRY_NOSYNC; break;
    case VM_ADV_AUTOSYNC: e->eflags &= ~MAP_ENTRY_NOSYNC; break;
    case VM_ADV_NOCORE: e->eflags |= MAP_ENTRY_NOCOREDUMP; break;
    case VM_ADV_CORE: e->eflags &= ~MAP_ENTRY_NOCOREDUMP; break;
    }
}

int vm_map_madvise(vm_map* map, vm_offset_t start, vm_offset_t end, int advice) {
    if (advice < 0 || advice > VM_ADV_CORE) return KERN_INVALID_ARGUMENT;
    if (advice == VM_ADV_WILLNEED || advice == VM_ADV_DONTNEED || advice == VM_ADV_FREE) {
        vm_map_lock_read(map);
        vm_map_clamp(map, &start, &end);
        vm_map_entry* e;
        if (!vm_map_lookup_entry(map, start, &e)) e = e->next;
        for (; e != &map->header && e->start < end; e = e->next) {
            if (vm_map_entry_is_submap(e)) continue;
            vm_offset_t s = max(start, e->start), t = min(end, e->end);
            vm_pindex_t pindex = OFF_TO_IDX(e->offset + (s - e->start));
            vm_object_madvise(e->object.vm_object, pindex, atop(t - s), advice);
            if (advice == VM_ADV_WILLNEED)
                pmap_object_init_pt(map->pmap, s, e->object.vm_object, pindex, t - s, 1, e->protection);
        }
        vm_map_unlock_read(map);
        return KERN_SUCCESS;
    }
    if (!lock_for_clips(map, &start, &end)) return KERN_RESOURCE_SHORTAGE;
    for (vm_map_entry* e = range_first(map, start); e != &map->header && e->start < end;) {
        if (!vm_map_entry_is_submap(e)) {
            vm_map_clip_end(map, e, end);
            advise_flags(e, advice);
            vm_map_simplify_entry(map, e);
        }
        e = e->next;
    }
    vm_map_unlock(map);
    return KERN_SUCCESS;
}

// Gives an entry about to be wired its object: a shadow for a writable needs-copy entry,
// a default object for an entry without one.
static void wire_prepare(vm_map* map, vm_map_entry* e) {
    if (vm_map_entry_is_submap(e)) return;
    if ((e->eflags & MAP_ENTRY_NEEDS_COPY) && (e->protection & VM_PROT_WRITE)) {
        vm_object_shadow(&e->object.vm_object, &e->offset, atop(e->end - e->start));
        e->eflags &= ~MAP_ENTRY_NEEDS_COPY;
    } else if (e->object.vm_object == nullptr && !map->system_map) {
        e->object.vm_object = vm_object_allocate(OBJT_DEFAULT, atop(e->end - e->start));
        e->offset = 0;
    }
}

static int map_unwire(vm_map* map, vm_map_entry* start_entry, vm_offset_t start, vm_offset_t end) {
    vm_map_clip_start(map, start_entry, start);
    vm_map_entry* e = start_entry;
    for (; e != &map->header && e->start < end; e = e->next) {
        if (e->wired_count == 0 || (e->end < end && (e->next == &map->header || e->next->start > e->end))) {
            vm_map_unlock(map);
            return KERN_INVALID_ARGUMENT;
        }
    }
    for (e = start_entry; e != &map->header && e->start < end; e = e->next) {
        vm_map_clip_end(map, e, end);
        if (--e->wired_count == 0) vm_fault_unwire(map, e->start, e->end);
    }
    vm_map_simplify_entry(map, start_entry);
    vm_map_unlock(map);
    return KERN_SUCCESS;
}

static int map_wire(vm_map* map, vm_map_entry* start_entry, vm_offset_t start, vm_offset_t end) {
    vm_map_entry* e;
    for (e = start_entry; e != &map->header && e->start < end; e = e->next) {
        if (e->wired_count == 0) wire_prepare(map, e);
        vm_map_clip_start(map, e, start);
        vm_map_clip_end(map, e, end);
        e->wired_count++;
        if (e->end < end && (e->next == &map->header || e->next->start > e->end)) {
            for (; e != start_entry->prev; e = e->prev) e->wired_count--;
            vm_map_unlock(map);
            return KERN_INVALID_ARGUMENT;
        }
    }
    bool kernel = map->pmap == kernel_pmap;
    if (kernel) vm_map_unlock(map);
    else vm_map_lock_downgrade(map);
    int rv = KERN_SUCCESS;
    vm_offset_t failed_at = end;
    for (e = start_entry; e != &map->header && e->start < end; e = e->next) {
        if (rv == KERN_SUCCESS && e->wired_count == 1) {
            rv = vm_fault_wire(map, e->start, e->end);
            if (rv != KERN_SUCCESS) {
                failed_at = e->start;
                e->wired_count--;
            }
        } else if (rv != KERN_SUCCESS) {
            e->wired_count--;
        }
    }
    if (!kernel) vm_map_unlock_read(map);
    vm_map_lock(map);
    if (rv != KERN_SUCCESS) {
        vm_map_unlock(map);
        if (failed_at > start) (void)vm_map_pageable(map, start, failed_at, true);
        return rv;
    }
    vm_map_simplify_entry(map, start_entry);
    vm_map_unlock(map);
    return KERN_SUCCESS;
}

int vm_map_pageable(vm_map* map, vm_offset_t start, vm_offset_t end, bool pageable) {
    vm_map_lock(map);
    vm_map_clamp(map, &start, &end);
    vm_map_entry* e;
    if (!vm_map_lookup_entry(map, start, &e)) {
        vm_map_unlock(map);
        return KERN_INVALID_ADDRESS;
    }
    return pageable ? map_unwire(map, e, start, end) : map_wire(map, e, start, end);
}

void vm_map_lookup_done(vm_map* map, vm_map_entry*) { vm_map_unlock_read(map); }

// Makes the entry's shadow or object under an upgraded lock; false when the lock was lost.
static bool lookup_make_object(vm_map* map, vm_map_entry* e, bool shadow) {
    if (!vm_map_lock_upgrade(map)) return false;
    if (shadow) {
        vm_object_shadow(&e->object.vm_object, &e->offset, atop(e->end - e->start));
        e->eflags &= ~MAP_ENTRY_NEEDS_COPY;
    } else {
        e->object.vm_object = vm_object_allocate(OBJT_DEFAULT, atop(e->end - e->start));
        e->offset = 0;
    }
    vm_map_lock_downgrade(map);
    return true;
}

int vm_map_lookup(vm_map** var_map, vm_offset_t vaddr, vm_prot_t fault_type, vm_map_entry** out_entry,
                  vm_object** object, vm_pindex_t* pindex, vm_prot_t* out_prot, bool* wired) {
    for (;;) {
        vm_map* map = *var_map;
        vm_map_lock_read(map);
        vm_map_entry* e = map->hint;
        if (e == &map->header || vaddr < e->start || vaddr >= e->end) {
            if (!vm_map_lookup_entry(map, vaddr, &e)) {
                vm_map_unlock_read(map);
                return KERN_INVALID_ADDRESS;
            }
        }
        if (vm_map_entry_is_submap(e)) {
            *var_map = e->object.sub_map;
            vm_map_unlock_read(map);
            continue;
        }
        vm_prot_t prot = (fault_type & VM_PROT_OVERRIDE_WRITE) ? e->max_protection : e->protection;
        fault_type &= VM_PROT_ALL;
        if ((fault_type & prot) != fault_type ||
            ((e->eflags & MAP_ENTRY_USER_WIRED) && (e->eflags & MAP_ENTRY_NEEDS_COPY) &&
             (fault_type & VM_PROT_WRITE) && prot == e->protection && (fault_type & VM_PROT_OVERRIDE_WRITE) == 0)) {
            vm_map_unlock_read(map);
            return KERN_PROTECTION_FAILURE;
        }
        *wired = e->wired_count != 0;
        if (*wired) prot = fault_type = e->protection;
        if (e->eflags & MAP_ENTRY_NEEDS_COPY) {
            if (fault_type & VM_PROT_WRITE) {
                if (!lookup_make_object(map, e, true)) continue;
            } else {
                prot &= ~VM_PROT_WRITE;
            }
        }
        if (e->object.vm_object == nullptr && !map->system_map) {
            if (!lookup_make_object(map, e, false)) continue;
        }
        *pindex = OFF_TO_IDX((vaddr - e->start) + e->offset);
        *object = e->object.vm_object;
        *out_entry = e;
        *out_prot = prot;
        return KERN_SUCCESS;
    }
}

}  // namespace rk

namespace rk {

static int user_unwire(vm_map* map, vm_map_entry* entry, vm_offset_t start, vm_offset_t end) {
    vm_map_clip_start(map, entry, start);
    for (vm_map_entry* e = entry; e != &map->header && e->start < end; e = e->next) {
        if ((e->eflags & MAP_ENTRY_USER_WIRED) == 0) continue;
        vm_map_clip_end(map, e, end);
        e->eflags &= ~MAP_ENTRY_USER_WIRED;
        if (--e->wired_count == 0) vm_fault_unwire(map, e->start, e->end);
    }
    for (vm_map_entry* e = entry; e != &map->header && e->start < end; e = e->next) vm_map_simplify_entry(map, e);
    vm_map_unlock(map);
    return KERN_SUCCESS;
}

// Wires one entry's pages with the map unlocked; the entry (looked up again) or null with *rv
// set when the wiring failed or the entry went away meanwhile.
static vm_map_entry* user_wire_entry(vm_map* map, vm_map_entry* e, int* rv) {
    vm_offset_t s = e->start, t = e->end;
    vm_map_unlock(map);
    *rv = vm_fault_user_wire(map, s, t);
    vm_map_lock(map);
    if (!vm_map_lookup_entry(map, s, &e)) {
        if (*rv == KERN_SUCCESS) *rv = KERN_INVALID_ADDRESS;
        return nullptr;
    }
    if (*rv != KERN_SUCCESS) {
        e->wired_count--;
        e->eflags &= ~MAP_ENTRY_USER_WIRED;
        return nullptr;
    }
    return e;
}

int vm_map_user_pageable(vm_map* map, vm_offset_t start, vm_offset_t end, bool pageable) {
    if (!lock_for_clips(map, &start, &end)) return KERN_RESOURCE_SHORTAGE;
    vm_map_entry* entry;
    if (!vm_map_lookup_entry(map, start, &entry)) {
        vm_map_unlock(map);
        return KERN_INVALID_ADDRESS;
    }
    if (pageable) return user_unwire(map, entry, start, end);
    for (vm_map_entry* e = entry; e != &map->header && e->start < end; e = e->next) {
        if (e->eflags & MAP_ENTRY_USER_WIRED) continue;
        if (e->wired_count != 0) {  // already wired by the kernel
            e->wired_count++;
            e->eflags |= MAP_ENTRY_USER_WIRED;
            continue;
        }
        wire_prepare(map, e);
        vm_map_clip_start(map, e, start);
        vm_map_clip_end(map, e, end);
        e->wired_count++;
        e->eflags |= MAP_ENTRY_USER_WIRED;
        vm_offset_t s = e->start;
        int rv;
        e = user_wire_entry(map, e, &rv);
        if (e == nullptr) {
            vm_map_unlock(map);
            if (s > start) (void)vm_map_user_pageable(map, start, s, true);
            return rv;
        }
        vm_map_simplify_entry(map, e);
    }
    vm_map_unlock(map);
    return KERN_SUCCESS;
}

}  // namespace rk

namespace rk {

// Cleans the file pages under one entry's part of the range: down the backing chain to the
// object that holds them.
static void clean_entry(vm_map_entry* e, vm_offset_t start, vm_offset_t end, bool syncio, bool invalidate,
                        int* wberror) {
    vm_offset_t s = max(start, e->start);
    vm_size_t size = min(end, e->end) - s;
    vm_ooffset_t offset = e->offset + (s - e->start);
    vm_object* object = e->object.vm_object;
    if (vm_map_entry_is_submap(e)) {
        vm_map_entry* sub;
        vm_map* smap = e->object.sub_map;
        if (!vm_map_lookup_entry(smap, offset, &sub)) return;
        size = min<vm_size_t>(size, sub->end - offset);
        offset = sub->offset + (offset - sub->start);
        object = sub->object.vm_object;
    }
    while (object != nullptr && object->backing_object != nullptr) {
        offset += object->backing_object_offset;
        object = object->backing_object;
        if (static_cast<vm_ooffset_t>(IDX_TO_OFF(object->size)) < offset + size)
            size = static_cast<vm_size_t>(IDX_TO_OFF(object->size) - offset);
    }
    if (object == nullptr || object->type != OBJT_VNODE || (e->protection & VM_PROT_WRITE) == 0) return;
    vm_object_reference(object);
    vm_pindex_t first = OFF_TO_IDX(offset), last = OFF_TO_IDX(offset + size + PAGE_MASK);
    // The pages go out through the file's write, which wants the vnode locked as the page-out
    // daemon and fsync have it: unlocked, two writes of the same blocks could run at once.
    auto* vp = static_cast<vnode*>(object->handle);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curproc);
    int failed = vm_object_page_clean(object, first, last, ((syncio || invalidate) ? 1 : 0) | (invalidate ? 2 : 0));
    if (wberror != nullptr && *wberror == 0) *wberror = vnode_pager_wberror(vp, failed, nullptr);
    (void)VOP_UNLOCK(vp, 0, curproc);
    if (invalidate) vm_object_page_remove(object, first, last, false);
    vm_object_deallocate(object);
}

int vm_map_clean(vm_map* map, vm_offset_t start, vm_offset_t end, bool syncio, bool invalidate, int* wberror) {
    vm_map_lock_read(map);
    vm_map_clamp(map, &start, &end);
    vm_map_entry* entry;
    if (!vm_map_lookup_entry(map, start, &entry)) {
        vm_map_unlock_read(map);
        return KERN_INVALID_ADDRESS;
    }
    for (vm_map_entry* e = entry; e != &map->header && e->start < end; e = e->next) {
        int bad = vm_map_entry_is_submap(e) ? KERN_INVALID_ARGUMENT
                  : (end > e->end && (e->next == &map->header || e->end != e->next->start)) ? KERN_INVALID_ADDRESS
                                                                                              : KERN_SUCCESS;
        if (bad != KERN_SUCCESS) {
            vm_map_unlock_read(map);
            return bad;
        }
    }
    if (invalidate) pmap_remove(map->pmap, start, end);
    for (vm_map_entry* e = entry; e != &map->header && e->start < end; e = e->next)
        clean_entry(e, start, end, syncio, invalidate, wberror);
    vm_map_unlock_read(map);
    return KERN_SUCCESS;
}

}  // namespace rk
