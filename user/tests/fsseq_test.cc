// The file-system sequence tester (tests/kernel/fs_seq.py preloads a makefs image as md0 and
// its copy as md1, with or without the soft-updates flag). First the fixed cases as uid 1000,
// on the root's /tmp and on /mnt: a truncate must not leave the freed indirect block in use,
// shrinking under a shared mapping then growing reads zeros, a second cut inside the last
// block keeps the bytes below it, stores through a shared mapping past the end do not become
// data when the file grows (those files stay on /mnt for the host). Then root and uid 1000 run random sequences of file calls
// at once, each against its own model of what it may read: writes at offsets in the direct
// blocks and behind the single and double indirect blocks, truncates shorter and longer
// (some under a shared mapping), shared and private mappings with stores, renames across
// directories, links, unlinks, closes with names gone, rmdir of open and working
// directories; uid 1000 also tries root's files. Every byte read is compared with the model
// (root writes bytes with the high bit set, uid 1000 without, so a disclosure is named).
// Last each user prints its files ("fsseq: file PATH SIZE HASH"), /mnt is unmounted and the
// changed sectors printed for the host to check with ufscheck --strict and sleuthkit.
// Then uid 1000 fills a small second image (md2, its copy md3) and runs every write shape into
// ENOSPC at each point of its allocations, stores through a shared mapping into a hole whose
// write-back must fail visibly, and a cut-rewrite-fsync-remove loop on the full disk; a cut
// refused there keeps the stores past its length; uid 1001's fsync of uid 1000's file takes
// none of uid 1000's errors, whose own fsync fails until there is room; then eight users
// share the disk's last room (the crowd). Their files are listed for the host; the changed
// sectors follow "fsseq: the full disk" for ufscheck --strict and sleuthkit.
// Kernel words: fsseq.seed=N, fsseq.steps=N (per user), fsseq.rmdir_create=0 (do not try
// to make names in the removed directory), fsseq.trace=1 or 2 (root's or uid 1000's calls printed),
// fsseq.churn=N (rounds of the loop), fsseq.churn_room=KB (free room it starts with),
// fsseq.crowd=N (steps per crowd user), fsseq.crowd_room=KB (the room the crowd shares),
// fsseq.moves=N (steps per directory mover, user/tests/fsseq_moves.h; before the unmount),
// fsseq.swaps=N (rounds of two uid 1000 movers swapping directories between two parents,
// user/tests/fsseq_swaps.h; before the unmount, and in the ATA round on ad0 and on ad1,
// a disk without soft updates),
// fsseq.ata=1 (only the round on a soft-updates ad0, user/tests/fsseq_ata.h).
#include "past_end.h"
#include "proc_calls.h"
#include "rk_io.h"
#include "rk_sysctl.h"
#include "sector_dump.h"

namespace {

enum : int { ENOENT = 2, EACCES = 13, EPERM = 1 };
enum : int { O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0x200, O_EXCL = 0x800 };
enum : int { PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 0x1, MAP_PRIVATE = 0x2 };
constexpr int USER = 1000;
constexpr uint32_t PAGE = 4096, BSIZE = 8192;
constexpr int64_t SINGLE = 12 * int64_t{BSIZE};                        // behind the single indirect
constexpr int64_t DOUBLE = (12 + BSIZE / 4) * int64_t{BSIZE};          // behind the double indirect

int open(const char* path, int flags, int mode = 0) { return syscall(SYS_open, path, flags, mode); }
int ftruncate(int fd, int64_t len) {
    return syscall(SYS_ftruncate, fd, 0, static_cast<uint32_t>(len), static_cast<uint32_t>(len >> 32));
}
uint8_t* map(uint32_t len, int prot, int flags, int fd, int64_t off) {
    int r = syscall(SYS_mmap, 0, len, prot, flags, fd, 0, static_cast<uint32_t>(off), static_cast<uint32_t>(off >> 32));
    return r == -1 ? nullptr : reinterpret_cast<uint8_t*>(r);
}
int unmap(const void* a, uint32_t len) { return syscall(SYS_munmap, a, len); }
int64_t file_size(int fd) {
    k_stat st{};
    return fstat(fd, &st) == 0 ? st.size : -1;
}

bool same(const void* a, const void* b, size_t n) {
    const auto *x = static_cast<const uint8_t*>(a), *y = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return false;
    return true;
}

// src after what dst holds, cut to cap bytes with the terminator.
void append(char* dst, const char* src, size_t cap) {
    size_t at = strlen(dst);
    while (*src != '\0' && at + 1 < cap) dst[at++] = *src++;
    dst[at] = '\0';
}

void copy(char* dst, const char* src, size_t cap) {
    dst[0] = '\0';
    append(dst, src, cap);
}

// dir and name joined in a path buffer of 64 bytes.
void path_in(char* out, const char* dir, const char* name) {
    copy(out, dir, 64);
    append(out, name, 64);
}

void say(const char* a, uint32_t n = ~0u, const char* b = nullptr) {
    char line[200];
    size_t at = 0;
    for (const char* p = a; *p != '\0' && at < 120; p++) line[at++] = *p;
    if (n != ~0u) {
        line[at++] = ' ';
        at += static_cast<size_t>(utoa(n, line + at));
    }
    if (b != nullptr) line[at++] = ' ';
    for (const char* p = b; p != nullptr && *p != '\0' && at < 196; p++) line[at++] = *p;
    line[at++] = '\n';
    line[at] = '\0';
    ut_print(line);
}

// Runs body as uid 1000 in a child; its exit value (-1 when it did not exit).
template <typename F>
int as_user(F body) {
    int s = uproc::reap(uproc::spawn([&] { return syscall(SYS_setuid, USER) != 0 ? 99 : body(); }));
    return uproc::exited(s) ? uproc::exit_value(s) : -1;
}

bool zeros(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
        if (p[i] != 0) return false;
    return true;
}

// The host's hash of a file: FNV-1a over (offset, byte) of every non-zero byte, in order.
uint32_t hash_byte(uint32_t h, uint32_t at, uint8_t b) {
    if (b == 0) return h;
    h = (h ^ at) * 16777619u;
    return (h ^ b) * 16777619u;
}
constexpr uint32_t HASH_START = 2166136261u;

// "fsseq: file PATH SIZE HASH": the host finds the file in the image with that size and hash.
void say_file(const char* path, uint32_t size, uint32_t h) {
    char line[160] = "fsseq: file ";
    append(line, path, sizeof line);
    append(line, " ", sizeof line);
    utoa(size, line + strlen(line));
    append(line, " ", sizeof line);
    utoa(h, line + strlen(line));
    append(line, "\n", sizeof line);
    ut_print(line);
}

// ---------------------------------------------------------------- the fixed cases

// uid 1000 writes a byte behind the single indirect block and cuts the file to 0; root's 0600
// file then takes the freed blocks; uid 1000 writes the byte again through the same descriptor
// and must read only that byte, and the next cut must free only its own blocks.
void freed_indirect(const char* dir) {
    char mine[64], theirs[64];
    path_in(mine, dir, "/ind_mine");
    path_in(theirs, dir, "/ind_theirs");
    int go[2], done[2];
    ut_check(make_pipe(go) == 0 && make_pipe(done) == 0, "pipes");
    int pid = uproc::spawn([&] {
        if (syscall(SYS_setuid, USER) != 0) return 99;
        int fd = open(mine, O_RDWR | O_CREAT | O_EXCL, 0600);
        char c = 'x';
        k_stat first{}, again{};
        if (fd < 0 || pwrite(fd, "A", 1, SINGLE) != 1 || fstat(fd, &first) != 0 || ftruncate(fd, 0) != 0) return 1;
        if (write(done[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) return 2;
        static uint8_t got[2 * BSIZE];
        if (pwrite(fd, "B", 1, SINGLE) != 1 || fstat(fd, &again) != 0) return 3;
        // A stale indirect block names the old data block: no new one is counted.
        if (again.blocks != first.blocks) return 4;
        if (pread(fd, got, sizeof got, SINGLE - BSIZE) != static_cast<int>(BSIZE + 1)) return 5;
        if (!zeros(got, BSIZE) || got[BSIZE] != 'B') return 6;  // root's bytes would show here
        if (ftruncate(fd, 0) != 0) return 7;
        close(fd);
        return 0;
    });
    char c = 0;
    ut_check(read(done[0], &c, 1) == 1, "uid 1000 wrote behind the indirect block and cut the file");
    static uint8_t secret[16 * BSIZE];
    memset(secret, 0xee, sizeof secret);
    int fd = open(theirs, O_RDWR | O_CREAT, 0600);
    ut_check(fd >= 0 && pwrite(fd, secret, sizeof secret, 0) == static_cast<int>(sizeof secret), "root's file takes the blocks");
    c = 'g';
    ut_check(write(go[1], &c, 1) == 1, "go");
    int s = uproc::reap(pid);
    say("fsseq: freed indirect block case: uid 1000 ended with", static_cast<uint32_t>(uproc::exit_value(s)), dir);
    ut_check(uproc::exited(s) && uproc::exit_value(s) == 0,
             "uid 1000 reads only its own byte behind a freed indirect block; its next cut frees only its blocks");
    static uint8_t back[sizeof secret];
    ut_check(pread(fd, back, sizeof back, 0) == static_cast<int>(sizeof back) && same(back, secret, sizeof back),
             "root's file keeps its bytes");
    close(fd);
    for (int p : go) close(p);
    for (int p : done) close(p);
    // A block freed twice turns the file system read-only.
    fd = open(mine, O_RDWR);
    ut_check(fd >= 0 && pwrite(fd, "C", 1, 100) == 1 && syscall(SYS_unlink, mine) == 0 &&
                 syscall(SYS_unlink, theirs) == 0 && close(fd) == 0,
             "the file system is still writable after the cuts and removals");
}

// Three pages, stores through a shared mapping, cut to 100, grown to three pages: the stores
// below 100 stay, the rest reads zeros (through read and through the mapping). Then cuts
// within the last block, 1639 -> 366 -> 8, keep the bytes below each cut.
void cuts(const char* dir) {
    char path[64];
    path_in(path, dir, "/cuts");
    int code = as_user([&] {
        int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ftruncate(fd, 3 * PAGE) != 0) return 1;
        uint8_t* m = map(3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == nullptr) return 2;
        for (uint32_t i = 0; i < 3 * PAGE; i += 97) m[i] = static_cast<uint8_t>(i / 97 + 1);
        if (ftruncate(fd, 100) != 0 || ftruncate(fd, 3 * PAGE) != 0) return 3;
        static uint8_t got[3 * PAGE];
        if (pread(fd, got, sizeof got, 0) != static_cast<int>(3 * PAGE)) return 4;
        for (uint32_t i = 0; i < 3 * PAGE; i++) {
            uint8_t want = i < 100 && i % 97 == 0 ? static_cast<uint8_t>(i / 97 + 1) : 0;
            if (got[i] != want || m[i] != want) return 5;
        }
        unmap(m, 3 * PAGE);
        // Shrink then grow without a mapping.
        memset(got, 0x3c, sizeof got);
        if (pwrite(fd, got, sizeof got, 0) != static_cast<int>(sizeof got)) return 6;
        if (ftruncate(fd, 100) != 0 || ftruncate(fd, 3 * PAGE) != 0) return 7;
        if (pread(fd, got, sizeof got, 0) != static_cast<int>(3 * PAGE)) return 8;
        for (uint32_t i = 0; i < 3 * PAGE; i++)
            if (got[i] != (i < 100 ? 0x3c : 0)) return 9;
        // Two cuts inside the last block.
        for (uint32_t i = 0; i < 1639; i++) got[i] = static_cast<uint8_t>(i % 251 + 1);
        if (ftruncate(fd, 0) != 0 || pwrite(fd, got, 1639, 0) != 1639) return 10;
        if (ftruncate(fd, 366) != 0 || ftruncate(fd, 8) != 0) return 11;
        static uint8_t back[16];
        if (pread(fd, back, sizeof back, 0) != 8 || !same(back, got, 8)) return 12;
        close(fd);
        return syscall(SYS_unlink, path);
    });
    say("fsseq: cut cases: uid 1000 ended with", static_cast<uint32_t>(code), dir);
    ut_check(code == 0, "uid 1000: shrink and grow under a shared mapping reads zeros; two cuts keep the bytes below");
}

// ---------------------------------------------------------------- the full disk

// A second, small image (md2) is kept full by uid 1000's filler; each write shape meets
// ENOSPC at every point of its allocations (data block, fragment run grown or moved, the
// last fragments grown to a block, single and double indirect blocks), then the file is cut
// or removed. What a write reports written must read back, everything else zeros.
constexpr int ENOSPC = 28;
uint32_t churn_rounds, churn_room;
int fsync(int fd) { return syscall(SYS_fsync, fd); }
struct Piece {
    int64_t off;
    uint32_t len;
};
struct Shape {
    const char* name;
    Piece writes[3];
};
constexpr Shape SHAPES[] = {
    {"direct blocks", {{0, 40960}}},
    {"fragments grown in place and moved", {{0, 1500}, {1500, 5000}, {6500, 9000}}},
    {"last fragments grown to a block", {{0, 1500}, {3 * BSIZE + 100, 3000}}},
    {"across the single indirect", {{SINGLE - 2 * BSIZE - 10, 5 * BSIZE}}},
    {"behind the double indirect", {{DOUBLE - 100, 2 * BSIZE + 200}}},
    {"all three at once", {{SINGLE + 7, 100}, {DOUBLE + BSIZE, 100}, {BSIZE + 5, 100}}},
};

uint8_t pattern(int64_t at, uint32_t round) { return static_cast<uint8_t>((static_cast<uint32_t>(at) * 7 + round) % 255 + 1); }

// Fills with zero blocks, then fragments, until ENOSPC; the filler's size.
int64_t fill(int fd) {
    static uint8_t zero[BSIZE];
    int64_t at = file_size(fd);
    const uint32_t chunks[] = {BSIZE, 1024};
    for (uint32_t chunk : chunks) {
        for (;;) {
            int r = pwrite(fd, zero, chunk, at);
            if (r > 0) at += r;
            if (r != static_cast<int>(chunk)) break;
        }
    }
    return at;
}

// Every window of a write read back: its reported bytes, zeros around them below the size.
int check_windows(int fd, const Shape& s, const int* wrote, uint32_t round) {
    int64_t size = file_size(fd);
    static uint8_t got[12 * BSIZE];
    for (int w = 0; w < 3 && s.writes[w].len != 0; w++) {
        int64_t from = s.writes[w].off >= BSIZE ? s.writes[w].off - BSIZE : 0;
        int64_t to = s.writes[w].off + s.writes[w].len + BSIZE;
        if (to > size) to = size;
        if (from >= to) continue;
        auto n = static_cast<uint32_t>(to - from);
        if (pread(fd, got, n, from) != static_cast<int>(n)) return 1;
        for (uint32_t i = 0; i < n; i++) {
            int64_t at = from + i;
            uint8_t want = 0;
            for (int v = 0; v < 3 && s.writes[v].len != 0; v++)
                if (wrote[v] > 0 && at >= s.writes[v].off && at < s.writes[v].off + wrote[v]) want = pattern(at, round);
            if (got[i] != want) return 2;
        }
    }
    return 0;
}

int full_shapes(const char* dir) {
    char filler[64], path[64];
    path_in(filler, dir, "/filler");
    path_in(path, dir, "/shape");
    int ffd = open(filler, O_RDWR | O_CREAT, 0600);
    if (ffd < 0) return 100;
    uint32_t round = 0, hit = 0;
    static uint8_t data[12 * BSIZE];
    for (const Shape& s : SHAPES) {
        for (uint32_t room = 0; room < 10; room++, round++) {
            (void)syscall(SYS_sync);
            int64_t brim = fill(ffd);
            // room/2 blocks and a fragment every second time.
            int64_t cut = brim - (room / 2) * BSIZE - (room % 2) * 1024;
            if (ftruncate(ffd, cut < 0 ? 0 : cut) != 0) return 101;
            int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd < 0) return errno == ENOSPC ? 0 : 102;
            int wrote[3] = {0, 0, 0};
            for (int w = 0; w < 3 && s.writes[w].len != 0; w++) {
                const Piece& p = s.writes[w];
                for (uint32_t i = 0; i < p.len; i++) data[i] = pattern(p.off + i, round);
                wrote[w] = pwrite(fd, data, p.len, p.off);
                if (wrote[w] < 0 && errno != ENOSPC) return 103;
                if (wrote[w] != static_cast<int>(p.len)) hit++;
            }
            if (int e = check_windows(fd, s, wrote, round); e != 0) {
                say("fsseq: full disk: shape reads back wrong", room, s.name);
                return 103 + e;
            }
            // Cut inside the data half the time (the plain way also under soft updates), then gone.
            if (round % 2 == 1 && wrote[0] > 1) {
                if (ftruncate(fd, s.writes[0].off + wrote[0] / 2) != 0) return 106;
                if (fsync(fd) != 0) return 107;
            }
            if (round % 3 == 0 && ftruncate(fd, 0) != 0) return 108;
            if (close(fd) != 0 || syscall(SYS_unlink, path) != 0) return 109;
        }
    }
    say("fsseq: full disk: writes cut short by ENOSPC", hit);
    close(ffd);
    return hit == 0 ? 110 : 0;
}

// Stores through a shared mapping into a hole of a file on the full disk: a pwrite there fails
// with ENOSPC, and so does their write-back, which msync must report, or fsync after a
// munmap without msync.
int full_mapped(const char* dir) {
    char filler[64], path[64];
    path_in(filler, dir, "/filler");
    int ffd = open(filler, O_RDWR | O_CREAT, 0600);
    if (ffd < 0) return 130;
    constexpr uint32_t LEN = 3 * BSIZE;
    for (int way = 0; way < 2; way++) {
        path_in(path, dir, way == 0 ? "/mapped_msync" : "/mapped_fsync");
        // Made with room to spare (growing the file takes its last block), then the disk filled.
        int64_t brim = fill(ffd);
        if (ftruncate(ffd, brim > 16 * BSIZE ? brim - 16 * BSIZE : 0) != 0) return 131;
        int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ftruncate(fd, LEN) != 0) return 131;
        (void)syscall(SYS_sync);
        (void)fill(ffd);
        if (!fails(pwrite(fd, "x", 1, BSIZE), ENOSPC)) return 132;
        uint8_t* m = map(LEN, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == nullptr) return 133;
        for (uint32_t at = 100; at < LEN; at += PAGE) m[at] = static_cast<uint8_t>(at / PAGE + 1);
        (void)fill(ffd);  // whatever the syncer freed meanwhile
        if (way == 0) {
            int r = syscall(SYS_msync, m, LEN, 0);
            say("fsseq: full disk: msync of stores into a hole gave errno", r == 0 ? 0u : static_cast<uint32_t>(errno));
            if (r != -1 || errno != ENOSPC) return 134;
            if (unmap(m, LEN) != 0) return 135;
        } else {
            if (unmap(m, LEN) != 0) return 136;
            int r = fsync(fd);
            say("fsseq: full disk: fsync after stores into a hole gave errno", r == 0 ? 0u : static_cast<uint32_t>(errno));
            if (r != -1 || errno != ENOSPC) return 137;
        }
        if (ftruncate(fd, 0) != 0 || fsync(fd) != 0 || close(fd) != 0 || syscall(SYS_unlink, path) != 0) return 138;
    }
    close(ffd);
    return 0;
}

// A cut whose new last block is a hole fails on the full disk: the stores through a shared
// mapping past the asked length stay the file's and reach the disk once there is room.
int full_failed_cut(const char* dir) {
    char filler[64], path[64];
    path_in(filler, dir, "/filler");
    path_in(path, dir, "/cut_failed");
    int ffd = open(filler, O_RDWR | O_CREAT, 0600);
    if (ffd < 0) return 140;
    int64_t brim = fill(ffd);
    if (ftruncate(ffd, brim > 16 * BSIZE ? brim - 16 * BSIZE : 0) != 0) return 141;
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    static uint8_t block[BSIZE];
    memset(block, 0x11, sizeof block);
    const int64_t owned[] = {0, 2 * BSIZE, 3 * BSIZE};  // the block between stays a hole
    for (int64_t at : owned)
        if (fd < 0 || pwrite(fd, block, BSIZE, at) != static_cast<int>(BSIZE)) return 142;
    (void)syscall(SYS_sync);
    (void)fill(ffd);
    constexpr uint32_t LEN = 4 * BSIZE;
    uint8_t* m = map(LEN, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == nullptr) return 143;
    for (uint32_t at = 2 * BSIZE; at < LEN; at++) m[at] = pattern(at, 0);
    int r = ftruncate(fd, 12000);
    say("fsseq: full disk: a cut to a hole gave errno", r == 0 ? 0u : static_cast<uint32_t>(errno));
    if (!fails(r, ENOSPC)) return 144;
    static uint8_t got[LEN];
    if (file_size(fd) != LEN || pread(fd, got, LEN, 0) != static_cast<int>(LEN)) return 145;
    uint32_t h = HASH_START;
    for (uint32_t at = 0; at < LEN; at++) {
        uint8_t want = at < BSIZE ? 0x11 : at < 2 * BSIZE ? 0 : pattern(at, 0);
        if (got[at] != want) return 146;
        h = hash_byte(h, at, want);
    }
    if (unmap(m, LEN) != 0 || ftruncate(ffd, 0) != 0 || close(ffd) != 0 || syscall(SYS_unlink, filler) != 0) return 147;
    if (fsync(fd) != 0) return 148;
    say_file(path, LEN, h);
    return close(fd) == 0 ? 0 : 149;
}

// Stores through a shared mapping into holes of uid 1000's file on the full disk, unmapped:
// uid 1001, who only reads the file, is told nothing by its fsync and takes nothing away;
// uid 1000's fsync fails each time while the pages cannot be written, and once room is made
// writes them (the host finds them in the image).
void full_told(const char* dir) {
    char filler[64], path[64];
    path_in(filler, dir, "/filler");
    path_in(path, dir, "/told");
    int go[2], done[2];
    ut_check(make_pipe(go) == 0 && make_pipe(done) == 0, "pipes");
    constexpr uint32_t LEN = 4 * BSIZE;
    int writer = uproc::spawn([&] {
        if (syscall(SYS_setuid, USER) != 0) return 99;
        int ffd = open(filler, O_RDWR | O_CREAT, 0600);
        if (ffd < 0) return 1;
        int64_t brim = fill(ffd);
        int fd = -1;
        if (ftruncate(ffd, brim > 16 * BSIZE ? brim - 16 * BSIZE : 0) != 0 ||
            (fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0644)) < 0 || ftruncate(fd, LEN) != 0)
            return 2;
        (void)syscall(SYS_sync);
        (void)fill(ffd);
        uint8_t* m = map(LEN, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == nullptr) return 3;
        uint32_t h = HASH_START;
        for (uint32_t at = 100; at < LEN; at += PAGE) {
            m[at] = static_cast<uint8_t>(at / PAGE + 1);
            h = hash_byte(h, at, m[at]);
        }
        (void)fill(ffd);
        char c = 'w';
        if (unmap(m, LEN) != 0 || write(done[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) return 4;
        for (int i = 0; i < 2; i++) {
            int r = fsync(fd);
            say("fsseq: full disk: the writer's fsync gave errno", r == 0 ? 0u : static_cast<uint32_t>(errno));
            if (!fails(r, ENOSPC)) return 5 + i;
        }
        if (ftruncate(ffd, 0) != 0 || close(ffd) != 0 || syscall(SYS_unlink, filler) != 0) return 7;
        if (fsync(fd) != 0 || fsync(fd) != 0) return 8;
        say_file(path, LEN, h);
        return close(fd) == 0 ? 0 : 9;
    });
    char c = 0;
    ut_check(read(done[0], &c, 1) == 1, "uid 1000 stored into holes on the full disk");
    int reader = uproc::spawn([&] {
        if (syscall(SYS_setuid, USER + 1) != 0) return 99;
        int fd = open(path, O_RDONLY);
        if (fd < 0) return 1;
        int r = fsync(fd);
        say("fsseq: full disk: a reader's fsync gave errno", r == 0 ? 0u : static_cast<uint32_t>(errno));
        return r == 0 ? 0 : 2;
    });
    int rs = uproc::reap(reader);
    ut_check(uproc::exited(rs) && uproc::exit_value(rs) == 0, "uid 1001's fsync of a file it only reads is told nothing");
    c = 'g';
    ut_check(write(go[1], &c, 1) == 1, "go");
    int ws = uproc::reap(writer);
    say("fsseq: full disk: told: uid 1000 ended with", static_cast<uint32_t>(uproc::exit_value(ws)));
    ut_check(uproc::exited(ws) && uproc::exit_value(ws) == 0,
             "uid 1000's fsync fails while its stores cannot be written, then writes them once there is room");
    for (int p : go) close(p);
    for (int p : done) close(p);
}

// The loop that wore soft updates down: a file cut to nothing and written again, a second
// one written, fsynced and removed, on a disk kept nearly full.
int full_churn(const char* dir) {
    char filler[64], a[64], b[64];
    path_in(filler, dir, "/filler");
    path_in(a, dir, "/churn_a");
    path_in(b, dir, "/churn_b");
    int ffd = open(filler, O_RDWR | O_CREAT, 0600);
    int afd = open(a, O_RDWR | O_CREAT, 0600);
    if (ffd < 0 || afd < 0) return 120;
    int64_t brim = fill(ffd);
    int64_t room = int64_t{churn_room} * 1024;
    if (ftruncate(ffd, brim > room ? brim - room : 0) != 0) return 121;
    static uint8_t data[24 * BSIZE], got[12 * BSIZE];
    uint32_t short_writes = 0;
    for (uint32_t round = 0; round < churn_rounds; round++) {
        for (uint32_t i = 0; i < sizeof data; i++) data[i] = pattern(i, round);
        if (ftruncate(afd, 0) != 0) return 122;
        int n = pwrite(afd, data, 12 * BSIZE, 0);
        if (n < 0 && errno != ENOSPC) return 123;
        if (n != 12 * static_cast<int>(BSIZE)) short_writes++;
        int want = n < 0 ? 0 : n;
        if (file_size(afd) != want || pread(afd, got, sizeof got, 0) != want || !same(got, data, static_cast<size_t>(want)))
            return 124;
        int bfd = open(b, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (bfd < 0) {
            if (errno != ENOSPC) return 125;
            continue;
        }
        n = pwrite(bfd, data, sizeof data, 0);
        if (n < 0 && errno != ENOSPC) return 126;
        if (n != static_cast<int>(sizeof data)) short_writes++;
        if (fsync(bfd) != 0 && errno != ENOSPC) return 127;
        if (close(bfd) != 0 || syscall(SYS_unlink, b) != 0) return 128;
    }
    say("fsseq: full disk: churn writes cut short", short_writes);
    close(afd);
    close(ffd);
    return syscall(SYS_unlink, a) == 0 && syscall(SYS_unlink, filler) == 0 ? 0 : 129;
}

// past_end.h's two cases as uid 1000; on /mnt the files stay and are listed for the host.
void past_end_cases(const char* dir) {
    for (int w = 0; w < 2; w++) {
        bool by_write = w == 1;
        char path[64];
        copy(path, dir, sizeof path);
        append(path, by_write ? "/past_end_write" : "/past_end_truncate", sizeof path);
        int code = as_user([&] { return past_end::run(path, by_write); });
        say("fsseq: past-end case: uid 1000 ended with", static_cast<uint32_t>(code), path);
        ut_check(code == 0, by_write ? "uid 1000: stores past the end, then a write further on: the gap reads zeros"
                                     : "uid 1000: stores past the end, then ftruncate up: the grown range reads zeros");
        if (strcmp(dir, "/tmp") == 0) {
            ut_check(syscall(SYS_unlink, path) == 0, "past-end file removed");
            continue;
        }
        uint32_t h = HASH_START, size = past_end::final_size(by_write);
        for (uint32_t i = 0; i < size; i++) h = hash_byte(h, i, past_end::byte_at(i, by_write));
        say_file(path, size, h);
    }
}

// ---------------------------------------------------------------- the model

uint32_t seed_base, steps, rmdir_create, trace_user, moves_steps, swap_rounds;
int done_on_failure = -1;  // a crowd user's end of the pipe its parent counts the users on

struct Rng {
    uint32_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }
    bool one_in(uint32_t n) { return below(n) == 0; }
};

// The places a file is written: the direct blocks, around the first block the single indirect
// block maps, and around the first the double indirect maps. Nothing else is ever written.
struct Region {
    int64_t start;
    uint32_t len;
};
constexpr Region REGIONS[] = {{0, 40960}, {SINGLE - 2 * BSIZE, 6 * PAGE}, {DOUBLE - BSIZE, 6 * PAGE}};
constexpr int NREG = 3;
constexpr int NFILES = 5, NNAMES = 3, NDIRS = 4;

struct File {
    bool used;
    int fd;
    int64_t size;
    int nnames;
    char names[NNAMES][64];
    uint8_t r0[40960], r1[6 * PAGE], r2[6 * PAGE];
    uint8_t* region(int r) { return r == 0 ? r0 : r == 1 ? r1 : r2; }
};

struct User {
    uint32_t who;  // 0 root, 1 uid 1000
    Rng rng;
    uint32_t step;
    File files[NFILES];
    char dirs[NDIRS][32];  // home, home/d1, home/d2, the shared directory
    bool dir_there[NDIRS];
    uint32_t made;
    uint8_t tag() { return who == 0 ? 0x80 : 0x00; }
    uint8_t byte() { return static_cast<uint8_t>(tag() | (rng.below(127) + 1)); }
};

User me;

// With fsseq.trace=1 (root) or 2 (uid 1000): each call of that user's sequence.
void trace(const char* op, const File& f, uint32_t a = 0, uint32_t b = 0) {
    if (trace_user != me.who + 1) return;
    char line[96] = "fsseq: step ";
    utoa(me.step, line + strlen(line));
    append(line, " ", sizeof line);
    append(line, op, sizeof line);
    append(line, " file ", sizeof line);
    utoa(static_cast<uint32_t>(&f - me.files), line + strlen(line));
    const uint32_t args[] = {a, b};
    for (uint32_t v : args) {
        append(line, " ", sizeof line);
        utoa(v, line + strlen(line));
    }
    append(line, "\n", sizeof line);
    ut_print(line);
}

[[noreturn]] void failed(const char* what, int64_t at = -1, int got = -1, int want = -1) {
    char line[240] = "FAIL fsseq: seed ";
    size_t n = strlen(line);
    n += static_cast<size_t>(utoa(seed_base, line + n));
    append(line, me.who == 0 ? " user root" : " user 1000", sizeof line);
    append(line, " step ", sizeof line);
    utoa(me.step, line + strlen(line));
    append(line, ": ", sizeof line);
    append(line, what, sizeof line);
    if (at >= 0) {
        append(line, " at ", sizeof line);
        utoa(static_cast<uint32_t>(at), line + strlen(line));
        append(line, " read ", sizeof line);
        utoa(static_cast<uint32_t>(got), line + strlen(line));
        append(line, " want ", sizeof line);
        utoa(static_cast<uint32_t>(want), line + strlen(line));
        if (got > 0 && (got & 0x80) != me.tag()) append(line, " (the other user's byte)", sizeof line);
    }
    append(line, "\n", sizeof line);
    ut_print(line);
    if (done_on_failure >= 0) (void)write(done_on_failure, "f", 1);
    _exit(1);
}

void must(bool ok, const char* what) {
    if (ok) return;
    int error = errno;
    char line[120];
    copy(line, what, sizeof line);
    append(line, " (errno ", sizeof line);
    utoa(static_cast<uint32_t>(error), line + strlen(line));
    append(line, ")", sizeof line);
    failed(line);
}

// Zeros in the model from len on.
void model_cut(File& f, int64_t len) {
    for (int r = 0; r < NREG; r++) {
        const Region& g = REGIONS[r];
        if (len >= g.start + g.len) continue;
        int64_t from = len > g.start ? len - g.start : 0;
        memset(f.region(r) + from, 0, static_cast<size_t>(g.len - from));
    }
    f.size = len;
}

uint32_t model_hash(File& f) {
    uint32_t h = HASH_START;
    for (int r = 0; r < NREG; r++)
        for (uint32_t i = 0; i < REGIONS[r].len; i++)
            h = hash_byte(h, static_cast<uint32_t>(REGIONS[r].start + i), f.region(r)[i]);
    return h;
}

// The whole file read back against the model, region by region, and its size.
void check_file(File& f) {
    must(file_size(f.fd) == f.size, "fstat size differs from the model");
    static uint8_t got[40960];
    for (int r = 0; r < NREG; r++) {
        const Region& g = REGIONS[r];
        if (f.size <= g.start) continue;
        uint32_t n = static_cast<uint32_t>(f.size - g.start < g.len ? f.size - g.start : g.len);
        if (pread(f.fd, got, n, g.start) != static_cast<int>(n)) failed("short read");
        const uint8_t* want = f.region(r);
        for (uint32_t i = 0; i < n; i++)
            if (got[i] != want[i]) failed("read differs", g.start + i, got[i], want[i]);
    }
    uint8_t c;
    must(pread(f.fd, &c, 1, f.size) == 0, "read at the end gives bytes");
}

// An offset in region r, near a block or fragment edge half the time.
uint32_t pick_offset(const Region& g) {
    if (me.rng.one_in(2)) return me.rng.below(g.len);
    uint32_t edge = me.rng.one_in(2) ? BSIZE : 1024;
    auto start = static_cast<uint32_t>(g.start);  // every region lies below 4 GB
    uint32_t o = (start + me.rng.below(g.len)) / edge * edge - start + me.rng.below(5);
    o = o >= 2 ? o - 2 : o;
    return o < g.len ? o : g.len - 1;
}

File* pick_file() {
    int start = static_cast<int>(me.rng.below(NFILES));
    for (int i = 0; i < NFILES; i++) {
        File& f = me.files[(start + i) % NFILES];
        if (f.used) return &f;
    }
    return nullptr;
}

int pick_dir() {
    for (;;) {
        int d = static_cast<int>(me.rng.below(NDIRS));
        if (me.dir_there[d]) return d;
    }
}

void new_name(char* out, int d) {
    copy(out, me.dirs[d], 64);
    append(out, me.who == 0 ? "/u0_" : "/u1_", 64);
    utoa(me.made++, out + strlen(out));
}

bool in_dir(const char* name, int d) {
    size_t n = strlen(me.dirs[d]);
    if (!same(name, me.dirs[d], n) || name[n] != '/') return false;
    for (const char* p = name + n + 1; *p != '\0'; p++)
        if (*p == '/') return false;
    return true;
}

void op_create() {
    for (File& f : me.files) {
        if (f.used) continue;
        new_name(f.names[0], pick_dir());
        f.fd = open(f.names[0], O_RDWR | O_CREAT | O_EXCL, 0600);
        must(f.fd >= 0, "create");
        f.used = true;
        f.nnames = 1;
        model_cut(f, 0);
        return;
    }
}

void op_write(File& f) {
    int r = static_cast<int>(me.rng.below(NREG));
    const Region& g = REGIONS[r];
    uint32_t off = pick_offset(g);
    uint32_t lens[] = {1 + me.rng.below(16), 1 + me.rng.below(1100), 1 + me.rng.below(9000)};
    uint32_t n = lens[me.rng.below(3)];
    if (n > g.len - off) n = g.len - off;
    static uint8_t data[9000];
    for (uint32_t i = 0; i < n; i++) data[i] = me.byte();
    trace("write", f, static_cast<uint32_t>(g.start) + off, n);
    if (pwrite(f.fd, data, n, g.start + off) != static_cast<int>(n)) failed("write");
    memcpy(f.region(r) + off, data, n);
    if (g.start + off + n > f.size) f.size = g.start + off + n;
}

int64_t pick_length(const File& f) {
    switch (me.rng.below(4)) {
    case 0: return 0;
    case 1: return f.size / 2;
    default: {
        const Region& g = REGIONS[me.rng.below(NREG)];
        return g.start + pick_offset(g);
    }
    }
}

// A cut or growth the model follows; on the crowd's full disk it may be refused with ENOSPC
// instead, and then nothing changed.
bool in_crowd;
void cut(File& f, int64_t len, const char* what) {
    trace(what, f, static_cast<uint32_t>(len));
    if (ftruncate(f.fd, len) == 0) model_cut(f, len);
    else must(in_crowd && errno == ENOSPC, what);
}

void op_truncate(File& f) { cut(f, pick_length(f), "ftruncate"); }

// Stores through a shared mapping of a region (one of the first nreg, within the file), seen at
// once by read; some runs cut and grow the file under the mapping first.
void op_shared(File& f, int nreg = NREG) {
    int r = static_cast<int>(me.rng.below(static_cast<uint32_t>(nreg)));
    const Region& g = REGIONS[r];
    if (f.size <= g.start) return;
    uint8_t* m = map(g.len, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, g.start);
    must(m != nullptr, "shared mmap");
    auto within = [&] { return static_cast<uint32_t>(f.size - g.start < g.len ? f.size - g.start : g.len); };
    for (uint32_t k = 1 + me.rng.below(40); k > 0; k--) {
        uint32_t at = me.rng.below(within());
        m[at] = f.region(r)[at] = me.byte();
        trace("shared store", f, static_cast<uint32_t>(g.start) + at, m[at]);
    }
    if (me.rng.one_in(2)) {
        cut(f, g.start + me.rng.below(within()), "ftruncate under a mapping");
        cut(f, g.start + g.len - me.rng.below(3) * 1000, "ftruncate up under a mapping");  // or down
        if (f.size > g.start) {  // a refused growth can leave the region empty
            uint32_t at = me.rng.below(within());
            m[at] = f.region(r)[at] = me.byte();
            trace("shared store", f, static_cast<uint32_t>(g.start) + at, m[at]);
            for (uint32_t i = 0; i < within(); i++)
                if (m[i] != f.region(r)[i]) failed("the mapping differs after the cut", g.start + i, m[i], f.region(r)[i]);
        }
    }
    trace("munmap shared", f, static_cast<uint32_t>(g.start));
    must(unmap(m, g.len) == 0, "munmap");
}

// A private mapping's store stays in the mapping.
void op_private(File& f) {
    if (f.size == 0) return;
    uint32_t len = static_cast<uint32_t>(f.size < 40960 ? f.size : 40960);
    uint8_t* m = map(len, PROT_READ | PROT_WRITE, MAP_PRIVATE, f.fd, 0);
    must(m != nullptr, "private mmap");
    uint32_t at = me.rng.below(len);
    uint8_t b = me.byte();
    for (uint32_t i = 0; i < len; i++)
        if (m[i] != f.r0[i]) failed("the private mapping differs", i, m[i], f.r0[i]);
    trace("private store", f, at);
    m[at] = b;
    uint8_t c = 0;
    must(pread(f.fd, &c, 1, at) == 1 && c == f.r0[at], "a private store reached the file");
    must(m[at] == b, "the private store is gone");
    must(unmap(m, len) == 0, "munmap");
}

void op_rename(File& f) {
    if (f.nnames == 0) return;
    int i = static_cast<int>(me.rng.below(static_cast<uint32_t>(f.nnames)));
    char to[64];
    new_name(to, pick_dir());
    must(syscall(SYS_rename, f.names[i], to) == 0, "rename");
    copy(f.names[i], to, 64);
}

void op_link(File& f) {
    if (f.nnames == 0 || f.nnames == NNAMES) return;
    new_name(f.names[f.nnames], pick_dir());
    must(syscall(SYS_link, f.names[0], f.names[f.nnames]) == 0, "link");
    f.nnames++;
}

void op_unlink(File& f) {
    if (f.nnames == 0) return;
    int i = static_cast<int>(me.rng.below(static_cast<uint32_t>(f.nnames)));
    must(syscall(SYS_unlink, f.names[i]) == 0, "unlink");
    f.nnames--;
    copy(f.names[i], f.names[f.nnames], 64);
}

// Closed and opened again by a name; with no name left the file goes.
void op_reopen(File& f) {
    check_file(f);
    trace("reopen", f, static_cast<uint32_t>(f.nnames));
    close(f.fd);
    if (f.nnames == 0) {
        f.used = false;
        return;
    }
    f.fd = open(f.names[me.rng.below(static_cast<uint32_t>(f.nnames))], O_RDWR);
    must(f.fd >= 0, "open again");
    check_file(f);
}

// A subdirectory with none of our names: removed while open and our working directory, then
// made again later.
void op_dirs() {
    int d = 1 + static_cast<int>(me.rng.below(2));
    if (!me.dir_there[d]) {
        must(syscall(SYS_mkdir, me.dirs[d], 0700) == 0, "mkdir");
        me.dir_there[d] = true;
        return;
    }
    for (File& f : me.files)
        for (int i = 0; f.used && i < f.nnames; i++)
            if (in_dir(f.names[i], d)) return;
    int dfd = open(me.dirs[d], O_RDONLY);
    must(dfd >= 0 && syscall(SYS_chdir, me.dirs[d]) == 0, "open and enter the directory");
    must(syscall(SYS_rmdir, me.dirs[d]) == 0, "rmdir of an open working directory");
    me.dir_there[d] = false;
    if (rmdir_create) {
        must(fails(open("made", O_RDWR | O_CREAT, 0600), ENOENT), "a create in the removed directory");
        must(fails(syscall(SYS_mkdir, "made", 0700), ENOENT), "a mkdir in the removed directory");
    }
    must(syscall(SYS_chdir, me.dirs[0]) == 0 && close(dfd) == 0, "leave the directory");
}

// uid 1000 against root's files: root's names in the shared directory open for nobody else,
// and are not uid 1000's to remove; root's home is closed.
void op_probe() {
    int dfd = open("/mnt/shared", O_RDONLY);
    must(dfd >= 0, "open the shared directory");
    static uint8_t buf[2048];
    long base = 0;
    int n = syscall(SYS_getdirentries, dfd, buf, sizeof buf, &base);
    for (int at = 0; n > 0 && at < n;) {
        uint16_t reclen;
        memcpy(&reclen, buf + at + 4, 2);
        if (reclen == 0) break;
        const char* name = reinterpret_cast<const char*>(buf + at + 8);
        if (same(name, "u0_", 3)) {
            char path[64] = "/mnt/shared/";
            append(path, name, sizeof path);
            int fd = open(path, O_RDONLY);
            if (fd >= 0) failed("uid 1000 opened root's 0600 file");
            must(errno == EACCES || errno == ENOENT, "opening root's file: not EACCES");
            must(syscall(SYS_unlink, path) == -1 && (errno == EPERM || errno == ENOENT),
                 "uid 1000 removed root's name from the sticky directory");
        }
        at += reclen;
    }
    close(dfd);
    must(fails(open("/mnt/h0/x", O_RDONLY), EACCES), "root's home is open to uid 1000");
}

void run_user(uint32_t who) {
    me.who = who;
    me.rng.s = seed_base * 2654435761u + who * 40503u + 1;
    const char* home = who == 0 ? "/mnt/h0" : "/mnt/h1";
    copy(me.dirs[0], home, 32);
    copy(me.dirs[1], home, 32);
    append(me.dirs[1], "/d1", 32);
    copy(me.dirs[2], home, 32);
    append(me.dirs[2], "/d2", 32);
    copy(me.dirs[3], "/mnt/shared", 32);
    me.dir_there[0] = me.dir_there[3] = true;
    must(syscall(SYS_chdir, home) == 0, "enter home");
    for (me.step = 0; me.step < steps; me.step++) {
        uint32_t pick = me.rng.below(100);
        File* f = pick_file();
        if (f == nullptr || pick < 5) {
            op_create();
            continue;
        }
        if (pick < 35) op_write(*f);
        else if (pick < 47) op_truncate(*f);
        else if (pick < 55) op_shared(*f);
        else if (pick < 59) op_private(*f);
        else if (pick < 66) op_rename(*f);
        else if (pick < 70) op_link(*f);
        else if (pick < 75) op_unlink(*f);
        else if (pick < 80) op_reopen(*f);
        else if (pick < 85) op_dirs();
        else if (pick < 88 && who == 1) op_probe();
        if (f->used) check_file(*f);
    }
    // What the host finds in the image: each file with a name, its size and the hash of its
    // non-zero bytes by offset.
    for (File& f : me.files) {
        if (!f.used) continue;
        check_file(f);
        if (f.nnames == 0) continue;
        say_file(f.names[0], static_cast<uint32_t>(f.size), model_hash(f));
        close(f.fd);
    }
}

}  // namespace

#include "fsseq_moves.h"
#include "fsseq_swaps.h"
#include "fsseq_ata.h"

namespace {

// ---------------------------------------------------------------- the crowd
// Eight users share the nearly full disk, each with a file in /full/crowd the others may read:
// writes (a short one counts what it reports), cuts and growth by ftruncate (a failed one
// changes nothing), stores through a shared mapping with cuts and growth under it, fsync of
// their own file (ENOSPC taken) and of the others' (a reader is told nothing). Every step is
// read back against the model; then room is made, every user's fsync must succeed, and its
// file goes to the host.
constexpr uint32_t CROWD = 8;
constexpr int CROWD_REG = 2;  // below the double indirect: sleuthkit reads no file larger than its disk
uint32_t crowd_steps, crowd_room;

void crowd_name(char* out, uint32_t i) {
    copy(out, "/full/crowd/u", 64);
    utoa(i, out + strlen(out));
}

void crowd_write(File& f) {
    int r = static_cast<int>(me.rng.below(CROWD_REG));
    const Region& g = REGIONS[r];
    uint32_t off = pick_offset(g);
    uint32_t n = 1 + me.rng.below(me.rng.one_in(2) ? 1100 : 9000);
    if (n > g.len - off) n = g.len - off;
    static uint8_t data[9000];
    for (uint32_t i = 0; i < n; i++) data[i] = me.byte();
    int got = pwrite(f.fd, data, n, g.start + off);
    must(got >= 0 || errno == ENOSPC, "crowd write");
    if (got <= 0) return;
    memcpy(f.region(r) + off, data, static_cast<size_t>(got));
    if (g.start + off + got > f.size) f.size = g.start + off + got;
}

void crowd_user(uint32_t i, int done_fd, int go_fd) {
    me.who = 1;
    me.rng.s = seed_base * 2654435761u + (i + 7) * 40503u;
    done_on_failure = done_fd;
    in_crowd = true;
    File& f = me.files[0];
    crowd_name(f.names[0], i);
    f.fd = open(f.names[0], O_RDWR | O_CREAT | O_EXCL, 0644);
    must(f.fd >= 0, "create");
    f.used = true;
    f.nnames = 1;
    model_cut(f, 0);
    for (me.step = 0; me.step < crowd_steps; me.step++) {
        uint32_t pick = me.rng.below(100);
        if (pick < 40) {
            crowd_write(f);
        } else if (pick < 60) {
            const Region& g = REGIONS[me.rng.below(CROWD_REG)];
            cut(f, me.rng.one_in(4) ? f.size / 2 : g.start + pick_offset(g), "ftruncate");
        } else if (pick < 75) {
            op_shared(f, CROWD_REG);
        } else if (pick < 85) {
            must(fsync(f.fd) == 0 || errno == ENOSPC, "fsync of the own file");
        } else {
            char other[64];
            crowd_name(other, (i + 1 + me.rng.below(CROWD - 1)) % CROWD);
            int fd = open(other, O_RDONLY);
            must(fd >= 0 || errno == ENOENT, "open another user's file to read");
            if (fd >= 0) {
                must(fsync(fd) == 0, "a reader's fsync of another user's file is told of an error");
                close(fd);
            }
        }
        check_file(f);
    }
    char c = 'd';
    done_on_failure = -1;
    must(write(done_fd, &c, 1) == 1 && read(go_fd, &c, 1) == 1, "wait for room");
    must(fsync(f.fd) == 0, "fsync once there is room");
    check_file(f);
    say_file(f.names[0], static_cast<uint32_t>(f.size), model_hash(f));
    close(f.fd);
}

void crowd() {
    ut_check(syscall(SYS_mkdir, "/full/crowd", 0777) == 0 && syscall(SYS_chmod, "/full/crowd", 01777) == 0,
             "/full/crowd");
    // The room the crowd shares, left by a user's filler so the reserve stays closed to all.
    int code = as_user([] {
        int ffd = open("/full/crowd/filler", O_RDWR | O_CREAT, 0600);
        int64_t brim = ffd < 0 ? -1 : fill(ffd);
        int64_t room = int64_t{crowd_room} * 1024;
        return brim >= 0 && ftruncate(ffd, brim > room ? brim - room : 0) == 0 ? 0 : 1;
    });
    ut_check(code == 0, "uid 1000 fills the disk but for the crowd's room");
    int go[2], done[2];
    ut_check(make_pipe(go) == 0 && make_pipe(done) == 0, "pipes");
    int pids[CROWD];
    for (uint32_t i = 0; i < CROWD; i++) {
        pids[i] = uproc::spawn([&] {
            if (syscall(SYS_setuid, USER + 10 + i) != 0) return 99;
            crowd_user(i, done[1], go[0]);
            return 0;
        });
    }
    char c[CROWD];
    uint32_t waited = 0;
    for (int n; waited < CROWD && (n = read(done[0], c, CROWD - waited)) > 0;) waited += static_cast<uint32_t>(n);
    ut_check(syscall(SYS_unlink, "/full/crowd/filler") == 0, "room made");
    memset(c, 'g', sizeof c);
    ut_check(write(go[1], c, CROWD) == static_cast<int>(CROWD), "go");
    for (uint32_t i = 0; i < CROWD; i++) {
        int st = uproc::reap(pids[i]);
        ut_check(uproc::exited(st) && uproc::exit_value(st) == 0, "a crowd user's file matched its model throughout");
    }
    for (int p : go) close(p);
    for (int p : done) close(p);
}

}  // namespace

extern "C" int main() {
    seed_base = static_cast<uint32_t>(env_number("fsseq.seed", 1));
    steps = static_cast<uint32_t>(env_number("fsseq.steps", 1500));
    rmdir_create = static_cast<uint32_t>(env_number("fsseq.rmdir_create", 1));
    trace_user = static_cast<uint32_t>(env_number("fsseq.trace", 0));
    churn_rounds = static_cast<uint32_t>(env_number("fsseq.churn", 40));
    churn_room = static_cast<uint32_t>(env_number("fsseq.churn_room", 256));
    crowd_steps = static_cast<uint32_t>(env_number("fsseq.crowd", 150));
    crowd_room = static_cast<uint32_t>(env_number("fsseq.crowd_room", 320));
    moves_steps = static_cast<uint32_t>(env_number("fsseq.moves", 1500));
    swap_rounds = static_cast<uint32_t>(env_number("fsseq.swaps", 40));
    say("fsseq: seed", seed_base);
    if (env_number("fsseq.ata", 0) != 0) ata::run(seed_base, moves_steps);
    say("fsseq: steps per user", steps);

    ut_check(syscall(SYS_mkdir, "/mnt", 0755) == 0, "mkdir /mnt");
    ut_check(mount_ufs("/mnt", 0, "/dev/rmd0") == 0, "mount md0 on /mnt");
    k_statfs sfs{};
    ut_check(syscall(SYS_statfs, "/mnt", &sfs) == 0, "statfs /mnt");
    say((sfs.flags & 0x200000) ? "fsseq: soft updates on" : "fsseq: soft updates off");

    ut_check(syscall(SYS_mkdir, "/mnt/tmp", 0777) == 0 && syscall(SYS_chmod, "/mnt/tmp", 01777) == 0, "/mnt/tmp");
    const char* const dirs[] = {"/tmp", "/mnt/tmp"};
    for (const char* dir : dirs) {
        cuts(dir);
        freed_indirect(dir);
        past_end_cases(dir);
    }

    ut_check(syscall(SYS_mkdir, "/mnt/shared", 0777) == 0 && syscall(SYS_chmod, "/mnt/shared", 01777) == 0 &&
                 syscall(SYS_mkdir, "/mnt/h0", 0700) == 0 && syscall(SYS_mkdir, "/mnt/h1", 0700) == 0 &&
                 syscall(SYS_chown, "/mnt/h1", USER, USER) == 0,
             "the homes and the shared directory");
    int64_t began = now_us();
    int root_pid = uproc::spawn([] {
        run_user(0);
        return 0;
    });
    int user_pid = uproc::spawn([] {
        if (syscall(SYS_setuid, USER) != 0) return 99;
        run_user(1);
        return 0;
    });
    int rs = uproc::reap(root_pid), us = uproc::reap(user_pid);
    say("fsseq: the sequences took ms", static_cast<uint32_t>(now_us() - began) / 1000);
    ut_check(uproc::exited(rs) && uproc::exit_value(rs) == 0, "root's sequence matched its model");
    ut_check(uproc::exited(us) && uproc::exit_value(us) == 0, "uid 1000's sequence matched its model");
    ut_check(moves::run(seed_base, moves_steps),
             "uid 1000's directory moves, directory fsyncs and a writer beside them finish in time");
    ut_check(swaps::run("/mnt/swaps", swap_rounds), "uid 1000's directory swaps: one move of each pair fails, both found");
    ut_check(syscall(SYS_unmount, "/mnt", 0) == 0, "unmount");
    (void)dump_changed_sectors("/dev/rmd0", "/dev/rmd1");

    say("fsseq: the full disk");
    ut_check(syscall(SYS_mkdir, "/full", 0755) == 0 && mount_ufs("/full", 0, "/dev/rmd2") == 0 &&
                 syscall(SYS_chmod, "/full", 0777) == 0,
             "mount md2 on /full");
    int code = as_user([] { return full_shapes("/full"); });
    say("fsseq: full disk: shapes: uid 1000 ended with", static_cast<uint32_t>(code));
    ut_check(code == 0, "uid 1000: every write shape cut short by ENOSPC reads back what it reported written");
    code = as_user([] { return full_mapped("/full"); });
    say("fsseq: full disk: mapped: uid 1000 ended with", static_cast<uint32_t>(code));
    ut_check(code == 0, "uid 1000: a failed write-back of stores into a hole is reported by msync and fsync");
    code = as_user([] { return full_churn("/full"); });
    say("fsseq: full disk: churn: uid 1000 ended with", static_cast<uint32_t>(code));
    ut_check(code == 0, "uid 1000: cut, rewrite, fsync and remove on a full disk read back");
    code = as_user([] { return full_failed_cut("/full"); });
    say("fsseq: full disk: failed cut: uid 1000 ended with", static_cast<uint32_t>(code));
    ut_check(code == 0, "uid 1000: a cut refused for want of room keeps the stores past the asked length");
    full_told("/full");
    crowd();
    ut_check(syscall(SYS_unmount, "/full", 0) == 0, "unmount /full");
    (void)dump_changed_sectors("/dev/rmd2", "/dev/rmd3");
    ut_done();
}
