// The operations whose TLB flushes tools/tlb-count counts, in our kernel and in Linux (the same
// source): each phase is a run of one operation between two markers the emulator's counting
// plugin sees (long no-ops), and the program prints each phase's operation count at the end,
// when no phase runs. Each line is "tlb-ops: PHASE OPS NAME".
#ifdef __linux__
#include <stdint.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include "rk_io.h"
#include "shared_vfork.h"
#include "utest.h"
#endif
#include "bench_out.h"

namespace {

using namespace bench;

constexpr uint32_t PAGE = 4096;

#ifdef __linux__
uint8_t* map(uint32_t len) {
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}
void unmap(void* p, uint32_t len) { munmap(p, len); }
#define shared_vfork vfork
void nap() {
    timeval tv{0, 2000};
    select(0, nullptr, nullptr, nullptr, &tv);
}
int reap(int pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid ? status : -1;
}
#else
enum : int { PROT_READ = 1, PROT_WRITE = 2, MAP_PRIVATE = 0x2, MAP_ANONYMOUS = 0x1000 };
uint8_t* map(uint32_t len) {
    int r = syscall(SYS_mmap, 0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0, 0, 0);
    return r == -1 ? nullptr : reinterpret_cast<uint8_t*>(r);
}
void unmap(void* p, uint32_t len) { syscall(SYS_munmap, p, len); }
void nap() {
    k_timeval tv{0, 2000};
    select(0, nullptr, nullptr, nullptr, &tv);
}
int reap(int pid) {
    int status = 0;
    return wait4(pid, &status, 0, nullptr) == pid ? status : -1;
}
#endif

// The marker `nopl 0x7c6bNNNN(%eax,%eax,1)`: the plugin logs its counts at it and starts again.
#define MARK(phase) asm volatile(".byte 0x0f, 0x1f, 0x84, 0x00; .short %c0; .byte 0x6b, 0x7c" : : "i"(phase) : "memory")

struct phase_ops {
    const char* name;
    uint32_t ops;
};
phase_ops phases[16];

// Phase n's operations run between MARK(100 + n) and MARK(n).
#define PHASE(n, name_, ops_, ...) \
    do {                            \
        MARK(100 + n);              \
        __VA_ARGS__;                \
        MARK(n);                    \
        phases[n] = {name_, ops_};  \
    } while (0)

constexpr uint32_t FAULTS = 256, SMALL = 64;
uint8_t* small[SMALL];

void run(const char* self) {
    auto* p = reinterpret_cast<volatile uint8_t*>(map(FAULTS * PAGE));
    if (p == nullptr) return fail("mmap");
    PHASE(1, "fresh-fault", FAULTS, for (uint32_t i = 0; i < FAULTS; i++) p[i * PAGE] = 1);
    PHASE(2, "second-store", FAULTS, for (uint32_t i = 0; i < FAULTS; i++) p[i * PAGE + 64] = 2);
    PHASE(3, "munmap-256-pages", 1, unmap(const_cast<uint8_t*>(p), FAULTS * PAGE));
    for (auto& s : small)
        if ((s = map(4 * PAGE)) == nullptr) return fail("mmap");
    for (auto* s : small)
        for (uint32_t i = 0; i < 4; i++) s[i * PAGE] = 1;
    PHASE(4, "munmap-4-pages", SMALL, for (auto* s : small) unmap(s, 4 * PAGE));
    for (auto& s : small)
        if ((s = map(PAGE)) == nullptr) return fail("mmap");
    for (auto* s : small) s[0] = 1;
    PHASE(5, "munmap-1-page", SMALL, for (auto* s : small) unmap(s, PAGE));
    // Asleep, the processor idles: whatever runs meanwhile, the process comes back to its own
    // address space.
    PHASE(6, "sleep-2ms", 32, for (int i = 0; i < 32; i++) nap());
    // Busy longer than a second: the kernel's daemons (the syncer each second) run meanwhile.
    PHASE(7, "busy-1500ms", 1, for (int64_t t0 = now_us(); now_us() - t0 < 1500000;) {});
    bool ok = true;
    // The child shares the address space: back in the parent, nothing was flushed.
    PHASE(10, "vfork-exit-wait", 16, for (int i = 0; i < 16; i++) {
        int pid = shared_vfork();
        if (pid == 0) _exit(0);
        ok = ok && reap(pid) == 0;
    });
    PHASE(8, "fork-exit-wait", 16, for (int i = 0; i < 16; i++) {
        int pid = fork();
        if (pid == 0) _exit(0);
        ok = ok && reap(pid) == 0;
    });
    PHASE(9, "fork-exec-exit-wait", 16, for (int i = 0; i < 16; i++) {
        int pid = fork();
        if (pid == 0) {
            char* const argv[] = {const_cast<char*>(self), const_cast<char*>("exit"), nullptr};
            execve(self, argv, nullptr);
            _exit(1);
        }
        ok = ok && reap(pid) == 0;
    });
    if (!ok) fail("a child did not exit with 0");
    for (uint32_t n = 1; n < 16; n++) {
        if (phases[n].name == nullptr) continue;
        out("tlb-ops: ");
        out_number(n);
        out(" ");
        out_number(phases[n].ops);
        out(" ");
        out(phases[n].name);
        out("\n");
    }
}

}  // namespace

extern "C" int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0] == 'e') _exit(0);
#ifdef __linux__
    run(argv[0]);
#else
    run("/bin/tlb_count");  // init passes the bare name
#endif
    finish();
}
