// Packet lookups in a table of many IPv4 prefixes with a realistic length mix (most /24,
// the rest spread from /8 to /32), with and without the first-byte cache, against two
// references over the same prefixes and keys: a plain one-bit-per-level binary trie and a
// DIR-24-8 table. Both are checked to give rt_lookup's answer for every key first. Like
// rt_lookup, each timed lookup ends with the route's next hop. The run ends with the ratios
// of the times per lookup.
// RT_BENCH_ROUTES sets the table size (default 1000000; 20000 with BENCH_SMALL). The table
// without the cache is left out when the host machine's memory cannot hold a second table.
#include <benchmark/benchmark.h>

#include "bench_kmem.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "kern/start/kern_environment.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"

namespace rk {
vm_size_t kmem_size_for(u_int pages);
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
    std::vector<rt*> routesv;
};

uint32_t mask_of(u_int len) { return len == 0 ? 0 : ~0u << (32 - len); }

// Reference 1: one node per key bit, each holding the route whose prefix ends there.
class BinaryTrie {
public:
    explicit BinaryTrie(rt* dflt) { nodes_.push_back({{0, 0}, dflt}); }
    void add(uint32_t a, u_int len, rt* r) {
        uint32_t n = 0;
        for (u_int i = 0; i < len; i++) {
            int b = (a >> (31 - i)) & 1;
            if (nodes_[n].child[b] == 0) {
                nodes_[n].child[b] = static_cast<uint32_t>(nodes_.size());
                nodes_.push_back({{0, 0}, nullptr});
            }
            n = nodes_[n].child[b];
        }
        nodes_[n].route = r;
    }
    rt* lookup(uint32_t a) const {
        const Node* n = &nodes_[0];
        rt* best = n->route;
        for (u_int i = 0;; i++) {
            uint32_t c = n->child[(a >> (31 - i)) & 1];
            if (c == 0) return best;
            n = &nodes_[c];
            if (n->route != nullptr) best = n->route;
        }
    }
    size_t bytes() const { return nodes_.size() * sizeof(Node); }

private:
    struct Node {
        uint32_t child[2];
        rt* route;
    };
    std::vector<Node> nodes_;
};

// Reference 2: DIR-24-8. One entry per /24 holds a route number, or with the top bit set the
// number of a block of 256 entries for the last byte.
class Dir248 {
public:
    Dir248(rt* dflt) : tbl24_(1u << 24, 0) { routes_.push_back(dflt); }
    // Prefixes must come shortest first, so a longer one overwrites what covers it.
    void add(uint32_t a, u_int len, rt* r) {
        uint32_t id = static_cast<uint32_t>(routes_.size());
        routes_.push_back(r);
        if (len <= 24) {
            uint32_t first = a >> 8, count = 1u << (24 - len);
            for (uint32_t i = first; i < first + count; i++) {
                if (tbl24_[i] & EXT) {
                    uint32_t* blk = &tbl8_[(tbl24_[i] & ~EXT) * 256];
                    std::fill(blk, blk + 256, id);
                } else {
                    tbl24_[i] = id;
                }
            }
            return;
        }
        uint32_t& e = tbl24_[a >> 8];
        if (!(e & EXT)) {
            uint32_t blk = static_cast<uint32_t>(tbl8_.size() / 256);
            tbl8_.resize(tbl8_.size() + 256, e);
            e = blk | EXT;
        }
        uint32_t* blk = &tbl8_[(e & ~EXT) * 256];
        uint32_t first = a & 0xff, count = 1u << (32 - len);
        std::fill(blk + first, blk + first + count, id);
    }
    rt* lookup(uint32_t a) const {
        uint32_t e = tbl24_[a >> 8];
        if (e & EXT) e = tbl8_[(e & ~EXT) * 256 + (a & 0xff)];
        return routes_[e];
    }
    size_t bytes() const { return (tbl24_.size() + tbl8_.size()) * 4 + routes_.size() * sizeof(rt*); }

private:
    static constexpr uint32_t EXT = 0x80000000u;
    std::vector<uint32_t> tbl24_;
    std::vector<uint32_t> tbl8_;
    std::vector<rt*> routes_;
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
        tb.routesv.push_back(r);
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
// The table the references are built from: the first one built.
const Table& ref_table() { return tables[0].t != nullptr ? tables[0] : tables[1]; }

void BM_rt_lookup(benchmark::State& state) {
    const Table& tb = tables[state.range(0)];
    if (tb.t == nullptr) {
        state.SkipWithError("table not built: the host machine's memory holds one table of this size");
        return;
    }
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

BinaryTrie* trie;
Dir248* dir;
std::vector<uint32_t> dests;  // the lookup keys' destinations, in host order

void BM_binary_trie(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(trie->lookup(dests[i++ & 0xffff])->rt_nh);
    state.counters["bytes_per_route"] = double(trie->bytes()) / ref_table().routes;
}
BENCHMARK(BM_binary_trie);

void BM_dir_24_8(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(dir->lookup(dests[i++ & 0xffff])->rt_nh);
    state.counters["bytes_per_route"] = double(dir->bytes()) / ref_table().routes;
}
BENCHMARK(BM_dir_24_8);

// The references give rt_lookup's route for every benchmark key and for both ends of every
// prefix, in each table built.
void build_references() {
    const Table& tb = ref_table();
    rt* dflt = tb.t->rtb_head->rn_rt;
    trie = new BinaryTrie(dflt);
    dir = new Dir248(dflt);
    std::vector<size_t> order(tb.routes);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return tb.lens[a] < tb.lens[b]; });
    for (size_t i : order) {
        trie->add(tb.prefixes[i], tb.lens[i], tb.routesv[i]);
        dir->add(tb.prefixes[i], tb.lens[i], tb.routesv[i]);
    }
    std::vector<rt_lookup_key> keys = destinations(tb, 1 << 16);
    for (const auto& k : keys) dests.push_back(__builtin_bswap32(k.rlk_dst));
    std::vector<uint32_t> probes = dests;
    for (u_int i = 0; i < tb.routes; i++) {
        probes.push_back(tb.prefixes[i]);
        probes.push_back(tb.prefixes[i] | ~mask_of(tb.lens[i]));
    }
    for (uint32_t a : probes) {
        rt_lookup_key k = {};
        k.rlk_dst = __builtin_bswap32(a);
        k.rlk_ifl = 0xffff;
        for (const Table& x : tables) {
            if (x.t == nullptr) continue;
            iff in = {};
            in.iff_af = AF;
            in.iff_rtbid = x.t->rtb_id;
            rt* r = nullptr;
            rt_lookup(&in, &k, &r);
            // The two tables hold routes with the same keys: compare by key.
            rt* want = trie->lookup(a);
            bool same = r != nullptr && r->rt_keylen == want->rt_keylen &&
                        std::equal(rt_keyp(r), rt_keyp(r) + 4, rt_keyp(want));
            if (!same || dir->lookup(a) != want) {
                std::fprintf(stderr, "%08x: rt_lookup, binary trie and DIR-24-8 disagree\n", a);
                std::exit(1);
            }
        }
    }
}

// Prints each benchmark and, at the end, rt_lookup's time per lookup against the references
// (the medians when repeated: --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true keeps a busy machine from favouring one side).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;  // a table left out
            std::string name = r.run_name.str();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                times_[name] = r.GetAdjustedRealTime();
                medians_[name] = true;
            } else if (r.run_type == Run::RT_Iteration && !medians_[name]) {
                times_[name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* name : {"BM_rt_lookup/cache:1", "BM_rt_lookup/cache:0"}) {
            for (const char* ref : {"BM_binary_trie", "BM_dir_24_8"})
                if (times_.count(name) != 0 && times_.count(ref) != 0)
                    std::printf("%s: %.2f x %s\n", name, times_[name] / times_[ref], ref);
        }
    }

private:
    std::map<std::string, bool> medians_;
    std::map<std::string, double> times_;
};

void setup() {
    host::bench_kmem_setup();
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
    // A route takes about 160 bytes with its replication entry: two tables of a million routes
    // do not fit the host machine, whose allocations would then wait for memory for ever.
    constexpr uint64_t ROUTE_BYTES = 200;
    if (2 * ROUTE_BYTES * want < uint64_t(cnt.v_free_count) * PAGE_SIZE)
        tables[0] = build("nocache", 0, want);
    else
        std::fprintf(stderr, "table nocache: left out, %u free pages hold one table\n", cnt.v_free_count);
    tables[1] = build("cache", 1, want);
    build_references();
}

}  // namespace

int main(int argc, char** argv) {
    setup();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
