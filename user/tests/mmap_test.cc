// The memory-mapping calls from user space: anonymous memory, shared and private mappings
// across fork, protection and unmapping faults, mincore, madvise, minherit, mlock limits, the
// break, the zero device and regular files (shared between processes, msync, copy-on-write,
// truncation under a mapping); the same hostile arguments as root and as uid 1000; and the
// per-map entry cap under mprotect, minherit, madvise, mlock and munmap.
#include "proc_calls.h"
#include "rk_io.h"

extern "C" char _end[];

namespace {

using uproc::exit_value, uproc::exited, uproc::reap, uproc::signaled, uproc::spawn, uproc::term_signal;

enum : int { PROT_NONE = 0, PROT_READ = 1, PROT_WRITE = 2, PROT_EXEC = 4 };
enum : int { MAP_SHARED = 0x1, MAP_PRIVATE = 0x2, MAP_FIXED = 0x10, MAP_STACK = 0x400, MAP_ANON = 0x1000 };
enum : int { MS_ASYNC = 0x1, MS_INVALIDATE = 0x2 };
enum : int { MADV_NORMAL = 0, MADV_WILLNEED = 3, MADV_DONTNEED = 4, MADV_FREE = 5, MADV_NOCORE = 8, MADV_CORE = 9 };
enum : int { INHERIT_SHARE = 0, INHERIT_COPY = 1, INHERIT_NONE = 2 };
enum : int { EPERM = 1, ENOMEM = 12, EACCES = 13, ETXTBSY = 26, EAGAIN = 35, EOPNOTSUPP = 45 };
enum : int { SIGBUS = 10, SIGSEGV = 11 };
enum : int { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x200, O_TRUNC = 0x400 };
enum : int { MS_SYNC = 0 };
constexpr uint32_t PAGE = 4096, TOP = 0xbfc00000, KERNEL = 0xc0100000;
constexpr int USER = 1000;
constexpr int MAX_MAP_ENTRIES = 8192;

char* map(uint32_t addr, uint32_t len, int prot, int flags, int fd = -1, long long off = 0) {
    int r = syscall(SYS_mmap, addr, len, prot, flags, fd, 0, static_cast<uint32_t>(off),
                    static_cast<uint32_t>(off >> 32));
    return r == -1 ? nullptr : reinterpret_cast<char*>(r);
}
int map_raw(uint32_t addr, uint32_t len, int prot, int flags, int fd = -1, long long off = 0) {
    return syscall(SYS_mmap, addr, len, prot, flags, fd, 0, static_cast<uint32_t>(off),
                   static_cast<uint32_t>(off >> 32));
}
int unmap(const void* a, uint32_t len) { return syscall(SYS_munmap, a, len); }
int protect(const void* a, uint32_t len, int prot) { return syscall(SYS_mprotect, a, len, prot); }
int open_path(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }
uint32_t addr_of(const void* p) { return reinterpret_cast<uint32_t>(p); }

// How a child doing `body` ends: its signal, or 0 when it exits.
template <typename F>
int dies_by(F body) {
    int s = reap(spawn([&] {
        body();
        return 0;
    }));
    return signaled(s) ? term_signal(s) : 0;
}

void anonymous() {
    char* a = map(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE);
    ut_check(a != nullptr, "anonymous mmap of three pages");
    if (a == nullptr) return;
    ut_check((addr_of(a) & (PAGE - 1)) == 0, "an anonymous mapping is page aligned");
    bool zero = true;
    for (uint32_t i = 0; i < 3 * PAGE; i++) zero &= a[i] == 0;
    ut_check(zero, "anonymous memory reads zero");
    for (uint32_t i = 0; i < 3 * PAGE; i++) a[i] = static_cast<char>(i * 7);
    bool same = true;
    for (uint32_t i = 0; i < 3 * PAGE; i++) same &= a[i] == static_cast<char>(i * 7);
    ut_check(same, "anonymous memory keeps what is written");
    ut_check(protect(a + PAGE, PAGE, PROT_READ) == 0, "mprotect of the middle page read-only");
    ut_check(a[PAGE + 5] == static_cast<char>((PAGE + 5) * 7), "a read-only page still reads");
    ut_check(dies_by([&] { a[PAGE + 1] = 1; }) == SIGBUS, "a write to a read-only page is SIGBUS");
    ut_check(dies_by([&] { a[2 * PAGE] = 1; }) == 0, "the page after it stays writable");
    ut_check(protect(a, PAGE, PROT_NONE) == 0 && dies_by([&] { (void)*static_cast<volatile char*>(a); }) == SIGBUS,
             "a read of a PROT_NONE page is SIGBUS");
    ut_check(unmap(a + PAGE, PAGE) == 0, "munmap of the middle page");
    ut_check(dies_by([&] { (void)*static_cast<volatile char*>(a + PAGE); }) == SIGSEGV,
             "a read of an unmapped page is SIGSEGV");
    ut_check(fails(unmap(a, 3 * PAGE), EINVAL_), "munmap over a hole is EINVAL");
    ut_check(a[2 * PAGE + 3] == static_cast<char>((2 * PAGE + 3) * 7), "and removes nothing");
    ut_check(unmap(a, PAGE) == 0 && unmap(a + 2 * PAGE, PAGE) == 0, "munmap of the rest");
    ut_check(unmap(a, 0) == 0, "munmap of nothing succeeds");

    // An offset within a page: the address keeps the remainder.
    int z = open_path("/dev/zero", O_RDWR);
    char* b = map(0, 100, PROT_READ | PROT_WRITE, MAP_PRIVATE, z, 0x1234);
    ut_check(b != nullptr && (addr_of(b) & (PAGE - 1)) == 0x234, "100 bytes at 0x1234 map at an address ending 234");
    if (b != nullptr) {
        b[0] = 9;
        ut_check(b[0] == 9 && b[-0x234] == 0 && b[PAGE - 0x235] == 0, "a private /dev/zero mapping is anonymous memory");
        ut_check(unmap(b - 0x234, PAGE) == 0, "and it spans one page");
        ut_check(dies_by([&] { (void)*static_cast<volatile char*>(b); }) == SIGSEGV, "which is gone after munmap");
    }
    close(z);
    char* s = map(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_STACK);
    ut_check(s != nullptr, "a stack mapping");
    if (s != nullptr) {
        s[4 * PAGE - 1] = 1;
        ut_check(unmap(s, 4 * PAGE) == 0, "writes at its top and unmaps");
    }
    ut_check(fails(map_raw(0, PAGE, PROT_READ, MAP_STACK), EINVAL_), "a read-only stack is EINVAL");
}

// After fork a shared mapping shows the child's writes, a private one does not; minherit
// turns a private one shared or leaves it out of the child.
void across_fork() {
    struct Case {
        int flags;
        int inherit;  // -1: as mapped
        bool parent_sees;
        int child_signal;
        const char* what;
    } cases[] = {
        {MAP_ANON | MAP_SHARED, -1, true, 0, "MAP_SHARED: the parent sees the child's write"},
        {MAP_ANON | MAP_PRIVATE, -1, false, 0, "MAP_PRIVATE: the child's write stays the child's"},
        {MAP_ANON | MAP_PRIVATE, INHERIT_SHARE, true, 0, "minherit share: the parent sees the child's write"},
        {MAP_ANON | MAP_SHARED, INHERIT_COPY, false, 0, "minherit copy: the child's write stays the child's"},
        {MAP_ANON | MAP_PRIVATE, INHERIT_NONE, false, SIGSEGV, "minherit none: the child has no such page"},
    };
    int z = open_path("/dev/zero", O_RDWR);
    for (const Case& c : cases) {
        char* a = map(0, 2 * PAGE, PROT_READ | PROT_WRITE, c.flags);
        if (a == nullptr) {
            ut_check(false, c.what);
            continue;
        }
        a[0] = 1;
        a[PAGE] = 1;
        if (c.inherit >= 0 && syscall(SYS_minherit, a, 2 * PAGE, c.inherit) != 0) ut_check(false, "minherit");
        int sig = dies_by([&] {
            a[PAGE] = 2;
            a[0] = 2;
        });
        bool ok = sig == c.child_signal && (a[0] == 2) == c.parent_sees && (a[PAGE] == 2) == c.parent_sees;
        ut_check(ok, c.what);
        ut_check(unmap(a, 2 * PAGE) == 0, "unmapped");
    }
    // A shared mapping of the zero device is shared anonymous memory.
    char* a = map(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, z);
    ut_check(a != nullptr && dies_by([&] { a[7] = 5; }) == 0 && a[7] == 5,
             "MAP_SHARED of /dev/zero: the parent sees the child's write");
    if (a != nullptr) unmap(a, PAGE);
    close(z);
}

// Free pages as vm.vmmeter counts them (free and cached).
uint32_t free_pages() {
    struct vmtotal {
        int16_t rq, dw, pw, sl, sw, pad;
        uint32_t vm, avm, rm, arm, vmshr, avmshr, rmshr, armshr, free;
    } t{};
    int mib[2] = {2, 1};
    size_t len = sizeof t;
    return __sysctl(mib, 2, &t, &len, nullptr, 0) == 0 ? t.free : 0;
}

// A child's private memory mapped right after a shared page it inherited is the child's: its
// 2,048 pages are free again once it exits, not kept while the parent holds the shared page.
void private_after_shared() {
    constexpr uint32_t N = 2048;
    int s = reap(spawn([] {
        if (syscall(SYS_setuid, USER) != 0) return 100;
        char* area = map(0, (N + 1) * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE);
        if (area == nullptr) return 101;
        char* shared = map(addr_of(area), PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED | MAP_FIXED);
        if (shared != area) return 102;
        shared[0] = 1;
        uint32_t before = free_pages();
        int c = reap(spawn([&] {
            char* mine = map(addr_of(area) + PAGE, N * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE | MAP_FIXED);
            if (mine != area + PAGE) return 1;
            for (uint32_t i = 0; i < N; i++) mine[i * PAGE] = 7;
            return shared[0] == 1 ? 0 : 2;
        }));
        if (!exited(c) || exit_value(c) != 0) return 103;
        uint32_t after = free_pages();
        if (after + N / 2 < before) return 104;
        return unmap(area, (N + 1) * PAGE) == 0 ? 0 : 105;
    }));
    ut_check(exited(s) && exit_value(s) == 0,
             "uid 1000: a child's private 8 MB after an inherited shared page is freed when the child exits");
}

void mincore_madvise() {
    char* a = map(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE);
    if (a == nullptr) return ut_check(false, "mmap for mincore");
    a[0] = 1;
    a[2 * PAGE] = 1;
    char vec[4 + 2];
    memset(vec, 0x55, sizeof vec);
    ut_check(syscall(SYS_mincore, a, 4 * PAGE, vec + 1) == 0, "mincore of four pages");
    ut_check((vec[1] & 1) && vec[2] == 0 && (vec[3] & 1) && vec[4] == 0, "mincore: touched pages in core, others not");
    ut_check(vec[0] == 0x55 && vec[5] == 0x55, "mincore writes only its own bytes");
    // Only the middle of three pages mapped.
    ut_check(unmap(a, PAGE) == 0 && unmap(a + 2 * PAGE, PAGE) == 0, "holes around page 1");
    a[PAGE] = 3;
    memset(vec, 0x55, sizeof vec);
    ut_check(syscall(SYS_mincore, a, 3 * PAGE, vec + 1) == 0, "mincore over holes");
    ut_check(vec[0] == 0x55 && vec[1] == 0 && (vec[2] & 1) && vec[3] == 0 && vec[4] == 0x55,
             "mincore over holes: 0, the page's status, 0, nothing outside");
    ut_check(fails(syscall(SYS_mincore, a + PAGE, PAGE, KERNEL), EFAULT_), "mincore into a kernel vector is EFAULT");
    ut_check(fails(syscall(SYS_mincore, a + PAGE, PAGE, 0x30000000), EFAULT_), "into an unmapped vector is EFAULT");

    struct Adv {
        int advice;
        int error;  // 0: succeeds
    } advs[] = {{MADV_NORMAL, 0}, {MADV_WILLNEED, 0}, {MADV_NOCORE, 0}, {MADV_CORE, 0}, {MADV_DONTNEED, 0},
                {MADV_FREE, 0}, {10, EINVAL_}, {-1, EINVAL_}};
    bool ok = true;
    for (const Adv& v : advs) {
        int r = syscall(SYS_madvise, a + PAGE, PAGE, v.advice);
        ok &= v.error == 0 ? r == 0 : fails(r, v.error);
    }
    ut_check(ok, "madvise: the ten advices are taken, 10 and -1 are EINVAL");
    a[PAGE] = 4;
    ut_check(syscall(SYS_madvise, a + PAGE, PAGE, MADV_DONTNEED) == 0 && a[PAGE] == 4,
             "MADV_DONTNEED keeps anonymous data");
    ut_check(unmap(a + PAGE, PAGE) == 0, "unmapped");
}

void mlock_calls() {
    char* a = map(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE);
    if (a == nullptr) return ut_check(false, "mmap for mlock");
    ut_check(syscall(SYS_mlock, a, 2 * PAGE) == 0 && a[PAGE] == 0, "mlock as root wires and reads");
    ut_check(syscall(SYS_mlock, a, 2 * PAGE) == 0, "mlock twice");
    ut_check(syscall(SYS_munlock, a, 2 * PAGE) == 0, "munlock");
    ut_check(fails(syscall(SYS_mlock, 0x30000000, PAGE), ENOMEM), "mlock of an unmapped page is ENOMEM");
    ut_check(fails(syscall(SYS_mlock, a, 0x40000000), EAGAIN), "mlock past the wired limit is EAGAIN");
    ut_check(syscall(SYS_mlock, a, PAGE) == 0 && unmap(a, 2 * PAGE) == 0, "a locked page unmaps");
    ut_check(syscall(SYS_mlockall, 3) == 0 && syscall(SYS_munlockall) == 0, "mlockall and munlockall do nothing");
}

void break_calls() {
    uint32_t base = (addr_of(_end) + PAGE - 1) & ~(PAGE - 1);
    ut_check(syscall(SYS_obreak, base + 3 * PAGE) == 0, "obreak grows by three pages");
    char* p = reinterpret_cast<char*>(base);
    p[0] = 1;
    p[3 * PAGE - 1] = 2;
    ut_check(p[0] == 1 && p[3 * PAGE - 1] == 2, "the grown break is memory");
    ut_check(syscall(SYS_obreak, base + PAGE) == 0, "obreak shrinks by two pages");
    ut_check(dies_by([&] { p[2 * PAGE] = 1; }) == SIGSEGV, "a page given back faults");
    ut_check(p[0] == 1, "the page kept keeps its data");
    ut_check(fails(syscall(SYS_obreak, 0x1000), EINVAL_), "obreak below the data segment is EINVAL");
    ut_check(fails(syscall(SYS_obreak, 0xb0000000), ENOMEM), "obreak past the data limit is ENOMEM");
    ut_check(fails(syscall(SYS_obreak, 0xffffffff), ENOMEM), "obreak to the last address is ENOMEM");
    ut_check(syscall(SYS_obreak, base) == 0, "obreak back to the start");
    ut_check(fails(syscall(SYS_sbrk, 4096), EOPNOTSUPP) && fails(syscall(SYS_sstk, 4096), EOPNOTSUPP),
             "sbrk and sstk are EOPNOTSUPP");
    ut_check(syscall(SYS_ogetpagesize) == 4096, "ogetpagesize is 4096");
}

bool same_bytes(const char* a, const char* b, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

// A preloaded program's file maps as read reads it; a private write stays private.
void file_mapping() {
    int fd = open_path("/bin/mmap_test", O_RDONLY);
    ut_check(fd >= 0, "open of the program's own file");
    if (fd < 0) return;
    char buf[2 * PAGE];
    int n = pread(fd, buf, sizeof buf, PAGE);
    char* m = map(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, PAGE);
    ut_check(m != nullptr, "a private writable mapping of a read-only file");
    if (m != nullptr) {
        ut_check(n == static_cast<int>(sizeof buf) && same_bytes(m, buf, sizeof buf), "mmap of a file reads what read reads");
        m[10] = static_cast<char>(~m[10]);
        char after[16];
        ut_check(pread(fd, after, sizeof after, PAGE) == 16 && after[10] == buf[10] && m[10] != buf[10],
                 "a MAP_PRIVATE write never reaches the file");
        unmap(m, 2 * PAGE);
    }
    close(fd);
}

// How a child doing `body` ends: true when it exits with 0.
template <typename F>
bool child_ok(F body) {
    int s = reap(spawn(body));
    return exited(s) && exit_value(s) == 0;
}

int truncate_fd(int fd, long long len) {
    return syscall(SYS_ftruncate, fd, 0, static_cast<uint32_t>(len), static_cast<uint32_t>(len >> 32));
}

char pat(uint32_t i) { return static_cast<char>((i * 13 + 1) ^ (i >> 12)); }
bool file_has(int fd, uint32_t off, char c) {
    char b = 0;
    return pread(fd, &b, 1, off) == 1 && b == c;
}
char peek(const char* a) { return *static_cast<const volatile char*>(a); }

constexpr uint32_t FSIZE = 3 * PAGE + 100;

// path made anew with FSIZE bytes of the pattern, open for reading and writing.
int make_file(const char* path) {
    int fd = syscall(SYS_open, path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    static char buf[FSIZE];
    for (uint32_t i = 0; i < FSIZE; i++) buf[i] = pat(i);
    if (write(fd, buf, FSIZE) != static_cast<int>(FSIZE)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Root's set-id file that uid 1000 may write: its store through a shared mapping, written
// back by root's sync() after uid 1000 has gone, clears the set-id bits as a write would.
void setid_written_back() {
    const char* path = "/tmp/mmap_setid";
    int fd = make_file(path);
    ut_check(fd >= 0 && close(fd) == 0 && syscall(SYS_chmod, path, 06666) == 0, "root's set-id file, writable by all");
    int s = reap(spawn([&] {
        if (syscall(SYS_setuid, USER) != 0) return 100;
        int f = open_path(path, O_RDWR);
        char* m = map(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, f);
        if (m == nullptr) return 1;
        m[5] = 'u';
        return unmap(m, PAGE) == 0 && close(f) == 0 ? 0 : 2;
    }));
    k_stat st{};
    char c = 0;
    fd = open_path(path, O_RDONLY);
    ut_check(exited(s) && exit_value(s) == 0 && syscall(SYS_sync) == 0 && syscall(SYS_stat, path, &st) == 0 &&
                 (st.mode & 06000) == 0 && pread(fd, &c, 1, 5) == 1 && c == 'u',
             "uid 1000's store through a shared mapping, written back by root's sync(): the set-id bits are gone");
    close(fd);
    syscall(SYS_unlink, path);
}

// Shared and private mappings of a file the caller makes: between processes, through read and
// write, msync, copy-on-write and truncation. Returns the failed checks' count.
int file_sharing(const char* path) {
    int before = ut_failed();
    int fd = make_file(path);
    ut_check(fd >= 0, "a file of three pages and 100 bytes");
    if (fd < 0) return 1;
    char* s = map(0, 5 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
    ut_check(s != nullptr, "a shared writable mapping of five pages");
    if (s == nullptr) {
        close(fd);
        return ut_failed() - before;
    }
    bool same = true, tail = true;
    for (uint32_t i = 0; i < FSIZE; i++) same &= s[i] == pat(i);
    for (uint32_t i = FSIZE; i < 4 * PAGE; i++) tail &= s[i] == 0;
    ut_check(same && tail, "the mapping reads the file, and zeros after its end in its last page");
    ut_check(dies_by([&] { (void)peek(s + 4 * PAGE); }) == SIGBUS, "a page wholly past the end of the file is SIGBUS");

    s[5] = 'x';
    s[2 * PAGE + 7] = 'y';
    ut_check(file_has(fd, 5, 'x') && file_has(fd, 2 * PAGE + 7, 'y'), "read sees writes through the shared mapping");
    ut_check(syscall(SYS_msync, s, 4 * PAGE, MS_SYNC) == 0 && file_has(fd, 5, 'x'), "msync writes them to the file");
    ut_check(syscall(SYS_msync, s + 1, PAGE, MS_INVALIDATE) == 0 && s[5] == 'x', "msync invalidate keeps the data");
    char z = 'z';
    ut_check(pwrite(fd, &z, 1, PAGE + 1) == 1 && s[PAGE + 1] == 'z', "the mapping sees a write through write");
    ut_check(dies_by([&] { s[PAGE + 2] = 'c'; }) == 0 && s[PAGE + 2] == 'c' && file_has(fd, PAGE + 2, 'c'),
             "a forked child's write through the inherited mapping reaches the parent and the file");
    ut_check(child_ok([&] {
                 int f2 = open_path(path, O_RDWR);
                 char* t = map(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, f2, 2 * PAGE);
                 if (t == nullptr || t[7] != 'y') return 1;
                 t[8] = 'q';
                 return 0;
             }) && s[2 * PAGE + 8] == 'q' && file_has(fd, 2 * PAGE + 8, 'q'),
             "a process that maps the file on its own shares its pages both ways, and its write outlives it");

    char* p = map(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, PAGE);
    ut_check(p != nullptr && p[1] == 'z' && p[2] == 'c', "a private mapping reads the file");
    if (p != nullptr) {
        p[3] = 'P';
        ut_check(p[3] == 'P' && s[PAGE + 3] == pat(PAGE + 3) && file_has(fd, PAGE + 3, pat(PAGE + 3)),
                 "a private write reaches neither the file nor a shared mapping");
        ut_check(child_ok([&] {
                     p[4] = 'C';
                     return p[3] == 'P' && p[4] == 'C' ? 0 : 1;
                 }) && p[4] == pat(PAGE + 4),
                 "after fork a private page is the child's own copy");
        ut_check(syscall(SYS_msync, p, 2 * PAGE, MS_SYNC) == 0 && file_has(fd, PAGE + 3, pat(PAGE + 3)),
                 "msync of a private mapping writes nothing");
        unmap(p, 2 * PAGE);
    }

    ut_check(truncate_fd(fd, PAGE + 10) == 0, "ftruncate to a page and 10 bytes under the mapping");
    bool zero = true;
    for (uint32_t i = PAGE + 10; i < 2 * PAGE; i++) zero &= s[i] == 0;
    ut_check(s[PAGE + 9] == pat(PAGE + 9) && s[PAGE + 1] == 'z' && zero,
             "the new last page keeps its bytes and reads zero past the new end");
    ut_check(dies_by([&] { (void)peek(s + 2 * PAGE); }) == SIGBUS && dies_by([&] { s[3 * PAGE] = 1; }) == SIGBUS,
             "pages past the new end are SIGBUS");
    ut_check(truncate_fd(fd, 3 * PAGE) == 0 && dies_by([&] { (void)peek(s + 2 * PAGE + 7); }) == 0 &&
                 s[2 * PAGE + 7] == 0 && file_has(fd, 2 * PAGE + 7, 0),
             "grown again, the file's pages are back and read zero");
    s[2 * PAGE] = 'e';
    ut_check(unmap(s, 5 * PAGE) == 0 && close(fd) == 0, "munmap and close");
    fd = open_path(path, O_RDONLY);
    ut_check(file_has(fd, 5, 'x') && file_has(fd, 2 * PAGE, 'e'), "the file keeps what the mappings wrote");
    close(fd);
    ut_check(syscall(SYS_unlink, path) == 0, "unlink");
    return ut_failed() - before;
}

// Descriptors and arguments a file mapping refuses, for path (made by file_sharing's caller's
// make_file) and the program's own read-only file. Returns the failed checks' count.
int file_hostile(const char* path) {
    int before = ut_failed();
    int fd = make_file(path);
    int ro = open_path(path, O_RDONLY);
    int wo = open_path(path, O_WRONLY);
    ut_check(fd >= 0 && ro >= 0 && wo >= 0, "the file open three ways");
    struct Case {
        uint32_t addr, len;
        int prot, flags, which;  // 0: read-write, 1: read-only, 2: write-only descriptor
        long long off;
        int error;
        const char* what;
    } cases[] = {
        {0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, 1, 0, EACCES, "shared writable of a read-only descriptor: EACCES"},
        {0, PAGE, PROT_READ, MAP_SHARED, 2, 0, EACCES, "readable of a write-only descriptor: EACCES"},
        {0, PAGE, PROT_READ, MAP_SHARED, 0, -static_cast<long long>(PAGE), EINVAL_, "a negative offset"},
        {0, PAGE, PROT_READ, MAP_SHARED, 0, 0x100000000ll, EINVAL_, "an offset past 4 GB"},
        {0, 2 * PAGE, PROT_READ, MAP_SHARED, 0, 0xfffff000ll, EINVAL_, "offset and length past 4 GB"},
        {0, PAGE, PROT_READ, MAP_SHARED, 0, 0x7ffffffffffff000ll, EINVAL_, "an offset near 2^63"},
        {0, 0x7fffffff, PROT_READ, MAP_SHARED, 0, 0, ENOMEM, "a length larger than the address space"},
        {0, 0xffffffff, PROT_READ, MAP_SHARED, 0, 0, EINVAL_, "a negative length"},
        {0x30000000, PAGE, PROT_READ, MAP_SHARED | MAP_FIXED, 0, 0x10, EINVAL_, "fixed with an offset not in step"},
        {KERNEL, PAGE, PROT_READ, MAP_SHARED | MAP_FIXED, 0, 0, EINVAL_, "fixed at a kernel address"},
    };
    int fds[3] = {fd, ro, wo};
    for (const Case& c : cases)
        ut_check(fails(map_raw(c.addr, c.len, c.prot, c.flags, fds[c.which], c.off), c.error), c.what);

    char* q = map(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, ro);
    ut_check(q != nullptr, "a private writable mapping of a read-only descriptor");
    if (q != nullptr) {
        q[0] = '!';
        ut_check(file_has(fd, 0, pat(0)) && unmap(q, PAGE) == 0, "whose write stays private");
    }
    char* u = map(0, 100, PROT_READ, MAP_SHARED, fd, PAGE + 0x234);
    ut_check(u != nullptr && (addr_of(u) & (PAGE - 1)) == 0x234 && u[0] == pat(PAGE + 0x234) && u[99] == pat(PAGE + 0x297),
             "an offset within a page maps at an address with the same remainder");
    if (u != nullptr) unmap(u - 0x234, PAGE);
    char* past = map(0, PAGE, PROT_READ, MAP_SHARED, fd, 16 * PAGE);
    ut_check(past != nullptr && dies_by([&] { (void)peek(past); }) == SIGBUS,
             "a mapping wholly past the end of the file maps, and its access is SIGBUS");
    if (past != nullptr) unmap(past, PAGE);

    int dir = open_path("/tmp", O_RDONLY);
    int sock = syscall(SYS_socket, 1, 1, 0);
    ut_check(dir >= 0 && fails(map_raw(0, PAGE, PROT_READ, MAP_SHARED, dir), EINVAL_), "a directory does not map: EINVAL");
    ut_check(sock >= 0 && fails(map_raw(0, PAGE, PROT_READ, MAP_SHARED, sock), EINVAL_), "a socket does not map: EINVAL");
    close(dir);
    close(sock);
    close(fd);
    close(ro);
    close(wo);
    (void)syscall(SYS_unlink, path);
    return ut_failed() - before;
}

void files() {
    ut_check(file_sharing("/tmp/mmap_root") == 0, "file mappings as root");
    ut_check(file_hostile("/tmp/mmap_root") == 0, "refused file mappings as root");
    int fd = make_file("/tmp/mmap_roots");
    int s = reap(spawn([] {
        if (syscall(SYS_setuid, USER) != 0) return 100;
        int failed = file_sharing("/tmp/mmap_user") + file_hostile("/tmp/mmap_user");
        // Root's file: readable, not writable, so shared writable is refused and private is not.
        int ro = open_path("/tmp/mmap_roots", O_RDONLY);
        if (!fails(open_path("/tmp/mmap_roots", O_RDWR), EACCES)) failed++;
        if (!fails(map_raw(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, ro), EACCES)) failed++;
        char* p = map(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, ro);
        if (p == nullptr || p[1] != pat(1)) return failed + 1;
        p[1] = 'u';
        if (!file_has(ro, 1, pat(1))) failed++;
        return failed;
    }));
    ut_check(exited(s) && exit_value(s) == 0, "as uid 1000: file mappings share, refuse and copy as for root");
    ut_check(file_has(fd, 1, pat(1)), "root's file is untouched by uid 1000's private write");
    close(fd);
    (void)syscall(SYS_unlink, "/tmp/mmap_roots");
}

// Reads over many blocks at once: data, a hole (no pages until read; the first run, not on a
// page boundary, meets it after the data's pages) and data again, read twice so that the
// second finds the data resident and the hole pages cached as zeros,
// and a read whose buffer ends in an unmapped page. Returns the failed checks' count.
int resident_runs(const char* path) {
    constexpr uint32_t DATA = 20000, GAP = 150000, END = GAP + DATA;
    int before = ut_failed();
    int fd = syscall(SYS_open, path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    static char data[DATA], got[END + PAGE];
    for (uint32_t i = 0; i < DATA; i++) data[i] = pat(i);
    bool made = fd >= 0 && pwrite(fd, data, DATA, 0) == static_cast<int>(DATA);
    for (uint32_t i = 0; i < DATA; i++) data[i] = pat(GAP + i);
    made = made && pwrite(fd, data, DATA, GAP) == static_cast<int>(DATA);
    ut_check(made, "a file of data, a hole and data");
    if (!made) return 1;
    auto want = [](uint32_t at) { return at < DATA || at >= GAP ? pat(at) : '\0'; };
    const struct {
        uint32_t off, len, got;
    } runs[] = {{100, 65536, 65536}, {0, END + PAGE, END}, {DATA - 5, 70000, 70000}, {GAP - 8191, 8192 * 3, 8192 * 3},
                {GAP - 1, 2, 2},     {8190, 8200, 8200},   {END - 3, 65536, 3},       {END, 10, 0}};
    for (int round = 0; round < 2; round++) {
        bool all = true;
        for (const auto& c : runs) {
            memset(got, 'x', sizeof got);
            bool ok = pread(fd, got, c.len, c.off) == static_cast<int>(c.got);
            for (uint32_t i = 0; i < c.got && ok; i++) ok = got[i] == want(c.off + i);
            ok = ok && (c.got == sizeof got || got[c.got] == 'x');
            all &= ok;
        }
        ut_check(all, round == 0 ? "runs of blocks across the hole read back" : "and again with the pages resident");
    }
    char* m = map(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE);
    if (m != nullptr) {
        (void)unmap(m + PAGE, PAGE);
        memset(m, 'x', PAGE);
        bool ok = fails(static_cast<int>(pread(fd, m, 3 * PAGE, 16)), EFAULT_);
        for (uint32_t i = 0; i < PAGE && ok; i++) ok = m[i] == pat(16 + i);
        ut_check(ok, "a run into a buffer that ends early is EFAULT, the part before it copied");
        (void)unmap(m, PAGE);
    }
    close(fd);
    (void)syscall(SYS_unlink, path);
    return ut_failed() - before;
}

// Reads of a file whose pages are all in memory (they come straight from the pages, without a
// buffer): spans across pages and the end, into a shared mapping of the same pages, into the
// kernel, and after the file shrinks. Returns the failed checks' count.
int resident_reads(const char* path) {
    int before = ut_failed();
    int fd = make_file(path);
    ut_check(fd >= 0, "a file of three pages and 100 bytes to read back");
    if (fd < 0) return 1;
    static char got[FSIZE + PAGE];
    const struct {
        uint32_t off, len, want;
    } spans[] = {{0, FSIZE, FSIZE},      {0, FSIZE + PAGE, FSIZE}, {1, PAGE, PAGE},   {PAGE - 3, 7, 7},
                 {2 * PAGE, PAGE + 100, PAGE + 100}, {FSIZE - 1, 10, 1}, {FSIZE, 10, 0}, {5, 0, 0}};
    for (int round = 0; round < 2; round++) {  // the second finds every page resident
        bool all = true;
        for (const auto& c : spans) {
            memset(got, 0, sizeof got);
            bool ok = pread(fd, got, c.len, c.off) == static_cast<int>(c.want);
            for (uint32_t i = 0; i < c.want && ok; i++) ok = got[i] == pat(c.off + i);
            all &= ok;
        }
        ut_check(all, round == 0 ? "spans across pages and the end read back" : "and again from resident pages");
    }
    char* s = map(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
    ut_check(s != nullptr, "a shared mapping of the file");
    if (s != nullptr) {
        bool ok = pread(fd, s + PAGE, PAGE, 0) == static_cast<int>(PAGE);
        for (uint32_t i = 0; i < PAGE && ok; i++) ok = s[PAGE + i] == pat(i);
        ut_check(ok, "a read into a shared mapping of the file's own pages copies and returns");
        s[3] = 'm';
        ut_check(file_has(fd, 3, 'm'), "a read sees a store through the mapping at once");
        (void)unmap(s, 4 * PAGE);
    }
    ut_check(fails(static_cast<int>(pread(fd, reinterpret_cast<void*>(KERNEL), 100, 0)), EFAULT_),
             "a read into the kernel is EFAULT");
    // The second page now holds the first page's bytes, copied in through the mapping.
    ut_check(pread(fd, got, 10, PAGE) == 10 && got[0] == pat(0) && got[9] == pat(9), "the file reads on after the refusal");
    ut_check(truncate_fd(fd, PAGE + 5) == 0 && pread(fd, got, 2 * PAGE, PAGE) == 5 && got[4] == pat(4) &&
                 pread(fd, got, 10, 2 * PAGE) == 0,
             "after shrinking, reads end at the new size");
    ut_check(truncate_fd(fd, 3 * PAGE) == 0 && pread(fd, got, 10, 2 * PAGE) == 10 && got[0] == 0 && got[9] == 0,
             "grown again, the cut part reads as zeros, not the old pages");
    close(fd);
    (void)syscall(SYS_unlink, path);
    return ut_failed() - before + resident_runs(path);
}

void resident() {
    ut_check(resident_reads("/tmp/resident_root") == 0, "reads of resident file pages as root");
    int s = reap(spawn([] {
        if (syscall(SYS_setuid, USER) != 0) return 100;
        return resident_reads("/tmp/resident_user");
    }));
    ut_check(exited(s) && exit_value(s) == 0, "and as uid 1000");
}

// Devices map through their map function: /dev/mem shows what reading it shows.
void device_mapping() {
    int mem = open_path("/dev/mem", O_RDONLY);
    ut_check(mem >= 0, "open of /dev/mem");
    if (mem < 0) return;
    constexpr uint32_t BIOS = 0xf0000;
    char buf[PAGE];
    char* m = map(0, PAGE, PROT_READ, MAP_SHARED, mem, BIOS);
    ut_check(m != nullptr && pread(mem, buf, PAGE, BIOS) == static_cast<int>(PAGE) && same_bytes(m, buf, PAGE),
             "a shared mapping of /dev/mem reads what read reads");
    if (m != nullptr) unmap(m, PAGE);
    ut_check(fails(map_raw(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, mem, BIOS), EACCES),
             "a writable mapping of a read-only device descriptor is EACCES");
    ut_check(fails(map_raw(0, PAGE, PROT_READ, MAP_SHARED, mem, 0x100000000ll), EINVAL_) &&
                 fails(map_raw(0, 2 * PAGE, PROT_READ, MAP_SHARED, mem, 0xfffff000ll), EINVAL_) &&
                 fails(map_raw(0, PAGE, PROT_READ, MAP_SHARED, mem, -static_cast<long long>(PAGE)), EINVAL_),
             "device offsets past 4 GB or negative are EINVAL");
    int r = map_raw(0, PAGE, PROT_READ, MAP_PRIVATE, mem, BIOS);
    ut_check(r != -1, "the superuser may map a device privately (it is shared all the same)");
    if (r != -1) unmap(reinterpret_cast<void*>(r), PAGE);
    close(mem);
    int null = open_path("/dev/null", O_RDWR);
    ut_check(fails(map_raw(0, PAGE, PROT_READ, MAP_SHARED, null), EINVAL_), "/dev/null has no pages: EINVAL");
    close(null);
}

// A descriptor whose device was revoked maps nothing: EBADF.
void dead_vnode() {
    int master = open_path("/dev/ptyp9", O_RDWR);
    int slave = open_path("/dev/ttyp9", O_RDWR);
    ut_check(master >= 0 && slave >= 0, "a pseudo-terminal pair");
    ut_check(fails(map_raw(0, PAGE, PROT_READ, MAP_SHARED, slave), EINVAL_), "a terminal does not map: EINVAL");
    ut_check(syscall(SYS_revoke, "/dev/ttyp9") == 0, "revoke of the slave");
    ut_check(fails(map_raw(0, PAGE, PROT_READ, MAP_SHARED, slave), EBADF_), "mmap of a revoked descriptor is EBADF");
    ut_check(fails(map_raw(0, PAGE, PROT_READ, MAP_PRIVATE, slave), EBADF_), "and privately too");
    close(master);
    close(slave);
}

// vm.vmmeter and vm.loadavg: fixed records, readable by anyone.
void vm_stats() {
    struct vmtotal {
        int16_t rq, dw, pw, sl, sw, pad;
        uint32_t vm, avm, rm, arm, vmshr, avmshr, rmshr, armshr, free;
    } t{};
    static_assert(sizeof(vmtotal) == 48);
    struct loadavg {
        uint32_t ldavg[3];
        int32_t fscale;
    } la{};
    int mib_meter[2] = {2, 1}, mib_load[2] = {2, 2};
    int s = reap(spawn([&] {
        if (syscall(SYS_setuid, USER) != 0) return 100;
        size_t len = sizeof t;
        if (__sysctl(mib_meter, 2, &t, &len, nullptr, 0) != 0 || len != sizeof t) return 101;
        if (t.free == 0 || t.rm == 0 || t.vm < t.rm || t.rq < 1) return 102;
        len = sizeof la;
        if (__sysctl(mib_load, 2, &la, &len, nullptr, 0) != 0 || len != sizeof la || la.fscale != 2048) return 103;
        len = sizeof t;
        if (__sysctl(mib_meter, 2, reinterpret_cast<void*>(KERNEL), &len, nullptr, 0) == 0) return 104;
        return 0;
    }));
    ut_check(exited(s) && exit_value(s) == 0, "vm.vmmeter and vm.loadavg read as uid 1000, not into the kernel");
}

// The kernel wires a sysctl's output buffer while it fills it: a buffer that runs into a hole
// is refused before anything is written, and one past the wiring limit is filled unwired.
// Returns the failed checks' count.
int sysctl_buffers() {
    int before = ut_failed();
    int mib[2] = {1, 1};  // kern.ostype
    char* a = map(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE);
    ut_check(a != nullptr && unmap(a + PAGE, PAGE) == 0, "a page with a hole after it");
    size_t len = 2 * PAGE;
    ut_check(a != nullptr && fails(__sysctl(mib, 2, a + PAGE - 8, &len, nullptr, 0), EFAULT_) && a[PAGE - 8] == 0,
             "a sysctl buffer said to run into a hole is EFAULT, and nothing is written");
    char* big = map(0, 0x10000000, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE);
    len = 0x10000000;
    ut_check(big != nullptr && __sysctl(mib, 2, big, &len, nullptr, 0) == 0 && len == 6 && big[0] == 'V',
             "a 256 MB sysctl buffer, past the wiring limit, is filled without being wired");
    if (big != nullptr) unmap(big, 0x10000000);
    if (a != nullptr) unmap(a, PAGE);
    return ut_failed() - before;
}

// Hostile arguments: every one an error, none a panic. Returns the failed checks' count.
int hostile() {
    int before = ut_failed();
    struct MapCase {
        uint32_t addr, len;
        int prot, flags, fd, error;
        const char* what;
    } maps[] = {
        {TOP, PAGE, PROT_READ, MAP_ANON | MAP_FIXED, -1, EINVAL_, "MAP_FIXED over the kernel"},
        {KERNEL, PAGE, PROT_READ, MAP_ANON | MAP_FIXED, -1, EINVAL_, "MAP_FIXED at a kernel address"},
        {TOP - PAGE, 2 * PAGE, PROT_READ, MAP_ANON | MAP_FIXED, -1, EINVAL_, "MAP_FIXED across the top"},
        {0xfffff000, 2 * PAGE, PROT_READ, MAP_ANON | MAP_FIXED, -1, EINVAL_, "MAP_FIXED wrapping"},
        {0x30000001, PAGE, PROT_READ, MAP_ANON | MAP_FIXED, -1, EINVAL_, "MAP_FIXED unaligned"},
        {0, 0xffffffff, PROT_READ, MAP_ANON, -1, EINVAL_, "a negative length"},
        {0, 0x7fffffff, PROT_READ, MAP_ANON, -1, ENOMEM, "a length larger than the address space"},
        {KERNEL, 0x7ff00000, PROT_READ, MAP_ANON, -1, ENOMEM, "a huge length at a kernel hint"},
        {0, PAGE, PROT_READ, MAP_ANON, 0, EINVAL_, "anonymous with a descriptor"},
        {0, PAGE, PROT_READ, MAP_SHARED, 77, EBADF_, "a closed descriptor"},
        {0, PAGE, PROT_READ, MAP_SHARED, -5, EBADF_, "a negative descriptor"},
    };
    for (const MapCase& c : maps) ut_check(fails(map_raw(c.addr, c.len, c.prot, c.flags, c.fd), c.error), c.what);
    int pfd[2];
    if (make_pipe(pfd) == 0) {
        ut_check(fails(map_raw(0, PAGE, PROT_READ, MAP_SHARED, pfd[0]), EINVAL_), "mmap of a pipe is EINVAL");
        close(pfd[0]);
        close(pfd[1]);
    }
    struct RangeCase {
        uint32_t addr, len;
    } ranges[] = {{KERNEL, PAGE}, {TOP - PAGE, 2 * PAGE}, {0x30000000, 0xffffffff}, {0xfffff000, 0x2000}};
    bool ok = true;
    for (const RangeCase& r : ranges) {
        ok &= fails(unmap(reinterpret_cast<void*>(r.addr), r.len), EINVAL_);
        ok &= fails(protect(reinterpret_cast<void*>(r.addr), r.len, PROT_READ), EINVAL_);
        ok &= fails(syscall(SYS_minherit, r.addr, r.len, INHERIT_SHARE), EINVAL_);
        ok &= fails(syscall(SYS_madvise, r.addr, r.len, MADV_DONTNEED), EINVAL_);
        ok &= fails(syscall(SYS_msync, r.addr, r.len, 0), EINVAL_);
        ok &= fails(syscall(SYS_mincore, r.addr, r.len, 0x30000000), EINVAL_);
        ok &= fails(syscall(SYS_mlock, r.addr, r.len), EINVAL_);
    }
    ut_check(ok, "kernel, wrapping and over-the-top ranges: EINVAL from every range call");
    ut_check(fails(unmap(reinterpret_cast<void*>(0x30000000), PAGE), EINVAL_), "munmap of an unmapped page");
    ut_check(fails(syscall(SYS_msync, 0x30000000, 0, 0), EINVAL_), "msync of a whole unmapped entry");
    char* a = map(0, PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE);
    ut_check(fails(syscall(SYS_msync, a, PAGE, MS_ASYNC | MS_INVALIDATE), EINVAL_), "msync async and invalidate");
    ut_check(syscall(SYS_msync, a, PAGE, 0) == 0 && syscall(SYS_msync, a, 0, MS_INVALIDATE) == 0,
             "msync of anonymous memory succeeds");
    ut_check(fails(syscall(SYS_minherit, a, PAGE, 3), EINVAL_), "minherit with an unknown inheritance");
    ut_check(fails(syscall(SYS_minherit, a, PAGE, -1), EINVAL_), "minherit with a negative inheritance");
    ut_check(protect(a, PAGE, 0xff) == 0, "mprotect masks its protection");
    ut_check(fails(syscall(SYS_ovadvise, 0), EINVAL_), "ovadvise is EINVAL");
    unmap(a, PAGE);
    return ut_failed() - before;
}

void as_user() {
    int s = reap(spawn([] {
        if (syscall(SYS_setuid, USER) != 0) return 100;
        int failed = hostile();
        char* a = map(0, PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE);
        if (!fails(syscall(SYS_mlock, a, PAGE), EPERM)) failed++;
        if (!fails(syscall(SYS_munlock, a, PAGE), EPERM)) failed++;
        if (!fails(syscall(SYS_mlock, a, 0x40000000), EAGAIN)) failed++;  // the limit before the privilege
        return failed + sysctl_buffers();
    }));
    ut_check(exited(s) && exit_value(s) == 0,
             "as uid 1000: hostile arguments are errors, mlock is EPERM or EAGAIN, sysctl buffers are filled");
}

// Splitting entries stops at the map's cap: the range calls refuse with EINVAL (mlock ENOMEM),
// a new mapping with ENOMEM.
void entry_cap() {
    constexpr uint32_t PAGES = 2 * MAX_MAP_ENTRIES + 64;
    int s = reap(spawn([] {
        char* a = map(0, PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE);
        if (a == nullptr) return 100;
        uint32_t i = 1;
        for (; i < PAGES; i += 2)
            if (protect(a + i * PAGE, PAGE, PROT_READ) != 0) break;
        if (i >= PAGES || errno != EINVAL_) return 101;
        // The untouched tail: any change in its middle needs two more entries.
        char* mid = a + (PAGES - 8) * PAGE;
        if (!fails(protect(mid, PAGE, PROT_READ), EINVAL_)) return 102;
        if (!fails(syscall(SYS_minherit, mid, PAGE, INHERIT_NONE), EINVAL_)) return 103;
        if (!fails(syscall(SYS_madvise, mid, PAGE, MADV_NOCORE), EINVAL_)) return 104;
        if (!fails(syscall(SYS_mlock, mid, PAGE), ENOMEM)) return 105;
        if (!fails(unmap(mid, PAGE), EINVAL_)) return 106;
        if (!fails(map_raw(reinterpret_cast<uint32_t>(mid), PAGE, PROT_READ, MAP_ANON | MAP_FIXED), ENOMEM))
            return 107;
        // The map holds one entry short of the cap at most: a second new mapping cannot fit.
        int k = 0;
        while (k < 3 && map_raw(0, PAGE, PROT_READ, MAP_ANON | MAP_PRIVATE) != -1) k++;
        if (k > 1 || errno != ENOMEM) return 108;
        mid[0] = 1;  // still mapped, still writable
        if (unmap(a, PAGES * PAGE) != 0) return 109;
        return 0;
    }));
    ut_check(exited(s) && exit_value(s) == 0, "the entry cap: mprotect stops with EINVAL, then minherit, madvise and "
                                              "munmap in an entry's middle are EINVAL, mlock, MAP_FIXED and a new mmap ENOMEM");
}

// Program segments map from the file copy-on-write: a write to initialised data changes this
// process's copy only, never the file, nor what another run of the program starts with.
char cow_marker[] = "exec segments: copy-on-write marker";
char file_image[1 << 20];

bool file_holds(const char* text, uint32_t n, uint32_t size) {
    for (uint32_t i = 0; i + n <= size; i++) {
        uint32_t j = 0;
        while (j < n && file_image[i + j] == text[j]) j++;
        if (j == n) return true;
    }
    return false;
}

void exec_segments() {
    const char original[] = "exec segments: copy-on-write marker";
    static_assert(sizeof original == sizeof cow_marker);
    cow_marker[0] = 'X';
    int fd = open_path("/bin/mmap_test", O_RDONLY);
    int size = 0;
    for (int n; fd >= 0 && (n = read(fd, file_image + size, sizeof file_image - size)) > 0;) size += n;
    close(fd);
    ut_check(size > 0 && file_holds(original, sizeof original, static_cast<uint32_t>(size)) &&
                 !file_holds(cow_marker, sizeof cow_marker, static_cast<uint32_t>(size)),
             "a write to the program's data stays out of its file");
    int s = reap(spawn([] {
        char* const argv[] = {const_cast<char*>("mmap_test"), const_cast<char*>("cow"), nullptr};
        char* const envp[] = {nullptr};
        execve("/bin/mmap_test", argv, envp);
        return 100;
    }));
    ut_check(exited(s) && exit_value(s) == 0, "and another run of the program starts with the file's data");
    fd = open_path("/bin/mmap_test", O_RDWR);
    ut_check(fails(fd, ETXTBSY), "a running program's file does not open for writing: ETXTBSY");
    if (fd >= 0) close(fd);
    cow_marker[0] = 'e';
}

}  // namespace

extern "C" int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "cow") == 0) return cow_marker[0] == 'e' ? 0 : 1;
    exec_segments();
    anonymous();
    across_fork();
    private_after_shared();
    mincore_madvise();
    mlock_calls();
    break_calls();
    file_mapping();
    files();
    setid_written_back();
    resident();
    device_mapping();
    dead_vnode();
    ut_check(hostile() == 0, "hostile arguments as root");
    ut_check(sysctl_buffers() == 0, "sysctl output buffers as root");
    as_user();
    vm_stats();
    entry_cap();
    ut_done();
}
