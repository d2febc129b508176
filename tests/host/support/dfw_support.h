// Firewall test support: a blob builder, a small rule compiler that emits filter programs
// (tests, jumps, prefix tries, terminals, continues) and a reference evaluator that reads
// the same rules directly, without the program.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "net/dfw/dfw_blob.h"

namespace rk::dfwt {

inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
inline uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    memcpy(&v, &b[at], 4);
    return v;
}
inline uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }

struct Action {
    uint8_t code = DFW_ACCEPT, result = 0, flags = 0;
    uint32_t cont = 0, counter = 0, policer = 0, terminal = 0;  // terminal: code word index
};
struct Named {
    std::string name;
    uint8_t mode = 0;
    uint32_t rate = 0, burst = 0;
};

// A blob's parts; build() lays them out as the daemon would.
struct Blob {
    uint8_t version = DFW_FORMAT_VERSION, chip = 0, family = DFW_FAMCODE_INET;
    std::string name = "filter";
    std::vector<Action> actions;
    std::vector<Named> counters, policers;
    std::vector<uint32_t> entries, code;
    uint32_t second = 0, fifth = 0, last = 0;

    std::vector<uint8_t> build(bool swapped = false) const {
        std::vector<uint8_t> b(DFW_HDRSIZE, 0);
        put32(b, 0, DFW_MAGIC);
        b[4] = static_cast<uint8_t>(version | chip << 4);
        b[6] = static_cast<uint8_t>(name.size());
        b[8] = family;
        memcpy(&b[9], name.c_str(), name.size() + 1);
        uint32_t sizes[DFW_NSECTIONS] = {
            uint32_t(actions.size() * DFW_ACTION_SIZE), second, uint32_t(counters.size() * DFW_COUNTER_SIZE),
            uint32_t(policers.size() * DFW_POLICER_SIZE), fifth, uint32_t(entries.size() * 4),
            uint32_t(code.size() * 4), last};
        for (u_int s = 0; s < DFW_NSECTIONS; s++) put32(b, 284 + 4 * s, sizes[s]);
        for (const Action& a : actions) {
            size_t at = b.size();
            b.resize(at + DFW_ACTION_SIZE, 0);
            b[at] = a.code;
            b[at + 2] = a.result;
            put32(b, at + 4, a.flags);
            put32(b, at + 8, a.cont);
            put32(b, at + 12, a.counter);
            put32(b, at + 16, a.policer);
            put32(b, at + 28, a.terminal * 4);
        }
        b.resize(b.size() + second, 0x5a);
        for (const Named& c : counters) {
            size_t at = b.size();
            b.resize(at + DFW_COUNTER_SIZE, 0);
            b[at + 3] = static_cast<uint8_t>(c.name.size());
            memcpy(&b[at + 4], c.name.data(), c.name.size());
            put32(b, at + 132, 77);  // stale counts, cleared at installation
        }
        for (const Named& p : policers) {
            size_t at = b.size();
            b.resize(at + DFW_POLICER_SIZE, 0);
            b[at + 3] = static_cast<uint8_t>(p.name.size());
            memcpy(&b[at + 4], p.name.data(), p.name.size());
            b[at + 132] = p.mode;
            put32(b, at + 136, p.rate);
            put32(b, at + 140, p.burst);
            put32(b, at + 144, 5);
        }
        b.resize(b.size() + fifth, 0x33);
        for (uint32_t e : entries) {
            b.resize(b.size() + 4);
            put32(b, b.size() - 4, e);
        }
        for (uint32_t w : code) {
            b.resize(b.size() + 4);
            put32(b, b.size() - 4, w);
        }
        b.resize(b.size() + last, 0x11);
        if (swapped) swap(b);
        return b;
    }

    // Rewrites every numeric field the kernel reads in the other byte order.
    void swap(std::vector<uint8_t>& b) const {
        put32(b, 0, DFW_MAGIC_SWAPPED);
        for (u_int s = 0; s < DFW_NSECTIONS; s++) put32(b, 284 + 4 * s, bswap(get32(b, 284 + 4 * s)));
        size_t at = DFW_HDRSIZE;
        for (size_t a = 0; a < actions.size(); a++, at += DFW_ACTION_SIZE)
            for (u_int wd = 1; wd <= 8; wd++) put32(b, at + 4 * wd, bswap(get32(b, at + 4 * wd)));
        at += second + counters.size() * DFW_COUNTER_SIZE;
        for (size_t p = 0; p < policers.size(); p++, at += DFW_POLICER_SIZE)
            for (u_int off : {136u, 140u, 144u}) put32(b, at + off, bswap(get32(b, at + off)));
        at += fifth;
        for (size_t k = 0; k < entries.size() + code.size(); k++, at += 4) put32(b, at, bswap(get32(b, at)));
    }
};

// Instruction encoders.
inline uint32_t term(uint32_t action) { return action << 10 | 8; }
constexpr uint32_t QUICK = 4;
inline uint32_t jump(uint32_t base, uint32_t skip) { return skip << 10 | base << 4; }
// Test kind (0 ==, 1 >, 2 any bit, 3 all bits); invert: a passed test skips.
inline uint32_t tbits(u_int kind, bool invert) { return kind << 3 | (invert ? 1u << 5 : 0); }
inline uint32_t byte_test(u_int off, uint8_t c, u_int skip, u_int kind = 0, bool inv = false) {
    return uint32_t(c) << 24 | skip << 12 | off << 6 | tbits(kind, inv) | 1;
}
inline uint32_t half_test(uint16_t c, u_int skip, u_int kind = 0, bool inv = false) {
    return uint32_t(c) << 16 | skip << 6 | tbits(kind, inv) | 2;
}
inline uint32_t word_test(u_int off, u_int skip, u_int kind = 0, bool inv = false) {
    return skip << 12 | off << 6 | tbits(kind, inv) | 3;
}
inline uint32_t mbyte_test(uint8_t c, uint8_t m, u_int skip, u_int kind = 0, bool inv = false) {
    return uint32_t(c) << 24 | uint32_t(m) << 16 | skip << 6 | tbits(kind, inv) | 5;
}
inline uint32_t mhalf_test(u_int off, u_int skip, u_int kind = 0, bool inv = false) {
    return skip << 12 | off << 6 | tbits(kind, inv) | 6;
}
inline uint32_t mword_test(u_int off, u_int skip, u_int kind = 0, bool inv = false) {
    return skip << 12 | off << 6 | tbits(kind, inv) | 7;
}
inline uint32_t node(u_int bit, u_int kind, u_int off) { return bit | kind << 9 | off << 11; }
inline uint32_t lookup(u_int koff, uint32_t root) { return root << 10 | koff << 4 | 8 | 4; }
inline uint32_t res_action(u_int a) { return a << 10 | 2 << 2; }
constexpr uint32_t RES_NEXT = 3 << 2, RES_QUICK = 1 << 2;

// ---------------------------------------------------------------- rules

// One condition on the key: width 1, 2 or 4 bytes at off; masked when mask is nonzero.
struct Cond {
    u_int off, width, kind;
    uint32_t c, mask;
    bool masked;
};
struct Prefix {
    uint32_t bits;  // left-aligned
    u_int len;
    int action;     // -1: no decision (continue after the lookup)
};
// A rule: all conditions hold, or its prefix set matches, then its action applies; a
// continue action restarts at rule `cont`.
struct Rule {
    std::vector<Cond> conds;
    bool lookup = false;
    u_int koff = 0;
    std::vector<Prefix> prefixes;
    Action act;
    u_int cont_rule = 0;
};

inline uint32_t key_be(const uint8_t* k, u_int off, u_int width) {
    uint32_t v = 0;
    for (u_int i = 0; i < width; i++) v = v << 8 | k[off + i];
    return v;
}

inline bool cond_holds(const Cond& c, const uint8_t* k) {
    uint32_t v = key_be(k, c.off, c.width);
    if (c.masked) v = c.kind < 2 ? (v & ~c.mask) : (v ^ c.mask);
    switch (c.kind) {
    case 0: return v == c.c;
    case 1: return v > c.c;
    case 2: return (v & c.c) != 0;
    default: return (v & c.c) == c.c;
    }
}

// The longest prefix of the set matching the 32 key bits at koff, or null.
inline const Prefix* longest(const Rule& r, const uint8_t* k) {
    uint32_t v = key_be(k, r.koff, 4);
    const Prefix* best = nullptr;
    for (const Prefix& p : r.prefixes) {
        uint32_t m = p.len == 0 ? 0 : ~0u << (32 - p.len);
        if ((v & m) == (p.bits & m) && (best == nullptr || p.len > best->len)) best = &p;
    }
    return best;
}

// Reference: the code returned and the actions applied, in order.
struct RefResult {
    int code;
    std::vector<u_int> applied;
};
inline RefResult reference(const std::vector<Rule>& rules, const uint8_t* key) {
    RefResult out{DFW_DISCARD, {}};
    u_int continues = 0;
    for (u_int i = 0; i < rules.size();) {
        const Rule& r = rules[i];
        int act = -1;
        if (r.lookup) {
            const Prefix* p = longest(r, key);
            if (p != nullptr) act = p->action;
        } else if (std::all_of(r.conds.begin(), r.conds.end(), [&](const Cond& c) { return cond_holds(c, key); })) {
            act = static_cast<int>(i);
        }
        if (act < 0) {
            i++;
            continue;
        }
        out.applied.push_back(static_cast<u_int>(act));
        const Rule& ar = rules[static_cast<u_int>(act)];
        if (ar.act.code != DFW_CONTINUE) {
            out.code = ar.act.code;
            return out;
        }
        if (continues++ == DFW_MAX_CONTINUES) {
            out.code = DFW_DISCARD;
            return out;
        }
        i = ar.cont_rule;
    }
    return out;  // the compiler ends every program with a discarding rule
}

// Emits one condition; `fail_to` is patched to the next rule's first word.
inline void emit_cond(std::vector<uint32_t>& code, const Cond& c, std::vector<std::pair<size_t, size_t>>& fixups) {
    size_t at = code.size();
    if (c.width == 1 && !c.masked) {
        code.push_back(byte_test(c.off, static_cast<uint8_t>(c.c), 0, c.kind));
    } else if (c.width == 1) {
        code.push_back(jump(c.off, 0));
        at = code.size();
        code.push_back(mbyte_test(static_cast<uint8_t>(c.c), static_cast<uint8_t>(c.mask), 0, c.kind));
    } else if (c.width == 2 && !c.masked) {
        code.push_back(jump(c.off, 0));
        at = code.size();
        code.push_back(half_test(static_cast<uint16_t>(c.c), 0, c.kind));
    } else if (c.width == 2) {
        code.push_back(mhalf_test(c.off, 0, c.kind));
        code.push_back(c.c << 16 | (c.mask & 0xffff));
    } else if (!c.masked) {
        code.push_back(word_test(c.off, 0, c.kind));
        code.push_back(c.c);
    } else {
        code.push_back(mword_test(c.off, 0, c.kind));
        code.push_back(c.c);
        code.push_back(c.mask);
    }
    fixups.push_back({at, code.size()});
}

// A binary trie of the prefix set, laid out after `code_end`; returns the root node value.
struct TrieBuilder {
    std::vector<uint32_t>& code;
    const Rule& rule;
    size_t lookup_at;

    struct N {
        int kids[2] = {-1, -1};
        int prefix = -1;  // index into rule.prefixes
    };
    std::vector<N> nodes;

    void insert(u_int pi) {
        const Prefix& p = rule.prefixes[pi];
        int cur = 0;
        for (u_int d = 0; d < p.len; d++) {
            u_int b = (p.bits >> (31 - d)) & 1;
            if (nodes[cur].kids[b] < 0) {
                nodes[cur].kids[b] = static_cast<int>(nodes.size());
                nodes.emplace_back();
            }
            cur = nodes[cur].kids[b];
        }
        nodes[cur].prefix = static_cast<int>(pi);
    }
    uint32_t result_of(int pi, size_t pos) {
        (void)pos;
        if (pi < 0) return RES_NEXT;
        int a = rule.prefixes[pi].action;
        return a < 0 ? RES_NEXT : res_action(static_cast<u_int>(a));
    }
    void prefix_words(uint32_t bits, u_int len) {
        for (u_int w = 0; w < (len + 31) / 32; w++) code.push_back(bits);
    }
    // Writes node n (depth d, nearest prefix above it `inherit`) at slot, its block at the end.
    void place(int n, u_int d, int inherit, size_t slot) {
        const N& nd = n >= 0 ? nodes[n] : N{};
        int near = (n >= 0 && nd.prefix >= 0) ? nd.prefix : inherit;
        size_t block = code.size();
        uint32_t val;
        bool leaf = n < 0 || (nd.kids[0] < 0 && nd.kids[1] < 0);
        if (leaf) {
            // A missing branch ends in a leaf for the nearest prefix above it (or none).
            u_int len = near >= 0 ? rule.prefixes[near].len : 0;
            code.push_back(result_of(near, block));
            prefix_words(near >= 0 ? rule.prefixes[near].bits : 0, len);
            val = node(len, DFW_NODE_LEAF, static_cast<u_int>(block - slot - 1));
        } else {
            bool own = nd.prefix >= 0;
            code.push_back(0);
            code.push_back(0);
            if (own) {
                code.push_back(result_of(nd.prefix, block + 2));
                prefix_words(rule.prefixes[nd.prefix].bits, d);
            }
            val = node(d, own ? DFW_NODE_PREFIX : DFW_NODE_PLAIN, static_cast<u_int>(block - slot - 1));
            for (u_int b = 0; b < 2; b++) place(nd.kids[b], d + 1, near, block + b);
        }
        if (slot == lookup_at) {
            code[slot] = lookup(rule.koff, val);
        } else {
            code[slot] = val;
        }
    }
};

// Compiles rules into a blob. Rule i gets action i; a final rule discards everything.
inline Blob compile(std::vector<Rule> rules) {
    Blob b;
    b.counters = {{"c0"}, {"c1"}, {"c2"}};
    b.policers = {{"p0", 0, 1000, 4000}};
    std::vector<size_t> starts, term_at;
    std::vector<std::vector<std::pair<size_t, size_t>>> fix(rules.size());
    std::vector<size_t> lookups;
    for (size_t i = 0; i < rules.size(); i++) {
        starts.push_back(b.code.size());
        if (rules[i].lookup) {
            lookups.push_back(b.code.size());
            b.code.push_back(0);  // lookup, written with its trie
            term_at.push_back(~size_t(0));
            continue;
        }
        for (const Cond& c : rules[i].conds) emit_cond(b.code, c, fix[i]);
        term_at.push_back(b.code.size());
        b.code.push_back(term(static_cast<u_int>(i)));
    }
    starts.push_back(b.code.size());
    // The closing discard, where the last rule can fall through to it.
    if (!rules.empty() && (rules.back().lookup || !rules.back().conds.empty())) b.code.push_back(QUICK);
    // Lookup rules' actions still need a terminal word each.
    for (size_t i = 0; i < rules.size(); i++)
        if (rules[i].lookup) {
            term_at[i] = b.code.size();
            b.code.push_back(QUICK);
        }
    for (size_t i = 0; i < rules.size(); i++)
        for (auto [at, next] : fix[i]) {
            uint32_t skip = static_cast<uint32_t>(starts[i + 1] - next);
            uint32_t w = b.code[at];
            u_int op = w & 7;
            if (op == 1) w |= skip << 12;
            else if (op == 2 || op == 5) w |= skip << 6;
            else w |= skip << 12;
            b.code[at] = w;
        }
    size_t li = 0;
    for (size_t i = 0; i < rules.size(); i++) {
        if (!rules[i].lookup) continue;
        TrieBuilder tb{b.code, rules[i], lookups[li++], {}};
        tb.nodes.emplace_back();
        for (u_int p = 0; p < rules[i].prefixes.size(); p++) tb.insert(p);
        tb.place(0, 0, -1, tb.lookup_at);
    }
    for (size_t i = 0; i < rules.size(); i++) {
        Action a = rules[i].act;
        a.terminal = static_cast<uint32_t>(term_at[i]);
        a.cont = static_cast<uint32_t>(starts[rules[i].cont_rule]);
        b.actions.push_back(a);
    }
    return b;
}

}  // namespace rk::dfwt
