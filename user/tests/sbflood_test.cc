// Socket buffers against a user who never reads: uid 1000 listens on every routing-socket
// group with large buffers, then sends one-byte datagrams over 127.0.0.1 to UDP sockets and
// through local datagram pairs, more than the packet pools hold. Meanwhile the superuser adds
// and deletes routes, sends itself a datagram, and no mbuf allocation fails; the listener
// finds the messages it lost as a gap in its sequence, and once the filler has exited every
// mbuf and cluster is back.
// Then uid 1000, its own limit lifted, sends into a root listener's connections (never
// accepted) until that service's receive share is spent: another root service still receives
// what the superuser sends it. It lets them go and fills 64 KB send buffers toward the
// listener until its writes would block: unsent data has a bound of its own, so the user
// still receives its own datagram and a byte the superuser sends it, and the superuser's
// datagram goes too. One more uid 1000
// writer waits in kevent while the users' share is spent: storage another account gets back
// must not wake it for ever (the kernel spun there), and its own users' storage coming back
// must.
#include "mbpools.h"
#include "rk_event.h"
#include "rk_inet.h"
#include "rk_io.h"
#include "rk_sysctl.h"
#include "rtsock_ifs.h"

using namespace rtsmsg;

namespace {

enum : int { AF_LOCAL = 1, AF_INET = 2, SOCK_STREAM = 1, SOCK_DGRAM = 2, SOL_SOCKET = 0xffff };
enum : int { SO_LINGER = 0x80, SO_SNDBUF = 0x1001, SO_RCVBUF = 0x1002, SO_SNDTIMEO = 0x1005 };
constexpr uint32_t LOOP = 0x7f000001;
constexpr uint16_t PORT = 9500;
constexpr int UDP_SOCKETS = 16, LOCAL_PAIRS = 8, LISTENERS = 8, ROUTES = 500;
constexpr uint16_t SINK_PORT = 9700, OWN_PORT = 9701, SERVICE_PORT = 9702;
constexpr int16_t EVFILT_WRITE = -2;
constexpr uint16_t EV_ADD = 1;
constexpr int WRITERS = 24;  // of 64 KB: the users' half of the pools
constexpr int HOLDERS = 24;  // 16 KB windows each: more than the root service's receive share
constexpr int RLIMIT_SBSIZE_ = 9;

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

// Whether s has something to read within two seconds: a lost datagram fails, not hangs.
bool readable(int s) {
    k_pollfd p = {s, 1, 0};  // POLLIN
    return poll(&p, 1, 2000) == 1;
}

// A datagram to itself over 127.0.0.1.
bool datagram_to_self(uint16_t port) {
    int u = udp_bound(port);
    sockaddr_in self = loop_addr(port);
    char b = 0;
    bool ok = u >= 0 && sendto(u, "d", 1, 0, &self, 16) == 1 && readable(u) &&
              recvfrom(u, &b, 1, 0, nullptr, nullptr) == 1 && b == 'd';
    if (u >= 0) close(u);
    return ok;
}

const int kReset[2] = {1, 0};  // SO_LINGER: reset at close, not left in TIME-WAIT

// A non-blocking connection of the filler's to the root listener, with a send buffer of size.
int sink_writer(int size) {
    sockaddr_in a = loop_addr(SINK_PORT);
    int on = 1, w = socket(AF_INET, SOCK_STREAM, 0);
    if (w < 0 || setsockopt(w, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0 || connect(w, &a, 16) != 0 ||
        ioctl(w, FIONBIO_, &on) != 0)
        _exit(3);
    return w;
}

// Writes each of n non-blocking sockets until it would block, again and again until none
// takes more: what loopback delivers late gives storage back.
void write_until_stable(const int* fds, int n) {
    static char block[513];
    for (int round = 0, wrote = 1; wrote > 0 && round < 20; round++) {
        wrote = 0;
        for (int i = 0; i < n; i++)
            while (write(fds[i], block, sizeof block) == int(sizeof block)) wrote++;
        sleep_ms(300);
    }
}

// Writers to the superuser's listener until each would block, with the users' share of the
// pools as the only limit (the superuser lifted the user's own); then what the user receives.
[[noreturn]] void fill_sends(int report, int go) {
    const long long unlimited[2] = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
    if (syscall(SYS_setrlimit, RLIMIT_SBSIZE_, unlimited) != 0 || syscall(SYS_setuid, 1000) != 0) _exit(2);
    static char block[513];
    // First the holders, whose windows the root service's connections take until its receive
    // share is spent: the writers after them find their windows shut.
    int hs[HOLDERS];
    for (int& h : hs) h = sink_writer(4096);
    write_until_stable(hs, HOLDERS);
    char c;
    if (write(report, "h", 1) != 1 || read(go, &c, 1) != 1) _exit(5);
    // The superuser's other service has received; the holders let go, and their connections
    // to the listener go with them.
    for (int h : hs) (void)setsockopt(h, SOL_SOCKET, SO_LINGER, kReset, sizeof kReset), close(h);
    int ws[WRITERS];
    int full = 0;
    for (int& w : ws) {
        w = sink_writer(65536);
        while (write(w, block, sizeof block) == int(sizeof block)) {
        }
        full += errno == EAGAIN_;
    }
    write_until_stable(ws, WRITERS);
    // The last writers wait for the users' share, not their own buffers: a blocking write
    // ends with the socket's send time-out.
    const k_timeval timeout = {0, 200000};
    int off = 0;
    bool timed_out = setsockopt(ws[WRITERS - 1], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0 &&
                     ioctl(ws[WRITERS - 1], FIONBIO_, &off) == 0 && write(ws[WRITERS - 1], block, sizeof block) == -1 &&
                     errno == EAGAIN_;
    sockaddr_in own = loop_addr(OWN_PORT);
    int l = socket(AF_INET, SOCK_STREAM, 0);
    if (l < 0 || bind(l, &own, 16) != 0 || listen(l, 1) != 0) _exit(4);
    // The kqueue writer: its own buffer is empty, the users' share is not.
    sockaddr_in sink = loop_addr(SINK_PORT);
    int kw = socket(AF_INET, SOCK_STREAM, 0), kq = kqueue();
    struct kevent want = {static_cast<uint32_t>(kw), EVFILT_WRITE, EV_ADD, 0, 0, nullptr}, got = {};
    const timespec now = {0, 0}, half = {0, 500000000}, two = {2, 0};
    if (kw < 0 || kq < 0 || connect(kw, &sink, 16) != 0 || kevent(kq, &want, 1, nullptr, 0, &now) != 0) _exit(7);
    char verdict[7] = {full == WRITERS, datagram_to_self(OWN_PORT), 0, timed_out,
                       kevent(kq, nullptr, 0, &got, 1, &now) == 0};
    if (write(report, verdict, 2) != 2 || write(report, verdict + 3, 2) != 2 || read(go, &c, 1) != 1) _exit(5);
    // The superuser has connected and sent a byte; its storage came back.
    int a = accept(l, nullptr, nullptr);
    verdict[2] = a >= 0 && readable(a) && read(a, &c, 1) == 1 && c == 't';
    verdict[5] = kevent(kq, nullptr, 0, &got, 1, &half) == 0;
    // Storage of the users' share comes back.
    for (int i = 0; i < 4; i++) {
        (void)setsockopt(ws[i], SOL_SOCKET, SO_LINGER, kReset, sizeof kReset);
        close(ws[i]);
        ws[i] = -1;
    }
    verdict[6] = kevent(kq, nullptr, 0, &got, 1, &two) == 1 && got.ident == uint32_t(kw) && got.data > 0;
    if (write(report, verdict + 2, 1) != 1 || write(report, verdict + 5, 2) != 2 || read(go, &c, 1) != 1) _exit(6);
    const int opened[] = {a, l, kw, kq};
    for (int fd : opened)
        if (fd >= 0) (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, kReset, sizeof kReset), close(fd);
    for (int w : ws)
        if (w >= 0) (void)setsockopt(w, SOL_SOCKET, SO_LINGER, kReset, sizeof kReset), close(w);
    _exit(0);
}

// Another root service, beside the one uid 1000 filled: the superuser's 3,000 bytes to it
// arrive within two seconds.
bool other_service_receives(int svc) {
    static char sent[3000], got[3000];
    int c = socket(AF_INET, SOCK_STREAM, 0), on = 1;
    sockaddr_in to = loop_addr(SERVICE_PORT);
    bool ok = c >= 0 && connect(c, &to, 16) == 0 && ioctl(c, FIONBIO_, &on) == 0 &&
              write(c, sent, sizeof sent) == int(sizeof sent);
    int a = ok ? accept(svc, nullptr, nullptr) : -1;
    size_t n = 0;
    while (a >= 0 && n < sizeof got && readable(a)) {
        int r = read(a, got + n, sizeof got - n);
        if (r <= 0) break;
        n += size_t(r);
    }
    const int opened[] = {a, c};
    for (int fd : opened)
        if (fd >= 0) (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, kReset, sizeof kReset), close(fd);
    return n == sizeof got;
}

void full_send_buffers() {
    const Pools before = pools();
    int sink = socket(AF_INET, SOCK_STREAM, 0), svc = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loop_addr(SINK_PORT), sa = loop_addr(SERVICE_PORT);
    ut_check(sink >= 0 && bind(sink, &a, 16) == 0 && listen(sink, HOLDERS + WRITERS + 1) == 0,
             "the superuser listens, never accepting");
    ut_check(svc >= 0 && bind(svc, &sa, 16) == 0 && listen(svc, 1) == 0, "and runs another service");
    int report[2], go[2];
    int pid = start_filler(fill_sends, report, go);
    char verdict[7] = {};
    ut_check(pid > 0 && read(report[0], verdict, 1) == 1, "uid 1000 fills the root service's connections");
    ut_check(other_service_receives(svc), "another root service receives the superuser's 3,000 bytes");
    ut_check(write(go[1], "g", 1) == 1 && read(report[0], verdict, 2) == 2 && read(report[0], verdict + 3, 2) == 2,
             "the send filler reports");
    ut_check(verdict[0], "uid 1000 writes until each write would block");
    ut_check(verdict[3], "a blocking write waiting for the users' share ends at its send time-out");
    ut_check(verdict[1], "it still receives its own datagram");
    ut_check(verdict[4], "its kqueue writer is held back by the users' share");
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in own = loop_addr(OWN_PORT);
    ut_check(c >= 0 && connect(c, &own, 16) == 0 && write(c, "t", 1) == 1, "the superuser connects to it and writes");
    ut_check(write(go[1], "g", 1) == 1 && read(report[0], verdict + 2, 1) == 1 && verdict[2], "uid 1000 receives the byte");
    ut_check(read(report[0], verdict + 5, 2) == 2 && verdict[5],
             "the kqueue writer still waits while other accounts get storage back");
    ut_check(verdict[6], "and is told once the users' storage comes back");
    ut_check(datagram_to_self(OWN_PORT + 1), "the superuser's datagram goes");
    ut_check(pools().drops == before.drops, "no mbuf allocation failed");
    (void)write(go[1], "g", 1);
    int status = -1;
    ut_check(wait4(pid, &status, 0, nullptr) == pid && status == 0, "the send filler exits");
    if (c >= 0) (void)setsockopt(c, SOL_SOCKET, SO_LINGER, kReset, sizeof kReset), close(c);
    close(report[0]);
    close(go[1]);
    close(sink);
    close(svc);
    Pools after = pools();
    for (int i = 0; i < 50 && !(after.mbufs <= before.mbufs + 4 && after.clusters <= before.clusters); i++) {
        sleep_ms(100);
        after = pools();
    }
    ut_check(after.mbufs <= before.mbufs + 4 && after.clusters <= before.clusters, "every mbuf and cluster is back again");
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
    full_send_buffers();
    ut_done();
}
