// The ATA disks through their raw nodes (tests/kernel/ata_disk.py makes the images, boots with
// them as ata0's master and slave, and compares the images afterwards with what this program
// says it wrote): ad0 holds a pattern made on the host, which is read back; whole sectors are
// written in one-sector, multi-sector, largest-transfer and split transfers, by DMA and, with
// ad0 switched to PIO, by PIO; ad1 gets a pattern of its own. Hostile and careless uses fail
// with the disk layer's errors, and only root and the operator group may open the nodes as
// their modes say.
#include "proc_calls.h"
#include "rk_io.h"
#include "rk_sysctl.h"
#include "sector_pattern.h"
#include "utest.h"

namespace {

using uproc::exit_value, uproc::exited, uproc::reap, uproc::spawn;
using sectors::at, sectors::fill, sectors::matches, sectors::SECTOR;

enum : int { EACCES = 13, EFAULT = 14, EINVAL = 22, ENOSPC = 28 };
enum : int { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2 };
constexpr uint32_t KERNEL_ADDR = 0xc0100000;
// The whole 2 MB image, as the drive's LBA count gives it; its geometry (4 cylinders of 16
// heads and 63 sectors) would leave the last 64 sectors out.
constexpr uint32_t AD0_SECTORS = 4096;

int open(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }

constexpr uint32_t BIG = 384;  // sectors: more than one transfer of 256
uint8_t buf[BIG * SECTOR];
uint8_t back[BIG * SECTOR];

// Writes count sectors at first in pattern seed, reads them back and compares.
bool write_and_check(int fd, uint32_t first, uint32_t count, uint32_t seed) {
    uint32_t bytes = count * SECTOR;
    fill(buf, first, count, seed);
    if (pwrite(fd, buf, bytes, at(first)) != static_cast<int>(bytes)) return false;
    memset(back, 0, bytes);
    return pread(fd, back, bytes, at(first)) == static_cast<int>(bytes) && matches(back, first, count, seed);
}

void report(const char* disk, uint32_t first, uint32_t count, uint32_t seed) {
    const uint32_t values[] = {first, count, seed};
    sectors::report("wrote", disk, values, 3);
}

void host_pattern(int fd) {
    bool ok = pread(fd, buf, 64 * SECTOR, 0) == static_cast<int>(64 * SECTOR) && matches(buf, 0, 64, 1);
    ut_check(ok, "ad0's first 64 sectors hold the host's pattern");
    ok = pread(fd, buf, 64 * SECTOR, at(AD0_SECTORS - 64)) == static_cast<int>(64 * SECTOR) &&
         matches(buf, AD0_SECTORS - 64, 64, 1);
    ut_check(ok, "and so do its last 64");
    // A read of many sectors in one request: several interrupts of 16 sectors and a short one.
    ok = pread(fd, buf, 250 * SECTOR, at(700)) == static_cast<int>(250 * SECTOR) && matches(buf, 700, 250, 1);
    ut_check(ok, "a 250-sector read returns the pattern");
}

void writes(int fd) {
    struct {
        uint32_t first, count, seed;
        const char* what;
    } cases[] = {
        {5, 1, 3, "a one-sector write reads back"},
        {3000, 17, 4, "a 17-sector write (one multiple and one more sector) reads back"},
        {1000, 256, 2, "a 256-sector write (the largest transfer) reads back"},
        {1400, BIG, 6, "a 384-sector write, split in two transfers, reads back"},
        {AD0_SECTORS - 1, 1, 7, "the last sector is written and read back"},
    };
    for (const auto& c : cases) {
        ut_check(write_and_check(fd, c.first, c.count, c.seed), c.what);
        report("ad0", c.first, c.count, c.seed);
    }
}

int sysctl_int(const char* name, const uint32_t* set) { return static_cast<int>(sysctl_u32(name, set)); }

// A transfer that times out (hw.ata_reinit_induce bit 1 fakes it) resets the channel, which
// waits out its 31 s poll while the value is set, clears it and retries the read.
void recovery(int fd) {
    const uint32_t two = 2;
    ut_check(sysctl_int("hw.ata_reinit_induce", &two) == 0, "hw.ata_reinit_induce set to 2");
    bool ok = pread(fd, buf, 8 * SECTOR, at(40)) == static_cast<int>(8 * SECTOR) && matches(buf, 40, 8, 1);
    ut_check(ok, "a read through an induced time-out and a channel reset returns the pattern");
    ut_check(sysctl_int("hw.ata_reinit_induce", nullptr) == 0, "the reset cleared hw.ata_reinit_induce");
    ut_check(write_and_check(fd, 3100, 20, 8), "the disk reads and writes after the reset");
    report("ad0", 3100, 20, 8);
}

bool starts_with(const char* text, const char* prefix) {
    for (; *prefix != '\0'; text++, prefix++)
        if (*text != *prefix) return false;
    return true;
}

// The transfer modes: both disks start in DMA; ad0 switched to PIO and back to DMA keeps
// its data right in each, and only root may write.
void modes() {
    int mib[2] = {0, 3}, oid[12];
    size_t oidlen = sizeof oid;
    const char* name = "hw.atamodes";
    ut_check(__sysctl(mib, 2, oid, &oidlen, name, strlen(name)) == 0, "hw.atamodes exists");
    const unsigned n = static_cast<unsigned>(oidlen / sizeof(int));
    bool ok;
    char text[64] = {};
    size_t len = sizeof text;
    ut_check(__sysctl(oid, n, text, &len, nullptr, 0) == 0 && starts_with(text, "dma,dma,"),
             "hw.atamodes reads dma,dma, for ata0 (ata1's positions follow)");
    int fd = open("/dev/rad0", O_RDWR);
    char pio[] = "pio,---,";
    ut_check(__sysctl(oid, n, nullptr, nullptr, pio, sizeof pio) == 0, "root writes pio,---,");
    len = sizeof text;
    ut_check(__sysctl(oid, n, text, &len, nullptr, 0) == 0 && starts_with(text, "pio,dma,"),
             "ad0 is in PIO, ad1 stays in DMA");
    ut_check(write_and_check(fd, 2000, 40, 9), "ad0 in PIO writes and reads back");
    report("ad0", 2000, 40, 9);
    char dma[] = "dma,---,";
    ut_check(__sysctl(oid, n, nullptr, nullptr, dma, sizeof dma) == 0, "root writes dma,---,");
    len = sizeof text;
    ut_check(__sysctl(oid, n, text, &len, nullptr, 0) == 0 && starts_with(text, "dma,dma,"),
             "and ad0 is back in DMA");
    ut_check(write_and_check(fd, 2030, 40, 10), "ad0 back in DMA writes over the PIO write and reads back");
    report("ad0", 2030, 40, 10);
    ok = pread(fd, buf + 1, 16 * SECTOR, at(2000)) == static_cast<int>(16 * SECTOR) && matches(buf + 1, 2000, 16, 9);
    ut_check(ok, "a read into an odd address (no DMA there) returns the data");
    close(fd);
    char junk[] = "xyz,dma";
    ut_check(__sysctl(oid, n, nullptr, nullptr, junk, sizeof junk) == 0, "an unknown word ends the walk");
    int s = reap(spawn([&] {
        if (syscall(SYS_setuid, 1000) != 0) return 100;
        return fails(__sysctl(oid, n, nullptr, nullptr, dma, sizeof dma), 1) ? 0 : 1;
    }));
    ut_check(exited(s) && exit_value(s) == 0, "uid 1000 may not write it: EPERM");
}

void edges(int fd) {
    ut_check(pread(fd, buf, SECTOR, at(AD0_SECTORS)) == 0, "a read at the end returns nothing");
    ut_check(fails(pread(fd, buf, SECTOR, at(AD0_SECTORS + 1)), EINVAL), "a read past the end: EINVAL");
    ut_check(fails(pread(fd, buf, SECTOR, at(0x7fffff)), EINVAL), "a read far past the end: EINVAL");
    ut_check(pread(fd, buf, 4 * SECTOR, at(AD0_SECTORS - 2)) == static_cast<int>(2 * SECTOR),
             "a read across the end is cut at the end");
    ut_check(fails(pwrite(fd, buf, SECTOR, at(AD0_SECTORS + 1)), EINVAL), "a write past the end: EINVAL");
    ut_check(fails(pwrite(fd, buf, SECTOR, at(AD0_SECTORS)), ENOSPC), "a write at the end has nowhere to go: ENOSPC");
    fill(buf, AD0_SECTORS - 2, 4, 11);
    ut_check(pwrite(fd, buf, 4 * SECTOR, at(AD0_SECTORS - 2)) == static_cast<int>(2 * SECTOR),
             "a write across the end is cut at the end, and says so");
    report("ad0", AD0_SECTORS - 2, 2, 11);
    ut_check(fails(pread(fd, buf, 100, 0), EINVAL), "a partial-sector read: EINVAL");
    ut_check(fails(pwrite(fd, buf, SECTOR + 1, at(10)), EINVAL), "a write of a sector and a byte: EINVAL");
    ut_check(fails(pread(fd, buf, SECTOR, 100), EINVAL), "a read at an offset inside a sector: EINVAL");
    ut_check(fails(pwrite(fd, buf, SECTOR, at(10) + 1), EINVAL), "a write at an odd offset: EINVAL");
    ut_check(pread(fd, buf, 0, 0) == 0, "a read of nothing returns nothing");
    ut_check(fails(pread(fd, reinterpret_cast<void*>(KERNEL_ADDR), SECTOR, 0), EFAULT),
             "a kernel-address buffer: EFAULT");
    ut_check(fails(pread(fd, reinterpret_cast<void*>(0x1000), SECTOR, 0), EFAULT), "an unmapped buffer: EFAULT");
    ut_check(pread(fd, buf, 0x80000000u, 0) == -1, "a huge length is an error");
}

int child_open(const char* path, int flags, int gid) {
    return spawn([=] {
        if (gid >= 0 && syscall(SYS_setgid, gid) != 0) return 100;
        if (syscall(SYS_setuid, 1000) != 0) return 101;
        int fd = open(path, flags);
        if (fd >= 0) return 0;
        return errno == EACCES ? 1 : 102;
    });
}

int opened(int pid) {
    int s = reap(pid);
    return exited(s) ? exit_value(s) : -1;
}

void permissions() {
    k_stat st;
    int fd = open("/dev/ad0", O_RDONLY);
    ut_check(fd >= 0 && fstat(fd, &st) == 0 && (st.mode & 0777) == 0640 && st.uid == 0 && st.gid == 5,
             "/dev/ad0 is root's, group operator, mode 0640");
    ut_check(opened(child_open("/dev/ad0", O_RDONLY, -1)) == 1, "uid 1000 cannot open /dev/ad0: EACCES");
    ut_check(opened(child_open("/dev/rad0", O_RDONLY, -1)) == 1, "nor /dev/rad0");
    ut_check(opened(child_open("/dev/ad0", O_RDONLY, 5)) == 0, "uid 1000 in group operator opens it to read");
    ut_check(opened(child_open("/dev/ad0", O_WRONLY, 5)) == 1, "but not to write");
    // A descriptor root opened keeps working in a child that gave up root.
    int s = reap(spawn([fd] {
        if (syscall(SYS_setuid, 1000) != 0) return 100;
        return pread(fd, buf, SECTOR, 0) == static_cast<int>(SECTOR) && matches(buf, 0, 1, 1) ? 0 : 1;
    }));
    ut_check(exited(s) && exit_value(s) == 0, "an inherited descriptor reads after setuid");
    close(fd);
    ut_check(fails(open("/dev/ad9", O_RDONLY), 2), "a disk that is not there has no node");
    ut_check(fails(open("/dev/ad00", O_RDONLY), 2) && fails(open("/dev/rad000s1", O_RDONLY), 2),
             "nor a unit spelt with leading zeros");
}

void slave() {
    int fd = open("/dev/rad1", O_RDWR);
    ut_check(fd >= 0, "root opens ata0's slave, /dev/rad1");
    ut_check(write_and_check(fd, 0, 64, 5), "64 sectors written to ad1 read back");
    report("ad1", 0, 64, 5);
    close(fd);
}

}  // namespace

extern "C" int main() {
    int fd = open("/dev/rad0", O_RDWR);
    ut_check(fd >= 0, "root opens /dev/rad0");
    host_pattern(fd);
    writes(fd);
    edges(fd);
    recovery(fd);
    close(fd);
    permissions();
    modes();
    slave();
    ut_done();
}
