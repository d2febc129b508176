// The software mirror rd0 over ad0 and ad1 (tests/kernel/swraid.py makes the images: both
// hold the host's pattern, except a stale stretch on ad0 whose reads blkdebug fails): writes
// land on both disks, a read that fails on ad0 is served by ad1, and a rebuild (every block
// of the array read and written back) leaves ad0 whole again. Only root and the operator
// group may open the array, careless requests get the disk layer's errors. rd1 is ad0 with an
// absent mirror, and rd2 (over an absent disk) has no node.
#include "proc_calls.h"
#include "rk_io.h"
#include "sector_pattern.h"
#include "utest.h"

namespace {

using uproc::exit_value, uproc::exited, uproc::reap, uproc::spawn;
using sectors::at, sectors::fill, sectors::matches, sectors::SECTOR;

enum : int { ENOENT = 2, EIO = 5, EACCES = 13, EINVAL = 22, ENOSPC = 28 };
enum : int { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2 };

// Shared with swraid.py.
constexpr uint32_t SECTORS = 8192;
constexpr uint32_t STALE = 2048, STALE_COUNT = 64, BAD = 2080;
constexpr uint32_t CHUNK = 64;

int open(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }

uint8_t buf[CHUNK * SECTOR];

void report(uint32_t first, uint32_t count, uint32_t seed) {
    const uint32_t values[] = {first, count, seed};
    sectors::report("wrote", "rd0", values, 3);
}

bool read_matches(int fd, uint32_t first, uint32_t count, uint32_t seed) {
    memset(buf, 0, count * SECTOR);
    return pread(fd, buf, count * SECTOR, at(first)) == static_cast<int>(count * SECTOR) &&
           matches(buf, first, count, seed);
}

bool read_zero(int fd, uint32_t first, uint32_t count) {
    memset(buf, 0xa5, count * SECTOR);
    if (pread(fd, buf, count * SECTOR, at(first)) != static_cast<int>(count * SECTOR)) return false;
    for (uint32_t i = 0; i < count * SECTOR; i++)
        if (buf[i] != 0) return false;
    return true;
}

void mirrored_writes(int rd, int ad0, int ad1) {
    ut_check(read_matches(rd, 0, 64, 1), "rd0's first 64 sectors hold the host's pattern");
    ut_check(read_matches(rd, SECTORS - 8, 8, 1), "and so do its last 8");
    struct {
        uint32_t first, count, seed;
        const char* what;
    } cases[] = {
        {100, 1, 5, "a one-sector write reaches ad0 and ad1"},
        {300, 256, 6, "a 256-sector write (the largest transfer) reaches both"},
        {SECTORS - 1, 1, 7, "the last sector is written on both"},
    };
    for (const auto& c : cases) {
        static uint8_t big[256 * SECTOR];
        fill(big, c.first, c.count, c.seed);
        bool ok = pwrite(rd, big, c.count * SECTOR, at(c.first)) == static_cast<int>(c.count * SECTOR);
        report(c.first, c.count, c.seed);
        const uint32_t n = c.count > CHUNK ? CHUNK : c.count;
        ok = ok && read_matches(rd, c.first, n, c.seed) && read_matches(ad0, c.first, n, c.seed) &&
             read_matches(ad1, c.first, n, c.seed);
        ut_check(ok, c.what);
    }
}

void survivor_and_rebuild(int rd, int ad0) {
    ut_check(read_zero(ad0, STALE, BAD - STALE), "ad0's stale stretch reads as zeros on ad0 itself");
    ut_check(read_matches(rd, STALE, STALE_COUNT, 1), "rd0 reads across ad0's bad sector: ad1's pattern");
    ut_check(read_matches(rd, BAD, 1, 1), "and the bad sector alone");
    // The rebuild: each chunk read through the array (from ad1 where ad0 fails) and written back.
    bool ok = true;
    for (uint32_t s = 0; s < SECTORS && ok; s += CHUNK) {
        ok = pread(rd, buf, CHUNK * SECTOR, at(s)) == static_cast<int>(CHUNK * SECTOR) &&
             pwrite(rd, buf, CHUNK * SECTOR, at(s)) == static_cast<int>(CHUNK * SECTOR);
    }
    ut_check(ok, "every chunk of rd0 read and written back");
    ut_check(read_matches(ad0, STALE, BAD - STALE, 1), "ad0's stale stretch holds the pattern after the rebuild");
    ut_check(read_matches(ad0, BAD + 1, STALE + STALE_COUNT - BAD - 1, 1), "on both sides of its bad sector");
}

void edges(int rd) {
    ut_check(pread(rd, buf, SECTOR, at(SECTORS)) == 0, "a read at the array's end returns nothing");
    ut_check(fails(pread(rd, buf, SECTOR, at(SECTORS + 1)), EINVAL), "a read past the end: EINVAL");
    ut_check(fails(pwrite(rd, buf, SECTOR, at(SECTORS)), ENOSPC), "a write at the end: ENOSPC");
    ut_check(pread(rd, buf, 4 * SECTOR, at(SECTORS - 2)) == static_cast<int>(2 * SECTOR),
             "a read across the end is cut at the end");
    ut_check(fails(pread(rd, buf, 100, 0), EINVAL), "a partial-sector read: EINVAL");
    ut_check(fails(pwrite(rd, buf, SECTOR, 7), EINVAL), "a write at an odd offset: EINVAL");
    ut_check(pread(rd, buf, 0, 0) == 0, "a read of nothing returns nothing");
}

int child_open(const char* path, int flags, int gid) {
    return reap(spawn([=] {
        if (gid >= 0 && syscall(SYS_setgid, gid) != 0) return 100;
        if (syscall(SYS_setuid, 1000) != 0) return 101;
        int fd = open(path, flags);
        if (fd >= 0) return 0;
        return errno == EACCES ? 1 : 102;
    }));
}

void permissions() {
    k_stat st;
    int fd = open("/dev/rd0", O_RDONLY);
    ut_check(fd >= 0 && fstat(fd, &st) == 0 && (st.mode & 0777) == 0640 && st.uid == 0 && st.gid == 5,
             "/dev/rd0 is root's, group operator, mode 0640");
    close(fd);
    struct {
        const char* path;
        int flags, gid, want;
        const char* what;
    } cases[] = {
        {"/dev/rd0", O_RDONLY, -1, 1, "uid 1000 cannot open /dev/rd0: EACCES"},
        {"/dev/rrd0", O_RDWR, -1, 1, "nor the raw /dev/rrd0"},
        {"/dev/rd0c", O_WRONLY, 5, 1, "the operator group may not write it"},
        {"/dev/rd0c", O_RDONLY, 5, 0, "but may read it"},
    };
    for (const auto& c : cases) {
        int s = child_open(c.path, c.flags, c.gid);
        ut_check(exited(s) && exit_value(s) == c.want, c.what);
    }
    ut_check(fails(open("/dev/rd2", O_RDONLY), ENOENT), "an array whose subdisk is missing has no node");
    ut_check(fails(open("/dev/rd3", O_RDONLY), ENOENT), "nor one not configured");
    ut_check(fails(open("/dev/rd00", O_RDONLY), ENOENT) && fails(open("/dev/rd9", O_RDONLY), ENOENT),
             "nor a unit spelt with a leading zero or out of the table");
}

// rd1 names ad0 mirrored to a disk that is not there: it runs on ad0 alone, so ad0's bad
// sector is an error there.
void unmirrored() {
    int rd1 = open("/dev/rd1", O_RDONLY);
    ut_check(rd1 >= 0, "root opens /dev/rd1, ad0 without its absent mirror");
    ut_check(read_matches(rd1, 0, 8, 1), "rd1 reads ad0's pattern");
    ut_check(fails(pread(rd1, buf, SECTOR, at(BAD)), EIO), "ad0's bad sector through rd1: EIO, no mirror to ask");
    close(rd1);
}

}  // namespace

extern "C" int main() {
    int rd = open("/dev/rd0", O_RDWR);
    int ad0 = open("/dev/rad0", O_RDONLY);
    int ad1 = open("/dev/rad1", O_RDONLY);
    ut_check(rd >= 0 && ad0 >= 0 && ad1 >= 0, "root opens /dev/rd0, /dev/rad0 and /dev/rad1");
    mirrored_writes(rd, ad0, ad1);
    survivor_and_rebuild(rd, ad0);
    edges(rd);
    close(rd);
    unmirrored();
    close(ad0);
    close(ad1);
    permissions();
    ut_done();
}
