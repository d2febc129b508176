// Host fake of the physical map and of physical memory for the VM tests.
#include <cstdlib>
#include <cstring>

#include "vm/map/vm_map.h"
#include "vm/object/vm_object.h"
#include "vm/vm_kern.h"

#include "vm_host.h"

namespace rk {

namespace host {

static FakeMachine* machine;

// The page system's globals, as a machine found them.
struct FakeMachine::Saved {
    FakeMachine* machine;
    vm_stats cnt;
    alignas(vpgqueues) unsigned char queues[sizeof vm_page_queues];
    vm_page* array;
    int array_size;
    long first_page;
    int bucket_count, hash_mask, zero_count, deficit;
    vm_page** buckets;
    vm_paddr_t phys_avail[10];
};

FakeMachine::FakeMachine(int pages, vm_paddr_t b, bool with_ram)
    : ram(with_ram ? size_t(pages) * PAGE_SIZE : 0), kva(size_t(pages) * 256 + 4 * PAGE_SIZE), base(b) {
    saved = new Saved{machine, cnt, {}, vm_page_array, vm_page_array_size, first_page, vm_page_bucket_count,
                      vm_page_hash_mask, vm_page_zero_count, vm_pageout_deficit, vm_page_buckets, {}};
    memcpy(saved->queues, static_cast<void*>(vm_page_queues), sizeof vm_page_queues);
    memcpy(saved->phys_avail, phys_avail, sizeof phys_avail);
    machine = this;
    cnt = {};
    cnt.v_page_size = PAGE_SIZE;
    vm_page_bucket_count = 0;
    vm_page_zero_count = 0;
    vm_pageout_deficit = 0;
    for (auto& p : phys_avail) p = 0;
    phys_avail[0] = base;
    phys_avail[1] = base + pages * PAGE_SIZE;
    auto va = static_cast<vm_offset_t>(reinterpret_cast<uintptr_t>(kva.data()));
    vm_page_startup(base, base + pages * PAGE_SIZE, va);
}

FakeMachine::~FakeMachine() {
    machine = saved->machine;
    cnt = saved->cnt;
    memcpy(static_cast<void*>(vm_page_queues), saved->queues, sizeof vm_page_queues);
    vm_page_array = saved->array;
    vm_page_array_size = saved->array_size;
    first_page = saved->first_page;
    vm_page_bucket_count = saved->bucket_count;
    vm_page_hash_mask = saved->hash_mask;
    vm_page_zero_count = saved->zero_count;
    vm_pageout_deficit = saved->deficit;
    vm_page_buckets = saved->buckets;
    memcpy(phys_avail, saved->phys_avail, sizeof phys_avail);
    delete saved;
}

uint8_t* FakeMachine::phys(vm_paddr_t pa) { return ram.data() + (pa - base); }

static uint8_t* frame(vm_paddr_t pa) {
    if (machine == nullptr || machine->ram.empty() || pa < machine->base || pa >= machine->base + machine->ram.size()) return nullptr;
    return machine->phys(pa);
}

}  // namespace host

// Kernel addresses on the host have no page tables (the kernel pmap's directory stays
// empty, so the managed map leaves them alone): their page is found through the kernel map.
static vm_page* kernel_page(vm_map* map, vm_offset_t va) {
    vm_map_entry* e;
    if (map == nullptr || !vm_map_lookup_entry(map, va, &e)) return nullptr;
    if (vm_map_entry_is_submap(e)) return kernel_page(e->object.sub_map, va);
    vm_object* o = e->object.vm_object;
    return o == nullptr ? nullptr : vm_page_lookup(o, OFF_TO_IDX(e->offset + (va - e->start)));
}

vm_offset_t pmap_map(vm_offset_t virt, vm_paddr_t start, vm_paddr_t end, int) { return virt + (end - start); }
void pmap_qenter(vm_offset_t, vm_page**, int) {}
void pmap_qremove(vm_offset_t, int) {}
vm_paddr_t pmap_extract(pmap_t pm, vm_offset_t va) {
    if (pm->pm_pdir == nullptr) {
        vm_page* m = kernel_page(kernel_map, trunc_page(va));
        return m == nullptr ? 0 : m->phys_addr + (va & PAGE_MASK);
    }
    uint32_t* pte = pmap_pte_quick(pm, va);
    return (pte == nullptr || (*pte & PG_V) == 0) ? 0 : (*pte & PG_FRAME) | (va & PAGE_MASK);
}
void pmap_zero_page_area(vm_paddr_t pa, int off, int size) {
    if (uint8_t* p = host::frame(pa)) memset(p + off, 0, size);
    host::pt_zero(pa, off, size);
}
void pmap_zero_page(vm_paddr_t pa) { pmap_zero_page_area(pa, 0, PAGE_SIZE); }
void pmap_copy_page(vm_paddr_t src, vm_paddr_t dst) {
    uint8_t* s = host::frame(src);
    uint8_t* d = host::frame(dst);
    if (s != nullptr && d != nullptr) memcpy(d, s, PAGE_SIZE);
}
void pmap_pinit2(pmap_t) {}
void pmap_activate(pmap_t) {}

}  // namespace rk
