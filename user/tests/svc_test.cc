// Process accounting, process and kernel profiling and the ACL calls from user mode, as root
// and as uid 1000: the records an exiting process leaves, the histogram of its own program
// counters, kern.prof's guards, and the ACL calls' errors in the order the kernel meets them.
#include "as_uid.h"
#include "localsock.h"
#include "proc_calls.h"
#include "rk_io.h"

using namespace uproc;
using namespace lsock;

namespace {

enum : int { EPERM = 1, ENOENT = 2, EBADF = 9, EACCES = 13, EFAULT = 14, EINVAL = 22, EOPNOTSUPP = 45 };
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x200, O_TRUNC = 0x400;
constexpr uint32_t KERNEL_ADDR = 0xc0100000;
constexpr uint32_t NOUDEV = 0xffffffff;

struct acct_record {
    char comm[16];
    uint16_t utime, stime, etime, pad0;
    uint32_t btime, uid, gid;
    uint16_t mem, io;
    uint32_t tty;
    uint8_t flag, pad1[3];
};
static_assert(sizeof(acct_record) == 48);

int file_size(const char* path) {
    k_stat st{};
    if (syscall(SYS_stat, path, &st) != 0) return -1;
    return static_cast<int>(st.size);
}

int make_file(const char* path, int mode) {
    int fd = syscall(SYS_open, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd >= 0) close(fd);
    return fd >= 0 ? 0 : -1;
}

void accounting() {
    const char* log = "/tmp/acct.log";
    as_uid_1000([] {
        ut_check(fails(syscall(SYS_acct, "/tmp/acct.mine"), EPERM), "acct as uid 1000: EPERM");
        ut_check(fails(syscall(SYS_acct, nullptr), EPERM), "turning accounting off as uid 1000: EPERM");
    });
    ut_check(fails(syscall(SYS_acct, "/tmp"), EACCES), "acct of a directory: EACCES");
    ut_check(fails(syscall(SYS_acct, "/dev/null"), EACCES), "acct of a device: EACCES");
    ut_check(fails(syscall(SYS_acct, "/tmp/no/such"), ENOENT), "acct of a missing file: ENOENT");
    ut_check(make_file(log, 0600) == 0, "the accounting file made");
    uproc::reap(spawn([] { return 0; }));
    ut_check(file_size(log) == 0, "nothing is recorded while accounting is off");

    ut_check(syscall(SYS_acct, log) == 0, "acct on as root");
    int s = uproc::reap(spawn([] {
        if (syscall(SYS_setgid, 1000) != 0 || syscall(SYS_setuid, 1000) != 0) return 1;
        return 3;
    }));
    ut_check(exited(s) && exit_value(s) == 3, "a uid 1000 child ran");
    // Two more lives for acct_records.py to tell apart: one killed by a signal, one that sleeps.
    s = uproc::reap(spawn([] { return uproc::kill(uproc::getpid(), SIGKILL); }));
    ut_check(signaled(s), "a child killed itself");
    s = uproc::reap(spawn([] { return uproc::sleep_ms(300) == 0 ? 0 : 1; }));
    ut_check(exited(s) && exit_value(s) == 0, "a child slept 300 ms");
    ut_check(syscall(SYS_acct, nullptr) == 0, "acct off");
    int size = file_size(log);
    uproc::reap(spawn([] { return 0; }));
    ut_check(size > 0 && size % 48 == 0 && file_size(log) == size, "whole records only, none after acct off");

    int fd = syscall(SYS_open, log, 0, 0);
    acct_record r{}, each{};
    bool found = false;
    while (read(fd, &each, sizeof each) == static_cast<int>(sizeof each)) {
        // Every record as it lies in the file, for the host's own parse (acct_records.py).
        char line[sizeof each * 2 + 16] = "acct-record: ";
        char* at = line + strlen(line);
        for (size_t i = 0; i < sizeof each; i++) {
            uint8_t b = reinterpret_cast<const uint8_t*>(&each)[i];
            *at++ = "0123456789abcdef"[b >> 4];
            *at++ = "0123456789abcdef"[b & 15];
        }
        *at++ = '\n';
        *at = '\0';
        ut_print(line);
        if (each.uid == 1000 && !found) {
            r = each;
            found = true;
        }
    }
    close(fd);
    ut_check(found, "the uid 1000 child's record is there");
    ut_check(strcmp(r.comm, "svc_test") == 0, "with the program's name");
    ut_check(r.gid == 1000 && r.pad0 == 0 && r.pad1[0] == 0 && r.pad1[2] == 0, "its group, zero padding");
    ut_check(r.btime > 1000000000u, "its start time in seconds since the epoch");
    ut_check(r.tty == NOUDEV || (r.tty & 0xff00) != 0, "a terminal's device number or none");
    ut_check((r.etime >> 13) == 0 && r.utime <= r.etime + 64, "a short life, compressed");
}

// Work the profiler can see: the caller checks the histogram around this function.
__attribute__((noinline)) uint32_t spin(uint32_t n) {
    uint32_t x = n;
    for (uint32_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        __asm__ volatile("" : "+r"(x));  // one step at a time, as written
    }
    return x;
}

void profiling() {
    static uint16_t buf[2048];  // 512 bytes of text a counter: the first 1 MB of the program
    constexpr uint32_t SCALE = 0x100, TEXT = 0x08048000;
    auto prof = [](uint32_t scale) {
        return syscall(SYS_profil, reinterpret_cast<uint32_t>(buf), sizeof buf, TEXT, scale);
    };
    ut_check(fails(prof(0x10001), EINVAL), "profil: a scale above 1.0 is EINVAL");
    ut_check(prof(SCALE) == 0, "profil on the program's own buffer");
    uint32_t at = reinterpret_cast<uint32_t>(&spin);
    uint32_t slot = (((at - TEXT) * SCALE) >> 16 & ~1u) / 2;
    volatile uint32_t sink = 0;
    // Bounded by work, not time: a loaded host only makes it take longer.
    for (int round = 0; round < 400 && buf[slot] + buf[slot + 1] < 4; round++) sink = sink + spin(1000000);
    ut_check(buf[slot] + buf[slot + 1] >= 4, "ticks land in the counters of the function that ran");
    ut_check(prof(0) == 0, "scale 0 stops profiling");
    uint16_t before = buf[slot];
    for (int round = 0; round < 20; round++) sink = sink + spin(1000000);
    ut_check(buf[slot] == before, "nothing is counted after it stopped");

    // A careless or hostile buffer in kernel memory: the owed ticks cannot be charged there,
    // profiling stops and the kernel's bytes stay as they were.
    static uint8_t text_before[4096], text_after[4096];
    int kmem = syscall(SYS_open, "/dev/kmem", O_RDONLY, 0);
    ut_check(kmem >= 0 && pread(kmem, text_before, sizeof text_before, KERNEL_ADDR) == sizeof text_before,
             "the kernel's first page read through kmem");
    as_uid_1000([] {
        ut_check(syscall(SYS_profil, KERNEL_ADDR, sizeof buf, TEXT, SCALE) == 0, "profil takes any buffer address");
        volatile uint32_t burn = 0;
        for (int round = 0; round < 40; round++) burn = burn + spin(1000000);
        ut_check(syscall(SYS_profil, 0, 0, 0, 0) == 0, "and stops on request");
    });
    bool same = pread(kmem, text_after, sizeof text_after, KERNEL_ADDR) == sizeof text_after;
    for (size_t i = 0; same && i < sizeof text_after; i++) same = text_before[i] == text_after[i];
    ut_check(same, "a kernel buffer gets no counts");
    close(kmem);
}

int prof_sysctl(int item, void* old, size_t* oldlen, const void* nv, size_t nl) {
    int mib[3] = {1, 16, item};
    return __sysctl(mib, 3, old, oldlen, nv, nl);
}

void kern_prof() {
    int state = -1;
    size_t len = sizeof state;
    ut_check(prof_sysctl(0, &state, &len, nullptr, 0) == 0 && state == 5, "kern.prof state: off, no memory");
    int on = 0;
    as_uid_1000([] {
        int v = 0;
        ut_check(fails(prof_sysctl(0, nullptr, nullptr, &v, sizeof v), EPERM), "uid 1000 cannot start profiling");
        char rec[92];
        size_t n = sizeof rec;
        ut_check(prof_sysctl(4, rec, &n, nullptr, 0) == 0 && n == 92, "the 92-byte record reads for anyone");
    });
    ut_check(prof_sysctl(0, nullptr, nullptr, &on, sizeof on) == 0, "root turns kernel profiling on");
    len = sizeof state;
    ut_check(prof_sysctl(0, &state, &len, nullptr, 0) == 0 && state == 0, "the state reads on");
    uproc::reap(spawn([] { return 0; }));  // kernel work to count
    char rec[92];
    len = sizeof rec;
    ut_check(prof_sysctl(4, rec, &len, nullptr, 0) == 0, "the record reads");
    ut_check(fails(prof_sysctl(4, nullptr, nullptr, rec, sizeof rec), EPERM), "nobody writes the record");
    ut_check(fails(prof_sysctl(9, rec, &len, nullptr, 0), EOPNOTSUPP), "an unknown item: EOPNOTSUPP");
    int bad = 4;
    ut_check(fails(prof_sysctl(0, nullptr, nullptr, &bad, sizeof bad), EINVAL), "state 4: EINVAL");
    int nomem = 5;
    ut_check(prof_sysctl(0, nullptr, nullptr, &nomem, sizeof nomem) == 0, "off again, memory given back");
}

void acl_calls() {
    static uint32_t acl[97];  // count and 32 entries of three words
    const char* f = "/tmp/acl.f";
    ut_check(make_file(f, 0600) == 0, "a file for the ACL calls");
    auto* kernel = reinterpret_cast<void*>(KERNEL_ADDR);
    ut_check(fails(syscall(SYS___acl_get_file, f, 0, acl), EOPNOTSUPP), "get by path: EOPNOTSUPP");
    ut_check(fails(syscall(SYS___acl_set_file, f, 0, acl), EOPNOTSUPP), "set by path: EOPNOTSUPP");
    ut_check(fails(syscall(SYS___acl_set_file, f, 0, kernel), EFAULT), "set from a kernel address: EFAULT");
    ut_check(fails(syscall(SYS___acl_aclcheck_file, f, 0, kernel), EFAULT), "check of a kernel address: EFAULT");
    ut_check(fails(syscall(SYS___acl_delete_file, f, 0), EOPNOTSUPP), "delete by path: EOPNOTSUPP");
    ut_check(fails(syscall(SYS___acl_get_file, "/tmp/no.such", 0, acl), ENOENT), "a missing path: ENOENT");
    int fd = syscall(SYS_open, f, O_RDWR, 0);
    ut_check(fails(syscall(SYS___acl_get_fd, fd, 0, acl), EOPNOTSUPP), "get by descriptor: EOPNOTSUPP");
    ut_check(fails(syscall(SYS___acl_set_fd, fd, 0, kernel), EFAULT), "set by descriptor from the kernel: EFAULT");
    ut_check(fails(syscall(SYS___acl_aclcheck_fd, fd, 0, acl), EOPNOTSUPP), "check by descriptor: EOPNOTSUPP");
    ut_check(fails(syscall(SYS___acl_delete_fd, fd, 0), EOPNOTSUPP), "delete by descriptor: EOPNOTSUPP");
    close(fd);
    ut_check(fails(syscall(SYS___acl_get_fd, 99, 0, acl), EBADF), "a descriptor not open: EBADF");
    int so = socket(AF_LOCAL, SOCK_STREAM);
    ut_check(fails(syscall(SYS___acl_set_fd, so, 0, kernel), EINVAL), "a socket: EINVAL before any copy");
    close(so);
    as_uid_1000([] {
        static uint32_t mine[97];
        ut_check(fails(syscall(SYS___acl_set_file, "/tmp/acl.f", 0, mine), EOPNOTSUPP),
                 "uid 1000 on root's file: still only EOPNOTSUPP, nothing set");
        ut_check(fails(syscall(SYS___acl_get_file, "/tmp/acl.f", 0, reinterpret_cast<void*>(KERNEL_ADDR)),
                       EOPNOTSUPP),
                 "a get never copies out a list it did not read");
    });
}

// The clock discipline's call: reading is open to all, steering is the superuser's, and a
// request's values are clamped, never stored as given.
void clock_discipline() {
    static int32_t tx[17];
    auto* kernel = reinterpret_cast<void*>(KERNEL_ADDR);
    as_uid_1000([] {
        int32_t mine[17] = {};
        ut_check(syscall(SYS_ntp_adjtime, mine) >= 0 && mine[8] == 500000 * 65, "uid 1000 reads the clock's state");
        mine[0] = 0x2;  // frequency
        mine[2] = 7 << 16;
        ut_check(fails(syscall(SYS_ntp_adjtime, mine), EPERM), "uid 1000 cannot steer the clock");
        ut_check(fails(syscall(SYS_ntp_adjtime, reinterpret_cast<void*>(KERNEL_ADDR)), EFAULT),
                 "a kernel address as the record: EFAULT");
    });
    ut_check(fails(syscall(SYS_ntp_adjtime, kernel), EFAULT), "root's kernel address: EFAULT too");
    tx[0] = 0x2;
    tx[2] = 1000 << 16;  // 1000 ppm
    ut_check(syscall(SYS_ntp_adjtime, tx) >= 0 && tx[2] == 500 << 16, "1000 ppm is clamped to 500");
    tx[0] = 0x2;
    tx[2] = 0;
    ut_check(syscall(SYS_ntp_adjtime, tx) >= 0 && tx[2] == 0, "and set back to 0");
    int mib[12] = {0, 3}, oid[12];
    size_t oidlen = sizeof oid;
    const char name[] = "kern.ntp_pll.gettime";
    int32_t ntv[5] = {};
    size_t len = sizeof ntv;
    ut_check(__sysctl(mib, 2, oid, &oidlen, name, sizeof name - 1) == 0 &&
                 __sysctl(oid, static_cast<unsigned>(oidlen / sizeof(int)), ntv, &len, nullptr, 0) == 0 &&
                 len == 20 && ntv[0] > 1000000000,
             "kern.ntp_pll.gettime gives the time of day");
}

}  // namespace

extern "C" int main() {
    accounting();
    profiling();
    kern_prof();
    acl_calls();
    clock_discipline();
    ut_done();
}
