// Patricia (crit-bit) tree over byte-string keys. The node head is embedded at the start of
// the keyed record, so inserting and deleting never allocate. No key in a tree may equal or
// be a prefix of another; keys order as bit strings, a prefix before its extensions.
#pragma once

#include "kern/support/container_of.h"
#include "kern/types.h"

namespace rk {

// A bit of a key is named by a code: byte index << 8 | (~mask & 0xff), so the codes of one
// key increase with the bit position. A key of n bytes (1-256) has the length code
// (n - 1) << 8 | 0xff, above every bit code of its bytes.
constexpr uint16_t patricia_length_code(u_int nbytes) {
    return nbytes == 0 ? 0 : static_cast<uint16_t>((nbytes - 1) << 8 | 0xff);
}
constexpr u_int patricia_code_bytes(uint16_t length_code) { return (length_code >> 8) + 1u; }

struct patricia_node {
    uint16_t length;  // length code of the key; 0: the root's default length
    uint16_t bit;     // bit code of the internal position this node holds (0: none)
    patricia_node* left;
    patricia_node* right;
    // The key follows at the root's key offset: its bytes, or with a by-pointer root a
    // pointer to them (the key then lies at that pointer plus the key offset).
};
static_assert(sizeof(patricia_node) == 12);

// The record of type T that embeds node n as its member `field`, or null for null.
#define PATRICIA_RECORD(n, T, field) (::rk::container_of<T, ::rk::patricia_node>((n), &T::field))

struct patricia_root {
    patricia_node* top;
    uint16_t key_bytes;  // length of keys whose node has length code 0
    uint8_t key_offset;
    uint8_t key_is_ptr;
};

// With root null a root is allocated (null when there is no memory).
patricia_root* patricia_root_init(patricia_root* root, bool key_is_ptr, u_int key_bytes,
                                  u_int key_offset);
void patricia_root_delete(patricia_root* root);  // frees a root patricia_root_init allocated

void patricia_node_init_length(patricia_node* node, u_int key_bytes);
bool patricia_node_in_tree(const patricia_node* node);

// False when an equal key, a prefix of the key or a key it is a prefix of is present.
bool patricia_add(patricia_root* root, patricia_node* node);
bool patricia_delete(patricia_root* root, patricia_node* node);  // false: not in the tree

// Lookups take a key length in bytes; 0 means the root's default length.
patricia_node* patricia_get(patricia_root* root, u_int key_bytes, const void* key);
patricia_node* patricia_getnext(patricia_root* root, u_int key_bytes, const void* key,
                                bool or_equal);

// In-order neighbours; node null gives the first (next) or the last (prev) node.
patricia_node* patricia_find_next(patricia_root* root, patricia_node* node);
patricia_node* patricia_find_prev(patricia_root* root, patricia_node* node);

// The first node whose key starts with the first prefix_bits bits of key, and the node
// after node that shares node's first prefix_bits bits.
patricia_node* patricia_subtree_match(patricia_root* root, u_int prefix_bits, const void* key);
patricia_node* patricia_subtree_next(patricia_root* root, patricia_node* node,
                                     u_int prefix_bits);

// The longest key that is a prefix of name. A NUL ending a stored key or the name is not
// compared, so registered names ("fxp\0") match unit names ("fxp0").
patricia_node* patricia_name_match(patricia_root* root, u_int name_bytes, const char* name);

// The key bytes of a node in this root's tree, and their number.
const uint8_t* patricia_node_key(const patricia_root* root, const patricia_node* node);
u_int patricia_node_key_bytes(const patricia_root* root, const patricia_node* node);

}  // namespace rk
