// Pipes between processes: a large blocking write read in small pieces arrives whole and in
// order, a writer blocked at the high-water mark waits for the reader, a writer interrupted
// mid-transfer loses nothing, EPIPE and SIGPIPE once the reading process has closed,
// two processes selecting on one pipe are both woken, and a buffer's growth beside a stopped
// direct writer whose data the reader has taken.
#include "rk_io.h"
#include "utest.h"

namespace {

constexpr int MIB = 1 << 20;
uint8_t big[MIB];
uint8_t got[MIB];
int fds[2];
int report[2];  // children tell the parent what they saw
volatile int sigpipes;
void on_sigpipe(int) { sigpipes = sigpipes + 1; }
void on_sigalrm(int) {}

uint8_t at(int i) { return static_cast<uint8_t>(i * 13 + (i >> 9)); }

int write_mib(void*) {
    close(fds[0]);
    for (int i = 0; i < MIB; i++) big[i] = at(i);
    return write(fds[1], big, MIB) == MIB ? 0 : 1;
}

void large_write() {
    make_pipe(fds);
    int pid = spawn(write_mib, nullptr);
    close(fds[1]);
    int total = 0, r;
    bool in_order = true;
    while ((r = read(fds[0], got, 4096)) > 0) {
        for (int i = 0; i < r && in_order; i++) in_order = got[i] == at(total + i);
        total += r;
    }
    ut_check(total == MIB && in_order, "a 1 MiB write read 4 KiB at a time arrives whole and in order");
    ut_check(reap(pid) == 0, "and the writer saw all of it written");
    close(fds[0]);
}

// Fills the pipe and one more byte: the last write waits until the parent reads.
int fill_and_one(void*) {
    close(fds[0]);
    static uint8_t chunk[4096];
    for (int i = 0; i < 4; i++) write(fds[1], chunk, sizeof chunk);
    int64_t t0 = now_us();
    int r = write(fds[1], "!", 1);
    int waited_ms = static_cast<int>(now_us() - t0) / 1000;
    write(report[1], &waited_ms, sizeof waited_ms);
    return r == 1 ? 0 : 1;
}

void high_water() {
    make_pipe(fds);
    make_pipe(report);
    int pid = spawn(fill_and_one, nullptr);
    close(fds[1]);
    int n = 0;
    for (int i = 0; i < 100 && n < 16384; i++) {
        sleep_ms(50);
        ioctl(fds[0], FIONREAD_, &n);
    }
    sleep_ms(200);
    ioctl(fds[0], FIONREAD_, &n);
    ut_check(n == 16384, "the writer stopped at a full buffer");
    static uint8_t chunk[16384];
    ut_check(read(fds[0], chunk, sizeof chunk) == 16384, "the reader empties it");
    int waited_ms = 0;
    // At least a tick: on a busy host the emulator's ticks may come in a burst.
    ut_check(read(report[0], &waited_ms, sizeof waited_ms) == sizeof waited_ms && waited_ms >= 10,
             "the blocked write went on only after the read");
    ut_check(read(fds[0], chunk, 10) == 1 && chunk[0] == '!' && reap(pid) == 0, "with its byte");
    close(fds[0]);
    close(report[0]);
    close(report[1]);
}

// A direct write of 200000 bytes, interrupted by the parent's signal once it has read a
// part of it.
int interrupted_writer(void*) {
    close(fds[0]);
    k_sigaction_io sa = {on_sigalrm, 0, {}};
    sigaction(SIGALRM_, &sa, nullptr);
    for (int i = 0; i < 200000; i++) big[i] = at(i);
    int w = write(fds[1], big, 200000);
    write(report[1], &w, sizeof w);
    return 0;
}

void interrupted() {
    make_pipe(fds);
    make_pipe(report);
    int pid = spawn(interrupted_writer, nullptr);
    close(fds[1]);
    k_pollfd p = {fds[0], POLLIN_, 0};
    int pending = 0;
    k_stat st;
    ut_check(poll(&p, 1, 5000) == 1 && ioctl(fds[0], FIONREAD_, &pending) == 0 && pending == 65536 &&
                 fstat(fds[0], &st) == 0 && st.size == 0,
             "a large write waits in the writer's pages, a buffer's worth at a time, not in the buffer");
    int first = read(fds[0], got, 1000);
    kill(pid, SIGALRM_);
    int w = -1;
    read(report[0], &w, sizeof w);
    int total = first, r;
    while ((r = read(fds[0], got + total, static_cast<size_t>(200000 - total))) > 0) total += r;
    bool in_order = true;
    for (int i = 0; i < total && in_order; i++) in_order = got[i] == at(i);
    ut_check(first == 1000, "the reader took a part of the direct write");
    ut_check(w == 65536 && total == w && in_order,
             "the interrupted writer reports the chunk it handed over, and exactly that arrives");
    ut_check(reap(pid) == 0, "the writer exits");
    close(fds[0]);
    close(report[0]);
    close(report[1]);
}

int close_reader(void*) {
    close(fds[0]);
    close(fds[1]);
    return 0;
}

void reader_gone() {
    make_pipe(fds);
    k_sigaction_io sa = {on_sigpipe, 0, {}};
    sigaction(SIGPIPE_, &sa, nullptr);
    int pid = spawn(close_reader, nullptr);
    close(fds[0]);
    ut_check(reap(pid) == 0, "the other process closed its ends");
    ut_check(fails(write(fds[1], "x", 1), EPIPE_) && sigpipes == 1, "a write then fails with EPIPE and SIGPIPE");
    close(fds[1]);
}

int selector(void*) {
    close(fds[1]);
    uint32_t rd = 1u << fds[0];
    k_timeval tv = {5, 0};
    char c = select(fds[0] + 1, &rd, nullptr, nullptr, &tv) == 1 && rd == 1u << fds[0] ? 'y' : 'n';
    write(report[1], &c, 1);
    return 0;
}

void two_selectors() {
    make_pipe(fds);
    make_pipe(report);
    int a = spawn(selector, nullptr), b = spawn(selector, nullptr);
    sleep_ms(200);  // both asleep in select on the same pipe
    int64_t t0 = now_us();
    write(fds[1], "x", 1);
    char answers[2] = {};
    k_pollfd p = {report[0], POLLIN_, 0};
    int n = 0;
    while (n < 2 && poll(&p, 1, 2000) == 1) n += read(report[0], answers + n, static_cast<size_t>(2 - n));
    ut_check(n == 2 && answers[0] == 'y' && answers[1] == 'y', "two processes selecting on one pipe are both woken");
    ut_check(now_us() - t0 < 2000000, "by the write, not their time-out");
    ut_check(reap(a) == 0 && reap(b) == 0, "and exit");
    close(fds[0]);
    close(fds[1]);
    close(report[0]);
    close(report[1]);
}

}  // namespace

// A direct write the reader has drained, whose writer is stopped before it gives the window
// back; a large write meanwhile found the buffer empty and grew it, freeing the window with
// the stopped writer's pages still entered (the kernel pmap then counted them off the pages
// it does count). As uid 1000: the data of both writes arrives.
constexpr int DIRECT = 9000, GROW = 21000, SIGSTOP_ = 17, SIGCONT_ = 19, WUNTRACED_ = 2;

int drained_window_beside_growth(void*) {
    constexpr int USER_UID = 1000;
    if (syscall(SYS_setgid, USER_UID) != 0 || syscall(SYS_setuid, USER_UID) != 0) return 10;
    int p[2];
    if (make_pipe(p) != 0) return 11;
    for (int i = 0; i < DIRECT; i++) big[i] = at(i);
    int writer = fork();
    if (writer == 0) _exit(write(p[1], big, DIRECT) == DIRECT ? 0 : 1);
    int pending = 0;
    for (int i = 0; i < 500 && pending != DIRECT; i++) {
        sleep_ms(2);
        if (ioctl(p[0], FIONREAD_, &pending) != 0) return 13;
    }
    int status = 0;
    if (pending != DIRECT || kill(writer, SIGSTOP_) != 0 || wait4(writer, &status, WUNTRACED_, nullptr) != writer ||
        (status & 0xff) != 0x7f)
        return 14;
    int n = 0;
    for (int r; n < DIRECT && (r = read(p[0], got + n, static_cast<size_t>(DIRECT - n))) > 0;) n += r;
    for (int i = 0; i < n; i++)
        if (got[i] != at(i)) return 15;
    if (n != DIRECT) return 16;
    for (int i = 0; i < GROW; i++) big[i] = at(i + 7);
    k_iovec iov[3] = {{big, 7000}, {big + 7000, 7000}, {big + 14000, 7000}};  // none goes direct
    if (fcntl(p[1], F_SETFL_, O_NONBLOCK_) != 0) return 17;
    int w = writev(p[1], iov, 3);
    if (w <= 0 || kill(writer, SIGCONT_) != 0 || reap(writer) != 0) return 18;
    if (fcntl(p[0], F_SETFL_, O_NONBLOCK_) != 0) return 19;
    n = 0;
    for (int r; n < w && (r = read(p[0], got + n, static_cast<size_t>(w - n))) > 0;) n += r;
    for (int i = 0; i < n; i++)
        if (got[i] != at(i + 7)) return 20;
    return n == w ? 0 : 21;
}

void drained_window() {
    ut_check(reap(spawn(drained_window_beside_growth, nullptr)) == 0,
             "uid 1000: a large write beside a stopped writer's drained direct write");
}

extern "C" int main() {
    large_write();
    high_water();
    interrupted();
    reader_gone();
    two_selectors();
    drained_window();
    ut_done();
}
