// Route-node tree: the structure, its changes and the first-byte cache. Readers at packet
// level follow the links without locks, so every link they can see is changed at splimp and
// new nodes are complete before they are linked.
#include "net/rnode.h"

#include "i386/spl.h"
#include "kern/malloc.h"
#include "kern/systm.h"
#include "net/rnh.h"
#include "net/route_table.h"
#include "net/rnode_impl.h"

namespace rk {

uint32_t rn_alloc_failed;
using namespace rn_impl;

// ---------------------------------------------------------------- key helpers

static constexpr auto make_highbit() {
    struct T { uint8_t v[256]; } t{};
    for (int i = 0; i < 256; i++) {
        int n = 0;
        while (n < 8 && !(i & (0x80 >> n))) n++;
        t.v[i] = static_cast<uint8_t>(n);
    }
    return t;
}
static constexpr auto highbit_tab = make_highbit();
const uint8_t prf_highbit[256] = {
#define H(i) highbit_tab.v[i]
#define H8(i) H(i), H(i + 1), H(i + 2), H(i + 3), H(i + 4), H(i + 5), H(i + 6), H(i + 7)
#define H64(i) H8(i), H8(i + 8), H8(i + 16), H8(i + 24), H8(i + 32), H8(i + 40), H8(i + 48), H8(i + 56)
    H64(0), H64(64), H64(128), H64(192)
#undef H64
#undef H8
#undef H
};

static constexpr uint32_t net_word(uint32_t host) {
    return (host >> 24) | ((host >> 8) & 0xff00) | ((host << 8) & 0xff0000) | (host << 24);
}
static constexpr uint32_t tmask(u_int n) { return n == 0 ? 0u : ~0u << (32 - n); }
#define TM(n) net_word(tmask(n))
const uint32_t prf_tmask[33] = {
    TM(0), TM(1), TM(2), TM(3), TM(4), TM(5), TM(6), TM(7), TM(8), TM(9), TM(10),
    TM(11), TM(12), TM(13), TM(14), TM(15), TM(16), TM(17), TM(18), TM(19), TM(20),
    TM(21), TM(22), TM(23), TM(24), TM(25), TM(26), TM(27), TM(28), TM(29), TM(30),
    TM(31), TM(32),
};
#undef TM
#define TB(n) net_word(0x80000000u >> (n))
const uint32_t prf_tbit[32] = {
    TB(0), TB(1), TB(2), TB(3), TB(4), TB(5), TB(6), TB(7), TB(8), TB(9), TB(10),
    TB(11), TB(12), TB(13), TB(14), TB(15), TB(16), TB(17), TB(18), TB(19), TB(20),
    TB(21), TB(22), TB(23), TB(24), TB(25), TB(26), TB(27), TB(28), TB(29), TB(30), TB(31),
};
#undef TB

u_int rn_cpl(const uint8_t* a, const uint8_t* b, u_int maxbits) {
    u_int nbytes = (maxbits + 7) / 8;
    for (u_int i = 0; i < nbytes; i++) {
        uint8_t x = a[i] ^ b[i];
        if (x != 0) {
            u_int bits = i * 8 + prf_highbit[x];
            return bits < maxbits ? bits : maxbits;
        }
    }
    return maxbits;
}

int rt_chain_cmp(const rt* a, const rt* b) {
    if (a->rt_type != b->rt_type) return a->rt_type < b->rt_type ? -1 : 1;
    if (a->rt_ifl != b->rt_ifl) return a->rt_ifl < b->rt_ifl ? -1 : 1;
    const rt_tunnel* ta = a->rt_tunnel;
    const rt_tunnel* tb = b->rt_tunnel;
    if (ta == nullptr || tb == nullptr) return (ta != nullptr) - (tb != nullptr);
    if (ta->rtt_key1 != tb->rtt_key1) return ta->rtt_key1 < tb->rtt_key1 ? -1 : 1;
    if (ta->rtt_key2 != tb->rtt_key2) return ta->rtt_key2 < tb->rtt_key2 ? -1 : 1;
    return 0;
}

rt* rt_first(const rt* r) {
    const rnode* n = r->rt_parent;
    if (n == nullptr) return nullptr;
    if (attached(n) && r->rt_keylen == n->rn_bit) return n->rn_rt;
    if (r->rt_keylen <= n->rn_bit) return nullptr;
    int s = rn_keybit(rt_keyp(r), n->rn_bit);
    return side_is_rt(n, s) ? static_cast<rt*>(side_ptr(n, s)) : nullptr;
}

// ---------------------------------------------------------------- first-byte cache

// Recomputes the cache entry of first byte c.
static void cache_compute(rtb* t, u_int c) {
    uint8_t key[1] = {static_cast<uint8_t>(c)};
    rt* best = nullptr;
    rnode* nodeent = nullptr;
    auto covers = [&](const rt* r) {
        return r->rt_keylen <= 8 && rn_cpl(rt_keyp(r), key, r->rt_keylen) == r->rt_keylen;
    };
    rnode* n = t->rtb_head;
    for (;;) {
        if (n->rn_bit <= 8 && attached(n) && (n->rn_rt->rt_type & 1) && covers(n->rn_rt))
            best = n->rn_rt;
        if (n->rn_bit >= 8) {
            if (rt_keyp(any_route(n))[0] == c) nodeent = n;
            break;
        }
        int s = rn_keybit(key, n->rn_bit);
        if (side_is_empty(n, s)) break;
        if (side_is_rt(n, s)) {
            rt* leaf = static_cast<rt*>(side_ptr(n, s));
            if (leaf->rt_keylen <= 8) {
                if ((leaf->rt_type & 1) && covers(leaf)) best = leaf;
            } else if (rt_keyp(leaf)[0] == c) {
                nodeent = n;
            }
            break;
        }
        n = static_cast<rnode*>(side_ptr(n, s));
    }
    rn_cache_entry* e = &t->rtb_cache[c];
    if (e->rce_node != nodeent || e->rce_rt != best) {
        SplGuard g(splimp);
        e->rce_node = nodeent;
        e->rce_rt = best;
    }
}

// Recomputes the entries of every first byte that starts with the first `bits` bits of key.
static void cache_fix(rtb* t, const uint8_t* key, u_int bits) {
    if (t->rtb_cache == nullptr) return;
    if (bits > 8) bits = 8;
    u_int first = bits == 0 ? 0 : key[0] & (0xff00u >> bits) & 0xff;
    u_int count = 1u << (8 - bits);
    for (u_int c = first; c < first + count; c++) cache_compute(t, c);
}

// ---------------------------------------------------------------- init and search

int rn_init(rtb* t, u_int options, rt* dflt) {
    rnode* head = node_alloc(true);
    if (head == nullptr) return ENOMEM;
    rn_cache_entry* cache = nullptr;
    if (options & 1) {
        cache = static_cast<rn_cache_entry*>(
            malloc(sizeof(rn_cache_entry) * RN_CACHE_SIZE, M_RCACHE, M_NOWAIT | M_ZERO));
        if (cache == nullptr) {
            free(head, M_RNODE);
            return ENOMEM;
        }
        for (int i = 0; i < RN_CACHE_SIZE; i++) cache[i].rce_rt = dflt;
    }
    head->rn_bit = 0;
    head->rn_flags |= RNF_ATTACHED | RNF_LEFT_EMPTY | RNF_RIGHT_EMPTY;
    head->rn_rt = dflt;
    head->rn_left = head->rn_right = dflt;
    dflt->rt_parent = head;
    dflt->rt_next = nullptr;
    dflt->rt_clones = 0;
    dflt->rt_tableid = t->rtb_id;
    dflt->rt_lrid = t->rtb_lrid;
    SplGuard g(splimp);
    t->rtb_ops = &rn_ops;
    t->rtb_keys = 1;
    t->rtb_routes = 1;
    t->rtb_clones = t->rtb_ifclones = 0;
    t->rtb_branches = 0;
    t->rtb_rnodes = 1;
    t->rtb_cache = cache;
    t->rtb_head = head;
    return 0;
}

// Where a search for key starts: the cache node for long keys when there is one.
static rnode* search_start(const rtb* t, const uint8_t* key, u_int len) {
    if (t->rtb_cache != nullptr && len > 8) {
        rnode* n = t->rtb_cache[key[0]].rce_node;
        if (n != nullptr) return n;
    }
    return t->rtb_head;
}

// Descends testing the bits below len. Returns the chain where it ended (null when it
// stopped at a node whose bit index is at least len: *stop is then that node).
static rt* descend(rnode* n, const uint8_t* key, u_int len, rnode** stop) {
    for (;;) {
        if (n->rn_bit >= len) {
            *stop = n;
            return nullptr;
        }
        int s = rn_keybit(key, n->rn_bit);
        if (!side_is_node(n, s)) {
            *stop = n;
            return static_cast<rt*>(side_ptr(n, s));
        }
        n = static_cast<rnode*>(side_ptr(n, s));
    }
}

rt* rn_find(rtb* t, u_int len, const void* keyv, u_int typespec, u_int ifl, u_int tk1, u_int tk2) {
    const auto* key = static_cast<const uint8_t*>(keyv);
    if (t->rtb_head == nullptr) return nullptr;
    if (t->rtb_cache != nullptr && len > 8 && t->rtb_cache[key[0]].rce_node == nullptr)
        return nullptr;
    rnode* stop;
    rt* cand = descend(search_start(t, key, len), key, len, &stop);
    if (cand == nullptr) cand = (stop->rn_bit == len && attached(stop)) ? stop->rn_rt : nullptr;
    if (cand == nullptr || cand->rt_keylen != len) return nullptr;
    if (rn_cpl(rt_keyp(cand), key, len) != len) return nullptr;
    if (typespec == 0) return cand;
    u_int t1 = typespec, t2 = typespec;
    if (typespec >= 15) {
        t1 = typespec >> 4;
        t2 = typespec & 0xf;
    }
    u_int tmax = t1 > t2 ? t1 : t2;
    for (rt* r = cand; r != nullptr; r = r->rt_next) {
        if (r->rt_type > tmax) break;
        if ((r->rt_type == t1 || r->rt_type == t2) && r->rt_ifl == ifl && has_tunnel_keys(r, tk1, tk2))
            return r;
    }
    return nullptr;
}

static bool chain_accepts(const rt* head, int mode, u_int ifl) {
    switch (mode) {
    case RNM_HEAD:
    case RNM_ALLHEAD:
        return true;
    case RNM_ODD:
        return head->rt_type & 1;
    case RNM_PARENT:
        return rt_type_is_parent(head->rt_type);
    case RNM_IF:
    case RNM_IFNH:
        for (const rt* r = head; r != nullptr; r = r->rt_next) {
            if (rt_type_is_if(r->rt_type) && (ifl == 0 || r->rt_ifl == ifl)) return true;
            if (mode == RNM_IFNH && r->rt_nh != nullptr && r->rt_nh->rnh_type >= RNH_BROADCAST &&
                r->rt_nh->rnh_type <= RNH_MDISCARD && (ifl == 0 || r->rt_ifl == 0 || r->rt_ifl == ifl))
                return true;
        }
        return false;
    default:
        return false;
    }
}

// The route a match returns from an accepted chain.
static rt* chain_pick(rt* head, int mode, u_int ifl) {
    if (mode != RNM_IF && mode != RNM_IFNH) return head;
    for (rt* r = head; r != nullptr; r = r->rt_next) {
        if (rt_type_is_if(r->rt_type) && (ifl == 0 || r->rt_ifl == ifl)) return r;
        if (mode == RNM_IFNH && r->rt_nh != nullptr && r->rt_nh->rnh_type >= RNH_BROADCAST &&
            r->rt_nh->rnh_type <= RNH_MDISCARD && (ifl == 0 || r->rt_ifl == 0 || r->rt_ifl == ifl))
            return r;
    }
    return head;
}

// The nearest node at or above n with an attached chain.
static rnode* attached_at_or_above(rnode* n) {
    while (n != nullptr && !attached(n)) n = n->rn_parent;
    return n;
}

rt* rn_match(rtb* t, int mode, u_int len, const void* keyv, u_int ifl) {
    const auto* key = static_cast<const uint8_t*>(keyv);
    if (mode > RNM_IFNH || t->rtb_head == nullptr) return nullptr;
    rnode* start = t->rtb_head;
    if (t->rtb_cache != nullptr && len >= 8) {
        rn_cache_entry* e = &t->rtb_cache[key[0]];
        if (e->rce_node != nullptr) start = e->rce_node;
        else if (e->rce_rt != nullptr) start = e->rce_rt->rt_parent;
    }
    rnode* stop;
    rt* cand = descend(start, key, len, &stop);
    rnode* up;  // the next node whose attached chain is a candidate
    if (cand != nullptr) {
        up = (attached(stop) && cand == stop->rn_rt && cand->rt_keylen == stop->rn_bit) ? stop->rn_parent : stop;
    } else if (stop->rn_bit == len && attached(stop)) {
        cand = stop->rn_rt;
        up = stop->rn_parent;
    } else {
        rnode* a = attached_at_or_above(stop->rn_bit > len || !attached(stop) ? stop->rn_parent : stop);
        if (a == nullptr) return nullptr;
        cand = a->rn_rt;
        up = a->rn_parent;
    }
    u_int maxb = len < cand->rt_keylen ? len : cand->rt_keylen;
    u_int shared = rn_cpl(rt_keyp(cand), key, maxb);
    for (;;) {
        if (cand->rt_keylen <= shared && chain_accepts(cand, mode, ifl)) return chain_pick(cand, mode, ifl);
        rnode* a = attached_at_or_above(up);
        if (a == nullptr) return nullptr;
        cand = a->rn_rt;
        up = a->rn_parent;
    }
}

rt* rn_lookup(rtb* t, const uint8_t* key) {
    rnode* n;
    const rn_cache_entry* ce = nullptr;
    if (t->rtb_cache != nullptr) {
        ce = &t->rtb_cache[key[0]];
        n = ce->rce_node;
        if (n == nullptr) return ce->rce_rt;
    } else {
        n = t->rtb_head;
        if (n == nullptr) return nullptr;
    }
    void* p;
    for (;;) {
        u_int b = n->rn_bit;
        u_int s = (key[b >> 3] >> (7 - (b & 7))) & 1;
        p = s ? n->rn_right : n->rn_left;
        if (n->rn_flags & (s ? (RNF_RIGHT_RT | RNF_RIGHT_EMPTY) : (RNF_LEFT_RT | RNF_LEFT_EMPTY)))
            break;
        n = static_cast<rnode*>(p);
    }
    rt* cand = static_cast<rt*>(p);
    u_int len = cand->rt_keylen;
    const uint8_t* ck = rt_keyp(cand);
    u_int shared = len;
    for (u_int i = 0; i * 8 < len; i++) {
        uint8_t x = ck[i] ^ key[i];
        if (x != 0) {
            u_int bits = i * 8 + prf_highbit[x];
            if (bits < shared) shared = bits;
            break;
        }
    }
    if (shared >= len && (cand->rt_type & 1)) return cand;
    // Ancestors' chains are prefixes of the candidate: they cover the key when they are no
    // longer than the common prefix.
    if (cand == n->rn_rt && (n->rn_flags & RNF_ATTACHED) && len == n->rn_bit) n = n->rn_parent;
    for (; n != nullptr; n = n->rn_parent) {
        if (ce != nullptr && n->rn_bit <= 8) return ce->rce_rt;
        if ((n->rn_flags & RNF_ATTACHED) && n->rn_bit <= shared && (n->rn_rt->rt_type & 1))
            return n->rn_rt;
    }
    return nullptr;
}

// ---------------------------------------------------------------- order and walks

rt* rn_getnext(rtb* t, rt* r, int samekey) {
    if (t->rtb_head == nullptr) return nullptr;
    if (r == nullptr) return t->rtb_head->rn_rt;
    if (!samekey && r->rt_next != nullptr) return r->rt_next;
    rt* head = rt_first(r);
    return head != nullptr ? next_chain(head) : nullptr;
}

// Compares the route's key with key/len in table order (a prefix first).
static int key_order(const uint8_t* a, u_int alen, const uint8_t* b, u_int blen) {
    u_int m = alen < blen ? alen : blen;
    u_int c = rn_cpl(a, b, m);
    if (c < m) return rn_keybit(a, c) ? 1 : -1;
    return alen == blen ? 0 : (alen < blen ? -1 : 1);
}

// The first chain after key/len in table order.
static rt* first_chain_after(rtb* t, const uint8_t* key, u_int len) {
    rnode* n = t->rtb_head;
    rt* fallback = nullptr;
    for (;;) {
        const rt* rep = any_route(n);
        u_int b = n->rn_bit;
        // Compare the subtree's common prefix (b bits) with the key.
        u_int m = b < len ? b : len;
        u_int c = rn_cpl(rt_keyp(rep), key, m);
        if (c < m) return rn_keybit(key, c) ? fallback : first_in(n);
        if (len < b) return first_in(n);
        // The key extends this node's prefix; the fallback is what follows n's subtree.
        if (len == b) {
            if (!side_is_empty(n, 0)) return first_at(n, 0);
            if (!side_is_empty(n, 1)) return first_at(n, 1);
            return fallback;
        }
        int s = rn_keybit(key, b);
        if (s == 0 && !side_is_empty(n, 1)) fallback = first_at(n, 1);
        if (side_is_empty(n, s)) return s == 0 && !side_is_empty(n, 1) ? first_at(n, 1) : fallback;
        if (side_is_rt(n, s)) {
            rt* leaf = static_cast<rt*>(side_ptr(n, s));
            if (key_order(rt_keyp(leaf), leaf->rt_keylen, key, len) > 0) return leaf;
            return fallback;
        }
        n = static_cast<rnode*>(side_ptr(n, s));
    }
}

rt* rn_findnext(rtb* t, u_int len, const void* keyv, u_int type, u_int ifl, u_int tk1, u_int tk2) {
    const auto* key = static_cast<const uint8_t*>(keyv);
    if (t->rtb_head == nullptr) return nullptr;
    if (type < RTTYPE_IFCLONE) {
        rt* chain = rn_find(t, len, key, 0, 0, 0, 0);
        for (rt* r = chain; r != nullptr; r = r->rt_next) {
            if (r->rt_type != type) {
                if (r->rt_type > type) return r;
                continue;
            }
            if (r->rt_ifl != ifl) {
                if (r->rt_ifl > ifl) return r;
                continue;
            }
            if (r->rt_tunnel == nullptr) continue;
            if (r->rt_tunnel->rtt_key1 != tk1) {
                if (r->rt_tunnel->rtt_key1 > tk1) return r;
                continue;
            }
            if (tk2 != 0 && r->rt_tunnel->rtt_key2 > tk2) return r;
        }
    }
    return first_chain_after(t, key, len);
}

static bool walk_takes_head(const rt* head, int mode) {
    switch (mode) {
    case RNW_HEADS: return true;
    case RNW_ODD: return head->rt_type & 1;
    case RNW_PARENT: return rt_type_is_parent(head->rt_type);
    case RNW_CLONES: return head->rt_type > RTTYPE_IFHOST_DOWN;
    default: return false;
    }
}
static bool walk_takes_route(const rt* r, int mode, u_int ifl) {
    switch (mode) {
    case RNW_ALL: return true;
    case RNW_IF:
    case RNW_IFNH:
        if (rt_type_is_if(r->rt_type) && (ifl == 0 || r->rt_ifl == ifl)) return true;
        return mode == RNW_IFNH && r->rt_nh != nullptr &&
               (r->rt_nh->rnh_type == RNH_BROADCAST || r->rt_nh->rnh_type == RNH_MULTICAST) &&
               (ifl == 0 || r->rt_ifl == 0 || r->rt_ifl == ifl);
    default: return false;
    }
}

static bool under(const rt* head, const rnode* top) {
    for (const rnode* n = head->rt_parent; n != nullptr; n = n->rn_parent)
        if (n == top) return true;
    return false;
}

void rn_walk(rtb* t, rt* start, int mode, u_int ifl, rn_walk_fn fn, void* arg) {
    if (t->rtb_head == nullptr) return;
    const rnode* top = nullptr;
    rt* head;
    if (start == nullptr) {
        head = t->rtb_head->rn_rt;
    } else {
        rnode* n = start->rt_parent;
        if (n == nullptr || chain_pos(rt_first(start)) != POS_ATTACHED) return;
        top = n;
        head = !side_is_empty(n, 0) ? first_at(n, 0) : !side_is_empty(n, 1) ? first_at(n, 1) : nullptr;
    }
    bool per_route = mode == RNW_IF || mode == RNW_IFNH || mode == RNW_ALL;
    while (head != nullptr) {
        if (top != nullptr && !under(head, top)) return;
        if (!per_route) {
            rt* next = next_chain(head);
            if (walk_takes_head(head, mode)) fn(arg, head);
            head = next;
            continue;
        }
        // Every route of the chain; the successor is found before fn may delete the route.
        rt* r = head;
        rt* after = next_chain(head);
        while (r != nullptr) {
            rt* nr = r->rt_next;
            if (walk_takes_route(r, mode, ifl)) fn(arg, r);
            r = nr;
        }
        head = after;
    }
}

// ---------------------------------------------------------------- add

static void chain_insert(rnode* n, int pos, rt* r) {
    rt* head = pos == POS_ATTACHED ? n->rn_rt : static_cast<rt*>(side_ptr(n, pos));
    r->rt_parent = n;
    if (rt_chain_cmp(r, head) <= 0) {
        r->rt_next = head;
        SplGuard g(splimp);
        set_chain_at(n, pos, r);
        return;
    }
    rt* prev = head;
    while (prev->rt_next != nullptr && rt_chain_cmp(prev->rt_next, r) < 0) prev = prev->rt_next;
    r->rt_next = prev->rt_next;
    SplGuard g(splimp);
    prev->rt_next = r;
}

// Replaces node `old` by `nw` (a node) in old's parent.
static void replace_child(rtb* t, rnode* old, rnode* nw) {
    rnode* p = old->rn_parent;
    nw->rn_parent = p;
    if (p == nullptr) t->rtb_head = nw;
    else set_side_node(p, child_side(p, old), nw);
}

static void count_route(rtb* t, const rt* r, int d) {
    t->rtb_routes += d;
    if (r->rt_type == RTTYPE_REDIRECT) t->rtb_redirects += d;
    if (r->rt_type == RTTYPE_CLONE) t->rtb_clones += d;
    if (r->rt_type == RTTYPE_IFCLONE) t->rtb_ifclones += d;
}

int rn_add(rtb* t, rt* r) {
    const uint8_t* key = rt_keyp(r);
    u_int len = r->rt_keylen;
    r->rt_clones = 0;
    r->rt_clone_parent = nullptr;
    r->rt_next = nullptr;
    rt* oldhead = nullptr;  // the previous head of a chain the route joins

    rnode* stop;
    rt* cand = descend(t->rtb_head, key, len, &stop);
    const rt* ref = cand != nullptr ? cand : any_route(stop);
    u_int g = rn_cpl(key, rt_keyp(ref), len < ref->rt_keylen ? len : ref->rt_keylen);
    rnode* m = stop;
    while (m->rn_bit > g) m = m->rn_parent;
    u_int changed = g;  // the bit index of the structural change, for the cache

    if (m->rn_bit == g) {
        if (g == len) {
            if (attached(m)) {
                oldhead = m->rn_rt;
                chain_insert(m, POS_ATTACHED, r);
            } else {
                // A branch node at the route's length becomes a route node.
                rnode* nn = m;
                if (!(m->rn_flags & RNF_ROOM)) {
                    nn = node_alloc(true);
                    if (nn == nullptr) return ENOMEM;
                    nn->rn_bit = m->rn_bit;
                    nn->rn_flags = static_cast<uint16_t>(m->rn_flags | RNF_ROOM);
                    nn->rn_left = m->rn_left;
                    nn->rn_right = m->rn_right;
                    nn->rn_parent = m->rn_parent;
                }
                SplGuard g2(splimp);
                if (nn != m) {
                    for (int s = 0; s < 2; s++) move_side(nn, s, m, s);
                    replace_child(t, m, nn);
                    t->rtb_branches--;
                    t->rtb_rnodes++;
                } else {
                    t->rtb_branches--;
                    t->rtb_rnodes++;
                }
                set_attached(nn, r);
                if (nn != m) {
                    if (t->rtb_cache != nullptr)
                        for (int c = 0; c < RN_CACHE_SIZE; c++)
                            if (t->rtb_cache[c].rce_node == m) t->rtb_cache[c].rce_node = nn;
                    free(m, M_RNODE);
                }
                t->rtb_keys++;
            }
        } else {
            int s = rn_keybit(key, g);
            if (!side_is_empty(m, s)) panic("rn_add dup rnode");
            SplGuard g2(splimp);
            set_side_rt(m, s, r);
            t->rtb_keys++;
        }
    } else {
        int s = rn_keybit(key, m->rn_bit);
        rnode* nn;
        if (side_is_rt(m, s)) {
            rt* leaf = static_cast<rt*>(side_ptr(m, s));
            if (g == len && g == leaf->rt_keylen) {
                oldhead = leaf;
                chain_insert(m, s, r);
                goto linked;
            }
            nn = node_alloc(g == len || g == leaf->rt_keylen);
            if (nn == nullptr) return ENOMEM;
            nn->rn_bit = static_cast<uint16_t>(g);
            if (g == leaf->rt_keylen) {
                // The leaf is a prefix of the new route.
                int ns = rn_keybit(key, g);
                nn->rn_rt = leaf;
                nn->rn_flags |= RNF_ATTACHED;
                set_side_rt(nn, ns, r);
                set_side_empty(nn, !ns);
                for (rt* x = leaf; x != nullptr; x = x->rt_next) x->rt_parent = nn;
                t->rtb_rnodes++;
            } else if (g == len) {
                int ls = rn_keybit(rt_keyp(leaf), g);
                nn->rn_rt = r;
                nn->rn_flags |= RNF_ATTACHED;
                r->rt_parent = nn;
                set_side_rt(nn, ls, leaf);
                set_side_empty(nn, !ls);
                t->rtb_rnodes++;
            } else {
                int ns = rn_keybit(key, g);
                set_side_rt(nn, ns, r);
                set_side_rt(nn, !ns, leaf);
                t->rtb_branches++;
            }
        } else {
            rnode* y = static_cast<rnode*>(side_ptr(m, s));
            if (y->rn_bit == g) panic("rn_add dup rnode");
            nn = node_alloc(g == len);
            if (nn == nullptr) return ENOMEM;
            nn->rn_bit = static_cast<uint16_t>(g);
            int ys = rn_keybit(rt_keyp(ref), g);
            if (g == len) {
                nn->rn_rt = r;
                nn->rn_flags |= RNF_ATTACHED;
                r->rt_parent = nn;
                set_side_node(nn, ys, y);
                set_side_empty(nn, !ys);
                t->rtb_rnodes++;
            } else {
                set_side_rt(nn, !ys, r);
                set_side_node(nn, ys, y);
                t->rtb_branches++;
            }
        }
        {
            SplGuard g2(splimp);
            set_side_node(m, s, nn);
        }
        t->rtb_keys++;
    }
linked:
    count_route(t, r, 1);
    r->rt_tableid = t->rtb_id;
    r->rt_lrid = t->rtb_lrid;
    cache_fix(t, key, changed < len ? changed : len);

    // Clones: a new clone is wired; a route that became a chain head may take clones over.
    if (r->rt_type == RTTYPE_CLONE || r->rt_type == RTTYPE_IFCLONE) rn_clone_wire(t, r);
    u_int kinds = 0;
    bool head_changed = rt_first(r) == r;
    if (head_changed && t->rtb_clones > 0 &&
        (rt_type_is_parent(r->rt_type) || (oldhead != nullptr && rt_type_is_parent(oldhead->rt_type))))
        kinds |= RN_FIX_CLONE;
    if (rt_type_is_if(r->rt_type) && t->rtb_ifclones > 0) kinds |= RN_FIX_IFCLONE;
    if (kinds) rn_clone_fix(t, key, len, kinds);
    return 0;
}

// ---------------------------------------------------------------- delete

// Removes node n whose remaining side (s) moves up into n's parent.
static void collapse(rtb* t, rnode* n, int s) {
    rnode* p = n->rn_parent;
    int ps = child_side(p, n);
    {
        SplGuard g(splimp);
        move_side(p, ps, n, s);
        if (t->rtb_cache != nullptr)
            for (int c = 0; c < RN_CACHE_SIZE; c++)
                if (t->rtb_cache[c].rce_node == n) t->rtb_cache[c].rce_node = nullptr;
    }
    if (attached(n)) t->rtb_rnodes--;
    else t->rtb_branches--;
    free(n, M_RNODE);
}

rt* rn_delete(rtb* t, rt* r) {
    if (r->rt_type == RTTYPE_CLONE || r->rt_type == RTTYPE_IFCLONE) rn_clone_unwire(r);
    rnode* n = r->rt_parent;
    rt* head = rt_first(r);
    const uint8_t* key = rt_keyp(r);
    u_int len = r->rt_keylen;
    u_int changed = len;
    if (head == nullptr) panic("rn_delete not on node");
    int pos = chain_pos(head);
    if (pos == -2) panic("rn_delete not on node");
    bool was_head = head == r;
    rt* succ = r->rt_next;
    if (!was_head) {
        rt* prev = head;
        while (prev->rt_next != nullptr && prev->rt_next != r) prev = prev->rt_next;
        if (prev->rt_next != r) panic("rn_delete not in list");
        SplGuard g(splimp);
        prev->rt_next = r->rt_next;
    } else if (r->rt_next != nullptr) {
        SplGuard g(splimp);
        set_chain_at(n, pos, r->rt_next);
    } else {
        t->rtb_keys--;
        if (pos == POS_ATTACHED) {
            bool le = side_is_empty(n, 0), re = side_is_empty(n, 1);
            if (n->rn_parent == nullptr) panic("rn_delete not on node");  // the head's default
            if (le || re) {
                changed = n->rn_bit;
                collapse(t, n, le ? 1 : 0);
            } else {
                // A route node with two sides becomes a branch node.
                rnode* b = node_alloc(false);
                SplGuard g(splimp);
                if (b == nullptr) {
                    n->rn_flags &= ~RNF_ATTACHED;
                    n->rn_rt = nullptr;
                    rn_alloc_failed++;
                } else {
                    b->rn_bit = n->rn_bit;
                    for (int s = 0; s < 2; s++) move_side(b, s, n, s);
                    replace_child(t, n, b);
                    if (t->rtb_cache != nullptr)
                        for (int c = 0; c < RN_CACHE_SIZE; c++)
                            if (t->rtb_cache[c].rce_node == n) t->rtb_cache[c].rce_node = b;
                    free(n, M_RNODE);
                }
                t->rtb_rnodes--;
                t->rtb_branches++;
            }
        } else {
            int other = !pos;
            if (!attached(n)) {
                changed = n->rn_bit;
                collapse(t, n, other);
            } else if (side_is_empty(n, other) && n->rn_parent != nullptr) {
                // A route node left without sides: its chain becomes a leaf of the parent.
                rnode* p = n->rn_parent;
                int ps = child_side(p, n);
                changed = n->rn_bit;
                {
                    SplGuard g(splimp);
                    set_side_rt(p, ps, n->rn_rt);
                    if (t->rtb_cache != nullptr)
                        for (int c = 0; c < RN_CACHE_SIZE; c++)
                            if (t->rtb_cache[c].rce_node == n) t->rtb_cache[c].rce_node = nullptr;
                }
                t->rtb_rnodes--;
                free(n, M_RNODE);
            } else {
                SplGuard g(splimp);
                set_side_empty(n, pos);
            }
        }
    }
    count_route(t, r, -1);
    {
        SplGuard g(splimp);
        r->rt_parent = nullptr;
        r->rt_next = nullptr;
    }
    cache_fix(t, key, changed < len ? changed : len);
    u_int kinds = 0;
    if (was_head && t->rtb_clones > 0 &&
        (rt_type_is_parent(r->rt_type) || (succ != nullptr && rt_type_is_parent(succ->rt_type))))
        kinds |= RN_FIX_CLONE;
    if (rt_type_is_if(r->rt_type) && t->rtb_ifclones > 0) kinds |= RN_FIX_IFCLONE;
    if (kinds) rn_clone_fix(t, key, len, kinds);
    return r;
}

// ---------------------------------------------------------------- change and retype

void rn_change(rtb* t, rt* old, rt* nw) {
    if (old->rt_type > 3 || nw->rt_type > 3) {
        if (rn_add(t, nw) != 0) panic("rn_change add failed");
        rn_delete(t, old);
        return;
    }
    rnode* n = old->rt_parent;
    rt* head = rt_first(old);
    if (head == nullptr) panic("rn_change not found");
    int pos = chain_pos(head);
    nw->rt_parent = n;
    nw->rt_next = old->rt_next;
    nw->rt_tableid = old->rt_tableid;
    nw->rt_lrid = old->rt_lrid;
    nw->rt_clones = 0;
    nw->rt_clone_parent = nullptr;
    {
        SplGuard g(splimp);
        if (head == old) {
            set_chain_at(n, pos, nw);
        } else {
            rt* prev = head;
            while (prev->rt_next != nullptr && prev->rt_next != old) prev = prev->rt_next;
            if (prev->rt_next != old) panic(pos == POS_ATTACHED ? "rn_change not first" : "rn_change not found");
            prev->rt_next = nw;
        }
        if (t->rtb_cache != nullptr && old->rt_keylen <= 8)
            for (int c = 0; c < RN_CACHE_SIZE; c++)
                if (t->rtb_cache[c].rce_rt == old) t->rtb_cache[c].rce_rt = nw;
        old->rt_parent = nullptr;
        old->rt_next = nullptr;
    }
    count_route(t, old, -1);
    count_route(t, nw, 1);
    if (old->rt_keylen <= 8) cache_fix(t, rt_keyp(nw), nw->rt_keylen);
    if (head == old && t->rtb_clones > 0 &&
        (old->rt_clones > 0 || old->rt_type == RTTYPE_USER_DISCARD || rt_type_is_parent(nw->rt_type)))
        rn_clone_fix(t, rt_keyp(nw), nw->rt_keylen, RN_FIX_CLONE);
    // Clones left counted on old after the fix are none: it is out of the tree.
}

void rn_retype(rtb* t, rt* r, int type) {
    if (!rt_type_is_if(r->rt_type) || !rt_type_is_if(type)) panic("rn_retype inappropriate type(s)");
    if (r->rt_type == type) return;
    rnode* n = r->rt_parent;
    rt* head = rt_first(r);
    if (head == nullptr) panic("rn_retype route not found");
    int pos = chain_pos(head);
    // Unlink, retype, and put back at the sorted place.
    rt* first = head;
    {
        SplGuard g(splimp);
        if (head == r) {
            first = r->rt_next;
        } else {
            rt* prev = head;
            while (prev->rt_next != nullptr && prev->rt_next != r) prev = prev->rt_next;
            if (prev->rt_next != r) panic("rn_retype route not found");
            prev->rt_next = r->rt_next;
        }
        r->rt_type = static_cast<uint8_t>(type);
        r->rt_next = nullptr;
        if (first == nullptr || rt_chain_cmp(r, first) <= 0) {
            r->rt_next = first;
            first = r;
        } else {
            rt* prev = first;
            while (prev->rt_next != nullptr && rt_chain_cmp(prev->rt_next, r) < 0) prev = prev->rt_next;
            r->rt_next = prev->rt_next;
            prev->rt_next = r;
        }
        if (first != head) set_chain_at(n, pos, first);
    }
    if (r->rt_keylen <= 8) cache_fix(t, rt_keyp(r), r->rt_keylen);
    u_int kinds = 0;
    if (t->rtb_clones > 0) kinds |= RN_FIX_CLONE;
    if (t->rtb_ifclones > 0) kinds |= RN_FIX_IFCLONE;
    if (kinds) rn_clone_fix(t, rt_keyp(r), r->rt_keylen, kinds);
}

// ---------------------------------------------------------------- free

void rn_free(rtb* t, rn_walk_fn fn, void* arg) {
    rnode* n;
    rn_cache_entry* cache;
    {
        SplGuard g(splimp);
        n = t->rtb_head;
        cache = t->rtb_cache;
        t->rtb_head = nullptr;
        t->rtb_cache = nullptr;
    }
    if (cache != nullptr) free(cache, M_RCACHE);
    auto free_chain = [&](rt* r) {
        while (r != nullptr) {
            rt* nx = r->rt_next;
            r->rt_parent = nullptr;
            r->rt_next = nullptr;
            if (fn != nullptr) fn(arg, r);
            r = nx;
        }
    };
    while (n != nullptr) {
        int s;
        for (s = 0; s < 2; s++)
            if (side_is_node(n, s)) break;
        if (s < 2) {
            rnode* c = static_cast<rnode*>(side_ptr(n, s));
            n->rn_flags = static_cast<uint16_t>((n->rn_flags & ~side_mask(s)) | (s ? RNF_RIGHT_EMPTY : RNF_LEFT_EMPTY));
            n = c;
            continue;
        }
        for (s = 0; s < 2; s++)
            if (side_is_rt(n, s)) free_chain(static_cast<rt*>(side_ptr(n, s)));
        if (attached(n)) free_chain(n->rn_rt);
        rnode* p = n->rn_parent;
        free(n, M_RNODE);
        n = p;
    }
    t->rtb_keys = t->rtb_routes = t->rtb_clones = t->rtb_ifclones = 0;
    t->rtb_branches = t->rtb_rnodes = t->rtb_redirects = 0;
}

const rn_table_ops rn_ops = {
    rn_find, rn_findnext, rn_getnext, rn_walk, rn_match, rn_add,
    rn_delete, rn_change, rn_retype, rn_free, rn_lookup,
};

}  // namespace rk
