// A UFS image on md0 (tests/kernel/ufs_mount.py made it with makefs and preloaded it, and a
// second copy as md1, read raw): mounted on /mnt, its files read, written, renamed and
// removed, statfs checked, the busy and hostile cases refused, mounted again read-only, refused to
// uid 1000, updated to read-write and back, unmounted; then every sector of md0 that differs from the copy is printed
// ("sec N HEX") so that the host rebuilds the image and checks it.
#include "rk_io.h"
#include "sector_dump.h"
#include "utest.h"

namespace {

enum : int {
    EPERM = 1, ENOENT = 2, EFAULT = 14, ENOTBLK = 15, EBUSY = 16, ENXIO = 6, EROFS = 30, EINVAL = 22,
    ESTALE = 70,
};
enum : int { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x200, O_TRUNC = 0x400 };
constexpr uint32_t MNT_RDONLY = 0x1, MNT_LOCAL = 0x1000, MNT_UPDATE = 0x10000, MNT_SOFTDEP = 0x200000;
const char* const KERNEL = reinterpret_cast<const char*>(0xc0100000);
constexpr uint32_t DATA_SIZE = 20000;

int open(const char* path, int flags, int mode = 0) { return syscall(SYS_open, path, flags, mode); }
bool streq(const char* a, const char* b) { return strcmp(a, b) == 0; }
uint8_t pattern(uint32_t i) { return static_cast<uint8_t>(i * 7 + i / 251); }

uint8_t data[DATA_SIZE];

bool file_is(const char* path, const void* want, uint32_t size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    static uint8_t got[DATA_SIZE + 1];
    int n = read(fd, got, sizeof got);
    close(fd);
    if (n != static_cast<int>(size)) return false;
    const auto* w = static_cast<const uint8_t*>(want);
    for (uint32_t i = 0; i < size; i++)
        if (got[i] != w[i]) return false;
    return true;
}

// Whether getdirentries of dir gives sound records in the current layout naming each of want;
// the type byte of the last name in want goes to *type.
bool lists(const char* dir, const char* const* want, int nwant, int* type) {
    int fd = open(dir, O_RDONLY);
    if (fd < 0) return false;
    static char b[1024];
    int base = 0, found = 0;
    bool sound = true;
    for (int n; sound && (n = syscall(SYS_getdirentries, fd, b, sizeof b, &base)) > 0;) {
        for (int off = 0; sound && off + 8 <= n;) {
            int reclen = uint8_t(b[off + 4]) | uint8_t(b[off + 5]) << 8;
            int namlen = uint8_t(b[off + 7]);
            sound = reclen >= 12 && off + reclen <= n && 8 + namlen < reclen && b[off + 8 + namlen] == '\0';
            for (int i = 0; sound && i < nwant; i++) {
                if (static_cast<int>(strlen(want[i])) != namlen) continue;
                bool same = true;
                for (int k = 0; same && k < namlen; k++) same = b[off + 8 + k] == want[i][k];
                if (!same) continue;
                found |= 1 << i;
                if (i == nwant - 1) *type = uint8_t(b[off + 6]);
            }
            off += reclen;
        }
    }
    close(fd);
    return sound && found == (1 << nwant) - 1;
}

}  // namespace

// A file's handle opens and stats it; a removed file's handle is stale, and uid 1000 may use
// no handle at all.
static void handles(const uint8_t* want) {
    uint32_t fh[7] = {}, gone[7] = {};
    k_stat by_name{}, by_handle{};
    ut_check(syscall(SYS_getfh, "/mnt/moved.bin", fh) == 0 && syscall(SYS_stat, "/mnt/moved.bin", &by_name) == 0 &&
                 syscall(SYS_fhstat, fh, &by_handle) == 0 && by_handle.ino == by_name.ino &&
                 by_handle.size == DATA_SIZE,
             "getfh and fhstat of a UFS file: the same inode");
    int fd = syscall(SYS_fhopen, fh, O_RDONLY);
    static uint8_t got[DATA_SIZE];
    bool same = fd >= 0 && read(fd, got, DATA_SIZE) == static_cast<int>(DATA_SIZE);
    for (uint32_t i = 0; same && i < DATA_SIZE; i++) same = got[i] == want[i];
    ut_check(same, "fhopen reads the file");
    if (fd >= 0) close(fd);
    fd = open("/mnt/fh.tmp", O_RDWR | O_CREAT, 0644);
    if (fd >= 0) close(fd);
    ut_check(fd >= 0 && syscall(SYS_getfh, "/mnt/fh.tmp", gone) == 0 && syscall(SYS_unlink, "/mnt/fh.tmp") == 0 &&
                 fails(syscall(SYS_fhopen, gone, O_RDONLY), ESTALE) && fails(syscall(SYS_fhstat, gone, &by_handle), ESTALE),
             "a removed file's handle: ESTALE");
    uint32_t forged[7];
    for (int i = 0; i < 7; i++) forged[i] = fh[i];
    forged[3] = 0x7fffffff;  // the inode number, far past the table
    ut_check(fails(syscall(SYS_fhopen, forged, O_RDONLY), ESTALE), "a forged inode number: ESTALE");
    int pid = fork();
    if (pid == 0) {
        if (syscall(SYS_setuid, 1000) != 0) _exit(1);
        _exit(fails(syscall(SYS_fhopen, fh, O_RDONLY), EPERM) && fails(syscall(SYS_getfh, "/mnt/moved.bin", gone), EPERM)
                  ? 0 : 2);
    }
    int status = -1;
    ut_check(pid > 0 && wait4(pid, &status, 0, nullptr) == pid && status == 0, "uid 1000: getfh and fhopen EPERM");
}

extern "C" int main() {
    ut_check(syscall(SYS_mkdir, "/mnt", 0755) == 0, "mkdir /mnt");
    // Hostile and wrong arguments.
    ut_check(fails(syscall(SYS_mount, "ufs", "/mnt", 0, KERNEL), EFAULT), "arguments at a kernel address: EFAULT");
    ut_check(fails(syscall(SYS_mount, "ufs", "/mnt", 0, reinterpret_cast<void*>(16)), EFAULT),
             "arguments at an unmapped address: EFAULT");
    ut_check(fails(mount_ufs("/mnt", 0, KERNEL), EFAULT), "a device path in the kernel: EFAULT");
    ut_check(fails(mount_ufs("/mnt", 0, nullptr), EINVAL), "no device path: EINVAL");
    ut_check(fails(mount_ufs("/mnt", 0, "/nonexistent"), ENOENT), "a missing device: ENOENT");
    ut_check(fails(mount_ufs("/mnt", 0, "/mnt"), ENOTBLK), "a directory as the device: ENOTBLK");
    ut_check(fails(mount_ufs("/mnt", 0, "/dev/null"), ENXIO), "a device that is no disk: ENXIO");
    ut_check(fails(mount_ufs("/mnt", 0, "/sbin/init"), ENOTBLK), "a file as the device: ENOTBLK");

    ut_check(mount_ufs("/mnt", 0, "/dev/rmd0") == 0, "mount md0 on /mnt");
    k_statfs fs{};
    ut_check(syscall(SYS_statfs, "/mnt", &fs) == 0 && streq(fs.fstypename, "ufs") && streq(fs.mntonname, "/mnt") &&
                 streq(fs.mntfromname, "/dev/rmd0") && (fs.flags & MNT_LOCAL) && !(fs.flags & MNT_RDONLY),
             "statfs: ufs on /mnt from /dev/rmd0, local, writable");
    ut_check(fs.blocks > 0 && fs.bfree > 0 && fs.bfree <= fs.blocks && fs.files > 0, "statfs: counts");
    ut_print((fs.flags & MNT_SOFTDEP) ? "ufs_mount: soft updates on\n" : "ufs_mount: soft updates off\n");
    ut_check(fails(mount_ufs("/mnt", 0, "/dev/rmd0"), EBUSY), "the same disk twice: EBUSY");
    ut_check(syscall(SYS_mkdir, "/tmp/m2", 0755) == 0 && fails(mount_ufs("/tmp/m2", 0, "/dev/rmd0"), EBUSY),
             "the same disk elsewhere: EBUSY");

    const char hello[] = "hello from the host\n";
    ut_check(file_is("/mnt/hello.txt", hello, sizeof hello - 1), "a file the host wrote reads back");
    for (uint32_t i = 0; i < DATA_SIZE; i++) data[i] = pattern(i);
    ut_check(syscall(SYS_mkdir, "/mnt/new", 0755) == 0, "mkdir on the disk");
    const char* const top[] = {".", "..", "dir", "gone.txt", "new", "hello.txt"};
    int type = -1;
    ut_check(lists("/mnt", top, 6, &type), "getdirentries of /mnt names every name");
    ut_print(type == 0 ? "ufs_mount: listed without types\n" : "ufs_mount: listed with types\n");
    int fd = open("/mnt/new/data.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    ut_check(fd >= 0 && write(fd, data, 7000) == 7000 && write(fd, data + 7000, DATA_SIZE - 7000) ==
                 static_cast<int>(DATA_SIZE - 7000),
             "a new file written in two pieces");
    ut_check(fails(syscall(SYS_unmount, "/mnt", 0), EBUSY), "unmount with a file open: EBUSY");
    close(fd);
    ut_check(file_is("/mnt/new/data.bin", data, DATA_SIZE), "the new file reads back");
    const char* const made[] = {".", "..", "data.bin"};
    ut_check(lists("/mnt/new", made, 3, &type), "getdirentries of the new directory");
    ut_check(syscall(SYS_rename, "/mnt/new/data.bin", "/mnt/moved.bin") == 0, "rename across directories");
    ut_check(syscall(SYS_symlink, "moved.bin", "/mnt/link") == 0, "a symbolic link");
    ut_check(file_is("/mnt/link", data, DATA_SIZE), "read through the link");
    handles(data);
    ut_check(syscall(SYS_unlink, "/mnt/gone.txt") == 0, "remove a file the host wrote");
    ut_check(fails(open("/mnt/gone.txt", O_RDONLY), ENOENT), "it is gone");
    ut_check(syscall(SYS_unmount, "/mnt", 0) == 0, "unmount");
    ut_check(syscall(SYS_statfs, "/mnt", &fs) == 0 && streq(fs.mntonname, "/"), "/mnt is the root's again");
    ut_check(fails(open("/mnt/moved.bin", O_RDONLY), ENOENT), "and holds nothing");

    // Again, read-only: the data is there, nothing can be written.
    ut_check(mount_ufs("/mnt", MNT_RDONLY, "/dev/rmd0") == 0, "mount read-only");
    ut_check(syscall(SYS_statfs, "/mnt", &fs) == 0 && (fs.flags & MNT_RDONLY), "statfs shows read-only");
    ut_check(file_is("/mnt/moved.bin", data, DATA_SIZE), "the data written before is there");
    ut_check(fails(open("/mnt/x", O_RDWR | O_CREAT, 0644), EROFS), "a create: EROFS");
    ut_check(fails(open("/mnt/moved.bin", O_WRONLY), EROFS), "a write open: EROFS");
    int pid = fork();
    if (pid == 0) {
        int bad = 0;
        if (syscall(SYS_setuid, 1000) != 0) bad++;
        if (!fails(mount_ufs("/tmp", 0, "/dev/rmd0"), EPERM)) bad++;
        if (!fails(syscall(SYS_unmount, "/mnt", 0), EPERM)) bad++;
        _exit(bad);
    }
    int status = -1;
    ut_check(pid > 0 && wait4(pid, &status, 0, nullptr) == pid && status == 0,
             "uid 1000 can neither mount nor unmount root's mount");
    // Updates: to read-write, a file written, back to read-only.
    ufs_args none{};
    ut_check(syscall(SYS_mount, "ufs", "/mnt", MNT_UPDATE, &none) == 0, "update to read-write");
    ut_check(syscall(SYS_statfs, "/mnt", &fs) == 0 && !(fs.flags & MNT_RDONLY), "statfs shows read-write");
    fd = open("/mnt/updated.txt", O_WRONLY | O_CREAT, 0644);
    ut_check(fd >= 0 && write(fd, "updated\n", 8) == 8, "a file written after the update");
    close(fd);
    ut_check(syscall(SYS_mount, "ufs", "/mnt", MNT_UPDATE | MNT_RDONLY, &none) == 0, "update back to read-only");
    ut_check(fails(open("/mnt/y", O_RDWR | O_CREAT, 0644), EROFS), "then a create: EROFS");
    ut_check(file_is("/mnt/updated.txt", "updated\n", 8), "the file reads back");
    ut_check(syscall(SYS_unmount, "/mnt", 0) == 0, "unmount the read-only mount");
    ut_check(dump_changed_sectors("/dev/rmd0", "/dev/rmd1") > 0, "the disk was written");
    ut_done();
}
