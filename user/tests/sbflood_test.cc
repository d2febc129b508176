// Socket buffers against a user who never reads: uid 1000 listens on every routing-socket
// group with large buffers, then sends one-byte datagrams over 127.0.0.1 to UDP sockets and
// through local datagram pairs, more than the packet pools hold. Meanwhile the superuser adds
// and deletes routes, sends itself a datagram, and no mbuf allocation fails; the listener
// finds the messages it lost as a gap in its sequence, and once the filler has exited every
// mbuf and cluster is back.
#include "rk_inet.h"
#include "rk_io.h"
#include "rk_sysctl.h"
#include "rtsock_ifs.h"

using namespace rtsmsg;

namespace {

enum : int { AF_LOCAL = 1, AF_INET = 2, SOCK_DGRAM = 2, SOL_SOCKET = 0xffff, SO_RCVBUF = 0x1002 };
constexpr uint32_t LOOP = 0x7f000001;
constexpr uint16_t PORT = 9500;
constexpr int UDP_SOCKETS = 16, LOCAL_PAIRS = 8, LISTENERS = 8, ROUTES = 500;

struct Pools {
    uint32_t mbufs, clusters, drops;
};
Pools pools() {
    uint32_t st[263] = {};
    size_t len = sizeof st;
    if (sysctl_name("kern.ipc.mbstat", st, &len, nullptr, 0) != 0) return {};
    return {st[0] - st[7], st[1] - st[3], st[4]};
}

sockaddr_in loop_addr(uint16_t port) { return {16, AF_INET, be16(port), __builtin_bswap32(LOOP), {}}; }

int udp_bound(uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loop_addr(port);
    return s >= 0 && bind(s, &a, 16) == 0 ? s : -1;
}

// The filler: listeners first, then the datagrams; it reports and waits for the word. Then it
// lets the datagrams go, reports again, and after the second word reads what one listener
// kept: it exits 0 when the sequence shows the messages lost while the buffers were full.
[[noreturn]] void fill(int report, int go) {
    if (syscall(SYS_setuid, 1000) != 0) _exit(2);
    int listeners[LISTENERS];
    for (int& l : listeners) {
        l = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
        int big = 900000;
        if (l < 0 || opt(l, ROUTE_FLAGS, ALL_GROUPS) != 0) _exit(3);
        (void)setsockopt(l, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);  // may pass the limit
    }
    int to[UDP_SOCKETS];
    for (int i = 0; i < UDP_SOCKETS; i++)
        if ((to[i] = udp_bound(static_cast<uint16_t>(PORT + i))) < 0) _exit(4);
    int from = socket(AF_INET, SOCK_DGRAM, 0);
    int pairs[LOCAL_PAIRS][2];
    for (int round = 0; round < 700; round++)
        for (int i = 0; i < UDP_SOCKETS; i++) {
            sockaddr_in a = loop_addr(static_cast<uint16_t>(PORT + i));
            (void)sendto(from, "x", 1, MSG_DONTWAIT, &a, 16);
        }
    for (int* sv : pairs) {
        if (syscall(SYS_socketpair, AF_LOCAL, SOCK_DGRAM, 0, sv) != 0) _exit(5);
        for (int n = 0; n < 5000 && sendto(sv[0], "x", 1, MSG_DONTWAIT, nullptr, 0) == 1; n++) {
        }
    }
    char c;
    if (write(report, "r", 1) != 1 || read(go, &c, 1) != 1) _exit(6);
    for (int s : to) close(s);
    for (int* sv : pairs) {
        close(sv[0]);
        close(sv[1]);
    }
    if (write(report, "r", 1) != 1 || read(go, &c, 1) != 1) _exit(6);
    // Messages are numbered from 1 for each listener, the lost ones too.
    static uint8_t m[2048];
    _exit(take(listeners[0], m, sizeof m) > 0 && u32(m, 4) > 1 ? 0 : 7);
}

}  // namespace

extern "C" int main() {
    Pools before = pools();
    int report[2], go[2];
    int pid = start_filler(fill, report, go);
    ut_check(pid > 0, "a filler with two pipes");
    char c;
    ut_check(read(report[0], &c, 1) == 1, "uid 1000 has flooded its buffers");
    ut_check(pools().mbufs > before.mbufs + 1000, "its buffers hold mbufs");

    int d = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    int changes = 0;
    for (uint32_t i = 0; i < ROUTES; i++) {
        uint32_t key = 0x0ac80000u | i;  // 10.200.x.y
        changes += route_req(d, OP_ADD, 0, key, 32) == 0;
        changes += route_req(d, OP_DELETE, 0, key, 32) == 0;
    }
    ut_check(changes == 2 * ROUTES, "the superuser's route changes all go through");
    int s = udp_bound(PORT + 100);
    sockaddr_in self = loop_addr(PORT + 100);
    ut_check(s >= 0 && sendto(s, "r", 1, 0, &self, 16) == 1, "the superuser sends a datagram");
    char b = 0;
    ut_check(recvfrom(s, &b, 1, 0, nullptr, nullptr) == 1 && b == 'r', "and receives it");
    ut_check(pools().drops == before.drops, "no mbuf allocation failed");
    close(s);

    // Once the filler's datagrams are gone its listener takes messages again.
    ut_check(write(go[1], "g", 1) == 1 && read(report[0], &c, 1) == 1, "the filler lets its datagrams go");
    ut_check(route_req(d, OP_ADD, 0, 0x0ac90000u, 32) == 0 && route_req(d, OP_DELETE, 0, 0x0ac90000u, 32) == 0,
             "one more route change");
    close(d);
    (void)write(go[1], "g", 1);
    int status = -1;
    ut_check(wait4(pid, &status, 0, nullptr) == pid && status == 0, "the listener sees the messages it lost");
    close(report[0]);
    close(go[1]);
    Pools after = pools();
    ut_check(after.mbufs <= before.mbufs + 4 && after.clusters <= before.clusters,
             "every mbuf and cluster is back");
    ut_done();
}
