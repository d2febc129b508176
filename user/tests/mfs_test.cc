// The memory file system: a child reads a UFS image (tests/kernel/mfs_mount.py made it with
// makefs and put it on the root as /mfs.img) into its own memory and mounts it on /mfs; its mount
// call serves the file system until the parent, a second process, has used it and unmounted
// it. The child then prints every sector of its memory that differs from the file
// ("sec N HEX") so that the host rebuilds the image and checks it. Then mounts and unmounts
// past the kernel's stash of device records: each gives its pseudo device back.
#include "rk_io.h"
#include "sector_dump.h"
#include "utest.h"

namespace {

enum : int { EPERM = 1, ENOENT = 2, EFAULT = 14, EINVAL = 22, EDQUOT = 69 };
enum : int { O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0x200, O_TRUNC = 0x400 };
constexpr uint32_t MNT_RDONLY = 0x1, MNT_LOCAL = 0x1000;
const char* const KERNEL = reinterpret_cast<const char*>(0xc0100000);
constexpr uint32_t SECTOR = 512, IMAGE_MAX = 2u << 20, DATA_SIZE = 50000;

struct mfs_args {
    const char* fspec;
    char export_args[108];
    void* base;
    uint32_t size;
};
static_assert(sizeof(mfs_args) == 120);

// quotactl: the request in the high byte, the type (user 0) in the low one.
constexpr int Q_QUOTAON = 0x0100, Q_QUOTAOFF = 0x0200, Q_GETQUOTA = 0x0300, Q_SETQUOTA = 0x0400,
              Q_SETUSE = 0x0500;
struct dqblk {
    uint32_t bhardlimit, bsoftlimit, curblocks, ihardlimit, isoftlimit, curinodes, btime, itime;
};
static_assert(sizeof(dqblk) == 32);

uint8_t image[IMAGE_MAX];
uint8_t data[DATA_SIZE];

int open(const char* path, int flags, int mode = 0) { return syscall(SYS_open, path, flags, mode); }
int mount_mfs(const char* dir, uint32_t flags, void* base, uint32_t size) {
    mfs_args a{};
    a.fspec = "mfs:test";
    a.base = base;
    a.size = size;
    return syscall(SYS_mount, "mfs", dir, flags, &a);
}
bool streq(const char* a, const char* b) { return strcmp(a, b) == 0; }
bool same(const uint8_t* a, const uint8_t* b, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}
uint8_t pattern(uint32_t i) { return static_cast<uint8_t>(i * 13 + i / 509); }

bool file_is(const char* path, const uint8_t* want, uint32_t size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    static uint8_t got[DATA_SIZE + 1];
    int n = read(fd, got, sizeof got);
    close(fd);
    if (n != static_cast<int>(size)) return false;
    for (uint32_t i = 0; i < size; i++)
        if (got[i] != want[i]) return false;
    return true;
}

int quotactl(int cmd, int uid, const void* arg) { return syscall(SYS_quotactl, "/mfs", cmd, uid, arg); }

// Quotas on the memory file system: who may do what, and a user's inode limit held.
void quotas() {
    dqblk q{};
    ut_check(fails(quotactl(Q_GETQUOTA, 1000, &q), EINVAL), "quotas off: no record");
    ut_check(fails(quotactl(Q_QUOTAON, 0, KERNEL), EFAULT), "a quota file path in the kernel: EFAULT");
    int fd = open("/mfs/quota.user", O_RDWR | O_CREAT, 0600);
    close(fd);
    ut_check(quotactl(Q_QUOTAON, 0, "/mfs/quota.user") == 0, "user quotas on");
    ut_check(fails(quotactl(Q_SETQUOTA, 1000, KERNEL), EFAULT), "limits from the kernel: EFAULT");
    ut_check(fails(quotactl(Q_GETQUOTA, 1000, reinterpret_cast<void*>(16)), EFAULT), "a record to nowhere: EFAULT");
    q.ihardlimit = 2;
    ut_check(quotactl(Q_SETQUOTA, 1000, &q) == 0, "uid 1000 may hold fewer than 2 inodes");
    ut_check(syscall(SYS_mkdir, "/mfs/u", 0777) == 0 && syscall(SYS_chmod, "/mfs/u", 0777) == 0, "a directory for all");
    int pid = fork();
    if (pid == 0) {
        int bad = syscall(SYS_setuid, 1000) != 0;
        dqblk mine{}, big{};
        big.ihardlimit = 1000;
        bad += quotactl(Q_GETQUOTA, 1000, &mine) != 0 || mine.ihardlimit != 2;
        bad += !fails(quotactl(Q_GETQUOTA, 0, &mine), EPERM);
        bad += !fails(quotactl(Q_SETQUOTA, 1000, &big), EPERM);
        bad += !fails(quotactl(Q_SETUSE, 1000, &big), EPERM);
        bad += !fails(quotactl(Q_QUOTAOFF, 0, nullptr), EPERM);
        bad += !fails(quotactl(Q_QUOTAON, 0, "/mfs/quota.user"), EPERM);
        int f = open("/mfs/u/f1", O_RDWR | O_CREAT, 0644);
        bad += f < 0;
        close(f);
        bad += !fails(open("/mfs/u/f2", O_RDWR | O_CREAT, 0644), EDQUOT);
        _exit(bad);
    }
    int status = -1;
    ut_check(pid > 0 && wait4(pid, &status, 0, nullptr) == pid && status == 0,
             "uid 1000 reads only its own record, changes nothing, and is held to its limit");
    ut_check(quotactl(Q_GETQUOTA, 1000, &q) == 0 && q.curinodes == 1, "its one file is counted");
    ut_check(fails(open("/mfs/u/f2", O_RDONLY), ENOENT), "the refused file does not exist");
    ut_check(quotactl(Q_QUOTAOFF, 0, nullptr) == 0, "user quotas off");
}

bool is_mfs(const char* path) {
    k_statfs fs{};
    return syscall(SYS_statfs, path, &fs) == 0 && streq(fs.fstypename, "mfs");
}

void nap() {
    const int32_t ts[2] = {0, 10 * 1000 * 1000};
    (void)syscall(SYS_nanosleep, ts, nullptr);
}

// A character device node by that name: the pseudo device a mount made.
bool is_device(const char* path) {
    k_stat st{};
    return syscall(SYS_stat, path, &st) == 0 && (st.mode & 0170000) == 0020000 && (st.rdev >> 8 & 0xff) == 253;
}

bool absent(const char* path) {
    k_stat st{};
    return fails(syscall(SYS_stat, path, &st), ENOENT);
}

// Mounts and unmounts, a server for each, past the device records the kernel keeps at hand:
// each pseudo device gives its record, its /dev node and its unit back, so every mount is MFS0
// again (init's census counts the records and nodes).
void remounts(uint32_t size) {
    constexpr int ROUNDS = 64;
    constexpr uint32_t MNT_FORCE = 0x80000;
    int bad = 0, round = 0;
    for (; round < ROUNDS; round++) {
        int server = fork();
        if (server == 0) _exit(mount_mfs("/mfs", 0, image, size) == 0 ? 0 : 1);
        for (int i = 0; i < 500 && !is_mfs("/mfs"); i++) nap();
        bad += !is_mfs("/mfs");
        bad += !is_device("/dev/MFS0") || !absent("/dev/MFS1");
        bool gone = syscall(SYS_unmount, "/mfs", 0) == 0 || syscall(SYS_unmount, "/mfs", MNT_FORCE) == 0;
        bad += !gone;
        if (!gone) break;  // its server serves on: no waiting for it
        int status = -1;
        bad += server <= 0 || wait4(server, &status, 0, nullptr) != server || status != 0;
        bad += !absent("/dev/MFS0");
    }
    ut_check(bad == 0 && round == ROUNDS, "64 mounts and unmounts: each one MFS0, gone from /dev after its unmount");
}

// The server: mounts its copy of the image and serves it until the unmount, then shows
// what changed in its memory.
[[noreturn]] void serve(uint32_t size) {
    ut_check(mount_mfs("/mfs", 0, image, size) == 0, "the mount call returns 0 once the file system is gone");
    ut_check(!is_mfs("/mfs"), "after the unmount /mfs is the root's again");
    int orig = open("/mfs.img", O_RDONLY);
    static uint8_t b[SECTOR];
    uint32_t changed = 0;
    for (uint32_t sec = 0; sec * SECTOR < size; sec++) {
        if (read(orig, b, SECTOR) != static_cast<int>(SECTOR)) break;
        if (same(b, image + sec * SECTOR, SECTOR)) continue;
        print_sector(sec, image + sec * SECTOR);
        changed++;
    }
    close(orig);
    ut_check(changed > 0, "the memory was written");
    print_sectors_changed(changed);
    ut_done();
}

}  // namespace

extern "C" int main() {
    ut_check(syscall(SYS_mkdir, "/mfs", 0755) == 0, "mkdir /mfs");
    int fd = open("/mfs.img", O_RDONLY);
    int size = fd >= 0 ? read(fd, image, IMAGE_MAX) : -1;
    close(fd);
    ut_check(size > 0 && size % SECTOR == 0, "the image read into memory");

    // Hostile arguments: every one fails in the caller, none leaves it serving.
    ut_check(fails(syscall(SYS_mount, "mfs", "/mfs", 0, KERNEL), EFAULT), "arguments in the kernel: EFAULT");
    ut_check(fails(mount_mfs("/mfs", 0, const_cast<char*>(KERNEL), static_cast<uint32_t>(size)), EFAULT),
             "an image in the kernel: EFAULT");
    ut_check(fails(mount_mfs("/mfs", 0, reinterpret_cast<void*>(4096), static_cast<uint32_t>(size)), EFAULT),
             "an unmapped image: EFAULT");
    ut_check(fails(mount_mfs("/mfs", 0, image, 0), EINVAL), "an empty image: EINVAL");
    ut_check(fails(mount_mfs("/mfs", 0, image, 4096), EINVAL), "an image too small for its superblock: EINVAL");
    ut_check(!is_mfs("/mfs"), "nothing was mounted");
    int pid = fork();
    if (pid == 0) {
        int bad = syscall(SYS_setuid, 1000) != 0;
        bad += !fails(mount_mfs("/tmp", 0, image, static_cast<uint32_t>(size)), EPERM);
        _exit(bad);
    }
    int status = -1;
    ut_check(pid > 0 && wait4(pid, &status, 0, nullptr) == pid && status == 0, "uid 1000 cannot mount");

    int server = fork();
    if (server == 0) serve(static_cast<uint32_t>(size));
    ut_check(server > 0, "fork the server");
    for (int i = 0; i < 500 && !is_mfs("/mfs"); i++) nap();
    k_statfs fs{};
    ut_check(syscall(SYS_statfs, "/mfs", &fs) == 0 && streq(fs.fstypename, "mfs") && streq(fs.mntonname, "/mfs") &&
                 streq(fs.mntfromname, "mfs:test") && (fs.flags & MNT_LOCAL) && !(fs.flags & MNT_RDONLY),
             "statfs: mfs on /mfs from mfs:test, local, writable");
    ut_check(fs.blocks > 0 && fs.bfree > 0 && fs.bfree <= fs.blocks, "statfs: counts");
    ut_check(is_device("/dev/MFS0") && absent("/dev/MFS1"), "the refused mounts left no device: this one is MFS0");

    const char hello[] = "hello from the host\n";
    ut_check(file_is("/mfs/hello.txt", reinterpret_cast<const uint8_t*>(hello), sizeof hello - 1),
             "a file the host wrote reads back");
    for (uint32_t i = 0; i < DATA_SIZE; i++) data[i] = pattern(i);
    ut_check(syscall(SYS_mkdir, "/mfs/new", 0755) == 0, "mkdir");
    fd = open("/mfs/new/data.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    ut_check(fd >= 0 && write(fd, data, DATA_SIZE) == static_cast<int>(DATA_SIZE), "a new file written");
    close(fd);
    ut_check(syscall(SYS_sync) == 0, "sync: the writes reach the server's memory");
    // A third process uses it too.
    int user = fork();
    if (user == 0) {
        int bad = !file_is("/mfs/new/data.bin", data, DATA_SIZE);
        bad += syscall(SYS_rename, "/mfs/new/data.bin", "/mfs/moved.bin") != 0;
        bad += syscall(SYS_unlink, "/mfs/gone.txt") != 0;
        _exit(bad);
    }
    ut_check(user > 0 && wait4(user, &status, 0, nullptr) == user && status == 0,
             "another process reads, renames and removes");
    ut_check(file_is("/mfs/moved.bin", data, DATA_SIZE), "the renamed file reads back");
    ut_check(fails(open("/mfs/gone.txt", O_RDONLY), ENOENT), "the removed file is gone");
    quotas();
    ut_check(syscall(SYS_unmount, "/mfs", 0) == 0, "unmount");
    ut_check(server > 0 && wait4(server, &status, 0, nullptr) == server && status == 0,
             "the server's mount call returned and its memory holds the changes");
    ut_check(fails(open("/mfs/moved.bin", O_RDONLY), ENOENT), "/mfs holds nothing now");
    ut_check(absent("/dev/MFS0"), "the device left /dev with the unmount");
    remounts(static_cast<uint32_t>(size));
    ut_done();
}
