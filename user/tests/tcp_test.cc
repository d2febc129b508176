// TCP sockets from a program on a fresh boot: the TCP-level options, the per-peer signature
// keys only the superuser may set, and the requests of a careless or hostile caller, as root
// and as uid 1000.
#include "utest.h"
#include "rk_inet.h"

extern "C" {
int setsockopt(int s, int level, int name, const void* val, int size);
int getsockopt(int s, int level, int name, void* val, int* size);
int close(int fd);
extern char _end[];
}

namespace {

enum : int { AF_INET = 2, SOCK_STREAM = 1, IPPROTO_TCP = 6 };
enum : int { TCP_NODELAY = 1, TCP_MAXSEG = 2, TCP_NOPUSH = 4, TCP_NOOPT = 8, TCP_PMTUD = 16,
             TCP_RCVIF = 32, TCP_BINDRCVIF = 64, TCP_MD5SIG = 14 };
enum : int { EPERM = 1, EACCES = 13, EFAULT = 14, EINVAL = 22, ENOPROTOOPT = 42, EAFNOSUPPORT = 47 };


struct tcp_md5sig {
    sockaddr_in addr;
    uint16_t keylen, pad;
    uint8_t key[80];
};
static_assert(sizeof(tcp_md5sig) == 100);

uint32_t be32(uint32_t v) { return uint32_t(be16(uint16_t(v))) << 16 | be16(uint16_t(v >> 16)); }
sockaddr_in sin(uint32_t addr, uint16_t port) { return {16, AF_INET, be16(port), be32(addr), {}}; }

bool fails(int r, int e) { return r == -1 && errno == e; }

int geti(int s, int name) {
    int v = -1, n = sizeof v;
    return getsockopt(s, IPPROTO_TCP, name, &v, &n) == 0 && n == 4 ? v : -1;
}

tcp_md5sig key_for(uint32_t peer, int len) {
    tcp_md5sig k = {};
    k.addr = sin(peer, 0);
    k.keylen = uint16_t(len);
    for (int i = 0; i < 80; i++) k.key[i] = uint8_t('a' + i % 26);
    return k;
}

void options(int s) {
    int one = 1, zero = 0, neg = -1, mss = 1000;
    ut_check(setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, 4) == 0 && geti(s, TCP_NODELAY) == 4, "TCP_NODELAY");
    ut_check(setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &zero, 4) == 0 && geti(s, TCP_NODELAY) == 0, "cleared");
    ut_check(setsockopt(s, IPPROTO_TCP, TCP_PMTUD, &zero, 4) == 0 && geti(s, TCP_PMTUD) == 0, "TCP_PMTUD off");
    ut_check(setsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &mss, 4) == 0 && geti(s, TCP_MAXSEG) == 1000, "TCP_MAXSEG");
    ut_check(fails(setsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &neg, 4), EINVAL), "a negative MSS");
    ut_check(fails(setsockopt(s, IPPROTO_TCP, TCP_BINDRCVIF, &neg, 4), EINVAL), "a negative binding");
    ut_check(fails(setsockopt(s, IPPROTO_TCP, TCP_RCVIF, &one, 4), ENOPROTOOPT), "TCP_RCVIF is read only");
    ut_check(geti(s, TCP_RCVIF) == 0, "no arrival interface yet");
    ut_check(fails(setsockopt(s, IPPROTO_TCP, 99, &one, 4), ENOPROTOOPT), "an unknown option");
    ut_check(fails(setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, 2), EINVAL), "a short value");
    ut_check(fails(setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<void*>(0xc0100000), 4), EFAULT),
             "a kernel address");
    ut_check(fails(setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<void*>(0x1000), 4), EFAULT),
             "an unmapped address");
    int n = 4;
    ut_check(fails(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<void*>(0xc0100000), &n), EFAULT),
             "a kernel address to read into");
    tcp_md5sig k;
    n = sizeof k;
    ut_check(fails(getsockopt(s, IPPROTO_TCP, TCP_MD5SIG, &k, &n), ENOPROTOOPT), "keys are never read back");
}

void as_root() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ut_check(s >= 0, "a TCP socket");
    options(s);
    tcp_md5sig k = key_for(0x0a000002, 16);
    ut_check(setsockopt(s, IPPROTO_TCP, TCP_MD5SIG, &k, sizeof k) == 0, "a key for 10.0.0.2");
    ut_check(setsockopt(s, IPPROTO_TCP, TCP_MD5SIG, &k, sizeof k) == 0, "replaced");
    tcp_md5sig big = key_for(0x0a000003, 81);
    ut_check(fails(setsockopt(s, IPPROTO_TCP, TCP_MD5SIG, &big, sizeof big), EINVAL), "a key over 80 bytes");
    ut_check(fails(setsockopt(s, IPPROTO_TCP, TCP_MD5SIG, &k, sizeof k - 1), EINVAL), "a short record");
    tcp_md5sig other = k;
    other.addr.family = 99;
    ut_check(fails(setsockopt(s, IPPROTO_TCP, TCP_MD5SIG, &other, sizeof other), EAFNOSUPPORT), "another family");
    // A record running off the end of the program's data: the page after it is unmapped.
    auto data_end = (reinterpret_cast<uint32_t>(_end) + 4095) & ~4095u;
    ut_check(fails(setsockopt(s, IPPROTO_TCP, TCP_MD5SIG, reinterpret_cast<void*>(data_end - 50), sizeof k), EFAULT),
             "a record straddling the end of the data");
    tcp_md5sig del = key_for(0x0a000002, 0);
    ut_check(setsockopt(s, IPPROTO_TCP, TCP_MD5SIG, &del, sizeof del) == 0, "deleted");
    ut_check(setsockopt(s, IPPROTO_TCP, TCP_MD5SIG, &k, sizeof k) == 0, "set again: freed at close");
    sockaddr_in group = sin(0xe0000005, 179);
    ut_check(fails(connect(s, &group, sizeof group), EAFNOSUPPORT), "no connection to a group");
    ut_check(fails(bind(s, &group, sizeof group), EAFNOSUPPORT), "no binding to a group");
    ut_check(listen(s, 5) == 0, "listens on an ephemeral port");
    close(s);
}

void as_user() {
    ut_check(syscall(SYS_setuid, 1000) == 0, "drops to uid 1000");
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ut_check(s >= 0, "TCP sockets are anyone's");
    options(s);
    tcp_md5sig k = key_for(0x0a000002, 16);
    ut_check(fails(setsockopt(s, IPPROTO_TCP, TCP_MD5SIG, &k, sizeof k), EPERM), "keys need the superuser");
    sockaddr_in priv = sin(0, 179);
    ut_check(fails(bind(s, &priv, sizeof priv), EACCES), "no privileged port");
    sockaddr_in nowhere = sin(0x0a000002, 179);
    ut_check(connect(s, &nowhere, sizeof nowhere) == -1, "no route, no connection");
    close(s);
}

}  // namespace

extern "C" int main() {
    as_root();
    as_user();
    ut_done();
}
