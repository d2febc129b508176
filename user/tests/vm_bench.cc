// Memory costs compared with Linux by tools/bench-ratio (the same source for both kernels):
// the first write to fresh anonymous memory, and a 16 MB file read through a mapping.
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
    mapped_file_read();
    finish();
}
