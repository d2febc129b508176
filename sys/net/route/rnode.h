// Route-node tree: a binary trie over key bits with route chains, the per-table first-byte
// cache and second-byte level, and the packet lookup that runs for every received packet.
#pragma once

#include "kern/types.h"
#include "net/route/route.h"

namespace rk {

struct iff;

// Flags of a tree node.
enum : uint16_t {
    RNF_ATTACHED = 0x1,     // a chain hangs here; its key length is the bit index
    RNF_LEFT_RT = 0x2,      // left is a route chain
    RNF_LEFT_EMPTY = 0x4,   // left is empty (and holds the attached chain)
    RNF_RIGHT_RT = 0x8,
    RNF_RIGHT_EMPTY = 0x10,
    RNF_ROOM = 0x20,        // allocated with the attached-route field
};

struct rnode {
    rnode* rn_parent;   // null at the head
    void* rn_left;      // node or route chain
    void* rn_right;
    uint16_t rn_bit;
    uint16_t rn_flags;
    rt* rn_rt;          // route nodes only: the attached chain
};
// Branch nodes are allocated without the attached-route field.
constexpr size_t RNODE_BRANCH_SIZE = offsetof(rnode, rn_rt);

// First-byte cache: per first key byte a node to start long searches from and the most
// specific odd-type chain of at most 8 bits covering the byte.
struct rn_cache_entry {
    rnode* rce_node;
    rt* rce_rt;
};
constexpr int RN_CACHE_SIZE = 256;

// Second-byte level: a packet lookup's first step in a large table. Per first key byte whose
// region holds many keys longer than 16 bits, a block of 256 entries, one per second byte, of
// the same form as the first-byte cache's (a node to start from, the most specific usable
// chain of at most 16 bits); other first bytes go through the cache or the head. Made once
// the table has a few hundred keys; blocks are made and freed as their regions grow and
// shrink (rn_level.cc).
constexpr u_int RN_LEVEL_BITS = 16;
struct rn_level {
    rn_cache_entry* rl_block[RN_CACHE_SIZE];
    uint32_t rl_keys[RN_CACHE_SIZE];  // keys longer than 16 bits of each first byte
};

// Where the last exact search of a table ended, for the add of the same key that a request
// makes right after finding no route there (rn_add then skips its own descent). Any change
// of the tree drops it.
constexpr u_int RN_HINT_KEYBYTES = 8;
struct rn_hint {
    rnode* rh_stop;   // null: no hint
    rt* rh_cand;
    uint16_t rh_len;
    uint8_t rh_key[RN_HINT_KEYBYTES];
};

// Re-packing state of a table's first-byte regions (256, allocated with the first change).
struct rn_pack_region {
    uint32_t rp_nodes;    // nodes at the last packing
    uint32_t rp_changes;  // adds and deletes since, weighted
};

// Match modes of rn_match and walk modes of rn_walk.
enum : int {
    RNM_HEAD = 0, RNM_ODD = 1, RNM_PARENT = 2, RNM_IF = 3, RNM_ALLHEAD = 4, RNM_IFNH = 5,
};
enum : int {
    RNW_HEADS = 0, RNW_ODD = 1, RNW_PARENT = 2, RNW_IF = 3, RNW_ALL = 4, RNW_IFNH = 5,
    RNW_CLONES = 6,
};

using rn_walk_fn = int (*)(void* arg, rt* r);

// The table's operations vector, slots in this order.
struct rn_table_ops {
    rt* (*rn_find)(rtb*, u_int len, const void* key, u_int typespec, u_int ifl, u_int tk1,
                   u_int tk2);
    rt* (*rn_findnext)(rtb*, u_int len, const void* key, u_int type, u_int ifl, u_int tk1,
                       u_int tk2);
    rt* (*rn_getnext)(rtb*, rt* r, int samekey);
    void (*rn_walk)(rtb*, rt* start, int mode, u_int ifl, rn_walk_fn fn, void* arg);
    rt* (*rn_match)(rtb*, int mode, u_int len, const void* key, u_int ifl);
    int (*rn_add)(rtb*, rt* r);
    rt* (*rn_delete)(rtb*, rt* r);
    void (*rn_change)(rtb*, rt* old, rt* nw);
    void (*rn_retype)(rtb*, rt* r, int type);
    void (*rn_free)(rtb*, rn_walk_fn fn, void* arg);
    rt* (*rn_lookup)(rtb*, const uint8_t* key);
};
extern const rn_table_ops rn_ops;

rt* rn_find(rtb* t, u_int len, const void* key, u_int typespec, u_int ifl, u_int tk1, u_int tk2);
rt* rn_findnext(rtb* t, u_int len, const void* key, u_int type, u_int ifl, u_int tk1, u_int tk2);
rt* rn_getnext(rtb* t, rt* r, int samekey);
void rn_walk(rtb* t, rt* start, int mode, u_int ifl, rn_walk_fn fn, void* arg);
rt* rn_match(rtb* t, int mode, u_int len, const void* key, u_int ifl);
[[nodiscard]] int rn_add(rtb* t, rt* r);
rt* rn_delete(rtb* t, rt* r);
void rn_change(rtb* t, rt* old, rt* nw);
void rn_retype(rtb* t, rt* r, int type);
void rn_free(rtb* t, rn_walk_fn fn, void* arg);
rt* rn_lookup(rtb* t, const uint8_t* key);

[[nodiscard]] int rn_init(rtb* t, u_int options, rt* dflt);
rt* rt_first(const rt* r);
extern uint32_t rn_alloc_failed;

// Chain order: type, interface, then tunnel data (none first), key part 1, key part 2.
int rt_chain_cmp(const rt* a, const rt* b);

// Key bits: bit 0 is the most significant bit of the first byte.
inline int rn_keybit(const uint8_t* k, u_int bit) { return (k[bit >> 3] >> (7 - (bit & 7))) & 1; }
// Leading equal bits of a and b, at most maxbits.
u_int rn_cpl(const uint8_t* a, const uint8_t* b, u_int maxbits);
extern const uint8_t prf_highbit[256];
extern const uint32_t prf_tmask[33];
extern const uint32_t prf_tbit[32];

// Packet lookup key built by the protocol input (offsets in bytes).
struct rt_lookup_key {
    uint8_t rlk_zero;
    uint8_t rlk_class;
    uint16_t rlk_iplen;       // network order
    uint16_t rlk_zero2;
    uint16_t rlk_ifl;         // big-endian; 0xffff without an input family
    uint32_t rlk_dst;
    uint32_t rlk_src;
    uint8_t rlk_proto;
    uint8_t rlk_ports[4];
    uint8_t rlk_tos;
    uint8_t rlk_frag[2];
    uint8_t rlk_tcpflags;
    uint8_t rlk_pad[3];
};
static_assert(offsetof(rt_lookup_key, rlk_dst) == 8 && offsetof(rt_lookup_key, rlk_tcpflags) == 24);
constexpr int RLK_TABLE_BASE = 8;   // a table's keys start at 8 + its key offset
// Table next hops a lookup follows at most (so it searches at most one table more); a
// longer chain is taken for a loop and yields no next hop.
constexpr int RT_LOOKUP_MAX_TABLES = 8;

rnh* rt_lookup(const iff* in, const rt_lookup_key* key, rt** route);
rnh* rt_get_final_nexthop(const rt* r, int through_indirect);
rnh* rt_get_minmtu_nexthop(const rt* r, rnh* nh);

// Clone wiring (clone routes and their parents).
// Wires a clone just linked by rn_add; false when its change callback deleted it meanwhile
// (the add then fails and its caller frees the route).
[[nodiscard]] bool rn_clone_wire(rtb* t, rt* clone);
// Whether r is a clone being wired: its add has not been reported.
bool rn_clone_being_wired(const rt* r);
// Whether r is a clone being wired, whose free then waits for the end of its add (rt_free).
bool rn_clone_wire_defers_free(const rt* r);
void rn_clone_unwire(rt* clone);
// Re-points the clones whose parent changed within the subtree of key/len.
void rn_clone_fix(rtb* t, const uint8_t* key, u_int len, u_int kinds);
enum : u_int { RN_FIX_CLONE = 1, RN_FIX_IFCLONE = 2 };

}  // namespace rk
