// Route tree and packet lookup against a brute-force model under seeded random operation
// sequences, with and without the first-byte cache and the second-byte level: routes with
// tunnel keys and with broadcast and multicast next hops, node allocations that fail, every
// match and walk mode, get-next and find-next; lookups run as interrupts during changes;
// tables keyed at other offsets and chains of table next hops.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "net/route/rnode_impl.h"
#include "rt_fixture.h"
#include "spl_intr.h"

namespace rk::rtt {
namespace {

// Bit-string order of (key, len): a prefix before its extensions.
bool table_less(uint32_t ka, u_int la, uint32_t kb, u_int lb) {
    u_int m = std::min(la, lb);
    for (u_int i = 0; i < m; i++) {
        int a = (ka >> (31 - i)) & 1, b = (kb >> (31 - i)) & 1;
        if (a != b) return a < b;
    }
    return la < lb;
}

uint32_t mask(u_int len) { return len == 0 ? 0 : ~0u << (32 - len); }

// The model: every route of the table by (key, len), in chain order.
struct Model {
    std::map<std::pair<u_int, uint32_t>, std::vector<rt*>> chains;  // (len, key)

    // Type, interface, then tunnel data: none first, then key 1, key 2.
    static auto order(const rt* r) {
        const rt_tunnel* tu = rtx_tunnel(r);
        return std::make_tuple(r->rt_type, r->rt_ifl, tu != nullptr, tu ? tu->rtt_key1 : 0, tu ? tu->rtt_key2 : 0);
    }
    static bool chain_less(const rt* a, const rt* b) { return order(a) < order(b); }
    void add(rt* r) {
        auto& c = chains[{r->rt_keylen, rkey(r)}];
        c.insert(std::lower_bound(c.begin(), c.end(), r, chain_less), r);
    }
    void remove(rt* r) { remove(r, r->rt_keylen, rkey(r)); }
    void remove(rt* r, u_int len, uint32_t key) {
        auto it = chains.find({len, key});
        ASSERT_NE(it, chains.end());
        auto& c = it->second;
        c.erase(std::find(c.begin(), c.end(), r));
        if (c.empty()) chains.erase(it);
    }
    // A retyped route goes back before the first route not smaller than it.
    void resort(rt* r) {
        auto& c = chains[{r->rt_keylen, rkey(r)}];
        c.erase(std::find(c.begin(), c.end(), r));
        c.insert(std::lower_bound(c.begin(), c.end(), r, chain_less), r);
    }
    const std::vector<rt*>* chain(u_int len, uint32_t key) const {
        auto it = chains.find({len, key});
        return it == chains.end() ? nullptr : &it->second;
    }
    // Longest covering chain whose head is odd.
    rt* lookup(uint32_t a) const {
        for (int len = 32; len >= 0; len--) {
            const auto* c = chain(len, a & mask(len));
            if (c != nullptr && ((*c)[0]->rt_type & 1)) return (*c)[0];
        }
        return nullptr;
    }
    // The parent of a clone by the invariant.
    rt* parent(const rt* clone) const {
        uint32_t k = rkey(clone);
        for (int len = clone->rt_keylen; len >= 0; len--) {
            const auto* c = chain(len, k & mask(len));
            if (c == nullptr) continue;
            if (clone->rt_type == RTTYPE_CLONE) {
                if (rt_type_is_parent((*c)[0]->rt_type)) return (*c)[0];
            } else {
                for (rt* r : *c)
                    if (rt_type_is_if(r->rt_type) && (clone->rt_ifl == 0 || r->rt_ifl == clone->rt_ifl)) return r;
            }
        }
        return nullptr;
    }
    std::vector<rt*> all() const {
        std::vector<std::pair<std::pair<u_int, uint32_t>, const std::vector<rt*>*>> v;
        for (const auto& [k, c] : chains) v.push_back({k, &c});
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
            return table_less(a.first.second, a.first.first, b.first.second, b.first.first);
        });
        std::vector<rt*> out;
        for (const auto& [k, c] : v) out.insert(out.end(), c->begin(), c->end());
        return out;
    }
};

std::string desc(const rt* r) {
    if (r == nullptr) return "none";
    char b[48];
    snprintf(b, sizeof b, "%08x/%u:%u", rkey(r), r->rt_keylen, r->rt_type);
    return b;
}

std::string dump(const rnode* n, int depth) {
    std::string ind(depth * 2, ' ');
    std::string out = ind + "node bit " + std::to_string(n->rn_bit) + " flags " + std::to_string(n->rn_flags);
    if (n->rn_flags & RNF_ATTACHED) out += " attached " + desc(n->rn_rt);
    out += "\n";
    for (int s = 0; s < 2; s++) {
        void* p = s ? n->rn_right : n->rn_left;
        uint16_t rtf = s ? RNF_RIGHT_RT : RNF_LEFT_RT, emf = s ? RNF_RIGHT_EMPTY : RNF_LEFT_EMPTY;
        if (n->rn_flags & emf) out += ind + "  (empty)\n";
        else if (n->rn_flags & rtf) {
            out += ind + "  leaf";
            for (const rt* r = static_cast<const rt*>(p); r; r = r->rt_next) out += " " + desc(r);
            out += "\n";
        } else out += dump(static_cast<const rnode*>(p), depth + 1);
    }
    return out;
}

// While on, every tree-node allocation fails.
struct NoNodes {
    explicit NoNodes(bool on) {
        if (on) rn_impl::rn_node_alloc_fails = [] { return 1; };
    }
    ~NoNodes() { rn_impl::rn_node_alloc_fails = nullptr; }
};

// Parameters: the seed (from 4 on, with the second-byte level), the table options (1: the
// first-byte cache, 2: the family's permanent host routes) and the key offset (4: the table
// is keyed by source address).
class TreeModel : public ::testing::TestWithParam<std::tuple<int, int, int>> {
protected:
    void SetUp() override {
        world();
        recording(false);
        auto [seed, options, keyoff] = GetParam();
        // Seeds from 4 on run through the second-byte level, made for every first byte with a
        // key longer than 16 bits and freed when its last one goes.
        if (seed >= 4) level_.emplace(1, 1, 1);
        name_ = "model" + std::to_string(seed) + "_" + std::to_string(options) + "_" + std::to_string(keyoff);
        keyoff_ = keyoff;
        rt_table_req q = table_add_req(AF, name_.c_str(), RTB_ID_BYNAME, static_cast<u_int>(options));
        q.keyoff = keyoff;
        ASSERT_EQ(rt_table_request(q, &t_), 0);
        // The default route and the family's permanent routes.
        for (rt* r = rn_getnext(t_, nullptr, 0); r != nullptr; r = rn_getnext(t_, r, 0)) model_.add(r);
        gwroute_ = ifroute_add(t_, 0x0a000000, 24, RTTYPE_IFDEST, 0);  // the gateways' subnet
        ASSERT_NE(gwroute_, nullptr);
        model_.add(gwroute_);
        rng_.seed(static_cast<unsigned>(seed));
        current_ = this;
    }
    void TearDown() override {
        current_ = nullptr;  // clone callbacks no longer change the table
        // Leave only the default route behind, then delete the table.
        for (rt* r : model_.all()) {
            if (r->rt_keylen == 0 && r->rt_type == RTTYPE_PERM) continue;
            rt_delete(t_, r);
        }
        EXPECT_EQ(table_delete(t_), 0);
        EXPECT_EQ(rt_table_name_find(AF, 0, name_.c_str()), nullptr);
    }

    // A packet lookup of a: its destination, or its source in a table keyed by source.
    rt* look(uint32_t a) {
        if (keyoff_ == 0) return lookup(t_, a);
        iff in = {};
        in.iff_af = AF;
        in.iff_rtbid = t_->rtb_id;
        rt_lookup_key k = lkey(rand_addr());
        k.rlk_src = __builtin_bswap32(a);
        rt* r = nullptr;
        rt_lookup(&in, &k, &r);
        return r;
    }

    uint32_t rand_addr() {
        static const uint8_t firsts[] = {10, 11, 128, 129, 200};
        uint32_t a = rng_();
        return (a & 0x00ffffffu) | uint32_t(firsts[rng_() % 5]) << 24;
    }
    u_int rand_len() {
        static const u_int lens[] = {0, 1, 4, 7, 8, 8, 9, 12, 16, 16, 20, 23, 24, 24, 24, 25, 30, 32, 32};
        return lens[rng_() % (sizeof lens / sizeof lens[0])];
    }

    static bool is_if_for(const rt* r, u_int ifl) {
        return rt_type_is_if(r->rt_type) && (ifl == 0 || r->rt_ifl == ifl);
    }
    static bool is_nh_for(const rt* r, u_int ifl, int maxtype) {
        return r->rt_nh != nullptr && r->rt_nh->rnh_type >= RNH_BROADCAST && r->rt_nh->rnh_type <= maxtype &&
               (ifl == 0 || r->rt_ifl == 0 || r->rt_ifl == ifl);
    }
    u_int rand_ifl() { return rng_() % 2 ? 0 : units[rng_() % 2]->ifl_index; }

    void check() {
        check_lookups();
        if (HasFatalFailure()) return;
        ASSERT_EQ(first_levels_mismatch(t_), "");
        std::vector<rt*> all = model_.all();
        check_order(all);
        if (HasFatalFailure()) return;
        check_finds(all);
        if (HasFatalFailure()) return;
        check_matches();
        if (HasFatalFailure()) return;
        check_findnext(all);
        if (HasFatalFailure()) return;
        check_walks(all);
        if (HasFatalFailure()) return;
        check_clones(all);
    }

    void check_lookups() {
        for (int i = 0; i < 40; i++) {
            uint32_t a = rand_addr();
            if (i % 4 == 0 && !model_.chains.empty()) {
                auto it = model_.chains.begin();
                std::advance(it, rng_() % model_.chains.size());
                a = it->first.second | (rng_() & ~mask(it->first.first));
            }
            rt* want = model_.lookup(a);
            rt* got = look(a);
            ASSERT_EQ(got, want) << std::hex << a << " got " << desc(got) << " want " << desc(want) << "\n"
                                 << dump(t_->rtb_head, 0);
        }
    }

    static std::string show(const std::vector<rt*>& v) {
        std::string out;
        for (rt* r : v) out += desc(r) + " ";
        return out;
    }

    // Table order by get-next, also by whole chains, and the counters.
    void check_order(const std::vector<rt*>& all) {
        std::vector<rt*> walked;
        for (rt* r = rn_getnext(t_, nullptr, 0); r != nullptr; r = rn_getnext(t_, r, 0)) walked.push_back(r);
        ASSERT_EQ(walked, all) << show(walked) << "\n" << show(all);
        for (size_t i = 0; i < all.size(); i++) {
            size_t j = i + 1;
            while (j < all.size() && all[j]->rt_keylen == all[i]->rt_keylen && rkey(all[j]) == rkey(all[i])) j++;
            ASSERT_EQ(rn_getnext(t_, all[i], 1), j < all.size() ? all[j] : nullptr) << desc(all[i]);
        }
        ASSERT_EQ(t_->rtb_routes, static_cast<int>(all.size()));
        ASSERT_EQ(t_->rtb_keys, static_cast<int>(model_.chains.size()));
    }

    // Exact finds by one type, by two types in the nibbles, with the tunnel keys.
    void check_finds(const std::vector<rt*>& all) {
        for (rt* r : all) {
            auto k = key4(rkey(r));
            const auto* chain = model_.chain(r->rt_keylen, rkey(r));
            u_int tk1 = rtx_tunnel(r) ? rtx_tunnel(r)->rtt_key1 : 0, tk2 = rtx_tunnel(r) ? rtx_tunnel(r)->rtt_key2 : 0;
            u_int other = 1 + rng_() % 9;
            for (u_int spec : {u_int(r->rt_type), (u_int(r->rt_type) << 4) | other, (other << 4) | r->rt_type}) {
                if (spec < 15 && spec != r->rt_type) continue;
                rt* want = nullptr;
                for (rt* x : *chain) {
                    bool type = spec < 15 ? x->rt_type == spec
                                          : (x->rt_type == (spec >> 4) || x->rt_type == (spec & 15));
                    bool keys = rtx_tunnel(x) ? rtx_tunnel(x)->rtt_key1 == tk1 && rtx_tunnel(x)->rtt_key2 == tk2
                                             : tk1 == 0 && tk2 == 0;
                    if (type && x->rt_ifl == r->rt_ifl && keys) {
                        want = x;
                        break;
                    }
                }
                ASSERT_EQ(rn_find(t_, r->rt_keylen, k.data(), spec, r->rt_ifl, tk1, tk2), want)
                    << desc(r) << " spec " << std::hex << spec;
            }
            ASSERT_EQ(rn_find(t_, r->rt_keylen, k.data(), 0, 0, 0, 0), (*chain)[0]);
        }
    }

    // Longest matches in every mode, with and without an interface.
    void check_matches() {
        for (int i = 0; i < 10; i++) {
            u_int len = rand_len();
            uint32_t key = rand_addr() & mask(len);
            auto k = key4(key);
            u_int ifl = rand_ifl();
            for (int mode = RNM_HEAD; mode <= RNM_IFNH + 1; mode++) {
                rt* want = nullptr;
                for (int l = static_cast<int>(len); l >= 0 && want == nullptr && mode <= RNM_IFNH; l--) {
                    const auto* c = model_.chain(l, key & mask(l));
                    if (c == nullptr) continue;
                    rt* h = (*c)[0];
                    if (mode == RNM_HEAD || mode == RNM_ALLHEAD || (mode == RNM_ODD && (h->rt_type & 1)) ||
                        (mode == RNM_PARENT && rt_type_is_parent(h->rt_type)))
                        want = h;
                    if (mode == RNM_IF || mode == RNM_IFNH)
                        for (rt* r : *c)
                            if (is_if_for(r, ifl) || (mode == RNM_IFNH && is_nh_for(r, ifl, RNH_MDISCARD))) {
                                want = r;
                                break;
                            }
                }
                ASSERT_EQ(rn_match(t_, mode, len, k.data(), ifl), want)
                    << "mode " << mode << " " << std::hex << key << "/" << std::dec << len << " ifl " << ifl;
            }
        }
    }

    // The first route after (type, interface, tunnel keys) in the position's chain, else the
    // first chain after the position.
    rt* findnext_model(const std::vector<rt*>& all, uint32_t key, u_int len, u_int type, u_int ifl, u_int tk1,
                       u_int tk2) {
        const auto* c = model_.chain(len, key);
        if (c != nullptr && type < RTTYPE_IFCLONE)
            for (rt* r : *c) {
                if (r->rt_type != type || r->rt_ifl != ifl) {
                    if (std::make_pair(u_int(r->rt_type), u_int(r->rt_ifl)) > std::make_pair(type, ifl)) return r;
                    continue;
                }
                if (rtx_tunnel(r) == nullptr) continue;
                if (rtx_tunnel(r)->rtt_key1 != tk1) {
                    if (rtx_tunnel(r)->rtt_key1 > tk1) return r;
                    continue;
                }
                if (tk2 != 0 && rtx_tunnel(r)->rtt_key2 > tk2) return r;
            }
        for (rt* r : all)
            if (table_less(key, len, rkey(r), r->rt_keylen)) return r;
        return nullptr;
    }

    void check_findnext(const std::vector<rt*>& all) {
        static const u_int types[] = {0, 1, 3, 5, 7, 9, 13, 14};
        for (int i = 0; i < 20; i++) {
            u_int len = rand_len();
            uint32_t key = rand_addr() & mask(len);
            if (i % 2 == 0 && !all.empty()) {
                rt* r = all[rng_() % all.size()];
                key = rkey(r);
                len = r->rt_keylen;
            }
            u_int type = types[rng_() % 8], ifl = rand_ifl(), tk1 = rng_() % 3, tk2 = rng_() % 3;
            auto k = key4(key);
            ASSERT_EQ(rn_findnext(t_, len, k.data(), type, ifl, tk1, tk2),
                      findnext_model(all, key, len, type, ifl, tk1, tk2))
                << std::hex << key << "/" << std::dec << len << " type " << type << " ifl " << ifl << " tk " << tk1
                << "," << tk2;
        }
    }

    bool walk_takes(const rt* r, bool head, int mode, u_int ifl) {
        switch (mode) {
        case RNW_HEADS: return head;
        case RNW_ODD: return head && (r->rt_type & 1);
        case RNW_PARENT: return head && rt_type_is_parent(r->rt_type);
        case RNW_CLONES: return head && r->rt_type > RTTYPE_IFHOST_DOWN;
        case RNW_ALL: return true;
        case RNW_IF: return is_if_for(r, ifl);
        case RNW_IFNH: return is_if_for(r, ifl) || is_nh_for(r, ifl, RNH_MULTICAST);
        }
        return false;
    }

    // Every walk mode over the whole table and below a start route.
    void check_walks(const std::vector<rt*>& all) {
        rt* dfl = t_->rtb_head->rn_rt;
        for (int mode = RNW_HEADS; mode <= RNW_CLONES; mode++) {
            u_int ifl = rand_ifl();
            rt* start = rng_() % 2 ? nullptr : all[rng_() % all.size()];
            bool inner = start == dfl;  // a start whose chain hangs at a node: longer keys exist
            if (start != nullptr)
                for (rt* r : all)
                    if (r->rt_keylen > start->rt_keylen && (rkey(r) & mask(start->rt_keylen)) == rkey(start))
                        inner = true;
            std::vector<rt*> want;
            for (size_t i = 0; i < all.size(); i++) {
                rt* r = all[i];
                bool head = i == 0 || all[i - 1]->rt_keylen != r->rt_keylen || rkey(all[i - 1]) != rkey(r);
                if (start != nullptr &&
                    (!inner || r->rt_keylen <= start->rt_keylen || (rkey(r) & mask(start->rt_keylen)) != rkey(start)))
                    continue;
                if (walk_takes(r, head, mode, ifl)) want.push_back(r);
            }
            std::vector<rt*> got;
            rn_walk(t_, start, mode, ifl, [](void* v, rt* r) {
                static_cast<std::vector<rt*>*>(v)->push_back(r);
                return 0;
            }, &got);
            ASSERT_EQ(got, want) << "mode " << mode << " ifl " << ifl << " start " << desc(start);
        }
    }

    // A clone borrows its parent's next hop; a parent counts exactly the clones wired to it.
    void check_clones(const std::vector<rt*>& all) {
        int clones = 0;
        for (rt* r : all) {
            if (r->rt_type != RTTYPE_CLONE && r->rt_type != RTTYPE_IFCLONE) continue;
            clones += r->rt_type == RTTYPE_CLONE;
            rt* p = model_.parent(r);
            ASSERT_EQ(r->rt_clones, p != nullptr ? 1 : 0);
            rnh* want = p != nullptr ? p->rt_nh : t_->rtb_perm[RTB_PERM_REJECT];
            ASSERT_EQ(r->rt_nh, want) << "clone " << desc(r);
        }
        ASSERT_EQ(t_->rtb_clones, clones);
        for (rt* r : all) {
            if (r->rt_type >= RTTYPE_CLONE) continue;
            int n = 0;
            for (rt* c : all)
                if (c->rt_type >= RTTYPE_CLONE && model_.parent(c) == r) n++;
            ASSERT_EQ(r->rt_clones, n);
        }
    }

    rt* pick(const std::function<bool(const rt*)>& pred) {
        std::vector<rt*> v;
        for (rt* r : model_.all())
            if (pred(r)) v.push_back(r);
        return v.empty() ? nullptr : v[rng_() % v.size()];
    }

    // Tunnel data for a third of the routes that may carry it; on clones, often with a change
    // callback that deletes the clone when it is re-pointed or when it is first wired, or adds
    // a host route.
    rt_tunnel* rand_tunnel(bool clone = false) {
        if (rng_() % 3 != 0) return nullptr;
        tunnels_.push_back({nullptr, nullptr, uint16_t(rng_() % 3), uint16_t(rng_() % 3)});
        rt_tunnel* tu = &tunnels_.back();
        if (clone && rng_() % 2) {
            tu->rtt_change = clone_changed;
            cb_mode_[tu] = 1 + rng_() % 3;
        }
        return tu;
    }

    static int clone_changed(rtb* t, int kind, rt* clone, rnh*) {
        TreeModel* self = current_;
        int mode = self != nullptr ? self->cb_mode_[rtx_tunnel(clone)] : 0;
        if (self == nullptr || t != self->t_ || self->in_cb_ || (kind == 1) != (mode == 3)) return 0;
        self->in_cb_ = true;
        int rv = 0;
        if (mode != 2) {
            self->cb_deleted_.push_back({clone, clone->rt_keylen, rkey(clone)});
            rt_delete(t, clone);
            rv = 1;  // the clone is gone: nothing more to re-point
        } else {
            auto k = key4(0x0b000000 | (self->rng_() & 0xffffff));
            if (rt* r = rt_add(t, 32, k.data(), 0, RTTYPE_IFHOST, units[0]->ifl_index, 0, resolve_nh(0), nullptr))
                self->cb_added_.push_back(r);
        }
        self->in_cb_ = false;
        return rv;
    }

    // What the callbacks did during a step.
    void apply_callbacks() {
        for (const auto& d : cb_deleted_) model_.remove(d.r, d.len, d.key);
        for (rt* r : cb_added_) model_.add(r);
        cb_deleted_.clear();
        cb_added_.clear();
    }

    // In some steps every tree-node allocation fails; what fails leaves the model alone.
    using NoMemory = NoNodes;

    // A clone its callback deleted during the change leaves its chain before a route joins it.
    void model_add(rt* r) {
        apply_callbacks();
        model_.add(r);
    }

    void step() {
        change();
        apply_callbacks();
    }

    void change() {
        int op = rng_() % 12;
        uint32_t dst = rand_addr();
        u_int len = rand_len();
        dst &= mask(len);
        arm(dst, len);
        bool nomem = rng_() % 6 == 0;
        NoMemory guard(nomem);
        switch (op) {
        case 0: case 1: case 2: {
            // A daemon route through a gateway on unit 0, to broadcast or multicast, or a
            // discard route.
            static const int nhtypes[] = {RNH_DISCARD, RNH_BROADCAST, RNH_MULTICAST, RNH_UNICAST, RNH_UNICAST};
            int nhtype = nhtypes[rng_() % 5];
            const auto* c = model_.chain(len, dst);
            rt* old = c != nullptr && (*c)[0]->rt_type < 4 ? (*c)[0] : nullptr;
            rt* r = nullptr;
            int err = route_req(t_, RTM_OP_ADD, dst, len, nhtype == RNH_DISCARD ? RTTYPE_USER_DISCARD : RTTYPE_USER,
                                nhtype, 0x0a000001 + (rng_() % 3), &r);
            if (err == ENOMEM && nomem && ++refused_) break;
            ASSERT_EQ(err, 0);
            if (old != nullptr) model_.remove(old, len, dst);  // replaced: freed by now
            model_add(r);
            break;
        }
        case 3: {
            rt* r = pick([](const rt* x) { return x->rt_type <= RTTYPE_REDIRECT; });
            if (r == nullptr) break;
            arm(rkey(r), r->rt_keylen);
            const auto* c = model_.chain(r->rt_keylen, rkey(r));
            if ((*c)[0] != r) break;  // the request deletes the chain head
            model_.remove(r);
            ASSERT_EQ(route_req(t_, RTM_OP_DELETE, rkey(r), r->rt_keylen), 0);
            break;
        }
        case 4: {
            u_int u = rng_() % 2;
            auto k = key4(dst);
            rt* r = rt_add(t_, len, k.data(), 0, rng_() % 2 ? RTTYPE_IFDEST : RTTYPE_IFHOST, units[u]->ifl_index, 0,
                           resolve_nh(u), rand_tunnel());
            if (r == nullptr && nomem && ++refused_) break;
            ASSERT_NE(r, nullptr);
            model_add(r);
            break;
        }
        case 5: {
            rt* r = pick([](const rt* x) { return rt_type_is_if(x->rt_type); });
            if (r == nullptr) break;
            arm(rkey(r), r->rt_keylen);
            static const int flip[13] = {0, 0, 0, 0, 0, 0, 0, 10, 0, 12, 7, 0, 9};
            rt_retype(t_, r, flip[r->rt_type]);
            model_.resort(r);
            break;
        }
        case 6: {
            rt* r = pick([](const rt* x) { return rt_type_is_if(x->rt_type); });
            if (r == nullptr || r == gwroute_) break;
            arm(rkey(r), r->rt_keylen);
            model_.remove(r);
            rt_delete(t_, r);
            break;
        }
        case 7: case 8: {
            int type = rng_() % 3 ? RTTYPE_CLONE : RTTYPE_IFCLONE;
            u_int ifl = type == RTTYPE_IFCLONE ? (rng_() % 3 == 0 ? 0 : units[rng_() % 2]->ifl_index) : 0;
            u_int clen = rng_() % 2 ? 32 : len;
            auto k = key4(dst);
            size_t deleted = cb_deleted_.size();
            rt* r = rt_clone_add(t_, clen, k.data(), type, ifl, rand_tunnel(true));
            if (r == nullptr && cb_deleted_.size() > deleted) {
                // Taken away by its callback while it was wired: never in the model, only seen
                // by lookups during the add.
                wired_away_.push_back(cb_deleted_.back().r);
                cb_deleted_.pop_back();
                break;
            }
            if (r == nullptr && nomem && ++refused_) break;
            ASSERT_NE(r, nullptr);
            model_add(r);
            break;
        }
        case 9: {
            rt* r = pick([](const rt* x) { return x->rt_type >= RTTYPE_CLONE; });
            if (r == nullptr) break;
            arm(rkey(r), r->rt_keylen);
            model_.remove(r);
            rt_delete(t_, r);
            break;
        }
        case 11: {
            // A redirect host route, as a redirect makes.
            uint32_t host = dst | (rng_() & ~mask(len));
            auto k = key4(host);
            if (const auto* c = model_.chain(32, host))
                if (std::any_of(c->begin(), c->end(), [](const rt* x) { return x->rt_type == RTTYPE_REDIRECT; })) break;
            rt* r = rt_add(t_, 32, k.data(), 0, RTTYPE_REDIRECT, 0, 0, t_->rtb_perm[RTB_PERM_DISCARD], nullptr);
            if (r == nullptr && nomem && ++refused_) break;
            ASSERT_NE(r, nullptr);
            model_add(r);
            break;
        }
        case 10: {
            // An interface route to a broadcast, multicast or multicast-discard next hop.
            static const int perms[] = {RTB_PERM_BROADCAST, RTB_PERM_MULTICAST, RTB_PERM_MDISCARD};
            auto k = key4(dst);
            rt* r = rt_add(t_, len, k.data(), 0, rng_() % 2 ? RTTYPE_IFDEST : RTTYPE_IFHOST, rand_ifl(), 0,
                           t_->rtb_perm[perms[rng_() % 3]], rand_tunnel());
            if (r == nullptr && nomem && ++refused_) break;
            ASSERT_NE(r, nullptr);
            model_add(r);
            break;
        }
        }
    }

    // Packet lookups run as a pending forwarding interrupt wherever a change lowers the
    // level: each must see the answer from before or from after the change.
    struct Seen {
        size_t probe;
        rt* got;
    };
    void arm(uint32_t dst, u_int len) {
        if (!observing_) return;
        probes_.clear();
        for (int i = 0; i < 8; i++) probes_.push_back(dst | (rng_() & ~mask(len)));
        for (int i = 0; i < 4; i++) probes_.push_back(rand_addr());
        before_.clear();
        for (uint32_t a : probes_) before_.push_back(model_.lookup(a));
        seen_.clear();
    }
    void interrupt() {
        for (size_t i = 0; i < probes_.size(); i++) seen_.push_back({i, look(probes_[i])});
    }
    void check_seen(int step) {
        for (const Seen& s : seen_) {
            if (std::find(wired_away_.begin(), wired_away_.end(), s.got) != wired_away_.end()) continue;
            rt* after = model_.lookup(probes_[s.probe]);
            ASSERT_TRUE(s.got == before_[s.probe] || s.got == after)
                << "step " << step << " " << std::hex << probes_[s.probe] << " saw " << desc(s.got) << " before "
                << desc(before_[s.probe]) << " after " << desc(after);
        }
        probes_.clear();
        seen_.clear();
        wired_away_.clear();
    }

    std::optional<LevelSizes> level_;
    bool observing_ = false;
    std::vector<uint32_t> probes_;
    std::vector<rt*> before_;
    std::vector<Seen> seen_;

    struct Deleted {
        rt* r;
        u_int len;
        uint32_t key;
    };
    static inline TreeModel* current_;
    std::map<const rt_tunnel*, int> cb_mode_;
    std::vector<Deleted> cb_deleted_;
    std::vector<rt*> cb_added_;
    std::vector<const rt*> wired_away_;
    bool in_cb_ = false;
    std::deque<rt_tunnel> tunnels_;
    int refused_ = 0;  // additions refused for want of a node
    int keyoff_ = 0;
    std::string name_;
    rtb* t_ = nullptr;
    rt* gwroute_ = nullptr;
    Model model_;
    std::mt19937 rng_;
};

TEST_P(TreeModel, RandomOperationsAgreeWithModel) {
    for (int i = 0; i < 400; i++) {
        recording(true);
        step();
        ASSERT_EQ(check_pairs(), "") << "step " << i;
        recording(false);
        if (HasFatalFailure()) return;
        if (i % 5 == 0) check();
        if (HasFatalFailure()) {
            ADD_FAILURE() << "after step " << i;
            return;
        }
    }
    check();
    EXPECT_GT(refused_, 0);  // the failure paths ran
}

TEST_P(TreeModel, LookupsDuringChangesSeeOldOrNewAnswer) {
    observing_ = true;
    host::PendingInterrupt fwd(SWI_FWD, [this] { interrupt(); }, softnet_imask);
    for (int i = 0; i < 300; i++) {
        step();
        if (HasFatalFailure()) return;
        check_seen(i);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(fwd.runs(), 300);
}

INSTANTIATE_TEST_SUITE_P(Seeds, TreeModel,
                         ::testing::Combine(::testing::Values(1, 2, 3, 4, 5, 6), ::testing::Values(0, 1),
                                            ::testing::Values(0)));
// Tables keyed by source address, with the family's permanent host routes.
class SourceKeyedModel : public TreeModel {};

TEST_P(SourceKeyedModel, RandomOperationsAgreeWithModel) {
    for (int i = 0; i < 400; i++) {
        step();
        if (HasFatalFailure()) return;
        if (i % 5 == 0) check();
        if (HasFatalFailure()) {
            ADD_FAILURE() << "after step " << i;
            return;
        }
    }
    check();
}

INSTANTIATE_TEST_SUITE_P(Seeds, SourceKeyedModel,
                         ::testing::Values(std::make_tuple(7, 2, 4), std::make_tuple(8, 3, 4)));

}  // namespace
}  // namespace rk::rtt

namespace rk::rtt {
namespace {

class Lookups : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        recording(false);
    }
    static rtb* keyed_table(const char* name, int keyoff) {
        rt_table_req q = table_add_req(AF, name);
        q.keyoff = keyoff;
        rtb* t = nullptr;
        EXPECT_EQ(rt_table_request(q, &t), 0);
        return t;
    }
    static rnh* lookup_key(rtb* t, const rt_lookup_key& k, rt** r) {
        iff in = {};
        in.iff_af = AF;
        in.iff_rtbid = t->rtb_id;
        return rt_lookup(&in, &k, r);
    }
};

// Tables keyed by source (offset 4) and by input interface then destination (offset -2).
TEST_F(Lookups, KeyOffsetsPickTheKeyBytes) {
    rtb* bysrc = keyed_table("by-source", 4);
    rtb* byif = keyed_table("by-interface", -2);
    ASSERT_NE(bysrc, nullptr);
    ASSERT_NE(byif, nullptr);
    auto src = key4(0x0a010000);
    rt* rs = rt_add(bysrc, 16, src.data(), 0, RTTYPE_USER, 0, 0, bysrc->rtb_perm[RTB_PERM_DISCARD], nullptr);
    u_int ifl = units[1]->ifl_index;
    uint8_t ifkey[6] = {uint8_t(ifl >> 8), uint8_t(ifl), 0x0c, 0x01, 0x02, 0};
    rt* ri = rt_add(byif, 40, ifkey, 0, RTTYPE_USER, 0, 0, byif->rtb_perm[RTB_PERM_DISCARD], nullptr);
    ASSERT_NE(rs, nullptr);
    ASSERT_NE(ri, nullptr);
    struct {
        rtb* t;
        uint32_t dst, src;
        u_int ifl;
        rt* want;
    } cases[] = {
        {bysrc, 0x0c010203, 0x0a01ffff, 0xffff, rs},
        {bysrc, 0x0a010203, 0x0b010203, 0xffff, bysrc->rtb_head->rn_rt},  // destination is not the key
        {byif, 0x0c010203, 0x0a010101, ifl, ri},
        {byif, 0x0c010203, 0x0a010101, units[0]->ifl_index, byif->rtb_head->rn_rt},
        {byif, 0x0c010303, 0x0a010101, ifl, byif->rtb_head->rn_rt},
    };
    for (const auto& c : cases) {
        rt_lookup_key k = lkey(c.dst, c.ifl);
        k.rlk_src = __builtin_bswap32(c.src);
        rt* r = nullptr;
        lookup_key(c.t, k, &r);
        EXPECT_EQ(r, c.want) << std::hex << c.dst << " " << c.src << " " << c.ifl;
    }
    rt_delete(bysrc, rs);
    rt_delete(byif, ri);
    EXPECT_EQ(table_delete(bysrc), 0);
    EXPECT_EQ(table_delete(byif), 0);
}

// A chain of table next hops through tables keyed by destination and by source: 8 hops are
// followed, the 9th is taken for a loop and yields no next hop.
TEST_F(Lookups, TableNextHopChainsStopAfterEightHops) {
    constexpr int N = 10;
    rtb* t[N];
    rt* r[N];
    for (int i = 0; i < N; i++) {
        std::string name = "hop" + std::to_string(i);
        t[i] = keyed_table(name.c_str(), i % 2 ? 4 : 0);
        ASSERT_NE(t[i], nullptr);
    }
    for (int i = 0; i < N; i++) {
        auto k = key4(i % 2 ? 0x0a000000 : 0x0c000000);  // sources in 10/8, destinations in 12/8
        rnh* nh = i + 1 < N ? t[i + 1]->rtb_table_nh : t[i]->rtb_perm[RTB_PERM_DISCARD];
        r[i] = rt_add(t[i], 8, k.data(), 0, RTTYPE_USER, 0, 0, nh, nullptr);
        ASSERT_NE(r[i], nullptr);
    }
    rt_lookup_key k = lkey(0x0c010203);
    k.rlk_src = __builtin_bswap32(0x0a090807);
    for (int first = 0; first < N; first++) {
        int hops = N - 1 - first;
        rt* got = nullptr;
        rnh* nh = lookup_key(t[first], k, &got);
        if (hops <= RT_LOOKUP_MAX_TABLES) {
            EXPECT_EQ(got, r[N - 1]) << hops << " hops";
            EXPECT_EQ(nh, t[N - 1]->rtb_perm[RTB_PERM_DISCARD]) << hops << " hops";
        } else {
            EXPECT_EQ(nh, nullptr) << hops << " hops";
            EXPECT_EQ(got, r[first + RT_LOOKUP_MAX_TABLES]) << hops << " hops";
        }
    }
    // A table on the way without a route for the key answers with its default route.
    rt_delete(t[5], r[5]);
    rt* got = nullptr;
    EXPECT_EQ(lookup_key(t[2], k, &got), t[5]->rtb_perm[RTB_PERM_REJECT]);
    EXPECT_EQ(got, t[5]->rtb_head->rn_rt);
    for (int i = 0; i < N; i++)
        if (i != 5) rt_delete(t[i], r[i]);
    for (int i = 0; i < N; i++) EXPECT_EQ(table_delete(t[i]), 0);
}

// A delete that needs a branch node and cannot have one keeps the node without its chain;
// lookups and a later add at the same key still work.
TEST_F(Lookups, DeleteWithoutBranchNodeKeepsTheNode) {
    rtb* t = table_add("no-branch");
    ASSERT_NE(t, nullptr);
    rt* r8 = ifroute_add(t, 0x0a000000, 8, RTTYPE_IFDEST, 0);
    rt* lo = ifroute_add(t, 0x0a000000, 16, RTTYPE_IFDEST, 0);
    rt* hi = ifroute_add(t, 0x0a800000, 16, RTTYPE_IFDEST, 0);
    ASSERT_TRUE(r8 && lo && hi);
    uint32_t failed = rn_alloc_failed;
    {
        NoNodes nomem(true);
        rt_delete(t, r8);
    }
    EXPECT_EQ(rn_alloc_failed, failed + 1);
    EXPECT_EQ(lookup(t, 0x0a000001), lo);
    EXPECT_EQ(lookup(t, 0x0a800001), hi);
    EXPECT_EQ(lookup(t, 0x0a400001), t->rtb_head->rn_rt);
    r8 = ifroute_add(t, 0x0a000000, 8, RTTYPE_IFDEST, 0);
    ASSERT_NE(r8, nullptr);
    EXPECT_EQ(lookup(t, 0x0a400001), r8);
    for (rt* r : {r8, lo, hi}) rt_delete(t, r);
    EXPECT_EQ(table_delete(t), 0);
}

// A walk over every route whose function deletes each route it is given visits each once.
TEST_F(Lookups, WalkThatDeletesVisitsEveryRouteOnce) {
    rtb* t = table_add("walk-delete");
    ASSERT_NE(t, nullptr);
    std::mt19937 rng(9);
    std::set<rt*> added;
    for (int i = 0; i < 200; i++) {
        u_int len = 8 + rng() % 25;
        uint32_t a = rng() & (~0u << (32 - len));
        if (rn_find(t, len, key4(a).data(), 0, 0, 0, 0) != nullptr) continue;
        rt* r = ifroute_add(t, a, len, rng() % 2 ? RTTYPE_IFDEST : RTTYPE_IFHOST, rng() % 2);
        ASSERT_NE(r, nullptr);
        added.insert(r);
    }
    struct Ctx {
        rtb* t;
        std::vector<rt*> seen;
    } ctx{t, {}};
    rn_walk(t, nullptr, RNW_ALL, 0, [](void* v, rt* r) {
        auto* c = static_cast<Ctx*>(v);
        c->seen.push_back(r);
        if (r != c->t->rtb_head->rn_rt) rt_delete(c->t, r);
        return 0;
    }, &ctx);
    std::set<rt*> seen(ctx.seen.begin(), ctx.seen.end());
    EXPECT_EQ(seen.size(), ctx.seen.size());
    added.insert(t->rtb_head->rn_rt);
    EXPECT_EQ(seen, added);
    EXPECT_EQ(t->rtb_routes, 1);
    EXPECT_EQ(table_delete(t), 0);
}

// Nodes are placed beside their neighbours, which leaves room in lines: once many routes have
// gone, routes elsewhere in the key space take that room again instead of new pages, and
// every page goes back at the end.
TEST_F(Lookups, NodeMemoryIsReusedAfterDeletes) {
    int32_t before = M_RNODE->ks_memuse;
    rtb* t = table_add("churn");
    ASSERT_NE(t, nullptr);
    std::mt19937 rng(17);
    std::vector<rt*> live;
    auto add_in = [&](uint32_t first, size_t n) {
        for (size_t want = live.size() + n; live.size() < want;) {
            u_int len = 16 + rng() % 17;
            uint32_t a = (first << 24 | (rng() & 0xffffff)) & (~0u << (32 - len));
            if (rn_find(t, len, key4(a).data(), 0, 0, 0, 0) != nullptr) continue;
            rt* r = ifroute_add(t, a, len, RTTYPE_IFDEST, 0);
            ASSERT_NE(r, nullptr);
            live.push_back(r);
        }
    };
    add_in(10, 2400);
    int32_t built = M_RNODE->ks_memuse - before;
    std::shuffle(live.begin(), live.end(), rng);
    for (size_t i = 0; i < 1800; i++) rt_delete(t, live[i]);
    live.erase(live.begin(), live.begin() + 1800);
    add_in(20, 1800);
    EXPECT_LE(M_RNODE->ks_memuse - before, built * 5 / 4);
    for (int i = 0; i < 100; i++) {
        uint32_t a = rng() % 2 ? (rng() & 0xffffff) | 10u << 24 : (rng() & 0xffffff) | 20u << 24;
        rt* want = t->rtb_head->rn_rt;
        for (rt* r : live)
            if (r->rt_keylen > want->rt_keylen &&
                rn_cpl(rt_keyp(r), key4(a).data(), r->rt_keylen) == r->rt_keylen)
                want = r;
        EXPECT_EQ(lookup(t, a), want) << std::hex << a;
    }
    for (rt* r : live) rt_delete(t, r);
    EXPECT_EQ(table_delete(t), 0);
    EXPECT_EQ(M_RNODE->ks_memuse, before);
}

// Routes added one at a time, in random order, leave their nodes wherever there was room;
// a region that has grown is packed again, so that a descent to any of its routes crosses
// few pages and few blocks (placed one by one, about four pages and seven blocks), with and
// without the first-byte cache. Every route stays where searches find it.
TEST_F(Lookups, GrownRegionsArePackedForShortDescents) {
    for (u_int options : {0u, 1u}) {
        rtb* t = table_add(options ? "packed-cache" : "packed", RTB_ID_BYNAME, options);
        ASSERT_NE(t, nullptr);
        std::mt19937 rng(23);
        std::vector<rt*> live;
        while (live.size() < 3000) {
            u_int len = 12 + rng() % 21;
            uint32_t a = (10u << 24 | (rng() & 0xffffff)) & mask(len);
            if (rn_find(t, len, key4(a).data(), 0, 0, 0, 0) != nullptr) continue;
            rt* r = ifroute_add(t, a, len, RTTYPE_IFDEST, 0);
            ASSERT_NE(r, nullptr);
            live.push_back(r);
        }
        double pages = 0, blocks = 0;
        for (rt* r : live) {
            std::set<uintptr_t> in_pages, in_blocks;
            for (const rnode* n = r->rt_parent; n != nullptr && n->rn_bit >= 8; n = n->rn_parent) {
                in_pages.insert(reinterpret_cast<uintptr_t>(n) / PAGE_SIZE);
                in_blocks.insert(reinterpret_cast<uintptr_t>(n) / rn_impl::RN_BLOCK);
            }
            pages += double(in_pages.size()) / double(live.size());
            blocks += double(in_blocks.size()) / double(live.size());
            ASSERT_EQ(rn_find(t, r->rt_keylen, rt_keyp(r), RTTYPE_IFDEST, r->rt_ifl, 0, 0), r);
            uint32_t last = rkey(r) | ~mask(r->rt_keylen);
            ASSERT_EQ(lookup(t, last), rn_match(t, RNM_ODD, 32, key4(last).data(), 0)) << std::hex << last;
        }
        EXPECT_LT(pages, 3.0) << options;
        EXPECT_LT(blocks, 5.5) << options;
        for (rt* r : live) rt_delete(t, r);
        EXPECT_EQ(table_delete(t), 0);
    }
}

// Host routes added in key order (a daemon loading a full table) cost about one 16-byte
// branch node each once their region is packed: the packing fills its blocks with the small
// subtrees near the keys rather than leaving most of each block empty (about 40 bytes a key).
// The same holds for a second table beside the first, and every route is still found.
TEST_F(Lookups, KeyOrderHostRoutesPackIntoFullBlocks) {
    constexpr uint32_t kKeys = 30000;
    int32_t before = M_RNODE->ks_memuse;
    std::vector<rtb*> tables;
    for (const char* name : {"seq-a", "seq-b"}) {
        rtb* t = table_add(name);
        ASSERT_NE(t, nullptr);
        tables.push_back(t);
        for (uint32_t i = 0; i < kKeys; i++) ASSERT_NE(ifroute_add(t, 0x0b000000u + i, 32, RTTYPE_IFHOST, 0), nullptr);
        int32_t used = M_RNODE->ks_memuse - before;
        EXPECT_LE(used, int32_t(tables.size() * kKeys * 18)) << name;
        for (uint32_t i = 0; i < kKeys; i += 997) {
            rt* r = lookup(t, 0x0b000000u + i);
            ASSERT_NE(r, nullptr) << i;
            EXPECT_EQ(rkey(r), 0x0b000000u + i);
        }
    }
    for (rtb* t : tables) EXPECT_EQ(test_table_delete(t), 0);
    EXPECT_EQ(M_RNODE->ks_memuse, before);
}

// A search that finds no route keeps where it ended for the add of its key; any change of
// the tree between the two drops it, else the add would hang the route from a node that
// moved or went. Each change here touches the very place the search ended, at the route
// beside the key (found before the search: a search of its own would replace the hint).
TEST_F(Lookups, AnAddAfterASearchAndAChangeGoesWhereTheChangeLeftTheTree) {
    constexpr uint32_t kBase = 0x0b000000, kKeys = 600, kKey = kBase + 2 * 77 + 1;
    const struct {
        const char* what;
        std::function<void(rtb*, rt*)> change;
    } changes[] = {
        {"a prefix of the key and its neighbour added",
         [](rtb* t, rt*) { ASSERT_NE(ifroute_add(t, kKey - 1, 31, RTTYPE_IFDEST, 0), nullptr); }},
        {"the route the search ended at deleted", [](rtb* t, rt* beside) { rt_delete(t, beside); }},
        {"the region packed again",
         [](rtb* t, rt*) {
             for (int i = 0; i < 1000; i++) rn_impl::pack_note(t, key4(kKey).data(), 32, false);
         }},
    };
    for (const auto& c : changes) {
        rtb* t = table_add("hint");
        ASSERT_NE(t, nullptr);
        std::set<uint32_t> keys;
        rt* beside = nullptr;
        for (uint32_t i = 0; i < kKeys; i++) {
            rt* r = ifroute_add(t, kBase + 2 * i, 32, RTTYPE_IFHOST, 0);
            ASSERT_NE(r, nullptr);
            if (kBase + 2 * i == kKey - 1) beside = r;
            keys.insert(kBase + 2 * i);
        }
        ASSERT_EQ(rn_find(t, 32, key4(kKey).data(), 0, 0, 0, 0), nullptr) << c.what;
        c.change(t, beside);
        if (HasFatalFailure()) return;
        rt* r = ifroute_add(t, kKey, 32, RTTYPE_IFHOST, 0);
        ASSERT_NE(r, nullptr) << c.what;
        EXPECT_EQ(rn_find(t, 32, key4(kKey).data(), 0, 0, 0, 0), r) << c.what;
        EXPECT_EQ(lookup(t, kKey), r) << c.what;
        if (rn_find(t, 32, key4(kKey + 2).data(), 0, 0, 0, 0) != nullptr) keys.insert(kKey + 2);
        if (rn_find(t, 32, key4(kKey - 1).data(), 0, 0, 0, 0) == nullptr) keys.erase(kKey - 1);
        keys.insert(kKey);
        std::set<uint32_t> walked;
        for (rt* x = rn_getnext(t, nullptr, 1); x != nullptr; x = rn_getnext(t, x, 1))
            if (x->rt_keylen == 32) walked.insert(rkey(x));
        EXPECT_EQ(walked, keys) << c.what;
        EXPECT_EQ(first_levels_mismatch(t), "") << c.what;
        EXPECT_EQ(test_table_delete(t), 0);
    }
}

}  // namespace
}  // namespace rk::rtt
