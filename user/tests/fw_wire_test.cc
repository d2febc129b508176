// Firewall filters on fxp0 from user mode, driven by a peer on the wire (192.0.2.2/24 here):
// the superuser loads an input and an output filter program through the routing socket and
// attaches them to fxp0's IPv4 family; malformed programs are refused, and a child that gave
// up root is refused every load, attach and delete with nothing changed. The peer then sends
// traffic and asks over UDP port 7100 for the counters ("count") and for datagrams the output
// filter must drop ("send"); "exit" detaches and deletes the filters.
#include "as_uid.h"
#include "rtsock_msgs.h"
#include "rk_inet.h"

using namespace rtsmsg;

namespace {

enum : int { EPERM = 1, ENOENT = 2, EINVAL = 22, EMSGSIZE = 40 };
enum : int { AF_INET = 2, SOCK_DGRAM = 2, T_DFW = 14, T_IFF = 7, T_DFWSTATS = 22 };
constexpr unsigned IN_FILTER = 11, OUT_FILTER = 12, SPARE = 13;
constexpr uint16_t COMMAND_PORT = 7100;

// ---------------------------------------------------------------- filter programs

// Instruction words of the filter interpreter, over the 29-byte IPv4 key (protocol at 16,
// destination port at 19).
constexpr unsigned KEY_PROTO = 16, KEY_DPORT = 19;
uint32_t byte_test(unsigned off, uint8_t c, unsigned skip) { return uint32_t(c) << 24 | skip << 12 | off << 6 | 1; }
uint32_t half_test(uint16_t c, unsigned skip) { return uint32_t(c) << 16 | skip << 6 | 2; }
uint32_t base_at(unsigned off) { return off << 4; }
uint32_t term(unsigned action) { return action << 10 | 8; }

enum : uint8_t { ACCEPT = 0, DISCARD = 1, REJECT = 2 };
struct action {
    uint8_t code, result;
    int counter;  // -1: not counted
};
struct program {
    const char* name;
    const action* actions;
    unsigned nactions;
    const char* const* counters;
    unsigned ncounters;
    const uint32_t* code;
    unsigned ncode;
};

constexpr unsigned HDR = 324, ACTION = 36, COUNTER = 144;
unsigned blob_size(const program& p) { return HDR + p.nactions * ACTION + p.ncounters * COUNTER + 4 * p.ncode; }

// The blob as the daemon compiles it; action i ends at the word term(i).
void build(const program& p, uint8_t* b) {
    memset(b, 0, blob_size(p));
    put32(b, 0, 0xfed2beef);
    b[4] = 2;  // format 2, chip 0
    b[6] = uint8_t(strlen(p.name));
    b[8] = 2;  // IPv4
    memcpy(b + 9, p.name, strlen(p.name));
    put32(b, 284, p.nactions * ACTION);
    put32(b, 292, p.ncounters * COUNTER);
    put32(b, 308, p.ncode * 4);
    unsigned at = HDR;
    for (unsigned a = 0; a < p.nactions; a++, at += ACTION) {
        unsigned t = 0;
        while (t < p.ncode && p.code[t] != term(a)) t++;
        b[at] = p.actions[a].code;
        b[at + 2] = p.actions[a].result;
        put32(b, int(at + 4), p.actions[a].counter >= 0 ? 1 : 0);
        put32(b, int(at + 12), p.actions[a].counter >= 0 ? unsigned(p.actions[a].counter) : 0);
        put32(b, int(at + 28), 4 * t);
    }
    for (unsigned c = 0; c < p.ncounters; c++, at += COUNTER) {
        b[at + 3] = uint8_t(strlen(p.counters[c]));
        memcpy(b + at + 4, p.counters[c], strlen(p.counters[c]));
    }
    for (unsigned i = 0; i < p.ncode; i++, at += 4) put32(b, int(at), p.code[i]);
}

// Input: TCP to 9004 is rejected with a reset; UDP to 9001 discarded, to 9002 rejected with
// "host prohibited", to 9003 rejected with code 255 (which ICMP cannot carry), to 9000
// accepted; all of them counted. Everything else passes uncounted.
const char* const in_counters[] = {"drop", "reject", "rej255", "tcprst", "pass"};
const action in_actions[] = {{DISCARD, 0, 0}, {REJECT, 10, 1}, {REJECT, 255, 2}, {REJECT, 255, 3},
                             {ACCEPT, 0, 4}, {ACCEPT, 0, -1}};
const uint32_t in_code[] = {
    byte_test(KEY_PROTO, 6, 3),  // 0: not TCP -> 4
    base_at(KEY_DPORT),
    half_test(9004, 11),         // 2: -> 14
    term(3),
    byte_test(KEY_PROTO, 17, 9), // 4: not UDP -> 14
    base_at(KEY_DPORT),
    half_test(9001, 1),
    term(0),
    half_test(9002, 1),
    term(1),
    half_test(9003, 1),
    term(2),
    half_test(9000, 1),
    term(4),
    term(5),                     // 14
};
const program in_prog = {"fwin", in_actions, 6, in_counters, 5, in_code, 15};

// Output: UDP to 9005 is discarded and counted.
const char* const out_counters[] = {"outdrop"};
const action out_actions[] = {{DISCARD, 0, 0}, {ACCEPT, 0, -1}};
const uint32_t out_code[] = {byte_test(KEY_PROTO, 17, 3), base_at(KEY_DPORT), half_test(9005, 1), term(0), term(1)};
const program out_prog = {"fwout", out_actions, 2, out_counters, 1, out_code, 5};

// Appends text at the end of the string line.
void cat(char* line, const char* text) {
    size_t n = strlen(line);
    memcpy(line + n, text, strlen(text) + 1);
}

uint8_t msg[4096];
uint8_t buf[4096];

// A type-14 message carrying the whole blob of n bytes.
int filter_msg(int op, unsigned index, const uint8_t* blob, unsigned n) {
    int len = 40 + int((n + 3) & ~3u);
    header(msg, len, 36, T_DFW, 40, op, 5);
    msg[15] = AF_INET;
    put32(msg, 24, n);
    put16(msg, 32, index);
    msg[34] = 1;
    put16(msg, 36, n);
    memcpy(msg + 40, blob, n);
    return len;
}
int load(int s, int op, unsigned index, const program& p) {
    static uint8_t blob[2048];
    build(p, blob);
    filter_msg(op, index, blob, blob_size(p));
    return send(s, msg);
}
bool filter_exists(int s, unsigned index) {
    uint8_t m[40];
    header(m, 40, 36, T_DFW, 40, OP_GET, 6);
    m[15] = AF_INET;
    put16(m, 32, index);
    return send(s, m) == 0 && take(s, buf, sizeof buf) == 364;
}
int remove_filter(int s, unsigned index) {
    uint8_t m[40];
    header(m, 40, 36, T_DFW, 40, OP_DELETE, 7);
    m[15] = AF_INET;
    put16(m, 32, index);
    return send(s, m);
}

// ---------------------------------------------------------------- fxp0's IPv4 family

// A family request on fxp0 unit 0; with `filters` the filter record naming the input and
// output filters. flags and mtu as a get read them.
int family_msg(uint8_t* m, int op, uint32_t flags, uint32_t mtu, const uint16_t* filters) {
    int len = 60 + 8 + (filters != nullptr ? 16 : 0);
    header(m, len, 37, T_IFF, 60, op, 8);
    put32(m, 32, flags);
    put32(m, 36, mtu);
    m[52] = AF_INET;
    m[53] = 5;
    memcpy(m + 60, "fxp0", 5);
    if (filters != nullptr) {
        m[54] = 14;
        m[68] = 0x06;  // input and output indexes valid
        put16(m, 70, filters[0]);
        put16(m, 72, filters[1]);
    }
    return len;
}
struct family {
    uint32_t flags, mtu;
    unsigned in, out;
};
bool family_get(int s, family* f) {
    uint8_t m[96];
    family_msg(m, OP_GET, 0, 0, nullptr);
    int n = send(s, m) == 0 ? take(s, buf, sizeof buf) : -1;
    if (n < 68 || buf[3] != T_IFF) return false;
    f->flags = u32(buf, 32);
    f->mtu = u32(buf, 36);
    unsigned at = 60 + ((buf[53] + 3u) & ~3u);
    bool rec = buf[54] == 14 && n >= int(at + 14);
    f->in = rec ? u16(buf, int(at + 2)) : 0;
    f->out = rec ? u16(buf, int(at + 4)) : 0;
    return true;
}
int family_filters(int s, const family& f, unsigned in, unsigned out) {
    uint8_t m[96];
    const uint16_t idx[2] = {uint16_t(in), uint16_t(out)};
    family_msg(m, OP_CHANGE, f.flags, f.mtu, idx);
    return send(s, m);
}

// ---------------------------------------------------------------- counters

// Packets of every counter of the filter, in blob order; the number read, -1 on error.
int counters(int s, unsigned index, uint32_t* packets, int max) {
    uint8_t m[40];
    header(m, 40, 36, T_DFWSTATS, 40, OP_GET, 9);
    m[17] = 1;  // mode
    m[18] = AF_INET;
    put16(m, 20, index);
    int n = send(s, m) == 0 ? take(s, buf, sizeof buf) : -1;
    if (n < 40 || buf[3] != T_DFWSTATS || u16(buf, 20) != index) return -1;
    int at = 40 + (buf[23] != 0 ? (buf[23] + 3) & ~3 : 0);
    int k = 0;
    for (; k < max && at + 152 <= n; k++, at += 152) packets[k] = u32(buf, at + 136);
    return k;
}

// ---------------------------------------------------------------- refusals

// Programs that must not load; each is refused before anything is installed.
void malformed(int s) {
    static uint8_t blob[2048];
    struct bad {
        const char* what;
        int error;
        unsigned at;     // byte to overwrite (0: none)
        uint32_t value;  // little-endian word written there
    };
    const unsigned code = HDR + 6 * ACTION + 5 * COUNTER;
    const bad cases[] = {
        {"a wrong magic", EINVAL, 0, 0xdeadbeef},
        {"a chip version the key does not know", EINVAL, 4, 0x22},
        {"a skip past the last word", EINVAL, code + 2 * 4, half_test(9004, 40)},
        {"a key read beyond the IPv4 key", EINVAL, code, byte_test(40, 6, 3)},
        {"a terminal outside the code", EINVAL, HDR + 28, 4 * 99},
        {"a counter that does not exist", EINVAL, HDR + 12, 7},
        {"sections larger than the blob", EINVAL, 308, 4 * 15 + 4},
        {"an action code beyond continue", EINVAL, HDR, 9},
    };
    unsigned n = blob_size(in_prog);
    for (const bad& c : cases) {
        build(in_prog, blob);
        if (c.at == 4) blob[4] = uint8_t(c.value);
        else if (c.at == HDR) blob[HDR] = uint8_t(c.value);
        else put32(blob, int(c.at), c.value);
        filter_msg(OP_ADD, SPARE, blob, n);
        bool refused = fails(send(s, msg), c.error) && !filter_exists(s, SPARE);
        char line[96] = "refused: ";
        cat(line, c.what);
        ut_check(refused, line);
    }
    build(in_prog, blob);
    filter_msg(OP_ADD, SPARE, blob, n);
    put32(msg, 24, 300);  // a total below the header
    ut_check(fails(send(s, msg), EMSGSIZE), "a filter shorter than its header: EMSGSIZE");
    filter_msg(OP_ADD, SPARE, blob, n);
    put16(msg, 36, 4000);  // more filter bytes than the message carries
    ut_check(fails(send(s, msg), EMSGSIZE), "a byte count past the message: EMSGSIZE");
    ut_check(!filter_exists(s, SPARE), "nothing was installed");
}

// From uid 1000: every load, attach, detach and delete is refused and nothing changes.
void unprivileged(int s) {
    as_uid_1000([s] {
        family f{};
        ut_check(family_get(s, &f) && f.in == IN_FILTER && f.out == OUT_FILTER,
                 "uid 1000 reads the attached filters");
        int refused = 0;
        refused += fails(load(s, OP_ADD, SPARE, out_prog), EPERM);
        refused += fails(load(s, OP_CHANGE, IN_FILTER, out_prog), EPERM);
        refused += fails(remove_filter(s, IN_FILTER), EPERM);
        refused += fails(family_filters(s, f, 0, 0), EPERM);
        refused += fails(family_filters(s, f, OUT_FILTER, IN_FILTER), EPERM);
        uint8_t m[40];
        header(m, 40, 36, T_DFWSTATS, 40, 6, 1);  // counter reset
        m[18] = AF_INET;
        refused += fails(send(s, m), EPERM);
        ut_check(refused == 6, "every load, attach, delete and reset from uid 1000: EPERM");
        family after{};
        ut_check(family_get(s, &after) && after.in == IN_FILTER && after.out == OUT_FILTER,
                 "the filters stay attached");
        ut_check(!filter_exists(s, SPARE) && filter_exists(s, IN_FILTER), "no filter was added or deleted");
        uint8_t name[364];
        header(m, 40, 36, T_DFW, 40, OP_GET, 6);
        m[15] = AF_INET;
        put16(m, 32, IN_FILTER);
        ut_check(send(s, m) == 0 && take(s, name, sizeof name) == 364 && same(name + 49, "fwin", 5),
                 "filter 11 is still the input program");
    });
}

// ---------------------------------------------------------------- commands


void append(char* line, const char* key, uint32_t v) {
    char t[16];
    utoa(v, t);
    cat(line, " ");
    cat(line, key);
    cat(line, "=");
    cat(line, t);
}

void count_reply(int s, char* reply) {
    uint32_t in[5] = {}, out[1] = {};
    bool ok = counters(s, IN_FILTER, in, 5) == 5 && counters(s, OUT_FILTER, out, 1) == 1;
    reply[0] = 0;
    cat(reply, ok ? "ok" : "fail counters");
    for (int i = 0; ok && i < 5; i++) append(reply, in_counters[i], in[i]);
    if (ok) append(reply, "outdrop", out[0]);
}

// Three datagrams the output filter drops, each send failing with EPERM as the filter's
// verdict, then one it lets pass.
bool send_out(uint32_t peer_be) {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    const char text[] = "outbound";
    bool ok = u >= 0;
    for (int i = 0; i < 4 && ok; i++) {
        sockaddr_in a = {16, AF_INET, be16(i < 3 ? 9005 : 9006), peer_be, {}};
        int n = sendto(u, text, sizeof text - 1, 0, &a, 16);
        ok = i < 3 ? fails(n, EPERM) : n == int(sizeof text - 1);
    }
    close(u);
    return ok;
}

}  // namespace

extern "C" int main() {
    int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    ut_check(s >= 0, "a routing socket");
    malformed(s);
    ut_check(load(s, OP_ADD, IN_FILTER, in_prog) == 0 && load(s, OP_ADD, OUT_FILTER, out_prog) == 0,
             "the superuser loads the input and output programs");
    family f{};
    ut_check(family_get(s, &f), "fxp0's IPv4 family");
    ut_check(family_filters(s, f, IN_FILTER, OUT_FILTER) == 0, "the filters are attached to it");
    family now{};
    ut_check(family_get(s, &now) && now.in == IN_FILTER && now.out == OUT_FILTER && now.mtu == f.mtu,
             "a get reads them back, the MTU unchanged");
    unprivileged(s);

    int cmd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = {16, AF_INET, be16(COMMAND_PORT), 0, {}};
    ut_check(cmd >= 0 && bind(cmd, &me, 16) == 0, "command socket on port 7100");
    ut_print("fw_wire: commands\n");
    for (;;) {
        char line[128];
        sockaddr_in from{};
        int fl = 16;
        int n = recvfrom(cmd, line, sizeof line - 1, 0, &from, &fl);
        if (n <= 0) continue;
        line[n] = 0;
        char reply[160] = "ok";
        bool done = false;
        if (strcmp(line, "count") == 0) {
            count_reply(s, reply);
        } else if (strcmp(line, "send") == 0) {
            bool ok = send_out(from.addr);
            ut_check(ok, "the output filter refuses three datagrams and passes the fourth");
            if (!ok) memcpy(reply, "fail send", 10);
        } else if (strcmp(line, "exit") == 0) {
            done = true;
        } else {
            memcpy(reply, "fail unknown", 13);
        }
        sendto(cmd, reply, unsigned(strlen(reply)), 0, &from, 16);
        if (done) break;
    }
    close(cmd);
    ut_check(family_filters(s, f, 0, 0) == 0, "the filters are detached");
    ut_check(remove_filter(s, IN_FILTER) == 0 && remove_filter(s, OUT_FILTER) == 0, "and deleted");
    ut_check(!filter_exists(s, IN_FILTER), "filter 11 is gone");
    close(s);
    ut_done();
}
