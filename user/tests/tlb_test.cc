// Stale translations, as uid 1000: once munmap, mprotect or a fixed mapping has changed pages
// whose translations were just used, the next access must see the change, in the process
// that made it (nothing reloads the directory in between) and in a vfork parent sharing its
// address space; after fork the parent's stores must reach only its own copy. Ranges on both
// sides of the page-by-page invalidation limit (32 pages) and across a page-table boundary.
#include "as_uid.h"
#include "proc_calls.h"
#include "rk_io.h"
#include "shared_vfork.h"

namespace {

using uproc::exit_value, uproc::exited, uproc::reap;

enum : int { PROT_NONE = 0, PROT_READ = 1, PROT_WRITE = 2 };
enum : int { MAP_PRIVATE = 0x2, MAP_FIXED = 0x10, MAP_ANON = 0x1000 };
enum : int { SIGBUS = 10, SIGSEGV = 11 };
constexpr uint32_t PAGE = 4096, PT_SPAN = 1024 * PAGE, REGION = 1100 * PAGE;

uint8_t* map(uint32_t addr, uint32_t len, int flags) {
    int r = syscall(SYS_mmap, addr, len, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE | flags, -1, 0, 0, 0);
    return r == -1 ? nullptr : reinterpret_cast<uint8_t*>(r);
}
int unmap(const void* a, uint32_t len) { return syscall(SYS_munmap, a, len); }
int protect(const void* a, uint32_t len, int prot) { return syscall(SYS_mprotect, a, len, prot); }

// The fault handler gives the probed page a mapping (fresh, or its own made writable again)
// and the access runs again; a probe that faults more than a few times gives up.
enum fix_kind { FRESH_PAGE, WRITABLE };
volatile uint32_t probe_page;
volatile int faults, fix;

void on_fault(int) {
    faults = faults + 1;
    if (faults > 3) _exit(90);
    if (fix == FRESH_PAGE) (void)map(probe_page, PAGE, MAP_FIXED);
    else (void)protect(reinterpret_cast<void*>(probe_page), PAGE, PROT_READ | PROT_WRITE);
}

// Faults taken by one read (*got: what it read) or one write of p.
int read_probe(volatile uint8_t* p, uint8_t* got) {
    faults = 0;
    probe_page = reinterpret_cast<uint32_t>(p) & ~(PAGE - 1);
    *got = *p;
    return faults;
}
int write_probe(volatile uint8_t* p) {
    faults = 0;
    probe_page = reinterpret_cast<uint32_t>(p) & ~(PAGE - 1);
    *p = 0xa5;
    return faults;
}

enum op_kind { UNMAP, NO_ACCESS, READ_ONLY, REMAP };

// Applies op to [a, a + len); 0 or -1.
int change(op_kind op, uint8_t* a, uint32_t len) {
    switch (op) {
    case UNMAP: return unmap(a, len);
    case NO_ACCESS: return protect(a, len, PROT_NONE);
    case READ_ONLY: return protect(a, len, PROT_READ);
    case REMAP: return map(reinterpret_cast<uint32_t>(a), len, MAP_FIXED) == a ? 0 : -1;
    }
    return -1;
}

uint8_t value_of(uint32_t page) { return static_cast<uint8_t>(page * 13 + 1); }

// Every page of [a, a + pages) seen as op leaves it: an unmapped or inaccessible page faults
// on a read, a read-only one reads its value (warm's, from the page before a) and faults on a
// write, a fresh one reads zero.
bool sees_change(op_kind op, uint8_t* a, uint32_t pages) {
    bool ok = true;
    fix = op == UNMAP ? FRESH_PAGE : WRITABLE;
    for (uint32_t i = 0; i < pages; i++) {
        volatile uint8_t* p = a + i * PAGE + 64;
        uint8_t got = 0;
        switch (op) {
        case UNMAP: ok &= read_probe(p, &got) == 1 && got == 0; break;
        case NO_ACCESS: ok &= read_probe(p, &got) == 1; break;
        case READ_ONLY: ok &= read_probe(p, &got) == 0 && got == value_of(i + 1) && write_probe(p) == 1; break;
        case REMAP: ok &= read_probe(p, &got) == 0 && got == 0; break;
        }
    }
    return ok;
}

// Stores each page's value and reads it back: the translations are then in the TLB.
void warm(uint8_t* a, uint32_t pages) {
    for (uint32_t i = 0; i < pages; i++) {
        volatile uint8_t* p = a + i * PAGE + 64;
        *p = value_of(i);
        (void)*p;
    }
}

// The range's first page in a fresh region: past its start, or so that it straddles the
// first page-table boundary inside the region.
uint8_t* range_in(uint8_t* region, uint32_t pages, bool straddle) {
    if (!straddle) return region + 8 * PAGE;
    uint32_t boundary = (reinterpret_cast<uint32_t>(region) + 8 * PAGE + PT_SPAN - 1) & ~(PT_SPAN - 1);
    return reinterpret_cast<uint8_t*>(boundary - pages / 2 * PAGE);
}

struct change_case {
    op_kind op;
    uint32_t pages;
    bool straddle, in_vfork_child;
    const char* what;
};
const change_case cases[] = {
    {UNMAP, 1, false, false, "munmap of 1 page"},
    {UNMAP, 3, false, false, "munmap of 3 pages"},
    {UNMAP, 32, true, false, "munmap of 32 pages across a page-table boundary"},
    {UNMAP, 33, false, false, "munmap of 33 pages"},
    {UNMAP, 64, true, false, "munmap of 64 pages across a page-table boundary"},
    {NO_ACCESS, 2, false, false, "mprotect PROT_NONE of 2 pages"},
    {NO_ACCESS, 33, true, false, "mprotect PROT_NONE of 33 pages across a page-table boundary"},
    {READ_ONLY, 1, false, false, "mprotect PROT_READ of 1 page"},
    {READ_ONLY, 32, true, false, "mprotect PROT_READ of 32 pages across a page-table boundary"},
    {READ_ONLY, 40, false, false, "mprotect PROT_READ of 40 pages"},
    {REMAP, 1, false, false, "a fixed mapping over 1 page"},
    {REMAP, 32, true, false, "a fixed mapping over 32 pages across a page-table boundary"},
    {REMAP, 33, false, false, "a fixed mapping over 33 pages"},
    {UNMAP, 3, false, true, "munmap of 3 pages by a vfork child"},
    {READ_ONLY, 32, true, true, "mprotect PROT_READ of 32 pages by a vfork child"},
    {UNMAP, 64, false, true, "munmap of 64 pages by a vfork child"},
};

void changes() {
    for (const change_case& c : cases) {
        uint8_t* region = map(0, REGION, 0);
        if (region == nullptr) return ut_check(false, "a 1100-page region maps");
        uint8_t* a = range_in(region, c.pages, c.straddle);
        warm(a - PAGE, c.pages + 2);
        bool changed;
        if (c.in_vfork_child) {
            int pid = shared_vfork();
            if (pid == 0) _exit(change(c.op, a, c.pages * PAGE) == 0 ? 0 : 1);
            int status = reap(pid);
            changed = exited(status) && exit_value(status) == 0;
        } else {
            changed = change(c.op, a, c.pages * PAGE) == 0;
        }
        bool seen = changed && sees_change(c.op, a, c.pages);
        // The pages beside the range keep their values.
        volatile uint8_t* before = a - PAGE + 64;
        volatile uint8_t* after = a + c.pages * PAGE + 64;
        bool kept = *before == value_of(0) && *after == value_of(c.pages + 1);
        ut_check(seen && kept, c.what);
        unmap(region, REGION);
    }
}

// After fork the parent's stores through the translations it used just before go to its own
// copy: the child, run after them, still reads what was there at the fork.
constexpr uint32_t FORK_SIZES[] = {4, 40};

void fork_copies() {
    for (uint32_t pages : FORK_SIZES) {
        uint8_t* a = map(0, pages * PAGE, 0);
        int fds[2];
        if (a == nullptr || make_pipe(fds) != 0) return ut_check(false, "anonymous memory and a pipe");
        warm(a, pages);
        int pid = fork();
        if (pid == 0) {
            char go;
            (void)read(fds[0], &go, 1);
            bool same = true;
            for (uint32_t i = 0; i < pages; i++) same &= a[i * PAGE + 64] == value_of(i);
            _exit(same ? 0 : 1);
        }
        for (uint32_t i = 0; i < pages; i++) a[i * PAGE + 64] = static_cast<uint8_t>(~value_of(i));
        bool mine = true;
        for (uint32_t i = 0; i < pages; i++) mine &= a[i * PAGE + 64] == static_cast<uint8_t>(~value_of(i));
        (void)write(fds[1], "g", 1);
        int status = reap(pid);
        ut_check(mine && exited(status) && exit_value(status) == 0,
                 pages == 4 ? "after fork the parent's stores to 4 pages reach only its copy"
                            : "after fork the parent's stores to 40 pages reach only its copy");
        close(fds[0]);
        close(fds[1]);
        unmap(a, pages * PAGE);
    }
}

}  // namespace

extern "C" int main() {
    ut_check(uproc::on_signal(SIGSEGV, on_fault) == 0 && uproc::on_signal(SIGBUS, on_fault) == 0,
             "fault handlers installed");
    as_uid_1000([] {
        changes();
        fork_copies();
    });
    ut_done();
}
