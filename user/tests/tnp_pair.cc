// Two kernels on one internal Ethernet (tests/kernel/tnp_pair.py): node 16 and node 17 learn
// each other from hellos, exchange datagrams (one larger than a frame, so fragmented), and
// node 16 sends 1000 RDP records to node 17, which checks their order. Both print benchmark
// figures. Node 17 then goes silent (the host stops its machine); node 16 sees its RDP
// connection, kept alive, fail with EHOSTDOWN and the neighbour go.
#include "rk_io.h"
#include "utest.h"

extern "C" {
int socket(int domain, int type, int protocol);
int bind(int s, const void* name, unsigned namelen);
int connect(int s, const void* name, unsigned namelen);
int listen(int s, int backlog);
int accept(int s, void* name, int* namelen);
int getsockname(int s, void* name, int* namelen);
int sendto(int s, const void* buf, unsigned len, int flags, const void* to, unsigned tolen);
int recvfrom(int s, void* buf, unsigned len, int flags, void* from, int* fromlen);
int setsockopt(int s, int level, int name, const void* val, int valsize);
}

namespace {

enum : int { AF_TNP = 34, SOCK_DGRAM = 2, SOCK_SEQPACKET = 5, SOL_SOCKET = 0xffff, SO_KEEPALIVE = 0x8 };
enum : int { EHOSTDOWN = 64, EHOSTUNREACH = 65 };
constexpr uint32_t NODE_A = 16, NODE_B = 17;
constexpr uint16_t ECHO_PORT = 5000, RDP_PORT = 6000;
constexpr int RECORDS = 1000;
constexpr int WAIT_MS = 30000;  // guest time for anything the other machine does
constexpr int LINGER_MS = 3000;  // guest time node 17 keeps sending hellos before going silent

struct sockaddr_tnp {
    uint8_t len, family;
    uint16_t port;
    uint32_t addr;
};

int memcmp(const void* a, const void* b, int n) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    for (int i = 0; i < n; i++)
        if (x[i] != y[i]) return x[i] - y[i];
    return 0;
}

uint16_t be16(uint16_t v) { return uint16_t(v << 8 | v >> 8); }
sockaddr_tnp tnp(uint32_t addr, uint16_t port) { return {8, AF_TNP, be16(port), addr}; }

void print_num(const char* what, unsigned v, const char* unit) {
    char num[12];
    num[utoa(v, num)] = '\0';
    ut_print(what);
    ut_print(num);
    ut_print(unit);
}

// Whether fd is readable within ms.
bool readable(int fd, int ms) {
    uint32_t in = 1u << fd;
    k_timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return select(fd + 1, &in, nullptr, nullptr, &tv) == 1;
}

// Guest time in milliseconds since the program started (32-bit arithmetic only).
k_timeval start;
int now_ms() {
    k_timeval tv;
    gettimeofday(&tv, nullptr);
    return int(tv.sec - start.sec) * 1000 + int(tv.usec - start.usec) / 1000;
}
int elapsed_ms(int since) { return now_ms() - since; }

// Record i: its number, then a length that walks 4..1403 bytes.
int record_len(int i) { return 4 + (i * 37) % 1400; }
void fill(uint8_t* p, int i) {
    int n = record_len(i);
    memcpy(p, &i, 4);
    for (int k = 4; k < n; k++) p[k] = uint8_t(i + k);
}
bool holds(const uint8_t* p, int n, int i) {
    if (n != record_len(i)) return false;
    int got;
    memcpy(&got, p, 4);
    if (got != i) return false;
    for (int k = 4; k < n; k++)
        if (p[k] != uint8_t(i + k)) return false;
    return true;
}

uint8_t buf[4096], reply[4096];

// The first datagram socket of a fresh boot gets port 1024; the peer is known once a send to
// it no longer fails with EHOSTUNREACH (its hello made a neighbour).
int first_socket(uint32_t peer) {
    int d = socket(AF_TNP, SOCK_DGRAM, 0);
    sockaddr_tnp any = tnp(0, 0), got = {};
    int n = sizeof got;
    ut_check(d >= 0 && bind(d, &any, sizeof any) == 0 && getsockname(d, &got, &n) == 0 && be16(got.port) == 1024,
             "the first ephemeral port is 1024");
    sockaddr_tnp sink = tnp(peer, 9);
    int t0 = now_ms();
    int r = -1;
    while (elapsed_ms(t0) < WAIT_MS && (r = sendto(d, "x", 1, 0, &sink, sizeof sink)) != 1 && errno == EHOSTUNREACH)
        sleep_ms(100);
    ut_check(r == 1, "the other kernel becomes a neighbour from its hellos");
    return d;
}

void node_b() {
    int d = first_socket(NODE_A);
    close(d);
    int e = socket(AF_TNP, SOCK_DGRAM, 0);
    sockaddr_tnp echo = tnp(0, ECHO_PORT);
    ut_check(e >= 0 && bind(e, &echo, sizeof echo) == 0, "the echo port");
    int ls = socket(AF_TNP, SOCK_SEQPACKET, 0);
    sockaddr_tnp rdp = tnp(0, RDP_PORT);
    ut_check(ls >= 0 && bind(ls, &rdp, sizeof rdp) == 0 && listen(ls, 2) == 0, "an RDP listener");
    // Echo until the peer says "end".
    int echoed = 0;
    bool ended = false;
    while (!ended && readable(e, WAIT_MS)) {
        sockaddr_tnp from = {};
        int fl = sizeof from;
        int n = recvfrom(e, buf, sizeof buf, 0, &from, &fl);
        if (n < 0) break;
        ended = n == 3 && memcmp(buf, "end", 3) == 0;
        if (sendto(e, buf, unsigned(n), 0, &from, sizeof from) == n && !ended) echoed++;
    }
    ut_check(ended, "the datagram phase ends with the peer's word");
    print_num("tnp_pair: echoed ", unsigned(echoed), " datagrams\n");
    int c = readable(ls, WAIT_MS) ? accept(ls, nullptr, nullptr) : -1;
    ut_check(c >= 0, "the RDP connection is accepted");
    int in_order = 0;
    for (int i = 0; i < RECORDS && readable(c, WAIT_MS); i++) {
        int n = read(c, buf, sizeof buf);
        if (n <= 0 || !holds(buf, n, i)) break;
        in_order++;
    }
    ut_check(in_order == RECORDS, "1000 records arrive whole and in order");
    ut_check(write(c, "done", 4) == 4, "the answer record");
    // Wait for the sender to have the answer before going silent.
    int n = readable(c, WAIT_MS) ? read(c, buf, sizeof buf) : -1;
    ut_check(n == 3 && memcmp(buf, "bye", 3) == 0, "the sender's last record");
    // The exchanges may take under a second of guest time: linger so that node 16 hears several
    // hellos, however fast either machine ran.
    sleep_ms(LINGER_MS);
    ut_print("tnp_pair: node 17 goes silent\n");
    for (;;) sleep_ms(1000);
}

void node_a() {
    int d = first_socket(NODE_B);
    sockaddr_tnp echo = tnp(NODE_B, ECHO_PORT);
    // Datagrams of every size up to one that needs two frames; each echoed whole.
    static const int sizes[] = {0, 1, 8, 100, 1000, 1464, 1465, 1478, 1479, 2000, 3000, 4000};
    int good = 0;
    for (int size : sizes) {
        for (int k = 0; k < size; k++) buf[k] = uint8_t(k * 13 + size);
        bool ok = false;
        for (int attempt = 0; attempt < 5 && !ok; attempt++) {
            if (sendto(d, buf, unsigned(size), 0, &echo, sizeof echo) != size) break;
            while (!ok && readable(d, 2000)) {
                sockaddr_tnp from = {};
                int fl = sizeof from;
                int n = recvfrom(d, reply, sizeof reply, 0, &from, &fl);
                ok = n == size && memcmp(reply, buf, size) == 0 && from.addr == NODE_B && be16(from.port) == ECHO_PORT;
            }
        }
        if (ok) good++;
    }
    ut_check(good == int(sizeof sizes / sizeof sizes[0]), "datagrams of 0 to 4000 bytes come back whole");
    // Round trips for two seconds of guest time.
    int trips = 0;
    int t0 = now_ms();
    while (elapsed_ms(t0) < 2000) {
        if (sendto(d, buf, 64, 0, &echo, sizeof echo) != 64 || !readable(d, 1000)) continue;
        if (recvfrom(d, reply, sizeof reply, 0, nullptr, nullptr) == 64) trips++;
    }
    int ms = elapsed_ms(t0);
    print_num("bench: tnp datagrams/s ", unsigned(trips * 2 * 1000 / (ms > 0 ? ms : 1)), "\n");
    ut_check(trips > 0, "round trips in the benchmark");
    bool ended = false;
    for (int attempt = 0; attempt < 10 && !ended; attempt++) {
        (void)sendto(d, "end", 3, 0, &echo, sizeof echo);
        while (!ended && readable(d, 1000)) ended = recvfrom(d, reply, sizeof reply, 0, nullptr, nullptr) == 3;
    }
    ut_check(ended, "the echo side has the end word");

    int c = socket(AF_TNP, SOCK_SEQPACKET, 0);
    int on = 1;
    ut_check(c >= 0 && setsockopt(c, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0, "an RDP socket kept alive");
    sockaddr_tnp peer = tnp(NODE_B, RDP_PORT);
    ut_check(connect(c, &peer, sizeof peer) == 0, "connected to node 17");
    t0 = now_ms();
    int sent = 0;
    for (int i = 0; i < RECORDS; i++) {
        fill(buf, i);
        if (write(c, buf, size_t(record_len(i))) != record_len(i)) break;
        sent++;
    }
    ut_check(sent == RECORDS, "1000 records written");
    int n = readable(c, WAIT_MS) ? read(c, reply, sizeof reply) : -1;
    ms = elapsed_ms(t0);
    ut_check(n == 4 && memcmp(reply, "done", 4) == 0, "node 17 has them all in order");
    print_num("bench: rdp records/s ", unsigned(RECORDS * 1000 / (ms > 0 ? ms : 1)), "\n");
    ut_check(write(c, "bye", 3) == 3, "the last record");

    // Node 17 stops: keepalives go unanswered and the connection fails; then its entry goes.
    t0 = now_ms();
    n = readable(c, WAIT_MS) ? read(c, reply, sizeof reply) : 0;
    ut_check(n == -1 && errno == EHOSTDOWN, "the silent peer's connection fails with EHOSTDOWN");
    sockaddr_tnp sink = tnp(NODE_B, 9);
    while (elapsed_ms(t0) < WAIT_MS && sendto(d, "x", 1, 0, &sink, sizeof sink) == 1) sleep_ms(100);
    ut_check(sendto(d, "x", 1, 0, &sink, sizeof sink) == -1 && errno == EHOSTUNREACH, "and its neighbour entry goes");
    print_num("tnp_pair: node 17 unreachable after ", unsigned(elapsed_ms(t0)), " ms\n");
    close(c);
    close(d);
}

}  // namespace

extern "C" int main() {
    gettimeofday(&start, nullptr);
    // Which node this is: only node 16 may bind its address (a fixed port, so that no
    // ephemeral one is taken before the run proper).
    int probe = socket(AF_TNP, SOCK_DGRAM, 0);
    sockaddr_tnp a = tnp(NODE_A, 7777);
    bool is_a = bind(probe, &a, sizeof a) == 0;
    close(probe);
    if (is_a) node_a();
    else node_b();
    ut_done();
}
