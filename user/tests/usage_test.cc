// Calls that had no handler, and the resource usage the kernel counts, as uid 1000:
// getsystimes, thr_sleep and thr_wakeup, the old and new fstat layouts, and the faults,
// messages, involuntary switches and memory integrals getrusage reports.
#include "proc_calls.h"
#include "rk_io.h"

using uproc::on_signal;
using uproc::timespec;
using uproc::timeval;
using uproc::SIGKILL;
using uproc::ESRCH;

namespace {

enum : int { EFAULT = 14, EINVAL = 22, EWOULDBLOCK = 35, EBADF = 9 };
enum : int {
    SYS_GETSYSTIMES = 160,
    SYS_OFSTAT = 62,
    SYS_NFSTAT = 279,
    SYS_THR_SLEEP = 322,
    SYS_THR_WAKEUP = 323
};
constexpr uint32_t KERNEL_ADDR = 0xc0100000;
constexpr int AF_LOCAL = 1, SOCK_DGRAM = 2;

struct rusage_rec {
    timeval utime, stime;
    int32_t maxrss, ixrss, idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd, msgrcv, nsignals,
        nvcsw, nivcsw;
};
static_assert(sizeof(rusage_rec) == 72);

rusage_rec usage() {
    rusage_rec ru{};
    syscall(SYS_getrusage, 0, &ru);
    return ru;
}

void* kernel_ptr() { return reinterpret_cast<void*>(KERNEL_ADDR); }

void system_times() {
    timeval up{}, boot{};
    ut_check(syscall(SYS_GETSYSTIMES, nullptr, nullptr) == 0, "getsystimes with no buffers: 0");
    ut_check(syscall(SYS_GETSYSTIMES, &up, &boot) == 0 && up.tv_sec >= 0 && up.tv_usec >= 0 &&
                 up.tv_usec < 1000000 && (up.tv_sec > 0 || up.tv_usec > 0),
             "getsystimes: an uptime past boot");
    boot = {-7, -7};
    ut_check(fails(syscall(SYS_GETSYSTIMES, kernel_ptr(), &boot), EFAULT) && boot.tv_sec == -7,
             "an uptime buffer in the kernel: EFAULT, the boot time untouched");
    ut_check(fails(syscall(SYS_GETSYSTIMES, &up, kernel_ptr()), EFAULT),
             "a boot-time buffer in the kernel: EFAULT");
}

void thread_sleep() {
    timespec short_wait = {0, 20000000}, bad = {0, 1000000000}, negative = {0, -1};
    ut_check(syscall(SYS_THR_SLEEP, &short_wait) == EWOULDBLOCK,
             "thr_sleep of 20 ms times out: EWOULDBLOCK in the result");
    ut_check(fails(syscall(SYS_THR_SLEEP, &bad), EINVAL) && fails(syscall(SYS_THR_SLEEP, &negative), EINVAL),
             "thr_sleep with bad nanoseconds: EINVAL");
    ut_check(fails(syscall(SYS_THR_SLEEP, kernel_ptr()), EFAULT), "thr_sleep of a kernel address: EFAULT");
    ut_check(syscall(SYS_THR_WAKEUP, getpid()) == EWOULDBLOCK,
             "thr_wakeup of itself counts a wakeup; nobody was asleep: EWOULDBLOCK in the result");
    ut_check(syscall(SYS_THR_SLEEP, nullptr) == 0,
             "so the next thr_sleep, with no time-out, returns at once");
    ut_check(syscall(SYS_THR_WAKEUP, 99999) == ESRCH, "thr_wakeup of a stranger: ESRCH in the result");
}

struct ostat_rec {
    uint16_t dev;
    uint32_t ino;
    uint16_t mode, nlink, uid, gid, rdev;
    int32_t size;
    int32_t times[6];
    uint32_t blksize, blocks, flags, gen;
};
static_assert(sizeof(ostat_rec) == 64);
struct nstat_rec {
    uint32_t dev, ino, mode, nlink, uid, gid, rdev;
    int32_t times[6];
    int64_t size __attribute__((aligned(4)));
    int64_t blocks __attribute__((aligned(4)));
    uint32_t blksize, flags, gen;
    int64_t qspare[2] __attribute__((aligned(4)));
};
static_assert(sizeof(nstat_rec) == 96);

void stat_layouts() {
    int fds[2];
    make_pipe(fds);
    write(fds[1], "abc", 3);
    int file = syscall(SYS_open, "/bin/usage_test", 0, 0);
    struct Case {
        int fd;
        const char* what;
    };
    const Case cases[] = {{fds[0], "a pipe holding 3 bytes"}, {file, "a preloaded program"}};
    for (const Case& c : cases) {
        k_stat st{};
        ostat_rec os{};
        nstat_rec ns{};
        bool ok = fstat(c.fd, &st) == 0 && syscall(SYS_OFSTAT, c.fd, &os) == 0 &&
                  syscall(SYS_NFSTAT, c.fd, &ns) == 0;
        ok = ok && os.mode == st.mode && os.nlink == st.nlink && os.uid == st.uid && os.size == st.size &&
             os.blksize == st.blksize && os.ino == st.ino;
        ok = ok && ns.mode == st.mode && ns.nlink == st.nlink && ns.uid == st.uid && ns.gid == st.gid &&
             ns.size == st.size && ns.blksize == st.blksize && ns.times[2] == st.mtime[0];
        char what[96];
        size_t n = strlen(c.what);
        memcpy(what, c.what, n);
        memcpy(what + n, ": ofstat and nfstat agree with fstat", 37);
        ut_check(ok, what);
    }
    ostat_rec os{};
    ut_check(fails(syscall(SYS_OFSTAT, 77, &os), EBADF) && fails(syscall(SYS_NFSTAT, 77, &os), EBADF),
             "a closed descriptor: EBADF");
    ut_check(fails(syscall(SYS_OFSTAT, fds[0], kernel_ptr()), EFAULT) &&
                 fails(syscall(SYS_NFSTAT, fds[0], kernel_ptr()), EFAULT),
             "a record in the kernel: EFAULT");
    close(file);
    close(fds[0]);
    close(fds[1]);
}

constexpr int PAGES = 64;

// Stack pages below any the program used so far: each first touch is a minor fault.
[[gnu::noinline]] void touch_deep_stack() {
    volatile uint8_t deep[PAGES * 4096];
    for (int i = PAGES - 1; i >= 0; i--) deep[i * 4096] = 1;
}

void counted_usage() {
    rusage_rec before = usage();
    touch_deep_stack();
    rusage_rec after = usage();
    ut_check(after.minflt - before.minflt >= PAGES && after.majflt == before.majflt,
             "64 new stack pages: at least 64 minor faults, no major one");

    int sv[2];
    ut_check(syscall(SYS_socketpair, AF_LOCAL, SOCK_DGRAM, 0, sv) == 0, "a local datagram pair");
    char buf[4];
    for (int i = 0; i < 3; i++) write(sv[0], "m", 1);
    for (int i = 0; i < 3; i++) read(sv[1], buf, sizeof buf);
    rusage_rec msgs = usage();
    ut_check(msgs.msgsnd - after.msgsnd == 3 && msgs.msgrcv - after.msgrcv == 3,
             "3 messages sent, 3 received");
    close(sv[0]);
    close(sv[1]);

    // A spinning sibling takes the processor away at the end of a quantum: involuntary.
    int spinner = uproc::spawn([] {
        for (;;) asm volatile("");
        return 0;
    });
    rusage_rec spun = usage();
    int64_t t0 = now_us();
    while ((spun.nivcsw == msgs.nivcsw || spun.idrss == 0) && now_us() - t0 < 5000000) spun = usage();
    if (spinner > 0) {
        ::kill(spinner, SIGKILL);
        uproc::reap(spinner);
    }
    ut_check(spun.nivcsw > msgs.nivcsw, "running beside a spinning process: involuntary switches counted");
    ut_check(spun.maxrss > 0 && spun.idrss > 0 && spun.isrss > 0,
             "the clock charges memory: resident size and integrals");
}

}  // namespace

extern "C" int main() {
    ut_check(syscall(SYS_setuid, 1000) == 0, "the tests run as uid 1000");
    constexpr int SIGSYS = 12;
    on_signal(SIGSYS, reinterpret_cast<void (*)(int)>(1));  // a call with no handler fails: ENOSYS
    system_times();
    thread_sleep();
    stat_layouts();
    counted_usage();
    ut_done();
}
