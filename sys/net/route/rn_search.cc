// Route-node tree: exact, longest-match and packet searches. Searches run at any level; the
// packet lookup runs in the forwarding interrupt and reads only links changed at splimp.
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/rnode_impl.h"
#include "net/route/route_table.h"

namespace rk {

using namespace rn_impl;

rnode* rn_impl::search_start(const rtb* t, const uint8_t* key, u_int len, bool* none) {
    *none = false;
    rnode* n = t->rtb_head;
    if (t->rtb_cache != nullptr && len > 8) {
        rnode* c = t->rtb_cache[key[0]].rce_node;
        if (c == nullptr) {
            *none = true;
            return n;
        }
        n = c;
    }
    if (len > RN_LEVEL_BITS && t->rtb_level != nullptr) {
        if (const rn_cache_entry* block = t->rtb_level->rl_block[key[0]]) {
            if (block[key[1]].rce_node == nullptr) *none = true;
            else n = block[key[1]].rce_node;
        }
    }
    return n;
}

void rn_impl::hint_keep(rtb* t, const uint8_t* key, u_int len, rnode* stop, rt* cand) {
    rn_hint& h = t->rtb_hint;
    u_int bytes = (len + 7) / 8;
    if (bytes > RN_HINT_KEYBYTES) return;
    h.rh_stop = stop;
    h.rh_cand = cand;
    h.rh_len = static_cast<uint16_t>(len);
    for (u_int i = 0; i < bytes; i++) h.rh_key[i] = key[i];
}

void rn_impl::hint_drop(rtb* t) { t->rtb_hint.rh_stop = nullptr; }

bool rn_impl::hint_take(rtb* t, const uint8_t* key, u_int len, rnode** stop, rt** cand) {
    rn_hint& h = t->rtb_hint;
    if (h.rh_stop == nullptr || h.rh_len != len) return false;
    for (u_int i = 0; i < (len + 7) / 8; i++)
        if (h.rh_key[i] != key[i]) return false;
    *stop = h.rh_stop;
    *cand = h.rh_cand;
    h.rh_stop = nullptr;
    return true;
}

rt* rn_impl::descend(rnode* n, const uint8_t* key, u_int len, rnode** stop) {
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
    bool none;
    rnode* start = search_start(t, key, len, &none);
    if (none) return nullptr;  // no key of the slot is that long
    rnode* stop;
    rt* cand = descend(start, key, len, &stop);
    hint_keep(t, key, len, stop, cand);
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
        return rt_type_is_lookup(head->rt_type);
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

// The level or cache entry a packet lookup starts from (null: the head), and the key bits
// whose chains the entry's route stands for.
static inline const rn_cache_entry* lookup_entry(const rtb* t, const uint8_t* key, u_int* covered) {
    if (const rn_level* lv = t->rtb_level) {
        if (const rn_cache_entry* block = lv->rl_block[key[0]]) {
            *covered = RN_LEVEL_BITS;
            return &block[key[1]];
        }
    }
    *covered = 8;
    return t->rtb_cache != nullptr ? &t->rtb_cache[key[0]] : nullptr;
}

rt* rn_lookup(rtb* t, const uint8_t* key) {
    rnode* n;
    u_int covered;
    const rn_cache_entry* ce = lookup_entry(t, key, &covered);
    if (ce != nullptr) {
        n = ce->rce_node;
        if (n == nullptr) return ce->rce_rt;
    } else {
        n = t->rtb_head;
        if (n == nullptr) return nullptr;
    }
    // The first key word sits in a register: nodes of IPv4 tables test bits among its 32,
    // and a descent then waits only on the nodes themselves.
    uint32_t w = uint32_t(key[0]) << 24 | uint32_t(key[1]) << 16 | uint32_t(key[2]) << 8 | key[3];
    void* p;
    for (;;) {
        u_int b = n->rn_bit;
        u_int s = b < 32 ? (w >> (31 - b)) & 1 : (key[b >> 3] >> (7 - (b & 7))) & 1;
        p = s ? n->rn_right : n->rn_left;
        if (n->rn_flags & (s ? (RNF_RIGHT_RT | RNF_RIGHT_EMPTY) : (RNF_LEFT_RT | RNF_LEFT_EMPTY)))
            break;
        n = static_cast<rnode*>(p);
    }
    rt* cand = static_cast<rt*>(p);
    u_int len = cand->rt_keylen;
    const uint8_t* ck = rt_keyp(cand);
    // One comparison with the candidate: its first word, then any bytes beyond.
    uint32_t x = (uint32_t(ck[0]) << 24 | uint32_t(ck[1]) << 16 | uint32_t(ck[2]) << 8 | ck[3]) ^ w;
    u_int shared = x != 0 ? static_cast<u_int>(__builtin_clz(x)) : 32;
    for (u_int i = 4; shared == i * 8 && i * 8 < len; i++) {
        uint8_t xb = ck[i] ^ key[i];
        shared = i * 8 + prf_highbit[xb];
    }
    if (shared > len) shared = len;
    if (shared >= len && rt_type_is_lookup(cand->rt_type)) return cand;
    // Ancestors' chains are prefixes of the candidate: they cover the key when they are no
    // longer than the common prefix.
    // A branch node has no attached-route field: test the flag before reading it.
    if ((n->rn_flags & RNF_ATTACHED) && cand == n->rn_rt && len == n->rn_bit) n = n->rn_parent;
    for (; n != nullptr; n = n->rn_parent) {
        if (ce != nullptr && n->rn_bit <= covered) return ce->rce_rt;
        if ((n->rn_flags & RNF_ATTACHED) && n->rn_bit <= shared && rt_type_is_lookup(n->rn_rt->rt_type))
            return n->rn_rt;
    }
    return nullptr;
}

}  // namespace rk
