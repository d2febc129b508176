// The filter interpreter, the policer and the log ring. dfw_match trusts what dfw_sanitize
// proved of the blob; it copies the key into a padded buffer so that no access, however the
// caller sized the key, reads outside it. Runs at packet-input level without locks.
#include "kern/spl.h"
#include "kern/support/ratelimit.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "net/dfw/dfw_blob.h"

namespace rk {

dfw_log_entry dfw_log_entries[DFW_LOG_ENTRIES];
u_int dfw_log_last_entry, dfw_log_n_entries;

namespace {

// Padded past the largest key so that trie prefix words read whole words at its end.
constexpr u_int KEYBUF = DFW_KEY_MAX + 8;

inline u_int key_bit(const uint8_t* kb, u_int bit) { return (kb[bit >> 3] >> (7 - (bit & 7))) & 1; }

// Leading bits of kb equal to the prefix words at p, at most len.
u_int prefix_match(const uint8_t* kb, const dfw_view& v, u_int p, u_int len) {
    for (u_int j = 0; j * 32 < len; j++) {
        uint32_t x = dfw_be32(kb + 4 * j) ^ v.code(p + j);
        if (x != 0) {
            u_int m = 32 * j + static_cast<u_int>(__builtin_clz(x));
            return m < len ? m : len;
        }
    }
    return len;
}

struct candidate {
    u_int block;  // child block of a prefix node: child 0, child 1, result, prefix words
    u_int len;
};

// The deepest candidate below `depth` whose prefix fits in `matched` bits; ~0u for none.
u_int deepest_within(const candidate* c, u_int depth, u_int matched) {
    while (depth-- > 0)
        if (c[depth].len <= matched) return c[depth].block + 2;
    return ~0u;
}

// Longest-prefix match of the trie rooted in the lookup at pc; the result word's position,
// or ~0u when nothing matched.
u_int trie_lookup(const dfw_view& v, u_int pc, uint32_t w, const uint8_t* key) {
    const uint8_t* kb = key + dfw_field(w, 4, 6);
    candidate stack[DFW_TRIE_DEPTH];
    u_int depth = 0;
    u_int pos = pc;
    uint32_t val = w >> 10;
    for (;;) {
        u_int bit = dfw_node_bit(val), kind = dfw_node_kind(val);
        u_int block = pos + 1 + dfw_node_off(val);
        if (kind == DFW_NODE_LEAF) {
            u_int m = prefix_match(kb, v, block + 1, bit);
            return m >= bit ? block : deepest_within(stack, depth, m);
        }
        if (bit == DFW_NODE_NOBIT) break;
        if (kind == DFW_NODE_PREFIX) stack[depth++] = {block, bit};
        u_int child = kind == DFW_NODE_TWOBIT ? key_bit(kb, bit) * 2 + key_bit(kb, bit + 1) : key_bit(kb, bit);
        pos = block + child;
        val = v.code(pos);
    }
    while (depth > 0) {
        const candidate& c = stack[--depth];
        u_int m = prefix_match(kb, v, c.block + 3, c.len);
        if (m >= c.len) return c.block + 2;
        u_int r = deepest_within(stack, depth, m);
        if (r != ~0u) return r;
    }
    return ~0u;
}

crv_ratelimit_cookie dfw_sample_limiter;

struct run {
    const dfw_view& v;
    u_int filter;
    const uint8_t* key;
    u_int keylen;
    dfw_police_fn police;
    dfw_sample_fn sample;
    uint8_t* result;
    void* ctx;

    // Applies action a; the code to return, or -1 to continue.
    int apply(u_int a) {
        const uint8_t* rec = v.action(a);
        uint8_t flags = static_cast<uint8_t>(v.aword(a, DFW_AWORD_FLAGS));
        if (flags & DFW_F_POLICE) {
            u_int p = v.aword(a, DFW_AWORD_POLICER);
            uint8_t* pol = v.policer(p);
            dfw_polstate* st = v.polstate();
            if (police != nullptr && st != nullptr &&
                police(reinterpret_cast<dfw_policer*>(pol), &st[p], ctx) != 0 &&
                pol[DFW_POL_MODE] == 0)
                return DFW_DISCARD;
        }
        if (flags & DFW_F_COUNT) {
            uint8_t* cnt = v.counter(v.aword(a, DFW_AWORD_COUNTER));
            dfw_st32(cnt + DFW_CNT_PACKETS, dfw_ld32(cnt + DFW_CNT_PACKETS) + 1);
            dfw_st32(cnt + DFW_CNT_BYTES, dfw_ld32(cnt + DFW_CNT_BYTES) + dfw_be16(key + DFW_KEY_LEN_OFF));
        }
        if (flags & DFW_F_LOG) dfw_log(filter, v.blob, keylen, key, reinterpret_cast<const dfw_action*>(rec));
        if ((flags & DFW_F_SAMPLE) && sample != nullptr && crv_ratelimit_throttle_allows(&dfw_sample_limiter))
            sample(ctx, rec[0]);
        if (result != nullptr) *result = rec[2];
        dfw_stats[rec[0]]++;
        return rec[0] == DFW_CONTINUE ? -1 : rec[0];
    }
};

}  // namespace

int dfw_match(u_int filter, uint8_t* blob, u_int, const uint8_t* key, u_int keylen, void*,
              dfw_police_fn police, dfw_sample_fn sample, uint8_t* result, void* ctx) {
    uint8_t k[KEYBUF] = {};
    memcpy(k, key, keylen < DFW_KEY_MAX ? keylen : DFW_KEY_MAX);
    dfw_view v(blob);
    run r{v, filter, k, keylen, police, sample, result, ctx};
    u_int pc = 0, steps = 0, continues = 0;
    const uint8_t* base = k;
    for (;;) {
        uint32_t w = v.code(pc);
        uint32_t op = w & DFW_OP_MASK;
        steps++;
        int action = -2;  // -2: no terminal yet
        bool pass = false;
        u_int len = 1, skip = 0;
        switch (op) {
        case DFW_OP_JUMP:
            if (w & DFW_BIT3) {
                action = static_cast<int>(w >> 10);
                break;
            }
            base = k + dfw_field(w, 4, 6);
            pc += 1 + (w >> 10);
            continue;
        case DFW_OP_LOOKUP: {
            if (!(w & DFW_BIT3)) {
                action = -3;  // quick discard
                break;
            }
            u_int sel = trie_lookup(v, pc, w, k);
            if (sel == ~0u) {
                pc++;
                continue;
            }
            uint32_t res = v.code(sel);
            switch ((res >> 2) & 3) {
            case DFW_RES_JUMP:
                base = k + dfw_field(res, 4, 6);
                pc = sel + 1 + (res >> 10);
                continue;
            case DFW_RES_NEXT:
                pc++;
                continue;
            case DFW_RES_QUICK:
                action = -3;
                break;
            default:
                action = static_cast<int>(res >> 10);
                break;
            }
            break;
        }
        default: {
            uint32_t val, c, m = 0;
            u_int kind = dfw_field(w, 3, 2);
            switch (op) {
            case DFW_OP_BYTE:
                base = k + dfw_field(w, 6, 6);
                val = *base;
                c = w >> 24;
                skip = dfw_field(w, 12, 12);
                break;
            case DFW_OP_HALF:
                val = dfw_be16(base);
                c = w >> 16;
                skip = dfw_field(w, 6, 10);
                break;
            case DFW_OP_WORD:
                base = k + dfw_field(w, 6, 6);
                val = dfw_be32(base);
                c = v.code(pc + 1);
                skip = w >> 12;
                len = 2;
                break;
            case DFW_OP_MBYTE:
                val = *base;
                m = dfw_field(w, 16, 8);
                c = w >> 24;
                skip = dfw_field(w, 6, 10);
                break;
            case DFW_OP_MHALF:
                base = k + dfw_field(w, 6, 6);
                val = dfw_be16(base);
                c = v.code(pc + 1) >> 16;
                m = v.code(pc + 1) & 0xffff;
                skip = w >> 12;
                len = 2;
                break;
            default:  // masked 32-bit
                base = k + dfw_field(w, 6, 6);
                val = dfw_be32(base);
                c = v.code(pc + 1);
                m = v.code(pc + 2);
                skip = w >> 12;
                len = 3;
                break;
            }
            if (op >= DFW_OP_MBYTE) val = kind < 2 ? (val & ~m) : (val ^ m);
            switch (kind) {
            case 0: pass = val == c; break;
            case 1: pass = val > c; break;
            case 2: pass = (val & c) != 0; break;
            default: pass = (val & c) == c; break;
            }
            bool skips = (w & DFW_TEST_INVERT) ? pass : !pass;
            pc += len + (skips ? skip : 0);
            continue;
        }
        }
        // A terminal.
        dfw_stats[DFW_ST_TERMINALS]++;
        dfw_stats[DFW_ST_WORDS] += steps;
        if (action == -3) {
            dfw_stats[DFW_ST_QUICK_DISCARD]++;
            return DFW_DISCARD;
        }
        int code = r.apply(static_cast<u_int>(action));
        if (code >= 0) return code;
        if (continues++ == DFW_MAX_CONTINUES) {
            // Fail closed: a program that never decides must not let the packet through.
            dfw_stats[DFW_ST_CONTINUE_LIMIT]++;
            return DFW_DISCARD;
        }
        pc = v.aword(static_cast<u_int>(action), DFW_AWORD_CONTINUE);
        base = k;
        steps = 0;
    }
}

bool dfw_police_at(dfw_policer* p, dfw_polstate* s, u_int len, const timeval& now) {
    uint8_t* rec = reinterpret_cast<uint8_t*>(p);
    bool first = s->ps_sec == 0 && s->ps_usec == 0;
    bool out = false;
    if (!first) {
        int64_t dsec = int64_t(now.tv_sec) - s->ps_sec;
        int64_t dusec = int64_t(now.tv_usec) - s->ps_usec;
        if (dusec < 0) {
            dusec += 1000000;
            dsec--;
        }
        // A clock that stepped back counts as no time passing.
        uint64_t elapsed = dsec < 0 ? 0 : (uint64_t(dsec) << 20) | uint64_t(dusec);
        uint64_t burst = dfw_ld32(rec + DFW_POL_BURST);
        uint64_t rate = dfw_ld32(rec + DFW_POL_RATE);
        // Whole seconds and the fraction apart, so the products stay inside 64 bits.
        uint64_t refill = (elapsed >> 20) * rate + (((elapsed & 0xfffff) * rate) >> 20);
        uint64_t credit = refill >= burst ? burst : s->ps_credit + refill;
        if (credit > burst) credit = burst;
        s->ps_credit = static_cast<uint32_t>(credit);
        if (static_cast<int32_t>(len) < static_cast<int32_t>(s->ps_credit)) {
            s->ps_credit -= len;
        } else {
            s->ps_oop++;
            out = true;
        }
    }
    s->ps_sec = static_cast<uint32_t>(now.tv_sec);
    s->ps_usec = static_cast<uint32_t>(now.tv_usec);
    return out;
}

bool dfw_police(dfw_policer* p, dfw_polstate* s, u_int len) {
    timeval now;
    getmicrouptime(&now);
    return dfw_police_at(p, s, len, now);
}

uint8_t dfw_proto_to_proto(u_int famcode) {
    switch (famcode) {
    case DFW_FAMCODE_INET: return 2;
    case DFW_FAMCODE_3: return 6;
    default: return 0;
    }
}

void dfw_log(u_int filter, const uint8_t* blob, u_int keylen, const uint8_t* key, const dfw_action* a) {
    timeval up;
    getmicrouptime(&up);
    uint64_t ms = uint64_t(up.tv_sec) * 1000 + uint64_t(up.tv_usec) / 1000;
    SplGuard guard(splimp);
    if (dfw_log_last_entry == 0) dfw_log_last_entry = DFW_LOG_ENTRIES;
    dfw_log_entry& e = dfw_log_entries[--dfw_log_last_entry];
    if (dfw_log_n_entries < DFW_LOG_ENTRIES) dfw_log_n_entries++;
    memset(&e, 0, sizeof e);
    e.le_proto = dfw_proto_to_proto(blob[offsetof(dfw_header, dh_family)]);
    e.le_action = a->da_code;
    e.le_filter[0] = static_cast<uint8_t>(filter >> 8);
    e.le_filter[1] = static_cast<uint8_t>(filter);
    memcpy(e.le_time, &ms, sizeof ms);
    memcpy(e.le_key, key, keylen < DFW_LOG_KEYLEN ? keylen : DFW_LOG_KEYLEN);
    e.le_key[0] = a->da_result;
}

}  // namespace rk
