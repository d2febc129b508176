// Memory costs compared with Linux by tools/bench-ratio (the same source for both kernels):
// the first write to fresh anonymous memory, a second store to pages so faulted in (right
// after each faulting store, and a pass over 8 MB faulted just before), and a 16 MB file read
// through a mapping.
// Each line is "bench: NAME: VALUE UNIT"; nothing is bounded.
#ifdef __linux__
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>
#else
#include "rk_io.h"
#include "utest.h"
#endif
#include "bench_out.h"

namespace {

using namespace bench;

constexpr uint32_t PAGE = 4096, MB = 1u << 20, FILE_BYTES = 16 * MB;

#ifdef __linux__
uint8_t* map(uint32_t len, int prot, int flags, int fd) {
    void* p = mmap(nullptr, len, prot, flags, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}
int open_file(const char* path, bool create) {
    return create ? open(path, O_RDWR | O_CREAT | O_TRUNC, 0644) : open(path, O_RDONLY);
}
void unmap(void* p, uint32_t len) { munmap(p, len); }
#else
enum : int { PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 0x1, MAP_PRIVATE = 0x2, MAP_ANONYMOUS = 0x1000 };
enum : int { O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0x200, O_TRUNC = 0x400 };
uint8_t* map(uint32_t len, int prot, int flags, int fd) {
    int r = syscall(SYS_mmap, 0, len, prot, flags, fd, 0, 0, 0);
    return r == -1 ? nullptr : reinterpret_cast<uint8_t*>(r);
}
int open_file(const char* path, bool create) {
    return syscall(SYS_open, path, create ? O_RDWR | O_CREAT | O_TRUNC : O_RDONLY, 0644);
}
void unmap(void* p, uint32_t len) { syscall(SYS_munmap, p, len); }
int unlink(const char* path) { return syscall(SYS_unlink, path); }
#endif



void anonymous_faults() {
    constexpr uint32_t BYTES = 16 * MB;
    uint8_t* p = map(BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
    if (p == nullptr) return fail("mmap of anonymous memory");
    int64_t t0 = now_us();
    for (uint32_t off = 0; off < BYTES; off += PAGE) p[off] = 1;
    report("fresh anonymous page fault (first write after mmap)", ns_each(now_us() - t0, BYTES / PAGE), " ns");
    unmap(p, BYTES);
}

// Each figure is the fastest of a few fresh mappings: a busy host can stop the machine for
// longer than a pass lasts.
constexpr int TRIES = 8;

int64_t fault_pass(uint32_t bytes, bool twice) {
    auto* p = static_cast<volatile uint8_t*>(map(bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1));
    if (p == nullptr) return -1;
    int64_t t0 = now_us();
    if (twice) {
        for (uint32_t off = 0; off < bytes; off += PAGE) {
            p[off] = 1;
            p[off + 64] = 2;
        }
    } else {
        for (uint32_t off = 0; off < bytes; off += PAGE) p[off] = 1;
    }
    int64_t us = now_us() - t0;
    unmap(const_cast<uint8_t*>(p), bytes);
    return us;
}

// The store right after each faulting store: 2 MB faulted with two stores a page less the
// same faulted with one.
void store_after_fault() {
    constexpr uint32_t BYTES = 2 * MB;
    int64_t one = -1, two = -1;
    for (int i = 0; i < TRIES; i++) {
        int64_t a = fault_pass(BYTES, false), b = fault_pass(BYTES, true);
        if (a < 0 || b < 0) return fail("mmap of anonymous memory");
        if (one < 0 || a < one) one = a;
        if (two < 0 || b < two) two = b;
    }
    report("second store right after the faulting store", ns_each(two > one ? two - one : 0, BYTES / PAGE), " ns");
}

// A second pass over 8 MB just faulted in, one store a page.
void pass_after_faults() {
    constexpr uint32_t BYTES = 8 * MB;
    int64_t fastest = -1;
    for (int i = 0; i < TRIES / 2; i++) {
        auto* p = static_cast<volatile uint8_t*>(map(BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1));
        if (p == nullptr) return fail("mmap of anonymous memory");
        for (uint32_t off = 0; off < BYTES; off += PAGE) p[off] = 1;
        int64_t t0 = now_us();
        for (uint32_t off = 64; off < BYTES; off += PAGE) p[off] = 2;
        int64_t us = now_us() - t0;
        unmap(const_cast<uint8_t*>(p), BYTES);
        if (fastest < 0 || us < fastest) fastest = us;
    }
    report("second store to each page of 8 MB just faulted in", ns_each(fastest, BYTES / PAGE), " ns");
}

uint8_t chunk[64 * 1024];

// The file is written, then mapped and read page by page; the bytes read per second.
void mapped_file_read() {
    const char* path = "/tmp/vm_bench_file";
    int fd = open_file(path, true);
    if (fd < 0) return fail("creating the file");
    for (uint32_t i = 0; i < sizeof chunk; i++) chunk[i] = static_cast<uint8_t>(i * 7);
    for (uint32_t done = 0; done < FILE_BYTES; done += sizeof chunk)
        if (write(fd, chunk, sizeof chunk) != static_cast<int>(sizeof chunk)) return fail("writing the file");
    close(fd);
    fd = open_file(path, false);
    int64_t t0 = now_us();
    uint8_t* p = map(FILE_BYTES, PROT_READ, MAP_SHARED, fd);
    if (p == nullptr) return fail("mmap of the file");
    uint32_t sum = 0;
    for (uint32_t off = 0; off < FILE_BYTES; off += 64) sum += p[off];
    int64_t us = now_us() - t0;
    unmap(p, FILE_BYTES);
    close(fd);
    uint32_t want = 0;
    for (uint32_t off = 0; off < FILE_BYTES; off += 64) want += static_cast<uint8_t>((off % sizeof chunk) * 7);
    if (sum != want) fail("the mapping read other bytes than were written");
    uint32_t ms = static_cast<uint32_t>(us) / 1000;
    report("mmap and read of a 16 MB file", FILE_BYTES / 1024 * 1000 / (ms > 0 ? ms : 1), " KiB/s");
    unlink(path);
}

}  // namespace

extern "C" int main() {
    anonymous_faults();
    store_after_fault();
    pass_after_faults();
    mapped_file_read();
    finish();
}
