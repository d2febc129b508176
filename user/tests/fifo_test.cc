// Named pipes between processes of uid 1000: mkfifo and its errors, the open rules with and
// without O_NONBLOCK (a blocking open waits for the other side, across fork; a signal ends
// the wait and leaves no count behind), data and end of file, EPIPE and SIGPIPE once the
// readers have gone, poll and the event filters, and hostile buffers and lengths.
#include "proc_calls.h"
#include "rk_event.h"
#include "rk_io.h"

using uproc::exited;
using uproc::exit_value;
using uproc::on_signal;
using uproc::sleeping_in;
using uproc::term_signal;

namespace {

enum : int { ENOENT = 2, ENXIO = 6, EACCES = 13, EEXIST = 17, EOPNOTSUPP = 45 };
enum : int { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_NONBLOCK = 4 };
enum : int { F_SETLK = 8, LOCK_EX = 2, LOCK_NB = 4, PC_LINK_MAX = 1, PC_PIPE_BUF = 6 };
enum : int16_t { EVFILT_READ = -1, EVFILT_WRITE = -2 };
enum : uint16_t { EV_ADD = 0x1, EV_DELETE = 0x2, EV_EOF = 0x8000 };
constexpr int USER = 1000;
constexpr uint32_t S_IFMT = 0xf000, S_IFIFO = 0x1000;
constexpr char FIFO_A[] = "/tmp/fifo_test.a";
constexpr char FIFO_B[] = "/tmp/fifo_test.b";
constexpr char FIFO_C[] = "/tmp/fifo_test.c";

struct k_flock {
    long long start, len;
    int pid;
    int16_t type, whence;
};
static_assert(sizeof(k_flock) == 24);

bool same(const char* a, const char* b, int n) {
    for (int i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

int mkfifo(const char* path, int mode) { return syscall(SYS_mkfifo, path, mode); }
int open_fifo(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }

void wait_asleep(int pid, const char* wmesg) {
    while (!sleeping_in(pid, wmesg)) uproc::sleep_ms(5);
}

// The FIFOs the tests use, owned by uid 1000, and the refusals of mkfifo.
void make_fifos() {
    ut_check(mkfifo(FIFO_A, 0666) == 0 && mkfifo(FIFO_B, 0600) == 0, "mkfifo makes two FIFOs");
    struct Case {
        const char* path;
        int error;
        const char* what;
    } cases[] = {
        {FIFO_A, EEXIST, "an existing name: EEXIST"},
        {"", ENOENT, "an empty path: ENOENT"},
        {reinterpret_cast<const char*>(16), EFAULT_, "an unmapped path: EFAULT"},
        {reinterpret_cast<const char*>(0xc0100000), EFAULT_, "a kernel address: EFAULT"},
    };
    for (const Case& c : cases) ut_check(fails(mkfifo(c.path, 0666), c.error), c.what);
}

// The open rules of O_NONBLOCK, data, end of file and the stat record.
void nonblocking_opens() {
    ut_check(fails(open_fifo(FIFO_A, O_WRONLY | O_NONBLOCK), ENXIO), "a non-blocking writer with no reader: ENXIO");
    int rd = open_fifo(FIFO_A, O_RDONLY | O_NONBLOCK);
    ut_check(rd >= 0, "a non-blocking reader opens with no writer");
    k_stat sb;
    ut_check(fstat(rd, &sb) == 0 && (sb.mode & S_IFMT) == S_IFIFO && (sb.mode & 0600) == 0600 &&
                 sb.uid == USER,
             "fstat: a FIFO of uid 1000, mode rw for its owner");
    char buf[16];
    ut_check(read(rd, buf, sizeof buf) == 0, "no writer yet: end of file");
    int wr = open_fifo(FIFO_A, O_WRONLY | O_NONBLOCK);
    ut_check(wr >= 0, "with a reader, a non-blocking writer opens");
    ut_check(fails(read(rd, buf, sizeof buf), EAGAIN_), "a writer and nothing written: EAGAIN");
    ut_check(write(wr, "abc", 3) == 3 && read(rd, buf, 0) == 0, "three bytes written; a read of 0 returns 0");
    int n = -1;
    ut_check(ioctl(rd, FIONREAD_, &n) == 0 && n == 3, "FIONREAD counts them");
    ut_check(read(rd, buf, sizeof buf) == 3 && same(buf, "abc", 3), "and the reader gets them");
    ut_check(close(wr) == 0 && read(rd, buf, sizeof buf) == 0, "the last writer gone: end of file");
    wr = open_fifo(FIFO_A, O_WRONLY | O_NONBLOCK);
    ut_check(wr >= 0 && fails(read(rd, buf, sizeof buf), EAGAIN_), "a new writer ends the end of file");
    ut_check(syscall(SYS_fpathconf, rd, PC_PIPE_BUF) == 512 && syscall(SYS_fpathconf, rd, PC_LINK_MAX) == 32767,
             "fpathconf: PIPE_BUF 512, LINK_MAX 32767");
    ut_check(fails(syscall(SYS_flock, rd, LOCK_EX | LOCK_NB), EOPNOTSUPP), "flock on a FIFO: EOPNOTSUPP");
    k_flock fl = {0, 0, 0, 3, 0};  // a write lock on the whole file
    ut_check(fails(fcntl(rd, F_SETLK, &fl), EBADF_), "record locks are for vnode files: EBADF");
    close(wr);
    close(rd);
    int rw = open_fifo(FIFO_A, O_RDWR | O_NONBLOCK);
    ut_check(rw >= 0 && write(rw, "x", 1) == 1 && read(rw, buf, sizeof buf) == 1, "one open for both sides");
    close(rw);
}

// Blocking opens wait for the other side, whichever comes first.
void blocking_opens() {
    int child = uproc::spawn([] {
        int rd = open_fifo(FIFO_A, O_RDONLY);
        char buf[16];
        int n = read(rd, buf, sizeof buf);
        if (n != 5 || !same(buf, "hello", 5)) return 1;
        return read(rd, buf, sizeof buf) == 0 ? 0 : 2;
    });
    wait_asleep(child, "fifoor");
    int wr = open_fifo(FIFO_A, O_WRONLY);
    ut_check(wr >= 0 && write(wr, "hello", 5) == 5, "a blocking reader waits in open; the writer opens and writes");
    close(wr);
    int s = uproc::reap(child);
    ut_check(exited(s) && exit_value(s) == 0, "the reader woke, read the bytes and then end of file");

    child = uproc::spawn([] {
        int wr2 = open_fifo(FIFO_B, O_WRONLY);
        return wr2 >= 0 && write(wr2, "world", 5) == 5 ? 0 : 1;
    });
    wait_asleep(child, "fifoow");
    int rd = open_fifo(FIFO_B, O_RDONLY);
    char buf[16];
    int n = 0, r;
    while ((r = read(rd, buf + n, sizeof buf - n)) > 0) n += r;
    ut_check(n == 5 && same(buf, "world", 5), "a blocking writer waits in open until a reader comes");
    s = uproc::reap(child);
    ut_check(exited(s) && exit_value(s) == 0 && r == 0, "its exit is the reader's end of file");
    close(rd);
}

volatile int usr1_hits, sigpipes;
void on_usr1(int) { usr1_hits = usr1_hits + 1; }
void on_sigpipe(int) { sigpipes = sigpipes + 1; }

// A signal ends a waiting open with EINTR and leaves no writer counted.
void interrupted_open() {
    int child = uproc::spawn([] {
        on_signal(uproc::SIGUSR1, on_usr1);
        if (!fails(open_fifo(FIFO_B, O_WRONLY), EINTR_) || usr1_hits != 1) return 1;
        return fails(open_fifo(FIFO_B, O_WRONLY | O_NONBLOCK), ENXIO) ? 0 : 2;
    });
    uproc::signal_when_asleep(child, "fifoow", uproc::SIGUSR1);
    int s = uproc::reap(child);
    ut_check(exited(s) && exit_value(s) == 0, "SIGUSR1 ends a waiting writer's open with EINTR, no reader is left");
    int rd = open_fifo(FIFO_B, O_RDONLY | O_NONBLOCK);
    char c;
    ut_check(rd >= 0 && read(rd, &c, 1) == 0, "and no writer either: the reader sees end of file");
    close(rd);
}

// Writes with no reader left: EPIPE with SIGPIPE caught, death by SIGPIPE when not.
void broken_pipe() {
    int rd = open_fifo(FIFO_A, O_RDONLY | O_NONBLOCK);
    int wr = open_fifo(FIFO_A, O_WRONLY | O_NONBLOCK);
    close(rd);
    on_signal(SIGPIPE_, on_sigpipe);
    ut_check(fails(write(wr, "x", 1), EPIPE_) && sigpipes == 1, "the reader gone: EPIPE and SIGPIPE");
    close(wr);
    int child = uproc::spawn([] {
        on_signal(SIGPIPE_, nullptr);
        int r = open_fifo(FIFO_B, O_RDONLY | O_NONBLOCK);
        int w = open_fifo(FIFO_B, O_WRONLY | O_NONBLOCK);
        close(r);
        write(w, "x", 1);
        return 1;
    });
    int s = uproc::reap(child);
    ut_check(!exited(s) && term_signal(s) == SIGPIPE_, "uncaught, SIGPIPE ends the writer");
}

bool pending(int kq, int fd, int16_t filter, struct kevent* ev) {
    timespec zero = {0, 0};
    int n = kevent(kq, nullptr, 0, ev, 1, &zero);
    return n == 1 && ev->ident == static_cast<uint32_t>(fd) && ev->filter == filter;
}

int add(int kq, int fd, int16_t filter, uint16_t flags = EV_ADD) {
    struct kevent c = {static_cast<uint32_t>(fd), filter, flags, 0, 0, nullptr};
    return kevent(kq, &c, 1, nullptr, 0, nullptr);
}

// poll and the read and write filters, with end of file from either side.
void poll_and_filters() {
    int rd = open_fifo(FIFO_A, O_RDONLY | O_NONBLOCK);
    int wr = open_fifo(FIFO_A, O_WRONLY | O_NONBLOCK);
    k_pollfd pf[2] = {{rd, POLLIN_, 0}, {wr, POLLOUT_, 0}};
    ut_check(poll(pf, 2, 0) == 1 && pf[0].revents == 0 && (pf[1].revents & POLLOUT_), "poll: writable, nothing to read");
    write(wr, "abcd", 4);
    ut_check(poll(pf, 1, 0) == 1 && (pf[0].revents & POLLIN_), "poll: readable once written");
    int kq = kqueue();
    struct kevent ev;
    ut_check(add(kq, wr, EVFILT_WRITE) == 0 && pending(kq, wr, EVFILT_WRITE, &ev) && ev.data > 0,
             "the write filter attaches and reports room");
    ut_check(add(kq, wr, EVFILT_WRITE, EV_DELETE) == 0 && add(kq, rd, EVFILT_READ) == 0 &&
                 pending(kq, rd, EVFILT_READ, &ev) && ev.data == 4,
             "the read filter counts 4 bytes");
    ut_check(add(kq, wr, EVFILT_WRITE) == 0 && add(kq, rd, EVFILT_READ, EV_DELETE) == 0 &&
                 add(kq, wr, EVFILT_WRITE, EV_DELETE) == 0 && add(kq, rd, EVFILT_READ) == 0,
             "read and write filters come and go in any order");
    char buf[8];
    read(rd, buf, sizeof buf);
    ut_check(!pending(kq, rd, EVFILT_READ, &ev), "drained: no read event");
    close(wr);
    ut_check(pending(kq, rd, EVFILT_READ, &ev) && (ev.flags & EV_EOF), "the writer gone: the read filter says EOF");
    close(rd);
    rd = open_fifo(FIFO_A, O_RDONLY | O_NONBLOCK);
    wr = open_fifo(FIFO_A, O_WRONLY | O_NONBLOCK);
    ut_check(add(kq, wr, EVFILT_WRITE) == 0 && close(rd) == 0 && pending(kq, wr, EVFILT_WRITE, &ev) &&
                 (ev.flags & EV_EOF),
             "the reader gone: the write filter says EOF");
    close(wr);
    close(kq);
}

// Unmapped and kernel buffers, negative and huge lengths.
void hostile() {
    int rd = open_fifo(FIFO_A, O_RDONLY | O_NONBLOCK);
    int wr = open_fifo(FIFO_A, O_WRONLY | O_NONBLOCK);
    ut_check(fails(write(wr, reinterpret_cast<void*>(16), 8), EFAULT_), "a write from an unmapped buffer: EFAULT");
    ut_check(fails(write(wr, reinterpret_cast<void*>(0xc0100000), 8), EFAULT_), "from kernel memory: EFAULT");
    ut_check(fails(write(wr, "x", 0x80000000u), EINVAL_), "a length past INT_MAX: EINVAL");
    write(wr, "abc", 3);
    ut_check(fails(read(rd, reinterpret_cast<void*>(16), 3), EFAULT_), "a read into an unmapped buffer: EFAULT");
    static char small[4096];
    int n = read(rd, small, 0x7fffffff);
    ut_check(n == 3 || fails(n, EFAULT_), "a huge read length reads what there is or faults, nothing more");
    write(wr, "abc", 3);
    ut_check(fails(read(rd, reinterpret_cast<void*>(0xc0100000), 3), EFAULT_), "a read into kernel memory: EFAULT");
    close(wr);
    close(rd);
    ut_check(fails(open_fifo(FIFO_C, O_RDONLY | O_NONBLOCK), EACCES), "uid 1000 and a FIFO of mode 0600: EACCES");
}

}  // namespace

extern "C" int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    ut_check(syscall(SYS_mkfifo, FIFO_C, 0600) == 0, "root makes a FIFO of mode 0600");
    ut_check(syscall(SYS_setuid, USER) == 0, "the tests run as uid 1000");
    make_fifos();
    nonblocking_opens();
    blocking_opens();
    interrupted_open();
    broken_pipe();
    poll_and_filters();
    hostile();
    return ut_failed();
}
