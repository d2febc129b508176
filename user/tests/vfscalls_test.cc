// The open, name-space, attribute and mount calls on the root's tree and on the device file
// system: open flags, links, renames, directories, modes, owners, times and sizes as root,
// then as uid 1000 the permission checks, the sticky /tmp and the superuser's calls refused;
// getcwd after chdir and through "..", and hostile paths (kernel and unmapped addresses, a
// path running off the end of the data, over-long names, loops of links) throughout.
#include "rk_io.h"
#include "utest.h"

extern "C" char _end[];  // the end of the program's data

namespace {

enum : int {
    EPERM = 1, ENOENT = 2, EACCES = 13, EBUSY = 16, EEXIST = 17, ENODEV = 19, ENOTDIR = 20, EISDIR = 21,
    ENOMEM = 12, EXDEV = 18, ETXTBSY = 26, EOPNOTSUPP = 45, EMLINK = 31, ELOOP = 62, ENAMETOOLONG = 63, ENOTEMPTY = 66, EFTYPE = 79,
};
enum : int { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_APPEND = 0x8, O_NOFOLLOW = 0x100, O_CREAT = 0x200,
             O_TRUNC = 0x400, O_EXCL = 0x800 };
constexpr uint32_t S_IFMT = 0170000, S_IFREG = 0100000, S_IFLNK = 0120000;
constexpr int USER = 1000;
constexpr uint32_t PAGE = 4096;
const char* const KERNEL = reinterpret_cast<const char*>(0xc0100000);
const char* const UNMAPPED = reinterpret_cast<const char*>(16);

int open(const char* path, int flags, int mode = 0) { return syscall(SYS_open, path, flags, mode); }
int stat(const char* path, k_stat* sb) { return syscall(SYS_stat, path, sb); }
int lstat(const char* path, k_stat* sb) { return syscall(SYS_lstat, path, sb); }
int mkdir(const char* path, int mode) { return syscall(SYS_mkdir, path, mode); }
bool ok(int r) { return r == 0; }

k_stat st(const char* path) {
    k_stat sb{};
    if (stat(path, &sb) != 0) sb.mode = 0;
    return sb;
}

bool streq(const char* a, const char* b) { return strcmp(a, b) == 0; }

bool same(const char* a, const char* b, int n) {
    for (int i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

// The bytes of a file, read from its start.
bool contents(const char* path, const char* want) {
    int fd = open(path, O_RDONLY);
    char buf[64] = {};
    int n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    close(fd);
    return n == int(strlen(want)) && same(buf, want, n);
}

bool cwd_is(const char* want) {
    char buf[256];
    memset(buf, 'x', sizeof buf);
    return syscall(SYS___getcwd, buf, sizeof buf) == 0 && streq(buf, want);
}

void open_flags() {
    ut_check(ok(mkdir("/tmp/vt", 0755)) && fails(mkdir("/tmp/vt", 0755), EEXIST), "mkdir, then EEXIST");
    int fd = open("/tmp/vt/f", O_RDWR | O_CREAT | O_EXCL, 0644);
    ut_check(fd >= 0 && fails(open("/tmp/vt/f", O_RDWR | O_CREAT | O_EXCL, 0644), EEXIST),
             "O_CREAT|O_EXCL creates once, then EEXIST");
    ut_check(write(fd, "hello", 5) == 5 && st("/tmp/vt/f").size == 5, "a created file takes what is written");
    ut_check((st("/tmp/vt/f").mode & 07777) == 0644 && (st("/tmp/vt/f").mode & S_IFMT) == S_IFREG,
             "with the mode asked for, a regular file");
    close(fd);
    fd = open("/tmp/vt/f", O_RDWR | O_TRUNC);
    ut_check(fd >= 0 && st("/tmp/vt/f").size == 0, "O_TRUNC empties it");
    ut_check(write(fd, "abc", 3) == 3, "written again");
    close(fd);
    fd = open("/tmp/vt/f", O_WRONLY | O_APPEND);
    ut_check(fd >= 0 && __syscall(SYS_lseek, fd, 0, 0LL, 0) == 0 && write(fd, "de", 2) == 2,
             "O_APPEND after a seek to the start");
    close(fd);
    ut_check(contents("/tmp/vt/f", "abcde"), "appends at the end whatever the offset");
    ut_check(ok(syscall(SYS_symlink, "f", "/tmp/vt/l")), "symlink");
    ut_check(fails(open("/tmp/vt/l", O_RDONLY | O_NOFOLLOW), EMLINK), "O_NOFOLLOW of a link: EMLINK");
    ut_check(contents("/tmp/vt/l", "abcde"), "a plain open follows it");
    ut_check(fails(open("/tmp/vt/nodir/x", O_RDWR | O_CREAT, 0644), ENOENT), "create below a missing directory: ENOENT");
    ut_check(fails(open("/tmp/vt/f/x", O_RDWR | O_CREAT, 0644), ENOTDIR), "create below a file: ENOTDIR");
    ut_check(fails(open("/tmp/vt", O_WRONLY), EISDIR), "a directory for writing: EISDIR");
}

void links() {
    k_stat f = st("/tmp/vt/f"), l{};
    ut_check(lstat("/tmp/vt/l", &l) == 0 && (l.mode & S_IFMT) == S_IFLNK && st("/tmp/vt/l").ino == f.ino,
             "lstat sees the link, stat its file");
    char buf[16] = {};
    ut_check(syscall(SYS_readlink, "/tmp/vt/l", buf, sizeof buf) == 1 && buf[0] == 'f', "readlink gives the text");
    ut_check(syscall(SYS_readlink, "/tmp/vt/l", buf, 0) == 0, "readlink into no room reads nothing");
    ut_check(fails(syscall(SYS_readlink, "/tmp/vt/f", buf, sizeof buf), EINVAL_), "readlink of a file: EINVAL");
    ut_check(fails(syscall(SYS_readlink, "/tmp/vt/l", buf, -1), EINVAL_), "readlink with a negative size: EINVAL");
    ut_check(ok(syscall(SYS_link, "/tmp/vt/f", "/tmp/vt/h")), "link");
    ut_check(st("/tmp/vt/h").ino == f.ino && st("/tmp/vt/f").nlink == 2, "one file, two links");
    ut_check(fails(syscall(SYS_link, "/tmp/vt/f", "/tmp/vt/h"), EEXIST), "link onto a name: EEXIST");
    ut_check(fails(syscall(SYS_link, "/tmp/vt", "/tmp/vt/dirlink"), EPERM), "link to a directory: EPERM");
    ut_check(fails(syscall(SYS_link, "/dev/null", "/tmp/vt/null"), EXDEV), "link to another file system's file: EXDEV");
    int fd = open("/tmp/vt/f", O_RDONLY);
    ut_check(ok(syscall(SYS_unlink, "/tmp/vt/f")) && st("/tmp/vt/h").nlink == 1 && contents("/tmp/vt/h", "abcde"),
             "unlink of the first name leaves the second");
    char b5[8] = {};
    ut_check(fd >= 0 && read(fd, b5, 5) == 5 && b5[0] == 'a', "and an open descriptor reads on");
    close(fd);
    ut_check(fails(stat("/tmp/vt/l", &l), ENOENT), "a dangling link: ENOENT");
    ut_check(ok(syscall(SYS_rename, "/tmp/vt/h", "/tmp/vt/g")) && fails(stat("/tmp/vt/h", &l), ENOENT) &&
                 contents("/tmp/vt/g", "abcde"), "rename moves the name");
    ut_check(ok(syscall(SYS_rename, "/tmp/vt/g", "/tmp/vt/g")) && contents("/tmp/vt/g", "abcde"), "renamed onto itself: nothing");
    ut_check(ok(mkdir("/tmp/vt/d", 0755)) && ok(mkdir("/tmp/vt/d/e", 0755)) && st("/tmp/vt/d").nlink == 3,
             "a directory counts its subdirectories' links");
    ut_check(fails(syscall(SYS_rename, "/tmp/vt/d", "/tmp/vt/d/e/x"), EINVAL_), "a directory into itself: EINVAL");
    ut_check(fails(syscall(SYS_rename, "/tmp/vt/g", "/tmp/vt/d"), EISDIR), "a file onto a directory: EISDIR");
    ut_check(fails(syscall(SYS_rename, "/tmp/vt/d", "/tmp/vt/g"), ENOTDIR), "a directory onto a file: ENOTDIR");
    ut_check(fails(syscall(SYS_rmdir, "/tmp/vt/d"), ENOTEMPTY), "rmdir of a full directory: ENOTEMPTY");
    ut_check(fails(syscall(SYS_rmdir, "/tmp/vt/d/."), EINVAL_), "rmdir of \".\": EINVAL");
    ut_check(fails(syscall(SYS_rmdir, "/tmp/vt/g"), ENOTDIR), "rmdir of a file: ENOTDIR");
    ut_check(fails(syscall(SYS_unlink, "/tmp/vt/d"), EPERM), "unlink of a directory: EPERM");
    ut_check(ok(syscall(SYS_chflags, "/tmp/vt/g", 0x20000)) && fails(syscall(SYS_unlink, "/tmp/vt/g"), EPERM) &&
                 ok(syscall(SYS_chflags, "/tmp/vt/g", 0)),
             "unlink of an immutable file: EPERM");
    ut_check(ok(syscall(SYS_symlink, "loop2", "/tmp/vt/loop1")) && ok(syscall(SYS_symlink, "loop1", "/tmp/vt/loop2")),
             "two links naming each other");
    ut_check(fails(stat("/tmp/vt/loop1", &l), ELOOP) && fails(open("/tmp/vt/loop2/x", O_RDWR | O_CREAT, 0644), ELOOP),
             "a loop of links: ELOOP");
    ut_check(ok(syscall(SYS_rename, "/tmp/vt/d/e", "/tmp/vt/e")) && ok(syscall(SYS_rmdir, "/tmp/vt/e")) &&
                 st("/tmp/vt/d").nlink == 2, "a directory moved out and removed");
    ut_check(fails(syscall(SYS_mknod, "/tmp/vt/fifo", 0010644, 0), EINVAL_), "mknod of a FIFO: EINVAL (mkfifo makes them)");
}

void attributes() {
    const char* g = "/tmp/vt/g";
    ut_check(ok(syscall(SYS_chmod, g, 0600)) && (st(g).mode & 07777) == 0600, "chmod");
    ut_check(ok(syscall(SYS_chown, g, USER, 5)) && st(g).uid == USER && st(g).gid == 5, "chown");
    ut_check(ok(syscall(SYS_chown, g, -1, 7)) && st(g).uid == USER && st(g).gid == 7, "chown with uid -1: only the group");
    ut_check(ok(syscall(SYS_chown, g, 0, 0)), "and back");
    int32_t tv[4] = {1000, 500000, 2000, 0};
    k_stat s = {};
    ut_check(ok(syscall(SYS_utimes, g, tv)) && stat(g, &s) == 0 && s.atime[0] == 1000 && s.atime[1] == 500000000 &&
                 s.mtime[0] == 2000, "utimes: microseconds become nanoseconds");
    ut_check(ok(syscall(SYS_utimes, g, nullptr)) && st(g).mtime[0] != 2000, "utimes without times: now");
    ut_check(ok(syscall(SYS_truncate, g, 0, 2LL)) && contents(g, "ab"), "truncate shortens");
    ut_check(fails(syscall(SYS_truncate, g, 0, -1LL), EINVAL_), "truncate to -1: EINVAL");
    ut_check(fails(syscall(SYS_truncate, "/tmp/vt", 0, 0LL), EISDIR), "truncate of a directory: EISDIR");
    int rd = open(g, O_RDONLY), rw = open(g, O_RDWR);
    ut_check(fails(syscall(SYS_ftruncate, rd, 0, 0LL), EINVAL_), "ftruncate of a read-only descriptor: EINVAL");
    ut_check(ok(syscall(SYS_ftruncate, rw, 0, 6LL)) && st(g).size == 6, "ftruncate lengthens");
    char buf[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    ut_check(read(rd, buf, 8) == 6 && buf[2] == 0 && buf[5] == 0, "with zeros");
    ut_check(ok(syscall(SYS_oftruncate, rw, 1)) && st(g).size == 1, "the 32-bit form too");
    ut_check(ok(syscall(SYS_fsync, rw)) && fails(syscall(SYS_fsync, -1), EBADF_), "fsync, and EBADF");
    ut_check(ok(syscall(SYS_fchmod, rw, 0640)) && (st(g).mode & 07777) == 0640, "fchmod");
    ut_check(ok(syscall(SYS_futimes, rw, tv)) && st(g).mtime[0] == 2000, "futimes");
    close(rd);
    close(rw);
    ut_check(ok(syscall(SYS_access, g, 0)) && ok(syscall(SYS_access, g, 6)) && fails(syscall(SYS_access, "/tmp/vt/none", 0), ENOENT),
             "access: existence and read-write for root");
    const char* const argv[] = {g, nullptr};
    int w = ok(syscall(SYS_chmod, g, 0755)) ? open(g, O_WRONLY) : -1;
    ut_check(w >= 0 && fails(syscall(SYS_execve, g, argv, argv + 1), ETXTBSY), "execve of a file open for writing: ETXTBSY");
    close(w);
    ut_check(syscall(SYS_pathconf, g, 1) > 0, "pathconf: the link maximum");
}

void getcwd_and_hostile() {
    ut_check(ok(syscall(SYS_chdir, "/tmp/vt/d")) && cwd_is("/tmp/vt/d"), "getcwd after chdir");
    ut_check(ok(syscall(SYS_chdir, "..")) && cwd_is("/tmp/vt"), "getcwd after chdir \"..\"");
    ut_check(ok(syscall(SYS_chdir, "d/../../vt/./d")) && cwd_is("/tmp/vt/d"), "getcwd after a path through \"..\"");
    ut_check(ok(syscall(SYS_chdir, "..")) && ok(mkdir("x", 0755)) && (st("/tmp/vt/x").mode & S_IFMT) == 0040000 &&
                 ok(syscall(SYS_rename, "x", "y")), "mkdir and rename by relative names in the current directory");
    ut_check(cwd_is("/tmp/vt"), "getcwd after them");
    ut_check(ok(syscall(SYS_rmdir, "y")) && ok(syscall(SYS_rename, "g", "g2")), "rmdir and rename of a file");
    // A removed directory takes its parent's cached names along; getcwd, which reads the name
    // cache only, finds the current directory again once a lookup has named it.
    ut_check((st("/tmp/vt").mode & S_IFMT) == 0040000 && cwd_is("/tmp/vt"), "getcwd after them too");
    ut_check(ok(syscall(SYS_rename, "g2", "g")) && ok(syscall(SYS_rename, "d", "d2")) && ok(syscall(SYS_chdir, "d2")),
             "a directory renamed and entered");
    ut_check(cwd_is("/tmp/vt/d2"), "getcwd there");
    // getcwd reads the name cache only: the new name is there once a lookup has found it.
    ut_check(ok(syscall(SYS_rename, "/tmp/vt/d2", "/tmp/vt/d")) && (st("/tmp/vt/d").mode & S_IFMT) == 0040000 &&
                 cwd_is("/tmp/vt/d"),
             "getcwd follows a renamed current directory");
    char small[8];
    ut_check(fails(syscall(SYS___getcwd, small, 1), EINVAL_) && fails(syscall(SYS___getcwd, small, 5), ENOMEM),
             "getcwd: length 1 EINVAL, too small ENOMEM");
    ut_check(fails(syscall(SYS___getcwd, KERNEL, 64), EFAULT_) && fails(syscall(SYS___getcwd, UNMAPPED, 64), EFAULT_),
             "getcwd into kernel or unmapped memory: EFAULT");
    ut_check(ok(syscall(SYS_chdir, "/")) && cwd_is("/"), "getcwd at the root: \"/\"");
    char name[300];
    memset(name, 'n', sizeof name);
    memcpy(name, "/tmp/", 5);
    name[5 + 256] = 0;
    ut_check(fails(mkdir(name, 0755), ENAMETOOLONG), "a 256-byte name: ENAMETOOLONG");
    name[5 + 255] = 0;
    k_stat s;
    ut_check(fails(stat(name, &s), ENOENT), "a 255-byte name is a name");
    static char longpath[1100];
    for (int i = 0; i < 1099; i++) longpath[i] = i % 2 == 0 ? '/' : 'a';
    ut_check(fails(stat(longpath, &s), ENAMETOOLONG), "a 1099-byte path: ENAMETOOLONG");
    const char* const paths[] = {KERNEL, UNMAPPED};
    for (const char* p : paths) {
        ut_check(fails(stat(p, &s), EFAULT_) && fails(mkdir(p, 0755), EFAULT_) && fails(syscall(SYS_unlink, p), EFAULT_) &&
                     fails(syscall(SYS_rename, p, "/tmp/vt/x"), EFAULT_) && fails(syscall(SYS_rename, "/tmp/vt/g", p), EFAULT_) &&
                     fails(syscall(SYS_symlink, p, "/tmp/vt/x"), EFAULT_) && fails(syscall(SYS_link, "/tmp/vt/g", p), EFAULT_) &&
                     fails(syscall(SYS_chmod, p, 0), EFAULT_) && fails(syscall(SYS_access, p, 0), EFAULT_),
                 "a path in kernel or unmapped memory: EFAULT everywhere");
        ut_check(fails(stat("/tmp/vt/g", reinterpret_cast<k_stat*>(const_cast<char*>(p))), EFAULT_) &&
                     fails(syscall(SYS_readlink, "/tmp/vt/loop1", p, 16), EFAULT_) &&
                     fails(syscall(SYS_utimes, "/tmp/vt/g", p), EFAULT_) &&
                     fails(syscall(SYS_statfs, "/", p), EFAULT_),
                 "a record or buffer in kernel or unmapped memory: EFAULT");
    }
    // A path whose bytes run to the end of the data and on into the unmapped page after it.
    char* end = reinterpret_cast<char*>((reinterpret_cast<uint32_t>(_end) + PAGE - 1) & ~(PAGE - 1));
    memset(end - 8, 'z', 8);
    ut_check(fails(stat(end - 8, &s), EFAULT_) && fails(mkdir(end - 8, 0755), EFAULT_), "a path straddling into unmapped memory: EFAULT");
    memcpy(end - 5, "/tmp", 5);
    ut_check(ok(stat(end - 5, &s)), "one that ends just in time is read");
    // An attribute name is a string: one ending just before the unmapped page is read whole.
    k_iovec iov = {end - 64, 16};
    memcpy(end - 3, "ab", 3);
    ut_check(fails(syscall(SYS_extattr_get_file, "/tmp/vt/g", end - 3, &iov, 1), EOPNOTSUPP),
             "an attribute name at the end of the data reaches the file system (no attributes: EOPNOTSUPP)");
    ut_check(fails(syscall(SYS_extattr_get_file, "/tmp/vt/g", KERNEL, &iov, 1), EFAULT_) &&
                 fails(syscall(SYS_extattr_set_file, "/tmp/vt/g", "ab", &iov, 1025), EINVAL_) &&
                 fails(syscall(SYS_extattr_set_file, "/tmp/vt/g", "ab", KERNEL, 2), EFAULT_) &&
                 fails(syscall(SYS_extattr_delete_file, "/tmp/vt/g", UNMAPPED), EFAULT_),
             "extended attributes: kernel names and vectors EFAULT, 1025 vectors EINVAL");
}

void mounts() {
    k_statfs fs{};
    ut_check(ok(syscall(SYS_statfs, "/", &fs)) && streq(fs.fstypename, "ufs") && streq(fs.mntonname, "/") &&
                 (fs.fsid[0] | fs.fsid[1]) != 0,
             "statfs of the root: UFS on /, with its fsid for the superuser");
    ut_check(ok(syscall(SYS_statfs, "/dev/null", &fs)) && streq(fs.fstypename, "devfs") && streq(fs.mntonname, "/dev"),
             "/dev is the device file system's");
    int n = syscall(SYS_getfsstat, nullptr, 0, 0);
    ut_check(n >= 2, "getfsstat without an array counts the mounts");
    ut_check(syscall(SYS_getfsstat, &fs, sizeof fs, 0) == 1, "and fills no more records than fit");
    ut_check(fails(syscall(SYS_getfsstat, KERNEL, 512, 0), EFAULT_), "getfsstat into the kernel: EFAULT");
    ut_check(ok(mkdir("/tmp/vt/m", 0755)), "a mount point");
    ut_check(ok(syscall(SYS_mount, "devfs", "/tmp/vt/m", 0, nullptr)), "mount a second device file system");
    ut_check(syscall(SYS_getfsstat, nullptr, 0, 0) == n + 1, "one mount more");
    ut_check(ok(syscall(SYS_statfs, "/tmp/vt/m", &fs)) && streq(fs.fstypename, "devfs") && streq(fs.mntonname, "/tmp/vt/m") &&
                 (fs.flags & 0x10000000) != 0, "statfs of it: its name, and no access times");
    k_stat a{}, b{};
    ut_check(ok(stat("/tmp/vt/m/null", &a)) && ok(stat("/dev/null", &b)) && a.rdev == b.rdev, "it shows the same nodes");
    ut_check(fails(syscall(SYS_mount, "devfs", "/tmp/vt/g", 0, nullptr), ENOTDIR), "mounting on a file: ENOTDIR");
    ut_check(fails(syscall(SYS_mount, "nosuchfs", "/tmp/vt/d", 0, nullptr), ENODEV), "an unknown type: ENODEV");
    ut_check(fails(syscall(SYS_mount, KERNEL, "/tmp/vt/d", 0, nullptr), EFAULT_), "a type name in the kernel: EFAULT");
    constexpr int MNT_UPDATE = 0x10000;
    ut_check(ok(syscall(SYS_mount, "devfs", "/tmp/vt/m", MNT_UPDATE, nullptr)) && ok(syscall(SYS_statfs, "/tmp/vt/m", &fs)) &&
                 (fs.flags & 0x10000000) != 0 && (fs.flags & MNT_UPDATE) == 0, "an update keeps no request flag");
    ut_check(fails(syscall(SYS_mount, "devfs", "/tmp/vt/d", MNT_UPDATE, nullptr), EINVAL_), "an update of no mount's root: EINVAL");
    ut_check(fails(syscall(SYS_unmount, "/tmp/vt", 0), EINVAL_), "unmount of a directory no mount's root: EINVAL");
    ut_check(fails(syscall(SYS_unmount, "/", 0), EINVAL_), "unmount of the root: EINVAL");
    int fd = open("/tmp/vt/m/null", O_RDONLY);
    ut_check(fails(syscall(SYS_unmount, "/tmp/vt/m", 0), EBUSY), "unmount of a mount in use: EBUSY");
    close(fd);
    ut_check(ok(syscall(SYS_unmount, "/tmp/vt/m", 0)) && syscall(SYS_getfsstat, nullptr, 0, 0) == n, "unmount");
    ut_check(fails(stat("/tmp/vt/m/null", &a), ENOENT), "and the directory is itself again");
}

// Made by root for the uid 1000 part: a file in the sticky /tmp, one only root reads.
void root_files() {
    int fd = open("/tmp/vt_root", O_RDWR | O_CREAT, 0666);
    ut_check(fd >= 0 && ok(syscall(SYS_fchmod, fd, 0666)), "a root file anyone may write, in /tmp");
    close(fd);
    fd = open("/tmp/vt/secret", O_RDWR | O_CREAT, 0600);
    close(fd);
    ut_check(ok(syscall(SYS_chmod, "/tmp/vt", 0777)), "a directory anyone may change");
}

void as_user() {
    ut_check(ok(syscall(SYS_setuid, USER)), "uid 1000 from here on");
    ut_check(fails(mkdir("/vt_user", 0755), EACCES) && fails(open("/vt_user", O_RDWR | O_CREAT, 0644), EACCES),
             "no names in the root's directory: EACCES");
    ut_check(fails(syscall(SYS_unlink, "/tmp/vt_root"), EPERM) && fails(syscall(SYS_rename, "/tmp/vt_root", "/tmp/vt_mine"), EPERM),
             "sticky /tmp: another's file is neither removed nor renamed");
    int fd = open("/tmp/vt_mine", O_RDWR | O_CREAT | O_EXCL, 0644);
    ut_check(fd >= 0 && ok(syscall(SYS_rename, "/tmp/vt_mine", "/tmp/vt_mine2")) && ok(syscall(SYS_unlink, "/tmp/vt_mine2")),
             "but one's own is");
    ut_check(ok(syscall(SYS_fchown, fd, -1, -1)) && fails(syscall(SYS_fchown, fd, 0, -1), EPERM) &&
                 fails(syscall(SYS_fchown, fd, -1, 5), EPERM), "an owner gives its file to no other user or group");
    ut_check(fails(syscall(SYS_fchmod, fd, 01644), EFTYPE), "the sticky bit on a file: EFTYPE");
    ut_check(ok(syscall(SYS_fchflags, fd, 0x1)) && fails(syscall(SYS_fchflags, fd, 0x20000), EPERM),
             "a user flag is the owner's, a system flag the superuser's");
    close(fd);
    const char* r = "/tmp/vt_root";
    ut_check(fails(syscall(SYS_chmod, r, 0777), EPERM) && fails(syscall(SYS_chown, r, USER, -1), EPERM),
             "another's file: chmod and chown EPERM");
    int32_t tv[4] = {1, 0, 2, 0};
    ut_check(ok(syscall(SYS_utimes, r, nullptr)) && fails(syscall(SYS_utimes, r, tv), EPERM),
             "a writer may set its times to now, only the owner to others");
    ut_check(fails(open("/tmp/vt/secret", O_RDONLY), EACCES) && fails(open("/tmp/vt/secret", O_WRONLY | O_TRUNC), EACCES),
             "a file only root reads: EACCES, O_TRUNC included");
    ut_check(fails(syscall(SYS_truncate, "/tmp/vt/secret", 0, 0LL), EACCES), "truncate checks write access");
    ut_check(fails(syscall(SYS_access, "/tmp/vt/secret", 4), EACCES) && ok(syscall(SYS_access, r, 6)),
             "access by the caller's real identity");
    ut_check(ok(syscall(SYS_unlink, "/tmp/vt/secret")), "a directory anyone may change: root's file goes");
    ut_check(fails(syscall(SYS_mknod, "/tmp/vt/dev", 0020600, 0), EPERM), "mknod: EPERM");
    ut_check(fails(syscall(SYS_mount, "devfs", "/tmp/vt/d", 0, nullptr), EPERM), "mount: EPERM");
    ut_check(fails(syscall(SYS_unmount, "/dev", 0), EPERM), "unmount of another's mount: EPERM");
    char fh[28];
    ut_check(fails(syscall(SYS_getfh, "/tmp", fh), EPERM) && fails(syscall(SYS_fhopen, fh, O_RDONLY), EPERM) &&
                 fails(syscall(SYS_fhstat, fh, nullptr), EPERM), "file handles are the superuser's");
    k_statfs fs{};
    ut_check(ok(syscall(SYS_statfs, "/", &fs)) && fs.fsid[0] == 0 && fs.fsid[1] == 0, "statfs hides the fsid");
    ut_check(ok(syscall(SYS_chdir, "/tmp")) && cwd_is("/tmp"), "getcwd as a user");
}

}  // namespace

extern "C" int main(int, char**) {
    open_flags();
    links();
    attributes();
    getcwd_and_hostile();
    mounts();
    root_files();
    as_user();
    ut_done();
}
