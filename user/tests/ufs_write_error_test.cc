// Soft updates on ATA disks whose writes to one block keep failing (tests/kernel/ufs_write_error.py
// puts QEMU's error injection under them): on ad0 and ad1 the inode block holding directory /w
// and its new files, on ad2 and ad3 the directory's own block. Each is mounted by root, ad0
// and ad2 through their block names, ad1 and ad3 through their raw ones; uid 1000 creates,
// writes and fsyncs files in /w. The first fsync that meets the failing block reports EIO and
// leaves the file system read-only: every create after it is EROFS. The mount then comes off.
#include "as_uid.h"
#include "sector_dump.h"

namespace {

enum : int { EIO = 5, EROFS = 30 };
enum : int { O_RDWR = 2, O_CREAT = 0x200 };
constexpr uint32_t MNT_RDONLY = 0x1, MNT_FORCE = 0x80000;
constexpr int kFiles = 8;

int open(const char* path, int flags, int mode = 0) { return syscall(SYS_open, path, flags, mode); }

// "/mN/NAME" into out.
void path_of(char* out, int unit, const char* name) {
    memcpy(out, "/m0/", 5);
    out[2] = static_cast<char>('0' + unit);
    memcpy(out + 4, name, strlen(name) + 1);
}

bool read_only(const char* dir) {
    k_statfs fs{};
    return syscall(SYS_statfs, dir, &fs) == 0 && (fs.flags & MNT_RDONLY) != 0;
}

// uid 1000's files in /mN/w, each created, written and fsynced, until an fsync fails.
void user_files(int unit) {
    static char data[3000];
    for (size_t i = 0; i < sizeof data; i++) data[i] = static_cast<char>(i * 11 + unit);
    char dir[16], path[32], name[8] = "w/f0";
    path_of(dir, unit, "w");
    int failed = -1, err = 0;
    for (int i = 0; i < kFiles && failed < 0; i++) {
        name[3] = static_cast<char>('0' + i);
        path_of(path, unit, name);
        int fd = open(path, O_RDWR | O_CREAT, 0644);
        ut_check(fd >= 0, "  a create before any fsync failed");
        if (fd < 0) return;
        ut_check(write(fd, data, sizeof data) == static_cast<int>(sizeof data), "  a write before any fsync failed");
        if (syscall(SYS_fsync, fd) != 0) {
            failed = i;
            err = errno;
        }
        close(fd);
    }
    ut_check(failed >= 0 && err == EIO, "  an fsync meets the failing block: EIO");
    ut_check(read_only(dir), "  the file system is read-only from then on");
    path_of(path, unit, "w/after");
    ut_check(open(path, O_RDWR | O_CREAT, 0644) == -1 && errno == EROFS, "  a create after it: EROFS");
}

}  // namespace

extern "C" int main() {
    const char* devs[] = {"/dev/ad0", "/dev/rad1", "/dev/ad2", "/dev/rad3"};
    for (int unit = 0; unit < 4; unit++) {
        char mnt[8];
        path_of(mnt, unit, "");
        mnt[3] = '\0';
        char line[24];
        memcpy(line, devs[unit], strlen(devs[unit]));
        memcpy(line + strlen(devs[unit]), "\n", 2);
        ut_print(line);
        ut_check(syscall(SYS_mkdir, mnt, 0755) == 0 && mount_ufs(mnt, 0, devs[unit]) == 0, "  mounts writable");
        as_uid_1000([unit] { user_files(unit); });
        int off = syscall(SYS_unmount, mnt, 0);
        if (off != 0) off = syscall(SYS_unmount, mnt, MNT_FORCE);
        ut_check(off == 0, "  the mount comes off");
    }
    ut_done();
}
