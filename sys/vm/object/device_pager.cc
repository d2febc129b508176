// The device pager: memory of a character device's mmap routine, represented by fictitious
// pages that carry the device's physical address. One object per device; lookups are
// serialised by a sleep lock so that two mappings never make two objects.
#include "kern/conf/conf.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "machine/pmap.h"
#include "vm/object/vm_pager.h"
#include "vm/vm_zone.h"

namespace rk {

pager_object_list_t dev_pager_object_list;
static vm_zone fakepg_zone_store;  // set up before the kernel allocator exists
static vm_zone* const fakepg_zone = &fakepg_zone_store;
static int dev_pager_alloc_lock, dev_pager_alloc_lock_want;
constexpr int kPagerLockPri = 4;
constexpr int kFakePagesPerRefill = 2;

static void dev_pager_init() {
    dev_pager_object_list.init();
    (void)zinitna(fakepg_zone, nullptr, "DP fakepg", sizeof(vm_page), 0, 0, kFakePagesPerRefill);
}

// A sleep lock around lookups of named objects; *lock is held, *want counts waiters.
void pager_alloc_lock(int* lock, int* want, const char* wmesg) {
    while (*lock) {
        ++*want;
        tsleep(lock, kPagerLockPri, wmesg, 0);
        --*want;
    }
    *lock = 1;
}

void pager_alloc_unlock(int* lock, int* want) {
    *lock = 0;
    if (*want) wakeup(lock);
}

// Every page of the range must be mappable; nothing is made otherwise.
static bool dev_range_maps(d_mmap_t mapfunc, specinfo* dev, vm_ooffset_t foff, vm_ooffset_t size, vm_prot_t prot) {
    for (vm_ooffset_t off = foff; off < foff + size; off += PAGE_SIZE)
        if (mapfunc(dev, static_cast<vm_offset_t>(off), prot) == -1) return false;
    return true;
}

static vm_object* dev_pager_alloc(void* handle, vm_ooffset_t size, vm_prot_t prot, vm_ooffset_t foff) {
    auto* dev = static_cast<specinfo*>(handle);
    cdevsw* sw = devsw(dev);
    d_mmap_t mapfunc = sw != nullptr ? sw->d_mmap : nullptr;
    if (mapfunc == nullptr) {
        printf("obsolete map function %p\n", reinterpret_cast<void*>(mapfunc));
        return nullptr;
    }
    if (foff & PAGE_MASK) return nullptr;
    size = round_page(size);
    if (!dev_range_maps(mapfunc, dev, foff, size, prot)) return nullptr;

    pager_alloc_lock(&dev_pager_alloc_lock, &dev_pager_alloc_lock_want, "dvpall");
    vm_pindex_t pages = OFF_TO_IDX(foff + size);
    // A new object starts with an empty fake-page list.
    vm_object* object = vm_pager_named_object(&dev_pager_object_list, OBJT_DEVICE, handle, pages);
    pager_alloc_unlock(&dev_pager_alloc_lock, &dev_pager_alloc_lock_want);
    return object;
}

static vm_page* dev_pager_getfake(vm_paddr_t paddr) {
    auto* m = new (zalloc(fakepg_zone)) vm_page{};
    m->flags = PG_BUSY | PG_FICTITIOUS;
    m->valid = VM_PAGE_BITS_ALL;
    m->queue = PQ_NONE;
    m->wire_count = 1;
    m->phys_addr = paddr;
    return m;
}

static void dev_pager_putfake(vm_page* m) {
    if ((m->flags & PG_FICTITIOUS) == 0) panic("dev_pager_putfake: bad page");
    zfree(fakepg_zone, m);
}

static void dev_pager_dealloc(vm_object* object) {
    dev_pager_object_list.remove(object);
    while (vm_page* m = object->un_pager.devp.devp_pglist) {
        object->un_pager.devp.devp_pglist = m->pageq.next;
        dev_pager_putfake(m);
    }
}

static int dev_pager_getpages(vm_object* object, vm_page** m, int count, int reqpage) {
    vm_pindex_t pindex = m[reqpage]->pindex;
    auto* dev = static_cast<specinfo*>(object->handle);
    cdevsw* sw = devsw(dev);
    if (sw == nullptr || sw->d_mmap == nullptr) panic("dev_pager_getpage: no map function");
    int ppn = sw->d_mmap(dev, static_cast<vm_offset_t>(IDX_TO_OFF(pindex)), VM_PROT_READ);
    vm_page* page = dev_pager_getfake(pmap_phys_address(static_cast<uint32_t>(ppn)));
    page->pageq.next = object->un_pager.devp.devp_pglist;
    object->un_pager.devp.devp_pglist = page;
    for (int i = 0; i < count; i++) vm_page_free(m[i]);
    // The caller's check for a fully valid page must see this page, not the freed one.
    m[reqpage] = page;
    SplGuard g(splhigh);
    vm_page_insert(page, object, pindex);
    return VM_PAGER_OK;
}

static void dev_pager_putpages(vm_object*, vm_page**, int, int, int*) { panic("dev_pager_putpage called"); }

static bool dev_pager_haspage(vm_object*, vm_pindex_t, int* before, int* after) {
    if (before != nullptr) *before = 0;
    if (after != nullptr) *after = 0;
    return true;
}

const pagerops devicepagerops = {dev_pager_init, dev_pager_alloc, dev_pager_dealloc, dev_pager_getpages,
                                 dev_pager_putpages, dev_pager_haspage, nullptr, nullptr};

}  // namespace rk
