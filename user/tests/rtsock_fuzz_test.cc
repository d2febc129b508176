// The routing-socket sequence fuzzer, as a root daemon: seeded sequences of requests that carry
// state from one to the next (route tables, VLAN units of fxp0 with their IPv4 families bound
// to those tables and their addresses, routes with next hops of every kind the socket makes:
// reject, discard, unicast, weighted lists, indexed next hops by forwarding class, multicast
// interface lists, RPF lists; sample next hops), a fifth of them mutated, and messages of every
// type with random bodies. After each
// refused request a listener in every group (own reports on) must have heard nothing of it.
// Every epoch of requests ends with a read-back of the model (gets and dumps of tables,
// routes with the kind of their next hop where it is the model's, units, families, addresses,
// and sample next hops with their members), then everything is deleted (the socket's own
// request statistics a random message may have started included), the dumps must show none
// of it, no indexed or sample next hop may outlive it, and the kernel's allocator types and
// zones must be back where they stood. Then a replication client stops reading while routes
// churn (stuck_client). Seed and length come from the kernel words rtsock_fuzz.seed and
// rtsock_fuzz.steps (a longer run: a larger steps word); the seed is printed with a failure.
#include "../sbin/census.h"
#include "rtsock_ifs.h"

using namespace rtsmsg;

extern "C" int getpid(void);

namespace {

enum : int { T_RNH = 10, T_RTSTATBLK = 26, T_IFRTB = 32, OP_ADD_GET = 8, ENOENT = 2, EEXIST = 17 };
enum : int { NH_DISCARD = 0, NH_UNICAST = 2, NH_UNILIST = 3, NH_INDEXED = 4, NH_MROUTE = 10, NH_SAMPLE = 20 };
enum : int { LIST_IFLIST = 1, LIST_MEMBERS = 3, LIST_INDEXED = 4, ROUTE_VERSIONS = 5 };
enum : int { KIND_INDEXED = 6, KINDS = 7 };
constexpr uint16_t DEFAULT_CLASS = 0x7fff;
constexpr uint32_t OWN_REPORTS = 1u << 30, EVERY_GROUP = (1u << 26) - 1;
constexpr int TABLES = 3, UNITS = 6, ADDRS = 3, ROUTES = 16, SAMPLES = 4, EPOCH = 250;
constexpr unsigned UNIT_BASE = 200;  // fxp0's VLAN units the fuzzer makes: 200 on

// ---------------------------------------------------------------- the run's parameters

uint32_t seed = 1, steps = 1500, rng;
uint32_t rnd() {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng;
}
uint32_t below(uint32_t n) { return rnd() % n; }
bool chance(uint32_t percent) { return below(100) < percent; }

// The kernel-environment value of name (a number), or fallback.
uint32_t kenv_number(const char* name, uint32_t fallback) {
    int mib[12] = {0, 3};
    size_t len = sizeof mib;
    const char node[] = "kern.environment";
    if (__sysctl(mib, 2, mib, &len, node, sizeof node - 1) != 0 || len >= sizeof mib) return fallback;
    unsigned depth = unsigned(len / sizeof(int));
    size_t n = strlen(name);
    for (int i = 0; i < 512; i++) {
        char entry[256];
        mib[depth] = 0;
        mib[depth + 1] = i;
        size_t elen = sizeof entry - 1;
        if (__sysctl(mib, depth + 2, entry, &elen, nullptr, 0) != 0) return fallback;
        entry[elen] = '\0';
        if (strlen(entry) <= n || entry[n] != '=' || !same(entry, name, n)) continue;
        uint32_t v = 0;
        for (const char* p = entry + n + 1; *p >= '0' && *p <= '9'; p++) v = v * 10 + uint32_t(*p - '0');
        return v;
    }
    return fallback;
}

void print_num(const char* what, uint32_t v) {
    char num[12];
    utoa(v, num);
    ut_print(what);
    ut_print(num);
}

// ---------------------------------------------------------------- the model

struct Unit {
    bool alive, family;
    unsigned index, table_id;  // the family's table
    bool addr[ADDRS];
};
struct Model {
    bool table[TABLES];
    unsigned table_id[TABLES];
    Unit unit[UNITS];
    bool route[TABLES + 2][ROUTES];  // [0]: the default table; the last: none (stray tables)
    uint8_t kind[TABLES + 2][ROUTES];  // the next hop's kind of a route the model holds
    unsigned sample[SAMPLES];        // next-hop index, 0: none
    unsigned members[SAMPLES];       // a sample next hop's member count
};
Model model;

int d = -1, listener = -1;
unsigned fxp;  // fxp0's device index
uint8_t versions[64];  // as the socket gives them: the count, then by type
uint8_t version(int type) { return versions[1 + type]; }
uint32_t step, seq_no = 0x5a000000;
bool dirty;  // a mutated or random request was accepted this epoch: the model may be off
int phantoms, mismatches;

uint8_t msg[2048], reply[4096];
int reply_len;

void table_name(int slot, char* name) {
    name[0] = 'f';
    name[1] = 'z';
    name[2] = char('0' + slot);
    name[3] = '\0';
}
// The id of table slot - 1 (0: the default table); a slot without a table names none.
unsigned table_id_of(unsigned slot1) {
    if (slot1 == 0) return 0;
    return model.table[slot1 - 1] ? model.table_id[slot1 - 1] : 0xfff0;
}

// ---------------------------------------------------------------- sending and listening

void describe(const char* what, const uint8_t* m, int len, int err) {
    print_num("rtsock_fuzz: seed ", seed);
    print_num(" step ", step);
    ut_print(": ");
    ut_print(what);
    print_num(": type ", m[3]);
    print_num(" op ", m[14]);
    print_num(" len ", uint32_t(len));
    print_num(" errno ", uint32_t(err));
    ut_print("\n");
    // The request's bytes, 32 a line: enough to send it again by hand.
    static const char hex[] = "0123456789abcdef";
    for (int at = 0; at < len; at += 32) {
        char line[16 + 3 * 32 + 2];
        int n = 0;
        for (const char* p = "rtsock_fuzz:   "; *p != '\0'; p++) line[n++] = *p;
        for (int i = at; i < len && i < at + 32; i++) {
            line[n++] = hex[m[i] >> 4];
            line[n++] = hex[m[i] & 15];
            line[n++] = ' ';
        }
        line[n - 1] = '\n';
        line[n] = '\0';
        ut_print(line);
    }
}

// Reads every pending listener report; the number that came from this process.
int own_reports(int* type, int* op) {
    static uint8_t buf[4096];
    int own = 0;
    for (int got; (got = take(listener, buf, sizeof buf)) >= 0;) {
        if (got < 16 || u32(buf, 8) != 0) continue;
        if (own++ == 0) {
            *type = buf[3];
            *op = buf[14];
        }
    }
    return own;
}

// Sends len bytes of m: 0 or the errno. Replies land in `reply`; a refusal must leave the
// listener without a report of its own.
int request(const uint8_t* m, int len) {
    reply_len = -1;
    int r = sendto(d, m, unsigned(len), 0, nullptr, 0);
    int err = r == len ? 0 : errno;
    for (int got; (got = take(d, reply, sizeof reply)) >= 0;)
        if (reply_len < 0) reply_len = got;
    int type = 0, op = 0;
    int own = own_reports(&type, &op);
    if (err != 0 && own != 0) {
        if (phantoms++ < 8) {
            describe("a refused request was reported", m, len, err);
            print_num("rtsock_fuzz:   first report: type ", uint32_t(type));
            print_num(" op ", uint32_t(op));
            print_num(" reports ", uint32_t(own));
            ut_print("\n");
        }
    }
    return err;
}

// A valid request of the model: sent whole or, a fifth of the time, mutated (then the model
// keeps its state and only a refusal is checked).
bool mutating;
int send_valid(int len) {
    put32(msg, 4, ++seq_no);
    if (!mutating) return request(msg, len);
    static uint8_t m[2048];
    memcpy(m, msg, size_t(len));
    int n = len;
    switch (below(6)) {
    case 0: m[16 + below(uint32_t(len - 16))] = uint8_t(rnd()); break;
    case 1: {
        static const uint16_t odd[] = {0, 1, 2, 0x7fff, 0x8000, 0xffff, 0xfffe, 64};
        int at = 16 + 2 * int(below(uint32_t(len - 17) / 2));
        put16(m, at, odd[below(8)]);
        break;
    }
    case 2: n = 16 + int(below(uint32_t(len - 16))); break;
    case 3: m[14] = uint8_t(below(12)); break;
    case 4: put16(m, 12, u16(m, 12) + (chance(50) ? 4 : -4)); break;
    default:
        for (int i = 0; i < 3; i++) m[16 + below(uint32_t(len - 16))] ^= uint8_t(1u << below(8));
        break;
    }
    int err = request(m, n);
    if (err == 0) dirty = true;
    return err;
}

// ---------------------------------------------------------------- message builders

void table_msg(int op, int slot) {
    char name[4];
    table_name(slot, name);
    header(msg, 68, version(T_TABLE), T_TABLE, 56, op, 0);
    put16(msg, 24, 0xffff);
    msg[26] = AF_INET_;
    put16(msg, 32, 1);
    put16(msg, 34, 1);
    msg[44] = 4;
    memcpy(msg + 56, name, 4);
    msg[46] = 5;
    memcpy(msg + 60, "null", 5);
}

void unit_msg(int op, unsigned slot, unsigned index) {
    header(msg, 84, version(T_IFL), T_IFL, 72, op, 0);
    unsigned unit = UNIT_BASE + slot;
    put16(msg, 24, unit);
    put16(msg, 26, index);
    put16(msg, 28, fxp);
    msg[57] = 12;
    msg[72] = 12;
    msg[80] = uint8_t(unit >> 8);
    msg[81] = uint8_t(unit);
}

void family_msg(int op, unsigned slot, unsigned table) {
    header(msg, 60, version(T_IFF), T_IFF, 60, op, 0);
    put16(msg, 24, UNIT_BASE + slot);
    put16(msg, 26, model.unit[slot].index);
    put16(msg, 28, fxp);
    put16(msg, 50, table);
    msg[52] = AF_INET_;
}

// 10.(100 + slot).k.1/24
void address_msg(int op, unsigned slot, unsigned k) {
    header(msg, 64, version(T_IFA), T_IFA, 56, op, 0);
    put16(msg, 24, UNIT_BASE + slot);
    put16(msg, 26, model.unit[slot].index);
    put16(msg, 28, fxp);
    put16(msg, 30, 24);
    msg[36] = AF_INET_;
    put16(msg, 42, 24);
    put16(msg, 44, 32);
    const uint8_t keys[8] = {10, uint8_t(100 + slot), uint8_t(k), 0, 10, uint8_t(100 + slot), uint8_t(k), 1};
    memcpy(msg + 56, keys, 8);
}

void sockaddr_at(uint8_t* at, uint8_t a, uint8_t b, uint8_t c, uint8_t e) {
    const uint8_t sa[8] = {8, AF_INET_, 0, 0, a, b, c, e};
    memcpy(at, sa, 8);
}

// A unit index the requests name: mostly one the model holds, sometimes a dead or odd one.
unsigned some_unit_index() {
    unsigned s = below(UNITS);
    if (chance(85) && model.unit[s].alive) return model.unit[s].index;
    static const unsigned odd[] = {0, 1, 64, 0xffff};
    return chance(50) ? model.unit[s].index : odd[below(4)];
}

// A gateway next to one of the model's addresses (or a made-up one).
void gateway_at(uint8_t* at, unsigned* ifl) {
    unsigned s = below(UNITS), k = below(ADDRS);
    *ifl = model.unit[s].alive ? model.unit[s].index : some_unit_index();
    sockaddr_at(at, 10, uint8_t(100 + s), uint8_t(k), uint8_t(2 + below(3)));
}

// Two unicast members after a route's fixed part (len bytes): elements of `base` bytes, the
// gateway after them, value[i] at `at` (a weight or a class); the list length in the header.
int two_members(uint8_t* m, int len, int base, int at, const uint16_t (&value)[2], unsigned* ifl) {
    int start = len;
    for (int i = 0; i < 2; i++) {
        uint8_t* e = m + len;
        put16(e, 0, unsigned(base + 8));
        e[2] = NH_UNICAST;
        gateway_at(e + base, ifl);
        put16(e, 4, *ifl);
        put16(e, at, value[i]);
        len += base + 8;
    }
    put16(m, 48, unsigned(len - start));
    return len;
}

// Route r (172.16.r.0/24) of table slot t, with a next hop of a random kind.
int route_msg(int op, unsigned t, unsigned r, int kind = -2) {
    uint8_t* m = msg;
    if (kind == -2) kind = op == OP_DELETE || op == OP_GET ? -1 : int(below(KINDS));
    int len = 72;
    memset(m, 0, sizeof msg);
    put16(m, 24, table_id_of(t));
    m[26] = AF_INET_;
    m[27] = RT_USER;
    m[29] = NH_REJECT;
    put16(m, 42, 24);
    m[68] = 172;
    m[69] = 16;
    m[70] = uint8_t(r);
    unsigned ifl = 0;
    switch (kind) {
    case 1: m[29] = NH_DISCARD; break;
    case 2:
        m[29] = NH_UNICAST;
        m[56] = 8;
        gateway_at(m + len, &ifl);
        put16(m, 34, ifl);
        len += 8;
        break;
    case 3: {  // a multicast route to an interface list (0: the router itself)
        m[29] = NH_MROUTE;
        m[31] = LIST_IFLIST;
        unsigned n = 1 + below(3);
        uint16_t v[3];
        for (unsigned i = 0; i < n; i++) v[i] = uint16_t(i == 0 && chance(40) ? 0 : some_unit_index());
        for (unsigned i = 0; i < n; i++) put16(m, len + 2 * int(i), v[i]);
        put16(m, 48, 2 * n);
        len += (2 * int(n) + 3) & ~3;
        break;
    }
    case 4:  // weighted list of two unicast members
        m[29] = NH_UNILIST;
        m[31] = LIST_MEMBERS;
        len = two_members(m, len, 36, 32, {1, 2}, &ifl);
        break;
    case KIND_INDEXED:  // an indexed next hop: a unicast member for class 0 and one by default
        m[29] = NH_INDEXED;
        m[31] = LIST_INDEXED;
        len = two_members(m, len, 44, 12, {0, DEFAULT_CLASS}, &ifl);
        break;
    case 5: {  // an RPF interface list beside a reject next hop
        unsigned n = 1 + below(2);
        for (unsigned i = 0; i < n; i++) put16(m, len + 2 * int(i), some_unit_index() + i);
        m[61] = uint8_t(2 * n);
        len += 4;
        break;
    }
    default: break;
    }
    // The header last: header() would clear the body.
    put16(m, 0, unsigned(len));
    m[2] = version(T_ROUTE);
    m[3] = T_ROUTE;
    put16(m, 12, 68);
    m[14] = uint8_t(op);
    return len;
}

// A sample next hop of two or three unicast members (op ADD_GET answers with its index).
int sample_msg(int op, unsigned index) {
    uint8_t* m = msg;
    int n = op == OP_DELETE ? 0 : 2 + int(below(2));
    int len = 56 + n * 40;
    header(m, len, version(T_RNH), T_RNH, 56, op, 0);
    put16(m, 24, index);
    m[28] = AF_INET_;
    m[29] = NH_SAMPLE;
    if (n == 0) return len;
    unsigned t = below(TABLES + 1);
    put16(m, 42, table_id_of(t));
    m[44] = LIST_MEMBERS;
    put16(m, 40, unsigned(n * 40));
    for (int i = 0; i < n; i++) {
        uint8_t* e = m + 56 + i * 40;
        unsigned ifl;
        put16(e, 0, 40);
        e[2] = NH_UNICAST;
        gateway_at(e + 32, &ifl);
        put16(e, 4, ifl);
    }
    return len;
}

// ---------------------------------------------------------------- the steps

void step_table() {
    int slot = int(below(TABLES));
    bool add = !model.table[slot] || chance(15);
    table_msg(add ? OP_ADD : OP_DELETE, slot);
    if (send_valid(68) != 0 || mutating) return;
    if (!add) {
        // A table with routes or a family bound to it is only marked deleted, and goes with
        // the last of them: the model does not follow that.
        bool busy = false;
        for (bool r : model.route[slot + 1]) busy |= r;
        for (const Unit& u : model.unit) busy |= u.family && u.table_id == model.table_id[slot];
        dirty |= busy;
        model.table[slot] = false;
        for (bool& r : model.route[slot + 1]) r = false;
        return;
    }
    table_msg(OP_GET, slot);
    if (request(msg, 68) == 0 && reply_len >= 56) {
        model.table[slot] = true;
        model.table_id[slot] = u16(reply, 24);
    }
}

void step_unit() {
    unsigned s = below(UNITS);
    Unit& u = model.unit[s];
    if (!u.alive) {
        unit_msg(OP_ADD_GET, s, 0);
        if (send_valid(84) == 0 && !mutating && reply_len >= 72) {
            u = Unit{};
            u.alive = true;
            u.index = u16(reply, 26);
        }
        return;
    }
    if (!u.family) {
        if (chance(20)) {
            unit_msg(OP_DELETE, s, u.index);
            if (send_valid(84) == 0 && !mutating) u = Unit{};
            return;
        }
        unsigned t = below(TABLES + 1);
        family_msg(OP_ADD, s, table_id_of(t));
        if (send_valid(60) == 0 && !mutating) {
            u.family = true;
            u.table_id = table_id_of(t);
        }
        return;
    }
    unsigned k = below(ADDRS);
    if (chance(15)) {
        family_msg(OP_DELETE, s, 0);
        if (send_valid(60) == 0 && !mutating) {
            u.family = false;
            for (bool& a : u.addr) a = false;
        }
        return;
    }
    address_msg(u.addr[k] ? OP_DELETE : OP_ADD, s, k);
    if (send_valid(64) == 0 && !mutating) u.addr[k] = !u.addr[k];
}

void step_route() {
    unsigned t = below(TABLES + 1), r = below(ROUTES);
    bool& alive = model.route[t][r];
    int op = !alive ? OP_ADD : chance(40) ? OP_DELETE : chance(50) ? OP_CHANGE : OP_GET;
    int kind = op == OP_DELETE || op == OP_GET ? -1 : int(below(KINDS));
    int len = route_msg(op, t, r, kind);
    if (send_valid(len) != 0 || mutating) return;
    if (op == OP_ADD) alive = true;
    if (op == OP_DELETE) alive = false;
    if (op == OP_ADD || op == OP_CHANGE) model.kind[t][r] = uint8_t(kind);
}

void step_sample() {
    unsigned s = below(SAMPLES);
    if (model.sample[s] == 0 || chance(20)) {
        int len = sample_msg(OP_ADD_GET, 0);
        if (send_valid(len) == 0 && !mutating && reply_len >= 56 && model.sample[s] == 0) {
            model.sample[s] = u16(reply, 24);
            model.members[s] = unsigned(len - 56) / 40;
        }
        return;
    }
    int len = sample_msg(OP_DELETE, model.sample[s]);
    if (send_valid(len) == 0 && !mutating) model.sample[s] = 0;
}

// A message of any type with an arbitrary body, mostly of the type's version.
void step_any() {
    int type = 1 + int(below(55));
    int fixed = 20 + 4 * int(below(20));
    int len = fixed + 4 * int(below(8));
    // Op 6 clears statistics: a device's baseline is kept for good once made, which the leak
    // check would count; every other op of every type goes.
    int op = int(below(10));
    if (op == 6) op = 7;
    header(msg, len, chance(90) ? version(type) : uint8_t(rnd()), type, fixed, op, ++seq_no);
    if (chance(60))
        for (int i = 16; i < len; i++) msg[i] = chance(20) ? uint8_t(rnd()) : 0;
    if (request(msg, len) == 0 && op != OP_GET && op != OP_GETNEXT) dirty = true;
}

// ---------------------------------------------------------------- read-back of the model

void mismatch(const char* what, unsigned a, unsigned b) {
    if (mismatches++ >= 8) return;
    print_num("rtsock_fuzz: seed ", seed);
    print_num(" step ", step);
    ut_print(": ");
    ut_print(what);
    print_num(" ", a);
    print_num(" ", b);
    ut_print("\n");
}

bool found(int len) { return request(msg, len) == 0; }

// Keys of IPv4 routes may run past the address into the lookup key's other fields (a multicast
// group and a source prefix): 136 bits at most, more than room enough in eight words.
constexpr int KEY_WORDS_MAX = 8;
struct Dumped {
    uint8_t type;
    uint16_t bits;
    uint8_t key[4 * KEY_WORDS_MAX];
};
int key_words(unsigned bits) { return int(bits > 32u * KEY_WORDS_MAX ? KEY_WORDS_MAX : (bits + 31) / 32); }
constexpr int MAX_DUMPED = 64;
Dumped dumped[MAX_DUMPED];  // the last dump's routes of the daemon

// The daemon's routes (types 1 and 2) in table id's dump, 172.16/16 ones by their third byte.
int dumped_routes(unsigned id, bool* seen) {
    static uint8_t out[65536];
    int name[8] = {CTL_NET, AF_ROUTE, 0, AF_INET_, 1, 0x780, int(id)};
    size_t len = sizeof out;
    if (__sysctl(name, 7, out, &len, nullptr, 0) != 0) return -1;
    int n = 0;
    for (size_t off = 0; off + 68 <= len && u16(out, int(off)) >= 68; off += u16(out, int(off))) {
        const uint8_t* m = out + off;
        // The daemon's, discard ones included; keyless ones too (a mutated add's 0/0 beside
        // the table's default route kept the table for good, seeds 9 and 10).
        if (m[27] != RT_USER && m[27] != RT_USER + 1) continue;
        if (n < MAX_DUMPED) {
            Dumped& e = dumped[n];
            e.type = m[27];
            e.bits = u16(m, 42);
            memset(e.key, 0, sizeof e.key);
            int room = u16(m, 0) - 68, bytes = 4 * key_words(e.bits);
            memcpy(e.key, m + 68, size_t(bytes < room ? bytes : room));
        }
        n++;
        if (m[68] == 172 && m[69] == 16 && u16(m, 42) == 24 && m[70] < ROUTES) seen[m[70]] = true;
    }
    return n;
}

void read_back() {
    for (int s = 0; s < TABLES; s++) {
        table_msg(OP_GET, s);
        bool got = found(68);
        // A deleted table stays until no family is bound to it.
        bool bound = false;
        for (const Unit& u : model.unit) bound |= got && u.family && reply_len >= 56 && u.table_id == u16(reply, 24);
        if (got != model.table[s] && !bound) mismatch("table slot held / read back", unsigned(s), got);
    }
    for (unsigned t = 0; t <= TABLES; t++) {
        if (t != 0 && !model.table[t - 1]) continue;
        int held = 0;
        for (unsigned r = 0; r < ROUTES; r++) {
            held += model.route[t][r];
            bool got = found(route_msg(OP_GET, t, r));
            if (got != model.route[t][r])
                mismatch(got ? "route found, deleted (table slot, 172.16.r/24)" : "route gone, added (table slot, 172.16.r/24)",
                         t, r);
            else if (got && model.kind[t][r] == KIND_INDEXED && (reply_len < 72 || reply[29] != NH_INDEXED))
                mismatch("indexed route reads back with another next hop (table slot, 172.16.r/24)", t, r);
        }
        bool seen[ROUTES] = {};
        int n = dumped_routes(table_id_of(t), seen);
        if (n != held) mismatch("user routes dumped / held in table slot", unsigned(n), t);
    }
    for (unsigned s = 0; s < UNITS; s++) {
        const Unit& u = model.unit[s];
        unit_msg(OP_GET, s, 0);
        bool got = found(84);
        if (got != u.alive) mismatch("unit slot held / read back", s, got);
        if (!u.alive) continue;
        if (got && reply_len >= 72 && u16(reply, 26) != u.index) mismatch("unit slot's index changed", s, u16(reply, 26));
        family_msg(OP_GET, s, 0);
        got = found(60);
        if (got != u.family) mismatch("family of unit slot held / read back", s, got);
        if (got && reply_len >= 60 && u16(reply, 50) != u.table_id)
            mismatch("family of unit slot in table", s, u16(reply, 50));
        for (unsigned k = 0; k < ADDRS && u.family; k++) {
            address_msg(OP_GET, s, k);
            got = found(64);
            if (got != u.addr[k]) mismatch("address (unit slot, k) held / read back", s, k);
        }
    }
    for (unsigned s = 0; s < SAMPLES; s++) {
        if (model.sample[s] == 0) continue;
        header(msg, 56, version(T_RNH), T_RNH, 56, OP_GET, 0);
        put16(msg, 24, model.sample[s]);
        msg[28] = AF_INET_;
        msg[29] = NH_SAMPLE;
        if (!found(56) || reply_len < 56 || reply[29] != NH_SAMPLE) {
            mismatch("sample next hop gone", s, model.sample[s]);
            continue;
        }
        if (u16(reply, 40) != model.members[s] * 40) mismatch("sample next hop's member bytes", s, u16(reply, 40));
    }
}

// ---------------------------------------------------------------- deleting everything

void delete_routes_of(unsigned id, unsigned t) {
    bool seen[ROUTES] = {};
    int n = dumped_routes(id, seen);
    for (int i = 0; i < n && i < MAX_DUMPED; i++) {
        int len = route_msg(OP_DELETE, t, 0);
        put16(msg, 24, id);
        msg[27] = dumped[i].type;
        put16(msg, 42, dumped[i].bits);
        len = 68 + 4 * key_words(dumped[i].bits);
        memcpy(msg + 68, dumped[i].key, size_t(len - 68));
        put16(msg, 0, unsigned(len));
        (void)request(msg, len);
    }
    for (bool& r : model.route[t]) r = false;
}
void delete_routes(unsigned t) { delete_routes_of(table_id_of(t), t); }

bool had_unit0;  // fxp0 had its unit 0 before the run: that one is not the fuzzer's

// The interface dump (devices, units, families, addresses), in `out`; its length, 0 if none.
size_t interface_dump(uint8_t* out, size_t cap) {
    int name[6] = {CTL_NET, AF_ROUTE, 0, 0, 3, 0xf};
    size_t len = cap;
    return __sysctl(name, 6, out, &len, nullptr, 0) == 0 ? len : 0;
}

bool fxp_has_unit0() {
    static uint8_t out[65536];
    size_t len = interface_dump(out, sizeof out);
    for (size_t off = 0; off + 60 <= len && u16(out, int(off)) >= 20; off += u16(out, int(off)))
        if (out[off + 3] == T_IFL && u16(out, int(off) + 28) == fxp && u16(out, int(off) + 24) == 0) return true;
    return false;
}

// What mutated adds made on fxp0 besides the model: addresses of any keys and families of any
// family number on every unit, then, with `units`, units under numbers the model does not use
// (unit 0 among them, a mutated add may make it tagged: seed 5 kept one, its VLAN node and tag).
void delete_strays(bool units) {
    static uint8_t out[65536];
    size_t len = interface_dump(out, sizeof out);
    struct {
        unsigned unit, index, af;  // af 0: the unit itself
    } found[64];
    unsigned n = 0;
    for (size_t off = 0; off + 60 <= len && u16(out, int(off)) >= 20 && n < 64; off += u16(out, int(off))) {
        const uint8_t* m = out + off;
        bool ours = u16(m, 28) == fxp && (u16(m, 24) != 0 || !had_unit0);
        // An address goes by its own message sent back as a delete: its keys may be any.
        if (ours && m[3] == T_IFA && u16(m, 0) <= sizeof msg) {
            memcpy(msg, m, u16(m, 0));
            msg[14] = OP_DELETE;
            (void)request(msg, u16(m, 0));
        }
        if (ours && (m[3] == T_IFF || (units && m[3] == T_IFL)))
            found[n++] = {u16(m, 24), u16(m, 26), m[3] == T_IFF ? m[52] : 0u};
    }
    for (unsigned i = 0; i < n; i++) {
        unsigned unit = found[i].unit, index = found[i].index, af = found[i].af;
        bool family = af != 0;
        header(msg, family ? 60 : 72, version(family ? T_IFF : T_IFL), family ? T_IFF : T_IFL, family ? 60 : 72,
               OP_DELETE, 0);
        put16(msg, 24, unit);
        put16(msg, 26, index);
        put16(msg, 28, fxp);
        if (family) msg[52] = uint8_t(af);
        int e = request(msg, family ? 60 : 72);
        if (!family && e != 0) mismatch("a unit of fxp0 does not go (unit, errno)", unit, unsigned(e));
    }
}

// Tables a mutated add made under another name: found by id and deleted by id.
void delete_stray_tables() {
    for (unsigned id = 1, tries = 0; tries < 64; tries++) {
        table_msg(OP_GETNEXT, 0);
        put16(msg, 24, id);
        if (request(msg, 68) != 0 || reply_len < 56 || u16(reply, 24) <= id) return;
        id = u16(reply, 24);
        delete_routes_of(id, TABLES + 1);
        table_msg(OP_DELETE, 0);
        put16(msg, 24, id);
        (void)request(msg, 68);
    }
}

// A unit index's binding to a route table (type 32).
void binding_msg(int op, unsigned index, unsigned table) {
    header(msg, 56, version(T_IFRTB), T_IFRTB, 56, op, 0);
    put16(msg, 18, index);
    put16(msg, 20, table);
    msg[22] = AF_INET_;
}

// Bindings random messages made of units the fuzzer does not delete to tables it does.
void delete_bindings() {
    for (unsigned index = 0, tries = 0; tries < 256; tries++) {
        binding_msg(OP_GETNEXT, index, 0);
        if (request(msg, 56) != 0 || reply_len < 22 || u16(reply, 18) <= index) return;
        index = u16(reply, 18);
        if (u16(reply, 20) == 0) continue;
        binding_msg(OP_DELETE, index, 0);
        (void)request(msg, 56);
    }
}

// Deletes whatever the epoch made, by the model and, for what mutated requests may have
// made besides, by trying every name the fuzzer uses; then nothing of it may be left.
void delete_all() {
    for (unsigned t = 0; t <= TABLES; t++)
        if (t == 0 || model.table[t - 1]) delete_routes(t);
    for (unsigned& s : model.sample) {
        if (s != 0) (void)request(msg, sample_msg(OP_DELETE, s));
        s = 0;
    }
    // Next hops made by name alone (sample, indirect, service) that mutated requests made.
    for (unsigned index = 0, tries = 0; tries < 4096; tries++) {
        header(msg, 56, version(T_RNH), T_RNH, 56, OP_GETNEXT, 0);
        put16(msg, 24, index);
        if (request(msg, 56) != 0 || reply_len < 56 || u16(reply, 24) <= index) break;
        index = u16(reply, 24);
        uint8_t type = reply[29], af = reply[28];
        if (type != NH_SAMPLE && type != 5 && type != 22) continue;
        header(msg, 56, version(T_RNH), T_RNH, 56, OP_DELETE, 0);
        put16(msg, 24, index);
        msg[28] = af;
        msg[29] = type;
        (void)request(msg, 56);
    }
    // Request statistics a random message of type 26 may have started: on the daemon's socket,
    // or by the fuzzer's process id on every routing socket it has (the listener's too).
    header(msg, 28, version(T_RTSTATBLK), T_RTSTATBLK, 28, OP_DELETE, 0);
    put32(msg, 24, uint32_t(getpid()));
    (void)request(msg, 28);
    delete_strays(false);
    delete_bindings();
    for (unsigned s = 0; s < UNITS; s++) {
        Unit& u = model.unit[s];
        unit_msg(OP_GET, s, 0);
        if (!found(84) || reply_len < 72) {
            u = Unit{};
            continue;
        }
        u.index = u16(reply, 26);
        for (unsigned k = 0; k < ADDRS; k++) {
            address_msg(OP_DELETE, s, k);
            (void)request(msg, 64);
        }
        family_msg(OP_DELETE, s, 0);
        (void)request(msg, 60);
        unit_msg(OP_DELETE, s, u.index);
        if (request(msg, 84) != 0) mismatch("unit slot does not go", s, 0);
        u = Unit{};
    }
    for (int s = 0; s < TABLES; s++) {
        table_msg(OP_GET, s);
        if (!found(68)) {
            model.table[s] = false;  // gone already (a mutated delete, or freed with its last route)
            for (bool& r : model.route[s + 1]) r = false;
            continue;
        }
        model.table_id[s] = u16(reply, 24);
        model.table[s] = true;
        delete_routes(unsigned(s) + 1);
        table_msg(OP_DELETE, s);
        // ENOENT: deleted before and freed with its last route just now.
        if (int e = request(msg, 68); e != 0 && e != ENOENT) mismatch("table slot does not go", unsigned(s), unsigned(e));
        model.table[s] = false;
    }
    delete_strays(true);
    delete_stray_tables();
    read_back();  // the empty model: nothing may be found
    // Indexed and sample next hops live only as long as their routes and their names.
    for (unsigned index = 0, tries = 0; tries < 4096; tries++) {
        header(msg, 56, version(T_RNH), T_RNH, 56, OP_GETNEXT, 0);
        put16(msg, 24, index);
        if (request(msg, 56) != 0 || reply_len < 56 || u16(reply, 24) <= index) break;
        index = u16(reply, 24);
        if (reply[29] == NH_INDEXED || reply[29] == NH_SAMPLE) mismatch("next hop left after everything went (index, type)", index, reply[29]);
    }
}

// Sequences the fuzzer found, kept as they were: each panicked or was reported refused.
void fixed_cases() {
    // An address in a second table: its table's ".local." unit is not unit 0.
    model.table[0] = false;
    table_msg(OP_ADD, 0);
    bool ok = request(msg, 68) == 0;
    table_msg(OP_GET, 0);
    ok = ok && request(msg, 68) == 0 && reply_len >= 56;
    model.table[0] = ok;
    model.table_id[0] = ok ? u16(reply, 24) : 0;
    unit_msg(OP_ADD_GET, 0, 0);
    ok = ok && request(msg, 84) == 0 && reply_len >= 72;
    Unit& u = model.unit[0];
    u = Unit{ok, ok, ok ? u16(reply, 26) : 0, model.table_id[0], {}};
    family_msg(OP_ADD, 0, model.table_id[0]);
    ok = ok && request(msg, 60) == 0;
    address_msg(OP_ADD, 0, 0);
    ok = ok && request(msg, 64) == 0;
    u.addr[0] = ok;
    ut_check(ok, "fixed: t01, a unit with its IPv4 family in it and an address");
    // The same name again, declared a byte short of its zero (seed 22): refused, EEXIST.
    table_msg(OP_ADD, 0);
    msg[44] = 3;
    ut_check(request(msg, 68) == EEXIST, "fixed: a table named as one there, without its zero, is refused");
    // A multicast route to an interface list, then its deletion: the list goes back to the
    // tree it came from.
    int len = route_msg(OP_ADD, 0, 0, 3);
    put16(msg, 48, 2);
    put16(msg, 72, u.index);
    ok = request(msg, len) == 0;
    ut_check(ok && request(msg, route_msg(OP_DELETE, 0, 0)) == 0, "fixed: a multicast route to fxp0.200 added and deleted");
    // Lists whose second member cannot be made: refused, and the first member made meanwhile
    // is never reported (request() counts any report).
    len = sample_msg(OP_ADD_GET, 0);
    sockaddr_at(msg + 56 + 32, 10, 100, 0, 2);
    put16(msg, 56 + 4, u.index);
    put16(msg, 56 + 40 + 4, 0xfff0);
    ut_check(request(msg, len) != 0, "fixed: a sample next hop with a member on no unit is refused");
    len = route_msg(OP_ADD, 0, 1, 4);
    sockaddr_at(msg + 72 + 36, 10, 100, 0, 2);
    put16(msg, 72 + 4, u.index);
    put16(msg, 72 + 44 + 4, 0xfff0);
    ut_check(request(msg, len) != 0, "fixed: a weighted list with a member on no unit is refused");
    // A weighted list asking for an index another kind of next hop holds (seed 41, step
    // 39444: table 0's table next hop): refused before its members are made and reported.
    len = route_msg(OP_ADD, 1, 2, 4);
    for (int i = 0; i < 2; i++) {
        sockaddr_at(msg + 72 + 44 * i + 36, 10, 100, 0, uint8_t(2 + i));
        put16(msg, 72 + 44 * i + 4, u.index);
    }
    put16(msg, 36, 1);
    ut_check(request(msg, len) != 0 && phantoms == 0, "fixed: a list asking for a next hop's index is reported to nobody");
    // A table whose table next hop would take the index of a next hop that exists (seed 4,
    // step 2858): refused before the table and its ".local." unit are made and reported.
    header(msg, 56, version(T_RNH), T_RNH, 56, OP_GETNEXT, 0);
    unsigned held = request(msg, 56) == 0 && reply_len >= 56 ? u16(reply, 24) : 0;
    table_msg(OP_ADD, 2);
    put16(msg, 40, held);
    ut_check(held != 0 && request(msg, 68) != 0 && phantoms == 0,
             "fixed: a table asking for a next-hop index in use is refused and reported to nobody");
    // A route with an RPF list refused once past the checks that need nothing made (seed 1,
    // step 1596: a reject next hop on a unit whose family makes none): its RPF next hop is
    // never made and reported. Here an interface route on no unit.
    len = route_msg(OP_ADD, 0, 14, 5);
    msg[27] = 7;
    put16(msg, 38, 0xfff0);
    put16(msg, 72, 64);
    put16(msg, 74, 68);
    msg[61] = 4;
    ut_check(request(msg, len) != 0 && phantoms == 0, "fixed: a refused route add with an RPF list is reported to nobody");
    // A table bound to a unit by a binding message (seeds 9, 10): the unit's deletion ends
    // the binding, and the table goes with its delete.
    table_msg(OP_ADD, 1);
    ok = request(msg, 68) == 0;
    table_msg(OP_GET, 1);
    ok = ok && request(msg, 68) == 0 && reply_len >= 56;
    unsigned bound_table = ok ? u16(reply, 24) : 0;
    unit_msg(OP_ADD_GET, 1, 0);
    ok = ok && request(msg, 84) == 0 && reply_len >= 72;
    unsigned bound_unit = ok ? u16(reply, 26) : 0;
    binding_msg(OP_ADD, bound_unit, bound_table);
    ok = ok && request(msg, 56) == 0;
    unit_msg(OP_DELETE, 1, bound_unit);
    ok = ok && request(msg, 84) == 0;
    table_msg(OP_DELETE, 1);
    ok = ok && request(msg, 68) == 0;
    table_msg(OP_GET, 1);
    ut_check(ok && request(msg, 68) == ENOENT, "fixed: a table bound to a unit goes once the unit and the table are deleted");
    // A table whose table next hop asks for the index its own permanent next hops would take
    // next (seed 17, step 16552): made, not refused with everything it made reported.
    unsigned top = 0;
    for (unsigned index = 0, tries = 0; tries < 4096; tries++) {
        header(msg, 56, version(T_RNH), T_RNH, 56, OP_GETNEXT, 0);
        put16(msg, 24, index);
        if (request(msg, 56) != 0 || reply_len < 56 || u16(reply, 24) <= index) break;
        top = index = u16(reply, 24);
    }
    table_msg(OP_ADD, 2);
    put16(msg, 40, top + 1);
    ok = request(msg, 68) == 0;
    table_msg(OP_DELETE, 2);
    ut_check(ok && request(msg, 68) == 0 && phantoms == 0,
             "fixed: a table next hop asking for the next free index is made with its table");
    // Table 0 lasts for the life of the system: a delete naming it is refused (with it would go
    // its ".local." family and logical router 0 once its last route went).
    table_msg(OP_DELETE, 0);
    put16(msg, 24, 0);
    int refused = request(msg, 68);
    table_msg(OP_GET, 0);
    put16(msg, 24, 0);
    ut_check(refused != 0 && request(msg, 68) == 0 && phantoms == 0, "fixed: a delete of table 0 is refused, and table 0 stays");
    delete_all();
}

void epoch(uint32_t n) {
    dirty = false;
    for (uint32_t i = 0; i < n; i++, step++) {
        mutating = chance(20);
        switch (below(10)) {
        case 0: step_table(); break;
        case 1: case 2: case 3: step_unit(); break;
        case 4: case 5: case 6: step_route(); break;
        case 7: step_sample(); break;
        default: mutating = false; step_any(); break;
        }
        if (!dirty && i % 50 == 49) read_back();
    }
    if (!dirty) read_back();
    delete_all();
}

// A replication client of every group that never reads while the daemon adds and deletes
// routes: the requests keep completing, a client that reads follows every change, the
// allocator's replication bytes stay near the backlog bound (lowered here), the stuck client
// is resynchronised (a gap in its delivery counter, then the live state), and what it held
// comes back when it closes.
int ifstate_bytes() { return census::count_of(census::take().types, "ifstate"); }

bool set_backlog_bound(uint32_t v) {
    int mib[2] = {0, 3}, oid[12];
    size_t oidlen = sizeof oid;
    const char name[] = "net.rts_ifs_backlog_max";
    return __sysctl(mib, 2, oid, &oidlen, name, sizeof name - 1) == 0 &&
           __sysctl(oid, unsigned(oidlen / sizeof(int)), nullptr, nullptr, &v, sizeof v) == 0;
}

void stuck_client() {
    constexpr uint32_t BOUND = 100, PAIRS = 600;
    int base = ifstate_bytes(), peak = base;
    ut_check(set_backlog_bound(BOUND), "stuck: the backlog bound lowered for the run");
    int stuck = client(EVERY_GROUP), reader = client(EVERY_GROUP);
    if (stuck < 0) stuck = client(ALL_GROUPS);
    if (reader < 0) reader = client(ALL_GROUPS);
    ut_check(stuck >= 0 && reader >= 0, "stuck: two replication clients of every group");
    static View seen, late;
    seen.drain(reader);
    uint32_t failed = 0;
    for (uint32_t i = 0; i < PAIRS; i++) {
        uint32_t key = 0x0a7f0000u | (i % 200) << 8;
        failed += route_req(d, OP_ADD, 0, key, 24) != 0;
        failed += route_req(d, OP_DELETE, 0, key, 24) != 0;
        if (i % 20 == 19) {
            seen.read(reader, 100000);
            int type, op;
            (void)own_reports(&type, &op);
        }
        if (i % 100 == 99) {
            int now = ifstate_bytes();
            peak = now > peak ? now : peak;
        }
    }
    ut_check(failed == 0, "stuck: every route add and delete of the daemon completes");
    seen.drain(reader);
    ut_check(seen.ended && seen.clean(), "stuck: the reading client follows every change in order");
    print_num("rtsock_fuzz: stuck: replication bytes grew by ", uint32_t(peak - base));
    ut_print("\n");
    ut_check(peak - base < int(BOUND) * 160, "stuck: the replication memory stays near the bound");
    static uint8_t buf[4096];
    int got = take(stuck, buf, sizeof buf);
    ut_check(got >= 16 && u32(buf, 4) > 1, "stuck: its next message shows a gap in the delivery counter");
    if (got >= 16) late.apply(buf, got);
    late.drain(stuck);
    ut_check(late.ended && late.clean(), "stuck: then it is told the live state, whole and in order");
    close(stuck);
    close(reader);
    ut_check(set_backlog_bound(0), "stuck: the bound back to its default");
    ut_check(ifstate_bytes() <= base, "stuck: the replication memory comes back once the clients close");
}

}  // namespace

extern "C" int main(int, char**) {
    seed = kenv_number("rtsock_fuzz.seed", 1);
    steps = kenv_number("rtsock_fuzz.steps", steps);
    rng = seed * 2654435761u | 1;
    print_num("rtsock_fuzz: seed ", seed);
    print_num(" steps ", steps);
    ut_print("\n");
    d = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    listener = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    ut_check(d >= 0 && listener >= 0, "the daemon's socket and a listener");
    ut_check(opt(listener, ROUTE_FLAGS, EVERY_GROUP | OWN_REPORTS) == 0 ||
                 opt(listener, ROUTE_FLAGS, ALL_GROUPS | OWN_REPORTS) == 0,
             "the listener joins the groups, own reports on");
    int vlen = sizeof versions;
    ut_check(syscall(SYS_getsockopt, d, AF_ROUTE, ROUTE_VERSIONS, versions, &vlen) == 0, "the message versions");
    ut_check(dev_req(d, OP_GET, "fxp0", 0, msg) == 0 && take(d, reply, sizeof reply) > 72, "fxp0 answers");
    fxp = u16(reply, 24);
    had_unit0 = fxp_has_unit0();
    fixed_cases();
    // A first short epoch makes what the kernel keeps for good once used (the table-name
    // index, index-table pages); the census after it is the level every epoch returns to.
    epoch(EPOCH / 5);
    census::Census before = census::take();
    for (uint32_t done = 0; done < steps; done += EPOCH) {
        epoch(steps - done < EPOCH ? steps - done : EPOCH);
        // The allocator's types only: this process's own pages are still mapped.
        census::Growth g = census::grown_named(before.types, census::take().types, true, census::Leaves::NOTHING);
        if (g.what[0] != '\0') {
            mismatch("after deleting everything, grown (before, after)", uint32_t(g.before), uint32_t(g.after));
            ut_print("rtsock_fuzz:   grown: ");
            ut_print(g.what);
            ut_print("\n");
            break;
        }
        if (phantoms != 0 || mismatches != 0) break;
    }
    stuck_client();
    ut_check(phantoms == 0, "no refused request was reported to the listener");
    ut_check(mismatches == 0, "the tables, units, families, addresses and next hops read back as held, and all went");
    close(listener);
    close(d);
    ut_done();
}
