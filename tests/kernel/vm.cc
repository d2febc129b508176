// The virtual-memory system as the booted kernel runs it: the page count, faults on
// pageable kernel memory, contiguous memory, and running memory dry and back.
#include "i386/pmap/pmap.h"
#include "kern/support/malloc.h"
#include "ktest.h"
#include "vm/map/vm_fault.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"

namespace rk {

static void page_count() {
    u_int pages = 0;
    for (int i = 0; phys_avail[i + 1] != 0; i += 2) pages += (phys_avail[i + 1] - phys_avail[i]) / PAGE_SIZE;
    u_int tables = round_page(vm_page_bucket_count * sizeof(vm_page*)) / PAGE_SIZE +
                   round_page(vm_page_array_size * sizeof(vm_page)) / PAGE_SIZE;
    KCHECK_EQ(cnt.v_page_count, pages - tables, "v_page_count is every page of the memory map but the page tables");
    KCHECK(cnt.v_page_count > physmem - physmem / 32, "the page tables take little");
    KCHECK_EQ(cnt.v_page_size, PAGE_SIZE, "page size");
}

// The first run may leave the allocator a page richer (mapping lists); the second must not.
static void pageable_memory(bool measure) {
    constexpr int kPages = 4;
    u_int free_before = cnt.v_free_count;
    vm_object* obj = vm_object_allocate(OBJT_DEFAULT, kPages);
    vm_offset_t addr = vm_map_min(kernel_map);
    KCHECK_EQ(vm_map_find(kernel_map, obj, 0, &addr, kPages * PAGE_SIZE, true, VM_PROT_ALL, VM_PROT_ALL, 0),
              KERN_SUCCESS, "pageable kernel memory mapped");
    u_int zfod = cnt.v_zfod;
    bool zero = true;
    for (int i = 0; i < kPages; i++) {
        vm_offset_t va = addr + i * PAGE_SIZE;
        KCHECK_EQ(vm_fault(kernel_map, va, VM_PROT_READ | VM_PROT_WRITE, 0), KERN_SUCCESS, "fault on it");
        auto* p = word_ptr<volatile uint32_t>(va);
        for (u_int w = 0; w < PAGE_SIZE / 4; w++) zero &= p[w] == 0;
        p[0] = 0xfeedface;
        KCHECK_EQ(p[0], 0xfeedface, "the page is writable");
    }
    KCHECK(zero, "every page came zero-filled");
    KCHECK_EQ(cnt.v_zfod, zfod + kPages, "counted as zero-fill faults");
    KCHECK_EQ(obj->resident_page_count, kPages, "the pages belong to the object");
    KCHECK_EQ(vm_map_remove(kernel_map, addr, addr + kPages * PAGE_SIZE), KERN_SUCCESS, "unmapped");
    if (measure) KCHECK_EQ(cnt.v_free_count, free_before, "its pages are free again");
}

static void contiguous() {
    constexpr u_long k64K = 64 * 1024;
    constexpr vm_paddr_t k16M = 16u << 20;
    u_int free_before = cnt.v_free_count;
    void* p = contigmalloc(k64K, M_DEVBUF, M_NOWAIT, 0, k16M, PAGE_SIZE, k64K);
    KCHECK(p != nullptr, "contigmalloc of 64 KB below 16 MB");
    if (p == nullptr) return;
    vm_paddr_t first = pmap_kextract(ptr_word(p));
    bool consecutive = true;
    for (u_long off = 0; off < k64K; off += PAGE_SIZE)
        consecutive &= pmap_kextract(ptr_word(p) + off) == first + off;
    KCHECK(consecutive, "physically contiguous");
    KCHECK(first + k64K <= k16M, "below 16 MB");
    KCHECK_EQ(first / k64K, (first + k64K - 1) / k64K, "within one 64 KB block");
    memset(p, 0x5a, k64K);
    contigfree(p, k64K, M_DEVBUF);
    KCHECK_EQ(cnt.v_free_count, free_before, "contigfree gives the pages back");
}

static void run_dry() {
    u_int free_before = cnt.v_free_count;
    vm_object* obj = vm_object_allocate(OBJT_DEFAULT, cnt.v_page_count);
    int got = 0;
    while (vm_page* m = vm_page_alloc(obj, got, VM_ALLOC_NORMAL)) {
        vm_page_wakeup(m);
        got++;
    }
    KCHECK(got > 0 && cnt.v_free_count <= cnt.v_free_reserved, "allocation runs memory down to the reserve");
    KCHECK(vm_page_alloc(obj, got, VM_ALLOC_NORMAL) == nullptr, "and then fails");
    vm_object_deallocate(obj);
    KCHECK_EQ(cnt.v_free_count, free_before, "freeing everything restores the free-page count");
}

KSCENARIO(vm, STARTUP_CPU) {
    page_count();
    pageable_memory(false);
    pageable_memory(true);
    contiguous();
    run_dry();
}

}  // namespace rk
