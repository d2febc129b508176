// Internet sockets against a peer on fxp0 (192.0.2.2/24 here): the peer drives this program
// with one-line commands in UDP datagrams to port 7100 and gets "ok ..." or "fail ..." back.
// TCP echo servers and clients (optionally with signature keys), UDP both ways, raw IP
// receives and a header-included send, group joins, the TCP black hole, and a connection whose
// data waits unread (the ACKs it gets).
#include "rk_io.h"
#include "utest.h"
#include "rk_inet.h"

extern "C" {
int sendto(int s, const void* buf, unsigned len, int flags, const void* to, unsigned tolen);
int recvfrom(int s, void* buf, unsigned len, int flags, void* from, int* fromlen);
int setsockopt(int s, int level, int name, const void* val, unsigned len);
int shutdown(int s, int how);
}

namespace {

enum : int { AF_INET = 2, SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_RAW = 3 };
enum : int { IPPROTO_IP = 0, IPPROTO_TCP = 6, IPPROTO_UDP = 17, OSPF = 89 };
enum : int { IP_HDRINCL = 2, IP_ADD_MEMBERSHIP = 12, IP_DROP_MEMBERSHIP = 13, TCP_MD5SIG = 14 };
enum : int { SOL_SOCKET = 0xffff, SO_REUSEADDR = 0x4 };
constexpr uint32_t OURS = 0xc0000202;
constexpr uint16_t COMMAND_PORT = 7100;

struct tcp_md5sig {
    sockaddr_in addr;
    uint16_t keylen, pad;
    uint8_t key[80];
};
static_assert(sizeof(tcp_md5sig) == 100);

uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }
sockaddr_in sin(uint32_t addr, uint16_t port) { return {16, AF_INET, be16(port), be32(addr), {}}; }

const char KEY[] = "interop-key-42";

void say(const char* a, const char* b = "", const char* c = "") {
    char line[200];
    size_t n = 0;
    const char* parts[3] = {a, b, c};
    for (const char* s : parts)
        for (; *s != 0 && n < sizeof line - 2; s++) line[n++] = *s;
    line[n++] = '\n';
    line[n] = 0;
    ut_print(line);
}

// Words of a command line.
int split(char* s, char** w, int max) {
    int n = 0;
    while (*s != 0 && n < max) {
        while (*s == ' ' || *s == '\n') *s++ = 0;
        if (*s == 0) break;
        w[n++] = s;
        while (*s != 0 && *s != ' ' && *s != '\n') s++;
    }
    return n;
}

unsigned num(const char* s) {
    unsigned v = 0;
    for (; *s >= '0' && *s <= '9'; s++) v = v * 10 + unsigned(*s - '0');
    return v;
}

uint32_t addr_of(const char* s) {
    uint32_t a = 0;
    for (int i = 0; i < 4; i++) {
        a = a << 8 | num(s);
        while (*s >= '0' && *s <= '9') s++;
        if (*s == '.') s++;
    }
    return a;
}

bool set_key(int s, uint32_t peer) {
    tcp_md5sig k = {};
    k.addr = sin(peer, 0);
    k.keylen = uint16_t(sizeof KEY - 1);
    memcpy(k.key, KEY, sizeof KEY - 1);
    return setsockopt(s, IPPROTO_TCP, TCP_MD5SIG, &k, sizeof k) == 0;
}

bool write_all(int s, const uint8_t* p, size_t n) {
    while (n > 0) {
        int w = write(s, p, n);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

uint8_t buf[16384];

bool same(const uint8_t* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != uint8_t(b[i])) return false;
    return true;
}

// Accepts one connection on the listening socket and echoes it until the peer's end of stream.
void echo_run(int l) {
    int s = accept(l, nullptr, nullptr);
    close(l);
    ut_check(s >= 0, "echo connection accepted");
    unsigned long long total = 0;
    for (;;) {
        int n = read(s, buf, sizeof buf);
        if (n <= 0) break;
        if (!write_all(s, buf, size_t(n))) break;
        total += unsigned(n);
    }
    char t[24];
    utoa(unsigned(total), t);
    say("echo: ", t, " bytes");
    close(s);
}

// A connection on port that nobody reads until "take": what the peer sends fills its buffer.
int hold_listener = -1;

bool hold(uint16_t port) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, 4);
    sockaddr_in a = sin(0, port);
    if (l < 0 || bind(l, &a, 16) != 0 || listen(l, 1) != 0) return false;
    hold_listener = l;
    return true;
}

// Accepts the held connection and reads n bytes of it; it stays open for the peer to reset.
int held = -1;
bool take(unsigned n) {
    if (held < 0) held = accept(hold_listener, nullptr, nullptr);
    while (held >= 0 && n > 0) {
        int r = read(held, buf, n < sizeof buf ? n : sizeof buf);
        if (r <= 0) return false;
        n -= unsigned(r);
    }
    return held >= 0;
}

uint8_t pattern_at(unsigned long long i) { return uint8_t(i * 131 + (i >> 11)); }

// Connects to addr:port, sends size pattern bytes and reads them back.
bool echo_client(uint32_t addr, uint16_t port, unsigned size, bool md5) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || (md5 && !set_key(s, addr))) return false;
    sockaddr_in a = sin(addr, port);
    if (connect(s, &a, 16) != 0) {
        close(s);
        return false;
    }
    fcntl(s, 4 /* F_SETFL */, 4 /* O_NONBLOCK */);
    unsigned sent = 0, got = 0;
    bool good = true;
    static uint8_t out[8192];
    while (got < size && good) {
        k_pollfd p = {s, int16_t(1 | (sent < size ? 4 : 0)), 0};
        if (poll(&p, 1, 60000) <= 0) {
            good = false;
            break;
        }
        if ((p.revents & 4) && sent < size) {
            unsigned n = size - sent < sizeof out ? size - sent : unsigned(sizeof out);
            for (unsigned i = 0; i < n; i++) out[i] = pattern_at(sent + i);
            int w = write(s, out, n);
            if (w > 0) sent += unsigned(w);
            if (sent == size) shutdown(s, 1);
        }
        if (p.revents & (1 | 8 | 16)) {
            int n = read(s, buf, sizeof buf);
            if (n <= 0) {
                if (n == 0 || errno != EAGAIN_) good = false;
                continue;
            }
            for (int i = 0; i < n; i++)
                if (buf[i] != pattern_at(got + unsigned(i))) good = false;
            got += unsigned(n);
        }
    }
    close(s);
    return good && got == size;
}

int group_socket = -1;

bool membership(int op, uint32_t group) {
    if (group_socket < 0) group_socket = socket(AF_INET, SOCK_DGRAM, 0);
    uint32_t m[2] = {be32(group), be32(OURS)};
    return setsockopt(group_socket, IPPROTO_IP, op, m, sizeof m) == 0;
}

int sysctl_int(const char* name, int value) {
    int mib[2] = {0, 3}, oid[12];
    size_t oidlen = sizeof oid;
    if (__sysctl(mib, 2, oid, &oidlen, name, strlen(name)) != 0) return -1;
    return __sysctl(oid, unsigned(oidlen / sizeof(int)), nullptr, nullptr, &value, sizeof value);
}

// Two raw sockets of protocol 89 each receive the next packet.
bool raw_receive(int cmd, const sockaddr_in& from, char* reply) {
    int r[2] = {socket(AF_INET, SOCK_RAW, OSPF), socket(AF_INET, SOCK_RAW, OSPF)};
    ut_check(r[0] >= 0 && r[1] >= 0, "two raw sockets of protocol 89");
    const char ready[] = "ok raw ready";
    sendto(cmd, ready, sizeof ready - 1, 0, &from, 16);
    bool ok = true;
    for (int i = 0; i < 2; i++) {
        int n = recvfrom(r[i], buf, sizeof buf, 0, nullptr, nullptr);
        // The header comes first, then the peer's payload.
        bool good = n >= 20 + 8 && buf[9] == OSPF && same(buf + 20, "ospf-89!", 8);
        ut_check(good, i == 0 ? "the first raw socket got the packet" : "the second raw socket got it too");
        ok = ok && good;
        close(r[i]);
    }
    memcpy(reply, ok ? "ok raw received" : "fail raw", 16);
    return ok;
}

bool hdrincl_send(uint32_t dst) {
    int s = socket(AF_INET, SOCK_RAW, OSPF);
    int one = 1;
    if (s < 0 || setsockopt(s, IPPROTO_IP, IP_HDRINCL, &one, 4) != 0) return false;
    uint8_t p[20 + 12] = {0x45, 0, 0, 32, 0x42, 0x42, 0x40, 0, 33, OSPF, 0, 0};
    uint32_t src = be32(OURS), d = be32(dst);
    memcpy(p + 12, &src, 4);
    memcpy(p + 16, &d, 4);
    memcpy(p + 20, "hdrincl-pkt!", 12);
    sockaddr_in a = sin(dst, 0);
    int n = sendto(s, p, sizeof p, 0, &a, 16);
    close(s);
    return n == int(sizeof p);
}

}  // namespace

extern "C" int main() {
    // Closed connections wait out 2 MSL; a short one frees them before init counts buffers.
    ut_check(sysctl_int("net.inet.tcp.msl", 200) == 0, "MSL shortened for the run");
    int cmd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = sin(0, COMMAND_PORT);
    ut_check(cmd >= 0 && bind(cmd, &me, 16) == 0, "command socket on port 7100");
    say("inet_wire: commands");
    int pending_echo = -1;
    for (;;) {
        char line[256];
        sockaddr_in from{};
        int fl = 16;
        int n = recvfrom(cmd, line, sizeof line - 1, 0, &from, &fl);
        if (n <= 0) continue;
        line[n] = 0;
        say("inet_wire: ", line);
        char* w[6] = {};
        int nw = split(line, w, 6);
        if (nw == 0) continue;
        char reply[64] = "ok";
        bool done = false;
        if (strcmp(w[0], "echo") == 0 && nw >= 2) {
            bool md5 = nw >= 3 && strcmp(w[2], "md5") == 0;
            int l = socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, 4);
            sockaddr_in a = sin(0, uint16_t(num(w[1])));
            bool ok = l >= 0 && bind(l, &a, 16) == 0 && (!md5 || set_key(l, be32(from.addr))) &&
                      listen(l, 1) == 0;
            ut_check(ok, "echo server listening");
            memcpy(reply, ok ? "ok listening" : "fail listen", 13);
            pending_echo = ok ? l : -1;
        } else if (strcmp(w[0], "connect") == 0 && nw >= 4) {
            bool md5 = nw >= 5 && strcmp(w[4], "md5") == 0;
            bool ok = echo_client(addr_of(w[1]), uint16_t(num(w[2])), num(w[3]), md5);
            ut_check(ok, md5 ? "signed transfer to the peer echoed intact" : "transfer to the peer echoed intact");
            memcpy(reply, ok ? "ok intact" : "fail transfer", 14);
        } else if (strcmp(w[0], "udpecho") == 0 && nw >= 2) {
            int u = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a = sin(0, uint16_t(num(w[1])));
            ut_check(u >= 0 && bind(u, &a, 16) == 0, "UDP echo socket");
            const char ready[] = "ok udp ready";
            sendto(cmd, ready, sizeof ready - 1, 0, &from, 16);
            sockaddr_in peer{};
            int pl = 16;
            int k = recvfrom(u, buf, sizeof buf, 0, &peer, &pl);
            ut_check(k > 0 && sendto(u, buf, unsigned(k), 0, &peer, 16) == k, "a datagram echoed");
            close(u);
            memcpy(reply, "ok udp echoed", 14);
        } else if (strcmp(w[0], "udpsend") == 0 && nw >= 3) {
            int u = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a = sin(addr_of(w[1]), uint16_t(num(w[2])));
            const char hello[] = "hello from ours";
            ut_check(sendto(u, hello, sizeof hello - 1, 0, &a, 16) == int(sizeof hello - 1), "a datagram sent");
            close(u);
        } else if (strcmp(w[0], "raw") == 0) {
            raw_receive(cmd, from, reply);
        } else if (strcmp(w[0], "hdrincl") == 0 && nw >= 2) {
            bool ok = hdrincl_send(addr_of(w[1]));
            ut_check(ok, "a header-included packet sent");
            if (!ok) memcpy(reply, "fail hdrincl", 13);
        } else if ((strcmp(w[0], "join") == 0 || strcmp(w[0], "leave") == 0) && nw >= 2) {
            bool join = strcmp(w[0], "join") == 0;
            bool ok = membership(join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, addr_of(w[1]));
            ut_check(ok, join ? "group joined" : "group left");
            if (!ok) {
                memcpy(reply, "fail member ", 12);
                utoa(unsigned(errno), reply + 12);
            }
        } else if (strcmp(w[0], "delack") == 0 && nw >= 2) {
            ut_check(sysctl_int("net.inet.tcp.delacktime", int(num(w[1]))) == 0, "net.inet.tcp.delacktime set");
        } else if (strcmp(w[0], "hold") == 0 && nw >= 2) {
            bool ok = hold(uint16_t(num(w[1])));
            ut_check(ok, "a listener nobody reads");
            if (!ok) memcpy(reply, "fail hold", 10);
        } else if (strcmp(w[0], "take") == 0 && nw >= 2) {
            bool ok = take(num(w[1]));
            ut_check(ok, "the held connection read");
            if (!ok) memcpy(reply, "fail take", 10);
        } else if (strcmp(w[0], "blackhole") == 0 && nw >= 2) {
            ut_check(sysctl_int("net.inet.tcp.blackhole", int(num(w[1]))) == 0, "net.inet.tcp.blackhole set");
        } else if (strcmp(w[0], "exit") == 0) {
            done = true;
        } else {
            memcpy(reply, "fail unknown", 13);
        }
        sendto(cmd, reply, unsigned(strlen(reply)), 0, &from, 16);
        if (pending_echo >= 0) {
            echo_run(pending_echo);
            pending_echo = -1;
        }
        if (done) break;
    }
    if (held >= 0) close(held);
    if (hold_listener >= 0) close(hold_listener);
    if (group_socket >= 0) close(group_socket);
    close(cmd);
    k_timeval tv = {2, 0};
    select(0, nullptr, nullptr, nullptr, &tv);
    ut_done();
}
