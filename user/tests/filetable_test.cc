// The system file table against one program that opens all it can: a uid 1000 process takes
// files until it is refused, which happens short of the table's end; the superuser can then
// still open a routing socket and a TCP socket, connect over 127.0.0.1 and accept; once the
// filler has exited and everything is closed the open count is back where it stood.
#include "rk_inet.h"
#include "rk_io.h"
#include "rk_sysctl.h"
#include "utest.h"

extern "C" {
int setsockopt(int s, int level, int name, const void* val, int size);
}

namespace {

enum : int { AF_INET = 2, AF_ROUTE = 17, SOCK_STREAM = 1, SOCK_SEQPACKET = 5, ENFILE_ = 23 };
enum : int { SOL_SOCKET = 0xffff, SO_LINGER = 0x80 };
constexpr uint32_t LOOP = 0x7f000001;
constexpr uint16_t PORT = 9431;

long open_files() { return sysctl_u32("kern.openfiles"); }

// The filler: uid 1000 opens event queues until refused, reports the count and the error,
// and holds them until told to go.
[[noreturn]] void fill(int report, int go) {
    int n = 0, err = 0;
    if (syscall(SYS_setuid, 1000) != 0) err = -1;
    while (err == 0) {
        if (syscall(SYS_kqueue) < 0) err = errno;
        else n++;
    }
    int out[2] = {n, err};
    (void)write(report, out, sizeof out);
    char c;
    (void)read(go, &c, 1);
    _exit(0);
}

}  // namespace

extern "C" int main() {
    long before = open_files(), max = sysctl_u32("kern.maxfiles");
    int report[2], go[2];
    int pid = start_filler(fill, report, go);
    ut_check(pid > 0, "a filler with two pipes");
    int got[2] = {0, 0};
    ut_check(read(report[0], got, sizeof got) == int(sizeof got), "the filler reports");
    long full = open_files();
    ut_check(got[1] == ENFILE_ && got[0] > 0, "uid 1000 opens files until ENFILE");
    ut_check(full < max && full >= max - 16, "refused with the table's last entries left");

    int rts = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    ut_check(rts >= 0, "the superuser still opens a routing socket");
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in ln = {16, AF_INET, be16(PORT), __builtin_bswap32(LOOP), {}};
    ut_check(l >= 0 && bind(l, &ln, 16) == 0 && listen(l, 1) == 0, "and a TCP listener");
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ut_check(c >= 0 && connect(c, &ln, 16) == 0, "a client connects to it");
    int a = accept(l, nullptr, nullptr);
    ut_check(a >= 0, "and the server accepts");
    ut_check(a >= 0 && write(c, "x", 1) == 1 && read(a, got, 4) == 1, "the connection carries data");
    // Reset rather than closed: nothing waits out a closed connection's quiet time.
    const int linger[2] = {1, 0};
    ut_check(setsockopt(a, SOL_SOCKET, SO_LINGER, linger, sizeof linger) == 0 &&
                 setsockopt(c, SOL_SOCKET, SO_LINGER, linger, sizeof linger) == 0,
             "both ends set to reset at close");
    const int opened[] = {a, c, l, rts};
    for (int fd : opened)
        if (fd >= 0) close(fd);

    (void)write(go[1], "g", 1);
    int status = -1;
    ut_check(wait4(pid, &status, 0, nullptr) == pid && status == 0, "the filler exits");
    close(report[0]);
    close(go[1]);
    ut_check(open_files() == before, "the open count is back where it stood");
    ut_done();
}
