// VM objects: ranges of page indexes whose resident pages hang on the object, with a pager
// for the rest; copy-on-write through chains of shadow objects. Page-list walks that free
// or move pages run at splvm; walks that sleep restart and detect change by generation.
#pragma once

#include "kern/support/queue.h"
#include "vm/page/vm_page.h"

namespace rk {

enum objtype_t : uint8_t { OBJT_DEFAULT = 0, OBJT_SWAP = 1, OBJT_VNODE = 2, OBJT_DEVICE = 3, OBJT_PHYS = 4,
                           OBJT_DEAD = 5 };

enum : uint16_t {
    OBJ_ACTIVE = 0x0004, OBJ_DEAD = 0x0008, OBJ_PIPWNT = 0x0040, OBJ_WRITEABLE = 0x0080,
    OBJ_MIGHTBEDIRTY = 0x0100, OBJ_CLEANING = 0x0200, OBJ_OPT = 0x1000, OBJ_ONEMAPPING = 0x2000,
    // A file's pages were made writable for a process without the superuser's uid: their
    // write-back, whoever does it, clears the file's set-id bits.
    OBJ_USERWRITE = 0x4000,
};

using vm_object_pagelist = Tailq<vm_page, &vm_page::listq>;

struct vm_object {
    TailqEntry<vm_object> object_list;  // vm_object_list
    TailqEntry<vm_object> shadow_list;  // place on the backing object's shadow list
    Tailq<vm_object, &vm_object::shadow_list> shadow_head;  // the objects shadowing this one
    vm_object_pagelist memq;
    int generation = 0;
    vm_pindex_t size = 0;
    int ref_count = 0;
    int shadow_count = 0;
    int hash_rand = 0;
    objtype_t type = OBJT_DEFAULT;
    uint16_t flags = 0;
    uint16_t pg_color = 0;
    uint16_t paging_in_progress = 0;
    int resident_page_count = 0;
    vm_object* backing_object = nullptr;
    vm_ooffset_t backing_object_offset = 0;
    TailqEntry<vm_object> pager_object_list;
    void* handle = nullptr;
    union {
        struct { vm_page* devp_pglist; } devp;  // fictitious pages, through pageq.next
        struct { int swp_bcount; void* swp_unused; } swp;
        struct { void* vnp_unused; uint32_t vnp_size; } vnp;
    } un_pager = {};
};

}  // namespace rk

namespace rk {

using vm_object_list_t = Tailq<vm_object, &vm_object::object_list>;
extern vm_object_list_t vm_object_list;
extern vm_object* kernel_object;
extern vm_object* kmem_object;

// Pages of kernel address space: one index for every page from VM_MIN_KERNEL_ADDRESS up.
constexpr vm_pindex_t kKernelObjectPages = (0xffc00000u - 0xbfeff000u) / PAGE_SIZE;
static_assert(kKernelObjectPages == 261377);

void vm_object_init();
void vm_object_init2();
vm_object* vm_object_allocate(objtype_t type, vm_pindex_t size);
// For a caller that can refuse its request: null rather than a wait for kernel memory.
vm_object* vm_object_allocate_try(objtype_t type, vm_pindex_t size);
void _vm_object_allocate(objtype_t type, vm_pindex_t size, vm_object* object);
void vm_object_reference(vm_object* object);
// The reference for an object whose vnode may be going away: ENOENT when it is.
[[nodiscard]] int vm_object_try_reference(vm_object* object);
void vm_object_deallocate(vm_object* object);
void vm_object_vndeallocate(vm_object* object);
void vm_object_terminate(vm_object* object);
void vm_object_release_record(vm_object* object);  // back to the zone, no termination
void vm_object_collapse(vm_object* object);
void vm_object_qcollapse(vm_object* object);
void vm_object_shadow(vm_object** object, vm_ooffset_t* offset, vm_size_t length);
// The number of dirty pages whose write failed: they stay dirty, for the next clean.
int vm_object_page_clean(vm_object* object, vm_pindex_t start, vm_pindex_t end, int flags);
void vm_object_page_remove(vm_object* object, vm_pindex_t start, vm_pindex_t end, bool clean_only);
void vm_object_pmap_copy_1(vm_object* object, vm_pindex_t start, vm_pindex_t end);
void vm_object_pmap_remove(vm_object* object, vm_pindex_t start, vm_pindex_t end);
void vm_object_madvise(vm_object* object, vm_pindex_t pindex, int count, int advise);
int vm_object_coalesce(vm_object* object, vm_pindex_t prev_pindex, vm_size_t prev_size, vm_size_t next_size);
bool vm_object_in_map(vm_object* object);
void vm_object_print(vm_object* object, bool full);

// Paging in progress.
inline void vm_object_pip_add(vm_object* object, int n) { object->paging_in_progress += n; }
void vm_object_pip_subtract(vm_object* object, int n);  // wakes waiters at 0
inline void vm_object_pip_wakeup(vm_object* object) { vm_object_pip_subtract(object, 1); }
void vm_object_pip_wait(vm_object* object, const char* waitid);

inline bool vm_object_is_anon(const vm_object* o) {
    return o->handle == nullptr && (o->type == OBJT_DEFAULT || o->type == OBJT_SWAP);
}

}  // namespace rk
