// The memory devices from user space: null, zero and the random devices read and written,
// physical and kernel memory for the superuser only, with hostile offsets, lengths and buffers
// as root and as uid 1000, the ioctls, I/O privilege, and the refusals once the securelevel is
// raised (last: it never comes down again).
#include "rk_io.h"
#include "utest.h"

namespace {

enum : int { EPERM = 1, EACCES = 13, ENODEV = 19, EOPNOTSUPP = 45 };
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2;
constexpr uintptr_t KERNEL_ADDR = 0xc0100000;  // the kernel's text: mapped
constexpr uintptr_t USRSTACK = 0xbfc00000;
constexpr unsigned long MEMRANGE_GET = 0xc00c6d32, MEMRANGE_SET = 0x800c6d33;
constexpr unsigned long RANDOM_SETIRQ = 0x80027201, RANDOM_RETURNIRQ = 0x40027203;

struct mem_range_op {
    void* desc;
    int arg[2];
};
static_assert(sizeof(mem_range_op) == 12);
struct mem_range_desc {
    uint64_t base, len;
    uint32_t flags;
    char owner[8];
};
static_assert(sizeof(mem_range_desc) == 28);

int open(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }
void* kaddr(uintptr_t a) { return reinterpret_cast<void*>(a); }

bool all_bytes(const uint8_t* p, int n, uint8_t v) {
    for (int i = 0; i < n; i++)
        if (p[i] != v) return false;
    return true;
}

uint8_t big[10000];

// What any user may do with the sinks and sources; also the hostile buffers and lengths.
void sinks_and_sources(const char* who) {
    ut_print(who);
    ut_print("\n");
    int null = open("/dev/null", O_RDWR), zero = open("/dev/zero", O_RDWR);
    ut_check(null >= 0 && zero >= 0, "null and zero open for reading and writing");
    ut_check(write(null, big, sizeof big) == sizeof big && read(null, big, 100) == 0,
             "null swallows a write whole and reads end of file");
    k_iovec v[3] = {{big, 10}, {big, 0}, {big + 10, 90}};
    ut_check(writev(null, v, 3) == 100, "a vector write to null, an empty vector among them");
    for (uint8_t& b : big) b = 0xff;
    ut_check(read(zero, big, sizeof big) == sizeof big && all_bytes(big, sizeof big, 0),
             "10000 bytes of zero in one read");
    ut_check(write(zero, big, 5000) == 5000, "zero swallows writes");
    ut_check(fails(read(zero, kaddr(KERNEL_ADDR), 64), EFAULT_) && fails(read(zero, kaddr(0x1000), 64), EFAULT_),
             "zero into a kernel or unmapped buffer: EFAULT");
    ut_check(fails(read(zero, kaddr(USRSTACK - 8), 64), EFAULT_), "a buffer straddling the top of user space: EFAULT");
    ut_check(fails(read(zero, big, 0x80000000u), EINVAL_) && fails(write(null, big, 0xffffffffu), EINVAL_),
             "negative lengths: EINVAL");
    ut_check(fails(pread(zero, big, 16, -1), EINVAL_) || pread(zero, big, 16, -1) == 16,
             "a negative offset on zero does no harm");
    int urandom = open("/dev/urandom", O_RDONLY), random = open("/dev/random", O_RDONLY);
    for (int i = 0; i < 64; i++) big[i] = 0;
    ut_check(urandom >= 0 && read(urandom, big, 64) == 64 && !all_bytes(big, 64, 0), "urandom gives 64 bytes");
    int r = read(random, big, 64);
    ut_check(random >= 0 && r >= 0 && r <= 64, "random gives at most what it has entropy for");
    ut_check(fails(ioctl(null, RANDOM_RETURNIRQ, big), ENODEV), "an ioctl of null: ENODEV");
    close(null);
    close(zero);
    close(urandom);
    close(random);
}

void memory_as_root() {
    int mem = open("/dev/mem", O_RDONLY), kmem = open("/dev/kmem", O_RDONLY);
    ut_check(mem >= 0 && kmem >= 0, "root opens mem and kmem");
    ut_check(pread(mem, big, 16, 0x400) == 16, "mem: the BIOS data area");
    ut_check(pread(mem, big, 6000, 0xffa) == 6000, "mem: a read over several physical pages");
    ut_check(pread(mem, big, 64, 0xe0000000) == 64, "mem: physical memory that is not there reads without harm");
    ut_check(fails(pread(mem, big, 16, -4096), EINVAL_), "mem: a negative offset: EINVAL");
    ut_check(fails(pread(mem, big, 16, 0x100000000ll), EFAULT_), "mem: past the 32-bit space: EFAULT");
    ut_check(fails(pread(mem, kaddr(KERNEL_ADDR), 16, 0x400), EFAULT_), "mem into a kernel buffer: EFAULT");
    ut_check(fails(pread(mem, big, 0x80000000u, 0), EINVAL_), "mem: a negative length: EINVAL");
    ut_check(pread(kmem, big, 16, KERNEL_ADDR) == 16, "kmem: the kernel's text");
    ut_check(fails(pread(kmem, big, 16, 0xbfbff000), EFAULT_), "kmem below the kernel range: EFAULT");
    ut_check(fails(pread(kmem, big, 16, 0xffc00000), EFAULT_), "kmem at the alternate page tables: EFAULT");
    ut_check(fails(pread(kmem, big, 16, 0x1000), EFAULT_), "kmem at a user offset: EFAULT");
    ut_check(fails(pread(kmem, big, 16, -1), EINVAL_), "kmem at a negative offset: EINVAL, as every device file");
    ut_check(fails(pread(kmem, big, 16, 0x1c0100000ll), EFAULT_), "kmem past 4 GB: EFAULT");
    ut_check(fails(pread(kmem, big, 16, 0xff000000), EFAULT_), "kmem at an unmapped kernel address: EFAULT");
    ut_check(fails(pread(kmem, kaddr(KERNEL_ADDR), 16, KERNEL_ADDR), EFAULT_), "kmem into a kernel buffer: EFAULT");

    mem_range_op op = {big, {0, 0}};
    int r = ioctl(mem, MEMRANGE_GET, &op);
    ut_check((r == 0 && op.arg[0] > 0) || fails(r, EOPNOTSUPP), "the range table is counted");
    if (r == 0) {
        op = {kaddr(KERNEL_ADDR), {1, 0}};
        ut_check(fails(ioctl(mem, MEMRANGE_GET, &op), EFAULT_), "ranges into a kernel buffer: EFAULT");
        op = {big, {1, 0}};
        ut_check(fails(ioctl(mem, MEMRANGE_SET, &op), EBADF_), "a range set through a read-only open: EBADF");
    }
    ut_check(fails(ioctl(mem, MEMRANGE_GET, kaddr(KERNEL_ADDR)), EFAULT_), "an ioctl record in the kernel: EFAULT");
    ut_check(fails(ioctl(kmem, MEMRANGE_GET, &op), ENODEV), "the range ioctls are mem's alone");
    int random = open("/dev/random", O_RDONLY);
    uint16_t mask = 0xffff, line = 16;
    ut_check(ioctl(random, RANDOM_RETURNIRQ, &mask) == 0 && mask == 0, "no interrupt feeds the pool yet");
    ut_check(fails(ioctl(random, RANDOM_SETIRQ, &line), EINVAL_), "interrupt 16: EINVAL");
    close(random);
    close(mem);
    close(kmem);
    int bios = open("/dev/bios", O_RDWR);
    ut_check(fails(bios, ENODEV), "no BIOS window on a plain PC: ENODEV");
}

// The I/O-privilege device lets its opener use port instructions until it closes.
int port_io_child(void*) {
    int io = open("/dev/io", O_RDWR);
    if (io < 0) return 1;
    uint8_t v;
    asm volatile("inb $0x80, %0" : "=a"(v));
    return close(io) == 0 ? 0 : 2;
}

int port_io_unopened(void*) {
    uint8_t v;
    asm volatile("inb $0x80, %0" : "=a"(v));
    return 0;
}

void unprivileged() {
    ut_check(syscall(SYS_setuid, 1000) == 0, "drops to uid 1000");
    ut_check(fails(open("/dev/mem", O_RDONLY), EACCES) && fails(open("/dev/kmem", O_RDONLY), EACCES),
             "uid 1000: mem and kmem refused");
    ut_check(fails(open("/dev/mem", O_RDWR), EACCES) && fails(open("/dev/io", O_RDWR), EACCES) &&
                 fails(open("/dev/bios", O_RDONLY), EACCES),
             "uid 1000: io and bios refused");
    ut_check(fails(open("/dev/random", O_WRONLY), EACCES), "uid 1000 cannot write random");
    int random = open("/dev/random", O_RDONLY);
    uint16_t line = 3;
    ut_check(fails(ioctl(random, RANDOM_SETIRQ, &line), EPERM), "uid 1000 cannot hook interrupts");
    close(random);
    sinks_and_sources("memdev_test: the sinks and sources as uid 1000");
}

// mib of a sysctl name; its length, 0 when unknown.
unsigned mib_of(const char* name, int* mib) {
    int query[2] = {0, 3};
    size_t len = 8 * sizeof(int);
    return __sysctl(query, 2, mib, &len, name, strlen(name)) == 0 ? static_cast<unsigned>(len / sizeof(int)) : 0;
}

void raised_securelevel() {
    int mib[8];
    unsigned n = mib_of("kern.securelevel", mib);
    int level = 1;
    ut_check(n != 0 && __sysctl(mib, n, nullptr, nullptr, &level, sizeof level) == 0, "securelevel raised to 1");
    ut_check(fails(open("/dev/mem", O_RDWR), EPERM) && fails(open("/dev/kmem", O_WRONLY), EPERM),
             "securelevel 1: mem and kmem refused for writing");
    ut_check(fails(open("/dev/io", O_RDWR), EPERM) && fails(open("/dev/bios", O_RDONLY), EPERM),
             "securelevel 1: io and bios refused");
    int mem = open("/dev/mem", O_RDONLY);
    ut_check(mem >= 0 && pread(mem, big, 16, 0x400) == 16 && close(mem) == 0, "reading mem is still root's");
}

}  // namespace

extern "C" int main() {
    sinks_and_sources("memdev_test: the sinks and sources as root");
    memory_as_root();
    ut_check(reap(spawn(port_io_child, nullptr)) == 0, "the opener of io may use the ports");
    ut_check(reap(spawn(port_io_unopened, nullptr)) == -1, "without it a port instruction kills the process");
    int pid = fork();
    if (pid == 0) {
        unprivileged();
        _exit(ut_failed());
    }
    ut_check(reap(pid) == 0, "the uid 1000 checks passed");
    raised_securelevel();
    ut_done();
}
