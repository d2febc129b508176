// File-system costs, by the wall clock, on a fresh disk file system: 64 MB written to one file
// and read back, 10,000 files created in one directory, each one's stat (twice: the second
// pass finds the names cached by the first), then their removal.
// Our kernel: UFS on md0 (tests/kernel/fs_bench.py preloads an empty makefs image), or on ata0's
// master when the root holds /fs_bench.ata (with soft updates when its superblock asks for them).
// Linux (tools/bench-ratio builds this same source): ext2 on the RAM disk /dev/ram0, or on sda
// with the argument "ata". Each line is "bench: fs NAME: VALUE UNIT".
#ifdef __linux__
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include "rk_io.h"
#include "utest.h"
#endif
#include "bench_out.h"

namespace {

using namespace bench;

constexpr uint32_t FILE_BYTES = 64u << 20, CHUNK = 65536, FILES = 10000;
uint8_t buf[CHUNK];

#ifdef __linux__
int file_open(const char* path, int flags) { return open(path, flags, 0644); }
bool stat_ok(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}
bool make_dir(const char* path) { return mkdir(path, 0755) == 0; }
bool remove_file(const char* path) { return unlink(path) == 0; }
constexpr int F_CREATE = O_RDWR | O_CREAT | O_TRUNC, F_READ = O_RDONLY;
// ext2 made by busybox on the RAM disk or ata0's master, mounted on /mnt.
const char* device = "/dev/ram0";
bool mount_fs() {
    mkdir("/dev", 0755);
    mknod("/dev/ram0", S_IFBLK | 0600, makedev(1, 0));
    mknod("/dev/sda", S_IFBLK | 0600, makedev(8, 0));
    int pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl("/bin/busybox", "mke2fs", "-b", "4096", device, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) return false;
    mkdir("/mnt", 0755);
    return mount(device, "/mnt", "ext2", 0, nullptr) == 0;
}
void unmount_fs() { umount("/mnt"); }
int flush(int fd) { return fsync(fd); }
#else
constexpr int O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0x200, O_TRUNC = 0x400;
constexpr int F_CREATE = O_RDWR | O_CREAT | O_TRUNC, F_READ = O_RDONLY;
int file_open(const char* path, int flags) { return syscall(SYS_open, path, flags, 0644); }
bool stat_ok(const char* path) {
    static uint8_t st[128];
    return syscall(SYS_stat, path, st) == 0;
}
bool make_dir(const char* path) { return syscall(SYS_mkdir, path, 0755) == 0; }
bool remove_file(const char* path) { return syscall(SYS_unlink, path) == 0; }
struct ufs_args {
    const char* fspec;
    char export_args[108];
};
bool mount_fs() {
    (void)syscall(SYS_mkdir, "/mnt", 0755);
    ufs_args a{};
    a.fspec = stat_ok("/fs_bench.ata") ? "/dev/rad0" : "/dev/rmd0";
    return syscall(SYS_mount, "ufs", "/mnt", 0, &a) == 0;
}
void unmount_fs() { ut_check(syscall(SYS_unmount, "/mnt", 0) == 0, "unmount"); }
int flush(int fd) { return syscall(SYS_fsync, fd); }
#endif

void report(const char* what, uint32_t value, const char* unit) {
    out("bench: fs ");
    out(what);
    out(": ");
    out_number(value);
    out(unit);
    out("\n");
}

// "/mnt/d/f" and the number.
void name_of(uint32_t i, char* path) {
    memcpy(path, "/mnt/d/f", 8);
    char* p = path + 8;
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + i % 10);
        i /= 10;
    } while (i != 0);
    while (n > 0) *p++ = digits[--n];
    *p = '\0';
}

// KB/s from whole milliseconds: no 64-bit division in a program without its helpers.
uint32_t rate(uint32_t bytes, int64_t us) {
    uint32_t ms = static_cast<uint32_t>(us) / 1000;
    if (ms == 0) ms = 1;
    return bytes / 1024 * 1000 / ms;
}
uint32_t each(int64_t us) { return static_cast<uint32_t>(us) / FILES; }

void sequential() {
    for (uint32_t i = 0; i < CHUNK; i++) buf[i] = static_cast<uint8_t>(i * 7);
    int fd = file_open("/mnt/big", F_CREATE);
    bool ok = fd >= 0;
    int64_t t0 = now_us();
    uint32_t written = 0;
    for (; ok && written < FILE_BYTES; written += CHUNK) ok = write(fd, buf, CHUNK) == int(CHUNK);
    ok = ok && flush(fd) == 0;
    int64_t t1 = now_us();
    close(fd);
    if (!ok) {
        out("written before the failure: ");
        out_number(written);
        out("\n");
        return fail("64 MB written");
    }
    report("sequential write of 64 MB (with fsync)", rate(FILE_BYTES, t1 - t0), " KB/s");
    fd = file_open("/mnt/big", F_READ);
    uint32_t total = 0;
    int r;
    t0 = now_us();
    while (fd >= 0 && (r = static_cast<int>(read(fd, buf, CHUNK))) > 0) total += static_cast<uint32_t>(r);
    t1 = now_us();
    close(fd);
    if (total != FILE_BYTES) return fail("64 MB read back");
    report("sequential read of 64 MB", rate(FILE_BYTES, t1 - t0), " KB/s");
    (void)remove_file("/mnt/big");
}

void many_files() {
    if (!make_dir("/mnt/d")) return fail("mkdir /mnt/d");
    static char path[32];
    bool ok = true;
    int64_t t0 = now_us();
    for (uint32_t i = 0; ok && i < FILES; i++) {
        name_of(i, path);
        int fd = file_open(path, F_CREATE);
        ok = fd >= 0;
        close(fd);
    }
    int64_t t1 = now_us();
    if (!ok) return fail("10000 files created");
    report("create of 10000 files in one directory, each", each(t1 - t0), " us");
    // Twice: the second pass finds every name entered in the name cache by the first.
    static const char* const passes[] = {"stat of 10000 files, each", "stat of the 10000 files again, each"};
    for (const char* what : passes) {
        t0 = now_us();
        for (uint32_t i = 0; ok && i < FILES; i++) {
            name_of(i, path);
            ok = stat_ok(path);
        }
        t1 = now_us();
        if (!ok) return fail("10000 files found by stat");
        report(what, each(t1 - t0), " us");
    }
    t0 = now_us();
    for (uint32_t i = 0; ok && i < FILES; i++) {
        name_of(i, path);
        ok = remove_file(path);
    }
    t1 = now_us();
    if (!ok) return fail("10000 files removed");
    report("delete of 10000 files in one directory, each", each(t1 - t0), " us");
}

}  // namespace

#ifdef __linux__
int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "ata") == 0) device = "/dev/sda";
#else
extern "C" int main() {
#endif
    if (!mount_fs()) {
        fail("the file system mounted on /mnt");
        finish();
    }
    sequential();
    many_files();
    unmount_fs();
    finish();
}
