// What a UFS file system must refuse or change behind an ordinary user's back, on a makefs image
// on md0 (tests/kernel/ufs_rules.py, with and without soft updates; a copy as md1, read raw)
// mounted on /mnt: no name is made in a removed directory that is still open or someone's
// working directory, a write by uid 1000 clears the set-id bits, a write past RLIMIT_FSIZE
// fails with EFBIG and SIGXFSZ, and no disk node whose sectors meet a writable mount opens for
// writing. Then every changed sector is printed ("sec N HEX") for the host's ufscheck, which
// finds any inode or block the refused calls leaked.
#include "proc_calls.h"
#include "sector_dump.h"

namespace {

enum : int { ENOENT = 2, EBUSY = 16, EFBIG = 27 };
enum : int { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x200, O_TRUNC = 0x400 };
constexpr int USER = 1000, SIGXFSZ = 25, RLIMIT_FSIZE = 1;

int open(const char* path, int flags, int mode = 0) { return syscall(SYS_open, path, flags, mode); }
bool ok(int r) { return r == 0; }
bool exists(const char* path) {
    k_stat sb{};
    return syscall(SYS_lstat, path, &sb) == 0;
}
uint32_t mode_of(const char* path) {
    k_stat sb{};
    return syscall(SYS_stat, path, &sb) == 0 ? sb.mode & 07777 : ~0u;
}
int64_t size_of(const char* path) {
    k_stat sb{};
    return syscall(SYS_stat, path, &sb) == 0 ? sb.size : -1;
}

// Runs body as uid 1000 in a child; its checks print there, its failures come back as the status.
template <typename F>
void as_user(const char* what, F body) {
    int pid = uproc::spawn([&] {
        int before = ut_failed();
        if (syscall(SYS_setuid, USER) != 0) return 100;
        body();
        return ut_failed() - before;
    });
    int s = uproc::reap(pid);
    ut_check(uproc::exited(s) && uproc::exit_value(s) == 0, what);
}

// Every call that makes a name, relative to a working directory that is no longer in the tree:
// ENOENT, and what the call would have moved stays where it was.
void no_names_here(const char* shape) {
    ut_print(shape);
    ut_check(fails(open("f", O_RDWR | O_CREAT, 0644), ENOENT), "  open(O_CREAT): ENOENT");
    ut_check(fails(syscall(SYS_mkdir, "d", 0755), ENOENT), "  mkdir: ENOENT");
    ut_check(fails(syscall(SYS_symlink, "/mnt/u/keep", "s"), ENOENT), "  symlink: ENOENT");
    ut_check(fails(syscall(SYS_mkfifo, "p", 0644), ENOENT), "  mkfifo: ENOENT");
    ut_check(fails(syscall(SYS_link, "/mnt/u/keep", "l"), ENOENT), "  link: ENOENT");
    ut_check(fails(syscall(SYS_rename, "/mnt/u/keep", "r"), ENOENT) && exists("/mnt/u/keep"),
             "  rename of a file into it: ENOENT, the file keeps its name");
    ut_check(fails(syscall(SYS_rename, "/mnt/u/kdir", "rd"), ENOENT) && exists("/mnt/u/kdir/inside"),
             "  rename of a directory into it: ENOENT, the directory keeps its name");
    ut_check(!exists("f") && !exists("d") && !exists("s") && !exists("p") && !exists("l") && !exists("r") &&
                 !exists("rd"),
             "  and none of the names is there");
}

// A directory removed while it is the working directory, and one removed while open and then
// made the working directory again through its descriptor.
void removed_directories() {
    as_user("uid 1000: no names in removed directories", [] {
        ut_check(ok(syscall(SYS_chdir, "/mnt/u")), "chdir /mnt/u");
        int fd = open("keep", O_RDWR | O_CREAT, 0644);
        ut_check(fd >= 0 && write(fd, "kept\n", 5) == 5, "a file to move");
        close(fd);
        ut_check(ok(syscall(SYS_mkdir, "kdir", 0755)) && ok(syscall(SYS_mkdir, "kdir/inside", 0755)),
                 "a directory to move");
        ut_check(ok(syscall(SYS_mkdir, "cwd", 0755)) && ok(syscall(SYS_chdir, "cwd")) &&
                     ok(syscall(SYS_rmdir, "/mnt/u/cwd")),
                 "rmdir of the working directory");
        no_names_here("removed while the working directory:\n");
        ut_check(ok(syscall(SYS_mkdir, "/mnt/u/open", 0755)), "mkdir open");
        int dfd = open("/mnt/u/open", O_RDONLY);
        ut_check(dfd >= 0 && ok(syscall(SYS_chdir, "/mnt/u")) && ok(syscall(SYS_rmdir, "open")) &&
                     ok(syscall(SYS_fchdir, dfd)),
                 "rmdir of an open directory, then fchdir to it");
        no_names_here("removed while open:\n");
        close(dfd);
        ut_check(ok(syscall(SYS_chdir, "/mnt/u")) && ok(syscall(SYS_unlink, "keep")) &&
                     ok(syscall(SYS_rmdir, "kdir/inside")) && ok(syscall(SYS_rmdir, "kdir")),
                 "what was kept goes by its own names");
    });
}

// Whether the set-id bits of a file written by a writer survive: only the superuser's writes
// keep them, whoever owns the file.
void setid_bits() {
    struct Case {
        const char* path;
        int owner, writer;
        uint32_t mode, after;
    } cases[] = {
        {"/mnt/u/root-owned", 0, USER, 06777, 0777},
        {"/mnt/u/user-owned", USER, USER, 06755, 0755},
        {"/mnt/u/by-root", USER, 0, 06777, 06777},
    };
    for (const Case& c : cases) {
        int fd = open(c.path, O_RDWR | O_CREAT | O_TRUNC, 0600);
        close(fd);
        ut_check(fd >= 0 && ok(syscall(SYS_chown, c.path, c.owner, 0)) && ok(syscall(SYS_chmod, c.path, c.mode)) &&
                     mode_of(c.path) == c.mode,
                 "a set-id file");
        int pid = uproc::spawn([&] {
            if (c.writer != 0 && syscall(SYS_setuid, c.writer) != 0) return 100;
            int w = open(c.path, O_WRONLY);
            int n = w >= 0 ? write(w, "x", 1) : -1;
            close(w);
            return n == 1 ? 0 : 1;
        });
        ut_check(uproc::exit_value(uproc::reap(pid)) == 0 && mode_of(c.path) == c.after,
                 c.writer == 0 ? "  a write by root keeps the set-id bits"
                               : "  a write by uid 1000 clears the set-id bits");
        ut_check(ok(syscall(SYS_unlink, c.path)), "  removed");
    }
}

// RLIMIT_FSIZE of 10000 bytes: a write ending at the limit goes through, one past it fails whole
// with EFBIG and SIGXFSZ, whose default action ends the writer.
void file_size_limit() {
    int fd = open("/mnt/u/limited", O_RDWR | O_CREAT | O_TRUNC, 0666);
    close(fd);
    ut_check(fd >= 0 && ok(syscall(SYS_chmod, "/mnt/u/limited", 0666)), "a file for uid 1000 to grow");
    as_user("uid 1000 under RLIMIT_FSIZE: writes past it refused", [] {
        uproc::rlimit64 rl{10000, 10000};
        ut_check(ok(syscall(SYS_setrlimit, RLIMIT_FSIZE, &rl)), "RLIMIT_FSIZE 10000");
        uproc::sigaction_rec ignore{reinterpret_cast<void*>(1), 0, {}};
        ut_check(ok(syscall(SYS_sigaction, SIGXFSZ, &ignore, nullptr)), "SIGXFSZ ignored");
        int w = open("/mnt/u/limited", O_RDWR);
        static char block[4000];
        ut_check(pwrite(w, block, 1000, 9000) == 1000 && size_of("/mnt/u/limited") == 10000,
                 "a write that ends at the limit");
        ut_check(fails(pwrite(w, block, 2000, 9500), EFBIG) && size_of("/mnt/u/limited") == 10000,
                 "one that passes it: EFBIG, nothing written");
        ut_check(fails(pwrite(w, block, 1, 10000), EFBIG), "a byte at the limit: EFBIG");
        ut_check(fails(pwrite(w, block, sizeof block, 0x7ffff000LL), EFBIG), "far behind the end: EFBIG");
        close(w);
    });
    int pid = uproc::spawn([] {
        if (syscall(SYS_setuid, USER) != 0) return 100;
        uproc::rlimit64 rl{4096, 4096};
        (void)syscall(SYS_setrlimit, RLIMIT_FSIZE, &rl);
        int w = open("/mnt/u/limited", O_RDWR);
        static char block[8192];
        (void)pwrite(w, block, sizeof block, 0);
        return 0;  // the signal must have ended the process before this
    });
    int s = uproc::reap(pid);
    ut_check(uproc::signaled(s) && uproc::term_signal(s) == SIGXFSZ && size_of("/mnt/u/limited") == 10000,
             "the default action of SIGXFSZ ends the writer, the file unchanged");
    ut_check(ok(syscall(SYS_unlink, "/mnt/u/limited")), "removed");
}

// The root is md2's partition c (its compatibility slice), mounted read-write; /dev/rmd2 is the
// whole disk over the same sectors: reading it works, writing would corrupt the root and is
// refused. A disk mounted by its own node and one nothing is mounted from are the neighbours.
void disk_under_mount() {
    k_statfs fs{};
    ut_check(syscall(SYS_statfs, "/", &fs) == 0 && strcmp(fs.mntfromname, "/dev/md2c") == 0 &&
                 (fs.flags & 1) == 0,
             "the root is md2c, read-write");
    ut_check(fails(open("/dev/rmd2", O_RDWR), EBUSY) && fails(open("/dev/rmd2", O_WRONLY), EBUSY),
             "the root's whole disk /dev/rmd2 for writing: EBUSY");
    int fd = open("/dev/rmd2", O_RDONLY);
    ut_check(fd >= 0, "and for reading it opens");
    close(fd);
    ut_check(fails(open("/dev/rmd0", O_RDWR), EBUSY), "/dev/rmd0, mounted read-write itself: EBUSY");
    fd = open("/dev/rmd1", O_RDWR);
    ut_check(fd >= 0, "a disk nothing is mounted from opens for writing");
    close(fd);
}

}  // namespace

extern "C" int main() {
    ut_check(ok(syscall(SYS_mkdir, "/mnt", 0755)), "mkdir /mnt");
    ut_check(ok(mount_ufs("/mnt", 0, "/dev/rmd0")), "mount md0 on /mnt");
    k_statfs fs{};
    constexpr uint32_t MNT_SOFTDEP = 0x200000;
    ut_print(syscall(SYS_statfs, "/mnt", &fs) == 0 && (fs.flags & MNT_SOFTDEP) ? "ufs_rules: soft updates on\n"
                                                                                 : "ufs_rules: soft updates off\n");
    ut_check(ok(syscall(SYS_mkdir, "/mnt/u", 0755)) && ok(syscall(SYS_chown, "/mnt/u", USER, 0)),
             "/mnt/u belongs to uid 1000");
    removed_directories();
    setid_bits();
    file_size_limit();
    disk_under_mount();
    ut_check(ok(syscall(SYS_rmdir, "/mnt/u")), "/mnt/u is empty again");
    ut_check(ok(syscall(SYS_unmount, "/mnt", 0)), "unmount");
    (void)dump_changed_sectors("/dev/rmd0", "/dev/rmd1");
    ut_done();
}
