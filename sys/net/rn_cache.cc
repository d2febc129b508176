// Route-node tree: the per-table first-byte cache. Entries change only at splimp, and a
// node entry is re-pointed (never nulled) when its node leaves the tree, so a lookup between
// two changes starts from a node on its search path and ends with the old or the new answer.
#include "kern/spl.h"
#include "net/rnode.h"
#include "net/rnode_impl.h"
#include "net/route_table.h"

namespace rk::rn_impl {

static bool covers_byte(const rt* r, const uint8_t* key) {
    return r->rt_keylen <= 8 && rn_cpl(rt_keyp(r), key, r->rt_keylen) == r->rt_keylen;
}

// Recomputes the entry of first byte c: the most specific usable chain of at most 8 bits
// covering c, and the first node of the path of c's longer keys that tests bit 8 or more
// (or that holds their only leaf).
static void cache_compute(rtb* t, u_int c) {
    uint8_t key[1] = {static_cast<uint8_t>(c)};
    rt* best = nullptr;
    rnode* nodeent = nullptr;
    rnode* n = t->rtb_head;
    for (;;) {
        if (n->rn_bit <= 8 && attached(n) && rt_type_is_lookup(n->rn_rt->rt_type) && covers_byte(n->rn_rt, key))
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
                if (rt_type_is_lookup(leaf->rt_type) && covers_byte(leaf, key)) best = leaf;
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

void cache_fix(rtb* t, const uint8_t* key, u_int bits) {
    if (t->rtb_cache == nullptr) return;
    if (bits > 8) bits = 8;
    u_int first = bits == 0 ? 0 : key[0] & (0xff00u >> bits) & 0xff;
    u_int count = 1u << (8 - bits);
    for (u_int c = first; c < first + count; c++) cache_compute(t, c);
}

void cache_repoint_node(rtb* t, const rnode* from, rnode* to) {
    if (t->rtb_cache == nullptr) return;
    for (int c = 0; c < RN_CACHE_SIZE; c++)
        if (t->rtb_cache[c].rce_node == from) t->rtb_cache[c].rce_node = to;
}

}  // namespace rk::rn_impl
