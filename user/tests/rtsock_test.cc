// A routing daemon's view of the routing socket, as the superuser: it adds a route table, a
// next hop and routes and reads them back; a second socket of the same process listens, asks
// for its own process's reports too, and sees each numbered from its counter with origin 0
// (a third that did not ask sees none); a fourth, in asynchronous mode, gets the replication
// stream, parents first; a slow replication client under churn ends with
// exactly the routes net.routetable dumps. argv[1]: the logical unit whose family record
// serves next-hop requests. With argv[2] = N it installs N host routes instead, looks each up
// and deletes each, and prints the rates and kernel memory per route with where it goes.
#include "../sbin/census.h"
#include "utest.h"

extern "C" {
int socket(int domain, int type, int protocol);
int setsockopt(int s, int level, int name, const void* val, int size);
int sendto(int s, const void* buf, unsigned len, int flags, const void* to, int tolen);
int recvfrom(int s, void* buf, unsigned len, int flags, void* from, int* fromlen);
}

namespace {

enum : int { EPERM = 1, ENOENT = 2, EFAULT = 14, EINVAL = 22, EMSGSIZE = 40, EPROTOTYPE = 41, EOPNOTSUPP = 45 };
enum : int { AF_ROUTE = 17, SOCK_SEQPACKET = 5, MSG_DONTWAIT = 0x80 };
enum : int { ROUTE_FLAGS = 1, ROUTE_SEQ = 3, ROUTE_RTSID = 4, ROUTE_ASYNC_MODE = 7 };
enum : int { ASYNC_IFSTATE = 1, ASYNC_RESYNC = 8 };
enum : int { T_TABLE = 1, T_ROUTE = 2, T_NEXTHOP = 10 };
enum : int { OP_ADD = 1, OP_CHANGE = 2, OP_DELETE = 3, OP_GET = 4, OP_ADD_GET = 8 };
enum : int { NH_REJECT = 1, NH_INDIRECT = 5, NH_RESOLVE = 7, NH_MROUTE = 10, RT_USER = 1 };
enum : int { LIST_IFLIST = 1, LIST_RESOLVE = 2 };  // next-hop list kinds of a route request
constexpr int AF = 2;
constexpr uint8_t DAEMON_ID = 7;
constexpr uint32_t OWN = 0;              // origin of a change the receiver's own process made
constexpr uint32_t OWN_REPORTS = 1u << 30;  // ROUTE_FLAGS: also the own process's reports
// Current versions of the types the program writes (byte 1 + type of option 5's table).
constexpr uint8_t V_TABLE = 35, V_ROUTE = 38, V_NEXTHOP = 37;

unsigned u16(const uint8_t* m, int off) { return m[off] | unsigned(m[off + 1]) << 8; }
uint32_t u32(const uint8_t* m, int off) { return u16(m, off) | uint32_t(u16(m, off + 2)) << 16; }
void put16(uint8_t* m, int off, unsigned v) {
    m[off] = uint8_t(v);
    m[off + 1] = uint8_t(v >> 8);
}
void put32(uint8_t* m, int off, uint32_t v) {
    put16(m, off, v & 0xffff);
    put16(m, off + 2, v >> 16);
}

// The common header: length, version, type, seq, fixed length, op.
void header(uint8_t* m, int len, uint8_t version, int type, int fixed, int op, uint32_t seq) {
    memset(m, 0, static_cast<size_t>(len));
    put16(m, 0, unsigned(len));
    m[2] = version;
    m[3] = uint8_t(type);
    put32(m, 4, seq);
    put16(m, 12, unsigned(fixed));
    m[14] = uint8_t(op);
}

// A whole message written: 0, else -1 (errno says why).
int send(int s, const uint8_t* m) { return sendto(s, m, u16(m, 0), 0, nullptr, 0) == int(u16(m, 0)) ? 0 : -1; }
// One message without waiting: its length, or -1.
int take(int s, uint8_t* buf, unsigned cap) { return recvfrom(s, buf, cap, MSG_DONTWAIT, nullptr, nullptr); }
int opt(int s, int name, uint32_t v, int size = 4) { return setsockopt(s, AF_ROUTE, name, &v, size); }

// Route table "name" (three letters) of logical router "null": add or get by name.
int table_req(int s, int op, const char* name, uint32_t seq) {
    uint8_t m[68];
    header(m, 68, V_TABLE, T_TABLE, 56, op, seq);
    put16(m, 24, 0xffff);
    m[26] = AF;
    put16(m, 32, 1);
    put16(m, 34, 1);
    m[44] = 4;
    memcpy(m + 56, name, 4);
    m[46] = 5;
    memcpy(m + 60, "null", 5);
    return send(s, m);
}

// An indirect next hop over the table's reject next hop, added and answered.
int nexthop_add(int s, unsigned table, unsigned unit) {
    uint8_t m[56];
    header(m, 56, V_NEXTHOP, T_NEXTHOP, 56, OP_ADD_GET, 0);
    put16(m, 26, unit);
    m[28] = AF;
    m[29] = NH_INDIRECT;
    put16(m, 42, table);
    m[45] = NH_REJECT;
    return send(s, m);
}

int route_req(int s, int op, unsigned table, uint32_t key, int bits, unsigned nh, uint32_t seq = 0) {
    uint8_t m[72];
    header(m, 72, V_ROUTE, T_ROUTE, 68, op, seq);
    put16(m, 24, table);
    m[26] = AF;
    m[27] = RT_USER;
    m[29] = NH_INDIRECT;
    put16(m, 36, nh);
    put16(m, 42, unsigned(bits));
    for (int i = 0; i < 4; i++) m[68 + i] = uint8_t(key >> (24 - 8 * i));
    return send(s, m);
}

// The key of a /24 route message, else 0.
uint32_t key24(const uint8_t* m, int len) {
    if (len < 72 || m[3] != T_ROUTE || u16(m, 42) != 24) return 0;
    return uint32_t(m[68]) << 24 | uint32_t(m[69]) << 16 | uint32_t(m[70]) << 8;
}

unsigned number(const char* s) {
    unsigned v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + unsigned(*s++ - '0');
    return v;
}

uint8_t buf[2048];

struct Daemon {
    int d, l, a, quiet;
    unsigned table, nh;
};

void table_and_nexthop(Daemon& x, unsigned unit) {
    ut_check(table_req(x.d, OP_ADD, "e2e", 1) == 0, "table added");
    ut_check(table_req(x.d, OP_GET, "e2e", 2) == 0, "table asked for by name");
    int n = take(x.d, buf, sizeof buf);
    ut_check(n >= 56 && buf[3] == T_TABLE && buf[14] == OP_GET && u32(buf, 4) == 2, "its message comes back");
    x.table = u16(buf, 24);
    ut_check(nexthop_add(x.d, x.table, unit) == 0, "indirect next hop added");
    n = take(x.d, buf, sizeof buf);
    ut_check(n >= 56 && buf[3] == T_NEXTHOP && buf[29] == NH_INDIRECT, "and answered");
    x.nh = u16(buf, 24);
}

constexpr int ROUTES = 20;

void routes_and_reports(Daemon& x) {
    int added = 0;
    for (int i = 0; i < ROUTES; i++) added += route_req(x.d, OP_ADD, x.table, 0x0a000000u | unsigned(i) << 8, 24, x.nh) == 0;
    ut_check(added == ROUTES, "routes added");
    ut_check(route_req(x.d, OP_GET, x.table, 0x0a000500, 24, 0, 77) == 0, "a route asked for");
    int n = take(x.d, buf, sizeof buf);
    ut_check(key24(buf, n) == 0x0a000500 && u32(buf, 4) == 77 && u16(buf, 36) == x.nh,
             "it comes back with its next hop and the request's number");
    ut_check(take(x.d, buf, sizeof buf) == -1, "adds are not answered");

    int bad = 0, routes = 0, tables = 0, nexthops = 0;
    uint32_t want = 100;
    while ((n = take(x.l, buf, sizeof buf)) > 0) {
        bad += u32(buf, 4) != want++ || u32(buf, 8) != OWN || (buf[14] != OP_ADD && buf[14] != OP_CHANGE);
        routes += (key24(buf, n) & 0xff0000ff) == 0x0a000000;
        tables += buf[3] == T_TABLE && u16(buf, 24) == x.table;
        nexthops += buf[3] == T_NEXTHOP && u16(buf, 24) == x.nh;
    }
    ut_check(bad == 0, "reports numbered from 100, origin: the own process");
    ut_check(take(x.quiet, buf, sizeof buf) == -1, "a listener that did not ask for them gets none");
    ut_check(tables == 1 && nexthops == 1 && routes == ROUTES, "the table, the next hop and each route reported");

    int count = 0, seen_table = -1, seen_nh = -1, reps = 0, early = 0;
    while ((n = take(x.a, buf, sizeof buf)) > 0) {
        if (buf[3] == T_TABLE && u16(buf, 24) == x.table) seen_table = count;
        if (buf[3] == T_NEXTHOP && u16(buf, 24) == x.nh) seen_nh = count;
        if ((key24(buf, n) & 0xff0000ff) == 0x0a000000) {
            reps++;
            early += seen_table < 0 || seen_nh < 0 || u32(buf, 8) != OWN;
        }
        count++;
    }
    ut_check(reps == ROUTES && early == 0, "the replication stream: table, next hop, then each route once");
}

// The table's routes 10.1.k.0/24 (k < 64) as net.routetable dumps them, a bit per k.
uint64_t dumped(unsigned table) {
    int name[7] = {4, AF_ROUTE, 0, AF, 1, 0x80, int(table)};
    static uint8_t out[65536];
    size_t len = sizeof out;
    if (__sysctl(name, 7, out, &len, nullptr, 0) != 0) return ~0ull;
    uint64_t bits = 0;
    for (size_t off = 0; off + 20 <= len && u16(out, int(off)) != 0; off += u16(out, int(off))) {
        uint32_t k = key24(out + off, int(u16(out, int(off))));
        if ((k >> 16) == 0x0a01 && ((k >> 8) & 0xff) < 64) bits |= 1ull << ((k >> 8) & 0xff);
    }
    return bits;
}

void slow_client_under_churn(Daemon& x) {
    ut_check(opt(x.a, ROUTE_ASYNC_MODE, 0) == 0 && opt(x.a, ROUTE_FLAGS, 1u << 7) == 0 &&
                 opt(x.a, ROUTE_ASYNC_MODE, ASYNC_IFSTATE | ASYNC_RESYNC) == 0,
             "the client comes back for routes, replaying the live state");
    uint64_t model = 0, view = 0;
    uint32_t rng = 12345;
    int failed = 0, wrong = 0;
    auto read_one = [&]() {
        int n = take(x.a, buf, sizeof buf);
        if (n <= 0) return false;
        uint32_t k = key24(buf, n);
        if ((k >> 16) != 0x0a01 || u16(buf, 24) != x.table) return true;
        uint64_t bit = 1ull << ((k >> 8) & 0xff);
        if (buf[14] == OP_DELETE) {
            wrong += !(view & bit);
            view &= ~bit;
        } else {
            wrong += buf[14] == OP_ADD && (view & bit);
            view |= bit;
        }
        return true;
    };
    for (int step = 0; step < 600; step++) {
        rng = rng * 1103515245 + 12345;
        unsigned k = (rng >> 16) % 64;
        uint64_t bit = 1ull << k;
        failed += route_req(x.d, (model & bit) ? OP_DELETE : OP_ADD, x.table, 0x0a010000u | k << 8, 24, x.nh) != 0;
        model ^= bit;
        if (step % 7 == 0) (void)read_one();
    }
    while (read_one()) {
    }
    ut_check(failed == 0, "every change accepted");
    ut_check(wrong == 0, "no delete of an unknown route, no add of a known one");
    ut_check(view == model && dumped(x.table) == model, "the slow client ends with exactly the dumped routes");
}

// A request for route 10.9.0.0/24 of `len` bytes whose next-hop list (kind, declared
// length) follows the key: a resolve word, or interface indexes in falling order.
int list_route(int s, int op, unsigned table, int nhtype, int kind, unsigned listlen, unsigned len, unsigned unit) {
    static uint8_t m[4096];
    header(m, int(len), V_ROUTE, T_ROUTE, 68, op, 0);
    put16(m, 24, table);
    m[26] = AF;
    m[27] = RT_USER;
    m[29] = uint8_t(nhtype);
    m[31] = uint8_t(kind);
    put16(m, 38, unit);
    put16(m, 42, 24);
    put16(m, 48, listlen);
    m[68] = 10;
    m[69] = 9;
    if (kind == LIST_RESOLVE) put32(m, 72, 32u | 2u << 16 | 5u << 24);  // hosts of 32 bits, 2 held for 5 s
    for (unsigned off = 72, v = (len - 72) / 2; kind == LIST_IFLIST && off + 2 <= len; off += 2) put16(m, int(off), v--);
    return send(s, m);
}

bool fails(int r, int error) { return r == -1 && errno == error; }

// Resolve routes belong to the socket of their family that added them; interface lists
// may make a request longer than any other. Then the same requests as uid 1000.
void resolve_and_interface_lists(Daemon& x, unsigned unit) {
    int r = socket(AF_ROUTE, SOCK_SEQPACKET, AF);
    ut_check(fails(list_route(x.d, OP_ADD, x.table, NH_RESOLVE, LIST_RESOLVE, 4, 76, 0), EPROTOTYPE),
             "a resolve route from a socket of no family: EPROTOTYPE");
    ut_check(list_route(r, OP_ADD, x.table, NH_RESOLVE, LIST_RESOLVE, 4, 76, 0) == 0,
             "a resolve route from a socket of its family");
    ut_check(list_route(x.d, OP_GET, x.table, NH_RESOLVE, 0, 0, 72, 0) == 0, "asked for");
    int n = take(x.d, buf, sizeof buf);
    ut_check(n == 76 && buf[29] == NH_RESOLVE && buf[31] == LIST_RESOLVE && u32(buf, 72) == (32u | 2u << 16 | 5u << 24),
             "it carries its resolve word");
    close(r);
    ut_check(fails(list_route(x.d, OP_GET, x.table, 0, 0, 0, 72, 0), ENOENT), "closing the socket deleted it");
    ut_check(fails(list_route(x.d, OP_ADD, x.table, NH_RESOLVE, LIST_RESOLVE, 8, 80, 0), EINVAL),
             "a resolve word of 8 bytes: EINVAL");
    ut_check(fails(list_route(x.d, OP_ADD, x.table, NH_MROUTE, LIST_IFLIST, 3, 76, unit), EINVAL),
             "an interface list of odd length: EINVAL");
    ut_check(fails(list_route(x.d, OP_ADD, x.table, NH_MROUTE, LIST_IFLIST, 8, 76, unit), EMSGSIZE),
             "an interface list past the message: EMSGSIZE");
    // The family's own answer: it makes no multicast-route next hops.
    ut_check(fails(list_route(x.d, OP_ADD, x.table, NH_MROUTE, LIST_IFLIST, 4000, 4072, unit), EOPNOTSUPP),
             "a 4072-byte interface-list request reaches the family");
    ut_check(fails(list_route(x.d, OP_ADD, x.table, NH_MROUTE, 0, 0, 4072, unit), EMSGSIZE),
             "a 4072-byte request of another kind: EMSGSIZE");

    ut_check(syscall(SYS_setuid, 1000) == 0, "uid 1000 from here on");
    int u = socket(AF_ROUTE, SOCK_SEQPACKET, AF);
    ut_check(u >= 0, "an unprivileged socket of the family");
    ut_check(fails(list_route(u, OP_ADD, x.table, NH_RESOLVE, LIST_RESOLVE, 4, 76, 0), EPERM) &&
                 fails(list_route(u, OP_ADD, x.table, NH_MROUTE, LIST_IFLIST, 4000, 4072, unit), EPERM) &&
                 fails(list_route(x.d, OP_ADD, x.table, NH_RESOLVE, LIST_RESOLVE, 4, 76, 0), EPERM),
             "uid 1000 adds nothing, on its socket or the daemon's");
    ut_check(fails(list_route(u, OP_GET, x.table, NH_MROUTE, LIST_IFLIST, 4000, 4072, unit), ENOENT),
             "uid 1000's long read with an interface list: no such route");
    ut_check(fails(list_route(u, OP_GET, x.table, NH_MROUTE, LIST_IFLIST, 0xfffe, 4072, unit), EMSGSIZE) &&
                 fails(list_route(u, OP_GET, x.table, NH_RESOLVE, LIST_RESOLVE, 0xffff, 76, 0), EMSGSIZE),
             "uid 1000's reads with lists longer than the message: EMSGSIZE");
    ut_check(fails(list_route(u, OP_GET, x.table, NH_MROUTE, LIST_IFLIST, 3999, 4072, unit), EINVAL),
             "an odd interface list: EINVAL");
    ut_check(fails(sendto(u, reinterpret_cast<const void*>(0x1000), 76, 0, nullptr, 0), EFAULT) &&
                 fails(sendto(u, reinterpret_cast<const void*>(0xc0100000), 4072, 0, nullptr, 0), EFAULT),
             "a request from an unmapped or a kernel address: EFAULT");
    close(u);
}

// Milliseconds of the time of day.
uint32_t now_ms() {
    struct {
        int32_t sec, usec;
    } tv = {};
    (void)syscall(SYS_gettimeofday, &tv, nullptr);
    return uint32_t(tv.sec) * 1000u + uint32_t(tv.usec) / 1000u;
}

unsigned free_pages() {
    int name[2] = {0, 3};  // name2oid
    int oid[12];
    size_t len = sizeof oid;
    const char text[] = "vm.stats.vm.v_free_count";
    if (__sysctl(name, 2, oid, &len, text, sizeof text - 1) != 0) return 0;
    unsigned v = 0;
    size_t vlen = sizeof v;
    return __sysctl(oid, unsigned(len / sizeof(int)), &v, &vlen, nullptr, 0) == 0 ? v : 0;
}

void print_number(const char* before, unsigned v, const char* after) {
    char text[96], num[12];
    size_t at = 0;
    for (const char* p = before; *p != '\0'; p++) text[at++] = *p;
    int n = utoa(v, num);
    memcpy(text + at, num, size_t(n));
    at += size_t(n);
    for (const char* p = after; *p != '\0'; p++) text[at++] = *p;
    text[at] = '\0';
    ut_print(text);
}

// Bytes per route with one decimal: "bench: kernel memory per route, WHAT: N.N bytes".
void print_share(const char* what, uint32_t bytes, unsigned routes) {
    char text[112], num[12];
    size_t at = 0;
    for (const char* p = "bench: kernel memory per route, "; *p != '\0'; p++) text[at++] = *p;
    for (const char* p = what; *p != '\0'; p++) text[at++] = *p;
    text[at++] = ':';
    text[at++] = ' ';
    uint32_t tenths = routes != 0 ? bytes / routes * 10 + bytes % routes * 10 / routes : 0;
    int n = utoa(unsigned(tenths / 10), num);
    memcpy(text + at, num, size_t(n));
    at += size_t(n);
    text[at++] = '.';
    text[at++] = char('0' + tenths % 10);
    for (const char* p = " bytes\n"; *p != '\0'; p++) text[at++] = *p;
    text[at] = '\0';
    ut_print(text);
}

// Where the installs' memory went, by the allocator's types (bytes in use: the pages of pools
// and tree nodes, whole): route records, tree nodes with the lookup cache and level, next hops
// (one shared here), replication entries, and the rest of the free pages the installs took
// (allocator slack, map entries, page tables).
void print_shares(const census::Named& before, const census::Named& after, unsigned pages_used, unsigned routes) {
    auto grew = [&](const char* type) {
        int d = census::count_of(after, type) - census::count_of(before, type);
        return d > 0 ? uint32_t(d) : 0;
    };
    uint32_t route = grew("rtable"), node = grew("rnode") + grew("rcache"), nh = grew("rtnexthop"),
             repl = grew("ifstate"), all = pages_used * 4096u;
    uint32_t known = route + node + nh + repl;
    print_share("route records", route, routes);
    print_share("tree nodes", node, routes);
    print_share("next hops", nh, routes);
    print_share("replication", repl, routes);
    print_share("slack and other", all > known ? all - known : 0, routes);
}

unsigned per_second(unsigned count, uint32_t ms) {
    if (ms == 0) ms = 1;
    return count / ms * 1000u + count % ms * 1000u / ms;
}

// Installs the routes, then asks for each by its key and reads the answer, then deletes each.
void bench(Daemon& x, unsigned routes) {
    static census::Named before, after;
    (void)census::read_named("kern.malloc_inuse", 0, &before);
    unsigned pages = free_pages();
    uint32_t t0 = now_ms();
    unsigned failed = 0;
    for (unsigned i = 0; i < routes; i++) failed += route_req(x.d, OP_ADD, x.table, 0x0b000000u + i, 32, x.nh) != 0;
    uint32_t ms = now_ms() - t0;
    unsigned used = pages - free_pages();
    (void)census::read_named("kern.malloc_inuse", 0, &after);
    ut_check(failed == 0, "every route installed");
    print_number("bench: routes installed through the routing socket: ", routes, " routes\n");
    print_number("bench: routes per second: ", per_second(routes, ms), " routes/s\n");
    print_number("bench: kernel memory per route: ", used * 4096u / routes, " bytes\n");
    print_shares(before, after, used, routes);
    t0 = now_ms();
    unsigned found = 0;
    for (unsigned i = 0; i < routes; i++) {
        uint32_t key = 0x0b000000u + i;
        if (route_req(x.d, OP_GET, x.table, key, 32, x.nh, i) != 0) continue;
        int n = take(x.d, buf, sizeof buf);
        found += n >= 72 && buf[3] == T_ROUTE && u32(buf, 4) == i && u16(buf, 42) == 32 &&
                 (uint32_t(buf[68]) << 24 | uint32_t(buf[69]) << 16 | uint32_t(buf[70]) << 8 | buf[71]) == key;
    }
    ms = now_ms() - t0;
    ut_check(found == routes, "every route found by its key");
    print_number("bench: routes looked up per second: ", per_second(routes, ms), " routes/s\n");
    t0 = now_ms();
    failed = 0;
    for (unsigned i = 0; i < routes; i++) failed += route_req(x.d, OP_DELETE, x.table, 0x0b000000u + i, 32, x.nh) != 0;
    ms = now_ms() - t0;
    ut_check(failed == 0, "every route deleted");
    print_number("bench: routes deleted per second: ", per_second(routes, ms), " routes/s\n");
}

}  // namespace

extern "C" int main(int argc, char** argv) {
    unsigned unit = argc > 1 ? number(argv[1]) : 0;
    Daemon x = {socket(AF_ROUTE, SOCK_SEQPACKET, 0), -1, -1, -1, 0, 0};
    ut_check(x.d >= 0 && opt(x.d, ROUTE_RTSID, DAEMON_ID, 1) == 0, "the daemon's socket, named");
    if (argc > 2) {  // the bench: nobody listens
        table_and_nexthop(x, unit);
        bench(x, number(argv[2]));
        ut_done();
    }
    x.l = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    x.a = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    x.quiet = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    const uint32_t groups = 1u << 6 | 1u << 7 | 1u << 13;
    ut_check(opt(x.l, ROUTE_FLAGS, groups | OWN_REPORTS) == 0 && opt(x.l, ROUTE_SEQ, 100) == 0,
             "a listener of next hops, routes and tables, numbering from 100");
    ut_check(opt(x.quiet, ROUTE_FLAGS, groups) == 0, "a listener of the same groups");
    ut_check(opt(x.a, ROUTE_FLAGS, groups) == 0 && opt(x.a, ROUTE_ASYNC_MODE, ASYNC_IFSTATE) == 0,
             "a replication client");
    table_and_nexthop(x, unit);
    routes_and_reports(x);
    slow_client_under_churn(x);
    resolve_and_interface_lists(x, unit);
    ut_done();
}
