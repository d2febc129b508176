// DEFLATE decoding speed: our inflate (byte source, 32 KiB sink, as the vnode disk drives it)
// against zlib's inflate on the same raw streams; ends with decoded MB/s of both and their
// ratio. Inputs of 4 MiB (256 KiB with BENCH_SMALL): whole streams of three kinds and levels,
// and the vnode disk's shape, 64 KiB chunks compressed one by one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "deflate_peer.h"
#include "kern/support/inflate.h"

namespace rk {
namespace {

using namespace deflate_peer;

constexpr size_t CHUNK = 65536;

struct Input {
    const char* name;
    Bytes data;
    std::vector<Bytes> streams;  // each decodes to the next piece of data
};

std::vector<Input> inputs;

Input make(const char* name, Kind kind, size_t size, int level, size_t piece) {
    Input in{name, corpus(kind, size, 1), {}};
    for (size_t at = 0; at < size; at += piece) {
        Bytes part(in.data.begin() + static_cast<ptrdiff_t>(at),
                   in.data.begin() + static_cast<ptrdiff_t>(std::min(size, at + piece)));
        in.streams.push_back(zlib_deflate(part, level));
    }
    return in;
}

// Decodes every stream of the input into out; false on any error.
bool ours(const Input& in, Bytes& out) {
    uint8_t* at = out.data();
    for (const Bytes& s : in.streams) {
        Chunk c{s.data(), s.size(), at, static_cast<size_t>(out.data() + out.size() - at)};
        inflate_state st{};
        st.gz_private = &c;
        st.gz_input = chunk_next_byte;
        st.gz_output = chunk_store;
        if (inflate(&st) != 0) return false;
        at = c.out;
    }
    return at == out.data() + out.size();
}

bool zlib(z_stream* zs, const Input& in, Bytes& out) {
    uint8_t* at = out.data();
    for (const Bytes& s : in.streams) {
        inflateReset(zs);
        zs->next_in = const_cast<Bytef*>(s.data());
        zs->avail_in = static_cast<uInt>(s.size());
        zs->next_out = at;
        zs->avail_out = static_cast<uInt>(out.data() + out.size() - at);
        if (::inflate(zs, Z_FINISH) != Z_STREAM_END) return false;
        at = zs->next_out;
    }
    return at == out.data() + out.size();
}

void BM_ours(benchmark::State& state) {
    const Input& in = inputs[static_cast<size_t>(state.range(0))];
    state.SetLabel(in.name);
    Bytes out(in.data.size());
    for (auto _ : state)
        if (!ours(in, out)) state.SkipWithError("decode failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.data.size()));
}

void BM_zlib(benchmark::State& state) {
    const Input& in = inputs[static_cast<size_t>(state.range(0))];
    state.SetLabel(in.name);
    Bytes out(in.data.size());
    z_stream zs{};
    inflateInit2(&zs, -15);
    for (auto _ : state)
        if (!zlib(&zs, in, out)) state.SkipWithError("decode failed");
    inflateEnd(&zs);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.data.size()));
}

// Prints each run and, at the end, both decoders' MB/s per input and ours over zlib's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) continue;
            bool is_ours = r.run_name.function_name == "BM_ours";
            (is_ours ? ours_ : zlib_)[r.report_label] = it->second.value / 1e6;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [name, mbs] : ours_) {
            if (zlib_.count(name) == 0) continue;
            std::printf("inflate %-14s ours %7.1f MB/s  zlib %7.1f MB/s  ratio %.2f\n", name.c_str(),
                        mbs, zlib_[name], mbs / zlib_[name]);
        }
    }

private:
    std::map<std::string, double> ours_, zlib_;
};

}  // namespace
}  // namespace rk

int main(int argc, char** argv) {
    using namespace rk;
    using namespace rk::deflate_peer;
    size_t size = std::getenv("BENCH_SMALL") != nullptr ? 256u << 10 : 4u << 20;
    inputs.push_back(make("text-6", Kind::Text, size, 6, size));
    inputs.push_back(make("mixed-9", Kind::Mixed, size, 9, size));
    inputs.push_back(make("records-1", Kind::Records, size, 1, size));
    inputs.push_back(make("chunks64k-6", Kind::Mixed, size, 6, CHUNK));
    // Both decoders must give the original before their speed means anything.
    for (const Input& in : inputs) {
        Bytes a(in.data.size()), b(in.data.size());
        z_stream zs{};
        inflateInit2(&zs, -15);
        bool ok = ours(in, a) && zlib(&zs, in, b) && a == in.data && b == in.data;
        inflateEnd(&zs);
        if (!ok) {
            std::fprintf(stderr, "%s: a decoder gives other bytes\n", in.name);
            return 1;
        }
    }
    for (int i = 0; i < static_cast<int>(inputs.size()); i++) {
        benchmark::RegisterBenchmark("BM_ours", BM_ours)->Arg(i);
        benchmark::RegisterBenchmark("BM_zlib", BM_zlib)->Arg(i);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
