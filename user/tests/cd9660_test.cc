// ISO 9660 volumes (tests/kernel/cd9660_mount.py made them with xorriso and genisoimage and
// preloaded them): md0-md2 are good volumes, each mounted read-only on /mnt and listed in full
// ("iso N PATH MODE NLINK SIZE SHA256|->TARGET|-") for the host to compare with isoinfo; writes
// of every kind are refused, uid 1000 may not mount, and the disk's node keeps its permissions.
// md3 up to the disk before the root are crafted volumes: each is announced ("crafted mdN"),
// mounted, walked and unmounted; a refusal is fine, a panic or a hang is not.
#include "as_uid.h"
#include "rk_io.h"
#include "sha256.h"

namespace {

enum : int { EPERM = 1, ENOENT = 2, EFAULT = 14, EROFS = 30, EACCES = 13 };
enum : int { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x200 };
constexpr uint32_t MNT_RDONLY = 0x1, MNT_FORCE = 0x80000;
constexpr uint32_t S_IFMT = 0170000, S_IFDIR = 0040000, S_IFREG = 0100000, S_IFLNK = 0120000;
constexpr int PATH = 400, MAX_DEPTH = 14, GOOD_DISKS = 3;
const char* const KERNEL = reinterpret_cast<const char*>(0xc0100000);

struct iso_args {
    const char* fspec;
    uint8_t export_args[108];
    int32_t flags;
    int32_t ssector;
};
static_assert(sizeof(iso_args) == 120);

int open(const char* path, int flags, int mode = 0) { return syscall(SYS_open, path, flags, mode); }

enum : int { PROT_READ = 1, MAP_SHARED = 0x1 };
// A file's first len bytes hashed through a mapping: the pages come from the file system's
// own get-pages operation.
bool mapped_hash(const char* path, uint32_t len, char* hex) {
    int f = open(path, O_RDONLY);
    if (f < 0) return false;
    int r = syscall(SYS_mmap, 0, len, PROT_READ, MAP_SHARED, f, 0, 0, 0);
    close(f);
    if (r == -1) return false;
    sha256 h;
    h.update(reinterpret_cast<const uint8_t*>(r), len);
    h.final(hex);
    return syscall(SYS_munmap, r, len) == 0;
}

// A crafted volume's file mapped and read through by uid 1000 in a child: the pages either
// come or the access faults; the kernel stays up either way.
int crafted_maps;
void map_crafted(const char* path, uint32_t size) {
    if (size == 0 || crafted_maps++ >= 64) return;
    uint32_t len = size < (1u << 20) ? size : (1u << 20);
    int pid = fork();
    if (pid == 0) {
        (void)syscall(SYS_setuid, 1000);
        int f = open(path, O_RDONLY);
        int r = f >= 0 ? syscall(SYS_mmap, 0, len, PROT_READ, MAP_SHARED, f, 0, 0, 0) : -1;
        if (r != -1) {
            uint32_t sum = 0;
            for (uint32_t off = 0; off < len; off += 512) sum += reinterpret_cast<const volatile uint8_t*>(r)[off];
            asm volatile("" : : "r"(sum));
        }
        _exit(0);
    }
    int status = -1;
    bool waited = pid > 0 && wait4(pid, &status, 0, nullptr) == pid;
    int sig = status & 0x7f;
    ut_check(waited && (status == 0 || sig == 10 || sig == 11), "a crafted file's mapping reads or faults");
}

int mount_iso(const char* dev, uint32_t mntflags = MNT_RDONLY) {
    iso_args a{};
    a.fspec = dev;
    return syscall(SYS_mount, "cd9660", "/mnt", mntflags, &a);
}

void disk_name(char* out, const char* prefix, int unit) {
    size_t n = strlen(prefix);
    memcpy(out, prefix, n);
    out[n + utoa(static_cast<unsigned>(unit), out + n)] = '\0';
}

struct Line {
    char text[PATH + 200];
    size_t at = 0;
    Line& add(const char* s) {
        while (*s && at + 1 < sizeof text) text[at++] = *s++;
        return *this;
    }
    Line& add(const char* s, int n) {
        for (int i = 0; i < n && at + 1 < sizeof text; i++) text[at++] = s[i];
        return *this;
    }
    Line& num(unsigned v, int base = 10) {
        char b[16];
        int n = 0;
        do {
            b[n++] = "0123456789abcdef"[v % static_cast<unsigned>(base)];
            v /= static_cast<unsigned>(base);
        } while (v != 0);
        while (n > 0 && at + 1 < sizeof text) text[at++] = b[--n];
        return *this;
    }
    void print() {
        text[at++] = '\n';
        text[at] = '\0';
        ut_print(text);
    }
};

bool join(char* out, const char* dir, const char* name, int namlen) {
    size_t dl = strlen(dir);
    if (dl + 1 + namlen + 1 > PATH) return false;
    memcpy(out, dir, dl);
    out[dl] = '/';
    memcpy(out + dl + 1, name, namlen);
    out[dl + 1 + namlen] = '\0';
    return true;
}

int entries;

// Lists the tree under path depth-first; prints each entry when disk >= 0.
void walk(const char* path, int depth, int disk) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return;
    static char bufs[MAX_DEPTH + 1][2048];
    char* b = bufs[depth];
    int base = 0;
    for (int n; entries < 5000 && (n = syscall(SYS_getdirentries, fd, b, sizeof bufs[0], &base)) > 0;) {
        for (int off = 0; off + 8 <= n;) {
            unsigned reclen = uint8_t(b[off + 4]) | unsigned(uint8_t(b[off + 5])) << 8;
            int namlen = uint8_t(b[off + 7]);
            if (reclen < 8 || off + int(reclen) > n || 8 + namlen > int(reclen)) {
                ut_check(disk < 0, "readdir records are well formed");
                off = n;
                break;
            }
            const char* name = b + off + 8;
            off += int(reclen);
            entries++;
            if ((namlen == 1 && name[0] == '.') || (namlen == 2 && name[0] == '.' && name[1] == '.')) continue;
            char child[PATH];
            k_stat sb{};
            if (!join(child, path, name, namlen) || syscall(SYS_lstat, child, &sb) != 0) {
                ut_check(disk < 0, "every listed name can be looked up");
                continue;
            }
            Line l;
            if (disk >= 0) {
                l.add("iso ").num(static_cast<unsigned>(disk)).add(" ").add(child + 4).add(" ").num(sb.mode, 8);
                l.add(" ").num(sb.nlink).add(" ").num(static_cast<unsigned>(sb.size)).add(" ");
            }
            if ((sb.mode & S_IFMT) == S_IFREG) {
                int f = open(child, O_RDONLY);
                sha256 h;
                static uint8_t data[16384];
                int got = 0;
                for (int r; f >= 0 && got < (1 << 22) && (r = read(f, data, sizeof data)) > 0; got += r)
                    h.update(data, static_cast<uint32_t>(r));
                if (f >= 0) close(f);
                char hex[65];
                h.final(hex);
                l.add(hex);
                char mhex[65];
                if (disk >= 0 && sb.size > 0 && sb.size <= (1 << 22))
                    ut_check(mapped_hash(child, static_cast<uint32_t>(sb.size), mhex) && strcmp(mhex, hex) == 0,
                             "a mapped file reads as read() does");
                if (disk < 0) map_crafted(child, static_cast<uint32_t>(sb.size));
                if (disk >= 0) {
                    ut_check(fails(open(child, O_WRONLY), EROFS) && fails(open(child, O_RDWR), EROFS) &&
                                 fails(syscall(SYS_unlink, child), EROFS) && fails(syscall(SYS_chmod, child, 0777), EROFS),
                             "a file on the volume cannot be written, removed or changed");
                }
            } else if ((sb.mode & S_IFMT) == S_IFLNK) {
                char target[1024];
                int tl = syscall(SYS_readlink, child, target, sizeof target);
                l.add("->").add(target, tl > 0 ? tl : 0);
            } else {
                l.add("-");
            }
            if (disk >= 0) l.print();
            if ((sb.mode & S_IFMT) == S_IFDIR && depth < MAX_DEPTH) walk(child, depth + 1, disk);
        }
    }
    close(fd);
}

// The unit of the root's disk: the crafted disks stop before it.
int root_unit() {
    k_statfs fs{};
    if (syscall(SYS_statfs, "/", &fs) != 0) return GOOD_DISKS;
    const char* s = fs.mntfromname;
    while (*s && (*s < '0' || *s > '9')) s++;
    int u = 0;
    for (; *s >= '0' && *s <= '9'; s++) u = u * 10 + (*s - '0');
    return u;
}

}  // namespace

extern "C" int main() {
    ut_check(syscall(SYS_mkdir, "/mnt", 0755) == 0, "mkdir /mnt");
    k_stat dev0{};
    ut_check(syscall(SYS_stat, "/dev/rmd0", &dev0) == 0, "stat /dev/rmd0");

    iso_args bad{};
    bad.fspec = KERNEL;
    ut_check(fails(syscall(SYS_mount, "cd9660", "/mnt", MNT_RDONLY, KERNEL), EFAULT) &&
                 fails(syscall(SYS_mount, "cd9660", "/mnt", MNT_RDONLY, &bad), EFAULT),
             "arguments or a device path in the kernel: EFAULT");
    ut_check(fails(mount_iso("/dev/rmd0", 0), EROFS), "a read-write mount: EROFS");
    ut_check(fails(mount_iso("/nonexistent"), ENOENT), "a missing device: ENOENT");
    as_uid_1000([] {
        ut_check(fails(mount_iso("/dev/rmd0"), EPERM), "uid 1000 cannot mount");
        ut_check(fails(open("/dev/rmd0", O_RDONLY), EACCES), "uid 1000 cannot read the disk");
    });

    for (int disk = 0; disk < GOOD_DISKS; disk++) {
        char dev[24];
        disk_name(dev, "/dev/rmd", disk);
        int r = mount_iso(dev);
        ut_check(r == 0, "mount a good volume");
        if (r != 0) continue;
        k_statfs fs{};
        ut_check(syscall(SYS_statfs, "/mnt", &fs) == 0 && strcmp(fs.fstypename, "cd9660") == 0 &&
                     (fs.flags & MNT_RDONLY) && fs.bfree == 0 && fs.ffree == 0 && fs.blocks > 0,
                 "statfs: cd9660, read-only, nothing free");
        ut_check(mount_iso(dev) == -1, "the same volume twice is refused");
        ut_check(fails(open("/mnt/new", O_RDWR | O_CREAT, 0644), EROFS) &&
                     fails(syscall(SYS_mkdir, "/mnt/newdir", 0755), EROFS),
                 "nothing can be created");
        entries = 0;
        walk("/mnt", 0, disk);
        as_uid_1000([] { ut_check(fails(syscall(SYS_unmount, "/mnt", 0), EPERM), "uid 1000 cannot unmount"); });
        ut_check(syscall(SYS_unmount, "/mnt", 0) == 0, "unmount");
    }

    int root = root_unit();
    for (int disk = GOOD_DISKS; disk < root; disk++) {
        char dev[24];
        disk_name(dev, "/dev/rmd", disk);
        Line l;
        l.add("crafted md").num(static_cast<unsigned>(disk)).print();
        if (mount_iso(dev) != 0) continue;
        entries = 0;
        crafted_maps = 0;
        walk("/mnt", 0, -1);
        if (syscall(SYS_unmount, "/mnt", 0) != 0) ut_check(syscall(SYS_unmount, "/mnt", MNT_FORCE) == 0, "forced unmount");
    }

    k_stat dev1{};
    ut_check(syscall(SYS_stat, "/dev/rmd0", &dev1) == 0 && dev1.mode == dev0.mode && dev1.uid == dev0.uid &&
                 dev1.gid == dev0.gid,
             "the disk's node keeps its owner and permissions");
    ut_done();
}
