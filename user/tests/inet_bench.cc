// IPv4 transport costs against a Linux peer on the link, by the wall clock of the machine measured:
// TCP bulk throughput each way, TCP connections set up and torn down per second, and the UDP
// round trip. The same source runs in both kernels (tests/tools/inet_bench.py): in ours under
// /sbin/init as the measured end (192.0.2.2, talking to 192.0.2.1), in Linux as the measured
// end too, or as the peer with "inet_bench serve". Each figure is "bench: NAME: VALUE UNIT".
//
// The peer's protocol: on TCP port 7200 the first byte says what to do, 'S' (the measured end
// sends until its end of stream, the peer answers the count in 4 bytes and closes) or 'R' and a
// 4-byte count (the peer sends that many bytes and closes); TCP port 7202 is accepted and closed
// at once; UDP port 7201 echoes every datagram.
#ifdef __linux__
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#else
#include "rk_io.h"
#include "utest.h"
#endif
#include "bench_out.h"

namespace {

using namespace bench;

#ifdef __linux__
using addr_t = sockaddr_in;
addr_t make_addr(uint32_t host, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(host);
    return a;
}
using pollfd_t = pollfd;
int bind_to(int s, const addr_t& a) { return bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a); }
int connect_to(int s, const addr_t& a) { return connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a); }
int send_to(int s, const void* p, uint32_t n, const addr_t& a) {
    return int(sendto(s, p, n, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a));
}
int recv_from(int s, void* p, uint32_t n, addr_t* from) {
    socklen_t fl = sizeof *from;
    return int(recvfrom(s, p, n, 0, reinterpret_cast<sockaddr*>(from), &fl));
}
// Linux keeps its own TIME_WAIT; nothing to shorten or wait out.
void short_msl() {}
void wait_out_time_wait() {}
#else
extern "C" {
int socket(int domain, int type, int protocol);
int bind(int s, const void* name, unsigned namelen);
int connect(int s, const void* name, unsigned namelen);
int listen(int s, int backlog);
int accept(int s, void* name, int* namelen);
int sendto(int s, const void* buf, unsigned len, int flags, const void* to, unsigned tolen);
int recvfrom(int s, void* buf, unsigned len, int flags, void* from, int* fromlen);
int setsockopt(int s, int level, int name, const void* val, unsigned len);
int shutdown(int s, int how);
}
enum : int { AF_INET = 2, SOCK_STREAM = 1, SOCK_DGRAM = 2, SOL_SOCKET = 0xffff, SO_REUSEADDR = 0x4, SO_RCVBUF = 0x1002 };
enum : int16_t { POLLIN = POLLIN_ };
enum : int { SHUT_WR = 1 };
struct addr_t {
    uint8_t len, family;
    uint16_t port;
    uint32_t addr;
    uint8_t zero[8];
};
addr_t make_addr(uint32_t host, uint16_t port) {
    return {16, AF_INET, uint16_t(port << 8 | port >> 8), __builtin_bswap32(host), {}};
}
using pollfd_t = k_pollfd;
int bind_to(int s, const addr_t& a) { return bind(s, &a, sizeof a); }
int connect_to(int s, const addr_t& a) { return connect(s, &a, sizeof a); }
int send_to(int s, const void* p, uint32_t n, const addr_t& a) { return sendto(s, p, n, 0, &a, sizeof a); }
int recv_from(int s, void* p, uint32_t n, addr_t* from) {
    int fl = sizeof *from;
    return recvfrom(s, p, n, 0, from, &fl);
}
// Our connections that close first wait out 2 MSL; a short one frees them before init's census.
void short_msl() {
    int mib[2] = {0, 3}, oid[12], value = 200;
    size_t oidlen = sizeof oid;
    const char name[] = "net.inet.tcp.msl";
    if (__sysctl(mib, 2, oid, &oidlen, name, sizeof name - 1) != 0 ||
        __sysctl(oid, unsigned(oidlen / sizeof(int)), nullptr, nullptr, &value, sizeof value) != 0)
        fail("net.inet.tcp.msl shortened");
}
void wait_out_time_wait() { sleep_ms(2000); }
#endif

constexpr uint32_t PEER = 0xc0000201;  // 192.0.2.1
constexpr uint16_t BULK_PORT = 7200, ECHO_PORT = 7201, CLOSE_PORT = 7202;
constexpr uint32_t BULK_BYTES = 32u << 20, CONNECTIONS = 2000, PINGS = 10000, PING_BYTES = 64;
constexpr uint32_t CHUNK = 65536;
constexpr int WAIT_MS = 2000;

uint8_t buf[CHUNK];

bool write_all(int s, const void* p, uint32_t n) {
    auto b = static_cast<const uint8_t*>(p);
    while (n > 0) {
        int w = int(write(s, b, n));
        if (w <= 0) return false;
        b += w;
        n -= uint32_t(w);
    }
    return true;
}

bool read_all(int s, void* p, uint32_t n) {
    auto b = static_cast<uint8_t*>(p);
    while (n > 0) {
        int r = int(read(s, b, n));
        if (r <= 0) return false;
        b += r;
        n -= uint32_t(r);
    }
    return true;
}

// Reads until the end of stream; the bytes read, or -1 on an error.
int64_t drain(int s) {
    int64_t total = 0;
    for (;;) {
        int r = int(read(s, buf, sizeof buf));
        if (r == 0) return total;
        if (r < 0) return -1;
        total += r;
    }
}

int listener(uint16_t port, int type) {
    int s = socket(AF_INET, type, 0), one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    addr_t a = make_addr(0, port);
    if (s < 0 || bind_to(s, a) != 0 || (type == SOCK_STREAM && listen(s, 128) != 0)) {
        fail("the peer's sockets");
        finish();
    }
    return s;
}

void serve_bulk(int s) {
    uint8_t what = 0;
    if (!read_all(s, &what, 1)) return;
    if (what == 'S') {
        int64_t n = drain(s);
        auto count = uint32_t(n);
        if (n >= 0) (void)write_all(s, &count, sizeof count);
    } else if (what == 'R') {
        uint32_t count = 0;
        if (!read_all(s, &count, sizeof count)) return;
        for (uint32_t left = count; left > 0;) {
            uint32_t n = left < CHUNK ? left : CHUNK;
            if (!write_all(s, buf, n)) return;
            left -= n;
        }
    }
}

// The peer: serves every measured end that comes, one request at a time, for ever.
[[noreturn]] void serve() {
    pollfd_t p[3] = {{listener(BULK_PORT, SOCK_STREAM), POLLIN, 0}, {listener(CLOSE_PORT, SOCK_STREAM), POLLIN, 0},
                     {listener(ECHO_PORT, SOCK_DGRAM), POLLIN, 0}};
    out("inet_bench: serving\n");
    for (;;) {
        if (poll(p, 3, -1) <= 0) continue;
        for (int i = 0; i < 2; i++) {
            if ((p[i].revents & POLLIN) == 0) continue;
            int s = accept(p[i].fd, nullptr, nullptr);
            if (s < 0) continue;
            if (i == 0) serve_bulk(s);
            close(s);
        }
        if (p[2].revents & POLLIN) {
            addr_t from{};
            int n = recv_from(p[2].fd, buf, sizeof buf, &from);
            if (n > 0) (void)send_to(p[2].fd, buf, uint32_t(n), from);
        }
    }
}

// Milliseconds (at least 1) since t0, in 32 bits: our library has no 64-bit division.
uint32_t ms_since(int64_t t0) { return uint32_t(now_us() - t0) / 1000 + 1; }

// rcvbuf: the receive buffer asked for before connecting (the window scale follows it), 0 the default.
int connect_peer(uint16_t port, int rcvbuf = 0) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s >= 0 && rcvbuf != 0 && setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
        close(s);
        return -1;
    }
    if (s >= 0 && connect_to(s, make_addr(PEER, port)) == 0) return s;
    if (s >= 0) close(s);
    return -1;
}

// One datagram of PING_BYTES carrying seq to the peer's echo; its round trip in microseconds,
// or -1 if no echo of it came within wait_ms (earlier, late echoes are passed over).
int32_t ping(int u, uint32_t seq, int wait_ms) {
    uint8_t msg[PING_BYTES] = {};
    memcpy(msg, &seq, sizeof seq);
    int64_t t0 = now_us();
    if (send_to(u, msg, sizeof msg, make_addr(PEER, ECHO_PORT)) != int(sizeof msg)) return -1;
    for (;;) {
        int32_t left = wait_ms - int32_t(ms_since(t0));
        pollfd_t p = {u, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) return -1;
        addr_t from{};
        uint32_t got = ~seq;
        if (recv_from(u, buf, sizeof buf, &from) >= int(sizeof got)) memcpy(&got, buf, sizeof got);
        if (got == seq) return int32_t(now_us() - t0);
    }
}

uint32_t kb_per_s(uint32_t bytes, uint32_t ms) { return (bytes >> 10) * 1000 / ms; }

void udp_round_trip(int u) {
    uint32_t answered = 0, total_us = 0;
    for (uint32_t i = 0; i < PINGS; i++) {
        int32_t t = ping(u, i, WAIT_MS);
        if (t < 0) continue;
        answered++;
        total_us += uint32_t(t);
    }
    if (answered < PINGS - PINGS / 100) fail("udp: more than one echo in a hundred lost");
    if (answered > 0) report("udp round trip 64 bytes", total_us / answered, " us");
}

void tcp_send() {
    int64_t t0 = now_us();
    int s = connect_peer(BULK_PORT);
    const uint8_t what = 'S';
    bool ok = s >= 0 && write_all(s, &what, 1);
    for (uint32_t left = BULK_BYTES; ok && left > 0; left -= CHUNK) ok = write_all(s, buf, CHUNK);
    uint32_t count = 0;
    ok = ok && shutdown(s, SHUT_WR) == 0 && read_all(s, &count, sizeof count) && count == BULK_BYTES;
    uint32_t ms = ms_since(t0);
    if (s >= 0) close(s);
    if (!ok) return fail("tcp: the peer did not count every byte sent");
    report("tcp send 32 MB", kb_per_s(BULK_BYTES, ms), " KB/s");
}

void tcp_receive(const char* name, int rcvbuf) {
    int64_t t0 = now_us();
    int s = connect_peer(BULK_PORT, rcvbuf);
    uint8_t ask[5] = {'R'};
    memcpy(ask + 1, &BULK_BYTES, 4);
    if (s < 0) return fail("tcp: the connection for a receive");
    int64_t got = write_all(s, ask, sizeof ask) ? drain(s) : -2;
    uint32_t ms = ms_since(t0);
    close(s);
    if (got != BULK_BYTES) {
        // How many came (-1: a read failed, -2: the request was not sent) tells a reset from a loss.
        out("inet_bench: bytes received: ");
        out_number(uint32_t(got));
        out("\n");
        return fail("tcp: not every byte asked for came");
    }
    report(name, kb_per_s(BULK_BYTES, ms), " KB/s");
}

// The peer closes first: its end keeps the TIME_WAIT, ours goes straight to CLOSED.
void connect_close() {
    int64_t t0 = now_us();
    for (uint32_t i = 0; i < CONNECTIONS; i++) {
        int s = connect_peer(CLOSE_PORT);
        bool ok = s >= 0 && read(s, buf, 1) == 0;
        if (s >= 0) close(s);
        if (!ok) return fail("tcp: a connection to the peer failed");
    }
    uint32_t ms = ms_since(t0);
    report("tcp connect+close", CONNECTIONS * 1000 / ms, " /s");
}

[[noreturn]] void measure() {
    short_msl();
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    int tries = 0;
    while (u >= 0 && ping(u, 0x80000000u + uint32_t(tries), 1000) < 0 && ++tries < 120) {
    }
    if (u < 0 || tries == 120) {
        fail("the peer's echo never answered");
        finish();
    }
    udp_round_trip(u);
    close(u);
    tcp_send();
    tcp_receive("tcp receive 32 MB", 0);
    // Both kernels with the same buffer: the default ones differ.
    tcp_receive("tcp receive 32 MB, 64 KiB buffer", 65536);
    connect_close();
    // Our ends that closed first leave TIME_WAIT (2 MSL) before the program ends.
    wait_out_time_wait();
    finish();
}

}  // namespace

extern "C" int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "serve") == 0) serve();
    measure();
}
