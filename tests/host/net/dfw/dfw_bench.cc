// Packets per second through dfw_match on a realistic filter: a few header tests, a prefix
// set of 200 source networks, counting and a final accept.
#include <benchmark/benchmark.h>

#include "dfw_support.h"

namespace rk {
namespace {

using namespace dfwt;

std::vector<uint8_t> realistic_filter() {
    std::mt19937 rng(5);
    std::vector<Rule> rules;
    Rule proto;  // protocol byte 17 and a port range: count and accept
    proto.conds = {{1, 1, 0, 17, 0, false}, {24, 2, 1, 1023, 0, false}};
    proto.act = {DFW_ACCEPT, 0, DFW_F_COUNT, 0, 0};
    rules.push_back(proto);
    Rule nets;  // 200 source prefixes discard
    nets.lookup = true;
    nets.koff = 8;
    for (u_int i = 0; i < 200; i++) {
        u_int len = 8 + rng() % 25;
        nets.prefixes.push_back({static_cast<uint32_t>(rng()) & (~0u << (32 - len)), len, 1});
    }
    nets.act = {DFW_DISCARD, 0, DFW_F_COUNT, 0, 1};
    rules.push_back(nets);
    Rule rest;  // everything else accepted
    rest.act = {DFW_ACCEPT, 0, DFW_F_COUNT, 0, 2};
    rules.push_back(rest);
    std::vector<uint8_t> bytes = compile(rules).build();
    std::vector<uint16_t> scratch(bytes.size() / 4);
    if (dfw_check_filter(static_cast<uint32_t>(bytes.size()), bytes.data(), scratch.data()) != 0) abort();
    return bytes;
}

void BM_DfwMatch(benchmark::State& state) {
    std::vector<uint8_t> blob = realistic_filter();
    std::mt19937 rng(9);
    std::vector<std::array<uint8_t, 32>> keys(1024);
    for (auto& k : keys)
        for (uint8_t& x : k) x = static_cast<uint8_t>(rng());
    size_t i = 0;
    for (auto _ : state) {
        const auto& k = keys[i++ & 1023];
        benchmark::DoNotOptimize(dfw_match(1, blob.data(), 0, k.data(), 32, nullptr, nullptr, nullptr, nullptr, nullptr));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DfwMatch);

}  // namespace
}  // namespace rk

BENCHMARK_MAIN();
