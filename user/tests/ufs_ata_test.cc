// Soft updates on the interrupt-driven ATA disk (tests/kernel/ufs_ata.py makes the images):
// ad0 holds a soft-updates file system with a 64 MB file, read cold first (clustered reads:
// its bytes come from the disk once, in large transfers), then worked fsync-heavy by
// three uid-1000 writers at once, then filled to its last block by files each fsynced; every
// file whose fsync succeeded is announced ("ufs_ata: synced PATH SEED SIZE") for the host to
// find in the image after the unmount; right after each fsync the inode read from the raw
// disk (opened by root before the writers drop their rights) must hold the file's size. A write the disk could not do must fail its fsync,
// never report success. ad1 holds a file system that claims more than its disk: its mount
// is refused.
#include "proc_calls.h"
#include "rk_io.h"
#include "rk_sysctl.h"
#include "rk_ufs.h"
#include "utest.h"

namespace {

using uproc::exit_value, uproc::exited, uproc::spawn;

enum : int { O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0x200, O_TRUNC = 0x400, O_EXCL = 0x800 };
enum : int { EINVAL = 22, ENOSPC = 28 };
constexpr int WRITERS = 3;
constexpr uint32_t FILES_PER_WRITER = 60;
constexpr uint32_t MAX_SMALL = 40000;
constexpr uint32_t FILL_FILE = 512 * 1024;
constexpr uint32_t BIG = 64u << 20;  // /big on ad0: word k holds k
constexpr size_t DEVSTAT_SIZE = 160;

int open(const char* path, int flags, int mode = 0) { return syscall(SYS_open, path, flags, mode); }

// The host computes the same bytes.
uint8_t byte_of(uint32_t seed, uint32_t i) { return static_cast<uint8_t>(i * 13 + seed * 71 + (i >> 9)); }

uint8_t buf[FILL_FILE];

void cat(char* s, const char* t) { memcpy(s + strlen(s), t, strlen(t) + 1); }
void cat_num(char* s, uint32_t v) { utoa(v, s + strlen(s)); }

void announce(const char* path, uint32_t seed, uint32_t size) {
    char line[128] = "ufs_ata: synced ";
    cat(line, path + 4);  // the path inside the file system
    cat(line, " ");
    cat_num(line, seed);
    cat(line, " ");
    cat_num(line, size);
    cat(line, "\n");
    ut_print(line);
}

// ad0 opened for reading by root before the writers drop their rights: fsync must not return
// before the inode on the disk holds the file's size (a power cut then keeps it whole).
int raw_disk = -1;
int32_t sb[128];  // the first sector of ad0's superblock

// The size the inode ino has on the disk itself; ~0 when it cannot be read.
uint64_t size_on_disk(uint32_t ino) {
    if (raw_disk < 0 || (sb[0] == 0 && pread(raw_disk, sb, sizeof sb, 8192) != static_cast<int>(sizeof sb))) return ~0ull;
    int32_t inoarea = sb[4], cgoffset = sb[6], cgmask = sb[7], frag = sb[14], fsbtodb = sb[25], inopb = sb[30],
            ipg = sb[46], fpg = sb[47];
    int32_t c = static_cast<int32_t>(ino) / ipg;
    int64_t fsba = int64_t{fpg} * c + int64_t{cgoffset} * (c & ~cgmask) + inoarea +
                   int64_t{frag} * ((static_cast<int32_t>(ino) % ipg) / inopb);
    int64_t byte = (fsba << fsbtodb) * 512 + (static_cast<int32_t>(ino) % inopb) * 128;
    static uint8_t sector[512];
    if (pread(raw_disk, sector, sizeof sector, byte / 512 * 512) != static_cast<int>(sizeof sector)) return ~0ull;
    uint64_t size;
    memcpy(&size, sector + byte % 512 + 8, sizeof size);
    return size;
}

// Writes size bytes of seed's pattern in pieces across block boundaries; 0 when all went,
// else the failing call's errno (-1: fsync returned with an older size on the disk).
int write_file(const char* path, uint32_t seed, uint32_t size) {
    for (uint32_t i = 0; i < size; i++) buf[i] = byte_of(seed, i);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return errno;
    int error = 0;
    for (uint32_t off = 0; off < size && error == 0;) {
        uint32_t piece = size - off < 7000 ? size - off : 7000;
        int n = write(fd, buf + off, piece);
        if (n != static_cast<int>(piece)) error = n < 0 ? errno : ENOSPC;  // short: the space ran out
        off += piece;
    }
    if (error == 0 && syscall(SYS_fsync, fd) != 0) error = errno;
    k_stat st{};
    if (error == 0 && fstat(fd, &st) == 0 && size_on_disk(st.ino) != size) {
        char line[96] = "ufs_ata: after fsync the disk holds size ";
        cat_num(line, static_cast<uint32_t>(size_on_disk(st.ino)));
        cat(line, " of ");
        cat_num(line, size);
        cat(line, "\n");
        ut_print(line);
        error = -1;
    }
    close(fd);
    return error;
}

// One writer as uid 1000 in its own directory: files of many sizes, each fsynced with its
// directory, some renamed over, some removed between; every kept file is announced.
int writer(int w) {
    if (syscall(SYS_setuid, 1000) != 0) return 100;
    char dir[32] = "/mnt/w";
    cat_num(dir, static_cast<uint32_t>(w));
    for (uint32_t k = 0; k < FILES_PER_WRITER; k++) {
        uint32_t seed = static_cast<uint32_t>(w) * 1000 + k;
        uint32_t size = 1 + (seed * 7919u) % MAX_SMALL;
        char path[48] = "", tmp[48] = "";
        cat(path, dir);
        cat(path, "/f");
        cat_num(path, k);
        cat(tmp, dir);
        cat(tmp, "/tmp");
        bool renamed = k % 3 == 0;
        if (write_file(renamed ? tmp : path, seed, size) != 0) return 1;
        if (renamed && syscall(SYS_rename, tmp, path) != 0) return 2;
        if (!fsync_path(dir) || !fsync_path("/mnt")) return 3;
        if (k % 5 == 4) {  // a removal the next fsyncs carry along
            char gone[48] = "";
            cat(gone, dir);
            cat(gone, "/f");
            cat_num(gone, k - 1);
            if (syscall(SYS_unlink, gone) != 0 || !fsync_path(dir)) return 4;
        }
        if (k % 5 != 3) announce(path, seed, size);  // every fifth goes again at once
    }
    return 0;
}

// ad0's device statistics: bytes read and read transfers.
bool ad0_reads(uint64_t* bytes, uint64_t* transfers) {
    static char block[4 + 16 * DEVSTAT_SIZE];
    size_t len = sizeof block;
    if (sysctl_name("kern.devstat.all", block, &len, nullptr, 0) != 0) return false;
    for (size_t at = 4; at + DEVSTAT_SIZE <= len; at += DEVSTAT_SIZE) {
        const char* rec = block + at;
        int32_t unit;
        memcpy(&unit, rec + 24, sizeof unit);
        if (strcmp(rec + 8, "ad") != 0 || unit != 0) continue;
        memcpy(bytes, rec + 28, sizeof *bytes);
        memcpy(transfers, rec + 52, sizeof *transfers);
        return true;
    }
    return false;
}

// The 64 MB file read cold, as a program reads a file (64 KB at a time): its bytes, and the
// disk's statistics show it read once, in transfers much larger than a block.
void cold_read() {
    uint64_t b0 = 0, t0 = 0, b1 = 0, t1 = 0;
    ut_check(ad0_reads(&b0, &t0), "ad0's device statistics are read");
    int fd = open("/mnt/big", O_RDONLY);
    uint32_t total = 0;
    bool same = fd >= 0;
    for (int n; same && (n = read(fd, buf, 65536)) > 0; total += static_cast<uint32_t>(n)) {
        for (int i = 0; i + 4 <= n; i += 4) {
            uint32_t w;
            memcpy(&w, buf + i, sizeof w);
            same = same && w == (total + static_cast<uint32_t>(i)) / 4;
        }
    }
    close(fd);
    ut_check(same && total == BIG, "the 64 MB file reads back as written");
    ut_check(ad0_reads(&b1, &t1), "ad0's device statistics are read again");
    uint32_t bytes = static_cast<uint32_t>(b1 - b0), transfers = static_cast<uint32_t>(t1 - t0);
    char line[96] = "ufs_ata: coldread bytes ";
    cat_num(line, bytes);
    cat(line, " transfers ");
    cat_num(line, transfers);
    cat(line, "\n");
    ut_print(line);
    ut_check(bytes >= BIG && bytes < BIG + BIG / 32, "the disk delivered the file once, not twice");
    ut_check(transfers <= BIG / 32768, "the file came in transfers of 32 KB and more on average");
}

// Files of FILL_FILE bytes until the file system is full: each one whose fsync succeeded is
// on the disk to its last byte, the last blocks of the disk among them.
uint32_t fill() {
    ut_check(syscall(SYS_mkdir, "/mnt/fill", 0755) == 0, "mkdir /mnt/fill");
    uint32_t files = 0;
    for (uint32_t k = 0;; k++) {
        char path[48] = "/mnt/fill/g";
        cat_num(path, k);
        uint32_t seed = 5000 + k;
        int error = write_file(path, seed, FILL_FILE);
        if (error == ENOSPC) {
            (void)syscall(SYS_unlink, path);
            break;
        }
        if (error != 0) {
            ut_check(false, "a file of the fill written and fsynced");
            break;
        }
        announce(path, seed, FILL_FILE);
        files++;
    }
    ut_check(fsync_path("/mnt/fill") && fsync_path("/mnt"), "the fill's directories fsynced");
    return files;
}

// The second boot (ufs_ata.mapped=1, a 32 MB machine): uid 1000 stores into every page of the
// 64 MB file through a shared mapping, so the page-out daemon writes the file's pages out while
// the stores go on; msync, munmap and fsync must return, and the host finds every store
// (word k of each page's first word turned to ~k).
int mapped_writer() {
    enum : int { PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1, MS_SYNC = 0 };
    if (syscall(SYS_setuid, 1000) != 0) return 100;
    int fd = open("/mnt/big", O_RDWR);
    if (fd < 0) return 1;
    int r = syscall(SYS_mmap, 0, BIG, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0, 0, 0);
    if (r == -1) return 2;
    auto* words = reinterpret_cast<volatile uint32_t*>(r);
    for (uint32_t k = 0; k < BIG / 4; k += 1024) {
        if (words[k] != k) return 3;
        words[k] = ~k;
    }
    if (syscall(SYS_msync, words, BIG, MS_SYNC) != 0) return 4;
    if (syscall(SYS_munmap, words, BIG) != 0) return 5;
    if (syscall(SYS_fsync, fd) != 0) return 6;
    return close(fd) == 0 ? 0 : 7;
}

void mapped() {
    ut_check(syscall(SYS_mkdir, "/mnt", 0755) == 0 && mount_ufs("/mnt", "/dev/rad0") == 0, "ad0 mounts again");
    ut_check(syscall(SYS_chmod, "/mnt/big", 0666) == 0, "the 64 MB file opened to uid 1000");
    int s = uproc::reap(spawn(mapped_writer));
    char line[64] = "ufs_ata: mapped writer ended with ";
    cat_num(line, exited(s) ? static_cast<uint32_t>(exit_value(s)) : 999u);
    cat(line, "\n");
    ut_print(line);
    ut_check(exited(s) && exit_value(s) == 0,
             "uid 1000 stores into a file twice the memory through a shared mapping; msync, munmap and fsync return");
    ut_check(syscall(SYS_unmount, "/mnt", 0) == 0, "ad0 unmounts after the mapped writes");
    ut_done();
}

}  // namespace

extern "C" int main() {
    if (env_number("ufs_ata.mapped", 0) != 0) mapped();
    ut_check(syscall(SYS_mkdir, "/mnt", 0755) == 0 && mount_ufs("/mnt", "/dev/rad0") == 0,
             "the soft-updates file system on ad0 mounts");
    raw_disk = open("/dev/rad0", O_RDONLY);
    ut_check(raw_disk >= 0, "ad0 opens for reading under the mount");
    cold_read();
    for (int w = 0; w < WRITERS; w++) {
        char dir[32] = "/mnt/w";
        cat_num(dir, static_cast<uint32_t>(w));
        ut_check(syscall(SYS_mkdir, dir, 0755) == 0 && syscall(SYS_chown, dir, 1000, 1000) == 0,
                 "a directory for each writer");
    }
    int pids[WRITERS];
    for (int w = 0; w < WRITERS; w++) pids[w] = spawn([w] { return writer(w); });
    bool all = true;
    for (int pid : pids) {
        int s = uproc::reap(pid);
        all = all && exited(s) && exit_value(s) == 0;
    }
    ut_check(all, "three uid-1000 writers write, rename, remove and fsync at once");
    uint32_t filled = fill();
    ut_check(filled > 100, "the fill wrote over 50 MB before the file system was full");
    int unmounted = syscall(SYS_unmount, "/mnt", 0);
    if (unmounted != 0) {
        char why[48] = "ufs_ata: unmount errno ";
        cat_num(why, static_cast<uint32_t>(errno));
        cat(why, "\n");
        ut_print(why);
    }
    ut_check(unmounted == 0, "ad0 unmounts");
    char line[64] = "ufs_ata: filled ";
    cat_num(line, filled);
    cat(line, " files\n");
    ut_print(line);

    ut_check(syscall(SYS_mkdir, "/big", 0755) == 0, "mkdir /big");
    ut_check(mount_ufs("/big", "/dev/rad1") == -1 && errno == EINVAL,
             "a file system larger than its disk does not mount: EINVAL");
    ut_done();
}
