// File-name and file-data costs compared with Linux by tools/bench-ratio, which builds this
// same source for both kernels: path lookup per component with every name cached, lookup of a
// name that is not there (a name-cache miss: the directory is searched), stat of a cached
// path, a 4 KiB read of a block already in the cache and the bandwidth of reading a cached
// 32 MiB file. Ours works on a UFS file system on md0 when bench-ratio preloads an image (its
// data then comes through the buffer cache), else on /tmp with no file-data figures; Linux
// works on a tmpfs of its own. Each line is "bench: NAME: VALUE UNIT"; nothing is bounded.
#ifdef __linux__
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#else
#include "rk_io.h"
#include "utest.h"
#endif
#include "bench_out.h"

namespace {

using namespace bench;

#ifdef __linux__
using stat_rec = struct stat;
int stat_path(const char* path, stat_rec* st) { return stat(path, st); }
int make_dir(const char* path) { return mkdir(path, 0755); }
int create(const char* path) { return open(path, O_RDWR | O_CREAT | O_TRUNC, 0644); }
int open_read(const char* path) { return open(path, O_RDONLY); }
int read_at(int fd, void* b, int n, int64_t off) { return static_cast<int>(pread(fd, b, n, off)); }
bool rewind(int fd) { return lseek(fd, 0, SEEK_SET) == 0; }
// A tmpfs of its own: the peer's counterpart of a memory-resident file system.
const char* prepare(bool* cached_blocks) {
    mkdir("/vb", 0755);
    *cached_blocks = mount("tmpfs", "/vb", "tmpfs", 0, "size=48m") == 0;
    return "/vb";
}
#else
enum : int { O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0x200, O_TRUNC = 0x400 };
using stat_rec = k_stat;
int stat_path(const char* path, stat_rec* st) { return syscall(SYS_stat, path, st); }
int make_dir(const char* path) { return syscall(SYS_mkdir, path, 0755); }
int create(const char* path) { return syscall(SYS_open, path, O_RDWR | O_CREAT | O_TRUNC, 0644); }
int open_read(const char* path) { return syscall(SYS_open, path, O_RDONLY, 0); }
// One call, as Linux's pread: a seek before each read would double the calls measured.
int read_at(int fd, void* b, int n, int64_t off) { return pread(fd, b, static_cast<size_t>(n), off); }
bool rewind(int fd) { return __syscall(SYS_lseek, fd, 0, int64_t{0}, 0) == 0; }
int unlink(const char* path) { return syscall(SYS_unlink, path); }
struct ufs_args {
    const char* fspec;
    char export_args[108];
};
static_assert(sizeof(ufs_args) == 112);
// UFS on md0 when bench-ratio preloaded its image (and put the marker on the root); the root's /tmp
// (as deep) otherwise, without touching a disk that is not there.
const char* prepare(bool* cached_blocks) {
    k_stat st;
    *cached_blocks = false;
    if (syscall(SYS_stat, "/vfs_bench.ufs", &st) != 0) return "/tmp";
    ufs_args a{};
    a.fspec = "/dev/rmd0";
    (void)syscall(SYS_mkdir, "/mnt", 0755);
    *cached_blocks = syscall(SYS_mount, "ufs", "/mnt", 0, &a) == 0;
    return *cached_blocks ? "/mnt" : "/tmp";
}
#endif

constexpr int DEPTH = 8;  // directories under the base, then the file
uint8_t buf[4096];
uint8_t big[64 * 1024];



// base + "/d1/d2/.../dN" into path; its length.
int chain(char* path, const char* base, int depth) {
    int n = 0;
    while (base[n] != '\0') {
        path[n] = base[n];
        n++;
    }
    for (int i = 1; i <= depth; i++) {
        path[n++] = '/';
        path[n++] = 'd';
        path[n++] = static_cast<char>('0' + i);
    }
    path[n] = '\0';
    return n;
}

int components(const char* path) {
    int c = 0;
    for (const char* p = path; *p != '\0'; p++) c += *p == '/';
    return c;
}

// A 32 MiB file written, read once so that all of it is cached, then read through in 64 KiB
// reads a few times over: KiB per second.
void cached_file_read(const char* base) {
    constexpr uint32_t FILE_BYTES = 32u << 20, PASSES = 4;
    char path[64];
    int n = 0;
    for (; base[n] != '\0'; n++) path[n] = base[n];
    const char name[] = "/big";
    for (int i = 0; i < 5; i++) path[n + i] = name[i];
    for (uint32_t i = 0; i < sizeof big; i++) big[i] = static_cast<uint8_t>(i * 13);
    int fd = create(path);
    bool ok = fd >= 0;
    for (uint32_t done = 0; done < FILE_BYTES && ok; done += sizeof big)
        ok = write(fd, big, sizeof big) == static_cast<int>(sizeof big);
    if (fd >= 0) close(fd);
    fd = ok ? open_read(path) : -1;
    uint32_t sum = 0;
    int64_t t0 = 0;
    for (uint32_t pass = 0; pass <= PASSES && fd >= 0 && ok; pass++) {
        if (pass == 1) t0 = now_us();
        ok = rewind(fd);
        for (uint32_t done = 0; done < FILE_BYTES && ok; done += sizeof big) {
            ok = read(fd, big, sizeof big) == static_cast<int>(sizeof big);
            sum += big[done % 4093];
        }
    }
    int64_t us = now_us() - t0;
    if (fd >= 0) close(fd);
    (void)unlink(path);
    uint32_t want = 0;
    for (uint32_t done = 0; done < FILE_BYTES; done += sizeof big) want += static_cast<uint8_t>((done % 4093) * 13);
    if (!ok || sum != want * (PASSES + 1)) return fail("writing or reading the 32 MiB file");
    uint32_t ms = static_cast<uint32_t>(us) / 1000;
    report("read of a cached 32 MiB file, 64 KiB reads", FILE_BYTES / 1024 * PASSES * 1000 / (ms > 0 ? ms : 1),
           " KiB/s");
}

}  // namespace

extern "C" int main() {
    bool cached_blocks = false;
    const char* base = prepare(&cached_blocks);
    char path[128];
    for (int d = 1; d <= DEPTH; d++) {
        chain(path, base, d);
        (void)make_dir(path);
    }
    int n = chain(path, base, DEPTH);
    const char tail[] = "/file";
    for (int i = 0; tail[i] != '\0'; i++) path[n + i] = tail[i];
    path[n + 5] = '\0';
    int fd = create(path);
    for (int i = 0; i < 16 && fd >= 0; i++)
        if (write(fd, buf, sizeof buf) != static_cast<int>(sizeof buf)) fail("writing the file");
    if (fd < 0) fail("creating the file");
    else close(fd);

    stat_rec st;
    constexpr int STATS = 20000;
    bool ok = stat_path(path, &st) == 0;
    int64_t t0 = now_us();
    for (int i = 0; i < STATS && ok; i++) ok = stat_path(path, &st) == 0;
    int64_t us = now_us() - t0;
    if (!ok) fail("stat of the cached path");
    int comps = components(path);
    report("stat of a cached path of 10 components", ns_each(us, STATS), " ns");
    report("path lookup per component, names cached", ns_each(us, STATS * static_cast<uint32_t>(comps)), " ns");

    // Absent names, each asked for once: the last component misses the cache and the
    // directory is searched (a negative entry is left behind, never asked for again).
    constexpr int MISSES = 4000;
    char absent[160];
    n = chain(absent, base, 1);
    absent[n++] = '/';
    absent[n++] = 'm';
    absent[n + 5] = '\0';
    t0 = now_us();
    for (int i = 0; i < MISSES; i++) {
        int v = i;
        for (int k = 4; k >= 0; k--, v /= 10) absent[n + k] = static_cast<char>('0' + v % 10);
        if (stat_path(absent, &st) == 0) fail("an absent name was found");
    }
    us = now_us() - t0;
    report("path lookup of an absent last name (name-cache miss), 3 components", ns_each(us, MISSES), " ns");

    if (cached_blocks) {
        constexpr int READS = 20000;
        fd = open_read(path);
        ok = fd >= 0 && read_at(fd, buf, sizeof buf, 8192) == static_cast<int>(sizeof buf);
        t0 = now_us();
        for (int i = 0; i < READS && ok; i++) ok = read_at(fd, buf, sizeof buf, 8192) == static_cast<int>(sizeof buf);
        us = now_us() - t0;
        if (!ok) fail("reading the cached block");
        else report("4 KiB read of a cached block", ns_each(us, READS), " ns");
        if (fd >= 0) close(fd);
        cached_file_read(base);
    }
#ifndef __linux__
    // The md0 file system goes again: init counts a mount left behind as a leak.
    if (cached_blocks && syscall(SYS_unmount, "/mnt", 0) != 0) fail("unmounting /mnt");
#endif
    finish();
}
