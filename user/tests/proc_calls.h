// What the multi-process test programs share: signal numbers, the wait-status tests, the
// signal and timer records, and a few helpers around fork and sleeping.
#pragma once

#include "utest.h"

namespace uproc {

enum : int {
    SIGHUP = 1, SIGINT = 2, SIGKILL = 9, SIGALRM = 14, SIGTERM = 15, SIGSTOP = 17, SIGTSTP = 18,
    SIGCONT = 19, SIGCHLD = 20, SIGXCPU = 24, SIGUSR1 = 30, SIGUSR2 = 31,
};
enum : int { EPERM = 1, ESRCH = 3, EINTR = 4, ECHILD = 10 };
enum : int { WNOHANG = 1, WUNTRACED = 2 };
enum : int { SA_RESTART = 0x2 };
enum : int { SIG_BLOCK = 1, SIG_UNBLOCK = 2, SIG_SETMASK = 3 };

constexpr int STATUS_SIG = 0177;
constexpr bool exited(int s) { return (s & STATUS_SIG) == 0; }
constexpr int exit_value(int s) { return (s >> 8) & 0xff; }
constexpr bool stopped(int s) { return (s & STATUS_SIG) == STATUS_SIG; }
constexpr int stop_signal(int s) { return (s >> 8) & 0xff; }
constexpr bool signaled(int s) { return !exited(s) && !stopped(s); }
constexpr int term_signal(int s) { return s & STATUS_SIG; }

struct sigset {
    uint32_t bits[4];
};
struct sigaction_rec {
    void* handler;
    int flags;
    sigset mask;
};
struct timeval {
    int32_t tv_sec, tv_usec;
};
struct timespec {
    int32_t tv_sec, tv_nsec;
};
struct itimerval {
    timeval it_interval, it_value;
};
struct rlimit64 {
    long long cur, max;
};

inline sigset only(int sig) {
    sigset s{};
    s.bits[(sig - 1) / 32] = 1u << ((sig - 1) % 32);
    return s;
}

// Installs handler (a function of the signal number) with flags; 0 or -1.
inline int on_signal(int sig, void (*handler)(int), int flags = 0) {
    sigaction_rec act{reinterpret_cast<void*>(handler), flags, {}};
    return syscall(SYS_sigaction, sig, &act, nullptr);
}

inline int sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    return syscall(SYS_nanosleep, &ts, nullptr);
}

inline int kill(int pid, int sig) { return syscall(SYS_kill, pid, sig); }
inline int getpid() { return syscall(SYS_getpid); }
inline int getppid() { return syscall(SYS_getppid); }

// Whether process pid sleeps with the wait message wmesg, from its kern.proc.pid record: the
// process record (state at byte 44), then the extra record (the message at byte 596).
inline bool sleeping_in(int pid, const char* wmesg) {
    constexpr int CTL_KERN = 1, KERN_PROC = 14, KERN_PROC_PID = 1;
    constexpr size_t RECORD = 1056, STATE = 44, WMESG = 408 + 596;
    constexpr uint8_t SLEEPING = 3;
    static uint8_t rec[RECORD];
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
    size_t len = sizeof rec;
    if (__sysctl(mib, 4, rec, &len, nullptr, 0) != 0 || len != RECORD) return false;
    return rec[STATE] == SLEEPING && strcmp(reinterpret_cast<const char*>(rec + WMESG), wmesg) == 0;
}

// Sends sig to pid once pid sleeps in wmesg.
inline void signal_when_asleep(int pid, const char* wmesg, int sig) {
    while (!sleeping_in(pid, wmesg)) sleep_ms(5);
    kill(pid, sig);
}

// Runs body in a child that exits with body's value; the child's pid.
template <typename F>
int spawn(F body) {
    int pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

// The wait status of pid, or -1 when wait4 failed.
inline int reap(int pid, int options = 0) {
    int status = 0;
    return wait4(pid, &status, options, nullptr) == pid ? status : -1;
}

}  // namespace uproc
