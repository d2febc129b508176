// FAT volumes made by mkfs.fat (tests/kernel/fat_mount.py): md0, md2 and md4 are FAT12, FAT16
// and FAT32, each followed by its untouched copy. Each is mounted on /mnt, written (long and
// short names, directories, a directory that grows, renames, removals, files of many clusters),
// checked for what FAT refuses and what uid 1000 may not do, unmounted, and the sectors that
// differ from the copy printed after "fatdisk N" for the host to rebuild the image and hand to
// fsck.fat and mtools. Between the two, the volume is mounted again owned by uid 1000, which
// changes files through shared mappings (fsync and msync must write the stores with the bytes
// around them; stores past the end must not become data when the file grows) and leaves them
// for the host to read. The disks after md5 up to the root's are crafted: each is announced
// ("crafted mdN"), mounted, walked, written and unmounted; refusals are fine, a panic or a hang
// is not.
#include "as_uid.h"
#include "past_end.h"
#include "rk_io.h"
#include "sector_dump.h"

namespace {

enum : int { EPERM = 1, ENOENT = 2, EACCES = 13, EINVAL = 22, EFBIG = 27, EROFS = 30, EOPNOTSUPP = 45, ENOTEMPTY = 66 };
enum : int { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_APPEND = 0x8, O_CREAT = 0x200, O_TRUNC = 0x400 };
constexpr uint32_t MNT_RDONLY = 0x1, MNT_FORCE = 0x80000;
constexpr uint32_t S_IFMT = 0170000, S_IFDIR = 0040000;
constexpr int GOOD = 3, PATH = 300;

struct msdosfs_args {
    const char* fspec;
    uint8_t export_args[108];
    uint32_t uid, gid, mask, flags, magic;
    uint8_t tables[768];
};
static_assert(sizeof(msdosfs_args) == 900);

int open(const char* path, int flags, int mode = 0) { return syscall(SYS_open, path, flags, mode); }

int mount_fat(const char* dev, uint32_t mntflags = 0, uint32_t owner = 0) {
    static msdosfs_args a;
    memset(&a, 0, sizeof a);
    a.fspec = dev;
    a.uid = a.gid = owner;
    a.mask = 0755;
    a.magic = 0xe4eff300;
    return syscall(SYS_mount, "msdos", "/mnt", mntflags, &a);
}

void disk_name(char* out, const char* prefix, int unit) {
    size_t n = strlen(prefix);
    memcpy(out, prefix, n);
    out[n + utoa(static_cast<unsigned>(unit), out + n)] = '\0';
}

// The bytes of a test file: the host makes the same.
uint8_t pattern(uint32_t i, uint32_t seed) { return static_cast<uint8_t>(i * 131 + i / 509 + seed * 17); }

bool write_file(const char* path, uint32_t size, uint32_t seed) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    static uint8_t buf[4096];
    bool ok = true;
    for (uint32_t at = 0; at < size && ok;) {
        uint32_t n = size - at < sizeof buf ? size - at : sizeof buf;
        for (uint32_t i = 0; i < n; i++) buf[i] = pattern(at + i, seed);
        ok = write(fd, buf, n) == static_cast<int>(n);
        at += n;
    }
    return close(fd) == 0 && ok;
}

bool file_is(const char* path, uint32_t size, uint32_t seed) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    static uint8_t buf[4096];
    uint32_t at = 0;
    bool ok = true;
    for (int n; ok && (n = read(fd, buf, sizeof buf)) > 0; at += static_cast<uint32_t>(n))
        for (int i = 0; i < n && ok; i++) ok = buf[i] == pattern(at + static_cast<uint32_t>(i), seed);
    close(fd);
    return ok && at == size;
}

// The files each volume gets: path, size, seed (fat_mount.py has the same table).
struct File {
    const char* path;
    uint32_t size;
};
const File kFiles[] = {
    {"/mnt/README.TXT", 10},
    {"/mnt/lower.txt", 700},
    {"/mnt/A long file name with spaces.text", 5000},
    {"/mnt/Sub Dir/inner file.bin", 70000},
    {"/mnt/Sub Dir/deeper/leaf", 100},
    {"/mnt/a name that needs three slots of thirteen", 1},
    {"/mnt/empty", 0},
    {"/mnt/big.bin", 300000},
};

enum : int { PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 0x1 };

// A file written through a shared mapping (the file system's get-pages and put-pages) reads
// back through read().
bool mapped_rewrite(const char* path, uint32_t size) {
    if (!write_file(path, size, 11)) return false;
    int fd = open(path, O_RDWR);
    if (fd < 0) return false;
    int r = syscall(SYS_mmap, 0, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0, 0, 0);
    bool ok = r != -1;
    if (ok) {
        auto* m = reinterpret_cast<uint8_t*>(r);
        for (uint32_t i = 0; i < size && ok; i++) ok = m[i] == pattern(i, 11);
        for (uint32_t i = 0; i < size; i++) m[i] = pattern(i, 12);
        ok = syscall(SYS_munmap, r, size) == 0 && ok;
    }
    return close(fd) == 0 && ok && file_is(path, size, 12) && syscall(SYS_unlink, path) == 0;
}

// uid 1000's files (fat_mount.py reads them): mapped.bin, 96 KB, gets two stores through a
// shared mapping pushed by fsync after munmap, then two more pushed by msync.
constexpr uint32_t MAPPED = 96 * 1024, MAPPED_SEED = 13;
constexpr uint32_t kStores[2][2] = {{5000, 70000}, {9000, 80000}};

uint8_t mapped_byte(uint32_t i, int rounds) {
    uint8_t b = pattern(i, MAPPED_SEED);
    for (int r = 0; r < rounds; r++)
        for (uint32_t at : kStores[r])
            if (i == at) b = static_cast<uint8_t>(~b);
    return b;
}

bool mapped_is(int fd, int rounds) {
    static uint8_t got[MAPPED + 1];
    if (pread(fd, got, sizeof got, 0) != static_cast<int>(MAPPED)) return false;
    for (uint32_t i = 0; i < MAPPED; i++)
        if (got[i] != mapped_byte(i, rounds)) return false;
    return true;
}

void mapped_files() {
    enum : int { MS_SYNC = 0 };
    ut_check(write_file("/mnt/mapped.bin", MAPPED, MAPPED_SEED), "uid 1000 writes a file of 96 KB");
    int fd = open("/mnt/mapped.bin", O_RDWR);
    for (int round = 0; round < 2; round++) {
        int r = syscall(SYS_mmap, 0, MAPPED, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0, 0, 0);
        auto* m = reinterpret_cast<uint8_t*>(r);
        bool ok = r != -1;
        for (uint32_t at : kStores[round])
            if (ok) m[at] = static_cast<uint8_t>(~m[at]);
        if (round == 0) ok = ok && syscall(SYS_munmap, m, MAPPED) == 0 && syscall(SYS_fsync, fd) == 0;
        else ok = ok && syscall(SYS_msync, m, MAPPED, MS_SYNC) == 0 && syscall(SYS_munmap, m, MAPPED) == 0;
        ut_check(ok && mapped_is(fd, round + 1), round == 0 ? "stores through a shared mapping, munmap, fsync: "
                                                              "the pages read back with the stores"
                                                            : "and with msync");
    }
    close(fd);
    ut_check(past_end::run("/mnt/grown by truncate.bin", false) == 0,
             "stores past the end through a shared mapping: ftruncate up reads zeros");
    ut_check(past_end::run("/mnt/grown by write.bin", true) == 0,
             "stores past the end through a shared mapping: a write further on leaves zeros before it");
}

void work(int disk) {
    ut_check(syscall(SYS_mkdir, "/mnt/Sub Dir", 0755) == 0 && syscall(SYS_mkdir, "/mnt/Sub Dir/deeper", 0755) == 0 &&
                 syscall(SYS_mkdir, "/mnt/many", 0755) == 0 && syscall(SYS_mkdir, "/mnt/gone", 0755) == 0,
             "directories made");
    bool ok = true;
    for (uint32_t i = 0; i < sizeof kFiles / sizeof kFiles[0]; i++) ok = ok && write_file(kFiles[i].path, kFiles[i].size, i);
    ut_check(ok, "files written");
    ok = true;
    for (int i = 0; i < 80; i++) {
        char p[PATH];
        disk_name(p, "/mnt/many/entry number ", i);
        ok = ok && write_file(p, 3, 99);
    }
    ut_check(ok, "a directory grows past its first cluster");
    ut_check(write_file("/mnt/removed.dat", 9000, 5) && syscall(SYS_unlink, "/mnt/removed.dat") == 0,
             "a file written and removed");
    ut_check(fails(syscall(SYS_unlink, "/mnt/gone"), EPERM), "unlink of a directory: EPERM");
    ut_check(syscall(SYS_rmdir, "/mnt/gone") == 0, "rmdir");
    ut_check(fails(syscall(SYS_rmdir, "/mnt/Sub Dir"), ENOTEMPTY), "rmdir of a full directory: ENOTEMPTY");
    ut_check(syscall(SYS_rename, "/mnt/README.TXT", "/mnt/Sub Dir/moved readme.txt") == 0, "rename into a directory");
    ut_check(syscall(SYS_rename, "/mnt/Sub Dir/deeper", "/mnt/deeper moved") == 0, "a directory moves up");
    ut_check(fails(syscall(SYS_rename, "/mnt/deeper moved", "/mnt/deeper moved/x"), EINVAL), "into itself: EINVAL");
    ut_check(fails(syscall(SYS_link, "/mnt/lower.txt", "/mnt/hard"), EOPNOTSUPP) &&
                 fails(syscall(SYS_symlink, "lower.txt", "/mnt/soft"), EOPNOTSUPP),
             "links: EOPNOTSUPP");
    ut_check(fails(open("/mnt/a*b", O_RDWR | O_CREAT, 0644), EINVAL), "a name FAT cannot hold: EINVAL");
    ut_check(fails(syscall(SYS_chown, "/mnt/lower.txt", 5, 0), EINVAL) && syscall(SYS_chown, "/mnt/lower.txt", 0, 0) == 0,
             "chown: only the mount's owner");
    k_stat sb{};
    ut_check(syscall(SYS_chmod, "/mnt/lower.txt", 0444) == 0 && syscall(SYS_stat, "/mnt/lower.txt", &sb) == 0 &&
                 (sb.mode & 0222) == 0 && syscall(SYS_chmod, "/mnt/lower.txt", 0644) == 0,
             "chmod without write makes the file read-only");
    ut_check(mapped_rewrite("/mnt/mapped file.bin", 10000), "a file changed through a shared mapping reads back");
    // Offsets a careless program passes: nothing read past the end, nothing written past 4 GB
    // (a FAT size has 32 bits), the file untouched; directory offsets between entries refused.
    int fd = open("/mnt/lower.txt", O_RDWR);
    char b[64] = {};
    ut_check(fd >= 0 && pread(fd, b, sizeof b, 1LL << 40) == 0 && fails(pwrite(fd, b, 1, 1LL << 32), EFBIG) &&
                 fails(pwrite(fd, b, 2, 0xffffffffLL), EFBIG) &&
                 fails(syscall(SYS_ftruncate, fd, 0, 0u, 1u), EFBIG) && close(fd) == 0 &&
                 file_is("/mnt/lower.txt", 700, 1),
             "reads past the end give nothing, writes and sizes past 4 GB EFBIG");
    int dfd = open("/mnt/Sub Dir", O_RDONLY);
    static char dbuf[1024];
    int base = 0;
    bool dir_ok = dfd >= 0 && __syscall(SYS_lseek, dfd, 0, 5LL, 0) == 5 &&
                  fails(syscall(SYS_getdirentries, dfd, dbuf, sizeof dbuf, &base), EINVAL) &&
                  __syscall(SYS_lseek, dfd, 0, 1LL << 40, 0) == (1LL << 40) &&
                  syscall(SYS_getdirentries, dfd, dbuf, sizeof dbuf, &base) == 0 &&
                  __syscall(SYS_lseek, dfd, 0, 0LL, 0) == 0 &&
                  fails(syscall(SYS_getdirentries, dfd, dbuf, 16, &base), EINVAL);
    ut_check(dir_ok && close(dfd) == 0, "directory offsets between entries and short buffers: EINVAL");
    ut_check(file_is("/mnt/Sub Dir/moved readme.txt", 10, 0) && file_is("/mnt/big.bin", 300000, 7) &&
                 file_is("/mnt/deeper moved/leaf", 100, 4),
             "files read back in the guest");
    as_uid_1000([] {
        ut_check(fails(open("/mnt/user.txt", O_RDWR | O_CREAT, 0644), EACCES), "uid 1000 cannot create");
        ut_check(fails(syscall(SYS_unmount, "/mnt", 0), EPERM), "uid 1000 cannot unmount");
        ut_check(fails(mount_fat("/dev/rmd1"), EPERM), "uid 1000 cannot mount");
    });
    (void)disk;
}

}  // namespace

// Lists the tree under path depth-first (crafted volumes).
static int entries;
static void walk(const char* path, int depth) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return;
    static char bufs[8][2048];
    char* b = bufs[depth];
    int base = 0;
    for (int n; entries < 3000 && (n = syscall(SYS_getdirentries, fd, b, sizeof bufs[0], &base)) > 0;) {
        for (int off = 0; off + 8 <= n;) {
            unsigned reclen = uint8_t(b[off + 4]) | unsigned(uint8_t(b[off + 5])) << 8;
            int namlen = uint8_t(b[off + 7]);
            if (reclen < 8 || off + int(reclen) > n || 8 + namlen > int(reclen)) break;
            const char* name = b + off + 8;
            off += int(reclen);
            entries++;
            if ((namlen == 1 && name[0] == '.') || (namlen == 2 && name[0] == '.' && name[1] == '.')) continue;
            char child[PATH];
            size_t dl = strlen(path);
            if (dl + 2 + namlen > PATH) continue;
            memcpy(child, path, dl);
            child[dl] = '/';
            memcpy(child + dl + 1, name, namlen);
            child[dl + 1 + namlen] = '\0';
            k_stat sb{};
            if (syscall(SYS_stat, child, &sb) != 0) continue;
            if ((sb.mode & S_IFMT) == S_IFDIR) {
                if (depth < 7) walk(child, depth + 1);
            } else {
                int f = open(child, O_RDONLY);
                static char data[8192];
                for (int i = 0; f >= 0 && i < 8 && read(f, data, sizeof data) > 0; i++) {
                }
                if (f >= 0) close(f);
            }
        }
    }
    close(fd);
}

extern "C" int main() {
    ut_check(syscall(SYS_mkdir, "/mnt", 0755) == 0, "mkdir /mnt");
    k_stat dev0{};
    ut_check(syscall(SYS_stat, "/dev/rmd0", &dev0) == 0, "stat /dev/rmd0");
    for (int disk = 0; disk < GOOD; disk++) {
        char dev[24], orig[24];
        disk_name(dev, "/dev/rmd", 2 * disk);
        disk_name(orig, "/dev/rmd", 2 * disk + 1);
        int r = mount_fat(dev);
        ut_check(r == 0, "mount a FAT volume read-write");
        if (r != 0) continue;
        k_statfs fs{};
        ut_check(syscall(SYS_statfs, "/mnt", &fs) == 0 && strcmp(fs.fstypename, "msdos") == 0 && fs.bfree > 0 &&
                     fs.blocks > fs.bfree,
                 "statfs: msdos with free clusters");
        work(disk);
        ut_check(syscall(SYS_unmount, "/mnt", 0) == 0, "unmount");
        ut_check(mount_fat(dev, 0, 1000) == 0, "mount the volume owned by uid 1000");
        as_uid_1000(mapped_files);
        ut_check(syscall(SYS_unmount, "/mnt", 0) == 0, "unmount uid 1000's volume");
        // Read-only: nothing may be written.
        ut_check(mount_fat(dev, MNT_RDONLY) == 0, "mount read-only");
        ut_check(fails(open("/mnt/ro.txt", O_RDWR | O_CREAT, 0644), EROFS) && file_is("/mnt/big.bin", 300000, 7),
                 "a read-only mount reads and refuses writes");
        ut_check(syscall(SYS_unmount, "/mnt", 0) == 0, "unmount the read-only mount");
        char line[32];
        disk_name(line, "fatdisk ", disk);
        size_t n = strlen(line);
        line[n] = '\n';
        line[n + 1] = '\0';
        ut_print(line);
        print_sectors_changed(dump_changed_sectors(dev, orig));
    }
    k_statfs rootfs{};
    int root = 2 * GOOD;
    if (syscall(SYS_statfs, "/", &rootfs) == 0) {
        const char* s = rootfs.mntfromname;
        while (*s && (*s < '0' || *s > '9')) s++;
        root = 0;
        for (; *s >= '0' && *s <= '9'; s++) root = root * 10 + (*s - '0');
    }
    for (int disk = 2 * GOOD; disk < root; disk++) {
        char dev[24];
        disk_name(dev, "/dev/rmd", disk);
        char line[32];
        disk_name(line, "crafted md", disk);
        size_t n = strlen(line);
        line[n] = '\n';
        line[n + 1] = '\0';
        ut_print(line);
        if (mount_fat(dev) != 0) continue;
        entries = 0;
        walk("/mnt", 0);
        (void)write_file("/mnt/new file on a crafted volume", 20000, 1);
        (void)syscall(SYS_rename, "/mnt/d2", "/mnt/d1/x/d2");
        (void)syscall(SYS_unlink, "/mnt/loop.bin");
        if (syscall(SYS_unmount, "/mnt", 0) != 0) ut_check(syscall(SYS_unmount, "/mnt", MNT_FORCE) == 0, "forced unmount");
    }
    k_stat dev1{};
    ut_check(syscall(SYS_stat, "/dev/rmd0", &dev1) == 0 && dev1.mode == dev0.mode && dev1.uid == dev0.uid &&
                 dev1.gid == dev0.gid,
             "the disk's node keeps its owner and permissions");
    ut_done();
}
