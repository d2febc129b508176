// The floppy drive (tests/kernel/fd_floppy.py boots with a 1.44 MB image as drive 0 and
// compares it afterwards with what this program says it wrote): the host's pattern reads back
// through /dev/rfd0, sectors written read back, a request past the end is cut or refused, the
// format ioctls check what they take, only root may change the format, and the disk-label
// ioctls read and write sector 1's label.
#include "proc_calls.h"
#include "rk_io.h"
#include "sector_pattern.h"
#include "utest.h"

namespace {

using uproc::exit_value, uproc::exited, uproc::reap, uproc::spawn;
using sectors::at, sectors::fill, sectors::matches, sectors::SECTOR;

enum : int { EPERM = 1, EBADF = 9, EACCES = 13, EINVAL = 22, ENXIO = 6, ENOTTY = 25 };
enum : int { O_RDONLY = 0, O_RDWR = 2 };
constexpr uint32_t SECTORS = 2880;

int open(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }


uint8_t buf[64 * SECTOR];
void report(uint32_t first, uint32_t count, uint32_t seed) {
    const uint32_t v[] = {first, count, seed};
    sectors::report("wrote", "fd0", v, 3);
}

struct fd_type {
    int sectrac, secsize, datalen, gap, tracks, size, steptrac, trans, heads, f_gap, f_inter;
};
struct fd_formb {
    int format_version, cyl, head, transfer_rate;
    uint8_t secsize, nsecs, gaplen, fillbyte;
    uint8_t idfields[36][4];
};
constexpr unsigned long FD_GTYPE = 0x402c463e, FD_STYPE = 0x802c463f, FD_FORM = 0x80a4463d, FD_GOPTS = 0x40044640;

void data(int fd) {
    bool ok = pread(fd, buf, 18 * SECTOR, 0) == static_cast<int>(18 * SECTOR) && matches(buf, 0, 18, 1);
    ut_check(ok, "the first track holds the host's pattern");
    ok = pread(fd, buf, 40 * SECTOR, at(1000)) == static_cast<int>(40 * SECTOR) && matches(buf, 1000, 40, 1);
    ut_check(ok, "40 sectors across tracks and heads");
    ok = pread(fd, buf, SECTOR, at(SECTORS - 1)) == static_cast<int>(SECTOR) && matches(buf, SECTORS - 1, 1, 1);
    ut_check(ok, "the last sector");
    struct {
        uint32_t first, count;
    } writes[] = {{5, 1}, {700, 30}, {SECTORS - 2, 2}};
    for (const auto& w : writes) {
        fill(buf, w.first, w.count, 7);
        bool wrote = pwrite(fd, buf, w.count * SECTOR, at(w.first)) == static_cast<int>(w.count * SECTOR);
        memset(buf, 0, w.count * SECTOR);
        wrote = wrote && pread(fd, buf, w.count * SECTOR, at(w.first)) == static_cast<int>(w.count * SECTOR) &&
                matches(buf, w.first, w.count, 7);
        ut_check(wrote, "a write reads back");
        report(w.first, w.count, 7);
    }
    ut_check(pread(fd, buf, SECTOR, at(SECTORS)) == 0, "a read at the end: nothing, no error");
    ut_check(pread(fd, buf, 4 * SECTOR, at(SECTORS - 2)) == static_cast<int>(2 * SECTOR), "a read across the end is cut");
    ut_check(fails(pread(fd, buf, SECTOR, at(SECTORS + 1)), EINVAL), "a read past the end: EINVAL");
    ut_check(fails(pread(fd, buf, 100, 0), EINVAL), "less than a sector: EINVAL");
}

void formats(int fd) {
    fd_type ft{};
    ut_check(ioctl(fd, FD_GTYPE, &ft) == 0 && ft.sectrac == 18 && ft.size == 2880 && ft.heads == 2,
             "the current format is the 1.44 MB one");
    int opts = -1;
    ut_check(ioctl(fd, FD_GOPTS, &opts) == 0 && opts == 0, "no options set");
    fd_type good = ft;
    ut_check(ioctl(fd, FD_STYPE, &good) == 0, "root sets a valid format");
    struct {
        int fd_type::*field;
        int value;
        const char* what;
    } bad[] = {
        {&fd_type::sectrac, 0, "no sectors per track: EINVAL"},
        {&fd_type::sectrac, 37, "more sectors than a format record holds: EINVAL"},
        {&fd_type::secsize, 4, "a sector larger than the bounce buffer: EINVAL"},
        {&fd_type::secsize, -1, "a negative size code: EINVAL"},
        {&fd_type::heads, 0, "no heads: EINVAL"},
        {&fd_type::heads, 3, "three heads: EINVAL"},
        {&fd_type::tracks, 300, "cylinders past a byte: EINVAL"},
        {&fd_type::size, 99999, "a size the geometry does not give: EINVAL"},
        {&fd_type::trans, 9, "an unknown data rate: EINVAL"},
        {&fd_type::steptrac, 0, "no steps per cylinder: EINVAL"},
        {&fd_type::gap, 256, "a gap past a byte: EINVAL"},
    };
    for (const auto& b : bad) {
        fd_type t = ft;
        t.*(b.field) = b.value;
        ut_check(fails(ioctl(fd, FD_STYPE, &t), EINVAL), b.what);
    }
    fd_type after{};
    ut_check(ioctl(fd, FD_GTYPE, &after) == 0 && after.sectrac == 18 && after.size == 2880,
             "a refused format leaves the current one");
    int s = reap(spawn([&] {
        if (syscall(SYS_setuid, 1000) != 0) return 100;
        return fails(ioctl(fd, FD_STYPE, &good), EPERM) ? 0 : 1;
    }));
    ut_check(exited(s) && exit_value(s) == 0, "uid 1000 with root's descriptor may not set it: EPERM");
    fd_formb f{};
    f.format_version = 109;
    ut_check(fails(ioctl(fd, FD_FORM, &f), EINVAL), "a format record of version 109: EINVAL");
    f.format_version = 110;
    f.nsecs = 37;
    ut_check(fails(ioctl(fd, FD_FORM, &f), EINVAL), "37 id fields: EINVAL");
    f.nsecs = 18;
    f.cyl = 80;
    ut_check(fails(ioctl(fd, FD_FORM, &f), EINVAL), "a cylinder past the medium: EINVAL");
    // The last track of head 1, formatted: the command runs to its end and the track still reads.
    f.cyl = 79;
    f.head = 1;
    f.secsize = 2;
    f.gaplen = 0x6c;
    f.fillbyte = 0xf6;
    for (int i = 0; i < 18; i++) {
        f.idfields[i][0] = 79;
        f.idfields[i][1] = 1;
        f.idfields[i][2] = static_cast<uint8_t>(i + 1);
        f.idfields[i][3] = 2;
    }
    ut_check(ioctl(fd, FD_FORM, &f) == 0, "root formats a track");
    const uint32_t track[] = {(79 * 2 + 1) * 18, 18};
    sectors::report("formatted", "fd0", track, 2);
    ut_check(pread(fd, buf, 18 * SECTOR, at(track[0])) == static_cast<int>(18 * SECTOR),
             "the formatted track reads");
    int ro = open("/dev/rfd0", O_RDONLY);
    f.cyl = 0;
    ut_check(fails(ioctl(ro, FD_FORM, &f), EBADF), "formatting through a read-only descriptor: EBADF");
    ut_check(fails(ioctl(ro, 0x2000667f, nullptr), ENOTTY), "an unknown ioctl: ENOTTY");
    close(ro);
}

// A label as the disk layer keeps it (276 bytes): the fields this test sets, by offset.
constexpr int LABEL_SIZE = 276;
constexpr unsigned long DIOCGDINFO = 0x41146465, DIOCSDINFO = 0x81146466, DIOCWDINFO = 0x81146467,
                        DIOCWLABEL = 0x8004646d;

void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

bool same(const uint8_t* a, const uint8_t* b, int n) {
    for (int i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

void make_label(uint8_t* l, const char* name) {
    memset(l, 0, LABEL_SIZE);
    put32(l, 0x82564557);        // d_magic
    l[4] = 10;                   // d_type: floppy
    memcpy(l + 8, name, strlen(name));
    put32(l + 40, 512);          // d_secsize
    put32(l + 44, 18);           // d_nsectors
    put32(l + 48, 2);            // d_ntracks
    put32(l + 52, 80);           // d_ncylinders
    put32(l + 56, 36);           // d_secpercyl
    put32(l + 60, SECTORS);      // d_secperunit
    put32(l + 132, 0x82564557);  // d_magic2
    l[138] = 3;                  // d_npartitions
    put32(l + 148 + 2 * 16, SECTORS);  // 'c': the whole medium from 0
    uint16_t sum = 0;
    for (int i = 0; i < 148 + 3 * 16; i += 2) sum ^= static_cast<uint16_t>(l[i] | l[i + 1] << 8);
    l[136] = static_cast<uint8_t>(sum);
    l[137] = static_cast<uint8_t>(sum >> 8);
}

// The disk-label ioctls: the label read from sector 1, written over the one there, refused
// without write access; sector 1 gets the host's pattern back afterwards.
void labels(int fd) {
    uint8_t want[LABEL_SIZE], got[LABEL_SIZE];
    ut_check(fails(ioctl(fd, DIOCGDINFO, got), EINVAL), "no label on the medium: EINVAL");
    make_label(want, "first");
    memset(buf, 0, SECTOR);
    memcpy(buf, want, LABEL_SIZE);
    ut_check(pwrite(fd, buf, SECTOR, at(1)) == static_cast<int>(SECTOR), "a label written to sector 1");
    memset(got, 0, sizeof got);
    ut_check(ioctl(fd, DIOCGDINFO, got) == 0 && same(got, want, LABEL_SIZE), "the label reads back");
    make_label(want, "second");
    ut_check(ioctl(fd, DIOCWDINFO, want) == 0, "root writes a label over it");
    memset(got, 0, sizeof got);
    ut_check(ioctl(fd, DIOCGDINFO, got) == 0 && same(got, want, LABEL_SIZE), "the new label reads back");
    uint8_t bad[LABEL_SIZE];
    memcpy(bad, want, LABEL_SIZE);
    bad[8] = 'X';  // the checksum no longer matches
    ut_check(fails(ioctl(fd, DIOCWDINFO, bad), EINVAL), "a label with a wrong checksum: EINVAL");
    bad[8] = want[8];
    bad[138] = 9;  // more partitions than a label has
    ut_check(fails(ioctl(fd, DIOCWDINFO, bad), EINVAL), "nine partitions: EINVAL");
    int one = 1;
    ut_check(ioctl(fd, DIOCWLABEL, &one) == 0 && ioctl(fd, DIOCSDINFO, want) == 0,
             "write-enable and set label: accepted with write access");
    int ro = open("/dev/rfd0", O_RDONLY);
    ut_check(fails(ioctl(ro, DIOCWLABEL, &one), EBADF) && fails(ioctl(ro, DIOCSDINFO, want), EBADF) &&
                 fails(ioctl(ro, DIOCWDINFO, want), EBADF),
             "the label ioctls that write, on a read-only descriptor: EBADF");
    ut_check(ioctl(ro, DIOCGDINFO, got) == 0, "reading the label needs no write access");
    close(ro);
    fill(buf, 1, 1, 1);
    ut_check(pwrite(fd, buf, SECTOR, at(1)) == static_cast<int>(SECTOR), "sector 1 gets the pattern back");
}

// fd1's bytes written, from the statistics record block; -1 when it has no record.
int64_t fd1_bytes_written() {
    int meta[2] = {0, 3}, all[12];  // sysctl.name2oid
    size_t oidlen = sizeof all;
    const char* name = "kern.devstat.all";
    if (__sysctl(meta, 2, all, &oidlen, name, strlen(name)) != 0) return -1;
    static uint8_t block[4 + 16 * 160];
    size_t len = sizeof block;
    if (__sysctl(all, static_cast<unsigned>(oidlen / sizeof(int)), block, &len, nullptr, 0) != 0) return -1;
    for (size_t at_ = 4; at_ + 160 <= len; at_ += 160) {
        const uint8_t* r = block + at_;
        int32_t unit;
        memcpy(&unit, r + 24, 4);
        if (r[8] == 'f' && r[9] == 'd' && r[10] == '\0' && unit == 1) {
            uint64_t written;
            memcpy(&written, r + 36, 8);
            return static_cast<int64_t>(written);
        }
    }
    return -1;
}

// Drive 1 holds a write-protected medium (seed 2): writes fail at once with EIO, and a write
// cut at the medium's end counts no bytes written (its residual stays within its count).
void write_protected() {
    int fd = open("/dev/rfd1", O_RDWR);
    ut_check(fd >= 0, "root opens /dev/rfd1");
    ut_check(pread(fd, buf, 2 * SECTOR, 0) == static_cast<int>(2 * SECTOR) && matches(buf, 0, 2, 2),
             "the write-protected medium reads");
    fill(buf, 0, 4, 9);
    ut_check(fails(pwrite(fd, buf, SECTOR, 0), 5), "a write to a write-protected medium: EIO");
    ut_check(fails(pwrite(fd, buf, 4 * SECTOR, at(SECTORS - 2)), 5), "a write cut at the medium's end: EIO");
    ut_check(fd1_bytes_written() == 0, "no byte counted as written");
    close(fd);
}

void permissions() {
    int s = reap(spawn([] {
        if (syscall(SYS_setuid, 1000) != 0) return 100;
        return fails(open("/dev/rfd0", O_RDONLY), EACCES) ? 0 : 1;
    }));
    ut_check(exited(s) && exit_value(s) == 0, "uid 1000 cannot open /dev/rfd0: EACCES");
    ut_check(fails(open("/dev/rfd2", O_RDONLY), 2), "no third drive, no node");
}

}  // namespace

extern "C" int main() {
    int fd = open("/dev/rfd0", O_RDWR);
    ut_check(fd >= 0, "root opens /dev/rfd0");
    data(fd);
    formats(fd);
    labels(fd);
    close(fd);
    write_protected();
    permissions();
    ut_done();
}
