// Route-node tree: the per-table first-byte cache. Entries change only at splimp, and a
// node entry is re-pointed (never nulled) when its node leaves the tree, so a lookup between
// two changes starts from a node on its search path and ends with the old or the new answer.
#include "kern/spl.h"
#include "net/route/rnode.h"
#include "net/route/rnode_impl.h"
#include "net/route/route_table.h"

namespace rk::rn_impl {

// Whether the first `bits` bits of r's key are those of key.
static bool same_slot(const rt* r, const uint8_t* key, u_int bits) {
    return rn_cpl(rt_keyp(r), key, bits) == bits;
}

static bool covers_slot(const rt* r, const uint8_t* key, u_int bits) {
    return r->rt_keylen <= bits && same_slot(r, key, r->rt_keylen);
}

rn_cache_entry entry_compute(const rtb* t, const uint8_t* key, u_int bits) {
    rn_cache_entry e = {nullptr, nullptr};
    rnode* n = t->rtb_head;
    for (;;) {
        if (n->rn_bit <= bits && attached(n) && rt_type_is_lookup(n->rn_rt->rt_type) && covers_slot(n->rn_rt, key, bits))
            e.rce_rt = n->rn_rt;
        if (n->rn_bit >= bits) {
            if (same_slot(any_route(n), key, bits)) e.rce_node = n;
            return e;
        }
        int s = rn_keybit(key, n->rn_bit);
        if (side_is_empty(n, s)) return e;
        if (side_is_rt(n, s)) {
            rt* leaf = static_cast<rt*>(side_ptr(n, s));
            if (leaf->rt_keylen <= bits) {
                if (rt_type_is_lookup(leaf->rt_type) && covers_slot(leaf, key, bits)) e.rce_rt = leaf;
            } else if (same_slot(leaf, key, bits)) {
                e.rce_node = n;
            }
            return e;
        }
        n = static_cast<rnode*>(side_ptr(n, s));
    }
}

void entry_store(rn_cache_entry* e, const rn_cache_entry& v) {
    if (e->rce_node != v.rce_node || e->rce_rt != v.rce_rt) {
        SplGuard g(splimp);
        e->rce_node = v.rce_node;
        e->rce_rt = v.rce_rt;
    }
}

void cache_fix(rtb* t, const uint8_t* key, u_int bits) {
    level_fix(t, key, bits);
    if (t->rtb_cache == nullptr) return;
    if (bits > 8) bits = 8;
    u_int first = bits == 0 ? 0 : key[0] & (0xff00u >> bits) & 0xff;
    u_int count = 1u << (8 - bits);
    for (u_int c = first; c < first + count; c++) {
        uint8_t k[1] = {static_cast<uint8_t>(c)};
        entry_store(&t->rtb_cache[c], entry_compute(t, k, 8));
    }
}

void cache_repoint_node(rtb* t, const rnode* from, rnode* to, bool byte_cache) {
    level_repoint_node(t, from, to);
    if (t->rtb_cache == nullptr || !byte_cache) return;
    for (int c = 0; c < RN_CACHE_SIZE; c++)
        if (t->rtb_cache[c].rce_node == from) t->rtb_cache[c].rce_node = to;
}

}  // namespace rk::rn_impl
