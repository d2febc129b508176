// UFS images with damaged metadata (tests/kernel/ufs_crafted.py made them, md0 up to the disk
// before the root) mounted by root on /mnt, walked by uid 1000 and by root, written and
// unmounted, one after another. A refused mount, a read-only one and failed calls are all
// fine; what must not happen is a panic, a hang, a listing record a reader cannot walk by its
// length, or a mount that cannot be taken off again (not even by force). Each disk is announced
// ("crafted mdN") before it is touched, so the host names the image a crash came from.
#include "as_uid.h"
#include "sector_dump.h"

namespace {

enum : int { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_APPEND = 0x8, O_CREAT = 0x200, O_TRUNC = 0x400 };
constexpr uint32_t MNT_RDONLY = 0x1, MNT_FORCE = 0x80000;
constexpr uint32_t S_IFMT = 0170000, S_IFDIR = 0040000, S_IFREG = 0100000, S_IFLNK = 0120000;
constexpr int MAX_DEPTH = 6, MAX_ENTRIES = 600, MAX_DIRS = 12, MAX_FILES = 12;
constexpr int PATH = 200;

int open(const char* path, int flags, int mode = 0) { return syscall(SYS_open, path, flags, mode); }

void say(const char* a, int n = -1, const char* b = "") {
    char line[PATH + 64];
    size_t at = 0;
    for (const char* s = a; *s && at < PATH; s++) line[at++] = *s;
    if (n >= 0) at += utoa(static_cast<unsigned>(n), line + at);
    for (const char* s = b; *s && at < PATH + 40; s++) line[at++] = *s;
    line[at++] = '\n';
    line[at] = '\0';
    ut_print(line);
}

// Joins dir and a record's name into out; false when it does not fit.
bool join(char* out, const char* dir, const char* name, int namlen) {
    size_t dl = strlen(dir);
    if (dl + 1 + namlen + 1 > PATH) return false;
    memcpy(out, dir, dl);
    out[dl] = '/';
    memcpy(out + dl + 1, name, namlen);
    out[dl + 1 + namlen] = '\0';
    return true;
}

// What the walk met, for the writing part.
char dirs[MAX_DIRS][PATH];
char files[MAX_FILES][PATH];
int ndirs, nfiles, entries;

void read_file(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return;
    static char buf[8192];
    for (int i = 0; i < 16 && read(fd, buf, sizeof buf) > 0; i++) {
    }
    close(fd);
}

// Whether the record at r, with left bytes of the listing from it on, holds its header, its
// name and a NUL, has a length that is a multiple of 4 and ends inside those bytes.
bool walkable(const char* r, int left) {
    if (left < 8) return false;
    int reclen = uint8_t(r[4]) | uint8_t(r[5]) << 8, namlen = uint8_t(r[7]);
    if (reclen % 4 != 0 || reclen < ((8 + namlen + 1 + 3) & ~3) || reclen > left) return false;
    bool used = r[0] | r[1] | r[2] | r[3];
    for (int i = 0; used && i < namlen; i++)
        if (r[8 + i] == '\0') return false;
    return !used || r[8 + namlen] == '\0';
}

// Reads every record of the directory at path, and what it names, depth-first.
void walk(const char* path, int depth) {
    if (ndirs < MAX_DIRS) memcpy(dirs[ndirs++], path, strlen(path) + 1);
    int fd = open(path, O_RDONLY);
    if (fd < 0) return;
    static char buf[MAX_DEPTH + 1][2048];
    char* b = buf[depth];
    int base = 0;
    for (int n; entries < MAX_ENTRIES && (n = syscall(SYS_getdirentries, fd, b, sizeof buf[0], &base)) > 0;) {
        for (int off = 0; off + 8 <= n && entries < MAX_ENTRIES;) {
            unsigned reclen = uint8_t(b[off + 4]) | unsigned(uint8_t(b[off + 5])) << 8;
            int namlen = uint8_t(b[off + 7]);
            const char* name = b + off + 8;
            // A damaged directory is answered with EIO or left out, never with records a
            // reader walking by their lengths trips on.
            if (!walkable(b + off, n - off)) {
                say("  a record a reader cannot walk in ", -1, path);
                ut_check(false, "every record a listing hands out can be walked");
                break;
            }
            off += int(reclen);
            entries++;
            if ((namlen == 1 && name[0] == '.') || (namlen == 2 && name[0] == '.' && name[1] == '.')) continue;
            char child[PATH];
            k_stat sb{};
            if (!join(child, path, name, namlen) || syscall(SYS_lstat, child, &sb) != 0) continue;
            (void)syscall(SYS_stat, child, &sb);
            if ((sb.mode & S_IFMT) == S_IFDIR && depth < MAX_DEPTH) {
                walk(child, depth + 1);
            } else if ((sb.mode & S_IFMT) == S_IFREG) {
                read_file(child);
                if (nfiles < MAX_FILES) memcpy(files[nfiles++], child, strlen(child) + 1);
            } else if ((sb.mode & S_IFMT) == S_IFLNK) {
                char target[256];
                (void)syscall(SYS_readlink, child, target, sizeof target);
            }
        }
    }
    close(fd);
}

// The calls people make on a mounted disk; any of them may fail on a damaged one.
void write_calls() {
    static char data[20000];
    for (size_t i = 0; i < sizeof data; i++) data[i] = static_cast<char>(i * 7);
    int fd = open("/mnt/crafted.new", O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        (void)write(fd, data, sizeof data);
        (void)syscall(SYS_fsync, fd);
        (void)syscall(SYS_ftruncate, fd, 0, 100u, 0u);
        close(fd);
    }
    (void)syscall(SYS_mkdir, "/mnt/crafted.dir", 0755);
    char path[PATH];
    for (int i = 0; i < ndirs; i++) {
        // A directory moved under each directory met and back (the ".." chain is climbed), a
        // file made and removed there (an inode allocated from the map).
        if (join(path, dirs[i], "crafted.moved", 13) && syscall(SYS_rename, "/mnt/crafted.dir", path) == 0)
            (void)syscall(SYS_rename, path, "/mnt/crafted.dir");
        if (join(path, dirs[i], "crafted.f", 9)) {
            int f = open(path, O_RDWR | O_CREAT, 0644);
            if (f >= 0) {
                (void)write(f, data, 3000);
                close(f);
            }
            (void)syscall(SYS_unlink, path);
        }
    }
    (void)syscall(SYS_link, "/mnt/crafted.new", "/mnt/crafted.link");
    (void)syscall(SYS_symlink, "crafted.new", "/mnt/crafted.sym");
    (void)syscall(SYS_unlink, "/mnt/crafted.link");
    (void)syscall(SYS_unlink, "/mnt/crafted.sym");
    (void)syscall(SYS_unlink, "/mnt/crafted.new");
    (void)syscall(SYS_rmdir, "/mnt/crafted.dir");
    // The files met: appended to, then half of them cut short and the rest removed.
    for (int i = 0; i < nfiles; i++) {
        int f = open(files[i], O_WRONLY | O_APPEND);
        if (f >= 0) {
            (void)write(f, data, 5000);
            if (i % 2 == 0) (void)syscall(SYS_ftruncate, f, 0, 10u, 0u);
            close(f);
        }
        if (i % 2 == 1) (void)syscall(SYS_unlink, files[i]);
    }
    (void)syscall(SYS_sync);
}

bool memcmp_md(const char* from) {
    const char prefix[] = "/dev/md";
    for (size_t i = 0; i + 1 < sizeof prefix; i++)
        if (from[i] != prefix[i]) return false;
    return true;
}

// The mount on /mnt goes, by force when it must; false when it stays.
bool take_off(int unit) {
    if (syscall(SYS_unmount, "/mnt", 0) == 0) return true;
    say("  unmount: errno ", errno, "; forced");
    if (syscall(SYS_unmount, "/mnt", MNT_FORCE) == 0) return true;
    say("  md", unit, ": the mount cannot be taken off");
    return false;
}

}  // namespace

extern "C" int main() {
    k_statfs fs{};
    ut_check(syscall(SYS_statfs, "/", &fs) == 0 && memcmp_md(fs.mntfromname), "the root is on a memory disk");
    // The root comes after the crafted disks: its unit is their number.
    int disks = 0;
    for (const char* s = fs.mntfromname + 7; *s >= '0' && *s <= '9'; s++) disks = disks * 10 + (*s - '0');
    ut_check(syscall(SYS_mkdir, "/mnt", 0755) == 0, "mkdir /mnt");
    int mounted = 0, readonly = 0, refused = 0;
    for (int unit = 0; unit < disks; unit++) {
        say("crafted md", unit);
        char dev[32] = "/dev/rmd";
        utoa(static_cast<unsigned>(unit), dev + 8);
        bool rw = mount_ufs("/mnt", 0, dev) == 0;
        if (!rw) {
            say("  read-write mount refused: errno ", errno);
            if (mount_ufs("/mnt", MNT_RDONLY, dev) != 0) {
                say("  read-only mount refused: errno ", errno);
                refused++;
                continue;
            }
        }
        ndirs = nfiles = entries = 0;
        as_uid_1000([] { walk("/mnt", 0); });
        walk("/mnt", 0);
        if (rw) write_calls();
        k_statfs now{};
        if (syscall(SYS_statfs, "/mnt", &now) == 0 && (now.flags & MNT_RDONLY)) readonly++;
        else mounted++;
        say("  walked entries: ", entries);
        ut_check(take_off(unit), "the mount comes off");
        ut_check(syscall(SYS_statfs, "/mnt", &now) == 0 && strcmp(now.mntonname, "/") == 0, "/mnt is the root's again");
    }
    say("crafted: writable to the end ", mounted);
    say("crafted: read-only ", readonly);
    say("crafted: refused ", refused);
    ut_check(mounted > 0, "some of the images mount and take writes");
    ut_done();
}
