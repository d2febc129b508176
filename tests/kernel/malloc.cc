// The allocator on the real kmem_map, and the start-up list that ran it.
#include "kern/support/malloc.h"
#include "ktest.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"

SET_DECLARE(sysinit_set);

namespace rk {

extern int nmbclusters, nmbufs;

static kmem_usage* usage(const void* va) {
    return &kmemusage[(static_cast<const char*>(va) - kmembase) / PAGE_SIZE];
}

static bool on_statistics(const malloc_type* t, int* times) {
    *times = 0;
    for (malloc_type* k = kmemstatistics; k != nullptr; k = k->ks_next)
        if (k == t) ++*times;
    return *times != 0;
}

static int32_t gzip_limit;

// Right after kmeminit, before the types' own start-up records.
KSCENARIO(malloc, STARTUP_KMEM) {
    KCHECK(kmem_map != nullptr, "kmem_map made");
    KCHECK_EQ(vm_kmem_size, kmem_size_for(cnt.v_page_count), "sized from the page count");
    KCHECK(vm_kmem_size >= 0xc00000 && vm_kmem_size <= 0xfa00000, "between 12 and 250 MiB");
    uint64_t bytes = uint64_t(vm_kmem_size) + uint64_t(nmbclusters) * 2048 + uint64_t(nmbufs) * 256;
    KCHECK_EQ(kmemlimit - kmembase, bytes / PAGE_SIZE * PAGE_SIZE, "the map also holds the mbuf pools");
    KCHECK_EQ(vm_map_min(kmem_map), reinterpret_cast<vm_offset_t>(kmembase), "kmembase is the map's start");

    KCHECK_EQ(M_GZIP->ks_limit, 0, "a type whose record has not run yet");
    void* p = malloc(10, M_GZIP, M_WAITOK);
    KCHECK(p != nullptr, "its first malloc works");
    KCHECK_EQ(M_GZIP->ks_limit, vm_kmem_size / 2, "and sets its limit to half the map");
    gzip_limit = M_GZIP->ks_limit;
    free(p, M_GZIP);
}

// After every start-up record of the allocator's stage.
static void malloc_later(void*) {
    if (!ktest::selected("malloc")) return;
    int times;
    KCHECK(on_statistics(M_GZIP, &times) && times == 1, "its record, run late, did not list it twice");
    KCHECK_EQ(M_GZIP->ks_limit, gzip_limit, "nor changed its limit");
    int types = 0;
    for (malloc_type* k = kmemstatistics; k != nullptr; k = k->ks_next) types++;
    KCHECK(types >= 128, "every type's record ran");
    KCHECK(on_statistics(M_SYSCTL, &times) && on_statistics(M_SYSCTL2, &times), "both sysctl types listed");

    malloc_type t[1] = {{nullptr, 0, 0, 0, 0, 0, 0, M_MAGIC, "scenario", 0, 0}};
    struct {
        unsigned long size;
        int cls;
        int32_t charge;
    } cases[] = {{0, 4, 16}, {17, 5, 32}, {4096, 12, 4096}, {8192, 13, 8192},
                 {8193, 14, 3 * 4096}, {300 * 1024, 19, 75 * 4096}};
    for (auto& c : cases) {
        u_int free_pages = cnt.v_free_count;
        auto* q = static_cast<unsigned char*>(malloc(c.size, t, M_WAITOK));
        KCHECK(q >= reinterpret_cast<unsigned char*>(kmembase) && q < reinterpret_cast<unsigned char*>(kmemlimit),
               "block inside kmem_map");
        KCHECK_EQ(usage(q)->ku_indx, c.cls, "size class recorded for the page");
        KCHECK_EQ(t->ks_memuse, c.charge, "charge to the type");
        memset(q, 0xc3, c.size);  // backed by real pages
        bool kept = true;
        for (unsigned long i = 0; i < c.size; i++) kept = kept && q[i] == 0xc3;
        KCHECK(kept, "every byte holds what was written");
        free(q, t);
        KCHECK_EQ(t->ks_memuse, 0, "freed");
        if (c.charge > 8192) KCHECK_EQ(cnt.v_free_count, free_pages, "whole pages go back to the page pool");
    }

    auto* z = static_cast<unsigned char*>(malloc(32, t, M_WAITOK));
    memset(z, 0xab, 32);
    free(z, t);
    auto* z2 = static_cast<unsigned char*>(malloc(20, t, M_ZERO));
    bool zeroed = true, kept = true;
    for (int i = 0; i < 20; i++) zeroed = zeroed && z2[i] == 0;
    for (int i = 20; i < 32; i++) kept = kept && z2[i] == 0xab;
    KCHECK(z2 == z && zeroed && kept, "M_ZERO clears the 20 bytes asked for, not the 32-byte block");
    free(z2, t);

    t->ks_limit = 64;
    void* a = malloc(64, t, M_NOWAIT);
    KCHECK(a != nullptr && malloc(1, t, M_NOWAIT) == nullptr, "at the limit M_NOWAIT gives null");
    free(a, t);
    KCHECK(malloc(kmemlimit - kmembase + PAGE_SIZE, t, M_NOWAIT) == nullptr, "more than the map gives null");
    malloc_uninit(t);

    // The start-up list is sorted: what has not run yet is in (stage, order) order.
    sysinit* prev = nullptr;
    bool sorted = true, banner_ran = false;
    sysinit** end = sysinit_list;
    if (sysinit_list == reinterpret_cast<sysinit**>(SET_BEGIN(sysinit_set)))
        end = reinterpret_cast<sysinit**>(SET_LIMIT(sysinit_set));
    else
        while (*end != nullptr) end++;
    for (sysinit** p = sysinit_list; p < end; p++) {
        if ((*p)->func == print_caddr_t) banner_ran = (*p)->subsystem == STARTUP_DONE;
        if ((*p)->subsystem == STARTUP_DONE) continue;
        if (prev != nullptr && (prev->subsystem > (*p)->subsystem ||
                                (prev->subsystem == (*p)->subsystem && prev->order > (*p)->order)))
            sorted = false;
        prev = *p;
    }
    KCHECK(sorted, "records still to run are in (stage, order) order");
    KCHECK(banner_ran, "the banner record ran");
}
SYSINIT(malloc_later, STARTUP_CPU, STARTUP_ORDER_LAST, malloc_later, nullptr);

}  // namespace rk
