// When RK_ADDRSPACE_REPORT names a file, a host test appends to it at exit how much of the
// 32-bit address space it holds mapped outside AddressSanitizer's shadow, and what share of
// the room it may use that is. Under qemu-i386 that room is what tools/run32 reserves; the sanitizer's allocator
// keeps what it mapped, so the figure at exit is close to the peak.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace rk::host {
namespace {

constexpr uint64_t kShadowBegin = 0x20000000, kShadowEnd = 0x38000000;  // shadow and its gap
constexpr uint64_t kRoom = 0xbff00000 - (kShadowEnd - kShadowBegin);  // as tools/run32 reserves

uint64_t mapped_outside_shadow() {
    FILE* f = std::fopen("/proc/self/maps", "r");
    if (f == nullptr) return 0;
    uint64_t total = 0;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        uint64_t lo, hi;
        if (std::sscanf(line, "%" SCNx64 "-%" SCNx64, &lo, &hi) != 2) continue;
        // The emulator lists neighbouring mappings with the same rights as one range, which
        // can run into the shadow: count only what lies outside it.
        uint64_t in_lo = lo > kShadowBegin ? lo : kShadowBegin, in_hi = hi < kShadowEnd ? hi : kShadowEnd;
        total += hi - lo - (in_hi > in_lo ? in_hi - in_lo : 0);
    }
    std::fclose(f);
    return total;
}

void report() {
    const char* path = std::getenv("RK_ADDRSPACE_REPORT");
    FILE* out = std::fopen(path, "a");
    if (out == nullptr) return;
    uint64_t used = mapped_outside_shadow();
    std::fprintf(out, "%s %" PRIu64 " MB of %" PRIu64 " MB (%" PRIu64 "%%)\n", program_invocation_short_name,
                 used >> 20, kRoom >> 20, used * 100 / kRoom);
    std::fclose(out);
}

struct Reporter {
    Reporter() {
        if (std::getenv("RK_ADDRSPACE_REPORT") != nullptr) std::atexit(report);
    }
} reporter;

}  // namespace
}  // namespace rk::host
