// Interface and route messages a daemon writes to the routing socket, and a replication
// client's view built from the stream it reads.
#pragma once

#include "rtsock_msgs.h"

namespace rtsmsg {

enum : int { RTS_EAGAIN = 35 };
enum : int { ROUTE_FLAGS = 1, ROUTE_ASYNC_MODE = 7, ASYNC_IFSTATE = 1, ASYNC_RESYNC = 8 };
enum : int { T_TABLE = 1, T_ROUTE = 2, T_IFD = 5, T_IFL = 6, T_IFF = 7, T_IFA = 8 };
enum : int { NH_REJECT = 1, RT_USER = 1 };
constexpr int AF_INET_ = 2, CTL_NET = 4;
// Listener groups of every replicated kind a daemon makes here: interfaces 0-3, next hops,
// routes, tables, filters, class of service, sampling, monitoring and name tables.
constexpr uint32_t ALL_GROUPS = 0xfu | 1u << 6 | 1u << 7 | 1u << 13 | 1u << 15 | 1u << 16 | 1u << 19 | 1u << 20 | 1u << 21;

inline int opt(int s, int name, uint32_t v) { return setsockopt(s, AF_ROUTE, name, &v, 4); }

// A replication client of `groups` that replays the live state first.
inline int client(uint32_t groups) {
    int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    return s >= 0 && opt(s, ROUTE_FLAGS, groups) == 0 && opt(s, ROUTE_ASYNC_MODE, ASYNC_IFSTATE | ASYNC_RESYNC) == 0 ? s : -1;
}

// A device request by name (0: by index).
inline int dev_req(int s, int op, const char* name, unsigned index, uint8_t* m) {
    size_t n = name != nullptr ? strlen(name) + 1 : 0;
    header(m, 72 + int((n + 3) & ~size_t(3)), 37, T_IFD, 72, op, 9);
    put16(m, 24, index);
    m[63] = uint8_t(n);
    if (n != 0) memcpy(m + 72, name, n);
    return send(s, m);
}

// VLAN unit `unit` (tag = unit) of device `dev`; `index` names it for other ops.
inline int unit_req(int s, int op, unsigned dev, unsigned unit, unsigned index, unsigned snmp = 0) {
    uint8_t m[84];
    header(m, 84, 39, T_IFL, 72, op, 3);
    put16(m, 24, unit);
    put16(m, 26, index);
    put16(m, 28, dev);
    put16(m, 34, snmp);
    m[57] = 12;  // the tag record: its length, the tag word at 8
    m[72] = 12;
    m[80] = uint8_t(unit >> 8);
    m[81] = uint8_t(unit);
    return send(s, m);
}

inline int family_req(int s, int op, unsigned dev, unsigned unit, unsigned index, uint32_t mtu) {
    uint8_t m[60];
    header(m, 60, 37, T_IFF, 60, op, 4);
    put16(m, 24, unit);
    put16(m, 26, index);
    put16(m, 28, dev);
    put32(m, 36, mtu);
    m[52] = AF_INET_;
    return send(s, m);
}

// 10.a.b.1/24 on the unit's IPv4 family.
inline int address_req(int s, int op, unsigned dev, unsigned unit, unsigned index, uint8_t a, uint8_t b) {
    uint8_t m[64];
    header(m, 64, 36, T_IFA, 56, op, 5);
    put16(m, 24, unit);
    put16(m, 26, index);
    put16(m, 28, dev);
    put16(m, 30, 24);
    m[36] = AF_INET_;
    put16(m, 42, 24);
    put16(m, 44, 32);
    const uint8_t keys[8] = {10, a, b, 0, 10, a, b, 1};
    memcpy(m + 56, keys, 8);
    return send(s, m);
}

// Route table "name" (three letters) of logical router "null".
inline int table_req(int s, int op, const char* name, unsigned index) {
    uint8_t m[68];
    header(m, 68, 35, T_TABLE, 56, op, 1);
    put16(m, 24, index);
    m[26] = AF_INET_;
    put16(m, 32, 1);
    put16(m, 34, 1);
    m[44] = 4;
    memcpy(m + 56, name, 4);
    m[46] = 5;
    memcpy(m + 60, "null", 5);
    return send(s, m);
}

// A route to the table's reject next hop.
inline int route_req(int s, int op, unsigned table, uint32_t key, int bits) {
    uint8_t m[72];
    header(m, 72, 38, T_ROUTE, 68, op, 0);
    put16(m, 24, table);
    m[26] = AF_INET_;
    m[27] = RT_USER;
    m[29] = NH_REJECT;
    put16(m, 42, unsigned(bits));
    for (int i = 0; i < 4; i++) m[68 + i] = uint8_t(key >> (24 - 8 * i));
    return send(s, m);
}

// One object as a client holds it: its kind, its identity, its generation (interfaces).
struct Obj {
    uint8_t type;
    uint8_t key[11];
    uint16_t dev;  // device index of an interface object; 0xffff otherwise
    uint32_t gen;
    bool alive;
};

inline bool same_id(const Obj& a, const Obj& b) { return a.type == b.type && same(a.key, b.key, sizeof a.key); }

// The identity of an interface, table or IPv4 route message, and that of its parent
// (type 0: none); false for any other message.
inline bool identify(const uint8_t* m, int n, Obj* o, Obj* parent) {
    *o = Obj{};
    *parent = Obj{};
    o->type = m[3];
    o->dev = 0xffff;
    switch (m[3]) {
    case T_IFD:
        if (n < 72) return false;
        memcpy(o->key, m + 24, 2);
        o->dev = uint16_t(u16(m, 24));
        o->gen = u32(m, 48);
        return true;
    case T_IFL:
        if (n < 72) return false;
        memcpy(o->key, m + 26, 2);
        o->dev = uint16_t(u16(m, 28));
        o->gen = u32(m, 48);
        parent->type = T_IFD;
        memcpy(parent->key, m + 28, 2);
        return true;
    case T_IFF:
        if (n < 60) return false;
        memcpy(o->key, m + 26, 2);
        o->key[2] = m[52];
        o->dev = uint16_t(u16(m, 28));
        o->gen = u32(m, 40);
        parent->type = T_IFL;
        memcpy(parent->key, m + 26, 2);
        return true;
    case T_IFA: {
        if (n < 56 || m[36] != AF_INET_) return false;
        int at = 56 + ((m[41] + 3) & ~3) + int((u16(m, 42) + 31) / 32 * 4);
        memcpy(o->key, m + 26, 2);
        o->key[2] = m[36];
        if (u16(m, 44) == 32 && at + 4 <= n) memcpy(o->key + 3, m + at, 4);
        o->dev = uint16_t(u16(m, 28));
        o->gen = u32(m, 32);
        parent->type = T_IFF;
        memcpy(parent->key, o->key, 3);
        return true;
    }
    case T_TABLE:
        if (n < 56) return false;
        memcpy(o->key, m + 24, 3);
        return true;
    case T_ROUTE: {
        unsigned bits = n >= 72 ? u16(m, 42) : 99;
        if (m[26] != AF_INET_ || bits > 32 || 68 + int((bits + 7) / 8) > n) return false;
        memcpy(o->key, m + 24, 4);  // table, family, route type
        o->key[4] = uint8_t(bits);
        memcpy(o->key + 5, m + 68, (bits + 7) / 8);
        parent->type = T_TABLE;
        memcpy(parent->key, m + 24, 3);
        return true;
    }
    default:
        return false;
    }
}

// A client's view: the objects it holds and what went wrong in its stream.
struct View {
    static constexpr int MAX = 1500;
    Obj objs[MAX];
    int n, msgs, twice, orphans, unknown, full, errors;
    int adds[64];
    bool ended;  // the stream ran out with EAGAIN

    Obj* find(const Obj& o) {
        for (int i = 0; i < n; i++)
            if (objs[i].alive && same_id(objs[i], o)) return &objs[i];
        return nullptr;
    }
    // Children go with their parent: a client may be spared their deletes.
    void drop_children(const Obj& p) {
        for (int i = 0; i < n; i++) {
            Obj& c = objs[i];
            bool child = p.type == T_IFL ? (c.type == T_IFF || c.type == T_IFA) && same(c.key, p.key, 2)
                         : p.type == T_IFF ? c.type == T_IFA && same(c.key, p.key, 3)
                         : p.type == T_TABLE ? c.type == T_ROUTE && same(c.key, p.key, 3)
                                             : false;
            if (child) c.alive = false;
        }
    }
    void apply(const uint8_t* m, int len) {
        msgs++;
        if (m[14] == OP_ADD && m[3] < 64) adds[m[3]]++;
        Obj o, parent;
        if (!identify(m, len, &o, &parent)) return;
        Obj* have = find(o);
        if (m[14] == OP_DELETE) {
            if (have == nullptr) {
                unknown++;
                return;
            }
            have->alive = false;
            drop_children(o);
            return;
        }
        if (m[14] == OP_ADD && have != nullptr) twice++;
        if (m[14] == OP_CHANGE && have == nullptr) unknown++;
        if (parent.type != 0 && find(parent) == nullptr) orphans++;
        if (have == nullptr) {
            if (n == MAX) {
                full++;
                return;
            }
            have = &objs[n++];
        }
        *have = o;
        have->alive = true;
    }
    // Up to `max` messages; stops early when nothing is pending.
    void read(int s, int max) {
        static uint8_t buf[4096];
        for (int i = 0; i < max; i++) {
            int got = take(s, buf, sizeof buf);
            if (got < 0) {
                ended = errno == RTS_EAGAIN;
                errors += !ended;
                return;
            }
            apply(buf, got);
        }
    }
    void drain(int s) {
        ended = false;
        for (int i = 0; i < 100 && !ended && errors == 0; i++) read(s, 100000);
    }
    bool clean() const { return twice == 0 && orphans == 0 && unknown == 0 && full == 0 && errors == 0; }
};

}  // namespace rtsmsg
