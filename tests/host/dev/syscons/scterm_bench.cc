// Console output speed: characters per second through the "sc" emulator onto an 80x25 screen
// with a history, scrolling every line, and drawn into a text window in memory after every
// 128-byte piece (as the terminal's start routine hands output over). Text alone, and text
// with colour and cursor sequences. Ends with the figures in characters per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dev/syscons/syscons.h"

namespace rk {
namespace {

struct Screen {
    sc_softc sc{};
    scr_stat scp{};
    vid_adapter adp{};
    uint16_t window[80 * 25] = {};
    void* ts = nullptr;

    Screen() {
        for (int i = 0; i < 256; i++) sc.scr_map[i] = static_cast<uint8_t>(i);
        adp.va_name = "vga";
        sc.adp = &adp;
        scp.sc = &sc;
        scp.xsize = 80;
        scp.ysize = 25;
        scp.font_size = 16;
        scp.mouse_cut_end = -1;
        sc_vtb_init(&scp.vtb, VTB_MEMORY, 80, 25, nullptr, 1);
        sc_vtb_init(&scp.scr, VTB_FRAMEBUFFER, 80, 25, window, 0);
        scp.rndr = sc_render_match(&scp, "vga", 0);
        scp.tsw = &sc_term_sc;
        (void)sc_term_sc.te_init(&scp, &ts, SC_TE_COLD_INIT);
        scp.ts = ts;
        (void)sc_alloc_history_buffer(&scp, 0, 25, 1);
        sc.cur_scp = &scp;
    }
    ~Screen() {
        sc_term_sc.te_term(&scp, &ts);
        sc_free_history_buffer(&scp, 25);
        sc_vtb_destroy(&scp.vtb);
    }
};

std::string stream(bool sequences, size_t size) {
    std::string s;
    for (int line = 0; s.size() < size; line++) {
        if (sequences) s += "\x1b[1;3" + std::to_string(line % 8) + "m";
        s += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog";
        if (sequences) s += "\x1b[0m\x1b[K";
        s += "\r\n";
    }
    return s;
}

void run(benchmark::State& state, bool sequences) {
    size_t size = std::getenv("BENCH_SMALL") != nullptr ? 64 * 1024 : 1024 * 1024;
    std::string text = stream(sequences, size);
    Screen s;
    for (auto _ : state) {
        for (size_t at = 0; at < text.size(); at += 128) {
            int n = static_cast<int>(text.size() - at < 128 ? text.size() - at : 128);
            sc_term_sc.te_puts(&s.scp, reinterpret_cast<const uint8_t*>(text.data() + at), n);
            scrn_update(&s.scp, 0);
        }
        benchmark::DoNotOptimize(s.window[0]);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Text(benchmark::State& state) { run(state, false); }
void BM_TextWithSequences(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_Text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextWithSequences)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rk

BENCHMARK_MAIN();
