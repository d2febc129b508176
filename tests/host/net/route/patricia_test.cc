// Patricia trees of names: key rules, neighbours, walks and random operations on a model.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host.h"
#include "kern/systm.h"
#include "net/route/patricia.h"

namespace rk {
namespace {

// A keyed record with its key inline after the node head.
struct Rec {
    patricia_node node;
    uint8_t key[16];
};
static_assert(offsetof(Rec, key) == sizeof(patricia_node));

// Records named by pointer, as devices are.
struct Named {
    patricia_node node;
    const char* name;
};

struct Tree {
    patricia_root root{};
    std::deque<Rec> recs;
    explicit Tree(u_int default_bytes = 0) { patricia_root_init(&root, false, default_bytes, 0); }

    Rec* make(const std::string& k, bool with_length = true) {
        Rec& r = recs.emplace_back();
        patricia_node_init_length(&r.node, with_length ? k.size() : 0);
        memcpy(r.key, k.data(), k.size());
        return &r;
    }
    bool add(const std::string& k) { return patricia_add(&root, &make(k)->node); }
    static std::string key(const patricia_root* root, const patricia_node* n) {
        if (n == nullptr) return "<none>";
        return std::string(reinterpret_cast<const char*>(patricia_node_key(root, n)),
                           patricia_node_key_bytes(root, n));
    }
    std::string key(const patricia_node* n) const { return key(&root, n); }
    std::vector<std::string> forward() {
        std::vector<std::string> out;
        for (auto* n = patricia_find_next(&root, nullptr); n; n = patricia_find_next(&root, n))
            out.push_back(key(n));
        return out;
    }
    std::vector<std::string> backward() {
        std::vector<std::string> out;
        for (auto* n = patricia_find_prev(&root, nullptr); n; n = patricia_find_prev(&root, n))
            out.insert(out.begin(), key(n));
        return out;
    }
};

std::string S(const char* s, size_t n) { return std::string(s, n); }

TEST(Patricia, PrefixKeysAreRefusedUnlessNulEnded) {
    Tree bare;
    ASSERT_TRUE(bare.add("fxp"));
    EXPECT_FALSE(bare.add("fxp0"));
    EXPECT_FALSE(bare.add("fx"));
    EXPECT_FALSE(bare.add("fxp"));
    Tree named;
    ASSERT_TRUE(named.add(S("fxp", 4)));
    EXPECT_TRUE(named.add(S("fxp0", 5)));
    EXPECT_EQ(named.forward(), (std::vector<std::string>{S("fxp", 4), S("fxp0", 5)}));
}

TEST(Patricia, DefaultLengthKeys) {
    Tree t(4);
    for (const char* k : {"abcd", "abce", "zzzz"}) ASSERT_TRUE(patricia_add(&t.root, &t.make(k, false)->node));
    EXPECT_EQ(t.key(patricia_get(&t.root, 0, "abce")), "abce");
    EXPECT_EQ(patricia_get(&t.root, 0, "abcf"), nullptr);
    EXPECT_EQ(patricia_get(&t.root, 3, "abc"), nullptr);
    Rec* r = t.make("abcd", false);
    EXPECT_FALSE(patricia_add(&t.root, &r->node));
    EXPECT_FALSE(patricia_node_in_tree(&r->node));
}

TEST(Patricia, NeighboursAtTheEnds) {
    Tree t;
    EXPECT_EQ(patricia_find_next(&t.root, nullptr), nullptr);
    EXPECT_EQ(patricia_find_prev(&t.root, nullptr), nullptr);
    for (const char* k : {"m", "c", "x"}) ASSERT_TRUE(t.add(k));
    EXPECT_EQ(t.key(patricia_find_next(&t.root, nullptr)), "c");
    EXPECT_EQ(t.key(patricia_find_prev(&t.root, nullptr)), "x");
    EXPECT_EQ(patricia_find_next(&t.root, patricia_get(&t.root, 1, "x")), nullptr);
    EXPECT_EQ(patricia_find_prev(&t.root, patricia_get(&t.root, 1, "c")), nullptr);
}

TEST(Patricia, GetnextOrEqual) {
    Tree t;
    for (const char* k : {"ab", "ad", "b"}) ASSERT_TRUE(t.add(k));
    struct Case { std::string key; bool or_equal; std::string want; } cases[] = {
        {"ab", true, "ab"}, {"ab", false, "ad"}, {"a", false, "ab"}, {"ac", false, "ad"},
        {"abz", false, "ad"}, {"ad", false, "b"}, {"b", true, "b"}, {"b", false, "<none>"},
        {"c", true, "<none>"}, {S("\0", 1), false, "ab"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t.key(patricia_getnext(&t.root, c.key.size(), c.key.data(), c.or_equal)), c.want)
            << c.key << " " << c.or_equal;
}

TEST(Patricia, NameMatchTakesTheLongestRegisteredPrefix) {
    patricia_root root;
    patricia_root_init(&root, true, 0, 0);
    Named fxp{{}, "fxp"}, fx{{}, "fx"};
    for (Named* n : {&fxp, &fx}) {
        patricia_node_init_length(&n->node, strlen(n->name) + 1);
        ASSERT_TRUE(patricia_add(&root, &n->node));
    }
    struct Case { std::string name; patricia_node* want; } cases[] = {
        {"fxp1", &fxp.node}, {"fxa", &fx.node}, {S("fxp1", 5), &fxp.node}, {"fx", &fx.node},
        {"f", nullptr}, {"gxp0", nullptr}, {"", nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(patricia_name_match(&root, c.name.size(), c.name.data()), c.want) << c.name;
}

TEST(Patricia, DeletingTheTopOfThree) {
    Tree t;
    for (const char* k : {"b", "a", "c"}) ASSERT_TRUE(t.add(k));
    patricia_node* top = t.root.top;
    std::string gone = t.key(top);
    ASSERT_TRUE(patricia_delete(&t.root, top));
    EXPECT_FALSE(patricia_node_in_tree(top));
    EXPECT_FALSE(patricia_delete(&t.root, top));
    std::vector<std::string> rest;
    for (const char* k : {"a", "b", "c"})
        if (k != gone) {
            rest.push_back(k);
            EXPECT_EQ(t.key(patricia_get(&t.root, 1, k)), k);
        }
    EXPECT_EQ(t.forward(), rest);
    // Down to one node: it holds no position and links to itself.
    ASSERT_TRUE(patricia_delete(&t.root, patricia_get(&t.root, 1, rest[0].data())));
    patricia_node* last = t.root.top;
    EXPECT_EQ(t.key(last), rest[1]);
    EXPECT_EQ(last->bit, 0);
    EXPECT_EQ(last->left, last);
    EXPECT_EQ(last->right, last);
}

TEST(Patricia, SubtreeWalk) {
    Tree t;
    for (const char* k : {"\x0a\x01", "\x0a\x02", "\x0b\x01", "\x0a\x80"}) ASSERT_TRUE(t.add(k));
    patricia_node* n = patricia_subtree_match(&t.root, 8, "\x0a");
    std::vector<std::string> got;
    for (; n; n = patricia_subtree_next(&t.root, n, 8)) got.push_back(t.key(n));
    EXPECT_EQ(got, (std::vector<std::string>{"\x0a\x01", "\x0a\x02", "\x0a\x80"}));
    EXPECT_EQ(t.key(patricia_subtree_match(&t.root, 9, "\x0a\x80")), "\x0a\x80");
    EXPECT_EQ(patricia_subtree_match(&t.root, 16, "\x0a\x03"), nullptr);
    EXPECT_EQ(patricia_subtree_match(&t.root, 24, "\x0a\x01\x00"), nullptr);  // too short
    EXPECT_EQ(t.key(patricia_subtree_match(&t.root, 0, "")), "\x0a\x01");
}

TEST(Patricia, AllocatedRoot) {
    patricia_root* root = patricia_root_init(nullptr, false, 4, 2);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->top, nullptr);
    EXPECT_EQ(root->key_bytes, 4);
    EXPECT_EQ(root->key_offset, 2);
    patricia_root_delete(root);
}

bool is_prefix(const std::string& a, const std::string& b) {
    return a.size() <= b.size() && b.compare(0, a.size(), a) == 0;
}
bool prefix_bits_match(const std::string& s, const std::string& key, u_int bits) {
    if (s.size() < (bits + 7) / 8 || key.size() < (bits + 7) / 8) return false;
    for (u_int b = 0; b < bits; b++) {
        u_int m = 0x80u >> (b % 8);
        if ((static_cast<uint8_t>(s[b / 8]) & m) != (static_cast<uint8_t>(key[b / 8]) & m)) return false;
    }
    return true;
}

// Random sequences against std::set, whose string order is the tree's bit-string order.
TEST(Patricia, RandomOperationsMatchAnOrderedSet) {
    for (int seed : {1, 2, 3}) {
        std::mt19937 rng(seed);
        auto pick = [&](u_int n) { return static_cast<u_int>(rng() % n); };
        auto some_key = [&] {
            std::string k(1 + pick(5), '\0');
            for (char& c : k) c = "\x00\x01\x61\x62\xe0\xff"[pick(6)];
            return k;
        };
        Tree t;
        std::set<std::string> ref;
        std::map<std::string, patricia_node*> nodes;
        for (int step = 0; step < 3000; step++) {
            std::string k = some_key();
            u_int op = pick(10);
            if (op < 4) {
                bool clash = false;
                for (const auto& s : ref) clash |= is_prefix(s, k) || is_prefix(k, s);
                Rec* r = t.make(k);
                ASSERT_EQ(patricia_add(&t.root, &r->node), !clash) << "step " << step;
                if (!clash) {
                    ref.insert(k);
                    nodes[k] = &r->node;
                }
            } else if (op < 7) {
                if (!ref.empty() && pick(4)) {
                    auto it = ref.begin();
                    std::advance(it, pick(static_cast<u_int>(ref.size())));
                    k = *it;
                }
                if (ref.count(k)) {
                    ASSERT_TRUE(patricia_delete(&t.root, nodes[k])) << "step " << step;
                    ASSERT_FALSE(patricia_node_in_tree(nodes[k]));
                    ref.erase(k);
                    nodes.erase(k);
                } else {
                    ASSERT_FALSE(patricia_delete(&t.root, &t.make(k)->node));
                }
            } else if (op < 8) {
                ASSERT_EQ(t.key(patricia_get(&t.root, k.size(), k.data())),
                          ref.count(k) ? k : "<none>");
            } else if (op < 9) {
                bool eq = pick(2);
                auto it = eq ? ref.lower_bound(k) : ref.upper_bound(k);
                ASSERT_EQ(t.key(patricia_getnext(&t.root, k.size(), k.data(), eq)),
                          it == ref.end() ? "<none>" : *it)
                    << "step " << step << " or_equal " << eq;
            } else {
                u_int bits = pick(static_cast<u_int>(k.size()) * 8 + 1);
                std::string want = "<none>";
                for (const auto& s : ref)
                    if (prefix_bits_match(s, k, bits)) { want = s; break; }
                patricia_node* n = patricia_subtree_match(&t.root, bits, k.data());
                ASSERT_EQ(t.key(n), want) << "step " << step << " bits " << bits;
                for (auto it = ref.upper_bound(want); n; it++) {
                    n = patricia_subtree_next(&t.root, n, bits);
                    std::string next = it != ref.end() && prefix_bits_match(*it, k, bits) ? *it : "<none>";
                    ASSERT_EQ(t.key(n), next) << "step " << step << " bits " << bits;
                }
            }
            if (step % 50 == 0) {
                std::vector<std::string> all(ref.begin(), ref.end());
                ASSERT_EQ(t.forward(), all) << "step " << step;
                ASSERT_EQ(t.backward(), all) << "step " << step;
            }
        }
        for (const auto& s : ref) ASSERT_TRUE(patricia_delete(&t.root, nodes[s]));
        EXPECT_EQ(t.root.top, nullptr);
    }
}

TEST(Patricia, RandomNameMatch) {
    std::mt19937 rng(7);
    auto pick = [&](u_int n) { return static_cast<u_int>(rng() % n); };
    auto word = [&](u_int max) {
        std::string w(pick(max + 1), 'a');
        for (char& c : w) c = "abc"[pick(3)];
        return w;
    };
    for (int round = 0; round < 40; round++) {
        Tree t;
        std::set<std::string> stored;  // keys as stored
        for (int i = 0; i < 12; i++) {
            std::string k = word(4);
            if (k.empty() || pick(3)) k.push_back('\0');
            bool clash = false;
            for (const auto& s : stored) clash |= is_prefix(s, k) || is_prefix(k, s);
            if (!clash) {
                ASSERT_TRUE(t.add(k));
                stored.insert(k);
            }
        }
        for (int probe = 0; probe < 60; probe++) {
            std::string name = word(6);
            std::string full = pick(2) ? name + '\0' : name;
            std::string want = "<none>";
            size_t best = 0;
            for (const auto& s : stored) {
                std::string bare = !s.empty() && s.back() == '\0' ? s.substr(0, s.size() - 1) : s;
                if (is_prefix(bare, name) && (want == "<none>" || bare.size() > best)) {
                    want = s;
                    best = bare.size();
                }
            }
            ASSERT_EQ(t.key(patricia_name_match(&t.root, full.size(), full.data())), want)
                << "round " << round << " name " << name;
        }
    }
}

}  // namespace
}  // namespace rk
