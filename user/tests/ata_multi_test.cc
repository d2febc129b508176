// Disks on every channel the machine has (tests/kernel/ata_multi.py makes the images and the
// controllers and compares the images afterwards with what this program says it wrote): each
// disk present holds the host's pattern of its own seed, gets writes of several sizes, and one
// read at the injected-error sector ("badread adN errno"); the raw-command family answers root's
// IDENTIFY and refuses everyone else.
#include "proc_calls.h"
#include "rk_io.h"
#include "sector_pattern.h"
#include "utest.h"

namespace {

using uproc::exit_value, uproc::exited, uproc::reap, uproc::spawn;
using sectors::at, sectors::fill, sectors::matches, sectors::SECTOR;

enum : int { EPERM = 1, ENOENT = 2, EIO = 5, ENXIO = 6, EACCES = 13, EFAULT = 14, EINVAL = 22, ENOTTY = 25,
             EROFS = 30 };
enum : int { O_RDONLY = 0, O_RDWR = 2 };
constexpr uint32_t DISK_SECTORS = 2048;  // 1 MB images
constexpr uint32_t BAD_SECTOR = 1500;    // where the host injects a read error
constexpr uint32_t KERNEL_ADDR = 0xc0100000;

int open(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }


uint8_t buf[256 * SECTOR];
void report(const char* what, int unit, const uint32_t* values, int n) {
    char disk[16] = "ad";
    utoa(static_cast<uint32_t>(unit), disk + 2);
    sectors::report(what, disk, values, n);
}

void path_of(char* out, const char* family, int unit) {
    char num[16];
    utoa(static_cast<uint32_t>(unit), num);
    size_t n = strlen(family);
    memcpy(out, family, n);
    memcpy(out + n, num, strlen(num) + 1);
}

// The disk's seed is its number + 1 (the host wrote it so).
void exercise(int unit) {
    char path[16];
    path_of(path, "/dev/rad", unit);
    int fd = open(path, O_RDWR);
    if (fd < 0) return;
    const uint32_t seed = static_cast<uint32_t>(unit) + 1;
    const uint32_t present[] = {seed};
    report("present", unit, present, 1);
    bool ok = pread(fd, buf, 64 * SECTOR, 0) == static_cast<int>(64 * SECTOR) && matches(buf, 0, 64, seed);
    ut_check(ok, "a disk's first 64 sectors hold the host's pattern");
    ok = pread(fd, buf, 200 * SECTOR, at(1000)) == static_cast<int>(200 * SECTOR) && matches(buf, 1000, 200, seed);
    ut_check(ok, "a 200-sector read in the middle holds it too");
    struct {
        uint32_t first, count;
    } writes[] = {{10, 1}, {300, 17}, {600, 256}, {DISK_SECTORS - 1, 1}};
    for (const auto& w : writes) {
        const uint32_t wseed = seed + 10 + w.count;
        fill(buf, w.first, w.count, wseed);
        bool wrote = pwrite(fd, buf, w.count * SECTOR, at(w.first)) == static_cast<int>(w.count * SECTOR);
        memset(buf, 0, w.count * SECTOR);
        wrote = wrote && pread(fd, buf, w.count * SECTOR, at(w.first)) == static_cast<int>(w.count * SECTOR) &&
                matches(buf, w.first, w.count, wseed);
        ut_check(wrote, "a write reads back");
        const uint32_t v[] = {w.first, w.count, wseed};
        report("wrote", unit, v, 3);
    }
    int r = pread(fd, buf, 8 * SECTOR, at(BAD_SECTOR - 2));
    const uint32_t e[] = {r < 0 ? static_cast<uint32_t>(errno) : 0};
    report("badread", unit, e, 1);
    ok = pread(fd, buf, 4 * SECTOR, at(BAD_SECTOR + 8)) == static_cast<int>(4 * SECTOR) &&
         matches(buf, BAD_SECTOR + 8, 4, seed);
    ut_check(ok, "the disk reads after the injected error (in PIO where it fell back)");
    close(fd);
}

struct rawcmd {
    uint8_t cmd, head, cylhigh, cyllow, sector, count, feature, unused;
    uint32_t addr;
};
constexpr unsigned long DKIOCMD_BASE = 0x800c6400;
constexpr unsigned long DKIO_IDENTIFY_DEVICE = DKIOCMD_BASE + 4, DKIOCMD = DKIOCMD_BASE + 7;
uint8_t result[513];

bool model_is_qemu(const uint8_t* id) {
    // The model (words 27-46) as the drive sends it: each word's bytes swapped.
    const char want[] = "QEMU HARDDISK";
    for (int i = 0; want[i] != '\0'; i++)
        if (id[54 + (i ^ 1)] != static_cast<uint8_t>(want[i])) return false;
    return true;
}

void raw_commands() {
    int fd = open("/dev/rwd0", O_RDWR);
    ut_check(fd >= 0, "root opens /dev/rwd0");
    rawcmd c{};
    c.addr = reinterpret_cast<uint32_t>(result);
    memset(result, 0xee, sizeof result);
    ut_check(ioctl(fd, DKIO_IDENTIFY_DEVICE, &c) == 0 && model_is_qemu(result), "IDENTIFY gives the drive's model");
    memset(result, 0xee, sizeof result);
    c.cmd = 0xec;
    c.count = 1;
    ut_check(ioctl(fd, DKIOCMD, &c) == 0 && model_is_qemu(result) && result[512] != 0xee,
             "any command: IDENTIFY by number, 512 bytes and the error register");
    c.cmd = 0xe5;  // CHECK POWER MODE: no data
    c.count = 0;
    ut_check(ioctl(fd, DKIOCMD, &c) == 0, "a command without data");
    c.cmd = 0xec;
    c.count = 1;
    c.addr = KERNEL_ADDR;
    ut_check(fails(ioctl(fd, DKIOCMD, &c), EFAULT), "a kernel address for the result: EFAULT");
    c.addr = reinterpret_cast<uint32_t>(result);
    ut_check(fails(ioctl(fd, DKIOCMD_BASE + 6, &c), ENOTTY), "an unknown number: ENOTTY");
    ut_check(fails(ioctl(fd, 0x800c6408, &c), ENOTTY), "past the last number: ENOTTY");
    ut_check(pread(fd, buf, SECTOR, 0) == static_cast<int>(SECTOR) && matches(buf, 0, 1, 1),
             "the disk reads through the wd family too");
    int afd = open("/dev/rad0", O_RDWR);
    ut_check(fails(ioctl(afd, DKIO_IDENTIFY_DEVICE, &c), ENOTTY), "the ad family has no raw commands");
    close(afd);
    int s = reap(spawn([&] {
        if (syscall(SYS_setuid, 1000) != 0) return 100;
        // A descriptor root opened, used after giving up root.
        return fails(ioctl(fd, DKIO_IDENTIFY_DEVICE, &c), EPERM) ? 0 : 1;
    }));
    ut_check(exited(s) && exit_value(s) == 0, "uid 1000 with root's descriptor: EPERM");
    s = reap(spawn([] {
        if (syscall(SYS_setuid, 1000) != 0) return 100;
        return fails(open("/dev/rwd0", O_RDONLY), EACCES) ? 0 : 1;
    }));
    ut_check(exited(s) && exit_value(s) == 0, "uid 1000 cannot open /dev/rwd0: EACCES");
    close(fd);
    ut_check(fails(open("/dev/rwd7", O_RDONLY), ENOENT) || fails(open("/dev/rwd7", O_RDONLY), ENXIO),
             "a disk that is not there has no wd node");
}

// The CD-ROM (when the machine has one): the host's image, seed 50, in 2048-byte sectors.
void cdrom() {
    constexpr uint32_t CD_BYTES = 1 << 20, SEED = 50;
    int fd = open("/dev/racd0c", O_RDONLY);
    if (fd < 0) return;
    ut_print("present acd0\n");
    bool ok = pread(fd, buf, 2048, 0) == 2048 && matches(buf, 0, 4, SEED);
    ut_check(ok, "acd0's first sector holds the host's image");
    ok = pread(fd, buf, 64 * 1024, 300 * 1024) == 64 * 1024 && matches(buf, 600, 128, SEED);
    ut_check(ok, "a 64 KB read (32 sectors, several data phases) in the middle");
    ok = pread(fd, buf, 4096, CD_BYTES - 4096) == 4096 && matches(buf, CD_BYTES / SECTOR - 8, 8, SEED);
    ut_check(ok, "the last two sectors");
    ut_check(pread(fd, buf, 2048, CD_BYTES) == 0, "a read at the end returns nothing");
    ut_check(fails(pread(fd, buf, 512, 0), EINVAL), "a read of less than a sector: EINVAL");
    ut_check(fails(pread(fd, buf, 2048, 512), EINVAL), "a read inside a sector: EINVAL");
    ut_check(fails(pwrite(fd, buf, 2048, 0), 9), "a write on a read-only descriptor: EBADF");
    close(fd);
    ut_check(fails(open("/dev/racd0c", O_RDWR), EROFS), "opening the CD-ROM to write: EROFS");
    int s = reap(spawn([] {
        if (syscall(SYS_setuid, 1000) != 0) return 100;
        return fails(open("/dev/racd0c", O_RDONLY), EACCES) ? 0 : 1;
    }));
    ut_check(exited(s) && exit_value(s) == 0, "uid 1000 cannot open /dev/racd0c: EACCES");
}

}  // namespace

extern "C" int main() {
    for (int unit = 0; unit < 8; unit++) exercise(unit);
    cdrom();
    raw_commands();
    ut_done();
}
