// Route-node tree internals shared by the tree files (search, walks, changes, cache) and the
// clone wiring. Link setters are called at splimp whenever readers can see the node.
#pragma once

#include "kern/support/malloc.h"
#include "net/route/rnode.h"

namespace rk::rn_impl {

inline void* side_ptr(const rnode* n, int s) { return s ? n->rn_right : n->rn_left; }
inline bool side_is_rt(const rnode* n, int s) { return n->rn_flags & (s ? RNF_RIGHT_RT : RNF_LEFT_RT); }
inline bool side_is_empty(const rnode* n, int s) {
    return n->rn_flags & (s ? RNF_RIGHT_EMPTY : RNF_LEFT_EMPTY);
}
inline bool side_is_node(const rnode* n, int s) { return !side_is_rt(n, s) && !side_is_empty(n, s); }
inline bool attached(const rnode* n) { return n->rn_flags & RNF_ATTACHED; }

constexpr uint16_t side_mask(int s) {
    return s ? (RNF_RIGHT_RT | RNF_RIGHT_EMPTY) : (RNF_LEFT_RT | RNF_LEFT_EMPTY);
}

// Sets a side; the caller holds splimp when readers can see n.
inline void set_side_node(rnode* n, int s, rnode* c) {
    n->rn_flags &= ~side_mask(s);
    (s ? n->rn_right : n->rn_left) = c;
    c->rn_parent = n;
}
inline void set_side_rt(rnode* n, int s, rt* chain) {
    n->rn_flags = static_cast<uint16_t>((n->rn_flags & ~side_mask(s)) | (s ? RNF_RIGHT_RT : RNF_LEFT_RT));
    (s ? n->rn_right : n->rn_left) = chain;
    for (rt* r = chain; r != nullptr; r = r->rt_next) r->rt_parent = n;
}
inline void set_side_empty(rnode* n, int s) {
    n->rn_flags = static_cast<uint16_t>((n->rn_flags & ~side_mask(s)) | (s ? RNF_RIGHT_EMPTY : RNF_LEFT_EMPTY));
    (s ? n->rn_right : n->rn_left) = n->rn_rt;
}
// Puts what was at (from, s) - a node or a chain - on side s2 of n.
inline void move_side(rnode* n, int s2, rnode* from, int s) {
    if (side_is_rt(from, s)) set_side_rt(n, s2, static_cast<rt*>(side_ptr(from, s)));
    else set_side_node(n, s2, static_cast<rnode*>(side_ptr(from, s)));
}

// Sets the attached chain of a route node, with its empty sides.
inline void set_attached(rnode* n, rt* chain) {
    n->rn_rt = chain;
    n->rn_flags |= RNF_ATTACHED;
    for (rt* r = chain; r != nullptr; r = r->rt_next) r->rt_parent = n;
    if (n->rn_flags & RNF_LEFT_EMPTY) n->rn_left = chain;
    if (n->rn_flags & RNF_RIGHT_EMPTY) n->rn_right = chain;
}

// Which side of its parent n is.
inline int child_side(const rnode* p, const rnode* n) { return (p->rn_right == n && side_is_node(p, 1)) ? 1 : 0; }

// Where a chain hangs: attached at its parent, or a side (0 or 1) of it; POS_NONE when nowhere.
constexpr int POS_ATTACHED = -1;
constexpr int POS_NONE = -2;
inline int chain_pos(const rt* head) {
    const rnode* n = head->rt_parent;
    if (n == nullptr) return POS_NONE;
    if (attached(n) && n->rn_rt == head) return POS_ATTACHED;
    if (side_is_rt(n, 0) && n->rn_left == head) return 0;
    if (side_is_rt(n, 1) && n->rn_right == head) return 1;
    return POS_NONE;
}

// Replaces the chain head at a position (after the chain changed its first route).
inline void set_chain_at(rnode* n, int pos, rt* chain) {
    if (pos == POS_ATTACHED) set_attached(n, chain);
    else set_side_rt(n, pos, chain);
}

// Any route under a node (all share the node's first rn_bit bits).
inline const rt* any_route(const rnode* n) {
    for (;;) {
        if (attached(n)) return n->rn_rt;
        if (side_is_rt(n, 0)) return static_cast<const rt*>(n->rn_left);
        n = static_cast<const rnode*>(n->rn_left);
    }
}

// The first chain at a side, in table order.
inline rt* first_at(const rnode* n, int s) {
    if (side_is_empty(n, s)) return nullptr;
    if (side_is_rt(n, s)) return static_cast<rt*>(side_ptr(n, s));
    const rnode* c = static_cast<const rnode*>(side_ptr(n, s));
    while (!attached(c)) {
        if (side_is_rt(c, 0)) return static_cast<rt*>(c->rn_left);
        c = static_cast<const rnode*>(c->rn_left);
    }
    return c->rn_rt;
}

// The first chain of n's subtree.
inline rt* first_in(const rnode* n) { return attached(n) ? n->rn_rt : first_at(n, 0); }

// The first chain after the subtree of n, climbing.
inline rt* after_subtree(const rnode* n) {
    for (const rnode* p = n->rn_parent; p != nullptr; n = p, p = p->rn_parent)
        if (side_is_node(p, 0) && p->rn_left == n && !side_is_empty(p, 1)) return first_at(p, 1);
    return nullptr;
}

// The chain after the one headed by head, in table order.
inline rt* next_chain(const rt* head) {
    const rnode* n = head->rt_parent;
    int pos = chain_pos(head);
    if (pos == POS_ATTACHED) {
        if (!side_is_empty(n, 0)) return first_at(n, 0);
        if (!side_is_empty(n, 1)) return first_at(n, 1);
        return after_subtree(n);
    }
    if (pos == 0 && !side_is_empty(n, 1)) return first_at(n, 1);
    return after_subtree(n);
}

inline bool has_tunnel_keys(const rt* r, u_int tk1, u_int tk2) {
    const rt_tunnel* tun = rtx_tunnel(r);
    if (tun == nullptr) return tk1 == 0 && tk2 == 0;
    return tun->rtt_key1 == tk1 && tun->rtt_key2 == tk2;
}

// Tree nodes (rn_alloc.cc): a route node has room for the attached route (RNF_ROOM); `bit`
// is the bit index the node will have. `near1` and `near2` (either may be null) are the nodes
// next to the new one on its descent path, nearest first: it is placed in their line or page
// when there is room.
rnode* node_alloc(bool route_node, u_int bit, const rnode* near1 = nullptr, const rnode* near2 = nullptr);
void node_free(rnode* n);
// Packing (rn_pack.cc) lays nodes out in aligned blocks of RN_BLOCK bytes (two cache lines,
// which adjacent-line prefetchers fetch together: measured faster than single lines):
// pack_block starts the next block, in the page of the previous one while it has a free
// block, and pack_alloc places a node in it (null when the block is full).
constexpr u_int RN_BLOCK = 128;
enum : int { PACK_NO_ROOM = 0, PACK_SAME_PAGE = 1, PACK_NEW_PAGE = 2 };
int pack_block();
rnode* pack_alloc(bool route_node);
#ifdef RK_HOST
// Host builds: a test's hook; a node allocation fails while it returns nonzero.
extern int (*rn_node_alloc_fails)();
#endif

// Chain lists (routes with one key, sorted by rt_chain_cmp).

// The route before r in the chain that starts at head; null when r is not in it after head.
inline rt* chain_prev(rt* head, const rt* r) {
    rt* prev = head;
    while (prev->rt_next != nullptr && prev->rt_next != r) prev = prev->rt_next;
    return prev->rt_next == r ? prev : nullptr;
}

// Puts r before the first route of the chain that is not smaller; returns the new first.
// On a visible chain the caller holds splimp: the write that links r comes last.
inline rt* chain_sorted_insert(rt* first, rt* r) {
    if (first == nullptr || rt_chain_cmp(r, first) <= 0) {
        r->rt_next = first;
        return r;
    }
    rt* prev = first;
    while (prev->rt_next != nullptr && rt_chain_cmp(prev->rt_next, r) < 0) prev = prev->rt_next;
    r->rt_next = prev->rt_next;
    prev->rt_next = r;
    return first;
}

// The chain head at a position of n.
inline rt* chain_at(const rnode* n, int pos) {
    return static_cast<rt*>(pos == POS_ATTACHED ? n->rn_rt : side_ptr(n, pos));
}

// Searches (rn_search.cc).

// Descends testing the bits below len. Returns the chain where it ended (null when it
// stopped at a node whose bit index is at least len: *stop is then that node).
rt* descend(rnode* n, const uint8_t* key, u_int len, rnode** stop);
// Where a descent for key may start: the second-byte level's node of its slot, else the
// first-byte cache's node, else the head; each is on the path of every key of len bits in its
// slot. *none: the slot holds no key longer than the level or cache covers (then the head).
rnode* search_start(const rtb* t, const uint8_t* key, u_int len, bool* none);

// The descent hint (rtb_hint): an exact search keeps where it ended; the add of that key
// takes it, once, while no change came between (every change of the tree drops it).
void hint_keep(rtb* t, const uint8_t* key, u_int len, rnode* stop, rt* cand);
bool hint_take(rtb* t, const uint8_t* key, u_int len, rnode** stop, rt** cand);
void hint_drop(rtb* t);

// First-byte cache (rn_cache.cc) and second-byte level (rn_level.cc). Entries change only at
// splimp.

// The entry of the slot of the first `bits` bits (8 or 16) of key: the most specific usable
// chain of at most `bits` bits covering the slot, and the first node of the path of the
// slot's longer keys that tests bit `bits` or more (or that holds their only leaf). With
// `from`, the current first-byte entry of key[0], the search starts where that one ended:
// the path above it tests fewer than 8 bits, and its chains are the byte's.
rn_cache_entry entry_compute(const rtb* t, const uint8_t* key, u_int bits, const rn_cache_entry* from = nullptr);
// Stores v in *e when it differs; at splimp.
void entry_store(rn_cache_entry* e, const rn_cache_entry& v);

// Recomputes the entries of every first byte, and of every level slot, that starts with the
// first `bits` bits of key. Every change passes the bit index from which it changed the
// tree: its nodes, and chains of that length or longer, lie at or below that index of key's
// path (nodes it took away re-pointed in the entries first).
void cache_fix(rtb* t, const uint8_t* key, u_int bits);
// Whether entry e of a slot of slot_bits bits stays as it is across such a change: its node
// tests a bit at or past the slot and above the change, so the change lies below the first
// node of the slot's path and no chain it touched is short enough for the entry.
bool entry_holds(const rn_cache_entry& e, u_int slot_bits, u_int bits);
// Node entries holding `from` (leaving the tree or replaced) hold `to` instead: a node still
// on the same search paths, so that a lookup before the recomputation is still right.
// `byte_cache` false leaves the first-byte cache alone (only a region's top can be there).
void cache_repoint_node(rtb* t, const rnode* from, rnode* to, bool byte_cache = true);

// The level's sizes: the table makes its level at level_table_keys keys; a first byte gets
// its block at level_block_keys keys longer than 16 bits and loses it below level_drop_keys.
// Host tests lower them to run small tables through the level.
extern u_int level_table_keys, level_block_keys, level_drop_keys;
void level_fix(rtb* t, const uint8_t* key, u_int bits);
void level_repoint_node(rtb* t, const rnode* from, rnode* to);
// A key of len bits joined the tree (d = 1) or left it (d = -1): the level's counts, and the
// level and blocks made or freed. At splnet, outside the change's splimp section.
void level_count(rtb* t, const uint8_t* key, u_int len, int d);
void level_free(rtb* t);

// Re-packing (rn_pack.cc): counts an add or a delete in the region of first byte key[0] (keys
// longer than 8 bits) and re-packs the region when enough has changed since it was last
// packed. Not while a walk, which holds a node, runs.
void pack_note(rtb* t, const uint8_t* key, u_int len, bool added);
extern u_int walks_running;

// Table counters.
void count_route(rtb* t, const rt* r, int d);
// Replaces node old by nw in old's parent (or as the head); at splimp.
void replace_child(rtb* t, rnode* old, rnode* nw);

}  // namespace rk::rn_impl
