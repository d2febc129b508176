// The generic I/O calls, select, poll and pipe as the test programs call them.
#pragma once

#include "rk_libc.h"

extern "C" {
struct k_iovec {
    void* base;
    size_t len;
};
struct k_timeval {
    int32_t sec;
    int32_t usec;
};
struct k_pollfd {
    int fd;
    int16_t events;
    int16_t revents;
};
int read(int fd, void* buf, size_t n);
int write(int fd, const void* buf, size_t n);
int readv(int fd, const k_iovec* iov, int n);
int writev(int fd, const k_iovec* iov, int n);
int ioctl(int fd, unsigned long com, ...);
int select(int nd, uint32_t* in, uint32_t* ou, uint32_t* ex, k_timeval* tv);
int poll(k_pollfd* fds, unsigned n, int timeout);
}

// The positioned forms take a padding word before the 64-bit offset.
inline int pread(int fd, void* buf, size_t n, long long off) {
    return syscall(SYS_pread, fd, buf, n, 0, static_cast<uint32_t>(off), static_cast<uint32_t>(off >> 32));
}
inline int pwrite(int fd, const void* buf, size_t n, long long off) {
    return syscall(SYS_pwrite, fd, buf, n, 0, static_cast<uint32_t>(off), static_cast<uint32_t>(off >> 32));
}

enum : unsigned long {
    FIONREAD_ = 0x4004667f, FIONBIO_ = 0x8004667e, FIOASYNC_ = 0x8004667d, FIOCLEX_ = 0x20006601,
    FIONCLEX_ = 0x20006602,
};
enum : int { EBADF_ = 9, EFAULT_ = 14, EINVAL_ = 22, ESPIPE_ = 29, ENOTTY_ = 25, EAGAIN_ = 35, EPIPE_ = 32, EINTR_ = 4 };
inline bool fails(int r, int error) { return r == -1 && errno == error; }

// fsync of the file or directory at path; false if it would not open or sync.
inline bool fsync_path(const char* path) {
    int fd = syscall(SYS_open, path, 0 /* O_RDONLY */, 0);
    if (fd < 0) return false;
    bool ok = syscall(SYS_fsync, fd) == 0;
    close(fd);
    return ok;
}

// pipe returns its two descriptors in the two result registers.
inline int make_pipe(int fds[2]) {
    int eax = SYS_pipe, edx = 0;
    unsigned char cf;
    asm volatile("int $0x80\n\tsetc %2" : "+a"(eax), "=d"(edx), "=qm"(cf) : : "memory", "cc", "ecx");
    if (cf) {
        errno = eax;
        return -1;
    }
    fds[0] = eax;
    fds[1] = edx;
    return 0;
}

// The calls the pipe programs use beside the I/O ones.
extern "C" {
struct k_sigaction_io {
    void (*handler)(int);
    int flags;
    uint32_t mask[4];
};
struct k_itimerval {
    k_timeval interval;
    k_timeval value;
};
struct k_stat {
    uint32_t dev, ino;
    uint16_t mode, nlink;
    uint32_t uid, gid, rdev;
    int32_t atime[2], mtime[2], ctime[2];
    int64_t size __attribute__((aligned(4)));
    int64_t blocks __attribute__((aligned(4)));
    uint32_t blksize, flags, gen;
    int32_t lspare;
    int64_t qspare[2] __attribute__((aligned(4)));
};
static_assert(sizeof(k_stat) == 96);
// What statfs and fstatfs fill.
struct k_statfs {
    int32_t spare, bsize, iosize, blocks, bfree, bavail, files, ffree;
    int32_t fsid[2];
    uint32_t owner;
    int32_t type, flags, syncwrites, asyncwrites;
    char fstypename[16];
    char mntonname[80];
    int32_t syncreads, asyncreads;
    int16_t spares1;
    char mntfromname[80];
    int16_t spares2;
    int32_t spare2[2];
};
static_assert(sizeof(k_statfs) == 256);
int sigaction(int sig, const k_sigaction_io* act, k_sigaction_io* old);
int setitimer(int which, const k_itimerval* value, k_itimerval* old);
int gettimeofday(k_timeval* tv, void* tz);
int fstat(int fd, k_stat* sb);
int getpid(void);
int kill(int pid, int sig);
}
enum : int { SIGPIPE_ = 13, SIGALRM_ = 14, ITIMER_REAL_ = 0, F_SETFL_ = 4, O_NONBLOCK_ = 4 };
enum : int16_t { POLLIN_ = 0x1, POLLOUT_ = 0x4, POLLHUP_ = 0x10, POLLNVAL_ = 0x20, POLLRDNORM_ = 0x40 };

inline int64_t now_us() {
    k_timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.sec) * 1000000 + tv.usec;
}

// The real timer every ms milliseconds (0: off). Repeating, so that a call that must be
// interrupted is, even when the first expiry comes before the call has started.
inline void ticker_ms(int ms) {
    k_timeval every = {ms / 1000, (ms % 1000) * 1000};
    k_itimerval it = {every, every};
    setitimer(ITIMER_REAL_, &it, nullptr);
}

extern "C" int nanosleep(const k_timeval* rqt, k_timeval* rmt);  // takes a timespec
inline void sleep_ms(int ms) {
    k_timeval ts = {ms / 1000, (ms % 1000) * 1000000};  // seconds, nanoseconds
    nanosleep(&ts, nullptr);
}
// Runs fn in a child that exits with its result; the child's pid.
inline int spawn(int (*fn)(void*), void* arg) {
    int pid = fork();
    if (pid == 0) _exit(fn(arg));
    return pid;
}
// The child's exit value, -1 when it did not exit normally.
inline int reap(int pid) {
    int status = 0;
    if (wait4(pid, &status, 0, nullptr) != pid || (status & 0177) != 0) return -1;
    return (status >> 8) & 0xff;
}

// Forks a child that runs fill(report[1], go[0]) and never returns; the parent keeps report[0]
// to hear from it and go[1] to release it. The child's pid, or -1 without pipes or a child.
inline int start_filler(void (*fill)(int report, int go), int report[2], int go[2]) {
    if (make_pipe(report) != 0 || make_pipe(go) != 0) return -1;
    int pid = fork();
    if (pid == 0) {
        close(report[0]);
        close(go[1]);
        fill(report[1], go[0]);
    }
    close(report[1]);
    close(go[0]);
    return pid;
}
