// Packets per second through a weighted next-hop list: the per-packet member choice and the
// member counters, for lists of 2, 8 and 16 members with equal and mixed weights. Members
// hand the packet back untouched, so the figure is the list's own cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mbuf_host.h"
#include "kern/support/random.h"
#include "net/if/if.h"
#include "net/nexthop/rnh_kinds.h"
#include "netrtsock/repl/rtsock_ifstate.h"

namespace {

using namespace rk;

constexpr int AF = 2;

int sink(rnh*, mbuf*, int) { return 0; }

rnh* member() {
    rnh* nh = rnh_alloc(sizeof(rnh));
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_output = sink;
    rnh_attach(nh);
    return nh;
}

// A unilist of n members named by index; mixed weights leave the heavier half idle.
rnh* make_list(u_int n, bool mixed) {
    std::vector<uint8_t> e(n * RNHL_ELEM_LEN, 0);
    for (u_int i = 0; i < n; i++) {
        uint8_t* p = &e[i * RNHL_ELEM_LEN];
        uint16_t len = RNHL_ELEM_LEN, index = member()->rnh_index, weight = mixed && i % 2 ? 20 : 10;
        std::memcpy(p, &len, 2);
        std::memcpy(p + 6, &index, 2);
        std::memcpy(p + 32, &weight, 2);
    }
    rnh* l = nullptr;
    if (rnhlist_request(nullptr, AF, RNH_UNILIST, static_cast<u_int>(e.size()), e.data(), 0, &l) != 0) {
        std::fprintf(stderr, "list of %u members refused\n", n);
        std::exit(1);
    }
    return l;
}

void BM_unilist_output(benchmark::State& state) {
    rnh* l = make_list(static_cast<u_int>(state.range(0)), state.range(1) != 0);
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    m->m_len = m->m_pkthdr.len = 64;
    rk::srandom(1);
    for (auto _ : state) benchmark::DoNotOptimize(l->rnh_output(l, m, RNH_OUT_FORWARD));
    state.counters["packets_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_unilist_output)->ArgsProduct({{2, 8, 16}, {0, 1}})->ArgNames({"members", "mixed"});

}  // namespace

int main(int argc, char** argv) {
    rk::host::mbuf_setup(4096, {"kern.ipc.nmbclusters=64", "kern.ipc.nmbufs=256"});
    rk::rts_ifstate_init(nullptr);
    rk::rts_rt_ifstate_init(nullptr);
    rk::rts_if_ifstate_init(nullptr);
    rk::ifinit();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
