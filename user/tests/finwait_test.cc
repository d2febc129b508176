// Orphaned connections against the socket zone: a uid 1000 process serves 127.0.0.1 and is its
// own silent peer, each answer written and the server's end closed while the client end stays
// open, so every connection leaves the server's socket in FIN-WAIT-2 with no process holding
// it. With the pools made small the zone holds fewer sockets than the clients and orphans
// together: every connection must still be made (the oldest orphans make way) and the
// superuser must still get routing, TCP and UDP sockets.
#include "rk_inet.h"
#include "rk_io.h"
#include "utest.h"

extern "C" {
int setsockopt(int s, int level, int name, const void* val, int size);
}

namespace {

enum : int { AF_INET = 2, AF_ROUTE = 17, SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_SEQPACKET = 5 };
enum : int { SOL_SOCKET = 0xffff, SO_LINGER = 0x80, EINPROGRESS_ = 36, POLLIN_ = 1 };
constexpr uint32_t LOOP = 0x7f000001;
constexpr uint16_t PORT = 9600, ROOT_PORT = 9601;
constexpr int CONNS = 520;

sockaddr_in loop_addr(uint16_t port) { return {16, AF_INET, be16(port), __builtin_bswap32(LOOP), {}}; }

// One connection to the listener, answered and closed at the server's end; the client end, or -1.
int orphan_one(int l) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0) return -1;
    int on = 1;
    sockaddr_in a = loop_addr(PORT);
    if (ioctl(c, FIONBIO_, &on) != 0 || (connect(c, &a, 16) != 0 && errno != EINPROGRESS_)) return -1;
    k_pollfd p = {l, POLLIN_, 0};
    int s = poll(&p, 1, 2000) == 1 ? accept(l, nullptr, nullptr) : -1;
    if (s < 0) return -1;
    bool ok = write(s, "answer", 6) == 6;
    close(s);
    return ok ? c : -1;
}

[[noreturn]] void fill(int report, int go) {
    if (syscall(SYS_setuid, 1000) != 0) _exit(2);
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loop_addr(PORT);
    if (l < 0 || bind(l, &a, 16) != 0 || listen(l, 16) != 0) _exit(3);
    static int clients[CONNS];
    int n = 0;
    while (n < CONNS && (clients[n] = orphan_one(l)) >= 0) n++;
    (void)write(report, &n, sizeof n);
    char c;
    (void)read(go, &c, 1);
    // Reset at close: the orphans that are left go at once, not in TIME-WAIT.
    const int linger[2] = {1, 0};
    for (int i = 0; i < n; i++) {
        (void)setsockopt(clients[i], SOL_SOCKET, SO_LINGER, linger, sizeof linger);
        close(clients[i]);
    }
    _exit(0);
}

}  // namespace

extern "C" int main() {
    int report[2], go[2];
    int pid = start_filler(fill, report, go);
    ut_check(pid > 0, "a filler with two pipes");
    int made = 0;
    ut_check(read(report[0], &made, sizeof made) == int(sizeof made), "the filler reports");
    ut_check(made == CONNS, "uid 1000 makes every connection, more than the zone holds with its orphans");

    int rts = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    ut_check(rts >= 0, "the superuser still opens a routing socket");
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    ut_check(u >= 0, "and a UDP socket");
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in ln = loop_addr(ROOT_PORT);
    ut_check(l >= 0 && bind(l, &ln, 16) == 0 && listen(l, 1) == 0, "and a TCP listener");
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ut_check(c >= 0 && connect(c, &ln, 16) == 0, "a client connects to it");
    int a = accept(l, nullptr, nullptr);
    char b = 0;
    ut_check(a >= 0 && write(c, "x", 1) == 1 && read(a, &b, 1) == 1 && b == 'x', "the connection carries data");
    const int linger[2] = {1, 0};
    const int opened[] = {a, c, l, u, rts};
    for (int fd : opened)
        if (fd >= 0) (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, linger, sizeof linger), close(fd);

    (void)write(go[1], "g", 1);
    int status = -1;
    ut_check(wait4(pid, &status, 0, nullptr) == pid && status == 0, "the filler exits");
    close(report[0]);
    close(go[1]);
    ut_done();
}
