// Node 16 against the model peer of tests/kernel/tnp_model.py (node 17, on the host side of
// the internal Ethernet): datagrams the peer crafts are echoed, 1000 RDP records go to the
// peer under loss, duplication and reordering, a connect the peer never answers is refused
// after the SYN resends, and a connection the peer stops answering fails with EHOSTDOWN.
#include "rk_io.h"
#include "utest.h"

extern "C" {
int socket(int domain, int type, int protocol);
int bind(int s, const void* name, unsigned namelen);
int connect(int s, const void* name, unsigned namelen);
int getsockname(int s, void* name, int* namelen);
int sendto(int s, const void* buf, unsigned len, int flags, const void* to, unsigned tolen);
int recvfrom(int s, void* buf, unsigned len, int flags, void* from, int* fromlen);
int setsockopt(int s, int level, int name, const void* val, int valsize);
}

namespace {

enum : int { AF_TNP = 34, SOCK_DGRAM = 2, SOCK_SEQPACKET = 5, SOL_SOCKET = 0xffff, SO_KEEPALIVE = 0x8 };
enum : int { ECONNREFUSED = 61, EHOSTDOWN = 64, EHOSTUNREACH = 65 };
constexpr uint32_t PEER = 17;
constexpr int RECORDS = 1000;
constexpr int WAIT_MS = 60000;

struct sockaddr_tnp {
    uint8_t len, family;
    uint16_t port;
    uint32_t addr;
};

uint16_t be16(uint16_t v) { return uint16_t(v << 8 | v >> 8); }
sockaddr_tnp tnp(uint32_t addr, uint16_t port) { return {8, AF_TNP, be16(port), addr}; }

k_timeval start;
int now_ms() {
    k_timeval tv;
    gettimeofday(&tv, nullptr);
    return int(tv.sec - start.sec) * 1000 + int(tv.usec - start.usec) / 1000;
}

bool readable(int fd, int ms) {
    uint32_t in = 1u << fd;
    k_timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return select(fd + 1, &in, nullptr, nullptr, &tv) == 1;
}

int record_len(int i) { return 4 + (i * 37) % 1400; }

uint8_t buf[8192];

}  // namespace

extern "C" int main() {
    gettimeofday(&start, nullptr);
    int d = socket(AF_TNP, SOCK_DGRAM, 0);
    sockaddr_tnp any = tnp(0, 0), got = {};
    int n = sizeof got;
    ut_check(d >= 0 && bind(d, &any, sizeof any) == 0 && getsockname(d, &got, &n) == 0 && be16(got.port) == 1024,
             "the first ephemeral port is 1024");
    sockaddr_tnp sink = tnp(PEER, 9);
    int t0 = now_ms(), r = -1;
    while (now_ms() - t0 < WAIT_MS && (r = sendto(d, "x", 1, 0, &sink, sizeof sink)) != 1 && errno == EHOSTUNREACH)
        sleep_ms(100);
    ut_check(r == 1, "the model peer becomes a neighbour from its hellos");
    close(d);

    int e = socket(AF_TNP, SOCK_DGRAM, 0);
    sockaddr_tnp echo = tnp(0, 5000);
    ut_check(e >= 0 && bind(e, &echo, sizeof echo) == 0, "the echo port");
    ut_print("tnp_model: echo ready\n");
    bool ended = false;
    while (!ended && readable(e, WAIT_MS)) {
        sockaddr_tnp from = {};
        int fl = sizeof from;
        n = recvfrom(e, buf, sizeof buf, 0, &from, &fl);
        if (n < 0) break;
        ended = n == 3 && buf[0] == 'e' && buf[1] == 'n' && buf[2] == 'd';
        (void)sendto(e, buf, unsigned(n), 0, &from, sizeof from);
    }
    ut_check(ended, "the peer ends the datagram phase");

    int c = socket(AF_TNP, SOCK_SEQPACKET, 0);
    int on = 1;
    (void)setsockopt(c, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    sockaddr_tnp rdp = tnp(PEER, 6000);
    ut_check(c >= 0 && connect(c, &rdp, sizeof rdp) == 0, "connected to the peer's RDP port");
    int sent = 0;
    for (int i = 0; i < RECORDS; i++) {
        int len = record_len(i);
        memcpy(buf, &i, 4);
        for (int k = 4; k < len; k++) buf[k] = uint8_t(i + k);
        if (write(c, buf, size_t(len)) != len) break;
        sent++;
    }
    ut_check(sent == RECORDS, "1000 records written");
    n = readable(c, WAIT_MS) ? read(c, buf, sizeof buf) : -1;
    ut_check(n == 4 && buf[0] == 'd' && buf[3] == 'e', "the peer has them all in order");
    close(c);

    int q = socket(AF_TNP, SOCK_SEQPACKET, 0);
    rdp = tnp(PEER, 6001);
    r = connect(q, &rdp, sizeof rdp);
    ut_check(r == -1 && errno == ECONNREFUSED, "a port the peer never answers refuses after the SYN resends");
    close(q);

    int k = socket(AF_TNP, SOCK_SEQPACKET, 0);
    (void)setsockopt(k, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    rdp = tnp(PEER, 6002);
    ut_check(k >= 0 && connect(k, &rdp, sizeof rdp) == 0, "connected to the port the peer then leaves silent");
    n = readable(k, WAIT_MS) ? read(k, buf, sizeof buf) : 0;
    ut_check(n == -1 && errno == EHOSTDOWN, "the silent peer's connection fails with EHOSTDOWN");
    close(k);
    ut_print("tnp_model: done\n");
    ut_done();
}
