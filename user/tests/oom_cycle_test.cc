// Running out and coming back, as uid 1000 on a 32 MB machine with no swap: two hogs past
// free memory beside a ping-pong pair; children that take kernel memory (processes, pipe
// buffers, socket buffers) until the kernel refuses; more mappings of one array than there
// are PV entries, and forty readers past them while the page-out daemon kills; a fork bomb
// beside a root process, which must outlive it; a reader and a writer of a file mapping larger
// than memory on a full file system (oom.small=1: no readers' rounds, for a 24 MB machine). After each,
// everything is killed, and a fork and exit must complete. Each
// round runs twice: the first lets zones and pools grow to what the round needs, and must give
// back every free page but those the zones grew by (the PV entries' zone keeps its high-water
// mark); the second must then give back every kernel object it took and every page but those
// the zones grew by again, as a fork bomb may reach further the second time. What a zone grew
// by is its free items alone: an item left in use (a leak, in the zones init does not count
// either) is a page missing. init's leak check after the program compares all but the free
// pages, which the grown pools keep.
#include "../sbin/census.h"
#include "proc_calls.h"
#include "rk_io.h"
#include "rk_sysctl.h"
#include "rk_ufs.h"

extern "C" char _data_start[], _end[];

namespace {

using uproc::exit_value, uproc::exited, uproc::kill, uproc::reap, uproc::signaled, uproc::sleep_ms, uproc::spawn,
    uproc::sleeping_in, uproc::term_signal;
using uproc::SIGKILL;

constexpr int UNPRIVILEGED = 1000;
constexpr uint32_t MB = 1u << 20, PAGE = 4096;
constexpr int PROT_RW = 3, MAP_PRIVATE = 0x2, MAP_ANON = 0x1000;
constexpr int F_SETFL = 4, O_NONBLOCK = 4;
constexpr int AF_LOCAL = 1, SOCK_STREAM = 1;
// Free pages a round may keep once the pools are grown: the page-out daemon's timing moves
// a few pages between the queues.
constexpr int PAGE_SLACK = 16;
constexpr int SETTLE_TRIES = 400, SETTLE_MS = 25;

void own_pages(uintptr_t from, uintptr_t to) {
    for (uintptr_t p = from & ~uintptr_t(PAGE - 1); p < to; p += PAGE) {
        auto* c = reinterpret_cast<volatile char*>(p);
        *c = *c;
    }
}

// Its own copies of its data and of the stack pages it uses while memory is short (a child
// shares them copy-on-write), taken while pages are there.
void own_pages() {
    own_pages(reinterpret_cast<uintptr_t>(_data_start), reinterpret_cast<uintptr_t>(_end));
    uintptr_t sp;
    __asm__ volatile("movl %%esp, %0" : "=r"(sp));
    constexpr uintptr_t USRSTACK = 0xbfc00000;
    own_pages(sp - 16 * PAGE, USRSTACK);
}

int wait_nohang(int pid, int* status) { return wait4(pid, status, uproc::WNOHANG, nullptr); }

// Free pages counted the way a program gets them: free and cached.
int free_pages() { return census::int_by_name("vm.stats.vm.v_free_count") + census::int_by_name("vm.stats.vm.v_cache_count"); }

// Pages the zones keep free for reuse: what they grew to they keep, but only their free items
// count, as items in use are no page given back.
int zone_pages() {
    static census::Named size, free;
    (void)census::read_named("vm.zone", 0, &size);
    (void)census::read_named("vm.zone", 3, &free);
    long long bytes = 0;
    for (int i = 0; i < size.n; i++)
        bytes += static_cast<long long>(census::count_of(free, size.e[i].name)) * size.e[i].count;
    return static_cast<int>(bytes / PAGE);
}

// The census once what the round freed has come back (some of it after the reap).
// The mappings of the processes that live on (this one's stack and buffers among them): their
// map entries and PV entries move with what this process touches, and what they hold shows
// in the free pages; every other zone and type must come back.
void drop_mappings(census::Census* c) {
    int kept = 0;
    for (int i = 0; i < c->zones.n; i++) {
        if (strcmp(c->zones.e[i].name, "MAP ENTRY") == 0 || strcmp(c->zones.e[i].name, "PV ENTRY") == 0) continue;
        c->zones.e[kept++] = c->zones.e[i];
    }
    c->zones.n = kept;
}

// Free pages the zones took since zones_before count as back: zones keep what they grew to.
census::Census settled(const census::Census* target, int zones_before) {
    census::Census c = census::take();
    drop_mappings(&c);
    for (int i = 0; i < SETTLE_TRIES && target != nullptr; i++) {
        if (census::grown(*target, c, census::Leaves::NOTHING).what[0] == '\0' &&
            free_pages() + (zone_pages() - zones_before) + PAGE_SLACK >= target->free_pages)
            break;
        sleep_ms(SETTLE_MS);
        c = census::take();
        drop_mappings(&c);
    }
    c.free_pages = free_pages();
    return c;
}

bool fork_and_exit() {
    int s = reap(spawn([] { return 0; }));
    return exited(s) && exit_value(s) == 0;
}

// Two processes passing one byte back and forth until killed.
void ping_pong(int pids[2]) {
    int ab[2], ba[2];
    make_pipe(ab);
    make_pipe(ba);
    for (int side = 0; side < 2; side++) {
        pids[side] = spawn([=] {
            if (syscall(SYS_setuid, UNPRIVILEGED) != 0) return 100;
            own_pages();
            int in = side == 0 ? ba[0] : ab[0], out = side == 0 ? ab[1] : ba[1];
            char b = 'p';
            if (side == 0 && write(out, &b, 1) != 1) return 101;
            for (;;)
                if (read(in, &b, 1) != 1 || write(out, &b, 1) != 1) return 102;
        });
    }
    for (int i = 0; i < 2; i++) {
        close(ab[i]);
        close(ba[i]);
    }
}

constexpr int RLIMIT_STACK = 3;

// Writes one byte in each page of the `bytes` below the stack pointer, highest first.
void touch_stack(uint32_t bytes) {
    uintptr_t sp;
    __asm__ volatile("movl %%esp, %0" : "=r"(sp));
    for (uint32_t off = PAGE; off <= bytes; off += PAGE) *reinterpret_cast<volatile char*>(sp - off) = 1;
}

// A process writing every page of 48 MB of its own: mapped anonymous memory, or its stack.
int hog(bool stack) {
    return spawn([stack] {
        if (syscall(SYS_setuid, UNPRIVILEGED) != 0) return 100;
        if (stack) {
            uproc::rlimit64 rl{};
            if (syscall(SYS_getrlimit, RLIMIT_STACK, &rl) != 0) return 101;
            rl.cur = 64 * MB;
            if (syscall(SYS_setrlimit, RLIMIT_STACK, &rl) != 0) return 101;
            touch_stack(48 * MB);
            return 0;
        }
        int r = syscall(SYS_mmap, 0, 48 * MB, PROT_RW, MAP_PRIVATE | MAP_ANON, -1, 0, 0, 0);
        if (r == -1) return 101;
        for (uint32_t off = 0; off < 48 * MB; off += PAGE) reinterpret_cast<volatile char*>(r)[off] = 1;
        return 0;
    });
}

// Two hogs past free memory beside a ping-pong pair: the page-out daemon must kill both
// itself, a hog waiting for pages included (one still there after a minute is killed here
// and fails the round); then hogs again for a while, each one killed, the pair alive through
// it; then the pair goes. No hog may finish.
constexpr int HOG_WAIT_MS = 60000, SUSTAIN_MS = 5000;

// A root child blocked in a read of a pipe until its writer closes it: it must wake, read the
// end and exit once memory is back.
int probe(int fds[2]) {
    make_pipe(fds);
    int pid = spawn([=] {
        close(fds[1]);
        char b;
        return read(fds[0], &b, 1) == 0 ? 0 : 1;
    });
    close(fds[0]);
    return pid;
}

bool user_memory() {
    int pair[2], probe_fds[2];
    int prober = probe(probe_fds);
    ping_pong(pair);
    int hogs[2] = {hog(false), hog(true)};
    bool ok = true;
    for (int pid : hogs) {
        int s = 0, waited = 0;
        while (wait_nohang(pid, &s) != pid) {
            if (waited > HOG_WAIT_MS) {
                ut_print(sleeping_in(pid, "vmwait") ? "  a hog left waiting for pages\n" : "  a hog left running\n");
                kill(pid, SIGKILL);
                ok = false;
            }
            sleep_ms(5);
            waited += 5;
        }
        ok &= signaled(s) && term_signal(s) == SIGKILL;
    }
    // Then hogs again as each dies, for a while: the system goes on killing them and the pair
    // lives through it.
    int since = 0, spawned = 0;
    for (int h = hog(false); since < SUSTAIN_MS; since += 5) {
        int s = 0;
        if (wait_nohang(h, &s) == h) {
            ok &= signaled(s) && term_signal(s) == SIGKILL;
            spawned++;
            h = hog(spawned % 2 != 0);
        }
        if (since + 5 >= SUSTAIN_MS) {
            for (int waited = 0; wait_nohang(h, &s) != h; waited += 5) {
                if (waited > HOG_WAIT_MS) {
                    kill(h, SIGKILL);
                    ok = false;
                }
                sleep_ms(5);
            }
            ok &= signaled(s) && term_signal(s) == SIGKILL;
        }
        sleep_ms(5);
    }
    int s = 0;
    for (int pid : pair) ok &= wait_nohang(pid, &s) == 0;
    for (int pid : pair) {
        kill(pid, SIGKILL);
        int rs = reap(pid);
        ok &= signaled(rs) && term_signal(rs) == SIGKILL;
    }
    close(probe_fds[1]);
    int ps = reap(prober);
    ok &= exited(ps) && exit_value(ps) == 0;
    return ok;
}

// One child of the kernel-memory round, as uid 1000: pipes and socket pairs filled until the
// kernel refuses one, then a wait for the end. It says 'r' when something was refused, 'f'
// when it filled all it tried.
[[noreturn]] void fill_kernel(int ready_fd) {
    char b = 'f';
    if (syscall(SYS_setuid, UNPRIVILEGED) != 0) _exit(100);
    static char chunk[1024];
    memset(chunk, 'k', sizeof chunk);
    for (int n = 0; n < 16; n++) {
        int fds[2];
        bool made = n % 2 == 0 ? make_pipe(fds) == 0 : syscall(SYS_socketpair, AF_LOCAL, SOCK_STREAM, 0, fds) == 0;
        if (!made) {
            b = 'r';
            break;
        }
        (void)fcntl(fds[1], F_SETFL, O_NONBLOCK);
        while (write(fds[1], chunk, sizeof chunk) > 0) {}
        if (errno != 35 /* EAGAIN */) b = 'r';
    }
    (void)write(ready_fd, &b, 1);
    for (;;) (void)syscall(SYS_sigsuspend, uproc::only(uproc::SIGKILL).bits);
}

// Children taking processes, pipe buffers, socket buffers and descriptors until the kernel
// refuses one of them (or a fork); the page-out daemon may kill some meanwhile. Then all
// are killed.
constexpr int MAX_FILLERS = 240;
int fillers[MAX_FILLERS];

bool kernel_memory() {
    int ready[2];
    if (make_pipe(ready) != 0) return false;
    (void)fcntl(ready[0], F_SETFL, O_NONBLOCK);
    int made = 0;
    bool refused = false;
    while (made < MAX_FILLERS && !refused) {
        int pid = fork();
        if (pid == 0) fill_kernel(ready[1]);
        if (pid < 0) break;
        fillers[made++] = pid;
        // Its answer, or its death at the page-out daemon's hands.
        for (;;) {
            char b;
            if (read(ready[0], &b, 1) == 1) {
                refused = b == 'r';
                break;
            }
            int s;
            if (wait_nohang(pid, &s) == pid) {
                fillers[--made] = 0;
                break;
            }
            sleep_ms(2);
        }
    }
    for (int i = 0; i < made; i++) kill(fillers[i], SIGKILL);
    int killed = 0;
    for (int i = 0; i < made; i++) {
        int s = reap(fillers[i]);
        killed += signaled(s) && term_signal(s) == SIGKILL;
    }
    close(ready[0]);
    close(ready[1]);
    return made >= 10 && killed == made;
}

// Pages every reader maps: with the readers' count more mappings than there are PV entries.
constexpr uint32_t SHARED = 12 * MB;
constexpr int READERS = 32;

// Readers mapping one array at once, their owner then killing them with kill(-1).
bool pv_entries() {
    int s = reap(spawn([] {
        if (syscall(SYS_setuid, UNPRIVILEGED) != 0) return 100;
        int r = syscall(SYS_mmap, 0, SHARED, PROT_RW, MAP_PRIVATE | MAP_ANON, -1, 0, 0, 0);
        if (r == -1) return 101;
        auto* shared = reinterpret_cast<volatile char*>(r);
        for (uint32_t off = 0; off < SHARED; off += PAGE) shared[off] = 1;
        int done[2];
        if (make_pipe(done) != 0) return 101;
        for (int i = 0; i < READERS; i++) {
            if (spawn([&] {
                    unsigned sum = 0;
                    for (uint32_t off = 0; off < SHARED; off += PAGE) sum += static_cast<unsigned char>(shared[off]);
                    char b = sum == SHARED / PAGE ? 1 : 0;
                    (void)write(done[1], &b, 1);
                    for (;;) (void)syscall(SYS_sigsuspend, uproc::only(uproc::SIGKILL).bits);
                    return 0;
                }) < 0)
                return 102;
        }
        int good = 0;
        char b;
        for (int i = 0; i < READERS; i++)
            if (read(done[0], &b, 1) == 1) good += b;
        if (kill(-1, SIGKILL) != 0) return 103;
        int st;
        while (wait4(-1, &st, 0, nullptr) > 0) {}
        return good == READERS ? 0 : 104;
    }));
    return exited(s) && exit_value(s) == 0;
}

// Forty readers of one 16 MB array, past the PV entries: the page-out daemon kills some of
// them or their owner. A reader lives until the owner is gone (its pipe's only writer), so
// none outlives a killed owner; the owner kills those left.
constexpr uint32_t SHARED_PAST = 16 * MB;
constexpr int READERS_PAST = 40;

bool pv_entries_past() {
    int s = reap(spawn([] {
        if (syscall(SYS_setuid, UNPRIVILEGED) != 0) return 100;
        int r = syscall(SYS_mmap, 0, SHARED_PAST, PROT_RW, MAP_PRIVATE | MAP_ANON, -1, 0, 0, 0);
        if (r == -1) return 101;
        auto* shared = reinterpret_cast<volatile char*>(r);
        for (uint32_t off = 0; off < SHARED_PAST; off += PAGE) shared[off] = 1;
        int done[2], owner[2];
        if (make_pipe(done) != 0 || make_pipe(owner) != 0) return 101;
        for (int i = 0; i < READERS_PAST; i++) {
            if (spawn([&] {
                    close(owner[1]);
                    unsigned sum = 0;
                    for (uint32_t off = 0; off < SHARED_PAST; off += PAGE) sum += static_cast<unsigned char>(shared[off]);
                    char b = sum == SHARED_PAST / PAGE ? 1 : 0;
                    (void)write(done[1], &b, 1);
                    (void)read(owner[0], &b, 1);
                    return 0;
                }) < 0)
                return 102;
        }
        close(done[1]);
        char b;
        for (int i = 0; i < READERS_PAST && read(done[0], &b, 1) == 1; i++) {}
        if (kill(-1, SIGKILL) != 0) return 103;
        int st;
        while (wait4(-1, &st, 0, nullptr) > 0) {}
        return 0;
    }));
    return (exited(s) && exit_value(s) == 0) || (signaled(s) && term_signal(s) == SIGKILL);
}


// A uid 1000 fork bomb in a process group of its own (every process forks for ever, each
// child writing stack pages of its own) past free memory, beside a root process larger than any
// of the bomb's: the page-out daemon must take its victims from the bomb, the root process
// live through it and init keep re-arming the watchdog. Root then ends the group.
int BOMB_MS = 8000;
constexpr uint32_t BOMB_STACK = 24 * PAGE, BYSTANDER = 2 * MB;

bool fork_bomb() {
    int keep[2];
    make_pipe(keep);
    int bystander = spawn([=] {
        close(keep[1]);
        int r = syscall(SYS_mmap, 0, BYSTANDER, PROT_RW, MAP_PRIVATE | MAP_ANON, -1, 0, 0, 0);
        if (r == -1) return 101;
        for (uint32_t off = 0; off < BYSTANDER; off += PAGE) reinterpret_cast<volatile char*>(r)[off] = 1;
        char b;
        return read(keep[0], &b, 1) == 0 ? 0 : 102;
    });
    close(keep[0]);
    int bomb = spawn([] {
        if (syscall(SYS_setpgid, 0, 0) != 0 || syscall(SYS_setuid, UNPRIVILEGED) != 0) return 100;
        for (;;)
            if (fork() == 0) touch_stack(BOMB_STACK);
    });
    (void)syscall(SYS_setpgid, bomb, bomb);
    sleep_ms(BOMB_MS);
    int s = 0;
    bool ok = wait_nohang(bystander, &s) == 0;
    if (!ok) ut_print("  the root process beside the bomb died\n");
    // Its first process, then every one it left to init, until the group is empty.
    kill(-bomb, SIGKILL);
    s = reap(bomb);
    ok &= signaled(s) && term_signal(s) == SIGKILL;
    while (kill(-bomb, SIGKILL) == 0) sleep_ms(5);
    close(keep[1]);
    s = reap(bystander);
    return ok && exited(s) && exit_value(s) == 0;
}

// A uid 1000 process reading or storing into every page of a 48 MB shared mapping of a new
// file on the root, which has room for a few megabytes; its wait status. A reader's pages are
// clean and must be taken back without a kill. A writer's write-backs fail past the room: the
// page-out daemon gives up pages that keep failing rather than take them for progress for ever,
// and the writer either ends, its fsync told of the loss, or is killed.
constexpr uint32_t FILE_MAP = 48 * MB;
constexpr int MAP_SHARED = 0x1, O_RDWR = 2, O_CREAT = 0x200, O_TRUNC = 0x400;
constexpr char MAP_PATH[] = "/tmp/oom_map";

int file_map(bool store) {
    int s = reap(spawn([store] {
        if (syscall(SYS_setuid, UNPRIVILEGED) != 0) return 100;
        int fd = syscall(SYS_open, MAP_PATH, O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || syscall(SYS_ftruncate, fd, 0, FILE_MAP, 0) != 0) return 101;
        int r = syscall(SYS_mmap, 0, FILE_MAP, PROT_RW, MAP_SHARED, fd, 0, 0, 0);
        if (r == -1) return 102;
        auto* file = reinterpret_cast<volatile char*>(r);
        char seen = 0;
        for (uint32_t off = 0; off < FILE_MAP; off += PAGE) {
            if (store) file[off] = 1;
            else seen |= file[off];
        }
        if (store) return syscall(SYS_fsync, fd) != 0 ? 0 : 104;
        return seen == 0 ? 0 : 103;
    }));
    return syscall(SYS_unlink, MAP_PATH) == 0 ? s : -1;
}

bool file_reader() {
    int s = file_map(false);
    return exited(s) && exit_value(s) == 0;
}

bool file_writer() {
    int s = file_map(true);
    return s != -1 && ((signaled(s) && term_signal(s) == SIGKILL) || (exited(s) && exit_value(s) == 0));
}

void print_counts(const char* what, int before, int after) {
    char num[12];
    ut_print("  ");
    ut_print(what);
    ut_print(": ");
    utoa(static_cast<unsigned>(before), num);
    ut_print(num);
    ut_print(" before, ");
    utoa(static_cast<unsigned>(after), num);
    ut_print(num);
    ut_print(" after\n");
}

// After a first pass: every free page back but those the zones grew by (the PV entries' zone
// keeps its high-water mark, some 320 pages after the readers).
void first_pass_back(int free_before, int zones_before) {
    int free_after = 0, grew = 0;
    for (int i = 0; i < SETTLE_TRIES; i++) {
        free_after = free_pages();
        grew = zone_pages() - zones_before;
        if (free_after + grew + PAGE_SLACK >= free_before) break;
        sleep_ms(SETTLE_MS);
    }
    if (free_after + grew + PAGE_SLACK < free_before) {
        print_counts("free pages", free_before, free_after);
        print_counts("zones' free pages", zones_before, zones_before + grew);
    }
    ut_check(free_after + grew + PAGE_SLACK >= free_before, "  the first pass gives back every page the zones did not keep");
}

void round(const char* what, bool (*body)(), bool first_back) {
    census::Census before{};
    int zones_before = 0;
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1) {
            before = settled(nullptr, 0);
            zones_before = zone_pages();
        }
        own_pages();
        int free_first = free_pages(), zones_first = zone_pages();
        bool ran = body();
        bool forked = fork_and_exit();
        if (pass == 0) {
            ut_check(ran, what);
            ut_check(forked, "  then a fork and exit complete");
            if (first_back) first_pass_back(free_first, zones_first);
        }
    }
    // The second pass may reach further than the first (a fork bomb's peak depends on
    // timing): the zones keep the pages of their new high-water mark then.
    census::Census after = settled(&before, zones_before);
    int zones_grew = zone_pages() - zones_before;
    census::Growth g = census::grown(before, after, census::Leaves::NOTHING);
    if (g.what[0] != '\0') print_counts(g.what, g.before, g.after);
    bool pages_back = after.free_pages + zones_grew + PAGE_SLACK >= before.free_pages;
    if (!pages_back) {
        print_counts("free pages", before.free_pages, after.free_pages);
        print_counts("zones' free pages", zones_before, zones_before + zones_grew);
    }
    ut_check(g.what[0] == '\0' && pages_back, "  a second round gives every page the zones did not keep and every kernel object back");
}

// The writer alone on a fresh small machine beside root's programs (oom.ad0=1: 24 MB, a plain
// file system on ad0 with room for half the file): uid 1000 stores into every page of a 48 MB
// shared mapping of a file there while root forks and execs this program and writes and fsyncs
// a file of its own, both going round until the writer has ended. The page-out daemon must give
// the unwritable pages up rather than kill: root's programs live through it and keep finishing
// their rounds, the writer ends, its fsync told of the loss (or is killed), and, the file
// removed and ad0 unmounted, every page the zones did not keep comes back.
constexpr char AD0_MAP[] = "/mnt/map", ROOT_FILE[] = "/tmp/oom_root";
char self_path[] = "/bin/oom_cycle_test", exit_word[] = "exit";

// Rounds of one root program until the pipe says the writer has ended; 0 when every round
// went through and there was at least one.
int root_rounds(int done_fd, bool (*one)()) {
    (void)syscall(SYS_fcntl, done_fd, F_SETFL, O_NONBLOCK);
    int rounds = 0;
    for (;;) {
        char b;
        if (read(done_fd, &b, 1) == 0) return rounds > 0 ? 0 : 2;
        if (!one()) return 1;
        rounds++;
        sleep_ms(50);
    }
}

bool fork_exec() {
    int s = reap(spawn([] {
        char* argv[] = {self_path, exit_word, nullptr};
        (void)syscall(SYS_execve, self_path, argv, nullptr);
        return 120;
    }));
    return exited(s) && exit_value(s) == 0;
}

bool write_fsync() {
    static char block[8192];
    int fd = syscall(SYS_open, ROOT_FILE, O_RDWR | O_CREAT, 0600);
    if (fd < 0) return false;
    block[0]++;
    bool ok = pwrite(fd, block, sizeof block, 0) == static_cast<int>(sizeof block) && syscall(SYS_fsync, fd) == 0;
    close(fd);
    return ok;
}

int ad0_writer() {
    if (syscall(SYS_setuid, UNPRIVILEGED) != 0) return 100;
    int fd = syscall(SYS_open, AD0_MAP, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || syscall(SYS_ftruncate, fd, 0, FILE_MAP, 0) != 0) return 101;
    int r = syscall(SYS_mmap, 0, FILE_MAP, PROT_RW, MAP_SHARED, fd, 0, 0, 0);
    if (r == -1) return 102;
    auto* file = reinterpret_cast<volatile char*>(r);
    for (uint32_t off = 0; off < FILE_MAP; off += PAGE) file[off] = 1;
    return syscall(SYS_fsync, fd) != 0 ? 0 : 103;  // what did not fit is lost, and said
}

void writer_beside_root() {
    ut_check(syscall(SYS_mkdir, "/mnt", 0755) == 0 && mount_ufs("/mnt", "/dev/rad0") == 0 &&
                 syscall(SYS_chmod, "/mnt", 0777) == 0,
             "ad0 mounts, open to uid 1000");
    int free_first = free_pages(), zones_first = zone_pages();
    int done[2];
    make_pipe(done);
    int forker = spawn([=] {
        close(done[1]);
        return root_rounds(done[0], fork_exec);
    });
    int syncer = spawn([=] {
        close(done[1]);
        return root_rounds(done[0], write_fsync);
    });
    close(done[0]);
    int w = reap(spawn(ad0_writer));
    close(done[1]);
    int f = reap(forker), y = reap(syncer);
    char num[12];
    utoa(static_cast<unsigned>(exited(w) ? exit_value(w) : term_signal(w)), num);
    ut_print(exited(w) ? "oom_ad0: writer exited " : "oom_ad0: writer killed by signal ");
    ut_print(num);
    ut_print("\n");
    ut_check((exited(w) && exit_value(w) == 0) || (signaled(w) && term_signal(w) == SIGKILL),
             "the uid 1000 writer of a 48 MB file mapping on ad0 ends told of its loss, or is killed");
    ut_check(exited(f) && exit_value(f) == 0, "root's fork and exec went round through it, never refused or killed");
    ut_check(exited(y) && exit_value(y) == 0, "root's write and fsync went round through it, never failed or killed");
    ut_check(syscall(SYS_unlink, AD0_MAP) == 0 && syscall(SYS_unlink, ROOT_FILE) == 0, "the files are removed");
    ut_check(syscall(SYS_unmount, "/mnt", 0) == 0, "ad0 unmounts");
    first_pass_back(free_first, zones_first);
    ut_done();
}

}  // namespace

extern "C" int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], exit_word) == 0) return 0;  // root's exec'd program
    if (env_number("oom.ad0", 0) != 0) writer_beside_root();
    // oom.small=1: a machine too small for the readers' rounds (24 MB) leaves them out.
    // oom.bomb_ms=N: the fork bomb's length, for longer runs by hand.
    bool small = env_number("oom.small", 0) != 0;
    BOMB_MS = env_number("oom.bomb_ms", BOMB_MS);
    round("two hogs past free memory and a ping-pong pair are killed", user_memory, true);
    // The mbuf and cluster pools keep what socket buffers grew them to (not zones): this round's
    // first pass is not held to the zones' count.
    round("children fill kernel memory until fork is refused and are killed", kernel_memory, false);
    // The allocator's buckets keep the pages some 270 processes' records took: not held to the
    // zones' count either.
    round("a uid 1000 fork bomb past free memory loses processes, a root process beside it none", fork_bomb, false);
    round("a uid 1000 reader of a 48 MB file mapping gets to its end", file_reader, false);
    round("a uid 1000 writer of a 48 MB file mapping on the full root ends, told of its loss, or is killed", file_writer,
          false);
    if (small) ut_done();
    round("32 readers map one 12 MB array (more than the PV entries) and are killed", pv_entries, true);
    round("40 readers map one 16 MB array past the PV entries; the page-out daemon's victims and the rest go",
          pv_entries_past, true);
    ut_done();
}
