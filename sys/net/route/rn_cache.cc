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

rn_cache_entry entry_compute(const rtb* t, const uint8_t* key, u_int bits, const rn_cache_entry* from) {
    rn_cache_entry e = {nullptr, nullptr};
    rnode* n = t->rtb_head;
    if (from != nullptr) {
        // No key of the first byte is longer than 8 bits: none of the slot is either.
        e.rce_rt = from->rce_rt;
        if (from->rce_node == nullptr) return e;
        n = from->rce_node;
    }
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

bool entry_holds(const rn_cache_entry& e, u_int slot_bits, u_int bits) {
    return e.rce_node != nullptr && e.rce_node->rn_bit >= slot_bits && e.rce_node->rn_bit < bits;
}

void cache_fix(rtb* t, const uint8_t* key, u_int bits) {
    // The first bytes' entries first: the level's slots are computed from them.
    if (t->rtb_cache != nullptr && !entry_holds(t->rtb_cache[key[0]], 8, bits)) {
        u_int b = bits > 8 ? 8 : bits;
        u_int first = b == 0 ? 0 : key[0] & (0xff00u >> b) & 0xff;
        u_int count = 1u << (8 - b);
        for (u_int c = first; c < first + count; c++) {
            uint8_t k[1] = {static_cast<uint8_t>(c)};
            entry_store(&t->rtb_cache[c], entry_compute(t, k, 8));
        }
    }
    level_fix(t, key, bits);
}

void cache_repoint_node(rtb* t, const rnode* from, rnode* to, bool byte_cache) {
    level_repoint_node(t, from, to);
    if (t->rtb_cache == nullptr || !byte_cache) return;
    for (int c = 0; c < RN_CACHE_SIZE; c++)
        if (t->rtb_cache[c].rce_node == from) t->rtb_cache[c].rce_node = to;
}

}  // namespace rk::rn_impl
