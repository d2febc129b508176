// Opening files by name: device nodes under /dev (the console, the descriptor devices, a
// disk), the open call's errors, and failed opens that leave no open-file record behind.
#include "utest.h"

namespace {

enum : int { ENOENT = 2, EBADF = 9, EFAULT = 14, EEXIST = 17, EINVAL = 22, ETXTBSY = 26, EAGAIN = 35, EOPNOTSUPP = 45 };
constexpr char SELF[] = "/bin/open_test";
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_NONBLOCK = 4, O_SHLOCK = 0x10, O_EXLOCK = 0x20;
constexpr int O_CREAT = 0x200, O_EXCL = 0x800;
enum : int { F_GETFL = 3 };
constexpr uint16_t S_IFMT = 0170000, S_IFCHR = 0020000;

struct stat_rec {
    uint32_t dev, ino;
    uint16_t mode, nlink;
    uint32_t uid, gid, rdev;
    uint8_t rest[72];
};
static_assert(sizeof(stat_rec) == 96);

bool fails(int r, int error) { return r == -1 && errno == error; }

int open(const char* path, int flags, int mode = 0) { return syscall(SYS_open, path, flags, mode); }

// kern.openfiles: open-file records in the whole system.
int open_files() {
    int mib[8] = {0, 3};
    size_t len = sizeof mib;
    const char name[] = "kern.openfiles";
    if (__sysctl(mib, 2, mib, &len, name, sizeof name - 1) != 0) return -1;
    int value = -1;
    size_t vlen = sizeof value;
    return __sysctl(mib, static_cast<unsigned>(len / sizeof(int)), &value, &vlen, nullptr, 0) == 0 ? value : -1;
}

void console() {
    int fd = open("/dev/console", O_RDWR);
    ut_check(fd >= 0, "/dev/console opens for reading and writing");
    stat_rec st{};
    ut_check(syscall(SYS_fstat, fd, &st) == 0 && (st.mode & S_IFMT) == S_IFCHR && (st.mode & 07777) == 0700 &&
                 st.uid == 0 && st.rdev == 0,
             "it is character device (0, 0), root's, mode 0700");
    ut_check(fcntl(fd, F_GETFL) == O_RDWR, "the open file keeps the open mode");
    const char line[] = "open_test: a line written to /dev/console\n";
    ut_check(syscall(SYS_write, fd, line, sizeof line - 1) == sizeof line - 1, "a write to it takes the whole line");
    char path[16] = "/dev/fd/";
    utoa(static_cast<unsigned>(fd), path + 8);
    int again = open(path, O_RDONLY);
    stat_rec st2{};
    ut_check(again >= 0 && again != fd && syscall(SYS_fstat, again, &st2) == 0 && st2.rdev == st.rdev &&
                 fcntl(again, F_GETFL) == O_RDWR,
             "/dev/fd/N opens the same file as descriptor N");
    ut_check(close(again) == 0 && close(fd) == 0, "both close");
    ut_check(fails(open("/dev/fd/19", O_RDONLY), EBADF), "/dev/fd/N of a closed descriptor: EBADF");
    ut_check(open("/dev/ttyd0", O_WRONLY) >= 0, "the console port's own terminal opens too");
}

// The malloc disk's raw device, opened (its first open builds the slice table), read and
// closed, round after round: init's leak check after the program sees what the opens kept.
void disk() {
    static uint8_t sector[512];
    bool ok = true;
    for (int round = 0; round < 3 && ok; round++) {
        int fd = open("/dev/rmd1", O_RDONLY);
        ok = fd >= 0 && syscall(SYS_read, fd, sector, sizeof sector) == sizeof sector;
        ok = close(fd) == 0 && ok;
    }
    ut_check(ok, "/dev/rmd1 opens, reads a sector and closes, three times");
}

void regular() {
    int fd = open(SELF, O_RDONLY);
    char magic[4] = {};
    ut_check(fd >= 0 && syscall(SYS_read, fd, magic, 4) == 4 && magic[0] == 0x7f && magic[1] == 'E',
             "a preloaded program opens and reads from its start");
    ut_check(close(fd) == 0, "and closes");
    ut_check(fails(open(SELF, O_WRONLY), ETXTBSY), "a running program does not open for writing: ETXTBSY");
}

void locks() {
    int a = open(SELF, O_RDONLY | O_SHLOCK), b = open(SELF, O_RDONLY | O_SHLOCK);
    ut_check(a >= 0 && b >= 0, "two opens share a whole-file read lock");
    ut_check(fails(open(SELF, O_RDONLY | O_EXLOCK | O_NONBLOCK), EAGAIN), "a write lock waits for them: EAGAIN");
    close(a);
    close(b);
    int c = open(SELF, O_RDONLY | O_EXLOCK | O_NONBLOCK);
    ut_check(c >= 0 && close(c) == 0, "the last close of each released its lock");
}

void errors() {
    struct Case {
        const char* path;
        int flags;
        int error;
        const char* what;
    };
    static const Case cases[] = {
        {"/dev/console", 3, EINVAL, "both access bits: EINVAL"},
        {"/dev/nothing", O_RDONLY, ENOENT, "a missing name: ENOENT"},
        {"", O_RDONLY, ENOENT, "an empty path: ENOENT"},
        {"/dev/nothing", O_WRONLY | O_CREAT, EOPNOTSUPP, "the device file system makes no files: EOPNOTSUPP"},
        {"/dev/console", O_RDWR | O_CREAT | O_EXCL, EEXIST, "an exclusive create of an existing name: EEXIST"},
        {reinterpret_cast<const char*>(0xc0000000), O_RDONLY, EFAULT, "a kernel-space path: EFAULT"},
    };
    int before = open_files();
    for (const Case& c : cases) ut_check(fails(open(c.path, c.flags), c.error), c.what);
    locks();
    bool reused = true;
    for (int i = 0; i < 200 && reused; i++) {
        int fd = open("/dev/console", O_WRONLY);
        reused = fd >= 0 && close(fd) == 0;
    }
    ut_check(reused && before > 0 && open_files() == before, "failed opens, locks and 200 open-close cycles leak no file");
}

}  // namespace

extern "C" int main() {
    console();
    disk();
    regular();
    errors();
    ut_done();
}
