// Address maps: sorted rings of entries, each a page-aligned range with a protection, an
// inheritance and an object at an offset (or a submap). Changes run under the exclusive map
// lock and bump the timestamp; lookups and faults take it shared. kmem_map and mb_map are
// also changed from interrupt level, so their changes run at splvm too.
#pragma once

#include "kern/support/lock.h"
#include "vm/vm.h"

namespace rk {

struct vm_map_entry {
    vm_map_entry* prev;
    vm_map_entry* next;
    vm_offset_t start;
    vm_offset_t end;
    vm_offset_t avail_ssize;  // grow-down stack: room left below start
    union {
        vm_object* vm_object;
        vm_map* sub_map;
    } object;
    vm_ooffset_t offset;
    uint32_t eflags;
    vm_prot_t protection;
    vm_prot_t max_protection;
    vm_inherit_t inheritance;
    int wired_count;
    vm_pindex_t lastr;  // last page read through the entry
};

enum : uint32_t {
    MAP_ENTRY_NOSYNC = 0x0001, MAP_ENTRY_IS_SUB_MAP = 0x0002, MAP_ENTRY_COW = 0x0004,
    MAP_ENTRY_NEEDS_COPY = 0x0008, MAP_ENTRY_NOFAULT = 0x0010, MAP_ENTRY_USER_WIRED = 0x0020,
    MAP_ENTRY_BEHAV_SEQUENTIAL = 0x0040, MAP_ENTRY_BEHAV_RANDOM = 0x0080, MAP_ENTRY_NOCOREDUMP = 0x0400,
    MAP_ENTRY_BEHAV_MASK = 0x00c0,
    // Still being filled by a caller that may sleep with the map unlocked: its flags differ
    // from every neighbour's, so no insertion beside it merges the two.
    MAP_ENTRY_IN_TRANSITION = 0x0100,
    // Kernel memory freed on its own (see vm_map_insert): never merged with a neighbour, so its
    // free splits no entry and needs none.
    MAP_ENTRY_ALONE = 0x0200,
};

// Copy flags of vm_map_insert and vm_map_find.
enum : int {
    MAP_COPY_ON_WRITE = 0x02, MAP_NOFAULT = 0x04, MAP_PREFAULT = 0x08, MAP_PREFAULT_PARTIAL = 0x10,
    MAP_DISABLE_SYNCER = 0x20, MAP_DISABLE_COREDUMP = 0x100,
};

// Most entries one ordinary map may hold. Clipping splits entries, and without a cap a
// process could protect every other page of a large range until the entry zone ran dry.
constexpr int MAX_MAP_ENTRIES = 8192;

struct vm_map {
    vm_map_entry header;  // start = lowest address, end = highest; links are the list head
    lock lock;
    int nentries;
    vm_size_t size;
    uint8_t system_map;
    vm_map_entry* hint;
    unsigned int timestamp;
    vm_map_entry* first_free;
    pmap_t pmap;
};

inline vm_offset_t vm_map_min(const vm_map* map) { return map->header.start; }
inline vm_offset_t vm_map_max(const vm_map* map) { return map->header.end; }
inline void vm_map_set_system(vm_map* map) { map->system_map = 1; }
inline bool vm_map_entry_is_submap(const vm_map_entry* e) { return e->eflags & MAP_ENTRY_IS_SUB_MAP; }

// Locking (the exclusive lock bumps the timestamp).
void vm_map_lock(vm_map* map);
void vm_map_unlock(vm_map* map);
void vm_map_lock_read(vm_map* map);
void vm_map_unlock_read(vm_map* map);
[[nodiscard]] bool vm_map_lock_upgrade(vm_map* map);  // false: the lock was lost
void vm_map_lock_downgrade(vm_map* map);

void vm_map_startup();
void vm_init2();
vm_map* vm_map_create(pmap_t pmap, vm_offset_t min, vm_offset_t max);
void vm_map_init(vm_map* map, vm_offset_t min, vm_offset_t max);
// An entry for a new mapping; null when none can be had (the kernel maps keep a few for clips).
[[nodiscard]] vm_map_entry* vm_map_entry_create(vm_map* map);
// An entry for a change that cannot be undone (a clip, a fork's copy): a user map's caller
// waits for one, a kernel map's takes the clips' reserve.
vm_map_entry* vm_map_entry_create_nofail(vm_map* map);
void vm_map_entry_dispose(vm_map* map, vm_map_entry* entry);

bool vm_map_lookup_entry(vm_map* map, vm_offset_t address, vm_map_entry** entry);
[[nodiscard]] int vm_map_insert(vm_map* map, vm_object* object, vm_ooffset_t offset, vm_offset_t start,
                                vm_offset_t end, vm_prot_t prot, vm_prot_t max, int cow);
[[nodiscard]] int vm_map_findspace(vm_map* map, vm_offset_t start, vm_size_t length, vm_offset_t* addr);
[[nodiscard]] int vm_map_find(vm_map* map, vm_object* object, vm_ooffset_t offset, vm_offset_t* addr,
                              vm_size_t length, bool find_space, vm_prot_t prot, vm_prot_t max, int cow);
void vm_map_simplify_entry(vm_map* map, vm_map_entry* entry);
void _vm_map_clip_start(vm_map* map, vm_map_entry* entry, vm_offset_t start);
void _vm_map_clip_end(vm_map* map, vm_map_entry* entry, vm_offset_t end);
// Clip only when the address lies strictly inside the entry.
void vm_map_clip_start(vm_map* map, vm_map_entry* entry, vm_offset_t start);
void vm_map_clip_end(vm_map* map, vm_map_entry* entry, vm_offset_t end);
// Clamps a range to the map's bounds; a start above the end is lowered to it.
void vm_map_clamp(const vm_map* map, vm_offset_t* start, vm_offset_t* end);
void vm_map_entry_unwire(vm_map* map, vm_map_entry* entry);
// Room for the two entries clipping a range may add (ordinary maps are capped).
bool entry_room_for_clips(const vm_map* map);
[[nodiscard]] int vm_map_submap(vm_map* map, vm_offset_t start, vm_offset_t end, vm_map* submap);
[[nodiscard]] int vm_map_protect(vm_map* map, vm_offset_t start, vm_offset_t end, vm_prot_t prot, bool set_max);
[[nodiscard]] int vm_map_inherit(vm_map* map, vm_offset_t start, vm_offset_t end, vm_inherit_t inh);
[[nodiscard]] int vm_map_madvise(vm_map* map, vm_offset_t start, vm_offset_t end, int advice);
// User wiring (mlock, munlock): counted once per entry however often it is asked.
[[nodiscard]] int vm_map_user_pageable(vm_map* map, vm_offset_t start, vm_offset_t end, bool pageable);
// msync: 1 when the range has a hole, 4 when it meets a submap, before anything is done.
// *wberror (when given) takes the error of the first file whose pages of the range could not be written.
[[nodiscard]] int vm_map_clean(vm_map* map, vm_offset_t start, vm_offset_t end, bool syncio, bool invalidate,
                               int* wberror = nullptr);
[[nodiscard]] int vm_map_pageable(vm_map* map, vm_offset_t start, vm_offset_t end, bool pageable);
int vm_map_delete(vm_map* map, vm_offset_t start, vm_offset_t end);
int vm_map_remove(vm_map* map, vm_offset_t start, vm_offset_t end);
bool vm_map_check_protection(vm_map* map, vm_offset_t start, vm_offset_t end, vm_prot_t prot);
// 1 when the running process's map allows prot on [addr, addr + len) below the top of user
// space; 0 otherwise.
int useracc(const void* addr, int len, vm_prot_t prot);
// 1 when kernel_map allows prot on the whole page-rounded [addr, addr + len); 0 otherwise.
int kernacc(const void* addr, size_t len, vm_prot_t prot);
void vm_map_entry_delete(vm_map* map, vm_map_entry* entry);
[[nodiscard]] int vm_map_lookup(vm_map** var_map, vm_offset_t vaddr, vm_prot_t fault_type, vm_map_entry** out_entry,
                                vm_object** object, vm_pindex_t* pindex, vm_prot_t* out_prot, bool* wired);
void vm_map_lookup_done(vm_map* map, vm_map_entry* entry);
void vm_map_print(vm_map* map, bool full);

// Address spaces of processes, fork and stacks.
void vm_map_copy_entry(vm_map* src_map, vm_map* dst_map, vm_map_entry* src_entry, vm_map_entry* dst_entry);
[[nodiscard]] int vm_map_stack(vm_map* map, vm_offset_t addrbos, vm_size_t max_ssize, vm_prot_t prot,
                               vm_prot_t max, int cow);

}  // namespace rk
