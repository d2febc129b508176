// Pipes from one process: data both ways, end of file, partial and atomic non-blocking
// writes, blocking at the high-water mark (ended by a timer signal), EPIPE with SIGPIPE, an
// interrupted large write that loses nothing, fstat and FIONREAD, select and poll with
// time-outs, the limit of 32 big buffers, and direct writes from segments past user space.
#include "rk_event.h"
#include "rk_io.h"
#include "utest.h"

namespace {

enum : int16_t { EVFILT_READ_ = -1, EVFILT_WRITE_ = -2 };
enum : uint16_t { EV_ADD_ = 0x1, EV_CLEAR_ = 0x20, EV_EOF_ = 0x8000 };

volatile int sigpipes, sigalrms;
void on_sigpipe(int) { sigpipes = sigpipes + 1; }
void on_sigalrm(int) { sigalrms = sigalrms + 1; }

constexpr int64_t MIN_SLEPT_US = 10000;  // one tick

uint8_t big[200000];
uint8_t got[200000];

void pattern(uint8_t* p, int n, int seed) {
    for (int i = 0; i < n; i++) p[i] = static_cast<uint8_t>((i + seed) * 7 + (i >> 8));
}

bool same(const uint8_t* a, const uint8_t* b, int n) {
    for (int i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

// Reads exactly n bytes (non-blocking reads stop early); the count read.
int read_all(int fd, uint8_t* p, int n) {
    int done = 0;
    while (done < n) {
        int r = read(fd, p + done, static_cast<size_t>(n - done));
        if (r <= 0) break;
        done += r;
    }
    return done;
}

void both_ways() {
    int fds[2];
    ut_check(make_pipe(fds) == 0 && fds[0] >= 0 && fds[1] > fds[0], "pipe gives two descriptors");
    char buf[1000];
    ut_check(write(fds[1], "0123456789", 10) == 10, "a write on the second end");
    ut_check(read(fds[0], buf, 1000) == 10 && buf[9] == '9', "is read whole from the first");
    ut_check(write(fds[0], "back", 4) == 4 && read(fds[1], buf, 10) == 4 && buf[0] == 'b', "and the other way");
    pattern(big, 100, 1);
    ut_check(write(fds[1], big, 100) == 100 && read(fds[0], buf, 1000) == 100, "a 100-byte write, a 1000-byte read: 100");
    k_iovec iov[2] = {{big, 3000}, {big + 3000, 2000}};
    ut_check(writev(fds[1], iov, 2) == 5000, "writev into a pipe");
    k_stat st;
    ut_check(fstat(fds[0], &st) == 0 && st.size == 5000 && st.blksize == 16384 && st.blocks == 1 &&
                 (st.mode & 0170000) == 0010000,
             "fstat: 5000 bytes, 16384-byte blocks, 1 block, a FIFO");
    int n = 0;
    ut_check(ioctl(fds[0], FIONREAD_, &n) == 0 && n == 5000, "FIONREAD counts them");
    ut_check(fails(pread(fds[0], buf, 1, 0), ESPIPE_), "pread on a pipe: ESPIPE");
    k_iovec in[2] = {{got, 1000}, {got + 1000, 4000}};
    ut_check(readv(fds[0], in, 2) == 5000 && same(got, big, 5000), "readv gets them back in order");
    ut_check(write(fds[1], "end", 3) == 3 && close(fds[1]) == 0, "the writer closes");
    ut_check(read(fds[0], buf, 10) == 3 && read(fds[0], buf, 10) == 0, "the reader gets the data, then end of file");
    close(fds[0]);
}

void nonblocking() {
    int fds[2];
    make_pipe(fds);
    ut_check(fcntl(fds[1], F_SETFL_, O_NONBLOCK_) == 0 && fcntl(fds[0], F_SETFL_, O_NONBLOCK_) == 0,
             "both ends non-blocking");
    char buf[4096] = {};
    ut_check(fails(read(fds[0], buf, 1), EAGAIN_), "an empty pipe: EAGAIN");
    int total = 0, r;
    while ((r = write(fds[1], buf, 4096)) > 0) total += r;
    ut_check(errno == EAGAIN_ && total == 16384, "the buffer fills at 16384 bytes, then EAGAIN");
    ut_check(read(fds[0], buf, 500) == 500, "500 bytes read");
    ut_check(write(fds[1], buf, 600) == 500, "a 600-byte write into 500 free writes 500");
    ut_check(read(fds[0], buf, 300) == 300, "300 bytes read");
    ut_check(fails(write(fds[1], buf, 400), EAGAIN_), "a 400-byte write into 300 free is not split");
    k_pollfd pw = {fds[1], POLLOUT_, 0};
    ut_check(poll(&pw, 1, 0) == 0, "with under 512 bytes free the writer is not ready");
    close(fds[0]);
    close(fds[1]);
}

void sigpipe() {
    int fds[2];
    make_pipe(fds);
    k_sigaction_io sa = {on_sigpipe, 0, {}};
    sigaction(SIGPIPE_, &sa, nullptr);
    close(fds[0]);
    ut_check(fails(write(fds[1], "x", 1), EPIPE_), "a write with the reader gone: EPIPE");
    ut_check(sigpipes == 1, "and SIGPIPE");
    k_pollfd p = {fds[1], POLLOUT_, 0};
    ut_check(poll(&p, 1, 0) == 1 && (p.revents & POLLHUP_), "poll reports the hang-up");
    close(fds[1]);
}

void blocking() {
    int fds[2];
    make_pipe(fds);
    k_sigaction_io sa = {on_sigalrm, 0, {}};
    sigaction(SIGALRM_, &sa, nullptr);
    char buf[4096] = {};
    for (int i = 0; i < 4; i++) write(fds[1], buf, 4096);
    ticker_ms(100);
    int64_t t0 = now_us();
    ut_check(fails(write(fds[1], buf, 100), EINTR_), "a write into a full pipe blocks until a signal: EINTR");
    ticker_ms(0);
    ut_check(sigalrms >= 1 && now_us() - t0 >= MIN_SLEPT_US, "it slept until the timer fired");
    close(fds[0]);
    close(fds[1]);

    // A large write nobody reads goes direct and waits; the signal ends it with what it
    // handed over, and every byte of that is there to read.
    make_pipe(fds);
    pattern(big, 200000, 3);
    ticker_ms(100);
    int w = write(fds[1], big, 200000);
    ticker_ms(0);
    ut_check(w == 65536, "an interrupted large write reports the chunk it handed over");
    ut_check(fcntl(fds[0], F_SETFL_, O_NONBLOCK_) == 0 && read_all(fds[0], got, 200000) == w && same(got, big, w),
             "and the reader gets exactly those bytes");
    close(fds[0]);
    close(fds[1]);
}

void selecting() {
    int fds[2];
    make_pipe(fds);
    k_pollfd p[3] = {{fds[0], POLLIN_, 0}, {-1, POLLIN_, 7}, {1000, POLLIN_, 0}};
    // A time-out counts clock ticks, and an emulator on a busy host can deliver missed ticks
    // in a burst: check that the call slept, not how long the wall clock says it took.
    int64_t t0 = now_us();
    ut_check(poll(p, 1, 100) == 0 && now_us() - t0 >= MIN_SLEPT_US, "poll on an empty pipe times out after 100 ms");
    ut_check(poll(p, 3, 0) == 1 && p[1].revents == 0 && p[2].revents == POLLNVAL_,
             "a negative descriptor is skipped, one past the table is POLLNVAL");
    ut_check(fails(poll(p, 1, -2), EINVAL_), "a time-out of -2: EINVAL");
    uint32_t rd = 1u << fds[0];
    k_timeval tv = {0, 50000};
    t0 = now_us();
    ut_check(select(fds[0] + 1, &rd, nullptr, nullptr, &tv) == 0 && rd == 0 && now_us() - t0 >= MIN_SLEPT_US,
             "select on an empty pipe times out with the set cleared");
    write(fds[1], "x", 1);
    rd = 1u << fds[0];
    uint32_t wr = 1u << fds[1];
    ut_check(select(fds[1] + 1, &rd, &wr, nullptr, nullptr) == 2 && rd == 1u << fds[0] && wr == 1u << fds[1],
             "data makes the reader ready, room the writer");
    ut_check(poll(p, 1, -1) == 1 && p[0].revents == POLLIN_, "poll sees the data");
    uint32_t bad = 1u << 10;
    tv = {0, 0};
    ut_check(fails(select(11, &bad, nullptr, nullptr, &tv), EBADF_), "select on a closed descriptor: EBADF");
    bad = 1u << 30;
    ut_check(select(31, &bad, nullptr, nullptr, &tv) == 0, "nd beyond the table is cut to it");
    k_sigaction_io sa = {on_sigalrm, 0, {}};
    sigaction(SIGALRM_, &sa, nullptr);
    ticker_ms(100);
    ut_check(fails(select(0, nullptr, nullptr, nullptr, nullptr), EINTR_),
             "select of nothing without a time-out sleeps until a signal: EINTR");
    ticker_ms(0);
    close(fds[0]);
    close(fds[1]);
}

// Each of 33 pipes gets a large non-blocking write: 32 grow to 64 KiB, the 33rd keeps 16 KiB.
void big_buffers() {
    static int fds[33][2];
    static uint8_t chunk[20000];
    int grown = 0;
    bool ok = true;
    for (auto& f : fds) {
        ok = ok && make_pipe(f) == 0 && fcntl(f[1], F_SETFL_, O_NONBLOCK_) == 0 && write(f[1], chunk, 20000) > 0;
        k_stat st;
        fstat(f[0], &st);  // the buffer written is the reading end's
        if (st.blksize == 65536) grown++;
    }
    k_stat last;
    fstat(fds[32][0], &last);
    ut_check(ok && grown == 32 && last.blksize == 16384, "32 pipes get big buffers, the 33rd keeps its own");
    for (auto& f : fds) {
        close(f[0]);
        close(f[1]);
    }
}

// Collects what is ready now (zero time-out): how many events, and the one of the filter
// in *ev (its filter is 0 when none came).
int ready_now(int kq, int16_t filter, struct kevent* ev) {
    struct kevent evs[4];
    timespec zero = {0, 0};
    int n = kevent(kq, nullptr, 0, evs, 4, &zero);
    *ev = {};
    for (int i = 0; i < n; i++)
        if (evs[i].filter == filter) *ev = evs[i];
    return n;
}

// The pipe's event filters: data counts, EV_CLEAR, end of file, and a write entry that
// fires again once the reader has made room.
void events() {
    int fds[2];
    make_pipe(fds);
    fcntl(fds[1], F_SETFL_, O_NONBLOCK_);
    int kq = kqueue();
    struct kevent ch[2] = {{static_cast<uint32_t>(fds[0]), EVFILT_READ_, EV_ADD_ | EV_CLEAR_, 0, 0, nullptr},
                      {static_cast<uint32_t>(fds[1]), EVFILT_WRITE_, EV_ADD_ | EV_CLEAR_, 0, 0, nullptr}};
    struct kevent ev;
    ut_check(kevent(kq, ch, 2, nullptr, 0, nullptr) == 0, "read and write entries on a pipe");
    ut_check(ready_now(kq, EVFILT_WRITE_, &ev) == 1 && ev.data == 16384,
             "an empty pipe is writable with 16384 bytes free, and not readable");
    ut_check(write(fds[1], big, 10) == 10 && ready_now(kq, EVFILT_READ_, &ev) >= 1 && ev.data == 10,
             "10 bytes written: readable with data 10");
    ut_check(ready_now(kq, EVFILT_READ_, &ev) == 0, "with EV_CLEAR nothing again until something changes");
    int total = 10, r;
    while ((r = write(fds[1], big, 4096)) > 0) total += r;
    ut_check(ready_now(kq, EVFILT_WRITE_, &ev) >= 1 && ev.filter == 0, "a full pipe is not writable");
    char buf[4096];
    ut_check(read(fds[0], buf, 4096) == 4096 && ready_now(kq, EVFILT_WRITE_, &ev) >= 1 && ev.data >= 4096,
             "a read that makes room fires the write entry again");
    for (int left = total - 4096; left > 0; left -= r) r = read(fds[0], buf, 4096);
    while (ready_now(kq, 0, &ev) > 0) {
    }
    close(fds[1]);
    ut_check(ready_now(kq, EVFILT_READ_, &ev) == 1 && (ev.flags & EV_EOF_) && ev.data == 0,
             "the writer's close of an empty pipe: the read entry reports EV_EOF");
    close(fds[0]);
    close(kq);
}

}  // namespace

// A blocking write large enough to go direct, from a segment that runs past the top of the
// address space or into the kernel's: EFAULT, and nothing reaches the pipe. (A segment that
// wrapped wired no page and was taken whole; the ticker ends the wait it then made.)
void direct_from_bad_segments() {
    const struct {
        uint32_t base, len;
    } cases[] = {
        {0xfffff000, 65536},       // wraps to the bottom
        {0xffff0000, 0xf800},      // ends in the last page: its rounding wraps
        {0xfffffffc, 0x7fffffff},  // the fuzzer's favourite
        {0xbfbff000, 16384},       // from the stack's top into the kernel
        {0xc0000000, 8192},        // the kernel itself
    };
    k_sigaction_io sa = {on_sigalrm, 0, {}};
    sigaction(SIGALRM_, &sa, nullptr);
    for (const auto& c : cases) {
        int fds[2];
        make_pipe(fds);
        ticker_ms(50);
        int r = write(fds[1], reinterpret_cast<const void*>(c.base), c.len);
        int error = errno;
        ticker_ms(0);
        int n = -1;
        (void)ioctl(fds[0], FIONREAD_, &n);
        ut_check(r == -1 && error == EFAULT_ && n == 0, "a direct write from a segment past the user space: EFAULT");
        close(fds[0]);
        close(fds[1]);
    }
}

extern "C" int main() {
    direct_from_bad_segments();
    both_ways();
    nonblocking();
    sigpipe();
    blocking();
    selecting();
    big_buffers();
    events();
    ut_done();
}
