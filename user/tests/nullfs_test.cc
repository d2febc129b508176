// The null layer from user space: a directory of the root mounted a second time elsewhere;
// files read, written, created and removed through the layer are the lower tree's; the
// layer's statistics carry its own names; unmounting while a file is open is EBUSY; a layer
// over its own alias is EDEADLK; a read-only layer refuses creation; uid 1000 cannot mount.
// A mapping of an alias shows the lower file's own pages, and a program runs through a layer.
// A file made and written through the layer, then mapped, keeps its bytes through msync, and
// stores past its end through the mapping do not become data when it grows.
#include "past_end.h"
#include "proc_calls.h"
#include "rk_io.h"

namespace {

using uproc::exit_value, uproc::exited;

enum : int { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x200, O_TRUNC = 0x400 };
enum : int { EPERM = 1, ENOENT = 2, EDEADLK = 11, EBUSY = 16, EROFS = 30 };
enum : int { EACCES = 13, ETXTBSY = 26 };
enum : int { MNT_RDONLY = 1 };
enum : int { PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 0x1, MAP_PRIVATE = 0x2 };
constexpr uint32_t PAGE = 4096;
constexpr int USER = 1000;

struct null_args {
    const char* target;
};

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
    k_statfs sf{};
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

char* map(uint32_t len, int prot, int flags, int fd) {
    int r = syscall(SYS_mmap, 0, len, prot, flags, fd, 0, 0, 0);
    return r == -1 ? nullptr : reinterpret_cast<char*>(r);
}

char byte_at(int fd, long long off) {
    char c = 0;
    return pread(fd, &c, 1, off) == 1 ? c : 0;
}

// One set of pages for a file and its alias: whatever is written through either name, by
// write or through either mapping, every view sees at once, without msync.
void mapped() {
    static char page[2 * PAGE];
    for (uint32_t i = 0; i < sizeof page; i++) page[i] = static_cast<char>('a' + i % 26);
    int lo = open_path("/nl_lower/m", O_RDWR | O_CREAT | O_TRUNC);
    ut_check(lo >= 0 && write(lo, page, sizeof page) == static_cast<int>(sizeof page), "a two-page lower file");
    ut_check(mount_null("/nl_upper", "/nl_lower") == 0, "the layer mounts again");
    int up = open_path("/nl_upper/m", O_RDWR);
    char* a = map(2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, up);
    char* l = map(2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, lo);
    ut_check(a != nullptr && l != nullptr && a[0] == 'a' && a[PAGE + 1] == page[PAGE + 1],
             "a shared mapping of the alias reads the lower file");
    if (a == nullptr || l == nullptr) return;
    ut_check(pwrite(lo, "L", 1, 10) == 1 && a[10] == 'L', "a write to the lower file shows in the alias's mapping");
    a[PAGE + 20] = 'A';
    ut_check(byte_at(lo, PAGE + 20) == 'A' && l[PAGE + 20] == 'A',
             "a store through the alias's mapping shows in the lower file and its mapping");
    l[30] = 'M';
    ut_check(a[30] == 'M' && byte_at(up, 30) == 'M', "and a store through the lower mapping in the alias's");
    ut_check(pwrite(up, "U", 1, PAGE + 40) == 1 && l[PAGE + 40] == 'U' && a[PAGE + 40] == 'U',
             "a write through the alias shows in both mappings");
    char* priv = map(PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, up);
    if (priv != nullptr) priv[50] = 'P';
    ut_check(priv != nullptr && priv[10] == 'L' && byte_at(lo, 50) == page[50] && a[50] == page[50],
             "a private mapping of the alias starts from the lower pages and keeps its stores");
    int s = uproc::reap(uproc::spawn([] {
        if (syscall(SYS_setuid, USER) != 0) return 100;
        int fd = open_path("/nl_upper/m", O_RDONLY);
        if (fd < 0) return 1;
        if (!fails(syscall(SYS_mmap, 0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0, 0, 0), EACCES)) return 2;
        char* p = map(PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd);
        if (p == nullptr) return 3;
        p[70] = 'u';
        return byte_at(fd, 70) == 'a' + 70 % 26 ? 0 : 4;
    }));
    ut_check(exited(s) && exit_value(s) == 0 && a[70] == 'a' + 70 % 26,
             "uid 1000, reading root's file through the layer: shared writable EACCES, a private store its own");
    (void)syscall(SYS_mkdir, "/nl_top", 0755);
    ut_check(mount_null("/nl_top", "/nl_upper") == 0, "a layer over the layer");
    int top = open_path("/nl_top/m", O_RDWR);
    char* t = map(PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, top);
    if (t != nullptr) t[60] = 'T';
    ut_check(t != nullptr && t[30] == 'M' && l[60] == 'T', "two layers down, still the lower file's pages");
    if (t != nullptr) (void)syscall(SYS_munmap, t, PAGE);
    close(top);
    ut_check(syscall(SYS_unmount, "/nl_top", 0) == 0, "the upper layer unmounts");
    (void)syscall(SYS_munmap, a, 2 * PAGE);
    if (priv != nullptr) (void)syscall(SYS_munmap, priv, PAGE);
    close(up);
    ut_check(syscall(SYS_unmount, "/nl_upper", 0) == 0, "the layer unmounts under a live mapping of the lower file");
    ut_check(l[PAGE + 20] == 'A' && byte_at(lo, 10) == 'L', "which keeps every store");
    (void)syscall(SYS_munmap, l, 2 * PAGE);
    close(lo);
}

// past_end.h's cases as uid 1000 in a directory of its own, through the layer.
void past_end_cases() {
    (void)syscall(SYS_mkdir, "/nl_lower/u", 0755);
    ut_check(syscall(SYS_chown, "/nl_lower/u", USER, USER) == 0, "a lower directory of uid 1000's");
    ut_check(mount_null("/nl_upper", "/nl_lower") == 0, "the layer mounts for uid 1000");
    int s = uproc::reap(uproc::spawn([] {
        if (syscall(SYS_setuid, USER) != 0) return 100;
        if (int r = past_end::run("/nl_upper/u/grown", false); r != 0) return r;
        if (int r = past_end::run("/nl_upper/u/written", true); r != 0) return 20 + r;
        return 0;
    }));
    ut_check(exited(s) && exit_value(s) == 0,
             "uid 1000 through the layer: stores past the end, then ftruncate up or a write further on read zeros");
    ut_check(syscall(SYS_unmount, "/nl_upper", 0) == 0, "the layer unmounts after uid 1000's files");
}

// The programs' directory through a layer: this program runs from there twice, each run
// starting with the file's data whatever the run before stored, and the alias of a running
// program's file does not open for writing.
void program() {
    (void)syscall(SYS_mkdir, "/nl_bin", 0755);
    ut_check(mount_null("/nl_bin", "/bin") == 0, "a layer over /bin");
    ut_check(fails(open_path("/nl_bin/nullfs_test", O_RDWR), ETXTBSY),
             "the alias of the running program's file: ETXTBSY");
    for (int run = 0; run < 2; run++) {
        int s = uproc::reap(uproc::spawn([] {
            char* const argv[] = {const_cast<char*>("nullfs_test"), const_cast<char*>("child"), nullptr};
            char* const envp[] = {nullptr};
            execve("/nl_bin/nullfs_test", argv, envp);
            return 100;
        }));
        ut_check(exited(s) && exit_value(s) == 0, run == 0 ? "the program runs through the layer"
                                                            : "and runs again with the file's data");
    }
    ut_check(syscall(SYS_unmount, "/nl_bin", 0) == 0, "the layer over /bin unmounts");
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

// A run through the layer finds its initialised data as the file holds it, then stores to it.
char data_marker[] = "nullfs data";

extern "C" int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "child") == 0) {
        bool ok = strcmp(data_marker, "nullfs data") == 0;
        data_marker[0] = 'X';
        return ok ? 0 : 1;
    }
    layer();
    mapped();
    past_end_cases();
    program();
    read_only();
    null_args bad{reinterpret_cast<const char*>(0xc0100000)};
    ut_check(fails(syscall(SYS_mount, "null", "/nl_upper", 0, &bad), EFAULT_), "a target at a kernel address: EFAULT");
    ut_check(fails(syscall(SYS_mount, "null", "/nl_upper", 0, reinterpret_cast<void*>(0xc0100000)), EFAULT_),
             "the argument at a kernel address: EFAULT");
    int s = uproc::reap(uproc::spawn(as_user));
    ut_check(exited(s) && exit_value(s) == 0, "uid 1000 cannot mount a layer");
    ut_done();
}
