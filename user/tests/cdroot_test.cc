// Run from a root on the ATAPI CD-ROM (tests/kernel/cd_root.py boots with -C and no root
// image, the ISO made by xorriso): the root is cd9660 from acd0, read-only, its programs
// carry Rock Ridge modes, and a data file reads back whole (its SHA-256 printed for the host).
#include "proc_calls.h"
#include "rk_io.h"
#include "sha256.h"
#include "utest.h"

namespace {


enum : int { ENOENT = 2, EACCES = 13, EROFS = 30 };
enum : int { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x200 };
constexpr uint32_t MNT_RDONLY = 0x1, S_IFMT = 0170000, S_IFREG = 0100000, S_IFDIR = 0040000;

int open(const char* path, int flags) { return syscall(SYS_open, path, flags, 0644); }

bool contains(const char* text, const char* part) {
    for (; *text != '\0'; text++) {
        const char* a = text;
        const char* b = part;
        while (*b != '\0' && *a == *b) {
            a++;
            b++;
        }
        if (*b == '\0') return true;
    }
    return false;
}

}  // namespace

extern "C" int main() {
    k_statfs fs{};
    ut_check(syscall(SYS_statfs, "/", &fs) == 0 && strcmp(fs.fstypename, "cd9660") == 0 && (fs.flags & MNT_RDONLY),
             "the root is cd9660, read-only");
    ut_check(contains(fs.mntfromname, "acd0"), "mounted from the ATAPI CD-ROM acd0");
    k_stat st{};
    ut_check(syscall(SYS_stat, "/bin/cdroot_test", &st) == 0 && (st.mode & S_IFMT) == S_IFREG &&
                 (st.mode & 0777) == 0555,
             "this program is a regular file of mode 0555 (Rock Ridge)");
    ut_check(syscall(SYS_stat, "/sbin", &st) == 0 && (st.mode & S_IFMT) == S_IFDIR, "/sbin is a directory");
    ut_check(fails(open("/tmp/new", O_RDWR | O_CREAT), EROFS), "nothing can be created on the root: EROFS");
    ut_check(fails(open("/data", O_WRONLY), EROFS), "nor a file opened to write");
    ut_check(fails(open("/nothing", O_RDONLY), ENOENT), "a missing name: ENOENT");
    int fd = open("/data", O_RDONLY);
    ut_check(fd >= 0, "/data opens");
    sha256 h;
    static uint8_t data[65536];
    uint32_t total = 0;
    for (int r; fd >= 0 && (r = read(fd, data, sizeof data)) > 0; total += static_cast<uint32_t>(r))
        h.update(data, static_cast<uint32_t>(r));
    if (fd >= 0) close(fd);
    char hex[65];
    h.final(hex);
    ut_print("data ");
    char num[12];
    utoa(total, num);
    ut_print(num);
    ut_print(" ");
    ut_print(hex);
    ut_print("\n");
    int s = uproc::reap(uproc::spawn([] {
        if (syscall(SYS_setuid, 1000) != 0) return 100;
        return fails(open("/dev/racd0c", O_RDONLY), EACCES) ? 0 : 1;
    }));
    ut_check(uproc::exited(s) && uproc::exit_value(s) == 0, "uid 1000 cannot open the CD-ROM's node: EACCES");
    ut_done();
}
