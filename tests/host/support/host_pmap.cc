// Host fake of the physical map and of physical memory for the VM tests.
#include <cstring>

#include "vm_host.h"

namespace rk {

namespace host {

std::map<std::pair<pmap_t, vm_offset_t>, Mapping> mappings;
std::set<vm_page*> modified;
int page_protect_calls;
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
    std::map<std::pair<pmap_t, vm_offset_t>, Mapping> mappings;
};

FakeMachine::FakeMachine(int pages, vm_paddr_t b, bool with_ram)
    : ram(with_ram ? size_t(pages) * PAGE_SIZE : 0), kva(size_t(pages) * 256 + 4 * PAGE_SIZE), base(b) {
    saved = new Saved{machine, cnt, {}, vm_page_array, vm_page_array_size, first_page, vm_page_bucket_count,
                      vm_page_hash_mask, vm_page_zero_count, vm_pageout_deficit, vm_page_buckets, {}};
    memcpy(saved->queues, static_cast<void*>(vm_page_queues), sizeof vm_page_queues);
    memcpy(saved->phys_avail, phys_avail, sizeof phys_avail);
    saved->mappings.swap(mappings);
    machine = this;
    modified.clear();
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
    mappings.swap(saved->mappings);
    modified.clear();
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

static pmap host_kernel_pmap;
pmap_t kernel_pmap = &host_kernel_pmap;

void pmap_init(vm_paddr_t, vm_paddr_t) {}
void pmap_init2() {}
vm_offset_t pmap_map(vm_offset_t virt, vm_paddr_t start, vm_paddr_t end, int) { return virt + (end - start); }
void pmap_qenter(vm_offset_t va, vm_page** pages, int count) {
    for (int i = 0; i < count; i++) host::mappings[{kernel_pmap, va + i * PAGE_SIZE}] = {pages[i], VM_PROT_ALL, true};
}
void pmap_qremove(vm_offset_t va, int count) {
    for (int i = 0; i < count; i++) host::mappings.erase({kernel_pmap, va + i * PAGE_SIZE});
}
void pmap_enter(pmap_t pm, vm_offset_t va, vm_page* m, vm_prot_t prot, bool wired) {
    host::mappings[{pm, va}] = {m, prot, wired};
}
void pmap_remove(pmap_t pm, vm_offset_t sva, vm_offset_t eva) {
    for (auto it = host::mappings.lower_bound({pm, sva}); it != host::mappings.end() && it->first.first == pm &&
                                                           it->first.second < eva;)
        it = host::mappings.erase(it);
}
void pmap_protect(pmap_t pm, vm_offset_t sva, vm_offset_t eva, vm_prot_t prot) {
    for (auto it = host::mappings.lower_bound({pm, sva});
         it != host::mappings.end() && it->first.first == pm && it->first.second < eva; ++it)
        it->second.prot &= prot;
}
void pmap_page_protect(vm_page* m, vm_prot_t prot) {
    host::page_protect_calls++;
    for (auto it = host::mappings.begin(); it != host::mappings.end();) {
        if (it->second.m != m) {
            ++it;
        } else if (prot == VM_PROT_NONE) {
            it = host::mappings.erase(it);
        } else {
            it->second.prot &= prot;
            ++it;
        }
    }
}
void pmap_change_wiring(pmap_t pm, vm_offset_t va, bool wired) {
    auto it = host::mappings.find({pm, va});
    if (it != host::mappings.end()) it->second.wired = wired;
}
vm_paddr_t pmap_extract(pmap_t pm, vm_offset_t va) {
    auto it = host::mappings.find({pm, trunc_page(va)});
    return it == host::mappings.end() ? 0 : it->second.m->phys_addr + (va & PAGE_MASK);
}
void pmap_pageable(pmap_t, vm_offset_t, vm_offset_t, bool) {}
void pmap_zero_page_area(vm_paddr_t pa, int off, int size) {
    if (uint8_t* p = host::frame(pa)) memset(p + off, 0, size);
}
void pmap_zero_page(vm_paddr_t pa) { pmap_zero_page_area(pa, 0, PAGE_SIZE); }
void pmap_copy_page(vm_paddr_t src, vm_paddr_t dst) {
    uint8_t* s = host::frame(src);
    uint8_t* d = host::frame(dst);
    if (s != nullptr && d != nullptr) memcpy(d, s, PAGE_SIZE);
}
void pmap_clear_modify(vm_page* m) { host::modified.erase(m); }
bool pmap_is_modified(vm_page* m) { return host::modified.count(m) != 0; }
void pmap_copy(pmap_t, pmap_t, vm_offset_t, vm_size_t, vm_offset_t) {}
void pmap_object_init_pt(pmap_t, vm_offset_t, vm_object*, vm_pindex_t, vm_size_t, int, vm_prot_t) {}
void pmap_prefault(pmap_t, vm_offset_t, vm_map_entry*) {}
void pmap_pinit(pmap_t) {}
void pmap_pinit2(pmap_t) {}
void pmap_release(pmap_t pm) {
    for (auto it = host::mappings.begin(); it != host::mappings.end();)
        it = it->first.first == pm ? host::mappings.erase(it) : std::next(it);
}

}  // namespace rk
