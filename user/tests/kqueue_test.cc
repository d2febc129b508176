// Event queues from user mode, run as a child of init: a process's exit reported once with
// EV_EOF, tracked forks registering the grandchild with NOTE_CHILD and its parent's pid,
// time-outs, registration errors as events, and the queue's file status.
#include "rk_event.h"

extern "C" {
struct stat_rec {
    uint32_t dev, ino;
    uint16_t mode, nlink;
    uint32_t uid, gid, rdev;
    timespec at, mt, ct;
    int64_t size __attribute__((aligned(4)));
    int64_t blocks __attribute__((aligned(4)));
    uint32_t blksize, flags, gen;
    int32_t lspare;
    int64_t qspare[2] __attribute__((aligned(4)));
};
int nanosleep(const timespec* rq, timespec* rm);
int getpid(void);
int fstat(int fd, stat_rec* st);
struct timeval {
    int32_t tv_sec, tv_usec;
};
int gettimeofday(timeval* tv, void* tz);
struct k_sigaction {
    void (*handler)(int);
    int flags;
    uint32_t mask[4];
};
int sigaction(int sig, const k_sigaction* act, k_sigaction* old);
int kill(int pid, int sig);
}
static_assert(sizeof(stat_rec) == 96);

namespace {

enum : int { ENOENT = 2, EINVAL = 22 };
enum : int16_t { EVFILT_READ = -1, EVFILT_PROC = -5, EVFILT_SIGNAL = -6 };
enum : int { SIGUSR1 = 30 };
enum : uint16_t { EV_ADD = 0x1, EV_DELETE = 0x2, EV_ERROR = 0x4000, EV_EOF = 0x8000 };
constexpr uint32_t NOTE_EXIT = 0x80000000u, NOTE_FORK = 0x40000000u, NOTE_TRACK = 0x1, NOTE_CHILD = 0x4;

constexpr int64_t TICK_US = 10000;

bool fails(int r, int error) { return r == -1 && errno == error; }

void nap_ms(int ms) {
    timespec ts = {0, ms * 1000000};
    nanosleep(&ts, nullptr);
}

struct kevent change(uint32_t ident, int16_t filter, uint16_t flags, uint32_t fflags = 0) {
    return {ident, filter, flags, fflags, 0, reinterpret_cast<void*>(0x5a)};
}

int collect(int kq, struct kevent* out, int max, int ms) {
    timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    return kevent(kq, nullptr, 0, out, max, &ts);
}

void exit_is_reported_once() {
    int kq = kqueue();
    int pid = fork();
    if (pid == 0) {
        nap_ms(50);
        _exit(7);
    }
    struct kevent c = change(static_cast<uint32_t>(pid), EVFILT_PROC, EV_ADD, NOTE_EXIT);
    ut_check(kevent(kq, &c, 1, nullptr, 0, nullptr) == 0, "NOTE_EXIT: registered on the child");
    struct kevent ev[4];
    int n = collect(kq, ev, 4, 5000);
    ut_check(n == 1 && ev[0].ident == static_cast<uint32_t>(pid) && ev[0].fflags == NOTE_EXIT &&
                 (ev[0].flags & EV_EOF) && ev[0].udata == reinterpret_cast<void*>(0x5a),
             "NOTE_EXIT: the child's exit, with EV_EOF");
    int status = -1;
    ut_check(wait4(pid, &status, 0, nullptr) == pid && status == 7 << 8, "NOTE_EXIT: the child is reaped");
    ut_check(collect(kq, ev, 4, 0) == 0, "NOTE_EXIT: reported once");
    c.flags = EV_DELETE;
    ut_check(fails(kevent(kq, &c, 1, nullptr, 0, nullptr), ENOENT),
             "NOTE_EXIT: the registration went with it");
    close(kq);
}

// The child forks a grandchild; both exits and the fork reach the queue.
void tracked_fork_registers_the_grandchild() {
    int kq = kqueue();
    int pid = fork();
    if (pid == 0) {
        nap_ms(50);
        int g = fork();
        if (g == 0) {
            nap_ms(50);
            _exit(0);
        }
        int st;
        _exit(wait4(g, &st, 0, nullptr) == g ? 0 : 1);
    }
    uint32_t track = NOTE_EXIT | NOTE_FORK | NOTE_TRACK;
    struct kevent c = change(static_cast<uint32_t>(pid), EVFILT_PROC, EV_ADD, track);
    ut_check(kevent(kq, &c, 1, nullptr, 0, nullptr) == 0, "NOTE_TRACK: registered on the child");
    uint32_t child_flags = 0, grand_flags = 0, grand = 0;
    int32_t grand_data = -1;
    struct kevent ev[4];
    for (int rounds = 0; rounds < 20 && !((child_flags & NOTE_EXIT) && (grand_flags & NOTE_EXIT)); rounds++) {
        int n = collect(kq, ev, 4, 1000);
        for (int i = 0; i < n; i++) {
            if (ev[i].ident == static_cast<uint32_t>(pid)) {
                child_flags |= ev[i].fflags;
            } else {
                grand = ev[i].ident;
                grand_flags |= ev[i].fflags;
                if (ev[i].fflags & NOTE_CHILD) grand_data = ev[i].data;
            }
        }
    }
    ut_check(child_flags == (NOTE_FORK | NOTE_EXIT), "NOTE_TRACK: the child forked and exited");
    ut_check(grand != 0 && grand_flags == (NOTE_CHILD | NOTE_EXIT), "NOTE_TRACK: the grandchild was watched");
    ut_check(grand_data == pid, "NOTE_TRACK: NOTE_CHILD carries the parent's pid");
    int status = -1;
    ut_check(wait4(pid, &status, 0, nullptr) == pid && status == 0, "NOTE_TRACK: the child is reaped");
    close(kq);
}

void timeouts_errors_and_status() {
    int kq = kqueue();
    ut_check(kq >= 0, "kqueue: a descriptor");
    struct kevent ev[2];
    ut_check(collect(kq, ev, 2, 0) == 0, "a zero time-out with nothing pending: no events");
    timeval t0, t1;
    gettimeofday(&t0, nullptr);
    int n = collect(kq, ev, 2, 100);
    gettimeofday(&t1, nullptr);
    int64_t waited = (int64_t(t1.tv_sec) - t0.tv_sec) * 1000000 + (t1.tv_usec - t0.tv_usec);
    ut_check(n == 0 && waited >= 100000 - TICK_US, "a time-out with nothing pending: no events, after it");
    timespec bad = {0, 1000000000};
    ut_check(fails(kevent(kq, nullptr, 0, ev, 2, &bad), EINVAL),
             "a time-out of a second's nanoseconds: EINVAL");
    uint32_t self_pid = static_cast<uint32_t>(getpid());
    struct kevent c[2] = {change(0, 3, EV_ADD), change(self_pid, EVFILT_PROC, EV_DELETE)};
    n = kevent(kq, c, 2, ev, 2, nullptr);
    ut_check(n == 2 && ev[0].flags == EV_ERROR && ev[0].data == EINVAL && ev[1].flags == EV_ERROR &&
                 ev[1].data == ENOENT,
             "registration errors come back as events");
    ut_check(fails(kevent(kq, c, 1, nullptr, 0, nullptr), EINVAL), "without room the error is the call's");
    struct kevent self = change(static_cast<uint32_t>(kq), EVFILT_READ, EV_ADD);
    ut_check(kevent(kq, &self, 1, nullptr, 0, nullptr) == 0, "a queue watches a queue");
    stat_rec st;
    ut_check(fstat(kq, &st) == 0 && st.mode == 0x1000 && st.blksize == 20 && st.size == 0,
             "fstat of a queue");
    ut_check(close(kq) == 0, "a queue closes with its registrations");
}

// Deliveries are counted even of a signal the process ignores.
void signals_are_counted() {
    k_sigaction ignore = {reinterpret_cast<void (*)(int)>(1), 0, {}};
    sigaction(SIGUSR1, &ignore, nullptr);
    int kq = kqueue();
    struct kevent c = change(SIGUSR1, EVFILT_SIGNAL, EV_ADD);
    ut_check(kevent(kq, &c, 1, nullptr, 0, nullptr) == 0, "EVFILT_SIGNAL: registered");
    kill(getpid(), SIGUSR1);
    kill(getpid(), SIGUSR1);
    struct kevent ev[2];
    ut_check(collect(kq, ev, 2, 0) == 1 && ev[0].ident == SIGUSR1 && ev[0].data == 2,
             "EVFILT_SIGNAL: two deliveries counted");
    ut_check(collect(kq, ev, 2, 0) == 0, "EVFILT_SIGNAL: cleared by the collection");
    close(kq);
}

}  // namespace

extern "C" int main() {
    signals_are_counted();
    timeouts_errors_and_status();
    exit_is_reported_once();
    tracked_fork_registers_the_grandchild();
    ut_done();
}
