// Orphaned connections against the socket zone: a uid 1000 process serves 127.0.0.1 and is its
// own silent peer, each answer written and the server's end closed while the client end stays
// open, so every connection leaves the server's socket in FIN-WAIT-2 with no process holding
// it. With the pools made small the zone holds fewer sockets than the clients and orphans
// together: every connection must still be made (the oldest orphans make way) and the
// superuser must still get routing, TCP and UDP sockets.
// Then orphans with full send buffers: uid 1000 listens and never accepts, and each of its
// clients raises SO_SNDBUF to 64 KB, writes until a write would block and closes. No packet
// allocation may fail, the superuser's datagrams and connections still go, and once the
// user's listeners are gone every mbuf and cluster comes back.
#include "mbpools.h"
#include "rk_inet.h"
#include "rk_io.h"
#include "rk_sysctl.h"
#include "utest.h"

extern "C" {
int setsockopt(int s, int level, int name, const void* val, int size);
int sendto(int s, const void* buf, unsigned len, int flags, const void* to, int tolen);
int recvfrom(int s, void* buf, unsigned len, int flags, void* from, int* fromlen);
}

namespace {

enum : int { AF_INET = 2, AF_ROUTE = 17, SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_SEQPACKET = 5 };
enum : int { SOL_SOCKET = 0xffff, SO_LINGER = 0x80, SO_SNDBUF = 0x1001, EINPROGRESS_ = 36, POLLIN_ = 1 };
constexpr uint32_t LOOP = 0x7f000001;
constexpr uint16_t PORT = 9600, ROOT_PORT = 9601;
constexpr int CONNS = 520;
constexpr uint16_t SEND_PORT = 9610;
constexpr int SEND_LISTENERS = 5, CLIENTS = 100;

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

// Clients that write until their send buffer is full, then close: each leaves an orphan
// holding what it wrote, toward a listener that never accepts.
[[noreturn]] void fill_sends(int report, int go) {
    if (syscall(SYS_setuid, 1000) != 0) _exit(2);
    int ls[SEND_LISTENERS];
    for (int i = 0; i < SEND_LISTENERS; i++) {
        sockaddr_in a = loop_addr(static_cast<uint16_t>(SEND_PORT + i));
        ls[i] = socket(AF_INET, SOCK_STREAM, 0);
        if (ls[i] < 0 || bind(ls[i], &a, 16) != 0 || listen(ls[i], CLIENTS) != 0) _exit(3);
    }
    static char block[513];
    int counts[3] = {0, 0, 0};  // clients stopped by EWOULDBLOCK, blocks written, other ends
    for (int i = 0; i < SEND_LISTENERS; i++)
        for (int k = 0; k < CLIENTS; k++) {
            sockaddr_in a = loop_addr(static_cast<uint16_t>(SEND_PORT + i));
            int c = socket(AF_INET, SOCK_STREAM, 0);
            int on = 1, size = 65536;
            if (c < 0) {
                counts[2]++;
                continue;
            }
            if (setsockopt(c, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0 && connect(c, &a, 16) == 0 &&
                ioctl(c, FIONBIO_, &on) == 0) {
                while (write(c, block, sizeof block) == int(sizeof block)) counts[1]++;
                counts[errno == EAGAIN_ ? 0 : 2]++;
            } else {
                counts[2]++;
            }
            close(c);
        }
    char g;
    if (write(report, counts, sizeof counts) != int(sizeof counts) || read(go, &g, 1) != 1) _exit(4);
    for (int l : ls) close(l);
    _exit(0);
}

// Whether s has something to read within two seconds: a lost datagram fails, not hangs.
bool readable(int s) {
    k_pollfd p = {s, 1, 0};  // POLLIN
    return poll(&p, 1, 2000) == 1;
}

// The superuser's datagram to itself and a connection carrying a byte, over 127.0.0.1.
bool superuser_talks(uint16_t port) {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self = loop_addr(port);
    char b = 0;
    bool ok = u >= 0 && bind(u, &self, 16) == 0 && sendto(u, "d", 1, 0, &self, 16) == 1 && readable(u) &&
              recvfrom(u, &b, 1, 0, nullptr, nullptr) == 1 && b == 'd';
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ok = ok && l >= 0 && c >= 0 && bind(l, &self, 16) == 0 && listen(l, 1) == 0 && connect(c, &self, 16) == 0;
    int a = ok ? accept(l, nullptr, nullptr) : -1;
    b = 0;
    ok = ok && a >= 0 && write(c, "t", 1) == 1 && readable(a) && read(a, &b, 1) == 1 && b == 't';
    const int linger[2] = {1, 0};  // reset at close, not left in TIME-WAIT
    const int opened[] = {a, c, l, u};
    for (int fd : opened)
        if (fd >= 0) (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, linger, sizeof linger), close(fd);
    return ok;
}

void full_send_buffers() {
    const Pools before = pools();
    int report[2], go[2];
    int pid = start_filler(fill_sends, report, go);
    int counts[3] = {};
    ut_check(pid > 0 && read(report[0], counts, sizeof counts) == int(sizeof counts), "the send filler reports");
    ut_check(counts[2] == 0, "every client connects and its writes end only in EWOULDBLOCK (not ENOBUFS)");
    ut_check(counts[0] == SEND_LISTENERS * CLIENTS && counts[1] > 0, "uid 1000's clients write until a write would block");
    ut_check(pools().drops == before.drops, "no packet allocation failed");
    ut_check(superuser_talks(ROOT_PORT + 1), "the superuser's datagram and connection still go");
    (void)write(go[1], "g", 1);
    int status = -1;
    ut_check(wait4(pid, &status, 0, nullptr) == pid && status == 0, "the send filler exits");
    close(report[0]);
    close(go[1]);
    // The listeners' queued connections reset the orphans; give the resets a moment.
    Pools after = pools();
    for (int i = 0; i < 50 && !(after.mbufs <= before.mbufs + 4 && after.clusters <= before.clusters); i++) {
        sleep_ms(100);
        after = pools();
    }
    ut_check(after.mbufs <= before.mbufs + 4 && after.clusters <= before.clusters, "every mbuf and cluster is back");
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
    full_send_buffers();
    ut_done();
}
