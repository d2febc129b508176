// Zones: fixed-size kernel objects from free lists refilled a few pages at a time, never
// shrunk. Interrupt-safe zones reserve their whole address range up front and are used with
// zalloci/zfreei (splhigh); ordinary zones only at process level.
#pragma once

#include "kern/support/poison.h"
#include "vm/vm.h"

namespace rk {

struct vm_zone {
    uint32_t zlock;        // never taken on one processor
    void* zitems;          // free list; a free item's first word links to the next
    int zfreecnt;
    int zfreemin;          // refill when the free count is not above this
    int znalloc;           // items handed out
    vm_offset_t zkva;      // reserved range (interrupt-safe zones)
    int zpagecount;
    int zpagemax;
    int zmax;
    int ztotal;
    int zsize;
    int zalloc;            // pages per refill
    int zflags;
    int zallocflag;        // page class of refills
    vm_object* zobj;
    const char* zname;
    vm_zone* znext;
};
using vm_zone_t = vm_zone*;

constexpr int ZONE_INTERRUPT = 0x01, ZONE_BOOT = 0x10;

extern vm_zone* zlist;
extern int zone_kmem_pages, zone_kern_pages, zone_kmem_kvaspace;

vm_zone* zinit(const char* name, int size, int nentries, int flags, int zalloc);
int zinitna(vm_zone* z, vm_object* obj, const char* name, int size, int nentries, int flags, int zalloc);
void zbootinit(vm_zone* z, const char* name, int size, void* item, int nitems);
void* _zget(vm_zone* z);
// Refills until at least n items are free; false when a refill finds no page or no room.
// Interrupt-safe zones at splhigh.
[[nodiscard]] bool zstock(vm_zone* z, int n);

// A free item is poisoned whole, its link included: the host sanitizer reports any use of
// an object after it went back to its zone.
inline void zpush(vm_zone* z, void* item) {
    *static_cast<void**>(item) = z->zitems;
    z->zitems = item;
    mem_poison(item, static_cast<size_t>(z->zsize));
}

// An item off the free list; null when it is empty.
inline void* zpop(vm_zone* z) {
    if (z->zfreecnt == 0) return nullptr;
    void* item = z->zitems;
    mem_unpoison(item, static_cast<size_t>(z->zsize));
    z->zitems = *static_cast<void**>(item);
    z->zfreecnt--;
    z->znalloc++;
    return item;
}

inline void* zalloc(vm_zone* z) { return z->zfreecnt > z->zfreemin ? zpop(z) : _zget(z); }

// For callers that must not sleep: never refills, null when no item is free.
inline void* zalloc_nowait(vm_zone* z) { return zpop(z); }

// For an ordinary zone's process-level caller that can refuse its request (a pipe a user makes
// or fills): refills as zalloc does, but never waits for room in kmem_map, which no free may
// ever make, and leaves the zone's reserve to those that cannot refuse; null when no item can
// be had now.
void* zalloc_try(vm_zone* z);

inline void zfree(vm_zone* z, void* item) {
    zpush(z, item);
    z->zfreecnt++;
}

// For an ordinary zone's process-level caller that cannot fail: waits for a refill (the
// kernel map short of room or of entries); null only while cold or after a panic.
void* zalloc_wait(vm_zone* z);

void* zalloci(vm_zone* z);
void zfreei(vm_zone* z, void* item);

// The text of vm.zone into buf (at most len bytes, NUL included); the bytes written.
int vm_zone_report(char* buf, int len);

}  // namespace rk
