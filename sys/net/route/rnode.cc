// Route-node tree: key helpers, set-up and tear-down, and the operations vector. The other
// operations live in rn_search.cc, rn_walk.cc, rn_update.cc and rn_cache.cc. Readers at packet
// level follow the links without locks, so every link they can see is changed at splimp and
// new nodes are complete before they are linked.
#include "net/route/rnode.h"

#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/nexthop/rnh.h"
#include "net/route/route_table.h"
#include "net/route/rnode_impl.h"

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
    const rt_tunnel* ta = rtx_tunnel(a);
    const rt_tunnel* tb = rtx_tunnel(b);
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


int rn_init(rtb* t, u_int options, rt* dflt) {
    rnode* head = node_alloc(true, 0);
    if (head == nullptr) return ENOMEM;
    rn_cache_entry* cache = nullptr;
    if (options & 1) {
        cache = static_cast<rn_cache_entry*>(
            malloc(sizeof(rn_cache_entry) * RN_CACHE_SIZE, M_RCACHE, M_NOWAIT | M_ZERO));
        if (cache == nullptr) {
            node_free(head);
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
    hint_drop(t);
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

// ---------------------------------------------------------------- counters and links

void rn_impl::count_route(rtb* t, const rt* r, int d) {
    t->rtb_routes += d;
    if (r->rt_type == RTTYPE_REDIRECT) t->rtb_redirects += d;
    if (r->rt_type == RTTYPE_CLONE) t->rtb_clones += d;
    if (r->rt_type == RTTYPE_IFCLONE) t->rtb_ifclones += d;
}

void rn_impl::replace_child(rtb* t, rnode* old, rnode* nw) {
    rnode* p = old->rn_parent;
    nw->rn_parent = p;
    if (p == nullptr) t->rtb_head = nw;
    else set_side_node(p, child_side(p, old), nw);
}

// ---------------------------------------------------------------- set-up and tear-down

void rn_free(rtb* t, rn_walk_fn fn, void* arg) {
    rnode* n;
    rn_cache_entry* cache;
    hint_drop(t);
    level_free(t);
    {
        SplGuard g(splimp);
        n = t->rtb_head;
        cache = t->rtb_cache;
        t->rtb_head = nullptr;
        t->rtb_cache = nullptr;
    }
    if (cache != nullptr) free(cache, M_RCACHE);
    if (t->rtb_pack != nullptr) free(t->rtb_pack, M_RNODE);
    t->rtb_pack = nullptr;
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
        node_free(n);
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
