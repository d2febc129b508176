// Zones. Refills of interrupt-safe zones map pages of the zone's own object into the range
// reserved at creation, so they never touch a map; ordinary refills come from kernel_map,
// or from kmem_map while kernel_map is locked.
#include "kern/kernel.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vm/map/vm_map.h"
#include "vm/object/vm_object.h"
#include "vm/vm_kern.h"
#include "vm/vm_pmap.h"
#include "vm/vm_zone.h"

namespace rk {

vm_zone* zlist;
int zone_kmem_pages, zone_kern_pages, zone_kmem_kvaspace;
SYSCTL_INT(_vm, OID_AUTO, zone_kmem_pages, CTLFLAG_RD, &zone_kmem_pages, 0);
SYSCTL_INT(_vm, OID_AUTO, zone_kern_pages, CTLFLAG_RD, &zone_kern_pages, 0);
SYSCTL_INT(_vm, OID_AUTO, zone_kmem_kvaspace, CTLFLAG_RD, &zone_kmem_kvaspace, 0);

constexpr int kZoneAlign = 32;

int zinitna(vm_zone* z, vm_object* obj, const char* name, int size, int nentries, int flags, int zalloc) {
    if ((z->zflags & ZONE_BOOT) == 0) {
        z->zsize = (size + kZoneAlign - 1) & ~(kZoneAlign - 1);
        z->zfreecnt = 0;
        z->ztotal = 0;
        z->zmax = 0;
        z->znalloc = 0;
        z->zitems = nullptr;
        z->zname = name;
        z->znext = zlist;
        zlist = z;
    }
    z->zflags |= flags;
    if (z->zflags & ZONE_INTERRUPT) {
        int totsize = round_page(z->zsize * nentries);
        zone_kmem_kvaspace += totsize;
        z->zkva = kmem_alloc_pageable(kernel_map, totsize);
        if (z->zkva == 0) return 0;
        z->zpagemax = totsize / PAGE_SIZE;
        if (obj == nullptr) {
            z->zobj = vm_object_allocate(OBJT_DEFAULT, z->zpagemax);
        } else {
            z->zobj = obj;
            _vm_object_allocate(OBJT_DEFAULT, z->zpagemax, obj);
        }
        z->zallocflag = VM_ALLOC_INTERRUPT;
        z->zmax += nentries;
    } else {
        z->zallocflag = VM_ALLOC_SYSTEM;
        z->zmax = 0;
    }
    z->zfreemin = z->zsize > static_cast<int>(PAGE_SIZE) ? 1 : PAGE_SIZE / z->zsize;
    z->zpagecount = 0;
    z->zalloc = zalloc != 0 ? zalloc : 1;
    return 1;
}

vm_zone* zinit(const char* name, int size, int nentries, int flags, int zalloc) {
    auto* z = static_cast<vm_zone*>(malloc(sizeof(vm_zone), M_ZONE, M_NOWAIT));
    if (z == nullptr) return nullptr;
    z->zflags = 0;
    if (zinitna(z, nullptr, name, size, nentries, flags, zalloc) == 0) {
        free(z, M_ZONE);
        return nullptr;
    }
    return z;
}

void zbootinit(vm_zone* z, const char* name, int size, void* item, int nitems) {
    z->zname = name;
    z->zsize = size;
    z->zpagemax = 0;
    z->zobj = nullptr;
    z->zflags = ZONE_BOOT;
    z->zfreemin = 0;
    z->zallocflag = 0;
    z->zpagecount = 0;
    z->zalloc = 0;
    z->znalloc = 0;
    z->zitems = nullptr;
    memset(item, 0, nitems * size);
    for (int i = 0; i < nitems; i++) zpush(z, static_cast<char*>(item) + i * size);
    z->zfreecnt = z->zmax = z->ztotal = nitems;
    z->znext = zlist;
    zlist = z;
}

// Maps up to a refill's worth of new pages into the reserved range; the bytes obtained.
static int zget_interrupt(vm_zone* z, vm_offset_t* item) {
    *item = z->zkva + z->zpagecount * PAGE_SIZE;
    int i;
    for (i = 0; i < z->zalloc && z->zpagecount < z->zpagemax; i++) {
        vm_page* m = vm_page_alloc(z->zobj, z->zpagecount, z->zallocflag);
        if (m == nullptr) break;
        vm_offset_t va = z->zkva + z->zpagecount * PAGE_SIZE;
        pmap_kenter(va, m->phys_addr);
        memset(word_ptr(va), 0, PAGE_SIZE);
        z->zpagecount++;
        zone_kmem_pages++;
        cnt.v_wire_count++;
    }
    return i * PAGE_SIZE;
}

static int zget_ordinary(vm_zone* z, vm_offset_t* item, int flags) {
    int nbytes = z->zalloc * PAGE_SIZE;
    if (nbytes == 0) return 0;  // a boot zone not yet converted
    if (lockstatus(&kernel_map->lock, nullptr)) {
        SplGuard g(splvm);
        *item = kmem_malloc(kmem_map, nbytes, flags);
        if (*item != 0) zone_kmem_pages += z->zalloc;
    } else {
        *item = kmem_alloc(kernel_map, nbytes);
        if (*item != 0) zone_kern_pages += z->zalloc;
    }
    if (*item == 0) return 0;
    memset(word_ptr(*item), 0, nbytes);
    return nbytes;
}

// Adds a refill's items to the free list; the number added (0: no page or no room). flags:
// kmem_malloc's, should an ordinary zone refill from kmem_map.
static int zrefill(vm_zone* z, int flags = M_WAITOK) {
    vm_offset_t item = 0;
    int nbytes = (z->zflags & ZONE_INTERRUPT) ? zget_interrupt(z, &item) : zget_ordinary(z, &item, flags);
    int nitems = nbytes / z->zsize;
    z->ztotal += nitems;
    for (int i = 0; i < nitems; i++, item += z->zsize) zpush(z, word_ptr(item));
    z->zfreecnt += nitems;
    return nitems;
}

void* _zget(vm_zone* z) {
    if (z == nullptr) panic("zget: null zone");
    (void)zrefill(z);
    return zpop(z);
}

bool zstock(vm_zone* z, int n) {
    while (z->zfreecnt < n)
        if (zrefill(z) == 0) return false;
    return true;
}

// A try that finds no room fails: the reserve stays for those that cannot.
void* zalloc_try(vm_zone* z) {
    if (z->zfreecnt <= z->zfreemin) (void)zrefill(z, M_NOWAIT);
    return z->zfreecnt > z->zfreemin ? zpop(z) : nullptr;
}

void* zalloc_wait(vm_zone* z) {
    for (;;) {
        void* item = zalloc(z);
        if (item != nullptr || cold || panicstr != nullptr) return item;
        (void)tsleep(z, PVM, "zonewt", hz);  // exits and the page-out daemon's frees make room
    }
}

void* zalloci(vm_zone* z) {
    SplGuard g(splhigh);
    return zalloc(z);
}

void zfreei(vm_zone* z, void* item) {
    SplGuard g(splhigh);
    zfree(z, item);
}

int vm_zone_report(char* buf, int len) {
    static const char header[] = "\nITEM            SIZE     LIMIT    USED    FREE  REQUESTS\n";
    int off = snprintf(buf, len, "%s", header);
    for (vm_zone* z = zlist; z != nullptr && off < len; z = z->znext) {
        char name[14];
        int n = snprintf(name, sizeof name, "%.12s:", z->zname);
        while (n < 13) name[n++] = ' ';
        name[13] = '\0';
        off += snprintf(buf + off, len - off, "%s%s %6.6u, %8.8u, %6.6u, %6.6u, %8.8u\n", z == zlist ? "\n" : "", name,
                        z->zsize, z->zmax, z->ztotal - z->zfreecnt, z->zfreecnt, z->znalloc);
    }
    if (off > len) off = len;
    if (off > 0) buf[off - 1] = '\0';  // the last newline becomes the terminating NUL
    return off;
}

static int sysctl_vm_zone(SYSCTL_HANDLER_ARGS) {
    // The report cuts at the buffer's end: a report that fills it may have been cut.
    for (int size = 1024;; size *= 2) {
        auto* text = static_cast<char*>(malloc(static_cast<unsigned long>(size), M_SYSCTL2, M_WAITOK));
        int len = vm_zone_report(text, size);
        if (len < size - 1 || size >= (1 << 20)) {
            int error = SYSCTL_OUT(req, text, strlen(text) + 1);
            free(text, M_SYSCTL2);
            return error;
        }
        free(text, M_SYSCTL2);
    }
}
SYSCTL_PROC(_vm, OID_AUTO, zone, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_vm_zone, "A");

}  // namespace rk
