// Address maps: the entry ring, lookup with a hint, insertion with merging, free-space search,
// clipping and simplification, deletion. Changes run under the exclusive lock and bump the
// timestamp; kmem_map and mb_map are also used from interrupts and are changed at splvm.
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "vm/map/vm_fault.h"
#include "vm/map/vm_map.h"
#include "vm/object/swap_pager.h"
#include "vm/object/vm_object.h"
#include "vm/vm_kern.h"
#include "vm/vm_param.h"
#include "vm/vm_pmap.h"
#include "vm/vm_zone.h"

namespace rk {

static vm_zone mapzone_store, mapentzone_store, kmapentzone_store;
static vm_zone* mapzone = &mapzone_store;
static vm_zone* mapentzone = &mapentzone_store;
static vm_zone* kmapentzone = &kmapentzone_store;
static vm_object kmapentobj;
static constexpr int kMapInit = 10, kMapEntryInit = 128;
static vm_map map_init[kMapInit];
static vm_map_entry kmap_entry_init[kMapEntryInit];
static vm_map_entry map_entry_init[kMapEntryInit];

// The object zone started before these: the zone list keeps it.
void vm_map_startup() {
    zbootinit(mapzone, "MAP", sizeof(vm_map), map_init, kMapInit);
    zbootinit(kmapentzone, "KMAP ENTRY", sizeof(vm_map_entry), kmap_entry_init, kMapEntryInit);
    zbootinit(mapentzone, "MAP ENTRY", sizeof(vm_map_entry), map_entry_init, kMapEntryInit);
}

void vm_map_lock(vm_map* map) {
    if (lockmgr(&map->lock, LK_EXCLUSIVE, nullptr, curproc) != 0) panic("vm_map_lock: failed to get lock");
    map->timestamp++;
}

void vm_map_unlock(vm_map* map) { (void)lockmgr(&map->lock, LK_RELEASE, nullptr, curproc); }

void vm_map_lock_read(vm_map* map) {
    if (lockmgr(&map->lock, LK_SHARED, nullptr, curproc) != 0) panic("vm_map_lock_read: failed to get lock");
}

void vm_map_unlock_read(vm_map* map) { (void)lockmgr(&map->lock, LK_RELEASE, nullptr, curproc); }

bool vm_map_lock_upgrade(vm_map* map) {
    if (lockmgr(&map->lock, LK_EXCLUPGRADE, nullptr, curproc) != 0) return false;
    map->timestamp++;
    return true;
}

void vm_map_lock_downgrade(vm_map* map) { (void)lockmgr(&map->lock, LK_DOWNGRADE, nullptr, curproc); }

void vm_map_init(vm_map* map, vm_offset_t min, vm_offset_t max) {
    map->header.next = map->header.prev = &map->header;
    map->header.start = min;
    map->header.end = max;
    map->nentries = 0;
    map->size = 0;
    map->system_map = 0;
    map->hint = &map->header;
    map->timestamp = 0;
    map->first_free = &map->header;
    lockinit(&map->lock, 4, "thrd_sleep", 0, LK_NOPAUSE);
}

vm_map* vm_map_create(pmap_t pmap, vm_offset_t min, vm_offset_t max) {
    auto* map = static_cast<vm_map*>(zalloc(mapzone));
    if (map == nullptr) return nullptr;
    vm_map_init(map, min, max);
    map->pmap = pmap;
    return map;
}

static vm_zone* entry_zone(const vm_map* map) {
    return (map->system_map || mapentzone == nullptr) ? kmapentzone : mapentzone;
}

// Entries of the kernel maps' zone that only changes which cannot fail may take: a free that
// splits an entry must find one, a new mapping can be refused.
static constexpr int kKmapEntryReserve = 8;

vm_map_entry* vm_map_entry_create(vm_map* map) {
    vm_zone* z = entry_zone(map);
    if (z != kmapentzone) return static_cast<vm_map_entry*>(zalloc(z));
    SplGuard g(splhigh);
    if (!zstock(z, kKmapEntryReserve + 1)) return nullptr;
    return static_cast<vm_map_entry*>(zalloc(z));
}

vm_map_entry* vm_map_entry_create_nofail(vm_map* map) {
    vm_zone* z = entry_zone(map);
    for (;;) {
        auto* e = static_cast<vm_map_entry*>(z == kmapentzone ? zalloci(z) : zalloc(z));
        if (e != nullptr) return e;
        // The kernel maps' reserve is gone, or nothing could wait for a refill.
        if (z == kmapentzone || cold || panicstr != nullptr) panic("vm_map_entry_create: kernel resources exhausted");
        (void)tsleep(z, PVM, "mapent", hz);  // a user map's zone refills from the kernel map
    }
}

void vm_map_entry_dispose(vm_map* map, vm_map_entry* entry) {
    vm_zone* z = entry_zone(map);
    if (z == kmapentzone) zfreei(z, entry);
    else zfree(z, entry);
}

// Room for n more entries: ordinary maps are capped so that clipping on request cannot
// drain the entry zone.
static bool entry_room(const vm_map* map, int n) {
    return map->system_map || map->nentries + n <= MAX_MAP_ENTRIES;
}

bool entry_room_for_clips(const vm_map* map) { return entry_room(map, 2); }

static void entry_link(vm_map* map, vm_map_entry* after, vm_map_entry* e) {
    map->nentries++;
    e->prev = after;
    e->next = after->next;
    e->next->prev = e;
    after->next = e;
}

static void entry_unlink(vm_map* map, vm_map_entry* e) {
    map->nentries--;
    e->next->prev = e->prev;
    e->prev->next = e->next;
}

bool vm_map_lookup_entry(vm_map* map, vm_offset_t address, vm_map_entry** entry) {
    vm_map_entry* last = &map->header;
    vm_map_entry* cur = map->hint;
    if (cur == last) cur = cur->next;
    if (address >= cur->start) {
        if (cur != last && cur->end > address) {
            *entry = cur;
            return true;
        }
    } else {
        last = cur->next;  // search from the first entry up to and including the hint
        cur = map->header.next;
    }
    for (; cur != last; cur = cur->next) {
        if (cur->end > address) {
            if (address >= cur->start) {
                *entry = cur;
                map->hint = cur;
                return true;
            }
            break;
        }
    }
    *entry = cur->prev;
    map->hint = *entry;
    return false;
}

// Merges `other` (a neighbour) into entry when they are alike.
static bool entries_alike(const vm_map_entry* a, const vm_map_entry* b) {
    return ((a->eflags | b->eflags) & MAP_ENTRY_ALONE) == 0 && a->object.vm_object == b->object.vm_object &&
           (a->object.vm_object == nullptr || a->offset + (a->end - a->start) == b->offset) &&
           a->eflags == b->eflags && a->protection == b->protection && a->max_protection == b->max_protection &&
           a->inheritance == b->inheritance && a->wired_count == b->wired_count && a->avail_ssize == 0 &&
           b->avail_ssize == 0;  // stack entries keep their growth room apart
}

static void merge_away(vm_map* map, vm_map_entry* entry, vm_map_entry* gone) {
    entry_unlink(map, gone);
    if (map->first_free == gone) map->first_free = entry;
    if (map->hint == gone) map->hint = entry;
    if (gone->object.vm_object != nullptr) vm_object_deallocate(gone->object.vm_object);
    vm_map_entry_dispose(map, gone);
}

void vm_map_simplify_entry(vm_map* map, vm_map_entry* entry) {
    if (vm_map_entry_is_submap(entry)) return;
    vm_map_entry* prev = entry->prev;
    if (prev != &map->header && prev->end == entry->start && entries_alike(prev, entry) &&
        !vm_map_entry_is_submap(prev)) {
        entry->start = prev->start;
        entry->offset = prev->offset;
        merge_away(map, entry, prev);
    }
    vm_map_entry* next = entry->next;
    if (next != &map->header && entry->end == next->start && entries_alike(entry, next) &&
        !vm_map_entry_is_submap(next)) {
        entry->end = next->end;
        merge_away(map, entry, next);
    }
}

// Gives an entry without object its own default object so that clipped pieces share it.
static void clip_prepare(vm_map* map, vm_map_entry* entry) {
    if (entry->object.vm_object == nullptr && !map->system_map) {
        entry->object.vm_object = vm_object_allocate(OBJT_DEFAULT, atop(entry->end - entry->start));
        entry->offset = 0;
    }
}

static vm_map_entry* clip_copy(vm_map* map, vm_map_entry* entry) {
    vm_map_entry* e = vm_map_entry_create_nofail(map);
    *e = *entry;
    if (!vm_map_entry_is_submap(e) && e->object.vm_object != nullptr) vm_object_reference(e->object.vm_object);
    return e;
}

void _vm_map_clip_start(vm_map* map, vm_map_entry* entry, vm_offset_t start) {
    vm_map_simplify_entry(map, entry);
    clip_prepare(map, entry);
    vm_map_entry* e = clip_copy(map, entry);
    e->end = start;
    entry->offset += start - entry->start;
    entry->start = start;
    entry_link(map, entry->prev, e);
}

void _vm_map_clip_end(vm_map* map, vm_map_entry* entry, vm_offset_t end) {
    clip_prepare(map, entry);
    vm_map_entry* e = clip_copy(map, entry);
    e->start = entry->end = end;
    e->offset += end - entry->start;
    entry_link(map, entry, e);
}

void vm_map_clip_start(vm_map* map, vm_map_entry* entry, vm_offset_t start) {
    if (start > entry->start) _vm_map_clip_start(map, entry, start);
}

void vm_map_clip_end(vm_map* map, vm_map_entry* entry, vm_offset_t end) {
    if (end < entry->end) _vm_map_clip_end(map, entry, end);
}

void vm_map_clamp(const vm_map* map, vm_offset_t* start, vm_offset_t* end) {
    if (*start < vm_map_min(map)) *start = vm_map_min(map);
    if (*end > vm_map_max(map)) *end = vm_map_max(map);
    if (*start > *end) *start = *end;
}

static uint32_t cow_eflags(int cow) {
    uint32_t f = 0;
    if (cow & MAP_COPY_ON_WRITE) f |= MAP_ENTRY_COW | MAP_ENTRY_NEEDS_COPY;
    if (cow & MAP_NOFAULT) f |= MAP_ENTRY_NOFAULT;
    if (cow & MAP_DISABLE_SYNCER) f |= MAP_ENTRY_NOSYNC;
    if (cow & MAP_DISABLE_COREDUMP) f |= MAP_ENTRY_NOCOREDUMP;
    return f;
}

// Extends the previous entry over [start, end) for anonymous memory when it is alike;
// true when the insertion is done.
static bool insert_extends_prev(vm_map* map, vm_map_entry* prev, vm_offset_t end, uint32_t eflags,
                                vm_prot_t prot, vm_prot_t max, vm_object** object, vm_ooffset_t* offset) {
    if (prev->eflags != eflags || (eflags & MAP_ENTRY_ALONE) || prev->wired_count != 0 || vm_map_entry_is_submap(prev))
        return false;
    vm_offset_t start = prev->end;
    // An object another mapping shares (another map after a fork, a shared mapping, a shadow)
    // is not grown: the new range's pages would live as long as that mapping does.
    if (vm_object* o = prev->object.vm_object;
        o != nullptr && (prev->inheritance == VM_INHERIT_SHARE || o->ref_count > 1 || o->shadow_count != 0 ||
                         (o->flags & OBJ_ONEMAPPING) == 0))
        return false;
    if (prev->object.vm_object != nullptr &&
        !vm_object_coalesce(prev->object.vm_object, OFF_TO_IDX(prev->offset), prev->end - prev->start, end - start))
        return false;
    if (prev->inheritance == VM_INHERIT_COPY && prev->protection == prot && prev->max_protection == max) {
        map->size += end - prev->end;
        prev->end = end;
        vm_map_simplify_entry(map, prev);
        return true;
    }
    *object = prev->object.vm_object;
    *offset = prev->offset + (prev->end - prev->start);
    vm_object_reference(*object);
    return false;
}

// A kernel map's mappings are freed one by one in any order (a u-area's and a page
// directory's space at an exit, an I/O window, a buffer's space, a large allocator block): one
// merged with its neighbours would need two entries split off to be freed, from a zone that
// may have none left. So each keeps an entry of its own, and only what kernel memory keeps for
// good (its size classes', zones' and mbuf pools' pages) is merged, by kmem_malloc.
static bool inserts_alone(const vm_map* map) { return map->pmap == kernel_pmap; }

int vm_map_insert(vm_map* map, vm_object* object, vm_ooffset_t offset, vm_offset_t start, vm_offset_t end,
                  vm_prot_t prot, vm_prot_t max, int cow) {
    if (start < vm_map_min(map) || end > vm_map_max(map) || start >= end) return KERN_INVALID_ADDRESS;
    vm_map_entry* prev;
    if (vm_map_lookup_entry(map, start, &prev)) return KERN_NO_SPACE;
    if (prev->next != &map->header && prev->next->start < end) return KERN_NO_SPACE;
    if (!entry_room(map, 1)) return KERN_RESOURCE_SHORTAGE;
    vm_map_entry* e = vm_map_entry_create(map);
    if (e == nullptr) return KERN_RESOURCE_SHORTAGE;
    uint32_t eflags = cow_eflags(cow) | (inserts_alone(map) ? MAP_ENTRY_ALONE : 0);
    if (object != nullptr) {
        if (object->ref_count > 1 || object->shadow_count != 0) object->flags &= ~OBJ_ONEMAPPING;
    } else if (prev != &map->header && prev->end == start &&
               insert_extends_prev(map, prev, end, eflags, prot, max, &object, &offset)) {
        vm_map_entry_dispose(map, e);
        return KERN_SUCCESS;
    }
    *e = {};
    e->start = start;
    e->end = end;
    e->eflags = eflags;
    e->object.vm_object = object;
    e->offset = offset;
    e->inheritance = VM_INHERIT_COPY;
    e->protection = prot;
    e->max_protection = max;
    entry_link(map, prev, e);
    map->size += end - start;
    if (map->first_free == prev && prev->end >= start) map->first_free = e;
    vm_map_simplify_entry(map, e);
    if (cow & (MAP_PREFAULT | MAP_PREFAULT_PARTIAL))
        pmap_object_init_pt(map->pmap, start, object, OFF_TO_IDX(offset), end - start,
                            (cow & MAP_PREFAULT_PARTIAL) ? 1 : 0, prot);
    return KERN_SUCCESS;
}

int vm_map_findspace(vm_map* map, vm_offset_t start, vm_size_t length, vm_offset_t* addr) {
    if (start < vm_map_min(map)) start = vm_map_min(map);
    if (start > vm_map_max(map)) return 1;
    vm_map_entry* entry;
    if (start == vm_map_min(map)) {
        entry = map->first_free;
        if (entry != &map->header && entry->end > start) start = entry->end;
    } else if (vm_map_lookup_entry(map, start, &entry)) {
        start = entry->end;
    }
    for (;; start = entry->end) {
        vm_offset_t end = start + length;
        if (end > vm_map_max(map) || end < start) return 1;
        vm_map_entry* next = entry->next;
        if (next == &map->header || next->start >= end) break;
        entry = next;
    }
    map->hint = entry;
    *addr = start;
    if (map == kernel_map && round_page(start + length) > kernel_vm_end) pmap_growkernel(round_page(start + length));
    return 0;
}

// Raises the level for the kernel maps that interrupt handlers change too.
class MapSpl {
public:
    explicit MapSpl(const vm_map* map) : raised_(map == kmem_map || map == mb_map), saved_(raised_ ? splvm() : 0) {}
    ~MapSpl() {
        if (raised_) splx(saved_);
    }
    MapSpl(const MapSpl&) = delete;
    MapSpl& operator=(const MapSpl&) = delete;

private:
    bool raised_;
    intrmask_t saved_;
};

int vm_map_find(vm_map* map, vm_object* object, vm_ooffset_t offset, vm_offset_t* addr, vm_size_t length,
                bool find_space, vm_prot_t prot, vm_prot_t max, int cow) {
    vm_offset_t start = *addr;
    MapSpl s(map);
    vm_map_lock(map);
    if (find_space) {
        if (vm_map_findspace(map, start, length, addr) != 0) {
            vm_map_unlock(map);
            return KERN_NO_SPACE;
        }
        start = *addr;
    }
    int result = vm_map_insert(map, object, offset, start, start + length, prot, max, cow);
    vm_map_unlock(map);
    return result;
}

int vm_map_submap(vm_map* map, vm_offset_t start, vm_offset_t end, vm_map* submap) {
    vm_map_lock(map);
    vm_map_clamp(map, &start, &end);
    vm_map_entry* entry;
    int result = KERN_INVALID_ARGUMENT;
    if (vm_map_lookup_entry(map, start, &entry)) {
        vm_map_clip_start(map, entry, start);
        vm_map_clip_end(map, entry, end);
        if (entry->start == start && entry->end == end && entry->object.vm_object == nullptr &&
            (entry->eflags & MAP_ENTRY_COW) == 0) {
            entry->object.sub_map = submap;
            entry->eflags |= MAP_ENTRY_IS_SUB_MAP;
            result = KERN_SUCCESS;
        }
    }
    vm_map_unlock(map);
    return result;
}

void vm_map_entry_delete(vm_map* map, vm_map_entry* entry) {
    entry_unlink(map, entry);
    map->size -= entry->end - entry->start;
    if (!vm_map_entry_is_submap(entry) && entry->object.vm_object != nullptr)
        vm_object_deallocate(entry->object.vm_object);
    vm_map_entry_dispose(map, entry);
}

void vm_map_entry_unwire(vm_map* map, vm_map_entry* entry) {
    vm_fault_unwire(map, entry->start, entry->end);
    entry->wired_count = 0;
}

// Unmaps and unwires the pages of a kernel range: they were entered in the kernel page
// tables directly, without a mapping list, and wired by their allocator.
static void kernel_range_release(vm_map_entry* entry, vm_object* object) {
    vm_pindex_t first = OFF_TO_IDX(entry->offset);
    for (vm_offset_t va = entry->start; va < entry->end; va += PAGE_SIZE) {
        pmap_kremove(va);
        vm_page* m = vm_page_lookup(object, first + atop(va - entry->start));
        if (m != nullptr && m->wire_count != 0 && entry->wired_count != 0) vm_page_unwire(m, 0);
    }
    entry->wired_count = 0;
}

// Takes the pages of an anonymous object out of a deleted range.
static void delete_object_range(vm_map* map, vm_map_entry* entry, vm_object* object) {
    vm_pindex_t offidxstart = OFF_TO_IDX(entry->offset);
    vm_pindex_t count = atop(entry->end - entry->start);
    if (object == kernel_object || object == kmem_object) {
        vm_object_page_remove(object, offidxstart, offidxstart + count, false);
        return;
    }
    pmap_remove(map->pmap, entry->start, entry->end);
    if (vm_object_is_anon(object) && (object->flags & OBJ_ONEMAPPING) && object->ref_count > 1) {
        vm_object_collapse(object);
        vm_object_page_remove(object, offidxstart, offidxstart + count, false);
        if (object->type == OBJT_SWAP) swap_pager_freespace(object, offidxstart, count);
        if (offidxstart + count >= object->size && offidxstart < object->size) object->size = offidxstart;
    }
}

int vm_map_delete(vm_map* map, vm_offset_t start, vm_offset_t end) {
    vm_map_entry* entry;
    if (!vm_map_lookup_entry(map, start, &entry)) {
        entry = entry->next;
    } else {
        vm_map_clip_start(map, entry, start);
        map->hint = entry->prev;
    }
    if (map->first_free != &map->header && start <= map->first_free->start) map->first_free = entry->prev;
    while (entry != &map->header && entry->start < end) {
        vm_map_clip_end(map, entry, end);
        vm_map_entry* next = entry->next;
        vm_object* obj = vm_map_entry_is_submap(entry) ? nullptr : entry->object.vm_object;
        if (obj == kernel_object || obj == kmem_object) kernel_range_release(entry, obj);
        else if (entry->wired_count != 0) vm_map_entry_unwire(map, entry);
        if (!vm_map_entry_is_submap(entry) && entry->object.vm_object != nullptr)
            delete_object_range(map, entry, entry->object.vm_object);
        else if (!vm_map_entry_is_submap(entry))
            pmap_remove(map->pmap, entry->start, entry->end);
        vm_map_entry_delete(map, entry);
        entry = next;
    }
    return KERN_SUCCESS;
}

int vm_map_remove(vm_map* map, vm_offset_t start, vm_offset_t end) {
    MapSpl s(map);
    vm_map_lock(map);
    vm_map_clamp(map, &start, &end);
    int result = vm_map_delete(map, start, end);
    vm_map_unlock(map);
    return result;
}

bool vm_map_check_protection(vm_map* map, vm_offset_t start, vm_offset_t end, vm_prot_t prot) {
    vm_map_entry* entry;
    if (!vm_map_lookup_entry(map, start, &entry)) return false;
    while (start < end) {
        if (entry == &map->header || start < entry->start) return false;
        if ((entry->protection & prot) != prot) return false;
        start = entry->end;
        entry = entry->next;
    }
    return true;
}

}  // namespace rk

namespace rk {

void vmspace_zone_init();

void vm_init2() {
    (void)zinitna(kmapentzone, &kmapentobj, nullptr, 0, cnt.v_page_count / 4, ZONE_INTERRUPT, 1);
    (void)zinitna(mapentzone, nullptr, nullptr, 0, 0, 0, 1);
    (void)zinitna(mapzone, nullptr, nullptr, 0, 0, 0, 1);
    vmspace_zone_init();
    pmap_init2();
    vm_object_init2();
}

}  // namespace rk
