// Page allocation and freeing, and address-map lookups in a map of many entries.
// VM_BENCH_ENTRIES sets the map size (default 4096; 256 with BENCH_SMALL).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "vm/map/vm_map.h"
#include "vm/map/vm_vmspace.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"

namespace rk {
namespace {

void BM_page_alloc_free(benchmark::State& state) {
    vm_object* obj = vm_object_allocate(OBJT_DEFAULT, 1 << 20);
    auto batch = static_cast<int>(state.range(0));
    std::vector<vm_page*> pages(batch);
    vm_pindex_t idx = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; i++) pages[i] = vm_page_alloc(obj, idx++ & 0xfffff, VM_ALLOC_NORMAL);
        for (int i = 0; i < batch; i++) vm_page_free(pages[i]);
    }
    state.SetItemsProcessed(state.iterations() * batch);
    vm_object_deallocate(obj);
}
BENCHMARK(BM_page_alloc_free)->Arg(1)->Arg(64);

void BM_map_lookup(benchmark::State& state) {
    int entries = std::getenv("BENCH_SMALL") != nullptr ? 256 : 4096;
    if (const char* e = std::getenv("VM_BENCH_ENTRIES")) entries = std::atoi(e);
    constexpr vm_offset_t base = 0x10000000;
    vmspace* vm = vmspace_alloc(base, base + 2u * entries * PAGE_SIZE);
    vm_map* map = &vm->vm_map;
    vm_map_lock(map);
    for (int i = 0; i < entries; i++) {  // every other page, alternating protections: no merging
        vm_offset_t a = base + 2u * i * PAGE_SIZE;
        (void)vm_map_insert(map, nullptr, 0, a, a + PAGE_SIZE, (i & 1) ? VM_PROT_READ : VM_PROT_ALL, VM_PROT_ALL, 0);
    }
    vm_map_unlock(map);
    std::mt19937 rng(7);
    std::vector<vm_offset_t> probes(1024);
    bool sequential = state.range(0) != 0;
    for (size_t i = 0; i < probes.size(); i++)
        probes[i] = base + (sequential ? (i % entries) * 2 : rng() % (2u * entries)) * PAGE_SIZE;
    size_t k = 0;
    for (auto _ : state) {
        vm_map_entry* e;
        benchmark::DoNotOptimize(vm_map_lookup_entry(map, probes[k++ & 1023], &e));
        benchmark::DoNotOptimize(e);
    }
    state.counters["entries"] = entries;
    vmspace_free(vm);
}
BENCHMARK(BM_map_lookup)->Arg(0)->Arg(1)->ArgName("sequential");

}  // namespace
}  // namespace rk

BENCHMARK_MAIN();
