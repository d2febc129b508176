// The forwarding-engine transport's sockets from a program on a fresh boot: datagram, raw and
// RDP sockets of family 34, the first ephemeral ports, a connect to a node nobody answers,
// and the requests of a careless or hostile caller as root and as uid 1000.
#include "utest.h"

extern "C" {
int socket(int domain, int type, int protocol);
int bind(int s, const void* name, unsigned namelen);
int connect(int s, const void* name, unsigned namelen);
int listen(int s, int backlog);
int getsockname(int s, void* name, int* namelen);
int sendto(int s, const void* buf, unsigned len, int flags, const void* to, unsigned tolen);
int close(int fd);
}

namespace {

enum : int { AF_TNP = 34, SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_RAW = 3, SOCK_SEQPACKET = 5 };
enum : int { EPERM = 1, EACCES = 13, EFAULT = 14, EINVAL = 22, EDESTADDRREQ = 39, EMSGSIZE = 40, EPROTONOSUPPORT = 43 };
enum : int { EAFNOSUPPORT = 47, EADDRNOTAVAIL = 49, ENOTCONN = 57, ECONNREFUSED = 61, EHOSTUNREACH = 65 };

struct sockaddr_tnp {
    uint8_t len, family;
    uint16_t port;  // network order
    uint32_t addr;
};
static_assert(sizeof(sockaddr_tnp) == 8);

uint16_t be16(uint16_t v) { return uint16_t(v << 8 | v >> 8); }
sockaddr_tnp tnp(uint32_t addr, uint16_t port) { return {8, AF_TNP, be16(port), addr}; }

bool fails(int r, int e) { return r == -1 && errno == e; }

// A datagram socket bound to port 0: the port it was given, 0 on failure.
uint16_t bound_port(int s) {
    sockaddr_tnp a = tnp(0, 0), got = {};
    int n = sizeof got;
    if (bind(s, &a, sizeof a) != 0 || getsockname(s, &got, &n) != 0 || n != 8) return 0;
    return be16(got.port);
}

void as_root() {
    int d1 = socket(AF_TNP, SOCK_DGRAM, 0), d2 = socket(AF_TNP, SOCK_DGRAM, 4);
    ut_check(d1 >= 0 && d2 >= 0, "datagram sockets of protocol 0 and 4");
    ut_check(fails(socket(AF_TNP, SOCK_DGRAM, 99), EPROTONOSUPPORT), "no datagram protocol 99");
    ut_check(bound_port(d1) == 1024, "the first ephemeral port is 1024");
    ut_check(bound_port(d2) == 1025, "then 1025");
    int r = socket(AF_TNP, SOCK_SEQPACKET, 0);
    sockaddr_tnp p1024 = tnp(0, 1024);
    ut_check(r >= 0 && bind(r, &p1024, sizeof p1024) == 0, "RDP ports do not collide with datagram ones");
    int raw = socket(AF_TNP, SOCK_RAW, 2);
    ut_check(raw >= 0, "a raw socket of control messages as root");
    sockaddr_tnp a = tnp(0, 0);
    ut_check(fails(bind(raw, &a, sizeof a), EINVAL), "a raw socket does not bind");
    ut_check(fails(socket(AF_TNP, SOCK_RAW, 77), EPROTONOSUPPORT), "a raw protocol that is no frame type");

    int d3 = socket(AF_TNP, SOCK_DGRAM, 0);
    sockaddr_tnp taken = tnp(0, 1024), foreign = tnp(0x0a000099, 0), short_a = tnp(0, 0), inet = tnp(0, 0);
    short_a.len = 4;
    inet.family = 2;
    ut_check(fails(bind(d3, &taken, sizeof taken), EADDRNOTAVAIL), "a port in use");
    ut_check(fails(bind(d3, &foreign, sizeof foreign), EADDRNOTAVAIL), "an address not ours");
    ut_check(fails(bind(d3, &short_a, 4), EINVAL), "a short address");
    ut_check(fails(bind(d3, &inet, sizeof inet), EAFNOSUPPORT), "another family");
    ut_check(fails(bind(d3, reinterpret_cast<void*>(0xc0100000), 8), EFAULT), "a kernel address");
    ut_check(fails(bind(d3, reinterpret_cast<void*>(0x1000), 8), EFAULT), "an unmapped address");

    char buf[64] = {};
    sockaddr_tnp peer = tnp(0x0a000099, 7);
    ut_check(fails(sendto(d3, buf, 8, 0, nullptr, 0), EDESTADDRREQ), "no peer, no address");
    ut_check(fails(sendto(d3, buf, 8, 0, &peer, sizeof peer), EHOSTUNREACH), "no neighbour");
    ut_check(fails(sendto(d3, buf, 0x7fffffff, 0, &peer, sizeof peer), EMSGSIZE), "a huge length");
    ut_check(fails(sendto(d3, buf, unsigned(-1), 0, &peer, sizeof peer), EINVAL), "a negative length");
    ut_check(fails(sendto(d3, reinterpret_cast<void*>(0x1000), 8, 0, &peer, sizeof peer), EFAULT),
             "an unmapped buffer");

    int c = socket(AF_TNP, SOCK_SEQPACKET, 0);
    ut_check(fails(sendto(c, buf, 8, 0, nullptr, 0), ENOTCONN), "RDP sends need a connection");
    sockaddr_tnp nobody = tnp(0, 9);
    ut_check(fails(connect(c, &nobody, sizeof nobody), EADDRNOTAVAIL), "RDP connects to no address 0");
    ut_check(fails(connect(c, &peer, sizeof peer), ECONNREFUSED), "a silent node refuses after its SYNs");
    int l = socket(AF_TNP, SOCK_STREAM, 0);
    ut_check(l >= 0 && listen(l, 5) == 0, "an RDP stream socket listens");
    int all[] = {d1, d2, r, raw, d3, c, l};
    for (int s : all) close(s);
}

void as_user() {
    ut_check(syscall(SYS_setuid, 1000) == 0, "drops to uid 1000");
    ut_check(fails(socket(AF_TNP, SOCK_RAW, 2), EPERM), "raw sockets need the superuser");
    ut_check(fails(socket(AF_TNP, SOCK_RAW, 0), EPERM), "the default raw entry too");
    ut_check(fails(socket(AF_TNP, SOCK_SEQPACKET, 0), EACCES), "RDP sockets need uid 0");
    ut_check(fails(socket(AF_TNP, SOCK_STREAM, 0), EACCES), "RDP streams too");
    int d = socket(AF_TNP, SOCK_DGRAM, 0);
    ut_check(d >= 0 && bound_port(d) != 0, "datagram sockets are anyone's");
    close(d);
}

}  // namespace

extern "C" int main() {
    as_root();
    as_user();
    ut_done();
}
