// Radix tree of prefixes: the documented cases, then seeded random adds, deletes and every
// lookup and walk against a brute-force model, with the node structure checked after each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "host.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/route/radix.h"

namespace rk {
namespace {

constexpr u_int KEYBYTES = 8;

struct Ent {
    radix_node n;
    uint8_t key[KEYBYTES];
};
static_assert(offsetof(Ent, key) == RADIX_KEY_AT);

// Entries whose key lies elsewhere, 2 bytes into the pointed-to block.
struct IndEnt {
    radix_node n;
    const uint8_t* kp;
};

int bit(const uint8_t* k, u_int i) { return (k[i / 8] >> (7 - i % 8)) & 1; }
bool same(const uint8_t* a, const uint8_t* b, u_int len) {
    for (u_int i = 0; i < len; i++)
        if (bit(a, i) != bit(b, i)) return false;
    return true;
}
// Tree order of positions: bit strings, a prefix before its extensions.
int pos_cmp(u_int la, const uint8_t* a, u_int lb, const uint8_t* b) {
    u_int m = std::min(la, lb);
    for (u_int i = 0; i < m; i++)
        if (bit(a, i) != bit(b, i)) return bit(a, i) - bit(b, i);
    return la == lb ? 0 : la < lb ? -1 : 1;
}
std::string show(const radix_node* e) {
    if (e == nullptr) return "null";
    const auto* x = reinterpret_cast<const Ent*>(e);
    std::string s;
    for (u_int i = 0; i < e->rn_len; i++) s += char('0' + bit(x->key, i));
    return s + "/" + std::to_string(e->rn_len) + "#" + std::to_string(e->rn_inst);
}

// Walks the nodes and checks every invariant of the structure; returns the first broken one.
struct Checker {
    const radix_root* r;
    u_int nodes = 0, attach = 0, entries = 0;
    std::string err;

    void list(const radix_node* h, const radix_inode* parent, u_int minlen, u_int exact) {
        u_int prev = 0;
        for (const radix_node* e = h; e != nullptr; e = e->rn_next) {
            entries++;
            if (e->rn_parent != parent) err = "parent of " + show(e);
            if (e != h && e->rn_inst <= prev) err = "instance order at " + show(e);
            if (e->rn_len != h->rn_len) err = "mixed lengths at " + show(e);
            if (exact != ~0u ? e->rn_len != exact : e->rn_len <= minlen) err = "length of " + show(e);
            prev = e->rn_inst;
        }
    }
    void node(const radix_inode* n, const radix_inode* parent, int minbit) {
        nodes++;
        if (n->rin_parent != parent) err = "node parent";
        if (int(n->rin_bit) <= minbit) err = "bits do not grow";
        bool at = (n->rin_flags & RIN_ATTACH) != 0;
        if (at) {
            attach++;
            const auto* a = reinterpret_cast<const radix_anode*>(n);
            if (a->ran_carried == nullptr) err = "attach node without entries";
            else list(a->ran_carried, n, 0, n->rin_bit);
        }
        int realsides = 0;
        for (int s = 0; s < 2; s++) {
            uint16_t lf = s ? RIN_RIGHT_LIST : RIN_LEFT_LIST, rf = s ? RIN_RIGHT_REPEAT : RIN_LEFT_REPEAT;
            if (n->rin_flags & rf) {
                if (!at || n->rin_link[s] != reinterpret_cast<const radix_anode*>(n)->ran_carried)
                    err = "bad repeated side";
                continue;
            }
            realsides++;
            if (n->rin_flags & lf) {
                auto* h = static_cast<const radix_node*>(n->rin_link[s]);
                list(h, n, n->rin_bit, ~0u);
            } else {
                node(static_cast<const radix_inode*>(n->rin_link[s]), n, n->rin_bit);
            }
        }
        if (realsides < (at ? 1 : 2)) err = "node with too few sides";
    }
    std::string run() {
        if (r->rr_top != nullptr) {
            if (r->rr_nodes == 0) list(static_cast<const radix_node*>(r->rr_top), nullptr, 0, ~0u);
            else node(static_cast<const radix_inode*>(r->rr_top), nullptr, -1);
        }
        if (nodes != r->rr_nodes || attach != r->rr_attach || entries != r->rr_entries)
            err += " counts " + std::to_string(nodes) + "/" + std::to_string(attach) + "/" + std::to_string(entries);
        return err;
    }
};

class Radix : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(radix_init_root(&root_, 0, 0), &root_);
        mem0_ = M_RNODE->ks_memuse;
    }
    void TearDown() override {
        for (Ent& e : ents_)
            if (in_tree(&e)) radix_delete(&root_, &e.n);
        EXPECT_EQ(root_.rr_top, nullptr);
        EXPECT_EQ(check(), "");
        radix_mem_free(&root_);
        EXPECT_EQ(M_RNODE->ks_memuse, mem0_) << "internal nodes leaked";
    }
    bool in_tree(const Ent* e) const { return std::find(live_.begin(), live_.end(), e) != live_.end(); }
    std::string check() { return Checker{&root_}.run(); }

    // An entry from a dotted IPv4 prefix ("10.1.0.0/16").
    Ent* v4(const char* s, u_int inst = 0) {
        u_int a, b, c, d, len;
        EXPECT_EQ(sscanf(s, "%u.%u.%u.%u/%u", &a, &b, &c, &d, &len), 5);
        Ent& e = ents_.emplace_back();
        radix_node_init(&e.n, len, inst);
        uint8_t k[KEYBYTES] = {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
        memcpy(e.key, k, sizeof k);
        return &e;
    }
    int add(Ent* e) {
        int err = radix_add(&root_, &e->n);
        if (err <= 1) live_.push_back(e);
        return err;
    }
    void del(Ent* e) {
        radix_delete(&root_, &e->n);
        live_.erase(std::find(live_.begin(), live_.end(), e));
    }

    radix_root root_{};
    int32_t mem0_ = 0;
    std::deque<Ent> ents_;
    std::vector<Ent*> live_;
};

const uint8_t* ip(u_int a, u_int b, u_int c, u_int d) {
    static uint8_t k[KEYBYTES];
    uint8_t v[KEYBYTES] = {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
    memcpy(k, v, sizeof v);
    return k;
}

TEST_F(Radix, DocumentedCases) {
    Ent* a = v4("10.0.0.0/8");
    Ent* b = v4("10.1.0.0/16");
    EXPECT_EQ(add(a), 1);
    EXPECT_EQ(add(b), 0);
    EXPECT_EQ(radix_lookup(&root_, ip(10, 1, 2, 3)), &b->n);
    EXPECT_EQ(radix_lookup(&root_, ip(10, 2, 0, 0)), &a->n);
    EXPECT_EQ(radix_lookup(&root_, ip(11, 0, 0, 0)), nullptr);
    EXPECT_EQ(radix_match(&root_, 12, ip(10, 1, 2, 3)), &a->n);
    EXPECT_EQ(radix_match(&root_, 16, ip(10, 1, 2, 3)), &b->n);
    EXPECT_EQ(radix_match(&root_, 7, ip(10, 1, 2, 3)), nullptr);
    EXPECT_EQ(radix_find_next(&root_, nullptr), &a->n);  // the shorter prefix first
    EXPECT_EQ(radix_find_next(&root_, &a->n), &b->n);
    EXPECT_EQ(root_.rr_attach, 1u);

    Ent* dup = v4("10.1.0.0/16", 0);
    EXPECT_EQ(radix_add(&root_, &dup->n), EEXIST);
    Ent* b2 = v4("10.1.0.0/16", 3);
    Ent* b1 = v4("10.1.0.0/16", 1);
    EXPECT_EQ(add(b2), 0);
    EXPECT_EQ(add(b1), 0);
    EXPECT_EQ(radix_get(&root_, 16, ip(10, 1, 0, 0)), &b->n);
    EXPECT_EQ(radix_get_instance(&root_, 16, ip(10, 1, 0, 0), 3), &b2->n);
    EXPECT_EQ(radix_find_next_instance(&root_, &b->n), &b1->n);
    del(b);
    EXPECT_EQ(radix_get(&root_, 16, ip(10, 1, 0, 0)), &b1->n);
    EXPECT_EQ(check(), "");

    // The attach node carrying 10/8 goes back to a plain node when 10/8 goes.
    Ent* c = v4("10.128.0.0/9");
    EXPECT_EQ(add(c), 0);
    EXPECT_EQ(root_.rr_attach, 1u);
    del(a);
    EXPECT_EQ(root_.rr_attach, 0u);
    EXPECT_EQ(root_.rr_nodes, 1u);
    EXPECT_EQ(check(), "");
    for (Ent* e : {b1, b2, c}) del(e);
    EXPECT_EQ(root_.rr_top, nullptr);
    radix_root* heap = radix_init_root(nullptr, 1, 2);
    ASSERT_NE(heap, nullptr);
    radix_delete_root(heap);
    radix_delete_root(nullptr);
}

TEST_F(Radix, DeleteRootWithEntriesPanics) {
    radix_root* heap = radix_init_root(nullptr, 0, 0);
    Ent* a = v4("1.0.0.0/8");
    ASSERT_EQ(radix_add(heap, &a->n), 1);
    EXPECT_PANIC(radix_delete_root(heap), "radix_delete_root not free");
    radix_delete(heap, &a->n);
    radix_delete_root(heap);
}

TEST_F(Radix, SparesCarryAnInsertionThroughNoMemory) {
    Ent* a = v4("10.0.0.0/8");
    Ent* b = v4("10.1.0.0/16");
    Ent* c = v4("10.2.0.0/16");
    Ent* d = v4("10.3.0.0/16");
    ASSERT_EQ(add(a), 1);
    ASSERT_EQ(radix_mem_alloc(&root_, M_NOWAIT), 0);
    int32_t limit = M_RNODE->ks_limit;
    M_RNODE->ks_limit = M_RNODE->ks_memuse;  // nothing more from the allocator
    EXPECT_EQ(add(b), 0);       // takes the spare attach node
    EXPECT_EQ(add(c), 0);       // and the spare plain one
    EXPECT_EQ(add(d), ENOMEM);  // nothing left
    EXPECT_EQ(check(), "");
    EXPECT_EQ(radix_get(&root_, 16, ip(10, 3, 0, 0)), nullptr);
    EXPECT_EQ(radix_mem_alloc(&root_, M_NOWAIT), ENOMEM);
    M_RNODE->ks_limit = limit;
    EXPECT_EQ(add(d), 0);
    EXPECT_EQ(check(), "");
}

TEST_F(Radix, IndirectKeysAtAnOffset) {
    radix_root r{};
    ASSERT_EQ(radix_init_root(&r, 1, 2), &r);
    uint8_t blocks[3][6] = {{0xee, 0xee, 192, 168, 0, 0}, {0xee, 0xee, 192, 168, 1, 0}, {0, 0, 192, 0, 0, 0}};
    IndEnt e[3];
    u_int lens[3] = {16, 24, 8};
    for (int i = 0; i < 3; i++) {
        radix_node_init(&e[i].n, lens[i], 0);
        e[i].kp = blocks[i];
        ASSERT_LE(radix_add(&r, &e[i].n), 1);
    }
    const uint8_t k[4] = {192, 168, 1, 7};
    EXPECT_EQ(radix_lookup(&r, k), &e[1].n);
    EXPECT_EQ(radix_match(&r, 23, k), &e[0].n);
    EXPECT_EQ(radix_find_parent(&r, &e[0].n), &e[2].n);
    EXPECT_EQ(Checker{&r}.run(), "");
    for (auto& x : e) radix_delete(&r, &x.n);
    EXPECT_EQ(r.rr_top, nullptr);
}

// The model: every live entry, kept sorted in tree order (then by instance).
struct Model {
    std::vector<Ent*> v;
    void sort() {
        std::sort(v.begin(), v.end(), [](const Ent* a, const Ent* b) {
            int c = pos_cmp(a->n.rn_len, a->key, b->n.rn_len, b->key);
            return c != 0 ? c < 0 : a->n.rn_inst < b->n.rn_inst;
        });
    }
    static bool same_list(const Ent* a, const Ent* b) {
        return a->n.rn_len == b->n.rn_len && same(a->key, b->key, a->n.rn_len);
    }
    radix_node* head(size_t i) const {
        while (i > 0 && same_list(v[i - 1], v[i])) i--;
        return &v[i]->n;
    }
    size_t at(const Ent* e) const { return size_t(std::find(v.begin(), v.end(), e) - v.begin()); }
    // Lists matching (len, key), longest first, as their heads.
    std::vector<size_t> matching(u_int len, const uint8_t* k) const {
        std::vector<size_t> out;
        for (size_t i = 0; i < v.size(); i++)
            if (v[i]->n.rn_len <= len && same(v[i]->key, k, v[i]->n.rn_len)) out.push_back(i);
        std::stable_sort(out.begin(), out.end(), [&](size_t a, size_t b) { return v[a]->n.rn_len > v[b]->n.rn_len; });
        return out;
    }
    radix_node* match(u_int len, const uint8_t* k) const {
        auto m = matching(len, k);
        return m.empty() ? nullptr : head(m[0]);
    }
    radix_node* match_inst(u_int len, const uint8_t* k, u_int inst) const {
        for (size_t i : matching(len, k))
            if (v[i]->n.rn_inst == inst) return &v[i]->n;
        return nullptr;
    }
    radix_node* get(u_int len, const uint8_t* k) const {
        for (size_t i = 0; i < v.size(); i++)
            if (v[i]->n.rn_len == len && same(v[i]->key, k, len)) return &v[i]->n;
        return nullptr;
    }
    radix_node* get_inst(u_int len, const uint8_t* k, u_int inst) const {
        for (Ent* e : v)
            if (e->n.rn_len == len && e->n.rn_inst == inst && same(e->key, k, len)) return &e->n;
        return nullptr;
    }
    radix_node* next_list(size_t i) const {
        for (size_t j = i + 1; j < v.size(); j++)
            if (!same_list(v[i], v[j])) return &v[j]->n;
        return nullptr;
    }
    radix_node* getnext(u_int len, const uint8_t* k) const {
        for (Ent* e : v)
            if (pos_cmp(e->n.rn_len, e->key, len, k) > 0) return &e->n;
        return nullptr;
    }
    radix_node* below(const radix_node* x, u_int len, const uint8_t* k) const {
        if (x == nullptr) return nullptr;
        const auto* e = reinterpret_cast<const Ent*>(x);
        return x->rn_len > len && same(e->key, k, len) ? const_cast<radix_node*>(x) : nullptr;
    }
};

struct Shape {
    const char* name;
    u_int maxlen;      // prefix lengths 0..maxlen
    u_int stems;       // keys grow from this many random stems
    u_int insts;       // instances 0..insts-1
    u_int steps;
};

class RadixModel : public Radix, public ::testing::WithParamInterface<Shape> {};

TEST_P(RadixModel, AgreesWithBruteForce) {
    const Shape sh = GetParam();
    std::mt19937 rng(0x5eed + sh.maxlen * 7 + sh.stems);
    std::vector<std::array<uint8_t, KEYBYTES>> stems(sh.stems);
    for (auto& s : stems)
        for (auto& b : s) b = uint8_t(rng());
    // Keys near the stems: a few flipped bits deep down, so that prefixes nest and share.
    auto near = [&](uint8_t* k) {
        memcpy(k, stems[rng() % sh.stems].data(), KEYBYTES);
        for (u_int f = rng() % 3; f > 0; f--) {
            u_int b = rng() % (sh.maxlen == 0 ? 1 : sh.maxlen);
            k[b / 8] ^= uint8_t(0x80 >> (b % 8));
        }
    };
    Model m;
    for (u_int step = 0; step < sh.steps; step++) {
        bool grow = live_.size() < 20 || rng() % 100 < 55;
        if (grow) {
            Ent& e = ents_.emplace_back();
            near(e.key);
            radix_node_init(&e.n, rng() % (sh.maxlen + 1), rng() % sh.insts);
            bool dup = false;
            for (Ent* x : m.v) dup |= Model::same_list(x, &e) && x->n.rn_inst == e.n.rn_inst;
            int err = add(&e);
            ASSERT_EQ(err, dup ? EEXIST : m.v.empty() ? 1 : 0) << show(&e.n);
            if (!dup) {
                m.v.push_back(&e);
                m.sort();
            }
        } else {
            Ent* e = live_[rng() % live_.size()];
            del(e);
            m.v.erase(m.v.begin() + ptrdiff_t(m.at(e)));
            ASSERT_EQ(e->n.rn_parent, nullptr);
        }
        ASSERT_EQ(check(), "") << "step " << step;

        // Every lookup at a random position, and every walk from a random live entry.
        uint8_t k[KEYBYTES];
        near(k);
        u_int len = rng() % (sh.maxlen + 1);
        u_int inst = rng() % sh.insts;
        ASSERT_EQ(radix_get(&root_, len, k), m.get(len, k));
        ASSERT_EQ(radix_get_instance(&root_, len, k, inst), m.get_inst(len, k, inst));
        ASSERT_EQ(radix_lookup(&root_, k), m.match(sh.maxlen, k));
        ASSERT_EQ(radix_match(&root_, len, k), m.match(len, k)) << "len " << len;
        ASSERT_EQ(radix_match_instance(&root_, len, k, inst), m.match_inst(len, k, inst));
        ASSERT_EQ(radix_getnext(&root_, len, k), m.getnext(len, k)) << "len " << len;
        radix_node* exact = m.get(len, k);
        radix_node* gi = nullptr;
        if (exact == nullptr) gi = m.getnext(len, k);
        else {
            for (radix_node* x = exact; x != nullptr && gi == nullptr; x = x->rn_next)
                if (x->rn_inst > inst) gi = x;
            if (gi == nullptr) gi = m.next_list(m.at(reinterpret_cast<Ent*>(exact)));
        }
        ASSERT_EQ(radix_getnext_instance(&root_, len, k, inst), gi);
        ASSERT_EQ(radix_subtree_match(&root_, len, k), m.below(m.getnext(len, k), len, k));
        if (m.v.empty()) {
            ASSERT_EQ(radix_find_next(&root_, nullptr), nullptr);
            ASSERT_EQ(radix_find_prev(&root_, nullptr), nullptr);
            continue;
        }
        size_t i = rng() % m.v.size();
        Ent* e = m.v[i];
        radix_node* h = m.head(i);
        ASSERT_EQ(radix_find_next(&root_, nullptr), &m.v.front()->n);
        ASSERT_EQ(radix_find_prev(&root_, nullptr), m.head(m.v.size() - 1));
        ASSERT_EQ(radix_find_prev_instance(&root_, nullptr), &m.v.back()->n);
        ASSERT_EQ(radix_find_next(&root_, &e->n), m.next_list(i)) << show(&e->n);
        ASSERT_EQ(radix_find_next_instance(&root_, &e->n), i + 1 < m.v.size() ? &m.v[i + 1]->n : nullptr);
        ASSERT_EQ(radix_find_prev_instance(&root_, &e->n), i > 0 ? &m.v[i - 1]->n : nullptr);
        ASSERT_EQ(radix_find_prev(&root_, &e->n), h == &m.v[0]->n ? nullptr : m.head(m.at(reinterpret_cast<Ent*>(h)) - 1));
        radix_node* fp = h != &e->n ? h : e->n.rn_len == 0 ? nullptr : m.match(e->n.rn_len - 1u, e->key);
        ASSERT_EQ(radix_find_parent(&root_, &e->n), fp);
        radix_node* fpi = nullptr;
        if (inst != e->n.rn_inst)
            for (radix_node* x = h; x != nullptr; x = x->rn_next)
                if (x->rn_inst == inst) fpi = x;
        if (fpi == nullptr && e->n.rn_len > 0) fpi = m.match_inst(e->n.rn_len - 1u, e->key, inst);
        ASSERT_EQ(radix_find_parent_instance(&root_, &e->n, inst), fpi);
        // Below e's own prefix: the first entry after its list that it covers.
        radix_node* sf = nullptr;
        if (e->n.rn_parent != nullptr && (e->n.rn_parent->rin_flags & RIN_ATTACH) &&
            e->n.rn_parent->rin_bit == e->n.rn_len)
            sf = m.below(m.next_list(i), e->n.rn_len, e->key);
        ASSERT_EQ(radix_subtree_first(&root_, &e->n), sf);
        u_int sl = rng() % (e->n.rn_len + 1);
        ASSERT_EQ(radix_subtree_next(&root_, &e->n, sl),
                  m.below(i + 1 < m.v.size() ? &m.v[i + 1]->n : nullptr, sl, e->key));
        size_t j = i + 1;
        if (e->n.rn_next == nullptr)
            while (j < m.v.size() && m.v[j]->n.rn_len >= e->n.rn_len && same(m.v[j]->key, e->key, e->n.rn_len))
                j++;
        ASSERT_EQ(radix_subtree_prune(&root_, &e->n, sl), m.below(j < m.v.size() ? &m.v[j]->n : nullptr, sl, e->key));
    }
    // A full walk in both directions, one instance at a time.
    std::vector<radix_node*> fwd, back;
    for (radix_node* x = radix_find_next_instance(&root_, nullptr); x != nullptr; x = radix_find_next_instance(&root_, x))
        fwd.push_back(x);
    for (radix_node* x = radix_find_prev_instance(&root_, nullptr); x != nullptr; x = radix_find_prev_instance(&root_, x))
        back.push_back(x);
    std::reverse(back.begin(), back.end());
    ASSERT_EQ(fwd.size(), m.v.size());
    for (size_t i = 0; i < fwd.size(); i++) ASSERT_EQ(fwd[i], &m.v[i]->n) << i;
    ASSERT_EQ(back, fwd);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RadixModel,
                         ::testing::Values(Shape{"short", 8, 3, 2, 1500}, Shape{"v4", 32, 6, 3, 3000},
                                           Shape{"deep", 64, 2, 2, 3000}, Shape{"dense", 12, 1, 4, 2000},
                                           Shape{"wide", 64, 40, 1, 2000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rk
