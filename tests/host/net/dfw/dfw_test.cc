// Firewall programs: the validator's refusals, the interpreter against a reference evaluator
// of the same rules, the policer, the log ring, the filter table and its counter replies, and
// a mutation fuzzer over valid blobs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dfw_support.h"
#include "host.h"
#include "mbuf_host.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "net/net_notify.h"

namespace rk {
namespace {

using namespace dfwt;

struct Installed {
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> scratch;
    std::vector<dfw_polstate> state;
    int err;
};

Installed sanitize(const Blob& b, bool swapped = false, std::vector<uint8_t>* raw = nullptr) {
    Installed in{raw ? *raw : b.build(swapped), {}, {}, 0};
    in.scratch.resize(in.bytes.size() / 4 + 1);
    in.state.resize(b.policers.size() + 1);
    if (in.bytes.size() >= DFW_HDRSIZE)
        put32(in.bytes, offsetof(dfw_header, dh_polstate), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(in.state.data())));
    in.err = dfw_check_filter(static_cast<uint32_t>(in.bytes.size()), in.bytes.data(), in.scratch.data());
    return in;
}

// key[0] == 1 accepts with action 0, anything else discards with action 1.
Blob minimal() {
    Blob b;
    b.actions = {{DFW_ACCEPT, 0, 0, 0, 0, 0, 1}, {DFW_DISCARD, 0, 0, 0, 0, 0, 2}};
    b.code = {byte_test(0, 1, 1), term(0), term(1)};
    return b;
}

struct PoliceCtx {
    u_int len = 100;
    timeval now = {1, 0};
    int calls = 0;
};
int police_cb(dfw_policer* p, dfw_polstate* s, void* ctx) {
    auto* c = static_cast<PoliceCtx*>(ctx);
    c->calls++;
    return dfw_police_at(p, s, c->len, c->now);
}
std::vector<int> samples;
void sample_cb(void*, int action) { samples.push_back(action); }

int run(Installed& in, const uint8_t* key, u_int keylen = 32, PoliceCtx* pc = nullptr, uint8_t* result = nullptr) {
    static PoliceCtx dflt;
    return dfw_match(7, in.bytes.data(), 0, key, keylen, nullptr, police_cb, sample_cb, result, pc ? pc : &dflt);
}

class Dfw : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host::mbuf_setup(65536, {"kern.ipc.nmbclusters=256", "kern.ipc.nmbufs=1024"});
    }
    void SetUp() override {
        memset(dfw_stats, 0, sizeof dfw_stats);
        dfw_log_last_entry = dfw_log_n_entries = 0;
        samples.clear();
        host::console_take();
    }
    void TearDown() override {
        EXPECT_EQ(host::mbufs_in_use(), 0);
        EXPECT_EQ(host::clusters_in_use(), 0);
    }
};

// ---------------------------------------------------------------- validation

struct Malformed {
    const char* what;
    u_int cell;                          // 0: refused without a count
    void (*blob)(Blob& b);               // edits the parts, or null
    void (*bytes)(std::vector<uint8_t>& r);  // then edits the built bytes, or null
};

using V = std::vector<uint8_t>;
const Malformed malformed[] = {
    {"shorter than a header", DFW_ST_BAD_SIZE, nullptr, [](V& r) { r.resize(200); }},
    {"format version 3", DFW_ST_BAD_VERSION, nullptr, [](V& r) { r[4] = 3; }},
    {"bad magic", DFW_ST_BAD_MAGIC, nullptr, [](V& r) { r[0] ^= 1; }},
    {"sizes do not add up", DFW_ST_BAD_SIZE, nullptr, [](V& r) { r.push_back(0); }},
    {"counter section of 145 bytes", DFW_ST_BAD_MULTIPLE, nullptr,
     [](V& r) {
         put32(r, 292, 145);
         r.insert(r.begin() + DFW_HDRSIZE + 2 * DFW_ACTION_SIZE, 145, 0);
     }},
    {"no code", DFW_ST_NO_CODE, [](Blob& b) { b.code.clear(); b.actions.clear(); }, nullptr},
    {"action code 5", DFW_ST_BAD_ACTION, [](Blob& b) { b.actions[0].code = 5; }, nullptr},
    {"counter index beyond the counters", DFW_ST_BAD_COUNTER, [](Blob& b) { b.actions[0].flags = DFW_F_COUNT; }, nullptr},
    {"policer index beyond the policers", DFW_ST_BAD_POLICER, [](Blob& b) { b.actions[0].flags = DFW_F_POLICE; }, nullptr},
    {"terminal beyond the code", DFW_ST_TERM_OUTSIDE, [](Blob& b) { b.actions[0].terminal = 3; }, nullptr},
    {"terminal word not a terminal", DFW_ST_NOT_TERMINAL, [](Blob& b) { b.actions[0].terminal = 0; }, nullptr},
    {"two actions on one terminal", DFW_ST_TERM_SHARED, [](Blob& b) { b.actions[1].terminal = 1; }, nullptr},
    {"a word nothing reaches", DFW_ST_UNREACHED, [](Blob& b) { b.code.push_back(QUICK); }, nullptr},
    {"extra word past the code", DFW_ST_PAST_CODE,
     [](Blob& b) {
         b.actions.clear();
         b.code = {word_test(0, 0)};
     },
     nullptr},
    {"masked 32-bit test whose extra word is a start", DFW_ST_EXTRA_START,
     [](Blob& b) {
         b.code = {byte_test(0, 1, 2), mword_test(0, 0), 5, 6, term(0), term(1)};
         b.actions[0].terminal = 4;
         b.actions[1].terminal = 5;
     },
     nullptr},
    {"byte test at the key limit", DFW_ST_KEY_LIMIT, [](Blob& b) { b.code[0] = byte_test(29, 1, 1); }, nullptr},
    {"skip past the code", DFW_ST_TARGET_OUTSIDE, [](Blob& b) { b.code[0] = byte_test(0, 1, 9); }, nullptr},
    {"skip into a trie", DFW_ST_CLAIM_CLASH,
     [](Blob& b) { b.code = {lookup(8, node(0, DFW_NODE_LEAF, 3)), byte_test(0, 1, 2), term(0), term(1), RES_NEXT}; b.actions[0].terminal = 2; b.actions[1].terminal = 3; },
     nullptr},
    {"continue into an extra word", 0,
     [](Blob& b) {
         b.code = {word_test(0, 1), 9, term(0), term(1)};
         b.actions[0] = {DFW_CONTINUE, 0, 0, 1, 0, 0, 2};
         b.actions[1].terminal = 3;
     },
     nullptr},
    {"terminal with bits 4-5", DFW_ST_BAD_TERMINAL,
     [](Blob& b) {
         b.code[2] = QUICK | 0x10;
         b.actions.pop_back();
     },
     nullptr},
    {"terminal of an absent action", DFW_ST_BAD_TERMINAL,
     [](Blob& b) {
         b.code[2] = term(9);
         b.actions.pop_back();
     },
     nullptr},
    {"trie bit beyond the key", DFW_ST_TRIE_BIT,
     [](Blob& b) { b.code = {lookup(8, node(200, DFW_NODE_PLAIN, 2)), term(0), term(1), RES_NEXT, RES_NEXT}; }, nullptr},
    {"plain trie node without a next bit", DFW_ST_NO_NEXT_BIT,
     [](Blob& b) { b.code = {lookup(8, node(DFW_NODE_NOBIT, DFW_NODE_PLAIN, 2)), term(0), term(1), 0, 0}; }, nullptr},
    {"result word with low bits", DFW_ST_BAD_RESULT,
     [](Blob& b) { b.code = {lookup(8, node(0, DFW_NODE_LEAF, 2)), term(0), term(1), RES_NEXT | 1}; }, nullptr},
    {"one trie block claimed by two lookups", DFW_ST_CLAIMED_TWICE,
     [](Blob& b) {
         b.code = {lookup(8, node(0, DFW_NODE_LEAF, 3)), lookup(8, node(0, DFW_NODE_LEAF, 2)), term(0), term(1), RES_NEXT};
         b.actions[0].terminal = 2;
         b.actions[1].terminal = 3;
     },
     nullptr},
    {"falling through into a trie", DFW_ST_INTO_TRIE,
     [](Blob& b) {
         b.code = {lookup(8, node(0, DFW_NODE_LEAF, 0)), RES_NEXT, term(0)};
         b.actions.pop_back();
         b.actions[0].terminal = 2;
     },
     nullptr},
};

TEST_F(Dfw, ValidBlobIsAcceptedInEitherByteOrder) {
    for (bool swapped : {false, true}) {
        Installed in = sanitize(minimal(), swapped);
        ASSERT_EQ(in.err, 0) << "swapped " << swapped;
        uint8_t k1[32] = {1}, k2[32] = {2};
        EXPECT_EQ(run(in, k1), DFW_ACCEPT);
        EXPECT_EQ(run(in, k2), DFW_DISCARD);
    }
}

TEST_F(Dfw, MalformedBlobsAreRefusedWithTheirCounter) {
    for (const Malformed& m : malformed) {
        Blob b = minimal();
        if (m.blob != nullptr) m.blob(b);
        V bytes = b.build();
        if (m.bytes != nullptr) m.bytes(bytes);
        memset(dfw_stats, 0, sizeof dfw_stats);
        Installed in = sanitize(b, false, &bytes);
        EXPECT_EQ(in.err, EINVAL) << m.what;
        for (u_int c = 6; c <= 30; c++) EXPECT_EQ(dfw_stats[c], c == m.cell ? 1u : 0u) << m.what << " cell " << c;
        EXPECT_NE(host::console_take().find("dfw_sanitize() returned error"), std::string::npos) << m.what;
    }
}

TEST_F(Dfw, KeyLimitFollowsFamilyAndChip) {
    Blob b = minimal();
    b.code[0] = byte_test(29, 1, 1);
    EXPECT_EQ(sanitize(b).err, EINVAL);
    b.chip = 1;
    EXPECT_EQ(sanitize(b).err, 0);
    b.chip = 2;
    EXPECT_EQ(sanitize(b).err, EINVAL);
    EXPECT_NE(host::console_take().find("Unknown chip version"), std::string::npos);
    b.chip = 0;
    b.family = 9;
    EXPECT_EQ(sanitize(b).err, EINVAL);
    EXPECT_NE(host::console_take().find("Unknown protocol"), std::string::npos);
}

TEST_F(Dfw, InstallationClearsCountersAndPolicerState) {
    Blob b = minimal();
    b.counters = {{"c"}};
    b.policers = {{"p", 0, 10, 10}};
    Installed in = sanitize(b);
    ASSERT_EQ(in.err, 0);
    in.state[0] = {};
    dfw_view v(in.bytes.data());
    EXPECT_EQ(get32(in.bytes, v.off[DFW_SEC_COUNTERS] + 132), 0u);
    EXPECT_EQ(get32(in.bytes, v.off[DFW_SEC_POLICERS] + 144), 0u);
}

// ---------------------------------------------------------------- interpreter edge cases

TEST_F(Dfw, EndlessContinuesStopAfter256AndFailClosed) {
    Blob b;
    b.actions = {{DFW_CONTINUE, 0, 0, 0, 0, 0, 0}};
    b.code = {term(0)};
    Installed in = sanitize(b);
    ASSERT_EQ(in.err, 0);
    uint8_t key[32] = {};
    EXPECT_EQ(run(in, key), DFW_DISCARD);
    EXPECT_EQ(dfw_stats[DFW_ST_CONTINUE_LIMIT], 1u);
    // Cell 4 counts terminals and continue actions alike.
    EXPECT_EQ(dfw_stats[DFW_ST_TERMINALS], 2 * (DFW_MAX_CONTINUES + 1));
}

TEST_F(Dfw, OutOfProfileDiscardSkipsTheCounter) {
    Blob b;
    b.counters = {{"c"}};
    b.policers = {{"p", 0, 0, 1000}};
    b.actions = {{DFW_ACCEPT, 0, DFW_F_POLICE | DFW_F_COUNT, 0, 0, 0, 0}};
    b.code = {term(0)};
    Installed in = sanitize(b);
    ASSERT_EQ(in.err, 0);
    uint8_t key[32] = {0, 0, 0, 60};
    PoliceCtx pc;
    EXPECT_EQ(run(in, key, 32, &pc), DFW_ACCEPT);  // the first packet passes: no previous time
    pc.now.tv_sec = 5;
    EXPECT_EQ(run(in, key, 32, &pc), DFW_DISCARD);  // rate 0: the credit stays 0
    dfw_view v(in.bytes.data());
    EXPECT_EQ(get32(in.bytes, v.off[DFW_SEC_COUNTERS] + 132), 1u);
    EXPECT_EQ(get32(in.bytes, v.off[DFW_SEC_COUNTERS] + 136), 60u);
    EXPECT_EQ(in.state[0].ps_oop, 1u);
}

TEST_F(Dfw, PolicerRefillsAtItsRateUpToTheBurst) {
    uint8_t rec[DFW_POLICER_SIZE] = {};
    uint32_t rate = 1000, burst = 1500;
    memcpy(rec + 136, &rate, 4);
    memcpy(rec + 140, &burst, 4);
    auto* p = reinterpret_cast<dfw_policer*>(rec);
    dfw_polstate s = {};
    EXPECT_FALSE(dfw_police_at(p, &s, 100, {10, 0}));
    EXPECT_EQ(s.ps_credit, 0u);
    EXPECT_FALSE(dfw_police_at(p, &s, 400, {10, 500000}));  // 500000/2^20 s: +476
    EXPECT_EQ(s.ps_credit, 76u);
    EXPECT_TRUE(dfw_police_at(p, &s, 200, {10, 500000}));
    EXPECT_FALSE(dfw_police_at(p, &s, 1000, {100000, 0}));  // long quiet: capped at the burst
    EXPECT_EQ(s.ps_credit, 500u);
    EXPECT_TRUE(dfw_police_at(p, &s, 600, {5, 0}));  // a clock that stepped back adds nothing
    EXPECT_EQ(s.ps_oop, 2u);
    // Years of quiet at the largest rate: no wrap in the refill.
    uint32_t big = 0xffffffff, cap = 0x7fffffff;
    memcpy(rec + 136, &big, 4);
    memcpy(rec + 140, &cap, 4);
    s = {1, 0, 0, 0};
    EXPECT_FALSE(dfw_police_at(p, &s, 1000, {0x7fffffff, 999999}));
    EXPECT_EQ(s.ps_credit, 0x7fffffffu - 1000);
}

TEST_F(Dfw, LogRingKeepsTheNewest400AndFiltersByUnit) {
    Blob b;
    b.actions = {{DFW_REJECT, 13, DFW_F_LOG, 0, 0, 0, 0}};
    b.code = {term(0)};
    Installed in = sanitize(b);
    ASSERT_EQ(in.err, 0);
    for (u_int i = 0; i < 401; i++) {
        uint8_t key[32] = {};
        key[7] = static_cast<uint8_t>(i % 3 == 0 ? 5 : 6);
        key[20] = static_cast<uint8_t>(i);
        uint8_t result = 0;
        EXPECT_EQ(run(in, key, 32, nullptr, &result), DFW_REJECT);
        EXPECT_EQ(result, 13);
    }
    EXPECT_EQ(dfw_log_n_entries, DFW_LOG_ENTRIES);
    mbuf* m = nullptr;
    u_int count = 0;
    uint64_t now = 0;
    ASSERT_EQ(dfw_log_get(0, 0, nullptr, &m, &count, &now), 0);
    ASSERT_EQ(count, 400u);
    std::vector<uint8_t> all(static_cast<size_t>(m->m_pkthdr.len));
    m_copydata(m, 0, m->m_pkthdr.len, reinterpret_cast<caddr_t>(all.data()));
    m_freem(m);
    EXPECT_EQ(all[12 + 20], 400 % 256);  // newest first
    EXPECT_EQ(all[60 * 399 + 12 + 20], 1);  // entry 0 was overwritten
    EXPECT_EQ(all[12], 13);                // the key's first byte is the result byte
    uint16_t filter;
    memcpy(&filter, &all[2], 2);
    EXPECT_EQ(filter, 7);
    ASSERT_EQ(dfw_log_get(0, 5, nullptr, &m, &count, &now), 0);
    EXPECT_EQ(count, 133u);  // i % 3 == 0 for i in 1..400
    m_freem(m);
    ASSERT_EQ(dfw_log_get(9, 0, nullptr, &m, &count, &now), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(m, nullptr);
}

// ---------------------------------------------------------------- against the reference

Rule random_rule(std::mt19937& rng, u_int index, u_int nrules) {
    auto pick = [&](u_int n) { return static_cast<u_int>(rng() % n); };
    Rule r;
    if (pick(4) == 0) {
        r.lookup = true;
        r.koff = 8 + pick(4);
        u_int n = 1 + pick(6);
        for (u_int i = 0; i < n; i++) {
            u_int len = pick(33);
            uint32_t bits = len == 0 ? 0 : (rng() & (~0u << (32 - len)));
            if (pick(2)) bits = (0xc0a80000u & (len == 0 ? 0 : ~0u << (32 - len)));  // shared prefixes
            bool dup = false;
            for (const Prefix& p : r.prefixes) dup |= p.len == len && p.bits == bits;
            if (!dup) r.prefixes.push_back({bits, len, pick(3) == 0 ? -1 : static_cast<int>(index)});
        }
    } else {
        // An unconditional rule would leave the rules after it unreachable, which is refused.
        u_int n = index + 1 == nrules ? pick(4) : 1 + pick(3);
        for (u_int i = 0; i < n; i++) {
            Cond c{};
            c.width = std::array<u_int, 3>{1, 2, 4}[pick(3)];
            c.off = pick(29 - c.width);
            c.kind = pick(4);
            c.masked = pick(2);
            uint32_t lim = c.width == 4 ? ~0u : (1u << (8 * c.width)) - 1;
            c.c = rng() & lim & (pick(2) ? 0x3 : ~0u);
            c.mask = c.masked ? rng() & lim : 0;
            r.conds.push_back(c);
        }
    }
    r.act.code = static_cast<uint8_t>(pick(5));
    r.act.result = static_cast<uint8_t>(rng());
    r.act.flags = static_cast<uint8_t>((pick(2) ? DFW_F_COUNT : 0) | (pick(4) == 0 ? DFW_F_LOG : 0));
    r.act.counter = pick(3);
    r.cont_rule = pick(nrules);
    return r;
}

TEST_F(Dfw, MatchAgreesWithTheReferenceEvaluator) {
    std::mt19937 rng(20261214);
    for (u_int prog = 0; prog < 150; prog++) {
        u_int nrules = 1 + rng() % 8;
        std::vector<Rule> rules;
        for (u_int i = 0; i < nrules; i++) rules.push_back(random_rule(rng, i, nrules));
        Blob b = compile(rules);
        bool swapped = prog % 2;
        Installed in = sanitize(b, swapped);
        ASSERT_EQ(in.err, 0) << "program " << prog << " refusal " << [] {
            std::string cells;
            for (u_int c = 0; c < DFW_NSTATS; c++)
                if (dfw_stats[c] != 0) cells += " [" + std::to_string(c) + "]";
            return cells;
        }();
        std::vector<uint64_t> packets(3), bytes(3);
        for (u_int pkt = 0; pkt < 200; pkt++) {
            uint8_t key[32];
            for (uint8_t& x : key) x = static_cast<uint8_t>(rng() % 4 == 0 ? 0xc0 + rng() % 2 : rng());
            if (rng() % 2) {
                key[8] = 0xc0;
                key[9] = 0xa8;
            }
            RefResult ref = reference(rules, key);
            uint8_t result = 0xee;
            int got = run(in, key, 32, nullptr, &result);
            ASSERT_EQ(got, ref.code) << "program " << prog << " packet " << pkt;
            for (u_int a : ref.applied)
                if (rules[a].act.flags & DFW_F_COUNT) {
                    packets[rules[a].act.counter]++;
                    bytes[rules[a].act.counter] += uint32_t(key[2]) << 8 | key[3];
                }
            if (!ref.applied.empty()) ASSERT_EQ(result, rules[ref.applied.back()].act.result);
        }
        dfw_view v(in.bytes.data());
        for (u_int c = 0; c < 3; c++) {
            EXPECT_EQ(get32(in.bytes, v.off[DFW_SEC_COUNTERS] + c * 144 + 132), static_cast<uint32_t>(packets[c]));
            EXPECT_EQ(get32(in.bytes, v.off[DFW_SEC_COUNTERS] + c * 144 + 136), static_cast<uint32_t>(bytes[c]));
        }
    }
}

// ---------------------------------------------------------------- fuzzing

u_int fuzz_iterations() {
    const char* e = std::getenv("DFW_FUZZ_ITERS");
    return e != nullptr ? static_cast<u_int>(std::atoi(e)) : 4000;
}

TEST_F(Dfw, MutatedBlobsNeverCrashTheValidatorOrTheInterpreter) {
    std::mt19937 rng(77);
    std::vector<std::vector<uint8_t>> seeds;
    for (u_int i = 0; i < 12; i++) {
        std::vector<Rule> rules;
        u_int n = 1 + rng() % 6;
        for (u_int r = 0; r < n; r++) rules.push_back(random_rule(rng, r, n));
        seeds.push_back(compile(rules).build(i % 3 == 0));
    }
    u_int accepted = 0;
    for (u_int it = 0, n = fuzz_iterations(); it < n; it++) {
        std::vector<uint8_t> bytes = seeds[rng() % seeds.size()];
        for (u_int m = 1 + rng() % 4; m > 0; m--) {
            size_t at = rng() % bytes.size();
            switch (rng() % 5) {
            case 0: bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 1: bytes[at] = static_cast<uint8_t>(rng()); break;
            case 2: if (at >= DFW_HDRSIZE) bytes.resize(at); break;
            case 3: {  // a code word replaced by a random word
                size_t w = DFW_HDRSIZE + (rng() % ((bytes.size() - DFW_HDRSIZE) / 4 + 1)) * 4;
                if (w + 4 <= bytes.size()) put32(bytes, w, static_cast<uint32_t>(rng()));
                break;
            }
            default: if (at + 4 <= bytes.size()) put32(bytes, at, static_cast<uint32_t>(rng() % 64)); break;
            }
        }
        std::vector<uint16_t> scratch(bytes.size() / 4 + 1);
        std::vector<dfw_polstate> state(64);
        if (bytes.size() >= DFW_HDRSIZE)
            put32(bytes, offsetof(dfw_header, dh_polstate), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(state.data())));
        if (dfw_check_filter(static_cast<uint32_t>(bytes.size()), bytes.data(), scratch.data()) != 0) continue;
        accepted++;
        for (u_int p = 0; p < 8; p++) {
            uint8_t key[DFW_KEY_MAX];
            for (uint8_t& x : key) x = static_cast<uint8_t>(rng());
            PoliceCtx pc;
            int got = dfw_match(1, bytes.data(), 0, key, rng() % (DFW_KEY_MAX + 1), nullptr, police_cb, sample_cb,
                                nullptr, &pc);
            ASSERT_GE(got, 0);
            ASSERT_LE(got, DFW_ACT_MAX - 1);
        }
    }
    host::console_take();
    RecordProperty("accepted", static_cast<int>(accepted));
    EXPECT_GT(accepted, 0u);
}

// ---------------------------------------------------------------- filter table and replies

uint8_t* installed_copy(const Blob& b) {
    std::vector<uint8_t> bytes = b.build();
    auto* blob = static_cast<uint8_t*>(malloc(bytes.size(), M_IPFW, M_WAITOK));
    memcpy(blob, bytes.data(), bytes.size());
    auto* st = static_cast<dfw_polstate*>(malloc(sizeof(dfw_polstate) * (b.policers.size() + 1), M_IPFW, M_WAITOK | M_ZERO));
    put32(bytes, 0, 0);
    dfw_st32(blob + offsetof(dfw_header, dh_polstate), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(st)));
    std::vector<uint16_t> scratch(bytes.size() / 4);
    EXPECT_EQ(dfw_check_filter(static_cast<uint32_t>(bytes.size()), blob, scratch.data()), 0);
    return blob;
}

TEST_F(Dfw, FilterTableInstallsReplacesAndDeletes) {
    int64_t before = M_IPFW->ks_memuse;
    Blob b = minimal();
    b.name = "guard";
    b.counters = {{"hits"}, {"bytes-in"}};
    b.policers = {{"rate"}};
    u_int index = 0;
    uint32_t size = 0;
    uint8_t* out = nullptr;
    uint32_t blobsize = static_cast<uint32_t>(b.build().size());
    uint8_t* refused = installed_copy(b);
    EXPECT_EQ(dfw_request(RTM_OP_ADD, 2, 0, refused, blobsize, &index, &size, &out), EINVAL);
    EXPECT_EQ(dfw_request(RTM_OP_ADD, 2, IFT_MAXINDEX, refused, blobsize, &index, &size, &out), EINVAL);
    free(reinterpret_cast<void*>(static_cast<uintptr_t>(dfw_ld32(refused + offsetof(dfw_header, dh_polstate)))), M_IPFW);
    free(refused, M_IPFW);  // a refused blob stays the caller's
    for (u_int idx : {3u, 9u}) {
        uint8_t* blob = installed_copy(b);
        ASSERT_EQ(dfw_request(RTM_OP_ADD, 2, idx, blob, blobsize, &index, &size, &out), 0);
        EXPECT_EQ(out, blob);
        EXPECT_EQ(size, blobsize);
    }
    uint8_t* replacement = installed_copy(b);
    ASSERT_EQ(dfw_request(RTM_OP_CHANGE, 2, 3, replacement, blobsize, &index, &size, &out), 0);
    ASSERT_EQ(dfw_request(RTM_OP_GET, 2, 3, nullptr, 0, &index, &size, &out), 0);
    EXPECT_EQ(out, replacement);
    ASSERT_EQ(dfw_request(RTM_OP_GETNEXT, 77, 3, nullptr, 0, &index, &size, &out), 0);  // family 77 is 2
    EXPECT_EQ(index, 9u);
    EXPECT_EQ(dfw_request(RTM_OP_GETNEXT, 2, 9, nullptr, 0, &index, &size, &out), ENOENT);
    EXPECT_EQ(dfw_request(9, 2, 9, nullptr, 0, &index, &size, &out), EOPNOTSUPP);

    char name[300];
    dfw_get_filter_name(2, 9, name, sizeof name);
    EXPECT_STREQ(name, "guard");
    dfw_get_filter_name(2, 4, name, sizeof name);
    EXPECT_STREQ(name, "Unknown");

    // Counter replies by name, and the next filter after a named one.
    u_int idx = 0, namelen = 5;
    char fname[300] = "guard";
    mbuf* reply = nullptr;
    ASSERT_EQ(dfwstats_request(RTM_OP_GET, 1, 2, DFW_CR_COUNTER, 0, 16, &idx, &namelen, fname, &reply), 0);
    EXPECT_EQ(idx, 3u);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->m_pkthdr.len, 16 + 2 * 152);
    dfw_counter_reply rec;
    m_copydata(reply, 16 + 152, sizeof rec, reinterpret_cast<caddr_t>(&rec));
    EXPECT_STREQ(rec.cr_name, "bytes-in");
    m_freem(reply);
    ASSERT_EQ(dfwstats_request(RTM_OP_GETNEXT, 1, 2, DFW_CR_POLICER, 0, 0, &idx, &namelen, fname, &reply), 0);
    EXPECT_EQ(idx, 9u);
    EXPECT_EQ(reply->m_pkthdr.len, 152);
    m_freem(reply);
    idx = 0;
    namelen = 3;
    EXPECT_EQ(dfwstats_request(RTM_OP_GETNEXT, 1, 2, 0, 0, 0, &idx, &namelen, const_cast<char*>("zzz"), &reply), EINVAL);
    idx = 9;
    EXPECT_EQ(dfwstats_request(RTM_OP_GET, 2, 2, 0, 0, 0, &idx, &namelen, fname, &reply), ENOENT);
    EXPECT_EQ(dfwstats_request(RTM_OP_GET, 3, 2, 0, 0, 0, &idx, &namelen, fname, &reply), EOPNOTSUPP);
    EXPECT_EQ(dfwstats_request(RTM_OP_GETNEXT, 1, 2, 0, 0, 0, &idx, &namelen, fname, &reply), ENOENT);
    EXPECT_EQ(dfw_counter_get(replacement, 0, 0, 7, &reply), 0);
    EXPECT_EQ(reply, nullptr);
    EXPECT_NE(host::console_take().find("dfw_counter_get: Unknown counter type."), std::string::npos);

    // Resets: by counter name within a named filter, and a name that matches nothing.
    uint8_t* blob3 = replacement;
    dfw_view v(blob3);
    dfw_st32(v.counter(1) + DFW_CNT_PACKETS, 5);
    dfw_st32(v.counter(0) + DFW_CNT_PACKETS, 4);
    EXPECT_EQ(dfwstats_reset(1, 2, 2, 5, "gu", "bytes"), 0);
    EXPECT_EQ(dfw_ld32(v.counter(1) + DFW_CNT_PACKETS), 0u);
    EXPECT_EQ(dfw_ld32(v.counter(0) + DFW_CNT_PACKETS), 4u);
    EXPECT_EQ(dfwstats_reset(2, 2, 2, 0, "gu", nullptr), 0);
    EXPECT_EQ(dfw_ld32(v.counter(0) + DFW_CNT_PACKETS), 4u);  // op 2 only finds
    EXPECT_EQ(dfwstats_reset(1, 2, 2, 3, "gu", "zzz"), ENOENT);
    EXPECT_EQ(dfwstats_reset(1, 2, 2, 0, "xx", nullptr), ENOENT);
    EXPECT_EQ(dfwstats_reset(1, 2, 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(dfw_ld32(v.counter(0) + DFW_CNT_PACKETS), 0u);

    for (u_int i : {3u, 9u}) ASSERT_EQ(dfw_request(RTM_OP_DELETE, 2, i, nullptr, 0, &index, &size, &out), 0);
    EXPECT_EQ(dfw_request(RTM_OP_DELETE, 2, 3, nullptr, 0, &index, &size, &out), ENOENT);
    EXPECT_EQ(M_IPFW->ks_memuse, before);
}

}  // namespace
}  // namespace rk
