// Route-node tree: the second-byte level. A packet lookup in a large table would otherwise
// pass the top 16 levels of the tree, most of them cache misses; a block of 256 entries per
// busy first byte takes it straight to the node where its second byte's keys part, or gives
// the answer when no longer key shares those 16 bits. Entries follow the tree exactly: every
// change recomputes the slots whose paths it touched, in the change's splimp section, and a
// node leaving the tree is replaced in the entries that hold it. A block is complete before
// it is published and unpublished before it is freed, both at splimp, so packet lookups see
// a block or none and never a half one. Blocks are charged to M_RCACHE, as the cache is.
#include "kern/support/malloc.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "net/route/rnode.h"
#include "net/route/rnode_impl.h"
#include "net/route/route_table.h"

namespace rk::rn_impl {

// A block costs 2 KB: made once its first byte holds 64 long keys (at most 32 bytes a key),
// kept down to 16 so that a region near the mark does not make and free it by turns.
u_int level_table_keys = 256;
u_int level_block_keys = 64;
u_int level_drop_keys = 16;

// The first-byte cache is up to date whenever this runs (cache_fix fixes it first).
static void block_compute(const rtb* t, u_int c, u_int first, u_int count, rn_cache_entry* block) {
    const rn_cache_entry* byte = t->rtb_cache != nullptr ? &t->rtb_cache[c] : nullptr;
    for (u_int s = first; s < first + count; s++) {
        uint8_t k[2] = {static_cast<uint8_t>(c), static_cast<uint8_t>(s)};
        entry_store(&block[s], entry_compute(t, k, RN_LEVEL_BITS, byte));
    }
}

static void block_make(rtb* t, u_int c) {
    auto* block = static_cast<rn_cache_entry*>(
        malloc(sizeof(rn_cache_entry) * RN_CACHE_SIZE, M_RCACHE, M_NOWAIT | M_ZERO));
    if (block == nullptr) return;  // tried again at the region's next add
    block_compute(t, c, 0, RN_CACHE_SIZE, block);
    SplGuard g(splimp);
    t->rtb_level->rl_block[c] = block;
}

static void block_drop(rtb* t, u_int c) {
    rn_cache_entry* block = t->rtb_level->rl_block[c];
    {
        SplGuard g(splimp);
        t->rtb_level->rl_block[c] = nullptr;
    }
    free(block, M_RCACHE);
}

void level_fix(rtb* t, const uint8_t* key, u_int bits) {
    rn_level* lv = t->rtb_level;
    if (lv == nullptr) return;
    if (bits > RN_LEVEL_BITS) {
        rn_cache_entry* block = lv->rl_block[key[0]];
        if (block == nullptr || entry_holds(block[key[1]], RN_LEVEL_BITS, bits)) return;
        bits = RN_LEVEL_BITS;
    }
    if (bits >= 8) {
        if (rn_cache_entry* block = lv->rl_block[key[0]]) {
            u_int low = bits - 8;  // bits of the second byte fixed by the change
            u_int first = low == 0 ? 0 : key[1] & (0xff00u >> low) & 0xff;
            block_compute(t, key[0], first, 1u << (8 - low), block);
        }
        return;
    }
    u_int first = bits == 0 ? 0 : key[0] & (0xff00u >> bits) & 0xff;
    for (u_int c = first; c < first + (1u << (8 - bits)); c++)
        if (rn_cache_entry* block = lv->rl_block[c]) block_compute(t, c, 0, RN_CACHE_SIZE, block);
}

static void slot_repoint(rn_level* lv, const uint8_t* key, const rnode* from, rnode* to) {
    rn_cache_entry* block = lv->rl_block[key[0]];
    if (block != nullptr && block[key[1]].rce_node == from) block[key[1]].rce_node = to;
}

// A node entry is a node testing bit 16 or more, held by the slot of its routes, or the
// holder of a slot's only leaf, held by that leaf's slot: nowhere else need be looked at.
void level_repoint_node(rtb* t, const rnode* from, rnode* to) {
    rn_level* lv = t->rtb_level;
    if (lv == nullptr) return;
    if (from->rn_bit >= RN_LEVEL_BITS) {
        // Below another such node it is no slot's first: nothing holds it.
        if (from->rn_parent != nullptr && from->rn_parent->rn_bit >= RN_LEVEL_BITS) return;
        slot_repoint(lv, rt_keyp(any_route(from)), from, to);
        return;
    }
    for (int s = 0; s < 2; s++) {
        if (!side_is_rt(from, s)) continue;
        const rt* leaf = static_cast<const rt*>(side_ptr(from, s));
        if (leaf->rt_keylen > RN_LEVEL_BITS) slot_repoint(lv, rt_keyp(leaf), from, to);
    }
}

// Counts the long keys of each first byte from the tree (the level starts mid-life).
static void level_recount(rtb* t, rn_level* lv) {
    for (rt* r = rn_getnext(t, nullptr, 1); r != nullptr; r = rn_getnext(t, r, 1))
        if (r->rt_keylen > RN_LEVEL_BITS) lv->rl_keys[rt_keyp(r)[0]]++;
}

static void level_make(rtb* t) {
    auto* lv = static_cast<rn_level*>(malloc(sizeof(rn_level), M_RCACHE, M_NOWAIT | M_ZERO));
    if (lv == nullptr) return;  // tried again at the next add
    level_recount(t, lv);
    t->rtb_level = lv;  // no block yet: lookups do not look at it
    for (u_int c = 0; c < RN_CACHE_SIZE; c++)
        if (lv->rl_keys[c] >= level_block_keys) block_make(t, c);
}

void level_count(rtb* t, const uint8_t* key, u_int len, int d) {
    if (len <= RN_LEVEL_BITS) return;
    rn_level* lv = t->rtb_level;
    if (lv == nullptr) {
        if (d > 0 && t->rtb_keys >= static_cast<int32_t>(level_table_keys)) level_make(t);
        return;
    }
    uint32_t& keys = lv->rl_keys[key[0]];
    keys += d;
    if (d > 0 && keys >= level_block_keys && lv->rl_block[key[0]] == nullptr) block_make(t, key[0]);
    if (d < 0 && keys < level_drop_keys && lv->rl_block[key[0]] != nullptr) block_drop(t, key[0]);
}

void level_free(rtb* t) {
    rn_level* lv = t->rtb_level;
    if (lv == nullptr) return;
    {
        SplGuard g(splimp);
        t->rtb_level = nullptr;
    }
    for (rn_cache_entry* block : lv->rl_block)
        if (block != nullptr) free(block, M_RCACHE);
    free(lv, M_RCACHE);
}

}  // namespace rk::rn_impl
