// The sequence tester's ATA round (fsseq.ata=1; tests/kernel/fs_seq.py --ata): a small
// soft-updates disk on ad0, where writes sleep on the device with locks held. The directory
// moves and swaps run there as uid 1000 (the swaps on ad1 too, a disk without soft updates); then a removed file kept by its mapping while the disk fills,
// whose blocks and inodes must all come back within the soft-updates bound; then stores through
// a shared mapping into a sparse file on the full disk while a hog takes memory until it is
// killed (their write-backs fail and may be given up), room, fsync, munmap, unmount and remount: what read
// returned before the unmount reads back after it, and nothing fsync called written is gone.
#pragma once

namespace ata {

enum : int { EIO = 5 };
constexpr int MAP_ANON = 0x1000;
constexpr uint32_t kMapped = 64 * 1024;                       // the removed mapped file
constexpr uint32_t kInodes = 20;  // empty files beside the filler: all fit the directory's first block
constexpr uint32_t kSparse = 2 * 1024 * 1024;                 // the hole behind the indirect block
constexpr uint32_t kSparsePages = kSparse / PAGE;
constexpr uint32_t kSettleMs = 1500;                          // a syncer pass, with slack for a busy host
constexpr uint32_t kHogHoldMs = 3000;

// The documented bound for soft updates' lazy frees: two rounds of sync and a syncer pass,
// two more for each level of directories removed below a removed directory.
void settle(int levels = 0) {
    for (int i = 0; i < 2 + 2 * levels; i++) {
        (void)syscall(SYS_sync);
        sleep_ms(kSettleMs);
    }
}

k_statfs room() {
    k_statfs s{};
    ut_check(syscall(SYS_statfs, "/mnt", &s) == 0, "statfs /mnt");
    return s;
}

// uid 1000 maps a file, removes it, fills the disk's blocks and some inodes beside it, stores
// through the mapping, then frees everything.
int removed_mapped() {
    static uint8_t data[kMapped];
    int fd = open("/mnt/u/mapped", O_RDWR | O_CREAT | O_EXCL, 0600);
    for (uint32_t i = 0; i < kMapped; i++) data[i] = static_cast<uint8_t>(i % 251 + 1);
    if (fd < 0 || pwrite(fd, data, kMapped, 0) != static_cast<int>(kMapped)) return 150;
    uint8_t* m = map(kMapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == nullptr || syscall(SYS_unlink, "/mnt/u/mapped") != 0 || close(fd) != 0) return 151;
    int ffd = open("/mnt/u/filler", O_RDWR | O_CREAT | O_EXCL, 0600);
    if (ffd < 0) return 152;
    (void)fill(ffd);
    char name[64];
    for (uint32_t i = 0; i < kInodes; i++) {
        copy(name, "/mnt/u/i", 64);
        utoa(i, name + strlen(name));
        int f = open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (f < 0 || close(f) != 0) return 153;
    }
    for (uint32_t at = 0; at < kMapped; at += PAGE) m[at + 7] ^= 0x55;
    if (!same(m + PAGE, data + PAGE, 7)) return 154;
    if (close(ffd) != 0 || syscall(SYS_unlink, "/mnt/u/filler") != 0) return 155;
    for (uint32_t i = 0; i < kInodes; i++) {
        copy(name, "/mnt/u/i", 64);
        utoa(i, name + strlen(name));
        if (syscall(SYS_unlink, name) != 0) return 156;
    }
    return unmap(m, kMapped) == 0 ? 0 : 157;
}

uint8_t sparse_byte(uint32_t page) { return static_cast<uint8_t>(page % 253 + 1); }

// Takes memory until the page-out daemon kills it (or 512 MB), then holds it a while: the
// writer's failing write-backs are tried and given up under the shortage, and the pages left
// valid beside given-up ones are read back through read clusters afterwards.
int hog() {
    constexpr uint32_t CHUNK = 1024 * 1024;
    for (uint32_t taken = 0; taken < 512 * CHUNK; taken += CHUNK) {
        int r = syscall(SYS_mmap, 0, CHUNK, PROT_READ | PROT_WRITE, int{MAP_PRIVATE} | MAP_ANON, -1, 0, 0, 0);
        if (r == -1) break;
        auto* p = reinterpret_cast<volatile uint8_t*>(r);
        for (uint32_t at = 0; at < CHUNK; at += PAGE) p[at] = 1;
    }
    sleep_ms(kHogHoldMs);
    return 0;
}

// uid 1000's stores into a hole behind an existing indirect block on the full disk; the parent
// removes the filler once the hog is done and lets the frees land (go), then the writer fsyncs
// and unmaps. Exits 0 when fsync succeeded, 1 when it reported given-up pages (EIO).
int sparse_writer(int stored_fd, int go_fd) {
    int fd = open("/mnt/u/sparse", O_RDWR | O_CREAT | O_EXCL, 0600);
    int ffd = open("/mnt/u/filler", O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ffd < 0 || pwrite(fd, "i", 1, SINGLE) != 1 || ftruncate(fd, SINGLE + kSparse) != 0) return 160;
    if (fsync(fd) != 0) return 161;
    (void)fill(ffd);
    uint8_t* m = map(kSparse, PROT_READ | PROT_WRITE, MAP_SHARED, fd, SINGLE);
    if (m == nullptr) return 162;
    for (uint32_t p = 0; p < kSparsePages; p++) m[p * PAGE + 100] = sparse_byte(p);
    (void)fill(ffd);  // whatever the syncer freed meanwhile
    char c = 's';
    if (close(ffd) != 0 || write(stored_fd, &c, 1) != 1 || read(go_fd, &c, 1) != 1) return 163;
    int r = fsync(fd);
    if (r != 0 && errno != EIO) return 165;
    if (unmap(m, kSparse) != 0 || close(fd) != 0) return 166;
    return r == 0 ? 0 : 1;
}

// What each page of the sparse file reads: 1 the store, 0 zeros, -1 anything else.
void read_sparse(int* got) {
    int fd = open("/mnt/u/sparse", O_RDONLY);
    ut_check(fd >= 0, "open the sparse file");
    static uint8_t page[PAGE];
    for (uint32_t p = 0; p < kSparsePages; p++) {
        got[p] = -1;
        if (pread(fd, page, PAGE, SINGLE + int64_t{p} * PAGE) != static_cast<int>(PAGE)) continue;
        uint8_t want[PAGE] = {};
        if (zeros(page, PAGE)) got[p] = 0;
        want[100] = sparse_byte(p);
        if (p == 0) want[0] = 'i';
        if (same(page, want, PAGE)) got[p] = 1;
        if (p == 0 && page[0] == 'i' && zeros(page + 1, PAGE - 1)) got[p] = 0;
    }
    close(fd);
}

void lost_writeback() {
    int stored[2], go[2];
    ut_check(make_pipe(stored) == 0 && make_pipe(go) == 0, "pipes");
    int writer = uproc::spawn([&] { return syscall(SYS_setuid, USER) != 0 ? 99 : sparse_writer(stored[1], go[0]); });
    char c;
    ut_check(read(stored[0], &c, 1) == 1, "the writer stored into the hole on the full disk");
    int hs = uproc::reap(uproc::spawn([] { return syscall(SYS_setuid, USER) != 0 ? 99 : hog(); }));
    say("fsseq: ata: the hog ended with", uproc::exited(hs) ? static_cast<uint32_t>(uproc::exit_value(hs)) : 1000u + uproc::term_signal(hs));
    ut_check(syscall(SYS_unlink, "/mnt/u/filler") == 0, "room made");
    settle();
    ut_check(write(go[1], &c, 1) == 1, "go");
    int ws = uproc::reap(writer);
    bool told = uproc::exited(ws) && uproc::exit_value(ws) == 1;
    if (!uproc::exited(ws) || uproc::exit_value(ws) > 1)
        say("fsseq: ata: the sparse writer ended with", uproc::exited(ws) ? static_cast<uint32_t>(uproc::exit_value(ws)) : 1000u + uproc::term_signal(ws));
    ut_check(uproc::exited(ws) && uproc::exit_value(ws) <= 1, "the sparse writer lived and its fsync said written or lost");
    for (int p : stored) close(p);
    for (int p : go) close(p);

    static int before[kSparsePages], after[kSparsePages];
    read_sparse(before);
    uint32_t kept = 0, strange = 0;
    for (int v : before) {
        kept += v == 1;
        strange += v < 0;
    }
    say("fsseq: ata: pages of stores that read back", kept);
    ut_check(strange == 0, "every page of the sparse file reads its store or zeros");
    ut_check(told || kept == kSparsePages, "an fsync that reported no loss kept every store");
    ut_check(syscall(SYS_unmount, "/mnt", 0) == 0 && mount_ufs("/mnt", 0, "/dev/rad0") == 0, "ad0 unmounted and remounted");
    read_sparse(after);
    uint32_t differ = 0;
    for (uint32_t p = 0; p < kSparsePages; p++) differ += before[p] != after[p];
    if (differ != 0) say("fsseq: ata: pages that read otherwise after the remount", differ);
    ut_check(differ == 0, "what read returned before the unmount reads back after the remount");
    ut_check(syscall(SYS_unlink, "/mnt/u/sparse") == 0, "remove the sparse file");
}

void run(uint32_t seed, uint32_t moves_steps) {
    ut_check(syscall(SYS_mkdir, "/mnt", 0755) == 0 && mount_ufs("/mnt", 0, "/dev/rad0") == 0, "mount ad0 on /mnt");
    k_statfs sfs = room();
    ut_check((sfs.flags & 0x200000) != 0, "ad0 mounts with soft updates");
    say("fsseq: ata: soft updates on");
    ut_check(syscall(SYS_mkdir, "/mnt/u", 0755) == 0 && syscall(SYS_chown, "/mnt/u", USER, USER) == 0, "/mnt/u");
    ut_check(moves::run(seed, moves_steps),
             "uid 1000's directory moves and directory fsyncs on ad0 finish in time beside the writer");
    ut_check(swaps::run("/mnt/swaps", swap_rounds), "uid 1000's directory swaps on ad0: one move of each pair fails, both found");
    ut_check(syscall(SYS_mkdir, "/plain", 0755) == 0 && mount_ufs("/plain", 0, "/dev/rad1") == 0, "mount ad1 on /plain");
    ut_check(swaps::run("/plain/swaps", swap_rounds),
             "uid 1000's directory swaps on ad1, without soft updates: one move of each pair fails, both found");
    ut_check(syscall(SYS_unmount, "/plain", 0) == 0, "unmount ad1");

    settle(moves_steps != 0 ? moves::kDepth : 0);  // the movers' last removals, up to the tree's depth
    k_statfs was = room();
    int code = as_user([] { return removed_mapped(); });
    ut_check(code == 0, "uid 1000 maps a removed file, fills the disk and frees it all");
    settle();
    k_statfs now = room();
    say("fsseq: ata: free blocks before the removed mapped file", static_cast<uint32_t>(was.bfree));
    say("fsseq: ata: free blocks after", static_cast<uint32_t>(now.bfree));
    say("fsseq: ata: free inodes before", static_cast<uint32_t>(was.ffree));
    say("fsseq: ata: free inodes after", static_cast<uint32_t>(now.ffree));
    ut_check(now.bfree == was.bfree && now.ffree == was.ffree,
             "every block and inode of the removed mapped file and the filler comes back within two syncs and a syncer pass");

    lost_writeback();
    ut_check(syscall(SYS_unmount, "/mnt", 0) == 0, "unmount ad0");
    ut_done();
}

}  // namespace ata
