// Sequential read of one 64 MB file, cold (a fresh mount), by the wall clock, from three disk
// file systems on QEMU's IDE devices (tools/bench-ratio disk_read_bench makes the images):
// UFS on ata0's master in our kernel, ext2 on the same disk in Linux; an ISO 9660 volume on the
// ATAPI CD-ROM (ata1's master) in both; FAT32 on ata0's slave in both. Each figure is
// "bench: read NAME: VALUE KB/s". Ours also reads the device statistics around each read:
// the disk must have moved the file once, not twice ("devstat ad0: READS BYTES"); so must
// ad1 (FAT32) and acd0.
#ifdef __linux__
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#else
#include "rk_io.h"
#include "utest.h"
#endif
#include "bench_out.h"

namespace {

using namespace bench;

constexpr uint32_t FILE_BYTES = 64u << 20, CHUNK = 65536;
uint8_t buf[CHUNK];

enum class Fs { UFS, ISO, FAT };

#ifdef __linux__
int file_open(const char* path) { return open(path, O_RDONLY); }
bool mount_fs(Fs fs) {
    mkdir("/dev", 0755);
    mkdir("/mnt", 0755);
    mknod("/dev/sda", S_IFBLK | 0600, makedev(8, 0));
    mknod("/dev/sdb", S_IFBLK | 0600, makedev(8, 16));
    mknod("/dev/sr0", S_IFBLK | 0600, makedev(11, 0));
    switch (fs) {
    case Fs::UFS: return mount("/dev/sda", "/mnt", "ext2", MS_RDONLY, nullptr) == 0;
    case Fs::ISO: return mount("/dev/sr0", "/mnt", "iso9660", MS_RDONLY, nullptr) == 0;
    case Fs::FAT: return mount("/dev/sdb", "/mnt", "vfat", MS_RDONLY, nullptr) == 0;
    }
    return false;
}
void unmount_fs() { umount("/mnt"); }
bool disk_counts(const char*, int, uint32_t*, uint32_t*) { return false; }
bool cd_dma() { return true; }
#else
constexpr uint32_t MNT_RDONLY = 0x1;
int file_open(const char* path) { return syscall(SYS_open, path, 0, 0); }
struct ufs_args {
    const char* fspec;
    char export_args[108];
};
struct iso_args {
    const char* fspec;
    uint8_t export_args[108];
    int32_t flags;
    int32_t ssector;
};
struct msdosfs_args {
    const char* fspec;
    uint8_t export_args[108];
    uint32_t uid, gid, mask, flags, magic;
    uint8_t tables[768];
};
bool mount_fs(Fs fs) {
    (void)syscall(SYS_mkdir, "/mnt", 0755);
    switch (fs) {
    case Fs::UFS: {
        ufs_args a{};
        a.fspec = "/dev/rad0";
        return syscall(SYS_mount, "ufs", "/mnt", MNT_RDONLY, &a) == 0;
    }
    case Fs::ISO: {
        iso_args a{};
        a.fspec = "/dev/racd0c";
        return syscall(SYS_mount, "cd9660", "/mnt", MNT_RDONLY, &a) == 0;
    }
    case Fs::FAT: {
        static msdosfs_args a;
        memset(&a, 0, sizeof a);
        a.fspec = "/dev/rad1";
        a.mask = 0755;
        a.magic = 0xe4eff300;
        return syscall(SYS_mount, "msdos", "/mnt", MNT_RDONLY, &a) == 0;
    }
    }
    return false;
}
void unmount_fs() { ut_check(syscall(SYS_unmount, "/mnt", 0) == 0, "unmount"); }

// A disk's reads and bytes read (the low words) from kern.devstat.all.
bool disk_counts(const char* disk, int unit, uint32_t* reads, uint32_t* bytes) {
    constexpr uint32_t SIZE = 160, NAME_AT = 8, UNIT_AT = 24, BYTES_AT = 28, READS_AT = 52;
    int meta[2] = {0, 3}, oid[12];
    size_t oidlen = sizeof oid;
    const char* name = "kern.devstat.all";
    if (__sysctl(meta, 2, oid, &oidlen, name, strlen(name)) != 0) return false;
    static uint8_t block[4 + 16 * SIZE];
    size_t len = sizeof block;
    if (__sysctl(oid, static_cast<unsigned>(oidlen / sizeof(int)), block, &len, nullptr, 0) != 0) return false;
    for (size_t at = 4; at + SIZE <= len; at += SIZE) {
        const uint8_t* rec = block + at;
        if (strcmp(reinterpret_cast<const char*>(rec + NAME_AT), disk) != 0 || rec[UNIT_AT] != unit) continue;
        memcpy(bytes, rec + BYTES_AT, 4);
        memcpy(reads, rec + READS_AT, 4);
        return true;
    }
    return false;
}

// The CD-ROM attaches in PIO; Linux drives it by DMA, and so does ours once the operator asks:
// hw.atamodes' third position is ata1's master.
bool cd_dma() {
    int meta[2] = {0, 3}, oid[12];
    size_t oidlen = sizeof oid;
    const char* name = "hw.atamodes";
    if (__sysctl(meta, 2, oid, &oidlen, name, strlen(name)) != 0) return false;
    char modes[] = "---,---,dma,";
    return __sysctl(oid, static_cast<unsigned>(oidlen / sizeof(int)), nullptr, nullptr, modes, sizeof modes) == 0;
}
#endif

// KB/s from whole milliseconds: no 64-bit division in a program without its helpers.
uint32_t rate(uint32_t bytes, int64_t us) {
    uint32_t ms = static_cast<uint32_t>(us) / 1000;
    if (ms == 0) ms = 1;
    return bytes / 1024 * 1000 / ms;
}

void read_one(Fs fs, const char* name) {
    if (!mount_fs(fs)) return fail(name);
    uint32_t reads0 = 0, bytes0 = 0, reads1 = 0, bytes1 = 0;
    const int unit = fs == Fs::FAT ? 1 : 0;
    const char* disk = fs == Fs::ISO ? "acd" : "ad";
    const bool counted = disk_counts(disk, unit, &reads0, &bytes0);
    int fd = file_open("/mnt/big");
    uint32_t total = 0;
    int r;
    const int64_t t0 = now_us();
    while (fd >= 0 && (r = static_cast<int>(read(fd, buf, CHUNK))) > 0) total += static_cast<uint32_t>(r);
    const int64_t t1 = now_us();
    if (fd >= 0) close(fd);
    if (counted && disk_counts(disk, unit, &reads1, &bytes1)) {
        out("devstat ");
        out(disk);
        out_number(static_cast<uint32_t>(unit));
        out(": ");
        out_number(reads1 - reads0);
        out(" ");
        out_number(bytes1 - bytes0);
        out("\n");
        // The file and its indirect blocks (or its FAT's sectors), once: not twice the file.
        if (bytes1 - bytes0 < FILE_BYTES || bytes1 - bytes0 > FILE_BYTES + FILE_BYTES / 32)
            fail("the disk moved the 64 MB file once");
    }
    unmount_fs();
    if (total != FILE_BYTES) return fail("64 MB read");
    out("bench: read ");
    out(name);
    out(": ");
    out_number(rate(FILE_BYTES, t1 - t0));
    out(" KB/s\n");
}

}  // namespace

#ifdef __linux__
int main() {
#else
extern "C" int main() {
#endif
    read_one(Fs::UFS, "64 MB file, UFS (Linux: ext2) on IDE");
#ifndef __linux__
    read_one(Fs::ISO, "64 MB file, ISO 9660 on the ATAPI CD-ROM in PIO (ours only)");
#endif
    if (!cd_dma()) fail("the CD-ROM switched to DMA");
    read_one(Fs::ISO, "64 MB file, ISO 9660 on the ATAPI CD-ROM");
    read_one(Fs::FAT, "64 MB file, FAT32 on IDE");
    finish();
}
