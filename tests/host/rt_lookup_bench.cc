// Packet lookups in a table of many IPv4 prefixes with a realistic length mix (most /24,
// the rest spread from /8 to /32), with and without the first-byte cache.
// RT_BENCH_ROUTES sets the table size (default 1000000; 20000 with BENCH_SMALL).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kern/kern_environment.h"
#include "kern/malloc.h"
#include "kern/systm.h"
#include "netrtsock/rtsock_ifstate.h"
#include "net/if.h"
#include "net/rnh.h"
#include "net/rnode.h"
#include "net/route.h"
#include "net/route_table.h"
#include "vm/vm_kern.h"

namespace rk {
vm_size_t kmem_size_for(u_int pages);
void kmeminit(void*);
}

namespace {

using namespace rk;

constexpr int AF = 2;
constexpr int NNH = 64;  // next hops the routes share

rnh* nexthops[NNH];

int bench_table_op(rtb* t, int op, uint32_t options, uint32_t) {
    if (op == 3) return 0;
    if (op != 1) return EOPNOTSUPP;
    rnh* reject = rt_table_rnh_perm_alloc(nullptr, discard_output, RNH_REJECT, 0);
    t->rtb_perm[RTB_PERM_REJECT] = reject;
    uint32_t zero = 0;
    rt* dflt = rt_alloc(0, &zero, RTTYPE_PERM, 0, 0, reject, nullptr);
    return rn_init(t, options, dflt);
}

// Most prefixes are /24; the rest follow the shape of a backbone table.
u_int prefix_len(std::mt19937& rng) {
    static const struct {
        u_int len;
        u_int weight;
    } mix[] = {{24, 580}, {23, 60}, {22, 90}, {21, 45}, {20, 40}, {19, 30}, {18, 18}, {17, 10},
               {16, 30}, {15, 4},  {14, 4},  {13, 3},  {12, 2},  {11, 1},  {10, 1},  {9, 1},
               {8, 2},   {25, 8},  {26, 8},  {27, 8},  {28, 8},  {29, 10}, {30, 12}, {31, 2},
               {32, 23}};
    u_int total = 0;
    for (const auto& m : mix) total += m.weight;
    u_int x = rng() % total;
    for (const auto& m : mix) {
        if (x < m.weight) return m.len;
        x -= m.weight;
    }
    return 24;
}

struct Table {
    rtb* t = nullptr;
    u_int routes = 0;
    double bytes_per_route = 0;
    std::vector<uint32_t> prefixes;
    std::vector<u_int> lens;
};

Table build(const char* name, u_int options, u_int want) {
    Table tb;
    rt_table_req q = {};
    q.op = RTM_OP_ADD;
    q.af = AF;
    q.id = RTB_ID_BYNAME;
    q.name = name;
    q.namelen = static_cast<u_int>(strlen(name) + 1);
    q.options = q.fam_arg1 = options;
    if (rt_table_request(q, &tb.t) != 0) {
        std::fprintf(stderr, "table %s: creation failed\n", name);
        std::exit(1);
    }
    int32_t empty = M_RTABLE->ks_memuse + M_RNODE->ks_memuse + M_RCACHE->ks_memuse;
    std::mt19937 rng(12345);
    for (u_int i = 0; tb.routes < want && i < 4 * want; i++) {
        u_int len = prefix_len(rng);
        uint32_t a = rng();
        a &= len == 0 ? 0 : ~0u << (32 - len);
        uint8_t k[4] = {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
        if (rn_find(tb.t, len, k, RTTYPE_USER, 0, 0, 0) != nullptr) continue;
        rt* r = rt_add(tb.t, len, k, 0, RTTYPE_USER, 0, 0, nexthops[i % NNH], nullptr);
        if (r == nullptr) {
            std::fprintf(stderr, "table %s: memory ran out after %u routes\n", name, tb.routes);
            break;
        }
        tb.routes++;
        tb.prefixes.push_back(a);
        tb.lens.push_back(len);
    }
    int32_t after = M_RTABLE->ks_memuse + M_RNODE->ks_memuse + M_RCACHE->ks_memuse;
    tb.bytes_per_route = tb.routes != 0 ? double(after - empty) / tb.routes : 0;
    return tb;
}

// Destinations: nine in ten inside a routed prefix, the rest anywhere.
std::vector<rt_lookup_key> destinations(const Table& tb, size_t n) {
    std::mt19937 rng(777);
    std::vector<rt_lookup_key> keys(n);
    for (auto& k : keys) {
        uint32_t a = rng();
        if (rng() % 10 != 0 && !tb.prefixes.empty()) {
            size_t i = rng() % tb.prefixes.size();
            u_int len = tb.lens[i];
            uint32_t m = len == 0 ? 0 : ~0u << (32 - len);
            a = tb.prefixes[i] | (a & ~m);
        }
        k = {};
        k.rlk_dst = __builtin_bswap32(a);
        k.rlk_ifl = 0xffff;
        k.rlk_iplen = __builtin_bswap16(64);
    }
    return keys;
}

Table tables[2];

void BM_rt_lookup(benchmark::State& state) {
    const Table& tb = tables[state.range(0)];
    std::vector<rt_lookup_key> keys = destinations(tb, 1 << 16);
    iff in = {};
    in.iff_af = AF;
    in.iff_rtbid = tb.t->rtb_id;
    size_t i = 0;
    for (auto _ : state) {
        rt* r;
        rnh* nh = rt_lookup(&in, &keys[i++ & 0xffff], &r);
        benchmark::DoNotOptimize(nh);
        benchmark::DoNotOptimize(r);
    }
    state.counters["lookups_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["routes"] = tb.routes;
    state.counters["bytes_per_route"] = tb.bytes_per_route;
}
BENCHMARK(BM_rt_lookup)->Arg(1)->Arg(0)->ArgName("cache");

// A kernel map large enough for the table: the 256 MB machine of the host tests is not.
std::string kenv;

void setup() {
    kenv = std::string("kern.vm.kmem.size=0x11000000") + '\0' + '\0';
    kern_envp = kenv.data();
    kmeminit(nullptr);
    kern_envp = nullptr;
    rts_ifstate_init(nullptr);
    rts_rt_ifstate_init(nullptr);
    rts_if_ifstate_init(nullptr);
    ifinit();
    rt_table_register(AF, bench_table_op);
    for (auto& nh : nexthops) {
        nh = rnh_alloc(sizeof(rnh));
        nh->rnh_type = RNH_UNICAST;
        nh->rnh_output = discard_output;
        rnh_attach(nh);
    }
    u_int want = std::getenv("BENCH_SMALL") != nullptr ? 20000 : 1000000;
    if (const char* e = std::getenv("RT_BENCH_ROUTES")) want = static_cast<u_int>(std::strtoul(e, nullptr, 0));
    tables[0] = build("nocache", 0, want);
    tables[1] = build("cache", 1, want);
}

}  // namespace

int main(int argc, char** argv) {
    setup();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
