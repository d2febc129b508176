// The current-directory, root, position and directory-reading calls as a careless or hostile
// program at uid 1000 uses them: bad paths, descriptors and buffers are errors, reads of a
// directory give whole entries, and nothing lets an ordinary user change its root.
#include "utest.h"

namespace {

enum : int { EPERM = 1, ENOENT = 2, EBADF = 9, EFAULT = 14, ENOTDIR = 20, EINVAL = 22 };
constexpr int O_RDONLY = 0;
const char* const KERNEL = reinterpret_cast<const char*>(0xc0100000);
const char* const UNMAPPED = reinterpret_cast<const char*>(16);

int open(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }
bool fails(int r, int error) { return r == -1 && errno == error; }

char buf[8192];

// Entries of a getdirentries-format buffer: each record is {u32 fileno, u16 reclen, u8 type,
// u8 namlen, name}; false when a record runs past the bytes given or is malformed.
bool whole_entries(const char* b, int n, int* count) {
    *count = 0;
    for (int off = 0; off < n;) {
        unsigned reclen = uint8_t(b[off + 4]) | unsigned(uint8_t(b[off + 5])) << 8;
        if (reclen < 8 || reclen % 4 != 0 || off + int(reclen) > n) return false;
        if (uint8_t(b[off + 7]) + 8u > reclen) return false;
        off += int(reclen);
        ++*count;
    }
    return true;
}

// The name of the first record of a getdirentries buffer into name; its record length.
unsigned first_name(const char* b, char* name) {
    unsigned reclen = uint8_t(b[4]) | unsigned(uint8_t(b[5])) << 8, namlen = uint8_t(b[7]);
    for (unsigned i = 0; i < namlen && i < 63; i++) name[i] = b[8 + i];
    name[namlen < 63 ? namlen : 63] = '\0';
    return reclen;
}

long long tell(int fd) { return __syscall(SYS_lseek, fd, 0, 0LL, 1); }

// The device file system's root read a few records at a time, then again from every position
// met on the way: each read from there starts with the record first seen there. The old call
// with a huge count reads what there is (its buffer is bounded, not sized by the caller).
void devfs_resumed() {
    constexpr int MAX_STOPS = 128;
    static long long at[MAX_STOPS];
    static char first[MAX_STOPS][64];
    int dev = open("/dev", O_RDONLY);
    ut_check(dev >= 0, "/dev opens");
    int stops = 0, base = 0;
    for (; stops < MAX_STOPS; stops++) {
        at[stops] = tell(dev);
        int n = syscall(SYS_getdirentries, dev, buf, 24, &base);
        if (n <= 0) break;
        first_name(buf, first[stops]);
    }
    ut_check(stops > 3 && stops < MAX_STOPS, "/dev read a record or two at a time, to its end");
    bool same = true;
    for (int i = stops - 1; i >= 0 && same; i--) {
        (void)__syscall(SYS_lseek, dev, 0, at[i], 0);
        char name[64] = "";
        int n = syscall(SYS_getdirentries, dev, buf, sizeof buf, &base);
        if (n > 0) first_name(buf, name);
        same = n > 0 && base == at[i] && strcmp(name, first[i]) == 0;
    }
    ut_check(same, "a read resumed at every position met starts with the record seen there");
    (void)__syscall(SYS_lseek, dev, 0, 0LL, 0);
    int n = syscall(SYS_ogetdirentries, dev, buf, 0x7fffffff, &base);
    int count = 0;
    ut_check(n > 0 && n <= int(sizeof buf) && whole_entries(buf, n, &count) && count >= stops,
             "the old getdirentries with a count of 2 GB: the whole directory, no more");
    close(dev);
}

}  // namespace

extern "C" int main(int, char**) {
    ut_check(syscall(SYS_setuid, 1000) == 0, "uid 1000 from here on");
    ut_check(syscall(SYS_chroot, "/tmp") == -1 && errno == EPERM, "chroot: EPERM for an ordinary user");
    ut_check(syscall(SYS_chdir, "/tmp") == 0, "chdir to /tmp");
    ut_check(fails(syscall(SYS_chdir, UNMAPPED), EFAULT), "chdir: unmapped path EFAULT");
    ut_check(fails(syscall(SYS_chdir, KERNEL), EFAULT), "chdir: kernel address EFAULT");
    ut_check(fails(syscall(SYS_chdir, "/no/such/dir"), ENOENT), "chdir: missing ENOENT");
    ut_check(fails(syscall(SYS_chdir, "/sbin/init/x"), ENOTDIR), "chdir through a file: ENOTDIR");
    ut_check(fails(syscall(SYS_fchdir, -1), EBADF) && fails(syscall(SYS_fchdir, 9999), EBADF), "fchdir: bad descriptors EBADF");
    int dir = open("/", O_RDONLY);
    ut_check(dir >= 0, "the root directory opens");
    ut_check(syscall(SYS_fchdir, dir) == 0, "fchdir to it");
    int base = 0;
    int n = syscall(SYS_getdirentries, dir, buf, sizeof buf, &base);
    int count = 0;
    ut_check(n > 0 && whole_entries(buf, n, &count) && count >= 3, "getdirentries: whole entries of / (., .., tmp...)");
    ut_check(syscall(SYS_getdirentries, dir, buf, sizeof buf, &base) == 0, "and then the end");
    int file = open("/sbin/init", O_RDONLY);
    ut_check(file >= 0 && fails(syscall(SYS_fchdir, file), ENOTDIR), "fchdir to a file: ENOTDIR");
    ut_check(fails(syscall(SYS_getdirentries, file, buf, sizeof buf, &base), EINVAL), "getdirentries of a file: EINVAL");
    long long r = __syscall(SYS_lseek, dir, 0, 0LL, 0);
    ut_check(r == 0, "lseek back to the start");
    ut_check(fails(syscall(SYS_getdirentries, dir, UNMAPPED, 4096, &base), EFAULT), "getdirentries: unmapped buffer EFAULT");
    ut_check(fails(syscall(SYS_getdirentries, dir, KERNEL, 4096, &base), EFAULT), "getdirentries: kernel buffer EFAULT");
    (void)__syscall(SYS_lseek, dir, 0, 0LL, 0);
    ut_check(fails(syscall(SYS_getdirentries, dir, buf, sizeof buf, KERNEL), EFAULT), "getdirentries: kernel base pointer EFAULT");
    (void)__syscall(SYS_lseek, dir, 0, 0LL, 0);
    int r2 = syscall(SYS_getdirentries, dir, buf, 0x7fffffff, &base);
    ut_check(r2 == -1 || r2 <= int(sizeof buf), "getdirentries: a count beyond the buffer never writes past what exists");
    (void)__syscall(SYS_lseek, dir, 0, 0LL, 0);
    ut_check(fails(syscall(SYS_getdirentries, dir, buf, 3, &base), EINVAL) &&
                 fails(syscall(SYS_getdirentries, dir, buf, 511, &base), EINVAL),
             "getdirentries: a count short of one directory block: EINVAL");
    (void)__syscall(SYS_lseek, dir, 0, 0LL, 0);
    n = syscall(SYS_getdents, dir, buf, sizeof buf);
    ut_check(n > 0 && whole_entries(buf, n, &count), "getdents: whole entries");
    ut_check(fails(syscall(SYS_getdents, -1, buf, sizeof buf), EBADF), "getdents: bad descriptor EBADF");
    ut_check(__syscall(SYS_lseek, dir, 0, -5LL, 0) == -5, "lseek makes no check of the result's sign");
    ut_check(syscall(SYS_getdirentries, dir, buf, sizeof buf, &base) == -1, "but reading a directory from there is refused");
    ut_check(syscall(SYS_getdents, dir, buf, sizeof buf) == -1, "with getdents as well");
    ut_check(__syscall(SYS_lseek, dir, 0, 0LL, 99) == -1 && errno == EINVAL, "lseek: whence 99 EINVAL");
    int old = syscall(SYS_umask, 077);
    ut_check(syscall(SYS_umask, old) == 077, "umask returns the mask it replaces");
    close(file);
    close(dir);
    devfs_resumed();
    ut_done();
}
