// The costs compared with Linux by tools/bench-ratio, which builds this same source for both
// kernels: fresh page faults and a second store to each such page, fork of a process with
// 16 MiB resident, a caught signal to oneself, gettimeofday, select and poll on 100
// descriptors, pipe and local-socket bandwidth (the local socket also with both ends' buffers
// set alike), TCP bandwidth over 127.0.0.1, the null system call. Each line is
// "bench: NAME: VALUE UNIT"; nothing is bounded.
#ifdef __linux__
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <poll.h>
#include <sys/select.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include "localsock.h"
#include "rk_inet.h"
#include "rk_io.h"
#include "utest.h"
#endif
#include "bench_out.h"

namespace {

using namespace bench;

#ifdef __linux__
constexpr int SIG_SELF = SIGUSR1;
void on_signal(int sig, void (*fn)(int)) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigaction(sig, &sa, nullptr);
}
int make_pipe(int fds[2]) { return pipe(fds); }
int make_socketpair(int fds[2]) { return socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
int set_buffer(int s, int which, int bytes) { return setsockopt(s, SOL_SOCKET, which, &bytes, sizeof bytes); }
// No descriptor is ready: the call scans all of them and returns 0.
int select_none(int nfds, const uint32_t* set) {
    fd_set in;
    memcpy(&in, set, sizeof in);
    timeval tv{0, 0};
    return select(nfds, &in, nullptr, nullptr, &tv);
}
using pollfd_t = pollfd;
constexpr short POLL_READ = POLLIN;
int null_call() { return static_cast<int>(syscall(SYS_getppid)); }
// The kernel's call, not the C library's shortcut through the vDSO.
void kernel_time() {
    timeval tv;
    syscall(SYS_gettimeofday, &tv, nullptr);
}
int reap(int pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
// Closed with a reset: no end of the connection waits out the time-wait state.
void reset_on_close(int s) {
    linger l{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}
// The peer's machine starts with lo down: up, it has 127.0.0.1.
void loopback_up() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq r{};
    strcpy(r.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &r) == 0 && !(r.ifr_flags & IFF_UP)) {
        r.ifr_flags |= IFF_UP;
        ioctl(s, SIOCSIFFLAGS, &r);
    }
    close(s);
}
sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}
#else
constexpr int SIG_SELF = 30;  // SIGUSR1
void on_signal(int sig, void (*fn)(int)) {
    k_sigaction_io sa{fn, 0, {}};
    sigaction(sig, &sa, nullptr);
}
int make_socketpair(int fds[2]) { return lsock::socketpair(lsock::SOCK_STREAM, fds); }
constexpr int SO_SNDBUF = 0x1001, SO_RCVBUF = 0x1002;
int set_buffer(int s, int which, int bytes) {
    return syscall(SYS_setsockopt, s, lsock::SOL_SOCKET, which, &bytes, sizeof bytes);
}
int select_none(int nfds, const uint32_t* set) {
    uint32_t in[32];
    memcpy(in, set, sizeof in);
    k_timeval tv{0, 0};
    return select(nfds, in, nullptr, nullptr, &tv);
}
using pollfd_t = k_pollfd;
constexpr int16_t POLL_READ = POLLIN_;
int null_call() { return syscall(SYS_getppid); }
void kernel_time() { now_us(); }
constexpr int AF_INET = 2, SOCK_STREAM = 1, SO_LINGER = 0x80;
struct sockaddr;
void reset_on_close(int s) {
    const int l[2] = {1, 0};
    syscall(SYS_setsockopt, s, lsock::SOL_SOCKET, SO_LINGER, l, sizeof l);
}
// The scenario puts 127.0.0.1 on lo0 before init runs this.
void loopback_up() {}
sockaddr_in loopback(uint16_t port) { return {16, AF_INET, be16(port), 0x0100007f, {}}; }
#endif

// A TCP connection over 127.0.0.1: fds[1] the connecting end, fds[0] the accepted one.
int make_tcp_loopback(int fds[2]) {
    loopback_up();
    sockaddr_in a = loopback(7300);
    int l = socket(AF_INET, SOCK_STREAM, 0);
    fds[1] = socket(AF_INET, SOCK_STREAM, 0);
    if (l < 0 || fds[1] < 0 || bind(l, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        connect(fds[1], reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return -1;
    fds[0] = accept(l, nullptr, nullptr);
    close(l);
    return fds[0] >= 0 ? 0 : -1;
}

constexpr size_t PAGE = 4096;
uint8_t buf[65536];



// Untouched zero-filled data: each first write is a fresh page fault.
constexpr size_t FRESH = 16u << 20;
uint8_t fresh[FRESH];

// In eight slices, each first faulted in and then stored to once more: the second pass has no
// kernel entry, only the processor's translation of resident dirty pages (the slice is wider
// than the emulator's translation cache). The fastest slice stands for it: a pass lasts well
// under a millisecond, and a busy host can stop the machine for longer than that.
void page_faults() {
    constexpr size_t SLICES = 8, SLICE = FRESH / SLICES;
    auto* p = static_cast<volatile uint8_t*>(fresh);
    int64_t faulting = 0, fastest = -1;
    for (size_t base = 0; base < FRESH; base += SLICE) {
        int64_t t0 = now_us();
        for (size_t off = base; off < base + SLICE; off += PAGE) p[off] = 1;
        int64_t t1 = now_us();
        for (size_t off = base + 64; off < base + SLICE; off += PAGE) p[off] = 2;
        int64_t t2 = now_us();
        faulting += t1 - t0;
        if (fastest < 0 || t2 - t1 < fastest) fastest = t2 - t1;
    }
    report("fresh page fault (first write to zero-filled data)", ns_each(faulting, FRESH / PAGE), " ns");
    report("second store to each page just faulted in", ns_each(fastest, SLICE / PAGE), " ns");
}

// With fresh written (16 MiB resident and dirty): fork, the child exits at once, the parent
// waits. The parent writes nothing between forks.
void fork_resident() {
    constexpr int N = 200;
    bool ok = true;
    int64_t t0 = now_us();
    for (int i = 0; i < N && ok; i++) {
        int pid = fork();
        if (pid == 0) _exit(0);
        ok = pid > 0 && reap(pid) == 0;
    }
    int64_t us = now_us() - t0;
    if (!ok) return fail("a fork or its child's exit");
    report("fork of a process with 16 MiB resident, child exits, parent waits", ns_each(us, N), " ns");
}

volatile int caught;
void count_signal(int) { caught = caught + 1; }

void signals() {
    constexpr int N = 20000;
    on_signal(SIG_SELF, count_signal);
    int pid = getpid();
    int64_t t0 = now_us();
    for (int i = 0; i < N; i++) kill(pid, SIG_SELF);
    int64_t us = now_us() - t0;
    if (caught != N) fail("not every signal was caught");
    report("caught signal to oneself (kill, handler, return)", ns_each(us, N), " ns");
}

void time_of_day() {
    constexpr int N = 100000;
    int64_t t0 = now_us();
    for (int i = 0; i < N; i++) kernel_time();
    report("gettimeofday (the system call)", ns_each(now_us() - t0, N), " ns");
}

// Both ends of 50 pipes, none ready: select and poll each scan all 100 and return 0.
void scan_100() {
    constexpr int PIPES = 50, N = 5000;
    int fds[PIPES][2];
    uint32_t set[32] = {};
    pollfd_t pfds[2 * PIPES];
    int top = 0, n = 0;
    for (auto& p : fds) {
        if (make_pipe(p) != 0) return fail("a pipe for select");
        for (int fd : p) {
            set[fd / 32] |= 1u << (fd % 32);
            if (fd >= top) top = fd + 1;
            pfds[n++] = {fd, POLL_READ, 0};
        }
    }
    int64_t t0 = now_us();
    bool ok = true;
    for (int i = 0; i < N; i++) ok = ok && select_none(top, set) == 0;
    int64_t us = now_us() - t0;
    if (!ok) fail("a descriptor was ready or the call failed");
    report("select on 100 descriptors, none ready", ns_each(us, N), " ns");
    t0 = now_us();
    for (int i = 0; i < N; i++) ok = ok && poll(pfds, n, 0) == 0;
    us = now_us() - t0;
    if (!ok) fail("a descriptor was ready to poll or the call failed");
    report("poll on the same 100 descriptors, none ready", ns_each(us, N), " ns");
    for (auto& p : fds) {
        close(p[0]);
        close(p[1]);
    }
}

// Bandwidth of 64 KiB writes from a child to its parent, in KiB per second; `finish_read` is
// given the reading end once everything arrived.
void bandwidth(const char* what, int (*make)(int[2]), void (*finish_read)(int) = nullptr) {
    constexpr uint32_t TOTAL = 32u << 20, CHUNK = sizeof buf;
    int fds[2];
    if (make(fds) != 0) return fail("a channel for the bandwidth test");
    int pid = fork();
    if (pid == 0) {
        close(fds[0]);
        for (uint32_t done = 0; done < TOTAL; done += CHUNK)
            if (write(fds[1], buf, CHUNK) != static_cast<int>(CHUNK)) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    uint32_t got = 0;
    int64_t t0 = now_us();
    for (int n; (n = static_cast<int>(read(fds[0], buf, CHUNK))) > 0;) got += static_cast<uint32_t>(n);
    int64_t us = now_us() - t0;
    if (finish_read != nullptr) finish_read(fds[0]);
    close(fds[0]);
    if (reap(pid) != 0 || got != TOTAL) fail("the data did not all arrive");
    uint32_t ms = static_cast<uint32_t>(us) / 1000;
    report(what, got / 1024 * 1000 / (ms > 0 ? ms : 1), " KiB/s");
}

// Both ends' send and receive buffers set to the same size (Linux doubles what it is given for
// its own overhead, as it does for every program).
int make_socketpair_sized(int fds[2], int bytes) {
    if (make_socketpair(fds) != 0) return -1;
    for (int i = 0; i < 2; i++)
        if (set_buffer(fds[i], SO_SNDBUF, bytes) != 0 || set_buffer(fds[i], SO_RCVBUF, bytes) != 0) return -1;
    return 0;
}
int make_socketpair_8k(int fds[2]) { return make_socketpair_sized(fds, 8192); }
int make_socketpair_64k(int fds[2]) { return make_socketpair_sized(fds, 65536); }

void null_calls() {
    constexpr int N = 100000;
    int64_t t0 = now_us();
    for (int i = 0; i < N; i++) null_call();
    report("null system call (getppid)", ns_each(now_us() - t0, N), " ns");
}

}  // namespace

extern "C" int main() {
    null_calls();
    page_faults();
    signals();
    time_of_day();
    scan_100();
    bandwidth("pipe bandwidth, 64 KiB writes", make_pipe);
    bandwidth("local-socket bandwidth, 64 KiB writes", make_socketpair);
    bandwidth("local-socket bandwidth, 64 KiB writes, 8 KiB buffers on both sides", make_socketpair_8k);
    bandwidth("local-socket bandwidth, 64 KiB writes, 64 KiB buffers on both sides", make_socketpair_64k);
    bandwidth("TCP bandwidth over 127.0.0.1, 64 KiB writes", make_tcp_loopback, reset_on_close);
    fork_resident();
    finish();
}
