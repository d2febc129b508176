// Filter validation and relocation, run once when a blob is installed. Everything the
// interpreter later trusts is proved here: every target lies inside the code and starts an
// instruction, every key access stays below the family's key limit, every trie is acyclic
// and bounded. Control flow only moves forward (skips are unsigned), so one forward scan
// sees every claim on a word before it reaches the word.
#include "kern/errno.h"
#include "kern/systm.h"
#include "net/dfw/dfw_blob.h"

namespace rk {

uint32_t dfw_stats[DFW_NSTATS];

namespace {

// Scratch word per code word: bits 0-2 the claim, bits 3-9 an auxiliary value (for an
// instruction start, one more than the largest base offset that reaches it; for a trie
// node, the prefix candidates above it), bits 10-15 a trie node's key offset.
enum claim : uint16_t { CL_NONE, CL_START, CL_EXTRA, CL_DATA, CL_NODE, CL_TERM };
constexpr u_int AUX_SHIFT = 3, KOFF_SHIFT = 10;
inline claim cl_of(uint16_t s) { return static_cast<claim>(s & 7); }
inline u_int aux_of(uint16_t s) { return (s >> AUX_SHIFT) & 127; }
inline u_int koff_of(uint16_t s) { return s >> KOFF_SHIFT; }
inline uint16_t mk(claim c, u_int aux, u_int koff = 0) {
    return static_cast<uint16_t>(c | aux << AUX_SHIFT | koff << KOFF_SHIFT);
}

struct checker {
    dfw_view v;
    uint16_t* s;
    u_int n;
    u_int limit;
    u_int refused;  // the dfw_stats cell of the first failure; 0 for an uncounted refusal

    bool fail(u_int cell) {
        if (refused == ~0u) refused = cell;
        return false;
    }
    // An instruction start reached with base offset `base`.
    bool start(u_int t, u_int base, bool fallthrough) {
        if (t >= n) return fail(DFW_ST_TARGET_OUTSIDE);
        claim c = cl_of(s[t]);
        if (c == CL_DATA || c == CL_NODE) return fail(fallthrough ? DFW_ST_INTO_TRIE : DFW_ST_CLAIM_CLASH);
        if (c == CL_EXTRA) return fail(DFW_ST_CLAIM_CLASH);
        u_int aux = c == CL_START ? aux_of(s[t]) : 0;
        if (base + 1 > aux) aux = base + 1;
        s[t] = mk(CL_START, aux);
        return true;
    }
    bool data(u_int t, claim c, u_int aux = 0, u_int koff = 0) {
        if (t >= n) return fail(DFW_ST_TARGET_OUTSIDE);
        if (cl_of(s[t]) != CL_NONE) return fail(DFW_ST_CLAIMED_TWICE);
        s[t] = mk(c, aux, koff);
        return true;
    }
    bool key(u_int off, u_int width) { return off + width <= limit || fail(DFW_ST_KEY_LIMIT); }

    bool header(uint8_t* b, uint32_t size, bool* swapped);
    bool actions(bool swapped);
    bool instruction(u_int i);
    bool terminal(u_int i, uint32_t w);
    bool node(u_int pos, uint32_t val, u_int depth, u_int koff);
    bool result(u_int pos, uint32_t r);
};

constexpr uint32_t section_multiple[DFW_NSECTIONS] = {
    DFW_ACTION_SIZE, DFW_SECOND_SIZE, DFW_COUNTER_SIZE, DFW_POLICER_SIZE, 1, DFW_WORD, DFW_WORD, DFW_WORD,
};

bool checker::header(uint8_t* b, uint32_t size, bool* swapped) {
    if (size < DFW_HDRSIZE) return fail(DFW_ST_BAD_SIZE);
    if ((b[offsetof(dfw_header, dh_versions)] & 0xf) != DFW_FORMAT_VERSION) return fail(DFW_ST_BAD_VERSION);
    uint32_t magic = dfw_ld32(b);
    if (magic != DFW_MAGIC && magic != DFW_MAGIC_SWAPPED) return fail(DFW_ST_BAD_MAGIC);
    *swapped = magic == DFW_MAGIC_SWAPPED;
    uint64_t total = DFW_HDRSIZE;
    for (u_int sec = 0; sec < DFW_NSECTIONS; sec++) {
        uint8_t* p = b + offsetof(dfw_header, dh_size) + 4 * sec;
        if (*swapped) dfw_st32(p, dfw_swap32(dfw_ld32(p)));
        total += dfw_ld32(p);
    }
    if (total != size) return fail(DFW_ST_BAD_SIZE);
    v = dfw_view(b);
    for (u_int sec = 0; sec < DFW_NSECTIONS; sec++)
        if (v.size[sec] % section_multiple[sec] != 0) return fail(DFW_ST_BAD_MULTIPLE);
    if (v.size[DFW_SEC_CODE] < DFW_WORD) return fail(DFW_ST_NO_CODE);
    if (*swapped) dfw_st32(b, DFW_MAGIC);
    return true;
}

void swap_words(uint8_t* p, u_int count) {
    for (u_int i = 0; i < count; i++, p += DFW_WORD) dfw_st32(p, dfw_swap32(dfw_ld32(p)));
}

bool checker::actions(bool swapped) {
    if (swapped) {
        for (u_int a = 0; a < v.nactions(); a++) swap_words(v.action(a) + DFW_WORD, DFW_AWORD_LAST);
        swap_words(v.sec(DFW_SEC_ENTRIES), v.nentries());
        swap_words(v.sec(DFW_SEC_CODE), n);
        for (u_int p = 0; p < v.npolicers(); p++) swap_words(v.policer(p) + DFW_POL_RATE, 3);
    }
    for (u_int a = 0; a < v.nactions(); a++) {
        const uint8_t* rec = v.action(a);
        uint8_t flags = static_cast<uint8_t>(v.aword(a, DFW_AWORD_FLAGS));
        if (rec[0] > DFW_ACT_MAX) return fail(DFW_ST_BAD_ACTION);
        if ((flags & DFW_F_COUNT) && v.aword(a, DFW_AWORD_COUNTER) >= v.ncounters())
            return fail(DFW_ST_BAD_COUNTER);
        if ((flags & DFW_F_POLICE) && v.aword(a, DFW_AWORD_POLICER) >= v.npolicers())
            return fail(DFW_ST_BAD_POLICER);
        uint32_t toff = v.aword(a, DFW_AWORD_TERMINAL);
        if (toff % DFW_WORD != 0 || toff / DFW_WORD >= n) return fail(DFW_ST_TERM_OUTSIDE);
        u_int t = toff / DFW_WORD;
        uint32_t low = v.code(t) & 0xf;
        if (low != DFW_TERM_QUICK && low != DFW_TERM_ACTION) return fail(DFW_ST_NOT_TERMINAL);
        if (cl_of(s[t]) == CL_TERM) return fail(DFW_ST_TERM_SHARED);
        s[t] = mk(CL_TERM, 0);
        v.set_code(t, a << 10 | DFW_TERM_ACTION);
    }
    // A continue lands on an instruction start with the base at the key's start.
    for (u_int a = 0; a < v.nactions(); a++)
        if (v.action(a)[0] == DFW_CONTINUE && !start(v.aword(a, DFW_AWORD_CONTINUE), 0, false)) return false;
    return true;
}

bool checker::terminal(u_int i, uint32_t w) {
    if (w & DFW_TERM_BADBITS) return fail(DFW_ST_BAD_TERMINAL);
    if ((w & DFW_OP_MASK) == DFW_OP_LOOKUP) {
        v.set_code(i, DFW_TERM_QUICK);
        return true;
    }
    return (w >> 10) < v.nactions() || fail(DFW_ST_BAD_TERMINAL);
}

bool checker::result(u_int pos, uint32_t r) {
    if (r & 3) return fail(DFW_ST_BAD_RESULT);
    switch ((r >> 2) & 3) {
    case DFW_RES_JUMP:
        return start(pos + 1 + (r >> 10), dfw_field(r, 4, 6), false);
    case DFW_RES_ACTION:
        return (r >> 10) < v.nactions() || fail(DFW_ST_BAD_TERMINAL);
    default:
        return true;
    }
}

// A trie node at pos (for a root: the lookup instruction) with node value val.
bool checker::node(u_int pos, uint32_t val, u_int depth, u_int koff) {
    u_int keybits = (limit - koff) * 8;
    uint32_t bit = dfw_node_bit(val), kind = dfw_node_kind(val);
    uint64_t c = uint64_t(pos) + 1 + dfw_node_off(val);
    switch (kind) {
    case DFW_NODE_PLAIN:
    case DFW_NODE_TWOBIT: {
        if (bit == DFW_NODE_NOBIT) return fail(DFW_ST_NO_NEXT_BIT);
        u_int nchild = kind == DFW_NODE_PLAIN ? 2 : 4;
        if (bit + nchild / 2 > keybits) return fail(DFW_ST_TRIE_BIT);
        if (c + nchild > n) return fail(DFW_ST_TARGET_OUTSIDE);
        for (u_int k = 0; k < nchild; k++)
            if (!data(static_cast<u_int>(c) + k, CL_NODE, depth, koff)) return false;
        return true;
    }
    case DFW_NODE_PREFIX: {
        if (bit >= keybits) return fail(DFW_ST_TRIE_BIT);
        if (depth + 1 > DFW_TRIE_DEPTH) return fail(DFW_ST_TRIE_ORDER);
        u_int size = 3 + dfw_prefix_words(bit);
        if (c + size > n) return fail(DFW_ST_TARGET_OUTSIDE);
        u_int b = static_cast<u_int>(c);
        if (!data(b, CL_NODE, depth + 1, koff) || !data(b + 1, CL_NODE, depth + 1, koff)) return false;
        for (u_int k = 2; k < size; k++)
            if (!data(b + k, CL_DATA)) return false;
        return result(b + 2, v.code(b + 2));
    }
    default: {  // leaf
        if (bit >= keybits) return fail(DFW_ST_TRIE_BIT);
        u_int size = 1 + dfw_prefix_words(bit);
        if (c + size > n) return fail(DFW_ST_TARGET_OUTSIDE);
        u_int b = static_cast<u_int>(c);
        for (u_int k = 0; k < size; k++)
            if (!data(b + k, CL_DATA)) return false;
        return result(b, v.code(b));
    }
    }
}

// Length in words and key width of each test operation (0: none).
struct opinfo {
    u_int len, width;
    bool sets_base;
};
constexpr opinfo ops[8] = {
    {1, 0, false}, {1, 1, true}, {1, 2, false}, {2, 4, true},
    {1, 0, false}, {1, 1, false}, {2, 2, true}, {3, 4, true},
};

bool checker::instruction(u_int i) {
    uint32_t w = v.code(i);
    uint32_t op = w & DFW_OP_MASK;
    u_int base = aux_of(s[i]) ? aux_of(s[i]) - 1 : 0;
    if (op == DFW_OP_JUMP || op == DFW_OP_LOOKUP) {
        if (op == DFW_OP_JUMP && (w & DFW_BIT3)) return terminal(i, w);
        if (op == DFW_OP_LOOKUP && !(w & DFW_BIT3)) return terminal(i, w);
        if (op == DFW_OP_JUMP) return start(i + 1 + (w >> 10), dfw_field(w, 4, 6), false);
        u_int koff = dfw_field(w, 4, 6);
        if (koff >= limit) return fail(DFW_ST_KEY_LIMIT);
        return node(i, w >> 10, 0, koff) && start(i + 1, base, true);
    }
    const opinfo& o = ops[op];
    if (o.sets_base) base = dfw_field(w, 6, 6);
    if (!key(base, o.width)) return false;
    if (uint64_t(i) + o.len > n) return fail(DFW_ST_PAST_CODE);
    for (u_int k = 1; k < o.len; k++) {
        claim c = cl_of(s[i + k]);
        if (c == CL_START) return fail(op == DFW_OP_MWORD ? DFW_ST_EXTRA_START : 0);
        if (c != CL_NONE) return fail(DFW_ST_CLAIMED_TWICE);
        s[i + k] = mk(CL_EXTRA, 0);
    }
    uint32_t skip = (op == DFW_OP_HALF || op == DFW_OP_MBYTE) ? dfw_field(w, 6, 10)
                    : op == DFW_OP_BYTE                       ? dfw_field(w, 12, 12)
                                                              : w >> 12;
    u_int next = i + o.len;
    if (!start(next, base, true)) return false;
    if (skip == 0) return true;
    if (uint64_t(next) + skip >= n) return fail(DFW_ST_TARGET_OUTSIDE);
    return start(next + skip, base, false);
}

}  // namespace

u_int dfw_key_limit(u_int famcode, u_int chip) {
    if (chip > 1) return 0;
    switch (famcode) {
    case DFW_FAMCODE_INET: return chip ? 30 : 29;
    case DFW_FAMCODE_3: return chip ? 52 : 48;
    case DFW_FAMCODE_4: return 40;
    default: return 0;
    }
}

int dfw_sanitize(uint32_t size, uint8_t* blob, u_int keylimit, uint16_t* scratch) {
    checker c{dfw_view(), scratch, 0, keylimit, ~0u};
    bool swapped = false;
    bool ok = c.header(blob, size, &swapped);
    if (ok) {
        c.n = c.v.ncode();
        memset(scratch, 0, c.n * sizeof *scratch);
        ok = c.actions(swapped);
    }
    if (ok) {
        for (u_int k = 0; k < c.v.ncounters(); k++) {
            memset(c.v.counter(k) + DFW_CNT_PACKETS, 0, 3 * DFW_WORD);
        }
        dfw_polstate* st = c.v.polstate();
        for (u_int k = 0; st != nullptr && k < c.v.npolicers(); k++) {
            dfw_st32(c.v.policer(k) + DFW_POL_OOP, 0);
            st[k] = dfw_polstate{};
        }
        ok = c.start(0, 0, false);
        if (ok && c.v.nentries() >= 2) {
            for (u_int e = 0; ok && e < c.v.nentries(); e++)
                ok = c.start(dfw_ld32(c.v.sec(DFW_SEC_ENTRIES) + DFW_WORD * e), 0, false);
        }
    }
    for (u_int i = 0; ok && i < c.n; i++) {
        switch (cl_of(scratch[i])) {
        case CL_NONE: ok = c.fail(DFW_ST_UNREACHED); break;
        case CL_EXTRA:
        case CL_DATA: break;
        case CL_NODE: ok = c.node(i, c.v.code(i), aux_of(scratch[i]), koff_of(scratch[i])); break;
        case CL_TERM:
        case CL_START: ok = c.instruction(i); break;
        }
    }
    if (ok) return 0;
    if (c.refused != 0) dfw_stats[c.refused]++;
    return EINVAL;
}

int dfw_check_filter(uint32_t size, uint8_t* blob, uint16_t* scratch) {
    if (size < DFW_HDRSIZE) {
        dfw_stats[DFW_ST_BAD_SIZE]++;
        log(LOG_ERR, "%s():%s.c:%d dfw_sanitize() returned error \n", "dfw_check_filter", "sys/net/dfw/dfw", __LINE__);
        return EINVAL;
    }
    uint8_t versions = blob[offsetof(dfw_header, dh_versions)];
    u_int chip = versions >> 4;
    if (chip > 1) {
        log(LOG_ERR, "%s():%s.c:%d Unknown chip version \n", "dfw_check_filter", "sys/net/dfw/dfw", __LINE__);
        return EINVAL;
    }
    u_int limit = dfw_key_limit(blob[offsetof(dfw_header, dh_family)], chip);
    if (limit == 0) {
        log(LOG_ERR, "%s():%s.c:%d Unknown protocol \n", "dfw_check_filter", "sys/net/dfw/dfw", __LINE__);
        return EINVAL;
    }
    if (dfw_sanitize(size, blob, limit, scratch) != 0) {
        log(LOG_ERR, "%s():%s.c:%d dfw_sanitize() returned error \n", "dfw_check_filter", "sys/net/dfw/dfw", __LINE__);
        return EINVAL;
    }
    return 0;
}

}  // namespace rk
