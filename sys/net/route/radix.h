// Radix tree of prefixes: a path-compressed binary trie of bit-string prefixes for modules.
// Callers embed a radix_node in their records; entries with one key and length form a list
// ordered by instance. Nothing inside locks: callers serialise every operation on one root.
#pragma once

#include "kern/types.h"

namespace rk {

struct radix_inode;

// The caller's entry. The key (or a pointer to it) follows at offset 12.
struct radix_node {
    uint16_t rn_len;          // prefix length in bits
    uint16_t rn_inst;         // instance
    radix_node* rn_next;      // next instance of the same key and length
    radix_inode* rn_parent;   // the node it hangs from; null at the top
};
static_assert(sizeof(radix_node) == 12, "callers lay their keys at offset 12");
constexpr u_int RADIX_KEY_AT = 12;

// Internal node: tests bit rin_bit. A link is a node or, with its side's list flag, the
// head of an entry list; an attach node's empty side repeats its carried list.
struct radix_inode {
    radix_inode* rin_parent;
    void* rin_link[2];
    uint16_t rin_bit;
    uint16_t rin_flags;
};
struct radix_anode {
    radix_inode ran_node;
    radix_node* ran_carried;  // entries of length rin_bit
};
static_assert(sizeof(radix_inode) == 16);
static_assert(sizeof(radix_anode) == 20);
enum : uint16_t {
    RIN_ATTACH = 0x01,
    RIN_LEFT_LIST = 0x02, RIN_LEFT_REPEAT = 0x04,
    RIN_RIGHT_LIST = 0x08, RIN_RIGHT_REPEAT = 0x10,
};

struct radix_root {
    void* rr_top;             // an entry list while rr_nodes is 0, else a node; null: empty
    uint16_t rr_indirect;     // keys lie behind a pointer at offset 12
    uint16_t rr_keyoff;
    uint32_t rr_entries;
    uint32_t rr_nodes;
    uint32_t rr_attach;
    radix_inode* rr_spare;
    radix_anode* rr_spare_attach;
};
static_assert(sizeof(radix_root) == 28);

radix_root* radix_init_root(radix_root* root, int indirect, u_int keyoff);
void radix_delete_root(radix_root* root);
[[nodiscard]] int radix_mem_alloc(radix_root* root, int mflags);
void radix_mem_free(radix_root* root);
radix_node* radix_node_init(radix_node* e, u_int len, u_int inst);
radix_inode* radix_noattach_get(radix_root* root);
radix_anode* radix_attach_get(radix_root* root);

// 1 for the first entry, 0 for any other; ENOMEM or EEXIST leave the tree as it was.
[[nodiscard]] int radix_add(radix_root* root, radix_node* e);
void radix_delete(radix_root* root, radix_node* e);

radix_node* radix_get(radix_root* root, u_int len, const uint8_t* key);
radix_node* radix_get_instance(radix_root* root, u_int len, const uint8_t* key, u_int inst);
radix_node* radix_lookup(radix_root* root, const uint8_t* key);
radix_node* radix_match(radix_root* root, u_int len, const uint8_t* key);
radix_node* radix_match_instance(radix_root* root, u_int len, const uint8_t* key, u_int inst);
radix_node* radix_find_parent(radix_root* root, radix_node* e);
radix_node* radix_find_parent_instance(radix_root* root, radix_node* e, u_int inst);
radix_node* radix_find_next(radix_root* root, radix_node* e);
radix_node* radix_find_next_instance(radix_root* root, radix_node* e);
radix_node* radix_find_prev(radix_root* root, radix_node* e);
radix_node* radix_find_prev_instance(radix_root* root, radix_node* e);
radix_node* radix_getnext(radix_root* root, u_int len, const uint8_t* key);
radix_node* radix_getnext_instance(radix_root* root, u_int len, const uint8_t* key, u_int inst);
radix_node* radix_subtree_first(radix_root* root, radix_node* e);
radix_node* radix_subtree_match(radix_root* root, u_int len, const uint8_t* key);
radix_node* radix_subtree_next(radix_root* root, radix_node* e, u_int len);
radix_node* radix_subtree_prune(radix_root* root, radix_node* e, u_int len);

}  // namespace rk
