// Memory past RAM on a small machine. With no swap, a process writing 64 MB is killed ("out
// of swap space") while init and a small bystander go on. With swap, a process larger than
// free memory writes a pattern over every page, finds every byte of it again as its pages
// come back, and the page counters show pages written to swap and read back. The swap is
// ata0's slave (/dev/rad1) when the machine has one, and the hog is 64 MB; otherwise it is
// the malloc memory disk, the hog fits in memory and that disk together, and program files
// mapped meanwhile read back from the root as they were.
#include "proc_calls.h"
#include "rk_io.h"
#include "rk_sysctl.h"

namespace {

using uproc::exit_value, uproc::exited, uproc::reap, uproc::signaled, uproc::spawn, uproc::term_signal;
using uproc::SIGKILL;

constexpr uint32_t PAGE = 4096, SECTOR = 512, MB = 1u << 20;
constexpr int PROT_READ = 1, PROT_RW = 3, PROT_EXEC = 4, MAP_SHARED = 0x1, MAP_PRIVATE = 0x2, MAP_ANON = 0x1000;
// The malloc disk's pages less its first stripe, which swap never uses.
constexpr uint32_t SWAP_PAGES = 20000 * SECTOR / PAGE - 32;

int counter(const char* name) { return static_cast<int>(sysctl_u32(name)); }

uint8_t* map_anon(uint32_t bytes) {
    int r = syscall(SYS_mmap, 0, bytes, PROT_RW, MAP_PRIVATE | MAP_ANON, -1, 0, 0, 0);
    return r == -1 ? nullptr : reinterpret_cast<uint8_t*>(r);
}

// Every sector filled with one byte of its own: the memory disk keeps such a sector as one
// word, so what goes to swap takes no memory of the machine's, and a page read back from
// the wrong block or the wrong place shows up.
uint8_t pattern(uint32_t page, uint32_t sector, uint8_t seed) {
    return static_cast<uint8_t>((page * (PAGE / SECTOR) + sector) * 167u + seed);
}

void fill(uint8_t* p, uint32_t pages, uint8_t seed) {
    for (uint32_t i = 0; i < pages; i++)
        for (uint32_t s = 0; s < PAGE / SECTOR; s++) memset(p + i * PAGE + s * SECTOR, pattern(i, s, seed), SECTOR);
}

// Pages whose bytes differ from the pattern.
uint32_t bad_pages(const uint8_t* p, uint32_t pages, uint8_t seed) {
    uint32_t bad = 0;
    for (uint32_t i = 0; i < pages; i++) {
        bool ok = true;
        for (uint32_t s = 0; s < PAGE / SECTOR && ok; s++) {
            const uint8_t want = pattern(i, s, seed);
            const uint8_t* q = p + i * PAGE + s * SECTOR;
            for (uint32_t b = 0; b < SECTOR; b++) ok &= q[b] == want;
        }
        bad += ok ? 0 : 1;
    }
    return bad;
}

// Its own copies of the stack pages it uses while memory is short (a child shares them
// copy-on-write), taken while pages are there.
void own_stack_pages() {
    uintptr_t sp;
    __asm__ volatile("movl %%esp, %0" : "=r"(sp));
    constexpr uintptr_t USRSTACK = 0xbfc00000;
    for (uintptr_t p = (sp & ~uintptr_t(PAGE - 1)) - 8 * PAGE; p < USRSTACK; p += PAGE) {
        auto* c = reinterpret_cast<volatile char*>(p);
        *c = *c;
    }
}

struct Pipes {
    int ready[2], start[2], probe[2], echo[2];
    Pipes() {
        make_pipe(ready);
        make_pipe(start);
        make_pipe(probe);
        make_pipe(echo);
    }
    ~Pipes() {
        int* all[] = {ready, start, probe, echo};
        for (int* fds : all) {
            close(fds[0]);
            close(fds[1]);
        }
    }
};

// A small process that answers one byte on the probe pipe once asked, after the hog is done.
int bystander(Pipes& p) {
    return spawn([&] {
        own_stack_pages();
        char b = 1;
        if (write(p.ready[1], &b, 1) != 1) return 101;
        if (read(p.probe[0], &b, 1) != 1 || write(p.echo[1], &b, 1) != 1) return 102;
        return 0;
    });
}

// A process that maps `pages` pages once a byte comes on the start pipe, writes the pattern
// over all of them and then checks them all: its exit value is 0 when every page came back.
int hog(Pipes& p, uint32_t pages) {
    return spawn([&p, pages] {
        own_stack_pages();
        uint8_t* mem = map_anon(pages * PAGE);
        if (mem == nullptr) return 100;
        char b = 1;
        if (write(p.ready[1], &b, 1) != 1 || read(p.start[0], &b, 1) != 1) return 101;
        fill(mem, pages, 0x5a);
        if (bad_pages(mem, pages, 0x5a) != 0) return 102;
        // Again with another pattern: pages come back dirty from swap and go out again.
        fill(mem, pages, 0xc3);
        return bad_pages(mem, pages, 0xc3) == 0 ? 0 : 103;
    });
}

// Starts a bystander and a hog of `pages` pages; returns the hog's wait status after checking
// that the bystander still answers and ends normally.
int run_hog(uint32_t pages) {
    Pipes p;
    int by = bystander(p);
    int h = hog(p, pages);
    own_stack_pages();
    char b = 0;
    int got = 0;
    for (int i = 0; i < 2; i++) got += read(p.ready[0], &b, 1);
    ut_check(got == 2 && write(p.start[1], &b, 1) == 1, "the hog and the bystander are ready");
    int hs = reap(h);
    char r = 0;
    b = 'x';
    ut_check(write(p.probe[1], &b, 1) == 1 && read(p.echo[0], &r, 1) == 1 && r == 'x', "the bystander goes on");
    int bs = reap(by);
    ut_check(exited(bs) && exit_value(bs) == 0, "and ends normally");
    return hs;
}

void print_count(const char* what, int n, const char* unit = "") {
    char num[16];
    utoa(static_cast<unsigned>(n), num);
    ut_print(what);
    ut_print(num);
    ut_print(unit);
    ut_print("\n");
}

// No swap: 64 MB cannot be had; the hog is the largest process and dies.
void without_swap() {
    int s = run_hog(64 * MB / PAGE);
    ut_check(signaled(s) && term_signal(s) == SIGKILL, "with no swap the hog is killed: out of swap space");
    s = reap(spawn([] { return 0; }));
    ut_check(exited(s) && exit_value(s) == 0, "memory is back: a fork succeeds");
}

int set_counter(const char* name, uint32_t v) { return sysctl_name(name, nullptr, nullptr, &v, sizeof v); }

// Swap keeps a page's copy after the page comes back, so the hog's pages must fit in swap
// while still more than free memory: a child wires memory away first, leaving this many.
constexpr uint32_t FREE_LEFT = SWAP_PAGES / 2;

// A child that wires `pages` pages until the hold pipe closes; its pid, or -1.
int ballast(uint32_t pages, int ready_fd, const int hold[2]) {
    int hold_fd = hold[0], hold_end = hold[1];
    return spawn([=] {
        close(hold_end);
        uint8_t* mem = map_anon(pages * PAGE);
        if (mem == nullptr || syscall(SYS_mlock, mem, pages * PAGE) != 0) return 100;
        char b = 1;
        if (write(ready_fd, &b, 1) != 1) return 101;
        (void)read(hold_fd, &b, 1);
        return 0;
    });
}

// A program file of the root mapped as exec maps text (read and execute, private) and the
// same shared read-only: while the hog runs their clean pages are freed, and what the vnode
// pager reads back must be the bytes each page held before.
struct FileMapping {
    static constexpr uint32_t MAX_PAGES = 64;
    char* at = nullptr;
    uint32_t pages = 0;
    uint32_t sums[MAX_PAGES] = {};

    static uint32_t page_sum(const char* p) {
        uint32_t h = 2166136261u;
        for (uint32_t i = 0; i < PAGE; i++) h = (h ^ static_cast<uint8_t>(p[i])) * 16777619u;
        return h;
    }
    bool map(const char* path, int prot, int flags) {
        int fd = static_cast<int>(syscall(SYS_open, path, 0, 0));
        if (fd < 0) return false;
        k_stat st;
        if (fstat(fd, &st) != 0 || st.size <= 0) {
            close(fd);
            return false;
        }
        pages = static_cast<uint32_t>((st.size + PAGE - 1) / PAGE);
        if (pages > MAX_PAGES) pages = MAX_PAGES;
        int r = syscall(SYS_mmap, 0, pages * PAGE, prot, flags, fd, 0, 0, 0);
        close(fd);  // the mapping keeps the file
        if (r == -1) return false;
        at = reinterpret_cast<char*>(r);
        for (uint32_t i = 0; i < pages; i++) sums[i] = page_sum(at + i * PAGE);
        return true;
    }
    // Pages that differ from what they held when mapped.
    uint32_t changed() const {
        uint32_t bad = 0;
        for (uint32_t i = 0; i < pages; i++) bad += page_sum(at + i * PAGE) != sums[i] ? 1 : 0;
        return bad;
    }
    // Pages mincore says are resident.
    uint32_t resident() const {
        uint8_t vec[MAX_PAGES];
        if (syscall(SYS_mincore, at, pages * PAGE, vec) != 0) return pages;
        uint32_t n = 0;
        for (uint32_t i = 0; i < pages; i++) n += vec[i] & 1;
        return n;
    }
    ~FileMapping() {
        if (at != nullptr) syscall(SYS_munmap, at, pages * PAGE);
    }
};

// With the memory disk as swap: a hog past free memory comes back whole. md0 is the root
// image, mounted as the root: swap on it would write over the file system's blocks.
void with_swap() {
    FileMapping text, data;
    ut_check(text.map("/sbin/init", PROT_READ | PROT_EXEC, MAP_PRIVATE) &&
                 data.map("/bin/swap_test", PROT_READ, MAP_SHARED),
             "init's file maps private for execution, this program's shared read-only");
    ut_check(syscall(SYS_swapon, "/dev/rmd1") == 0, "swapon /dev/rmd1, the malloc disk");
    int ready[2], hold[2];
    make_pipe(ready);
    make_pipe(hold);
    int max_wired = counter("vm.max_wired");
    uint32_t free_pages = static_cast<uint32_t>(counter("vm.stats.vm.v_free_count"));
    uint32_t wire = free_pages > FREE_LEFT ? free_pages - FREE_LEFT : 0;
    int bal = -1;
    char b = 0;
    if (wire != 0) {
        (void)set_counter("vm.max_wired", static_cast<uint32_t>(counter("vm.stats.vm.v_wire_count")) + wire + 64);
        bal = ballast(wire, ready[1], hold);
        ut_check(read(ready[0], &b, 1) == 1, "a child wires memory down to what the hog overruns");
    }
    int out = counter("vm.stats.vm.v_swappgsout"), in = counter("vm.stats.vm.v_swappgsin");
    uint32_t pages = static_cast<uint32_t>(counter("vm.stats.vm.v_free_count")) + SWAP_PAGES / 4;
    print_count("hog pages: ", static_cast<int>(pages));
    int64_t t0 = now_us();
    int s = run_hog(pages);
    uint32_t ms = static_cast<uint32_t>(now_us() - t0) / 1000;
    ut_check(exited(s) && exit_value(s) == 0, "a hog larger than free memory finds every page of its pattern again");
    int out2 = counter("vm.stats.vm.v_swappgsout"), in2 = counter("vm.stats.vm.v_swappgsin");
    close(hold[1]);
    if (bal > 0) {
        s = reap(bal);
        ut_check(exited(s) && exit_value(s) == 0, "the wiring child ends normally");
    }
    (void)set_counter("vm.max_wired", static_cast<uint32_t>(max_wired));
    close(hold[0]);
    close(ready[0]);
    close(ready[1]);
    print_count("pages swapped out: ", out2 - out);
    print_count("pages swapped in: ", in2 - in);
    // Printed for comparison, never judged.
    if (ms == 0) ms = 1;
    print_count("bench: pages swapped out per second under the hog: ",
                static_cast<int>(static_cast<uint32_t>(out2 - out) * 1000u / ms), " pages/s");
    print_count("bench: pages swapped in per second under the hog: ",
                static_cast<int>(static_cast<uint32_t>(in2 - in) * 1000u / ms), " pages/s");
    ut_check(out2 - out >= static_cast<int>(SWAP_PAGES / 4), "vm.stats counts the pages written to swap");
    ut_check(in2 - in > 0, "and the pages read back");
    uint32_t gone = text.pages + data.pages - text.resident() - data.resident();
    int vin = counter("vm.stats.vm.v_vnodepgsin");
    ut_check(text.changed() == 0 && data.changed() == 0, "the mapped file pages read back as they were");
    print_count("mapped file pages freed under the hog: ", static_cast<int>(gone));
    ut_check(gone > 0 && counter("vm.stats.vm.v_vnodepgsin") > vin,
             "the hog freed some of them and they were read back from the files");
}

// With ata0's slave as swap: the 64 MB hog comes back whole.
void with_disk_swap() {
    ut_check(syscall(SYS_swapon, "/dev/rad1") == 0, "swapon /dev/rad1");
    int out = counter("vm.stats.vm.v_swappgsout"), in = counter("vm.stats.vm.v_swappgsin");
    uint32_t free_pages = static_cast<uint32_t>(counter("vm.stats.vm.v_free_count"));
    constexpr uint32_t pages = 64 * MB / PAGE;
    print_count("free pages: ", static_cast<int>(free_pages));
    int64_t t0 = now_us();
    int s = run_hog(pages);
    uint32_t ms = static_cast<uint32_t>(now_us() - t0) / 1000;
    ut_check(exited(s) && exit_value(s) == 0, "a 64 MB hog finds every page of both its patterns again");
    int moved_out = counter("vm.stats.vm.v_swappgsout") - out, moved_in = counter("vm.stats.vm.v_swappgsin") - in;
    print_count("pages swapped out: ", moved_out);
    print_count("pages swapped in: ", moved_in);
    if (ms == 0) ms = 1;
    print_count("bench: pages swapped out and back per second under the hog: ",
                static_cast<int>(static_cast<uint32_t>(moved_out + moved_in) * 1000u / ms), " pages/s");
    // Each pattern pass pushes out at least what memory cannot hold, and its check reads it back.
    ut_check(moved_out >= static_cast<int>(2 * (pages - free_pages)), "vm.stats counts the pages written to swap");
    ut_check(moved_in >= static_cast<int>(pages - free_pages), "and the pages read back");
}

bool have_disk() {
    int fd = syscall(SYS_open, "/dev/rad1", 0, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace

extern "C" int main() {
    without_swap();
    if (have_disk()) with_disk_swap();
    else with_swap();
    ut_done();
}
