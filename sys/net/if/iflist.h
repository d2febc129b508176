// Interface lists: sorted sets of logical-unit indexes shared by reference count, numbered by
// an index table per tree so a 16-bit number names them; and their next hops (type 19).
// Lists change at splnet because the forwarding path reads them.
#pragma once

#include "kern/types.h"
#include "net/if/ift.h"

namespace rk {

struct mbuf;
struct rnh;

struct iflist {
    iflist* il_left;
    iflist* il_right;
    uint32_t il_word;
    uint32_t il_bit;       // trie bit code; IFLIST_ALONE at the top of a tree
    uint32_t il_refcnt;
    uint16_t il_index;     // in its tree's index table
    uint16_t il_count;
    uint16_t il_entries[];  // ascending, no duplicates
};

constexpr uint32_t IFLIST_ALONE = 0xffffffff;
constexpr int IFLT_NTREES = 3;
constexpr int IFLT_NH_TREE = 1;  // the tree of next hops and routes
constexpr u_int IFLIST_EXCHANGE_MAX = 30;

struct iflt_tree {
    iflist* root;
    ift table;
};
extern iflt_tree iflt[IFLT_NTREES];
extern ift iflt_nh_table;
extern int iflist_qsort_dup;

// The shared list of the u16 values at off (len bytes) of the chain, with a reference for the
// caller. -1 for a bad tree number.
[[nodiscard]] int iflt_find(mbuf* m, u_int len, u_int off, int tree, iflist** out);
[[nodiscard]] int iflist_find(mbuf* m, u_int len, u_int off, iflt_tree* tree, iflist** out);
void iflt_free(iflist* l, int tree);
int iflist_cmp(const void* a, const void* b);

// Op 0: the interface-list next hop at index; op 1: the list's next hop, made on first use.
[[nodiscard]] int iflt_nhrequest(u_int index, int op, iflist* l, rnh** out);
void iflt_nhfree(rnh* nh);
iflist* iflt_nh_list(const rnh* nh);


}  // namespace rk
