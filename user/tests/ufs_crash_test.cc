// The crash loop's guest side (tests/kernel/ufs_crash.py), one program under two names.
// As ufs_crash_work: mounts the soft-updates image on md0 and writes until the host freezes
// the machine: kept files, each fsynced with its directories and then announced
// ("ufs_crash: synced PATH K"), between churn that creates, grows, renames, truncates and
// removes files and directories. It never ends by itself.
// As ufs_crash_mount: each disk md0, md1, ... before the root's holds an image saved at a
// crash; each is mounted read-write without a check, every file in it read to its end, a file
// written, fsynced and removed, and unmounted ("ufs_crash: mdN remounted, F files read").
#include "rk_io.h"
#include "utest.h"

namespace {

enum : int { O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0x200, O_TRUNC = 0x400 };
constexpr uint32_t MNT_FORCE = 0x80000;
constexpr int KEEPS = 300;
constexpr int CHURN_NAMES = 8;
constexpr uint32_t MAX_FILE = 140000;  // past the direct blocks of an 8K file system

struct ufs_args {
    const char* fspec;
    char export_args[108];
};
static_assert(sizeof(ufs_args) == 112);

int open(const char* path, int flags, int mode = 0) { return syscall(SYS_open, path, flags, mode); }
int mount_ufs(const char* dir, uint32_t flags, const char* dev) {
    ufs_args a{};
    a.fspec = dev;
    return syscall(SYS_mount, "ufs", dir, flags, &a);
}
int ftruncate(int fd, uint32_t len) { return syscall(SYS_ftruncate, fd, 0, len, 0); }

// Only failures are printed: the loop would otherwise fill the console.
void must(bool ok, const char* what) {
    if (!ok) ut_check(false, what);
}

// The host computes the same bytes from the file's number.
uint8_t keep_byte(uint32_t k, uint32_t i) { return static_cast<uint8_t>(i * 31 + k * 17 + i / 97); }
uint32_t keep_size(uint32_t k) { return 1 + (k * 4099u) % 30000u; }

uint8_t buf[MAX_FILE];

// Appends decimal v to s at its end.
void cat_num(char* s, uint32_t v) { utoa(v, s + strlen(s)); }
void cat(char* s, const char* t) { memcpy(s + strlen(s), t, strlen(t) + 1); }

bool write_all(int fd, const uint8_t* p, uint32_t n) {
    while (n > 0) {
        uint32_t piece = n < 7000 ? n : 7000;  // pieces across block boundaries
        if (write(fd, p, piece) != static_cast<int>(piece)) return false;
        p += piece;
        n -= piece;
    }
    return true;
}

// File k: written under a temporary name in /mnt/c and renamed into place for every third
// one, straight into its directory for the others; then the file and the directories fsynced.
void keep(uint32_t k) {
    const char* dirs[] = {"/mnt", "/mnt/d0", "/mnt/d1", "/mnt/d2"};
    const char* dir = dirs[k % 4];
    char path[64] = "";
    cat(path, dir);
    cat(path, "/k");
    cat_num(path, k);
    uint32_t size = keep_size(k);
    for (uint32_t i = 0; i < size; i++) buf[i] = keep_byte(k, i);
    bool renamed = k % 3 == 0;
    char tmp[64] = "/mnt/c/tmp";
    cat_num(tmp, k);
    int fd = open(renamed ? tmp : path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    must(fd >= 0 && write_all(fd, buf, size), "a kept file written");
    if (renamed) must(syscall(SYS_rename, tmp, path) == 0, "a kept file renamed into place");
    must(syscall(SYS_fsync, fd) == 0, "fsync of a kept file");
    close(fd);
    must(fsync_path(dir) && fsync_path("/mnt") && (!renamed || fsync_path("/mnt/c")),
             "fsync of the kept file's directories");
    char line[96] = "ufs_crash: synced ";
    cat(line, path + 4);
    cat(line, " ");
    cat_num(line, k);
    cat(line, "\n");
    ut_print(line);
}

// One step of churn on names c0..c7 in /mnt/c and /mnt/c2: nothing of it is announced.
void churn(uint32_t n) {
    uint32_t j = n % CHURN_NAMES;
    char a[48] = "/mnt/c/c", b[48] = "/mnt/c2/c", d[48] = "/mnt/c/dir";
    cat_num(a, j);
    cat_num(b, (j + 1) % CHURN_NAMES);
    cat_num(d, j % 3);
    switch ((n / CHURN_NAMES) % 5) {
        case 0: {  // create and grow, sometimes past the direct blocks
            uint32_t size = (n * 7919u) % MAX_FILE;
            for (uint32_t i = 0; i < size; i++) buf[i] = static_cast<uint8_t>(i + n);
            int fd = open(a, O_RDWR | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                (void)write_all(fd, buf, size);
                close(fd);
            }
            break;
        }
        case 1:  // across directories, replacing what is there
            (void)syscall(SYS_rename, a, b);
            break;
        case 2: {  // shrink, to a fragment or to nothing
            int fd = open(b, O_RDWR);
            if (fd >= 0) {
                (void)ftruncate(fd, (n & 1) ? 0 : 1500);
                close(fd);
            }
            (void)syscall(SYS_rename, b, a);
            break;
        }
        case 3:
            (void)syscall(SYS_unlink, a);
            (void)syscall(SYS_mkdir, d, 0755);
            break;
        default: {
            char d2[48] = "/mnt/c2/dir";
            cat_num(d2, j % 3);
            if (syscall(SYS_rename, d, d2) != 0) (void)syscall(SYS_rmdir, d2);
            break;
        }
    }
}

[[noreturn]] void work() {
    must(syscall(SYS_mkdir, "/mnt", 0755) == 0 && mount_ufs("/mnt", 0, "/dev/rmd0") == 0, "mount md0 on /mnt");
    const char* const work_dirs[] = {"/mnt/d0", "/mnt/d1", "/mnt/d2", "/mnt/c", "/mnt/c2"};
    for (const char* d : work_dirs)
        must(syscall(SYS_mkdir, d, 0755) == 0, "mkdir a working directory");
    ut_print("ufs_crash: writing\n");
    uint32_t n = 0;
    for (uint32_t k = 0; k < KEEPS; k++) {
        keep(k);
        for (int i = 0; i < 3; i++) churn(n++);
    }
    ut_print("ufs_crash: all kept\n");
    for (;;) churn(n++);
}

// Every regular file below dir read to the size fstat gives; the count of files.
int read_tree(const char* dir, int depth) {
    int fd = open(dir, O_RDONLY);
    must(fd >= 0, "a directory of the crashed image opens");
    if (fd < 0) return 0;
    static char ents[4][4096];
    char* e = ents[depth];
    int files = 0;
    int32_t base = 0;
    for (int n; (n = syscall(SYS_getdirentries, fd, e, 4096, &base)) > 0;) {
        for (int off = 0; off + 8 <= n;) {
            unsigned reclen = uint8_t(e[off + 4]) | unsigned(uint8_t(e[off + 5])) << 8;
            unsigned namlen = uint8_t(e[off + 7]);
            uint32_t ino = uint8_t(e[off]) | uint32_t(uint8_t(e[off + 1])) << 8 | uint32_t(uint8_t(e[off + 2])) << 16;
            if (reclen < 8) break;
            char name[256] = "";
            memcpy(name, e + off + 8, namlen);
            name[namlen] = '\0';
            off += static_cast<int>(reclen);
            if (ino == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
            char path[160] = "";
            cat(path, dir);
            cat(path, "/");
            cat(path, name);
            int f = open(path, O_RDONLY);
            must(f >= 0, "every name of the crashed image opens");
            if (f < 0) continue;
            k_stat st{};
            must(fstat(f, &st) == 0, "fstat");
            if ((st.mode & 0170000) == 0040000) {
                close(f);
                if (depth < 3) files += read_tree(path, depth + 1);
                continue;
            }
            long long total = 0;
            for (int got; (got = read(f, buf, sizeof buf)) > 0;) total += got;
            must(total == st.size, "a file reads to its size");
            close(f);
            files++;
        }
    }
    close(fd);
    return files;
}

// The unit of the disk the root is mounted from (the images come before it), or 8.
uint32_t root_unit() {
    k_statfs fs{};
    const char* from = fs.mntfromname;
    const char prefix[] = "/dev/md";
    if (syscall(SYS_statfs, "/", &fs) != 0) return 8;
    for (const char* p = prefix; *p != '\0'; p++, from++)
        if (*from != *p) return 8;
    uint32_t u = 0;
    for (; *from >= '0' && *from <= '9'; from++) u = u * 10 + static_cast<uint32_t>(*from - '0');
    return u;
}

void remount() {
    ut_check(syscall(SYS_mkdir, "/mnt", 0755) == 0, "mkdir /mnt");
    int disks = 0;
    uint32_t last = root_unit();
    for (uint32_t u = 0; u < last; u++) {
        char dev[24] = "/dev/rmd";
        cat_num(dev, u);
        if (mount_ufs("/mnt", MNT_FORCE, dev) != 0) break;
        int files = read_tree("/mnt", 0);
        int fd = open("/mnt/after_crash", O_RDWR | O_CREAT | O_TRUNC, 0644);
        for (uint32_t i = 0; i < 50000; i++) buf[i] = static_cast<uint8_t>(i);
        ut_check(fd >= 0 && write_all(fd, buf, 50000) && syscall(SYS_fsync, fd) == 0, "a file written after the crash");
        close(fd);
        ut_check(syscall(SYS_unlink, "/mnt/after_crash") == 0, "and removed");
        ut_check(syscall(SYS_unmount, "/mnt", 0) == 0, "unmount the crashed image");
        char line[80] = "ufs_crash: md";
        cat_num(line, u);
        cat(line, " remounted, ");
        cat_num(line, static_cast<uint32_t>(files));
        cat(line, " files read\n");
        ut_print(line);
        disks++;
    }
    ut_check(disks > 0, "a crashed image mounts");
}

}  // namespace

extern "C" int main(int argc, char** argv) {
    if (argc > 0 && strcmp(argv[0], "ufs_crash_work") == 0) work();
    remount();
    ut_done();
}
