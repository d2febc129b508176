// Address spaces: allocation, release and fork with copy-on-write set-up of every entry.
#include "kern/spl.h"
#include "kern/systm.h"
#include "vm/map/vm_fault.h"
#include "vm/map/vm_vmspace.h"
#include "vm/object/swap_pager.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm/vm_zone.h"

namespace rk {

static vm_zone* vmspace_zone;

void vmspace_zone_init() { vmspace_zone = zinit("VMSPACE", sizeof(vmspace), 0, 0, 3); }

vmspace* vmspace_alloc(vm_offset_t min, vm_offset_t max) {
    auto* vm = static_cast<vmspace*>(zalloc_wait(vmspace_zone));
    if (vm == nullptr) panic("vmspace_alloc: no address space");
    vm_map_init(&vm->vm_map, min, max);
    pmap_pinit(&vm->vm_pmap);
    vm->vm_map.pmap = &vm->vm_pmap;
    vm->vm_refcnt = 1;
    vm->vm_shm = nullptr;
    vm->vm_rssize = vm->vm_swrss = vm->vm_tsize = vm->vm_dsize = vm->vm_ssize = 0;
    vm->vm_taddr = vm->vm_daddr = vm->vm_maxsaddr = vm->vm_minsaddr = nullptr;
    return vm;
}

// The segment sizes and addresses that fork and exec carry over.
static void vmspace_copy_sizes(vmspace* to, const vmspace* from) {
    to->vm_rssize = from->vm_rssize;
    to->vm_swrss = from->vm_swrss;
    to->vm_tsize = from->vm_tsize;
    to->vm_dsize = from->vm_dsize;
    to->vm_ssize = from->vm_ssize;
    to->vm_taddr = from->vm_taddr;
    to->vm_daddr = from->vm_daddr;
    to->vm_maxsaddr = from->vm_maxsaddr;
    to->vm_minsaddr = from->vm_minsaddr;
}

void vmspace_free(vmspace* vm) {
    if (vm->vm_refcnt == 0) panic("vmspace_free: attempt to free already freed vmspace");
    if (--vm->vm_refcnt != 0) return;
    vm_map_lock(&vm->vm_map);
    (void)vm_map_delete(&vm->vm_map, vm_map_min(&vm->vm_map), vm_map_max(&vm->vm_map));
    vm_map_unlock(&vm->vm_map);
    pmap_release(&vm->vm_pmap);
    zfree(vmspace_zone, vm);
}

void vm_map_split(vm_map_entry* entry) {
    vm_object* orig = entry->object.vm_object;
    if (orig->type != OBJT_DEFAULT && orig->type != OBJT_SWAP) return;
    if (orig->ref_count <= 1) return;
    vm_pindex_t offidxstart = OFF_TO_IDX(entry->offset);
    vm_pindex_t size = atop(entry->end - entry->start);
    vm_object* nobj = vm_pager_allocate(orig->type, nullptr, IDX_TO_OFF(size), VM_PROT_ALL, 0);
    if (nobj == nullptr) return;
    if (vm_object* source = orig->backing_object) {
        vm_object_reference(source);
        source->shadow_head.insert_tail(nobj);
        source->shadow_count++;
        source->generation++;
        source->flags &= ~OBJ_ONEMAPPING;
        nobj->backing_object = source;
        nobj->backing_object_offset = orig->backing_object_offset + IDX_TO_OFF(offidxstart);
    }
    for (vm_pindex_t idx = 0; idx < size; idx++) {
        vm_page* m;
        for (;;) {
            m = vm_page_lookup(orig, offidxstart + idx);
            if (m == nullptr || !vm_page_sleep_busy(m, true, "spltwt")) break;
        }
        if (m == nullptr) continue;
        vm_page_busy(m);
        vm_page_rename(m, nobj, idx);
        vm_page_wakeup(m);
    }
    if (orig->type == OBJT_SWAP) {
        vm_object_pip_add(orig, 1);
        swap_pager_copy(orig, nobj, offidxstart, 0);
        vm_object_pip_wakeup(orig);
    }
    entry->object.vm_object = nobj;
    entry->offset = 0;
    vm_object_deallocate(orig);
}

void vm_map_copy_entry(vm_map* src_map, vm_map* dst_map, vm_map_entry* src, vm_map_entry* dst) {
    if (vm_map_entry_is_submap(src) || vm_map_entry_is_submap(dst)) return;
    if (src->wired_count != 0) {
        vm_fault_copy_entry(dst_map, src_map, dst, src);
        return;
    }
    if ((src->eflags & MAP_ENTRY_NEEDS_COPY) == 0)
        pmap_protect(src_map->pmap, src->start, src->end, src->protection & ~VM_PROT_WRITE);
    if (vm_object* obj = src->object.vm_object) {
        if (obj->handle == nullptr && (obj->type == OBJT_DEFAULT || obj->type == OBJT_SWAP)) {
            vm_object_collapse(obj);
            if (obj->flags & OBJ_ONEMAPPING) {
                vm_map_split(src);
                obj = src->object.vm_object;
            }
        }
        vm_object_reference(obj);
        obj->flags &= ~OBJ_ONEMAPPING;
        dst->object.vm_object = obj;
        src->eflags |= MAP_ENTRY_COW | MAP_ENTRY_NEEDS_COPY;
        dst->eflags |= MAP_ENTRY_COW | MAP_ENTRY_NEEDS_COPY;
        dst->offset = src->offset;
    } else {
        dst->object.vm_object = nullptr;
        dst->offset = 0;
    }
    pmap_copy(dst_map->pmap, src_map->pmap, dst->start, dst->end - dst->start, src->start);
}

// Appends a copy of old_entry to the new map: without user wiring, unwired.
static vm_map_entry* fork_entry_copy(vm_map* new_map, vm_map_entry* old_entry) {
    vm_map_entry* e = vm_map_entry_create_nofail(new_map);
    *e = *old_entry;
    e->eflags &= ~MAP_ENTRY_USER_WIRED;
    e->wired_count = 0;
    e->prev = new_map->header.prev;
    e->next = &new_map->header;
    new_map->header.prev->next = e;
    new_map->header.prev = e;
    new_map->nentries++;
    return e;
}

static void fork_share(vm_map* old_map, vm_map* new_map, vm_map_entry* old_entry) {
    vm_object* object = old_entry->object.vm_object;
    if (object == nullptr) {
        object = vm_object_allocate(OBJT_DEFAULT, atop(old_entry->end - old_entry->start));
        old_entry->object.vm_object = object;
        old_entry->offset = 0;
    }
    if (old_entry->eflags & MAP_ENTRY_NEEDS_COPY) {
        // The extra reference makes sure a shadow is made even for a private object.
        vm_object_reference(object);
        vm_object_shadow(&old_entry->object.vm_object, &old_entry->offset,
                         atop(old_entry->end - old_entry->start));
        old_entry->eflags &= ~MAP_ENTRY_NEEDS_COPY;
        vm_object_deallocate(object);
        object = old_entry->object.vm_object;
    }
    object->flags &= ~OBJ_ONEMAPPING;
    vm_object_reference(object);
    vm_map_entry* e = fork_entry_copy(new_map, old_entry);
    pmap_copy(new_map->pmap, old_map->pmap, e->start, e->end - e->start, old_entry->start);
}

vmspace* vmspace_fork(vmspace* vm1) {
    vm_map* old_map = &vm1->vm_map;
    vm_map_lock(old_map);
    vmspace* vm2 = vmspace_alloc(vm_map_min(old_map), vm_map_max(old_map));
    vmspace_copy_sizes(vm2, vm1);
    vm_map* new_map = &vm2->vm_map;
    new_map->timestamp = 1;
    for (vm_map_entry* old_entry = old_map->header.next; old_entry != &old_map->header; old_entry = old_entry->next) {
        if (vm_map_entry_is_submap(old_entry)) panic("vm_map_fork: encountered a submap");
        switch (old_entry->inheritance) {
        case VM_INHERIT_NONE: break;
        case VM_INHERIT_SHARE: fork_share(old_map, new_map, old_entry); break;
        case VM_INHERIT_COPY: {
            vm_map_entry* e = fork_entry_copy(new_map, old_entry);
            e->object.vm_object = nullptr;
            vm_map_copy_entry(old_map, new_map, old_entry, e);
            break;
        }
        }
    }
    new_map->size = old_map->size;
    vm_map_unlock(old_map);
    return vm2;
}

int vm_map_stack(vm_map* map, vm_offset_t addrbos, vm_size_t max_ssize, vm_prot_t prot, vm_prot_t max, int cow) {
    vm_size_t init_ssize = max_ssize < SGROWSIZ ? max_ssize : SGROWSIZ;
    vm_map_lock(map);
    vm_map_entry* prev;
    if (vm_map_lookup_entry(map, addrbos, &prev) ||
        (prev->next != &map->header && prev->next->start < addrbos + max_ssize)) {
        vm_map_unlock(map);
        return KERN_NO_SPACE;
    }
    vm_offset_t bottom = addrbos + max_ssize - init_ssize;
    int rv = vm_map_insert(map, nullptr, 0, bottom, addrbos + max_ssize, prot, max, cow);
    if (rv == KERN_SUCCESS) {
        vm_map_entry* e = prev->next;
        if (e->start != bottom || e->end != addrbos + max_ssize) panic("Bad entry start/end for new stack entry");
        e->avail_ssize = max_ssize - init_ssize;
    }
    vm_map_unlock(map);
    return rv;
}

int vm_map_growstack(vmspace* vm, vm_offset_t addr, vm_size_t stack_limit) {
    vm_map* map = &vm->vm_map;
    for (;;) {
        vm_map_lock_read(map);
        vm_map_entry* prev;
        if (vm_map_lookup_entry(map, addr, &prev)) {
            vm_map_unlock_read(map);
            return KERN_SUCCESS;
        }
        vm_map_entry* stack = prev->next;
        if (stack == &map->header || stack->avail_ssize == 0 || addr >= stack->start ||
            addr < stack->start - stack->avail_ssize) {
            vm_map_unlock_read(map);
            return KERN_SUCCESS;
        }
        vm_size_t grow = round_page(stack->start - addr);
        if (grow > stack->avail_ssize) {
            vm_map_unlock_read(map);
            return KERN_NO_SPACE;
        }
        vm_offset_t floor = prev != &map->header ? prev->end : stack->start - stack->avail_ssize;
        bool is_procstack = addr >= reinterpret_cast<vm_offset_t>(vm->vm_maxsaddr);
        if (stack->start - floor < grow) {
            if (vm_map_lock_upgrade(map)) {
                stack->avail_ssize = stack->start - floor;
                vm_map_unlock(map);
            }
            return KERN_NO_SPACE;
        }
        if (is_procstack && stack_limit != 0 && ptoa(vm->vm_ssize) + grow > stack_limit) {
            vm_map_unlock_read(map);
            return KERN_NO_SPACE;
        }
        grow = (grow + SGROWSIZ - 1) / SGROWSIZ * SGROWSIZ;
        if (grow > stack->avail_ssize) grow = stack->avail_ssize;
        if (is_procstack && stack_limit != 0 && grow > stack_limit - ptoa(vm->vm_ssize))
            grow = stack_limit - ptoa(vm->vm_ssize);
        if (!vm_map_lock_upgrade(map)) continue;
        vm_offset_t old_start = stack->start;
        vm_offset_t bottom = old_start - grow;
        vm_size_t room = stack->avail_ssize;
        if (bottom < floor) {
            bottom = floor;
            room = old_start - floor;
        }
        int rv = vm_map_insert(map, nullptr, 0, bottom, old_start, VM_PROT_ALL, VM_PROT_ALL, 0);
        if (rv == KERN_SUCCESS) {
            vm_map_entry* e = prev->next;
            if (e->start != bottom || e->end != old_start) panic("Bad stack grow start/end in new stack entry");
            e->avail_ssize = room - (old_start - bottom);
            if (is_procstack) vm->vm_ssize += atop(old_start - bottom);
        }
        vm_map_unlock(map);
        return rv;
    }
}

// Puts nv in the slot in place of the old address space, which loses the slot's reference.
static void vmspace_replace(vmspace** vmp, vmspace* nv, bool current) {
    vmspace* old = *vmp;
    pmap_pinit2(&nv->vm_pmap);
    vmspace_free(old);
    *vmp = nv;
    if (current) pmap_activate(&nv->vm_pmap);
}

void vmspace_exec(vmspace** vmp, bool current) {
    vmspace* old = *vmp;
    vmspace* nv = vmspace_alloc(vm_map_min(&old->vm_map), vm_map_max(&old->vm_map));
    vmspace_copy_sizes(nv, old);
    vmspace_replace(vmp, nv, current);
}

void vmspace_unshare(vmspace** vmp, bool current) {
    if ((*vmp)->vm_refcnt == 1) return;
    vmspace_replace(vmp, vmspace_fork(*vmp), current);
}

}  // namespace rk
