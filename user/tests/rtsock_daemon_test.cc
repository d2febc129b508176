// A daemon and its replication clients on fxp0: the daemon gives the device a new link
// address, adds VLAN units, IPv4 families and addresses, reject routes, class-of-service
// objects, a filter and a route class, then changes and deletes part of it, while a slow
// client reads all along and a second opens half-way with a replay; each ends with exactly
// what net.routetable dumps for interfaces and IPv4 routes, having seen no add of what it
// held, no change, delete or child of what it did not hold. A client of groups 0-3 alone
// reads to the end. A second route table "t01" holds a unit of its own whose address
// overlaps unit 1's (10.1.0.1/24 in both tables) and routes with the default table's keys;
// the clients hold its routes as dumped too. A process of uid 1000 then gets answers to the
// replication query and is refused every change, the dumps and the queue as they were.
// Everything goes at the end.
#include "rtsock_ifs.h"

using namespace rtsmsg;

namespace {

enum : int { EPERM = 1, EOPNOTSUPP = 45 };
enum : int { T_DFW = 14, T_NTBL = 28, T_COSCLASS = 36, T_COSRED = 38, T_SAMPLE = 43, T_MONITOR = 46, T_IFSTRACE = 50 };
constexpr int UNITS = 30, ROUTES = 24, FILTER_LEN = DFW_SMALL_LEN;

uint8_t msg[512];
unsigned fxp;                   // fxp0's device index
unsigned unit_index[UNITS + 1];  // by unit number
// Routes go to the default IPv4 table and to the second table, made by name.
constexpr unsigned table = 0;
constexpr unsigned T2_UNIT = UNITS + 1, T2_ROUTES = 6;
unsigned table2, t2_index;  // the second table's id, its unit's index
uint8_t mac[6];
unsigned dev_state;  // fxp0's second flags word, kept by its changes

// Every daemon write goes through here: the slow client reads one message for three writes.
int writes;
View slow, late, ifonly;
int slow_fd = -1, late_fd = -1;
void pace() {
    if (++writes % 3 == 0) slow.read(slow_fd, 1);
    if (late_fd >= 0) late.read(late_fd, 1);
}

// The routing-socket dump of net.routetable.<tail> into `out`.
size_t dump(const int* tail, unsigned n, uint8_t* out, size_t cap) {
    int name[8] = {CTL_NET, AF_ROUTE, 0};
    for (unsigned i = 0; i < n; i++) name[3 + i] = tail[i];
    size_t len = cap;
    return __sysctl(name, 3 + n, out, &len, nullptr, 0) == 0 ? len : 0;
}
size_t dump_ifs(uint8_t* out, size_t cap) {
    const int tail[] = {0, 3, 0xf};
    return dump(tail, 3, out, cap);
}
size_t dump_routes(unsigned t, uint8_t* out, size_t cap) {
    const int tail[] = {AF_INET_, 1, 0x780, int(t)};  // routes of every class
    return dump(tail, 4, out, cap);
}

// Objects of the dump of `kinds` (a bit per message type) that the view does not hold as
// dumped, plus the objects of those kinds in the view the dump lacks; -1 when the dump fails.
int differences(View& v, const uint8_t* out, size_t len, uint32_t kinds, int route_table) {
    if (len == 0) return -1;
    int diff = 0, dumped = 0;
    for (size_t off = 0; off + 20 <= len && u16(out, int(off)) != 0; off += u16(out, int(off))) {
        Obj o, parent;
        if (!identify(out + off, int(u16(out, int(off))), &o, &parent) || !(kinds & 1u << o.type)) continue;
        dumped++;
        Obj* have = v.find(o);
        diff += have == nullptr || (o.type != T_ROUTE && have->gen != o.gen);
    }
    int held = 0;
    for (int i = 0; i < v.n; i++) {
        const Obj& o = v.objs[i];
        if (!o.alive || !(kinds & 1u << o.type)) continue;
        if (o.type == T_ROUTE ? int(u16(o.key, 0)) == route_table : o.dev != 0) held++;
    }
    return diff + (held > dumped ? held - dumped : dumped - held);
}

uint8_t ifs_out[65536], rt_out[65536];

// The view holds exactly the dumped interfaces and IPv4 routes.
void matches_dumps(View& v, const char* who) {
    char what[96];
    auto say = [&](const char* tail) {
        size_t a = strlen(who), b = strlen(tail);
        memcpy(what, who, a);
        memcpy(what + a, tail, b + 1);
        return what;
    };
    ut_check(v.clean(), say(": no add of a held object, no change, delete or child of an unknown one"));
    ut_check(differences(v, ifs_out, dump_ifs(ifs_out, sizeof ifs_out), 0xf << T_IFD, -1) == 0,
             say(" holds the dumped devices, units, families and addresses, each of its generation"));
    ut_check(differences(v, rt_out, dump_routes(table, rt_out, sizeof rt_out), 1u << T_ROUTE, int(table)) == 0,
             say(" holds the dumped routes"));
    ut_check(differences(v, rt_out, dump_routes(table2, rt_out, sizeof rt_out), 1u << T_ROUTE, int(table2)) == 0,
             say(" holds the second table's dumped routes"));
}

// Table "t01" by name, a unit of fxp0 with its IPv4 family in it and 10.1.0.1/24, the address
// unit 1 has in the default table; routes under the default table's keys.
void second_table(int d) {
    static uint8_t reply[4096];
    ut_check(table_req(d, OP_ADD, "t01", 0xffff) == 0, "table t01 added by name");
    pace();
    ut_check(table_req(d, OP_GET, "t01", 0xffff) == 0 && take(d, reply, sizeof reply) >= 56, "and read back");
    table2 = u16(reply, 24);
    ut_check(table2 >= 2, "with an id of its own");
    ut_check(unit_req(d, 8, fxp, T2_UNIT, 0) == 0 && take(d, reply, sizeof reply) >= 72, "a unit for it");
    t2_index = u16(reply, 26);
    pace();
    uint8_t m[60];
    header(m, 60, 37, T_IFF, 60, OP_ADD, 4);
    put16(m, 24, T2_UNIT);
    put16(m, 26, t2_index);
    put16(m, 28, fxp);
    put16(m, 50, table2);
    m[52] = AF_INET_;
    ut_check(send(d, m) == 0, "its IPv4 family in t01");
    pace();
    ut_check(address_req(d, OP_ADD, fxp, T2_UNIT, t2_index, 1, 0) == 0, "10.1.0.1/24 there too");
    pace();
    int failed = 0;
    for (unsigned k = 0; k < T2_ROUTES; k++) {
        failed += route_req(d, OP_ADD, table2, 0x0ac80000u | k << 8, 24) != 0;
        pace();
    }
    ut_check(failed == 0, "reject routes in t01 under the default table's keys");
}

void second_table_gone(int d) {
    int failed = 0;
    for (unsigned k = 0; k < T2_ROUTES; k++) failed += route_req(d, OP_DELETE, table2, 0x0ac80000u | k << 8, 24) != 0;
    failed += address_req(d, OP_DELETE, fxp, T2_UNIT, t2_index, 1, 0) != 0;
    failed += family_req(d, OP_DELETE, fxp, T2_UNIT, t2_index, 0) != 0;
    failed += unit_req(d, OP_DELETE, fxp, T2_UNIT, t2_index) != 0;
    failed += table_req(d, OP_DELETE, "t01", 0xffff) != 0;
    ut_check(failed == 0, "the second table goes with its unit and routes");
}

unsigned number_of(const uint8_t* reply, int at) { return u16(reply, at); }

void link_address(uint8_t last) {
    header(msg, 72 + 16, 37, T_IFD, 72, OP_CHANGE, 2);
    put16(msg, 24, fxp);
    put16(msg, 28, dev_state);
    msg[64] = 14;
    const uint8_t ll[14] = {14, 18, 0, 0, 6, 0, 6, 0, mac[0], mac[1], mac[2], mac[3], mac[4], last};
    memcpy(msg + 72, ll, sizeof ll);
}

// True once fxp0's generation has stayed put for three looks half a second apart: a new
// link address restarts the link's state machine, whose changes come on the device's timer.
bool settle(int d) {
    static uint8_t reply[4096];
    uint32_t last = 0;
    int still = 0;
    for (int i = 0; i < 60 && still < 3; i++) {
        const int32_t half[2] = {0, 500000000};
        (void)syscall(SYS_nanosleep, half, nullptr);
        uint32_t gen = dev_req(d, OP_GET, nullptr, fxp, msg) == 0 && take(d, reply, sizeof reply) >= 72 ? u32(reply, 48) : 0;
        still = gen != 0 && gen == last ? still + 1 : 0;
        last = gen;
    }
    return still == 3;
}

void interfaces(int d) {
    static uint8_t reply[4096];
    ut_check(dev_req(d, OP_GET, "fxp0", 0, msg) == 0 && take(d, reply, sizeof reply) > 72 && reply[64] == 14,
             "fxp0 answers with its link address");
    fxp = number_of(reply, 24);
    dev_state = number_of(reply, 28);
    memcpy(mac, reply + 72 + 8 + 8, 6);  // name "fxp0\0" padded to 8, then the address record
    ut_check(fails(dev_req(d, OP_ADD, "tst0", 0, msg), 22), "no driver adds devices named tst: EINVAL");
    link_address(0x77);
    ut_check(send(d, msg) == 0, "fxp0 takes a new link address");
    pace();
    ut_check(settle(d), "and settles");
    int failed = 0;
    for (unsigned u = 1; u <= UNITS; u++) {
        failed += unit_req(d, 8, fxp, u, 0) != 0 || take(d, reply, sizeof reply) < 72;
        unit_index[u] = number_of(reply, 26);
        pace();
        failed += family_req(d, OP_ADD, fxp, u, unit_index[u], 0) != 0;
        pace();
        failed += address_req(d, OP_ADD, fxp, u, unit_index[u], uint8_t(u), 0) != 0;
        pace();
        failed += u % 5 == 0 && address_req(d, OP_ADD, fxp, u, unit_index[u], uint8_t(u), 1) != 0;
        pace();
    }
    ut_check(failed == 0, "units, their IPv4 families and addresses added");
}

int red(int s, int op, unsigned id) {
    header(msg, 36, 35, T_COSRED, 32, op, 11);
    put16(msg, 24, id);
    put16(msg, 26, 2);
    put16(msg, 28, 4);
    put32(msg, 32, 0x04030201);
    return send(s, msg);
}
int cls(int s, int op, unsigned id, uint8_t v) {
    header(msg, 44, 35, T_COSCLASS, 40, op, 12);
    put16(msg, 28, id);
    put16(msg, 30, 1);
    put16(msg, 32, 1);
    put16(msg, 34, 1);
    put16(msg, 36, 4);
    put32(msg, 40, v);
    return send(s, msg);
}
int ntbl(int s, int op, unsigned index, const char* name) {
    int n = name != nullptr ? int(strlen(name)) : 0;
    header(msg, 32 + (n != 0 ? (n + 4) & ~3 : 0), 36, T_NTBL, 32, op, 7);
    put16(msg, 24, index);
    msg[26] = 1;
    msg[27] = uint8_t(n != 0 ? n + 1 : 0);
    if (n != 0) memcpy(msg + 32, name, size_t(n));
    return send(s, msg);
}

void routes_and_objects(int d) {
    int failed = 0;
    for (unsigned k = 0; k < ROUTES; k++) {
        failed += route_req(d, OP_ADD, table, 0x0ac80000u | k << 8, 24) != 0;
        pace();
    }
    ut_check(failed == 0, "reject routes added");
    static uint8_t fm[40 + FILTER_LEN];
    dfw_small_filter(fm, OP_ADD, 5);
    ut_check(send(d, fm) == 0 && red(d, OP_ADD, 3) == 0 && cls(d, OP_ADD, 7, 0x55) == 0 && ntbl(d, OP_ADD, 0, "gold") == 0,
             "a filter, a RED profile, a class table and a route class");
    pace();
    header(msg, 36, 36, T_SAMPLE, 36, OP_ADD, 1);
    put16(msg, 32, 1);
    bool sample = fails(send(d, msg), EOPNOTSUPP);
    header(msg, 272, 38, T_MONITOR, 272, OP_ADD, 1);
    msg[24] = 1;
    ut_check(sample && send(d, msg) != 0, "sampling and monitoring objects are not the kernel's to make");
}

// Deletes part of what the daemon made, changes more and adds routes anew.
void churn(int d) {
    int failed = 0;
    for (unsigned u = 3; u <= UNITS; u += 3) {
        failed += address_req(d, OP_DELETE, fxp, u, unit_index[u], uint8_t(u), 0) != 0;
        pace();
        if (u % 5 == 0) failed += address_req(d, OP_DELETE, fxp, u, unit_index[u], uint8_t(u), 1) != 0;
        failed += family_req(d, OP_DELETE, fxp, u, unit_index[u], 0) != 0;
        pace();
        failed += unit_req(d, OP_DELETE, fxp, u, unit_index[u]) != 0;
        unit_index[u] = 0;
        pace();
    }
    for (unsigned u = 1; u <= UNITS; u += 3) {
        failed += unit_req(d, OP_CHANGE, fxp, u, unit_index[u], 1000 + u) != 0;
        pace();
        failed += family_req(d, OP_CHANGE, fxp, u, unit_index[u], 1400) != 0;
        pace();
    }
    for (unsigned k = 0; k < ROUTES; k += 2) {
        failed += route_req(d, OP_DELETE, table, 0x0ac80000u | k << 8, 24) != 0;
        failed += route_req(d, OP_ADD, table, 0x0ac90000u | k << 8, 24) != 0;
        pace();
    }
    failed += cls(d, OP_CHANGE, 7, 0x66) != 0;
    ut_check(failed == 0, "deletes and changes accepted");
}

// What the walk saw of the interface entries (types 0-3): their number, those whose info
// record is not of its type's size, and whether fxp0's device record names it.
struct IfRecords {
    int entries, bad_size;
    bool fxp0;
} if_records;
void note_record(const uint8_t* m, int n) {
    static const unsigned sizes[4] = {72, 76, 16, 60};
    unsigned type = m[17], len = u16(m, 48);
    if (type > 3) return;
    if_records.entries++;
    if (len != sizes[type] || 52 + int((len + 3) & ~3u) != n) {
        if_records.bad_size++;
        return;
    }
    if (type == 0 && u16(m, 52 + 8) == fxp && same(m + 52 + 12, reinterpret_cast<const uint8_t*>("fxp0"), 5))
        if_records.fxp0 = true;
}

// The sequence of the youngest queued entry, through get-next from the oldest.
uint32_t tail_seq(int s) {
    static uint8_t buf[4096];
    uint32_t seq = 0;
    if_records = {};
    header(msg, 52, 36, T_IFSTRACE, 52, OP_GET, 9);
    for (int i = 0, n; i < 100000 && send(s, msg) == 0 && (n = take(s, buf, sizeof buf)) >= 52; i++) {
        note_record(buf, n);
        seq = u32(buf, 20);
        header(msg, 52, 36, T_IFSTRACE, 52, OP_GETNEXT, 9);
        put32(msg, 20, seq);
    }
    return seq;
}

uint8_t ifs_before[65536], rt_before[65536];

// In a child of uid 1000: the query answers; every change to the daemon's objects, and every
// modifying op of any type, is refused; op 7 of any type changes nothing either.
void unprivileged(int d) {
    size_t ifs_len = dump_ifs(ifs_before, sizeof ifs_before), rt_len = dump_routes(table, rt_before, sizeof rt_before);
    uint32_t tail = tail_seq(d);
    ut_check(ifs_len != 0 && rt_len != 0 && tail != 0, "the dumps and the queue's tail before");
    int pid = fork();
    if (pid != 0) {
        int status = -1;
        ut_check(pid > 0 && wait4(pid, &status, 0, nullptr) == pid && status == 0, "uid 1000's checks all pass");
        return;
    }
    ut_check(syscall(SYS_setuid, 1000) == 0, "uid 1000 from here on");
    int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    ut_check(tail_seq(s) == tail, "the replication query answers uid 1000");
    ut_check(if_records.entries > 0 && if_records.bad_size == 0 && if_records.fxp0,
             "interface entries carry their info records (72, 76, 16, 60 bytes), fxp0's with its index and name");
    unsigned u = 1;
    static uint8_t fm[40 + FILTER_LEN];
    dfw_small_filter(fm, OP_DELETE, 5);
    link_address(0x78);
    const int mine[] = {
        unit_req(s, OP_ADD, fxp, 40, 0),       unit_req(s, 8, fxp, 40, 0),
        unit_req(s, OP_CHANGE, fxp, u, unit_index[u], 7), unit_req(s, 9, fxp, u, unit_index[u], 7),
        unit_req(s, OP_DELETE, fxp, u, unit_index[u]),
        family_req(s, OP_CHANGE, fxp, u, unit_index[u], 1300), family_req(s, OP_DELETE, fxp, u, unit_index[u], 0),
        address_req(s, OP_ADD, fxp, u, unit_index[u], 1, 9), address_req(s, OP_DELETE, fxp, u, unit_index[u], 1, 0),
        address_req(s, OP_CHANGE, fxp, u, unit_index[u], 1, 0), send(s, msg),
        route_req(s, OP_ADD, table, 0x0aca0000, 24), route_req(s, OP_DELETE, table, 0x0ac80100, 24),
        route_req(s, OP_CHANGE, table, 0x0ac80100, 24),
        table_req(s, OP_DELETE, "dmn", 0xffff), send(s, fm), red(s, OP_DELETE, 3), cls(s, OP_CHANGE, 7, 1),
        ntbl(s, OP_DELETE, 129, nullptr),
    };
    int refused = 0;
    for (int r : mine) refused += r == -1;
    ut_check(refused == int(sizeof mine / sizeof mine[0]), "every change to the daemon's objects: refused");
    static const int ops[] = {OP_ADD, OP_CHANGE, OP_DELETE, 6, 8, 9};
    int tried = 0, eperm = 0;
    for (int type = 1; type < 64; type++) {
        for (int op : ops) {
            header(msg, 128, 40, type, 20, op, 1);
            tried++;
            int r = send(s, msg);
            eperm += r == -1 && (errno == EPERM || errno == EOPNOTSUPP);
        }
        header(msg, 128, 40, type, 20, 7, 1);
        (void)send(s, msg);
    }
    ut_check(eperm == tried, "every modifying op of every type: EPERM (EOPNOTSUPP for types no processor serves)");
    ut_check(dump_ifs(ifs_out, sizeof ifs_out) == ifs_len && same(ifs_out, ifs_before, ifs_len),
             "the interfaces are as they were");
    ut_check(dump_routes(table, rt_out, sizeof rt_out) == rt_len && same(rt_out, rt_before, rt_len),
             "and the daemon's routes");
    ut_check(tail_seq(s) == tail, "and nothing was queued");
    close(s);
    ut_done();
}

// Everything goes again, so the program leaves the kernel as it found it.
void clean_up(int d) {
    int failed = 0;
    for (unsigned k = 0; k < ROUTES; k++) {
        uint32_t key = (k % 2 == 0 ? 0x0ac90000u : 0x0ac80000u) | k << 8;
        failed += route_req(d, OP_DELETE, table, key, 24) != 0;
    }
    for (unsigned u = 1; u <= UNITS; u++) {
        if (unit_index[u] == 0) continue;
        if (u % 5 == 0) failed += address_req(d, OP_DELETE, fxp, u, unit_index[u], uint8_t(u), 1) != 0;
        failed += address_req(d, OP_DELETE, fxp, u, unit_index[u], uint8_t(u), 0) != 0;
        failed += family_req(d, OP_DELETE, fxp, u, unit_index[u], 0) != 0;
        failed += unit_req(d, OP_DELETE, fxp, u, unit_index[u]) != 0;
    }
    static uint8_t fm[40 + FILTER_LEN];
    dfw_small_filter(fm, OP_DELETE, 5);
    failed += send(d, fm) != 0 || ntbl(d, OP_DELETE, 129, nullptr) != 0;
    header(msg, 20, 35, 33, 20, OP_DELETE, 1);  // the CoS state, all of it
    failed += send(d, msg) != 0;
    link_address(mac[5]);
    failed += send(d, msg) != 0;
    ut_check(failed == 0, "the daemon deletes what it made");
}

}  // namespace

extern "C" int main(int, char**) {
    int d = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    slow_fd = client(ALL_GROUPS);
    ut_check(d >= 0 && slow_fd >= 0, "the daemon's socket and a slow replication client");
    interfaces(d);
    second_table(d);
    late_fd = client(ALL_GROUPS);
    ut_check(late_fd >= 0, "a second client opens half-way, replaying the live state");
    routes_and_objects(d);
    churn(d);
    slow.drain(slow_fd);
    late.drain(late_fd);
    ut_check(slow.ended && late.ended, "both clients read to the end of the stream");
    matches_dumps(slow, "the slow client");
    matches_dumps(late, "the late client");
    const int kinds[4] = {T_DFW, T_COSRED, T_COSCLASS, T_NTBL};
    int once = 0;
    for (int k : kinds) once += slow.adds[k] == 1 && late.adds[k] == 1;
    ut_check(once == 4, "each saw the filter, the RED profile, the class table and the route class added once");
    ut_check(slow.adds[T_SAMPLE] == 0 && slow.adds[T_MONITOR] == 0, "and no sampling or monitoring object");
    int a = client(0xf);
    ifonly.drain(a);
    ut_check(a >= 0 && ifonly.ended && ifonly.adds[T_IFL] > UNITS / 2, "a client of groups 0-3 reads past every unit");
    ut_check(differences(ifonly, ifs_out, dump_ifs(ifs_out, sizeof ifs_out), 0xf << T_IFD, -1) == 0 && ifonly.clean(),
             "and holds the dumped interfaces");
    unprivileged(d);
    second_table_gone(d);
    clean_up(d);
    close(a);
    close(late_fd);
    close(slow_fd);
    close(d);
    ut_done();
}
