// Bytes per second through a pseudo-terminal pair in raw mode: a child writes to the master
// in 1 KiB writes, the parent reads them from the slave. tools/bench-ratio builds this same
// source for Linux too (there the pair comes from a devpts instance of its own). The line is
// "bench: NAME: VALUE UNIT"; nothing is bounded.
#ifdef __linux__
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#else
#include "rk_io.h"
#include "utest.h"
#endif
#include "bench_out.h"

namespace {

using namespace bench;

constexpr int CHUNK = 1024;
constexpr uint32_t TOTAL = 8u << 20;
uint8_t buf[4096];

#ifdef __linux__
// A pair: master and slave descriptors, or false.
bool open_pair(int* m, int* s) {
    mkdir("/dev", 0755);
    mkdir("/dev/pts", 0755);
    mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666");
    *m = open("/dev/pts/ptmx", O_RDWR);
    if (*m < 0) return false;
    int n = 0, unlock = 0;
    if (ioctl(*m, TIOCGPTN, &n) != 0 || ioctl(*m, TIOCSPTLCK, &unlock) != 0) return false;
    char path[32];
    snprintf(path, sizeof path, "/dev/pts/%d", n);
    *s = open(path, O_RDWR);
    return *s >= 0;
}
void make_raw(int fd) {
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
}
int reap(int pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
int spawn(int (*fn)(void*), void* arg) {
    int pid = fork();
    if (pid == 0) _exit(fn(arg));
    return pid;
}
#else
enum : unsigned { TIOCGETA = 0x402c7413, TIOCSETA = 0x802c7414 };
struct k_termios {
    uint32_t c_iflag, c_oflag, c_cflag, c_lflag;
    uint8_t c_cc[20];
    uint32_t c_ispeed, c_ospeed;
};
static_assert(sizeof(k_termios) == 44);
int open(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }
// The first free pair.
bool open_pair(int* m, int* s) {
    const char letters[] = "pqrs", digits[] = "0123456789abcdefghijklmnopqrstuv";
    for (int li = 0; li < 4; li++) {
        char l = letters[li];
        for (int d = 0; d < 32; d++) {
            char mp[] = "/dev/ptyXX", sp[] = "/dev/ttyXX";
            mp[8] = sp[8] = l;
            mp[9] = sp[9] = digits[d];
            *m = open(mp, 2 /* O_RDWR */);
            if (*m < 0) continue;
            *s = open(sp, 2);
            return *s >= 0;
        }
    }
    return false;
}
void make_raw(int fd) {
    k_termios t;
    ioctl(fd, TIOCGETA, &t);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[16] = 1;  // VMIN
    t.c_cc[17] = 0;  // VTIME
    ioctl(fd, TIOCSETA, &t);
}
#endif


int master_fd;

int writer(void*) {
    for (uint32_t done = 0; done < TOTAL; done += CHUNK)
        if (write(master_fd, buf, CHUNK) != CHUNK) return 1;
    return 0;
}

}  // namespace

extern "C" int main() {
    int m = -1, s = -1;
    if (!open_pair(&m, &s)) {
        fail("no pseudo-terminal pair");
        finish();
    }
    make_raw(s);
    master_fd = m;
    memset(buf, 'x', sizeof buf);
    int64_t t0 = now_us();
    int pid = spawn(writer, nullptr);
    uint32_t got = 0;
    while (got < TOTAL) {
        int n = static_cast<int>(read(s, buf, sizeof buf));
        if (n <= 0) break;
        got += static_cast<uint32_t>(n);
    }
    int64_t us = now_us() - t0;
    if (got != TOTAL || reap(pid) != 0) fail("not every byte came through");
    uint32_t ms = static_cast<uint32_t>(us) / 1000;
    report("pty raw bytes from master to slave (1 KiB writes)", got / 1024 * 1000 / (ms > 0 ? ms : 1), " KiB/s");
    close(m);
    close(s);
    finish();
}
