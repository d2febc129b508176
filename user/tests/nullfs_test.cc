// The null layer from user space: a directory of the root mounted a second time elsewhere;
// files read, written, created and removed through the layer are the lower tree's; the
// layer's statistics carry its own names; unmounting while a file is open is EBUSY; a layer
// over its own alias is EDEADLK; a read-only layer refuses creation; uid 1000 cannot mount.
#include "proc_calls.h"
#include "rk_io.h"

namespace {

using uproc::exit_value, uproc::exited;

enum : int { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x200, O_TRUNC = 0x400 };
enum : int { EPERM = 1, ENOENT = 2, EDEADLK = 11, EBUSY = 16, EROFS = 30 };
enum : int { MNT_RDONLY = 1 };
constexpr int USER = 1000;

struct null_args {
    const char* target;
};

struct statfs_rec {
    int32_t spare2, bsize, iosize, blocks, bfree, bavail, files, ffree;
    int32_t fsid[2];
    uint32_t owner;
    int32_t type, flags, syncwrites, asyncwrites;
    char fstypename[16];
    char mntonname[80];
    int32_t syncreads, asyncreads;
    int16_t spares1;
    char mntfromname[80];
    int16_t spares2;
    int32_t spare[2];
};
static_assert(sizeof(statfs_rec) == 256);

struct stat_rec {
    uint32_t dev, ino;
    uint8_t rest[248];
};

int open_path(const char* path, int flags) { return syscall(SYS_open, path, flags, 0644); }

int mount_null(const char* on, const char* target, int flags = 0) {
    null_args a{target};
    return syscall(SYS_mount, "null", on, flags, &a);
}

bool write_file(const char* path, const char* text) {
    int fd = open_path(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return false;
    bool ok = write(fd, text, strlen(text)) == static_cast<int>(strlen(text));
    close(fd);
    return ok;
}

bool file_is(const char* path, const char* text) {
    char buf[64] = {};
    int fd = open_path(path, O_RDONLY);
    if (fd < 0) return false;
    int n = read(fd, buf, sizeof buf - 1);
    close(fd);
    return n == static_cast<int>(strlen(text)) && strcmp(buf, text) == 0;
}

void layer() {
    (void)syscall(SYS_mkdir, "/nl_lower", 0755);
    (void)syscall(SYS_mkdir, "/nl_lower/sub", 0755);
    (void)syscall(SYS_mkdir, "/nl_upper", 0755);
    ut_check(write_file("/nl_lower/a", "lower text"), "a lower file is written");
    ut_check(mount_null("/nl_upper", "/nl_lower") == 0, "a null layer mounts over /nl_upper");
    ut_check(file_is("/nl_upper/a", "lower text"), "the lower file reads through the layer");
    ut_check(write_file("/nl_upper/a", "upper text"), "the file is rewritten through the layer");
    ut_check(file_is("/nl_lower/a", "upper text"), "the lower tree sees the write");
    ut_check(write_file("/nl_upper/sub/b", "made above"), "a file is created through the layer");
    ut_check(file_is("/nl_lower/sub/b", "made above"), "the created file is in the lower tree");
    stat_rec su{}, sl{};
    ut_check(syscall(SYS_stat, "/nl_upper/a", &su) == 0 && syscall(SYS_stat, "/nl_lower/a", &sl) == 0 &&
                 su.ino == sl.ino,
             "the alias shows the lower file's inode number");
    statfs_rec sf{};
    ut_check(syscall(SYS_statfs, "/nl_upper/a", &sf) == 0 && strcmp(sf.fstypename, "null") == 0 &&
                 strcmp(sf.mntonname, "/nl_upper") == 0 && strcmp(sf.mntfromname, "/nl_lower") == 0,
             "statfs of the layer: type null, its own names");
    ut_check(fails(mount_null("/nl_upper/sub", "/nl_lower/sub"), EDEADLK),
             "a layer over an alias of its own target: EDEADLK");
    int fd = open_path("/nl_upper/a", O_RDONLY);
    ut_check(fails(syscall(SYS_unmount, "/nl_upper", 0), EBUSY), "unmount with a file open: EBUSY");
    close(fd);
    ut_check(syscall(SYS_unlink, "/nl_upper/sub/b") == 0, "a file is removed through the layer");
    ut_check(fails(open_path("/nl_lower/sub/b", O_RDONLY), ENOENT), "and is gone below");
    ut_check(syscall(SYS_unmount, "/nl_upper", 0) == 0, "the layer unmounts");
    ut_check(fails(open_path("/nl_upper/a", O_RDONLY), ENOENT), "the covered directory shows again");
    ut_check(file_is("/nl_lower/a", "upper text"), "the lower file keeps what was written");
}

void read_only() {
    ut_check(mount_null("/nl_upper", "/nl_lower", MNT_RDONLY) == 0, "a read-only layer mounts");
    ut_check(file_is("/nl_upper/a", "upper text"), "and reads");
    ut_check(fails(open_path("/nl_upper/new", O_WRONLY | O_CREAT), EROFS), "creating through it: EROFS");
    ut_check(fails(open_path("/nl_upper/a", O_WRONLY), EROFS), "writing through it: EROFS");
    ut_check(fails(syscall(SYS_unlink, "/nl_upper/a"), EROFS), "removing through it: EROFS");
    ut_check(syscall(SYS_unmount, "/nl_upper", 0) == 0, "the read-only layer unmounts");
}

int as_user() {
    if (syscall(SYS_setuid, USER) != 0) return 100;
    if (!fails(mount_null("/nl_upper", "/nl_lower"), EPERM)) return 1;
    null_args bad{reinterpret_cast<const char*>(0xc0100000)};
    if (!fails(syscall(SYS_mount, "null", "/nl_upper", 0, &bad), EPERM)) return 2;
    return 0;
}

}  // namespace

extern "C" int main() {
    layer();
    read_only();
    null_args bad{reinterpret_cast<const char*>(0xc0100000)};
    ut_check(fails(syscall(SYS_mount, "null", "/nl_upper", 0, &bad), EFAULT_), "a target at a kernel address: EFAULT");
    ut_check(fails(syscall(SYS_mount, "null", "/nl_upper", 0, reinterpret_cast<void*>(0xc0100000)), EFAULT_),
             "the argument at a kernel address: EFAULT");
    int s = uproc::reap(uproc::spawn(as_user));
    ut_check(exited(s) && exit_value(s) == 0, "uid 1000 cannot mount a layer");
    ut_done();
}
