// The hog's swap traffic, set against Linux by tools/bench-ratio (same source, same QEMU, a
// swap disk of the same size as ata0's master on both): a 64 MB process writes a pattern over
// every page, checks it, writes another and checks that, while about 12.5 MB of memory is free
// (our 16 MB machine as it comes; Linux locks the rest away first). Figures: the pages swapped
// out and back per second under the hog, and the hog's run time. Each line is
// "bench: NAME: VALUE UNIT"; nothing is bounded, but a page that comes back wrong fails.
#ifdef __linux__
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include "proc_calls.h"
#include "rk_io.h"
#include "rk_sysctl.h"
#include "utest.h"
#endif
#include "bench_out.h"

namespace {

using namespace bench;

constexpr uint32_t PAGE = 4096, MB = 1u << 20;
constexpr uint32_t HOG_PAGES = 64 * MB / PAGE;

#ifdef __linux__
constexpr uint32_t FREE_TARGET = 3200;  // pages: what our 16 MB machine has free

uint8_t* map_anon(uint32_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

// The value after NAME in a /proc file of "NAME VALUE" lines, or -1.
long proc_value(const char* file, const char* name) {
    FILE* f = fopen(file, "r");
    if (f == nullptr) return -1;
    char key[64];
    long v = -1, got;
    while (fscanf(f, "%63s %ld%*[^\n]", key, &got) == 2)
        if (strcmp(key, name) == 0) v = got;
    fclose(f);
    return v;
}
long swapped_out() { return proc_value("/proc/vmstat", "pswpout"); }
long swapped_in() { return proc_value("/proc/vmstat", "pswpin"); }
long free_pages() { return proc_value("/proc/meminfo", "MemFree:") / 4; }

// ata0's master as swap: a version-1 swap header written here, then swapon.
bool start_swap() {
    const char* path = "/dev/swapdisk";
    if (mknod(path, S_IFBLK | 0600, makedev(8, 0)) != 0) return false;
    int fd = open(path, O_RDWR);
    if (fd < 0) return false;
    off_t size = lseek(fd, 0, SEEK_END);
    static uint8_t header[PAGE];
    uint32_t words[3] = {1, static_cast<uint32_t>(size / PAGE) - 1, 0};
    memcpy(header + 1024, words, sizeof words);
    memcpy(header + PAGE - 10, "SWAPSPACE2", 10);
    bool ok = pwrite(fd, header, PAGE, 0) == PAGE && fsync(fd) == 0;
    close(fd);
    return ok && swapon(path, 0) == 0;
}

// Locks memory away until about FREE_TARGET pages are free.
void ballast() {
    long excess = free_pages() - static_cast<long>(FREE_TARGET);
    if (excess <= 0) return;
    uint32_t bytes = static_cast<uint32_t>(excess) * PAGE;
    uint8_t* p = map_anon(bytes);
    if (p == nullptr || mlock(p, bytes) != 0) fail("locking memory away");
}

int run_child(int (*body)()) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
#else
uint8_t* map_anon(uint32_t bytes) {
    constexpr int PROT_RW = 3, MAP_PRIVATE = 0x2, MAP_ANON = 0x1000;
    int r = syscall(SYS_mmap, 0, bytes, PROT_RW, MAP_PRIVATE | MAP_ANON, -1, 0, 0, 0);
    return r == -1 ? nullptr : reinterpret_cast<uint8_t*>(r);
}

long swapped_out() { return sysctl_u32("vm.stats.vm.v_swappgsout"); }
long swapped_in() { return sysctl_u32("vm.stats.vm.v_swappgsin"); }

bool start_swap() { return syscall(SYS_swapon, "/dev/rad0") == 0; }
void ballast() {}

int run_child(int (*body)()) {
    int s = uproc::reap(uproc::spawn(body));
    return uproc::exited(s) ? uproc::exit_value(s) : -1;
}
#endif

uint32_t word(uint32_t i, uint32_t seed) { return (i * 2654435761u) ^ seed; }

bool pass(uint32_t* mem, uint32_t seed) {
    const uint32_t words = HOG_PAGES * (PAGE / 4);
    for (uint32_t i = 0; i < words; i++) mem[i] = word(i, seed);
    for (uint32_t i = 0; i < words; i++)
        if (mem[i] != word(i, seed)) return false;
    return true;
}

int hog() {
    auto* mem = reinterpret_cast<uint32_t*>(map_anon(HOG_PAGES * PAGE));
    if (mem == nullptr) return 2;
    return pass(mem, 0x5a5a5a5a) && pass(mem, 0xc3c3c3c3) ? 0 : 1;
}

}  // namespace

extern "C" int main() {
    if (!start_swap()) {
        fail("starting swap on ata0's master");
        finish();
    }
    ballast();
    long out0 = swapped_out(), in0 = swapped_in();
    int64_t t0 = now_us();
    int r = run_child(hog);
    uint32_t ms = static_cast<uint32_t>(now_us() - t0) / 1000;
    if (r != 0) {
        fail("the hog found a page that came back wrong");
        finish();
    }
    uint32_t moved = static_cast<uint32_t>((swapped_out() - out0) + (swapped_in() - in0));
    if (ms == 0) ms = 1;
    report("pages swapped out and back per second under the hog", moved * 1000u / ms, " pages/s");
    report("pages swapped out and back under the hog", moved, " pages");
    report("64 MB hog, two patterns written and checked", ms, " ms");
    finish();
}
