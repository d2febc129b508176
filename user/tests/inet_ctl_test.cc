// The IPv4 and ICMP settings from user mode, on fxp0 (192.0.2.2/24) with a peer on the wire:
// every leaf reads its default; the superuser writes each and reads it back; values out of
// range, short writes and writes of the statistics are refused with nothing changed; a child
// that gave up root reads them all and writes none (EPERM). 198.51.100.0/24 is then routed
// through 192.0.2.3 on the same link and the peer drives the settings over UDP port 7100:
// "set NAME VALUE", "get NAME", "ipstat N", "icmpstat N", "send" (a datagram to the peer's
// port 9200) and "exit" (route and gateway entry removed, settings back to their defaults).
#include "as_uid.h"
#include "rk_inet.h"
#include "rk_sysctl.h"
#include "rtsock_msgs.h"

using namespace rtsmsg;

namespace {

enum : int { EPERM = 1, ENOENT = 2, ENOMEM = 12, EINVAL = 22 };
enum : int { AF_INET = 2, SOCK_DGRAM = 2, T_ROUTE = 2, T_IFF = 7, V_ROUTE = 38 };
enum : int { RT_USER = 1, RT_IFHOST = 9, NH_UNICAST = 2 };
constexpr uint32_t OURS = 0xc0000202, GATEWAY = 0xc0000203, FAR_NET = 0xc6336400;
constexpr uint16_t COMMAND_PORT = 7100, PEER_PORT = 9200;

struct leaf {
    const char* name;
    int dflt;
    int good;  // a valid value other than the default
};
const leaf LEAVES[] = {
    {"net.inet.ip.forwarding", 1, 0},
    {"net.inet.ip.redirect", 1, 0},
    {"net.inet.ip.sourceroute", 1, 0},
    {"net.inet.ip.accept_sourceroute", 1, 0},
    {"net.inet.ip.maxfragpackets", 200, 16},
    {"net.inet.ip.option_rate", 10000, 50},
    {"net.inet.ip.mismatch_rate", 10, 3},
    {"net.inet.ip.ip_max_intr_pkts", 500, 64},
    {"net.inet.ip.ttl", 64, 255},
    {"net.inet.ip.mcast_ttl", 1, 0},
    {"net.inet.ip.tos", 0, 0x10},
    {"net.inet.ip.fragment_option_length", 0, 1},
    {"net.inet.icmp.tokenrate", 1000, 7},
    {"net.inet.icmp.bucketsize", 5, 2},
    {"net.inet.icmp.maskrepl", 0, 1},
    {"net.inet.icmp.bmcastecho", 0, 1},
};
struct record {
    const char* name;
    size_t size;
};
const record RECORDS[] = {
    {"net.inet.ip.stats", 144},
    {"net.inet.icmp.stats", 200},
    {"net.inet.ip.system_default_address", 16},
};

// 0 or the errno of a write of v (size bytes of it).
int put(const char* name, int v, size_t size = 4) {
    int old = 0;
    size_t len = sizeof old;
    return sysctl_name(name, &old, &len, &v, size) == 0 ? 0 : errno;
}
long get(const char* name) { return sysctl_u32(name); }

char* line_of(char* buf, const char* a, const char* b) {
    size_t n = strlen(a);
    memcpy(buf, a, n);
    memcpy(buf + n, b, strlen(b) + 1);
    return buf;
}

void defaults_and_writes() {
    char line[96];
    int wrong = 0;
    for (const leaf& l : LEAVES) {
        long was = get(l.name);
        if (was != l.dflt) {
            ut_check(false, line_of(line, "default of ", l.name));
            wrong++;
            continue;
        }
        bool ok = put(l.name, l.good) == 0 && get(l.name) == l.good;
        // Two bytes of an int: refused, the value kept.
        ok = ok && put(l.name, l.dflt, 2) == EINVAL && get(l.name) == l.good;
        ok = ok && put(l.name, l.dflt) == 0 && get(l.name) == l.dflt;
        if (!ok) ut_check(false, line_of(line, "root writes and reads back ", l.name));
        wrong += !ok;
    }
    ut_check(wrong == 0, "every leaf has its default; root's writes read back, short ones change nothing");

    for (const record& r : RECORDS) {
        uint8_t buf[256];
        size_t len = sizeof buf;
        bool ok = sysctl_name(r.name, buf, &len, nullptr, 0) == 0 && len == r.size;
        size_t small = 2;
        ok = ok && sysctl_name(r.name, buf, &small, nullptr, 0) == -1 && errno == ENOMEM;
        len = sizeof buf;
        ok = ok && sysctl_name(r.name, buf, &len, buf, r.size) == -1 && errno == EPERM;
        ut_check(ok, line_of(line, "read-only record of its size: ", r.name));
    }
    sockaddr_in a{};
    size_t len = sizeof a;
    ut_check(sysctl_name("net.inet.ip.system_default_address", &a, &len, nullptr, 0) == 0 && a.len == 16 &&
                 a.family == AF_INET && a.addr == __builtin_bswap32(OURS),
             "the system default address is 192.0.2.2");
}

// Out-of-range and meaningless values: refused with nothing changed, or replaced by the default.
void hostile_values() {
    struct refused {
        const char* name;
        int v, keep;
    };
    const refused bad[] = {
        {"net.inet.ip.ttl", 0, 64},         {"net.inet.ip.ttl", 256, 64},       {"net.inet.ip.ttl", -1, 64},
        {"net.inet.ip.mcast_ttl", 256, 1},  {"net.inet.ip.mcast_ttl", -1, 1},  {"net.inet.ip.tos", 256, 0},
        {"net.inet.ip.tos", -2147483647 - 1, 0},
    };
    int wrong = 0;
    for (const refused& b : bad) wrong += put(b.name, b.v) != EINVAL || get(b.name) != b.keep;
    ut_check(wrong == 0, "ttl, mcast_ttl and tos refuse values outside a byte (ttl 0 too), keeping theirs");

    struct dflt {
        const char* name;
        int v, back;
    };
    const dflt zeros[] = {
        {"net.inet.icmp.tokenrate", 0, 1000}, {"net.inet.icmp.tokenrate", -5, 1000},
        {"net.inet.icmp.bucketsize", 0, 5},   {"net.inet.icmp.bucketsize", -2147483647 - 1, 5},
        {"net.inet.icmp.tokenrate", 2147483647, 2147483647}, {"net.inet.icmp.bucketsize", 2147483647, 2147483647},
    };
    wrong = 0;
    for (const dflt& z : zeros) wrong += put(z.name, z.v) != 0 || get(z.name) != z.back;
    ut_check(wrong == 0, "tokenrate and bucketsize at or below zero fall back to 1000 and 5; the largest stand");
    ut_check(put("net.inet.icmp.tokenrate", 1000) == 0 && put("net.inet.icmp.bucketsize", 5) == 0, "bucket back");

    // Plain integers take any value; the handlers they steer must live with it.
    const char* plain[] = {"net.inet.ip.option_rate", "net.inet.ip.mismatch_rate", "net.inet.ip.ip_max_intr_pkts",
                           "net.inet.ip.maxfragpackets"};
    wrong = 0;
    for (const char* p : plain) wrong += put(p, -2147483647 - 1) != 0 || get(p) != long(0x80000000u);
    ut_check(wrong == 0, "the rates and bounds store the most negative int");
}

void restore_defaults() {
    for (const leaf& l : LEAVES) (void)put(l.name, l.dflt);
}

void unprivileged() {
    as_uid_1000([] {
        int wrong = 0;
        for (const leaf& l : LEAVES)
            wrong += get(l.name) != l.dflt || put(l.name, l.good) != EPERM || get(l.name) != l.dflt;
        for (const record& r : RECORDS) {
            uint8_t buf[256] = {};
            size_t len = sizeof buf;
            wrong += sysctl_name(r.name, buf, &len, nullptr, 0) != 0 || len != r.size;
        }
        wrong += put("net.inet.icmp.tokenrate", 0) != EPERM || get("net.inet.icmp.tokenrate") != 1000;
        ut_check(wrong == 0, "uid 1000 reads every leaf and record; each write is EPERM and changes nothing");
    });
}

unsigned unit_index, table_id;

void put_addr(uint8_t* at, uint32_t a) {
    for (int i = 0; i < 4; i++) at[i] = uint8_t(a >> (24 - 8 * i));
}

// A unicast route request for key/bits of route type rtype on unit (0: any), with an IPv4
// gateway when gw is nonzero.
int route_req(int s, int op, int rtype, unsigned unit, uint32_t key, unsigned bits, uint32_t gw) {
    uint8_t m[88];
    int len = gw != 0 ? 88 : 72;
    header(m, len, V_ROUTE, T_ROUTE, 68, op, 4);
    put16(m, 24, table_id);
    m[26] = AF_INET;
    m[27] = uint8_t(rtype);
    m[29] = NH_UNICAST;
    put16(m, 38, unit);
    put16(m, 42, bits);
    put_addr(m + 68, key);
    if (gw != 0) {
        m[56] = 16;
        m[72] = 16;
        m[73] = AF_INET;
        put_addr(m + 76, gw);
    }
    return send(s, m);
}

// 198.51.100.0/24 through the gateway 192.0.2.3 (add or delete).
int far_route(int s, int op) { return route_req(s, op, RT_USER, 0, FAR_NET, 24, GATEWAY); }

// The gateway's ARP entry, made by the route, goes with it.
int gateway_entry_delete(int s) { return route_req(s, OP_DELETE, RT_IFHOST, unit_index, GATEWAY, 32, 0); }

long parse(const char* p) {
    bool neg = *p == '-';
    if (neg) p++;
    long v = 0;
    for (; *p >= '0' && *p <= '9'; p++) v = v * 10 + (*p - '0');
    return neg ? -v : v;
}

void number_reply(char* reply, const char* tag, long v) {
    size_t n = strlen(tag);
    memcpy(reply, tag, n);
    if (v < 0) {
        reply[n++] = '-';
        v = -v;
    }
    reply[n + size_t(utoa(static_cast<unsigned>(v), reply + n))] = 0;
}

long counter(const char* name, long i, long count) {
    uint32_t st[50] = {};
    size_t len = sizeof st;
    if (i < 0 || i >= count || sysctl_name(name, st, &len, nullptr, 0) != 0) return -1;
    return st[i];
}

bool send_peer(uint32_t peer) {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {16, AF_INET, be16(PEER_PORT), peer, {}};
    const char text[] = "default parameters";
    bool ok = u >= 0 && sendto(u, text, sizeof text - 1, 0, &a, 16) == int(sizeof text - 1);
    close(u);
    return ok;
}

// One command; false on "exit".
bool command(char* line, uint32_t from, char* reply) {
    memcpy(reply, "ok", 3);
    if (strcmp(line, "exit") == 0) return false;
    char* arg = line;
    while (*arg != 0 && *arg != ' ') arg++;
    if (*arg == ' ') *arg++ = 0;
    char* val = arg;
    while (*val != 0 && *val != ' ') val++;
    if (*val == ' ') *val++ = 0;
    if (strcmp(line, "set") == 0) {
        int e = put(arg, static_cast<int>(parse(val)));
        if (e != 0) number_reply(reply, "err ", e);
    } else if (strcmp(line, "get") == 0) {
        number_reply(reply, "v ", get(arg));
    } else if (strcmp(line, "ipstat") == 0) {
        number_reply(reply, "v ", counter("net.inet.ip.stats", parse(arg), 36));
    } else if (strcmp(line, "icmpstat") == 0) {
        number_reply(reply, "v ", counter("net.inet.icmp.stats", parse(arg), 50));
    } else if (strcmp(line, "send") == 0) {
        if (!send_peer(from)) memcpy(reply, "fail", 5);
    } else {
        memcpy(reply, "fail unknown", 13);
    }
    return true;
}

}  // namespace

extern "C" int main() {
    defaults_and_writes();
    hostile_values();
    restore_defaults();
    unprivileged();

    int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    ut_check(s >= 0 && fxp0_inet(s, &unit_index, &table_id), "fxp0.0 and its table");
    ut_check(far_route(s, OP_ADD) == 0, "198.51.100.0/24 through 192.0.2.3");
    int cmd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = {16, AF_INET, be16(COMMAND_PORT), 0, {}};
    ut_check(cmd >= 0 && bind(cmd, &me, 16) == 0, "command socket on port 7100");
    ut_print("inet_ctl: commands\n");
    for (bool more = true; more;) {
        char line[128];
        sockaddr_in from{};
        int fl = 16;
        int n = recvfrom(cmd, line, sizeof line - 1, 0, &from, &fl);
        if (n <= 0) continue;
        line[n] = 0;
        char reply[64];
        more = command(line, from.addr, reply);
        sendto(cmd, reply, unsigned(strlen(reply)), 0, &from, 16);
    }
    close(cmd);
    restore_defaults();
    ut_check(far_route(s, OP_DELETE) == 0, "the route is deleted");
    ut_check(gateway_entry_delete(s) == 0, "and the gateway's entry");
    close(s);
    ut_done();
}
