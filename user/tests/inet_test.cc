// Internet sockets from user space, first as root and then as uid 1000: UDP socket, bind,
// names, sends and connects without a route, send control messages, raw sockets and
// privileged ports, and the IP options with hostile lengths and pointers.
#include "rk_io.h"
#include "utest.h"
#include "rk_inet.h"

extern "C" {
int getsockname(int s, void* name, int* namelen);
int sendto(int s, const void* buf, unsigned len, int flags, const void* to, unsigned tolen);
int recvfrom(int s, void* buf, unsigned len, int flags, void* from, int* fromlen);
int sendmsg(int s, const void* msg, int flags);
int setsockopt(int s, int level, int name, const void* val, unsigned len);
int getsockopt(int s, int level, int name, void* val, int* len);
extern char _end[];
}

namespace {

enum : int { AF_INET = 2, SOCK_DGRAM = 2, SOCK_RAW = 3, IPPROTO_IP = 0, IPPROTO_UDP = 17 };
enum : int {
    EPERM_ = 1, EDESTADDRREQ_ = 39, EFAULT_ = 14, EINVAL_ = 22, EACCES_ = 13, EMSGSIZE_ = 40, ENOPROTOOPT_ = 42,
    EAFNOSUPPORT_ = 47, EADDRNOTAVAIL_ = 49, EHOSTUNREACH_ = 65, EADDRINUSE_ = 48,
};
enum : int {
    IP_OPTIONS = 1, IP_HDRINCL = 2, IP_TTL = 4, IP_RETOPTS = 8, IP_ADD_MEMBERSHIP = 12,
    IP_ADD_MEMBERSHIP_IFL = 23, IP_RECV_ALL = 27, IP_BOUND_IFL = 29, IP_RTBL_INDEX = 66, IP_ANY_RTBL = 67,
};
constexpr int USER = 1000;
void* const KERNEL_ADDR = reinterpret_cast<void*>(0xc0100000);

struct msghdr {
    void* name;
    unsigned namelen;
    k_iovec* iov;
    unsigned iovlen;
    void* control;
    unsigned controllen;
    int flags;
};

uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }
sockaddr_in sin(uint32_t addr, uint16_t port) { return {16, AF_INET, be16(port), be32(addr), {}}; }
bool fails(int r, int error) { return r == -1 && errno == error; }
int udp() { return socket(AF_INET, SOCK_DGRAM, 0); }

int port_of(int s) {
    sockaddr_in a{};
    int n = sizeof a;
    return getsockname(s, &a, &n) == 0 && n == 16 ? be16(a.port) : -1;
}

void udp_basics(bool root) {
    int s = udp();
    ut_check(s >= 0, "a UDP socket");
    sockaddr_in any = sin(0, 0);
    ut_check(bind(s, &any, 16) == 0, "bound to an ephemeral port");
    int p = port_of(s);
    ut_check(p >= 1024 && p <= 5000, "the port comes from the default range");
    ut_check(fails(bind(s, &any, 16), EINVAL_), "a second bind: EINVAL");
    int t = udp();
    sockaddr_in same = sin(0, static_cast<uint16_t>(p));
    ut_check(fails(bind(t, &same, 16), EADDRINUSE_), "the same port again: EADDRINUSE");
    sockaddr_in priv = sin(0, 80);
    int u = udp();
    ut_check(root ? bind(u, &priv, 16) == 0 : fails(bind(u, &priv, 16), EACCES_),
             root ? "root binds port 80" : "uid 1000 cannot bind port 80");
    sockaddr_in foreign = sin(0x0a090909, 7);
    ut_check(fails(bind(t, &foreign, 16), EADDRNOTAVAIL_), "an address that is not the router's: EADDRNOTAVAIL");
    sockaddr_in fam = any;
    fam.family = 99;
    ut_check(fails(bind(t, &fam, 16), EAFNOSUPPORT_), "another family: EAFNOSUPPORT");
    ut_check(fails(bind(t, KERNEL_ADDR, 16), EFAULT_), "a kernel address as the name: EFAULT");

    char buf[8] = "ping";
    sockaddr_in dst = sin(0x7f000001, 9);
    int r = sendto(s, buf, 4, 0, &dst, 16);
    ut_check(r == 4 || fails(r, EHOSTUNREACH_), "a send to the loopback goes, or finds no route");
    ut_check(fails(sendto(s, buf, 4, 0, nullptr, 0), EDESTADDRREQ_), "a send without address on an unconnected socket");
    sockaddr_in zero = sin(0x7f000001, 0);
    ut_check(fails(sendto(s, buf, 4, 0, &zero, 16), EADDRNOTAVAIL_), "port 0: EADDRNOTAVAIL");
    ut_check(fails(sendto(s, buf, 70000, 0, &dst, 16), EMSGSIZE_), "more than the send buffer: EMSGSIZE");
    ut_check(fails(sendto(s, KERNEL_ADDR, 4, 0, &dst, 16), EFAULT_), "data at a kernel address: EFAULT");
    r = connect(u, &dst, 16);
    ut_check(r == 0 || fails(r, EADDRNOTAVAIL_), "a connect finds a source, or none without addresses");
    close(s);
    close(t);
    close(u);
}

void control_messages(bool root) {
    int s = udp();
    char data[4] = "abc";
    k_iovec iov = {data, 3};
    sockaddr_in dst = sin(0x7f000001, 9);
    struct {
        uint32_t len;
        int32_t level, type;
        int32_t value;
    } table = {16, IPPROTO_IP, IP_RTBL_INDEX, 0};
    msghdr m = {&dst, 16, &iov, 1, &table, sizeof table, 0};
    table.value = 5;
    int r = sendmsg(s, &m, 0);
    ut_check(root ? (r == 3 || fails(r, EHOSTUNREACH_)) : fails(r, EPERM_),
             root ? "root names a route table in a send" : "uid 1000 cannot name another table in a send");
    table.value = -1;
    ut_check(fails(sendmsg(s, &m, 0), EINVAL_), "a negative table: EINVAL");
    table.len = 200;
    r = sendmsg(s, &m, 0);
    ut_check(fails(r, EMSGSIZE_) || fails(r, EINVAL_), "a message longer than the control data");
    table.len = 4;
    ut_check(sendmsg(s, &m, 0) == -1, "a message shorter than its header");
    m.control = KERNEL_ADDR;
    ut_check(fails(sendmsg(s, &m, 0), EFAULT_), "control data at a kernel address: EFAULT");
    close(s);
}

void options(bool root) {
    int s = udp();
    uint8_t opts[64];
    for (auto& b : opts) b = 1;  // no-ops
    ut_check(setsockopt(s, IPPROTO_IP, IP_OPTIONS, opts, 40) == 0, "40 bytes of options are stored");
    ut_check(fails(setsockopt(s, IPPROTO_IP, IP_OPTIONS, opts, 44), EMSGSIZE_), "44 bytes: EMSGSIZE");
    ut_check(fails(setsockopt(s, IPPROTO_IP, IP_OPTIONS, opts, 6), EINVAL_), "6 bytes: EINVAL");
    ut_check(fails(setsockopt(s, IPPROTO_IP, IP_OPTIONS, opts, 0x7fffffff), EMSGSIZE_), "a huge length");
    ut_check(fails(setsockopt(s, IPPROTO_IP, IP_OPTIONS, KERNEL_ADDR, 8), EFAULT_), "options at a kernel address");
    ut_check(fails(setsockopt(s, IPPROTO_IP, IP_RETOPTS, opts, 0xffffffffu), EINVAL_), "a record of length -1");
    // The end of the data segment: the next page is not mapped.
    auto* edge = reinterpret_cast<uint8_t*>(((reinterpret_cast<uint32_t>(_end) + 4095) & ~4095u) - 20);
    ut_check(fails(setsockopt(s, IPPROTO_IP, IP_OPTIONS, edge, 40), EFAULT_), "options straddling an unmapped page");
    ut_check(fails(setsockopt(s, IPPROTO_IP, IP_RETOPTS, edge, 44), EFAULT_), "a record straddling an unmapped page");
    int glen = 40;
    ut_check(fails(getsockopt(s, IPPROTO_IP, IP_OPTIONS, edge, &glen), EFAULT_), "a get straddling an unmapped page");
    int v = 0;
    ut_check(fails(setsockopt(s, IPPROTO_IP, IP_TTL, &v, 4), EINVAL_), "TTL 0: EINVAL");
    ut_check(fails(setsockopt(s, IPPROTO_IP, IP_TTL, &v, 2), EINVAL_), "a 2-byte integer: EINVAL");
    ut_check(fails(setsockopt(s, IPPROTO_IP, IP_TTL, KERNEL_ADDR, 4), EFAULT_), "an integer at a kernel address");
    ut_check(fails(setsockopt(s, IPPROTO_IP, 250, &v, 4), ENOPROTOOPT_), "an unknown option");
    int len = 64;
    ut_check(getsockopt(s, IPPROTO_IP, IP_OPTIONS, opts, &len) == 0 && len == 40, "the 40 bytes read back");
    len = 4;
    ut_check(fails(getsockopt(s, IPPROTO_IP, IP_TTL, KERNEL_ADDR, &len), EFAULT_), "a get into a kernel address");
    ut_check(fails(getsockopt(s, IPPROTO_IP, IP_TTL, &v, reinterpret_cast<int*>(KERNEL_ADDR)), EFAULT_),
             "a get with its length at a kernel address");
    v = 5;
    int r = setsockopt(s, IPPROTO_IP, IP_RTBL_INDEX, &v, 4);
    ut_check(root ? r == 0 : fails(r, EPERM_), root ? "root sets a route table" : "uid 1000 cannot set a route table");
    v = 3;
    r = setsockopt(s, IPPROTO_IP, IP_BOUND_IFL, &v, 4);
    ut_check(root ? r == 0 : fails(r, EPERM_), root ? "root binds a unit" : "uid 1000 cannot bind a unit");
    v = 1;
    r = setsockopt(s, IPPROTO_IP, IP_ANY_RTBL, &v, 4);
    ut_check(root ? r == 0 : fails(r, EPERM_), root ? "root hears any table" : "uid 1000 cannot hear every table");
    uint32_t group[2] = {be32(0xe0000105), 999};
    ut_check(fails(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP_IFL, group, 8), EADDRNOTAVAIL_), "a join on no unit");
    ut_check(fails(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP_IFL, group, 4), EINVAL_), "a short join");
    ut_check(fails(setsockopt(s, IPPROTO_UDP, 7, &v, 4), ENOPROTOOPT_), "an unknown UDP option");
    close(s);
}

void raw_sockets(bool root) {
    int s = socket(AF_INET, SOCK_RAW, 89);
    if (!root) {
        ut_check(fails(s, EPERM_), "uid 1000 cannot open a raw socket");
        return;
    }
    ut_check(s >= 0, "root opens a raw socket of protocol 89");
    int v = 1, got = 0, len = 4;
    ut_check(setsockopt(s, IPPROTO_IP, IP_RECV_ALL, &v, 4) == 0 && setsockopt(s, IPPROTO_IP, IP_RECV_ALL, &v, 4) == 0,
             "receive-all twice");
    ut_check(setsockopt(s, IPPROTO_IP, IP_HDRINCL, &v, 4) == 0 && getsockopt(s, IPPROTO_IP, IP_HDRINCL, &got, &len) == 0 &&
                 got == 1,
             "header included on");
    ut_check(fails(setsockopt(s, 99, IP_HDRINCL, &v, 4), EINVAL_), "another level: EINVAL");
    char pkt[20] = {};
    sockaddr_in dst = sin(0x7f000001, 0);
    ut_check(fails(sendto(s, pkt, 20, 0, &dst, 16), EINVAL_), "a header with total length 0: EINVAL");
    ut_check(fails(sendto(s, pkt, 4, 0, nullptr, 0), EDESTADDRREQ_), "no destination: EDESTADDRREQ");
    close(s);
}

}  // namespace

extern "C" int main() {
    udp_basics(true);
    control_messages(true);
    options(true);
    raw_sockets(true);
    ut_check(syscall(SYS_setuid, USER) == 0, "the rest runs as uid 1000");
    udp_basics(false);
    control_messages(false);
    options(false);
    raw_sockets(false);
    ut_done();
}
