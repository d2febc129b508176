// The pager switch: per object type, the module that knows where non-resident pages live.
#pragma once

#include "vm/object/vm_object.h"

namespace rk {

struct buf;

struct pagerops {
    void (*pgo_init)();
    vm_object* (*pgo_alloc)(void* handle, vm_ooffset_t size, vm_prot_t prot, vm_ooffset_t off);
    void (*pgo_dealloc)(vm_object* object);
    int (*pgo_getpages)(vm_object* object, vm_page** m, int count, int reqpage);
    void (*pgo_putpages)(vm_object* object, vm_page** m, int count, int flags, int* rtvals);
    bool (*pgo_haspage)(vm_object* object, vm_pindex_t pindex, int* before, int* after);
    void (*pgo_pageunswapped)(vm_page* m);
    void (*pgo_strategy)(vm_object* object, buf* bp);
};

enum : int { VM_PAGER_OK = 0, VM_PAGER_BAD = 1, VM_PAGER_FAIL = 2, VM_PAGER_PEND = 3, VM_PAGER_ERROR = 4,
             VM_PAGER_AGAIN = 5 };
enum : int { VM_PAGER_PUT_SYNC = 1, VM_PAGER_PUT_INVAL = 2 };

constexpr int npagers = 6;
extern const pagerops* pagertab[npagers];  // the swap and vnode pagers plug in here
extern const pagerops defaultpagerops, deadpagerops, physpagerops, devicepagerops;

void vm_pager_init();
vm_object* vm_pager_allocate(objtype_t type, void* handle, vm_ooffset_t size, vm_prot_t prot, vm_ooffset_t off);
void vm_pager_deallocate(vm_object* object);
// getpages; an ok answer leaves the requested page fully valid.
int vm_pager_get_pages(vm_object* object, vm_page** m, int count, int reqpage);
void vm_pager_put_pages(vm_object* object, vm_page** m, int count, int flags, int* rtvals);
bool vm_pager_has_page(vm_object* object, vm_pindex_t pindex, int* before, int* after);
void vm_pager_page_unswapped(vm_page* m);
// Block I/O on the object's backing store; a pager without it fails the buffer with ENXIO.
void vm_pager_strategy(vm_object* object, buf* bp);
// One page of pager_map mapped to the page (sleeps for room), and back.
vm_offset_t vm_pager_map_page(vm_page* m);
void vm_pager_unmap_page(vm_offset_t kva);

// Named objects of the device and physical pagers: one handle always yields the same object.
using pager_object_list_t = Tailq<vm_object, &vm_object::pager_object_list>;
extern pager_object_list_t dev_pager_object_list, phys_pager_object_list;
vm_object* vm_pager_object_lookup(pager_object_list_t* pg_list, void* handle);
// The sleep lock that serialises those lookups: *lock held, *want counts sleepers.
void pager_alloc_lock(int* lock, int* want, const char* wmesg);
void pager_alloc_unlock(int* lock, int* want);
// The page-out daemon's writer (vm/daemon), to which an object's cleaning hands its dirty runs:
// writes a run of busy pages through their object's pager, clusters of at most
// vm_pageout_page_count; returns the pages written. With VM_PAGEOUT_GIVE_UP (the page-out
// daemon's writes) a file page failing for the kWriteRetries-th time in a row is given up; other
// writers' failures count towards it.
extern int vm_pageout_page_count;
constexpr int VM_PAGEOUT_GIVE_UP = 0x100;
int vm_pageout_flush(vm_page** mc, int count, int flags, int* failed = nullptr);

// The named object of handle on the list, referenced and grown to pages, or a new one.
vm_object* vm_pager_named_object(pager_object_list_t* pg_list, objtype_t type, void* handle, vm_pindex_t pages);

}  // namespace rk
