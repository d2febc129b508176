// IPv4 between two sockets of the machine over 127.0.0.1 (the scenario inet_loopback puts it
// on lo0 before init runs this): UDP datagrams, a refused connected UDP socket, a TCP
// connection carrying 100 KB each way between two processes, a SYN to a closed port, and
// the calls of a careless or hostile program, and the interface requests on those sockets;
// as root, then again as uid 1000.
#include "rk_io.h"
#include "utest.h"
#include "rk_inet.h"

extern "C" {
int getsockname(int s, void* name, int* namelen);
int getpeername(int s, void* name, int* namelen);
int sendto(int s, const void* buf, unsigned len, int flags, const void* to, unsigned tolen);
int recvfrom(int s, void* buf, unsigned len, int flags, void* from, int* fromlen);
int shutdown(int s, int how);
extern char _end[];
}

namespace {

enum : int { AF_INET = 2, SOCK_STREAM = 1, SOCK_DGRAM = 2 };
enum : int {
    EPERM_ = 1, EFAULT_ = 14, EINVAL_ = 22, EACCES_ = 13, EPIPE_ = 32, EWOULDBLOCK_ = 35, EAFNOSUPPORT_ = 47,
    EADDRINUSE_ = 48, ECONNREFUSED_ = 61, ENOTCONN_ = 57, EMSGSIZE_ = 40, ENAMETOOLONG_ = 63,
};
constexpr uint32_t LOOP = 0x7f000001;
constexpr int16_t POLLIN_ = 1;
constexpr int BULK = 100 * 1024;
void* const KERNEL_ADDR = reinterpret_cast<void*>(0xc0100000);


uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }
sockaddr_in sin(uint32_t addr, uint16_t port) { return {16, AF_INET, be16(port), be32(addr), {}}; }
bool fails(int r, int error) { return r == -1 && errno == error; }

sockaddr_in name_of(int s) {
    sockaddr_in a{};
    int n = sizeof a;
    if (getsockname(s, &a, &n) != 0) a = {};
    return a;
}

uint8_t pattern(int i, int seed) { return static_cast<uint8_t>(i * 7 + seed + (i >> 9)); }

// The first buffer past the program's data: the page that follows it is unmapped.
char* data_edge() { return reinterpret_cast<char*>((reinterpret_cast<uint32_t>(_end) + 4095) & ~4095u); }

void udp(uint16_t base) {
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in an = sin(LOOP, base), bn = sin(LOOP, uint16_t(base + 1));
    ut_check(bind(a, &an, 16) == 0 && bind(b, &bn, 16) == 0, "two UDP sockets bound to 127.0.0.1");
    static char out[8192], in[8192];
    for (int i = 0; i < int(sizeof out); i++) out[i] = char(pattern(i, 3));
    ut_check(sendto(a, out, sizeof out, 0, &bn, 16) == int(sizeof out), "an 8 KB datagram sent");
    sockaddr_in from{};
    int fl = sizeof from;
    int n = recvfrom(b, in, sizeof in, 0, &from, &fl);
    bool same = n == int(sizeof out);
    for (int i = 0; same && i < n; i++) same = in[i] == out[i];
    ut_check(same, "received whole and intact");
    ut_check(fl == 16 && from.addr == be32(LOOP) && from.port == be16(base), "from the sender's address and port");
    ut_check(sendto(b, "pong", 4, 0, &an, 16) == 4 && recvfrom(a, in, sizeof in, 0, nullptr, nullptr) == 4 &&
                 in[0] == 'p' && in[3] == 'g',
             "and the answer back");
    ut_check(sendto(a, "", 0, 0, &bn, 16) == 0 && recvfrom(b, in, sizeof in, 0, nullptr, nullptr) == 0,
             "an empty datagram");

    // Hostile buffers: nothing is sent, nothing is lost, and the socket goes on working.
    int one = 1;
    ut_check(ioctl(b, FIONBIO_, &one) == 0, "non-blocking");
    struct {
        const char* what;
        const void* data;
        unsigned len;
        const void* to;
        int err, alt;
    } const sends[] = {
        {"data at a kernel address: EFAULT", KERNEL_ADDR, 16, &bn, EFAULT_, EFAULT_},
        {"data straddling an unmapped page: EFAULT", data_edge() - 8, 16, &bn, EFAULT_, EFAULT_},
        {"an address at a kernel address: EFAULT", out, 16, KERNEL_ADDR, EFAULT_, EFAULT_},
        {"a negative length is refused", out, 0x80000000u, &bn, EINVAL_, EMSGSIZE_},
    };
    for (const auto& c : sends) {
        int r = sendto(a, c.data, c.len, 0, c.to, 16);
        ut_check(fails(r, c.err) || fails(r, c.alt), c.what);
    }
    // Delivery goes through the network daemon: poll before reading the non-blocking socket.
    k_pollfd pb = {b, POLLIN_, 0};
    ut_check(sendto(a, "good", 4, 0, &bn, 16) == 4 && poll(&pb, 1, 5000) == 1 &&
                 recvfrom(b, in, sizeof in, 0, nullptr, nullptr) == 4 && in[0] == 'g',
             "a datagram after them arrives first: the refused sends sent nothing");
    ut_check(sendto(a, out, 4, 0, &bn, 16) == 4 && poll(&pb, 1, 5000) == 1, "another one waits");
    ut_check(sendto(a, "last", 4, 0, &bn, 16) == 4, "and one behind it");
    ut_check(fails(recvfrom(b, KERNEL_ADDR, 16, 0, nullptr, nullptr), EFAULT_), "read into a kernel address: EFAULT");
    in[0] = 0;
    ut_check(poll(&pb, 1, 5000) == 1 && recvfrom(b, in, sizeof in, 0, nullptr, nullptr) == 4 && in[0] == 'l',
             "the faulted datagram is gone whole: the next read is the one behind it, not an empty record");
    int r = recvfrom(b, in, sizeof in, 0, nullptr, nullptr);
    ut_check(fails(r, EWOULDBLOCK_), "drained");
    ut_check(sendto(a, "next", 4, 0, &bn, 16) == 4 && poll(&pb, 1, 5000) == 1 &&
                 recvfrom(b, in, sizeof in, 0, nullptr, nullptr) == 4 && in[0] == 'n',
             "and the next datagram arrives whole");

    // A connected socket learns of the closed port from the ICMP port unreachable.
    int c = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in closed = sin(LOOP, uint16_t(base + 2));
    ut_check(connect(c, &closed, 16) == 0, "UDP connected to a closed port");
    sockaddr_in cn = name_of(c);
    ut_check(cn.addr == be32(LOOP) && be16(cn.port) >= 1024, "the source is 127.0.0.1, an ephemeral port");
    ut_check(write(c, "x", 1) == 1, "a datagram to it");
    // The port unreachable comes back through the network daemon: wait for it.
    k_pollfd pf = {c, POLLIN_, 0};
    ut_check(poll(&pf, 1, 5000) == 1, "the socket wakes up");
    r = recvfrom(c, in, sizeof in, 0, nullptr, nullptr);
    ut_check(fails(r, ECONNREFUSED_), "ECONNREFUSED");
    ut_check(ioctl(c, FIONBIO_, &one) == 0 && fails(recvfrom(c, in, sizeof in, 0, nullptr, nullptr), EWOULDBLOCK_),
             "reported once");
    close(c);
    close(a);
    close(b);
}

// Writes all of buf; false on error.
bool send_all(int s, const uint8_t* buf, int len) {
    for (int off = 0; off < len;) {
        int n = write(s, buf + off, size_t(len - off > 7000 ? 7000 : len - off));
        if (n <= 0) return false;
        off += n;
    }
    return true;
}

// Reads until end of file; the byte count, -1 on error or a wrong byte.
int recv_check(int s, int seed) {
    static uint8_t buf[4096];
    int total = 0;
    for (;;) {
        int n = read(s, buf, sizeof buf);
        if (n < 0) return -1;
        if (n == 0) return total;
        for (int i = 0; i < n; i++)
            if (buf[i] != pattern(total + i, seed)) return -1;
        total += n;
    }
}

uint8_t bulk[BULK];
void fill(int seed) {
    for (int i = 0; i < BULK; i++) bulk[i] = pattern(i, seed);
}

void tcp(uint16_t base) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in ln = sin(LOOP, base);
    ut_check(bind(l, &ln, 16) == 0 && listen(l, 5) == 0, "a TCP listener on 127.0.0.1");
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    ut_check(fails(bind(busy, &ln, 16), EADDRINUSE_), "its port is taken");
    close(busy);
    int pid = fork();
    if (pid == 0) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        fill(11);
        bool ok = connect(s, &ln, 16) == 0 && send_all(s, bulk, BULK) && shutdown(s, 1) == 0 &&
                  recv_check(s, 29) == BULK;
        close(s);
        _exit(ok ? 0 : 1);
    }
    sockaddr_in peer{};
    int pl = sizeof peer;
    int s = accept(l, &peer, &pl);
    ut_check(s >= 0 && pl == 16 && peer.addr == be32(LOOP), "accepted a connection from 127.0.0.1");
    sockaddr_in me = name_of(s);
    ut_check(me.addr == be32(LOOP) && me.port == be16(base), "on the listener's address");
    ut_check(fails(read(s, KERNEL_ADDR, 16), EFAULT_), "a read into a kernel address: EFAULT");
    ut_check(fails(read(s, data_edge() - 8, 16), EFAULT_), "a read straddling an unmapped page: EFAULT");
    ut_check(recv_check(s, 11) == BULK, "100 KB in, intact, then the peer's end of file");
    fill(29);
    ut_check(send_all(s, bulk, BULK), "100 KB out");
    ut_check(close(s) == 0, "closed");
    int status = -1;
    ut_check(wait4(pid, &status, 0, nullptr) == pid && status == 0, "the peer got its 100 KB and closed");

    // Hostile calls.
    int c = socket(AF_INET, SOCK_STREAM, 0);
    int r;
    ut_check(fails(connect(c, &ln, 0x7fffffff), ENAMETOOLONG_), "a huge name length: ENAMETOOLONG");
    ut_check(fails(connect(c, KERNEL_ADDR, 16), EFAULT_), "a name at a kernel address: EFAULT");
    sockaddr_in other = ln;
    other.family = 99;
    ut_check(fails(connect(c, &other, 16), EAFNOSUPPORT_), "another family: EAFNOSUPPORT");
    r = write(c, "x", 1);
    ut_check(fails(r, ENOTCONN_) || fails(r, EPIPE_), "no data before a connection");
    close(c);
    close(l);

    // Nobody listens any more: the SYN gets a reset.
    c = socket(AF_INET, SOCK_STREAM, 0);
    ut_check(fails(connect(c, &ln, 16), ECONNREFUSED_), "a closed port: ECONNREFUSED");
    close(c);
}

// The interface requests on internet sockets: lo0's address to anybody, its flags, and
// every set request refused to uid 1000 with the address unchanged.
struct ifreq {
    char name[16];
    sockaddr_in addr;
};
static_assert(sizeof(ifreq) == 32);
constexpr unsigned long SIOCGIFADDR_ = 0xc0206921, OSIOCGIFADDR_ = 0xc020690d, SIOCGIFFLAGS_ = 0xc0206911;
constexpr unsigned long SIOCSIFADDR_ = 0x8020690c, SIOCSIFFLAGS_ = 0x80206910, SIOCSIFMTU_ = 0x80206934;
constexpr unsigned long SIOCDIFADDR_ = 0x80206919, SIOCGIFCONF_ = 0xc0086924;
constexpr uint16_t IFF_LOOPBACK_ = 0x8, IFF_RUNNING_ = 0x40;
enum : int { ENXIO_ = 6, EOPNOTSUPP_ = 45 };

uint32_t lo0_address(int s, unsigned long cmd = SIOCGIFADDR_) {
    ifreq r{};
    memcpy(r.name, "lo0", 4);
    if (ioctl(s, cmd, &r) != 0) return 0;
    return cmd == SIOCGIFADDR_ && (r.addr.len != 16 || r.addr.family != AF_INET) ? 1 : be32(r.addr.addr);
}

void interface_requests(bool root) {
    static const int types[] = {SOCK_DGRAM, SOCK_STREAM};
    for (int type : types) {
        int s = socket(AF_INET, type, 0);
        ut_check(lo0_address(s) == LOOP, type == SOCK_DGRAM ? "SIOCGIFADDR of lo0 on a UDP socket: 127.0.0.1"
                                                            : "SIOCGIFADDR of lo0 on a TCP socket: 127.0.0.1");
        ifreq r{};
        memcpy(r.name, "lo0.0", 6);
        ut_check(ioctl(s, OSIOCGIFADDR_, &r) == 0 && r.addr.len == AF_INET && r.addr.family == 0 &&
                     be32(r.addr.addr) == LOOP,
                 "the old form: the family where the length was");
        memcpy(r.name, "lo0", 4);
        ut_check(ioctl(s, SIOCGIFFLAGS_, &r) == 0 &&
                     (*reinterpret_cast<uint16_t*>(&r.addr) & (IFF_LOOPBACK_ | IFF_RUNNING_)) ==
                         (IFF_LOOPBACK_ | IFF_RUNNING_),
                 "lo0's flags: loopback, running");
        memcpy(r.name, "nosuch0", 8);
        ut_check(fails(ioctl(s, SIOCGIFADDR_, &r), ENXIO_), "an unknown interface: ENXIO");
        memset(r.name, 'l', sizeof r.name);
        ut_check(fails(ioctl(s, SIOCGIFADDR_, &r), ENXIO_), "a name without its NUL: ENXIO");
        memcpy(r.name, "lo0.9", 6);
        ut_check(fails(ioctl(s, SIOCGIFADDR_, &r), ENXIO_), "an absent unit: ENXIO");
        struct Set {
            unsigned long cmd;
            const char* root_what;
            const char* user_what;
        } const sets[] = {
            {SIOCSIFADDR_, "address set from root: EOPNOTSUPP", "address set from uid 1000: EPERM"},
            {SIOCSIFFLAGS_, "flags set from root: EOPNOTSUPP", "flags set from uid 1000: EPERM"},
            {SIOCSIFMTU_, "MTU set from root: EOPNOTSUPP", "MTU set from uid 1000: EPERM"},
            {SIOCDIFADDR_, "address delete from root: EOPNOTSUPP", "address delete from uid 1000: EPERM"},
        };
        for (const Set& c : sets) {
            ifreq w{};
            memcpy(w.name, "lo0", 4);
            w.addr = sin(0x0a000001, 0);
            int rv = ioctl(s, c.cmd, &w);
            ut_check(root ? fails(rv, EOPNOTSUPP_) : fails(rv, EPERM_), root ? c.root_what : c.user_what);
        }
        ut_check(lo0_address(s) == LOOP, "lo0's address unchanged");
        ut_check(fails(ioctl(s, SIOCGIFADDR_, KERNEL_ADDR), EFAULT_), "the request at a kernel address: EFAULT");
        ut_check(fails(ioctl(s, SIOCGIFADDR_, data_edge() - 16), EFAULT_),
                 "the request straddling an unmapped page: EFAULT");
        ut_check(fails(ioctl(s, SIOCSIFADDR_, nullptr), EFAULT_), "a null request: EFAULT");
        struct {
            int32_t len;
            void* buf;
        } conf = {256, KERNEL_ADDR};
        ut_check(fails(ioctl(s, SIOCGIFCONF_, &conf), EFAULT_), "the list into a kernel address: EFAULT");
        static char list[32 * 16];
        conf = {-32, list};
        ut_check(ioctl(s, SIOCGIFCONF_, &conf) == 0 && conf.len == 0, "the list into a negative room: nothing");
        conf = {sizeof list, list};
        bool lo0 = false;
        if (ioctl(s, SIOCGIFCONF_, &conf) == 0)
            for (int off = 0; off + 32 <= conf.len; off += 32) lo0 |= strcmp(list + off, "lo0") == 0;
        ut_check(lo0, "the list names lo0");
        close(s);
    }
}

void run(bool root, uint16_t base) {
    interface_requests(root);
    udp(base);
    tcp(uint16_t(base + 10));
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in priv = sin(LOOP, 179);
    ut_check(root ? bind(s, &priv, 16) == 0 : fails(bind(s, &priv, 16), EACCES_),
             root ? "root binds a privileged port" : "uid 1000 cannot bind a privileged port");
    close(s);
}

// Reads net.inet.tcp.msl (milliseconds) into *old and, with want >= 0, writes want.
int tcp_msl(int want, int* old) {
    int mib[12] = {0, 3}, oid[12];
    size_t oidlen = sizeof oid;
    const char* name = "net.inet.tcp.msl";
    if (__sysctl(mib, 2, oid, &oidlen, name, strlen(name)) != 0) return -1;
    size_t len = sizeof *old;
    return __sysctl(oid, unsigned(oidlen / sizeof(int)), old, &len, want >= 0 ? &want : nullptr,
                    want >= 0 ? sizeof want : 0);
}

}  // namespace

extern "C" int main() {
    // The connections that close first wait out 2 MSL holding their last state; a short MSL
    // lets them go before the program ends, so that init's census sees them freed.
    int msl = 0, was = 0;
    ut_check(tcp_msl(200, &msl) == 0 && msl > 0, "MSL shortened for the run");
    run(true, 6000);
    int pid = fork();
    if (pid == 0) {
        ut_check(syscall(SYS_setuid, 1000) == 0, "drops to uid 1000");
        int old = 0;
        ut_check(tcp_msl(30000, &old) == -1 && errno == EPERM_, "uid 1000 cannot change the MSL");
        run(false, 7000);
        ut_done();
    }
    int status = -1;
    ut_check(wait4(pid, &status, 0, nullptr) == pid && status == 0, "uid 1000's run passed");
    const int32_t ts[2] = {1, 0};
    (void)syscall(SYS_nanosleep, ts, nullptr);
    ut_check(tcp_msl(msl, &was) == 0 && was == 200, "and restored");
    ut_done();
}
