// Patricia tree. Every node is a leaf (its key) and, but for one node of the tree, an
// internal position (its bit code and links). A link to a node whose bit code is not above
// the position's own is a leaf link; the node left without a position has bit code 0 and
// links to itself. The root's top link counts as coming from a position of bit code 0.
#include "net/route/patricia.h"

#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

uint16_t length_of(const patricia_root* root, const patricia_node* node) {
    return node->length ? node->length : patricia_length_code(root->key_bytes);
}

bool bit_set(const uint8_t* key, uint16_t length, uint16_t bit) {
    return bit < length && (key[bit >> 8] & ~bit & 0xff) != 0;
}

// The code of the first bit where a and b differ within n bytes, or `none`.
uint16_t first_difference(const uint8_t* a, const uint8_t* b, u_int n, uint16_t none) {
    for (u_int i = 0; i < n; i++) {
        u_int diff = a[i] ^ b[i];
        if (diff == 0) continue;
        u_int mask = 0x80;
        while ((diff & mask) == 0) mask >>= 1;
        return static_cast<uint16_t>(i << 8 | (~mask & 0xff));
    }
    return none;
}

// The code that limits a descent to the first `bits` bits.
uint16_t prefix_code(u_int bits) {
    if (bits == 0) return 0;
    if (bits % 8 == 0) return patricia_length_code(bits / 8);
    return static_cast<uint16_t>((bits / 8) << 8 | (~(0x80u >> (bits % 8)) & 0xff));
}

bool same_prefix(const uint8_t* a, const uint8_t* b, u_int bits) {
    if (memcmp(a, b, bits / 8) != 0) return false;
    if (bits % 8 == 0) return true;
    u_int mask = (0xff00u >> (bits % 8)) & 0xff;
    return ((a[bits / 8] ^ b[bits / 8]) & mask) == 0;
}

patricia_node* descend(const patricia_root* root, const uint8_t* key, uint16_t length) {
    patricia_node* x = root->top;
    for (uint16_t prev = 0; x->bit > prev;) {
        prev = x->bit;
        x = bit_set(key, length, prev) ? x->right : x->left;
    }
    return x;
}

patricia_node* leftmost(patricia_node* x, uint16_t prev) {
    while (x->bit > prev) {
        prev = x->bit;
        x = x->left;
    }
    return x;
}

patricia_node* rightmost(patricia_node* x, uint16_t prev) {
    while (x->bit > prev) {
        prev = x->bit;
        x = x->right;
    }
    return x;
}

// Neighbour of the key in direction `right` (true: successor): the leftmost leaf right of
// the last position where the descent went left, or the mirror image.
patricia_node* neighbour(const patricia_root* root, const uint8_t* key, uint16_t length,
                         bool right) {
    patricia_node* turn = nullptr;
    patricia_node* x = root->top;
    for (uint16_t prev = 0; x->bit > prev;) {
        prev = x->bit;
        bool set = bit_set(key, length, prev);
        if (set != right) turn = x;
        x = set ? x->right : x->left;
    }
    if (turn == nullptr) return nullptr;
    return right ? leftmost(turn->right, turn->bit) : rightmost(turn->left, turn->bit);
}

void clear(patricia_node* node) {
    node->bit = 0;
    node->left = node->right = nullptr;
}

}  // namespace

const uint8_t* patricia_node_key(const patricia_root* root, const patricia_node* node) {
    const auto* base = reinterpret_cast<const uint8_t*>(node + 1);
    if (root->key_is_ptr) {
        const uint8_t* p;
        memcpy(&p, base, sizeof p);
        return p + root->key_offset;
    }
    return base + root->key_offset;
}

u_int patricia_node_key_bytes(const patricia_root* root, const patricia_node* node) {
    return patricia_code_bytes(length_of(root, node));
}

patricia_root* patricia_root_init(patricia_root* root, bool key_is_ptr, u_int key_bytes,
                                  u_int key_offset) {
    if (root == nullptr) {
        root = static_cast<patricia_root*>(malloc(sizeof(patricia_root), M_TEMP, M_NOWAIT));
        if (root == nullptr) return nullptr;
    }
    root->top = nullptr;
    root->key_bytes = static_cast<uint16_t>(key_bytes);
    root->key_offset = static_cast<uint8_t>(key_offset);
    root->key_is_ptr = key_is_ptr;
    return root;
}

void patricia_root_delete(patricia_root* root) { free(root, M_TEMP); }

void patricia_node_init_length(patricia_node* node, u_int key_bytes) {
    node->length = patricia_length_code(key_bytes);
    clear(node);
}

bool patricia_node_in_tree(const patricia_node* node) {
    return node->bit != 0 || node->left != nullptr || node->right != nullptr;
}

bool patricia_add(patricia_root* root, patricia_node* node) {
    if (node->length == 0) node->length = patricia_length_code(root->key_bytes);
    uint16_t length = node->length;
    if (length == 0) return false;
    const uint8_t* key = patricia_node_key(root, node);
    if (root->top == nullptr) {
        node->bit = 0;
        node->left = node->right = node;
        root->top = node;
        return true;
    }
    patricia_node* c = descend(root, key, length);
    uint16_t shorter = min(length, length_of(root, c));
    uint16_t crit = first_difference(key, patricia_node_key(root, c),
                                     patricia_code_bytes(shorter), shorter);
    if (crit >= shorter) return false;  // equal, or one a prefix of the other

    patricia_node** link = &root->top;
    for (uint16_t prev = 0; (*link)->bit > prev && (*link)->bit < crit;) {
        prev = (*link)->bit;
        link = bit_set(key, length, prev) ? &(*link)->right : &(*link)->left;
    }
    node->bit = crit;
    if (bit_set(key, length, crit)) {
        node->right = node;
        node->left = *link;
    } else {
        node->left = node;
        node->right = *link;
    }
    *link = node;
    return true;
}

bool patricia_delete(patricia_root* root, patricia_node* node) {
    if (root->top == nullptr || !patricia_node_in_tree(node)) return false;
    const uint8_t* key = patricia_node_key(root, node);
    uint16_t length = length_of(root, node);

    patricia_node** link = &root->top;       // the link reaching x
    patricia_node** parent_link = nullptr;   // the link reaching the parent position
    patricia_node** position_link = nullptr; // the link reaching node as a position
    patricia_node* parent = nullptr;         // the position whose link reaches the leaf
    for (uint16_t prev = 0; (*link)->bit > prev;) {
        patricia_node* x = *link;
        if (x == node) position_link = link;
        parent_link = link;
        parent = x;
        prev = x->bit;
        link = bit_set(key, length, prev) ? &x->right : &x->left;
    }
    if (*link != node) return false;

    if (parent == nullptr) {
        root->top = nullptr;  // the only node
    } else {
        // The parent position goes; its other child takes its place.
        *parent_link = link == &parent->right ? parent->left : parent->right;
        if (parent != node) {
            if (position_link) {
                // The parent node lost its position: it takes over the one node held.
                parent->bit = node->bit;
                parent->left = node->left;
                parent->right = node->right;
                *position_link = parent;
            } else {
                parent->bit = 0;  // node held none: now the parent holds none
                parent->left = parent->right = parent;
            }
        }
    }
    clear(node);
    return true;
}

patricia_node* patricia_get(patricia_root* root, u_int key_bytes, const void* key) {
    if (root->top == nullptr) return nullptr;
    uint16_t length = patricia_length_code(key_bytes ? key_bytes : root->key_bytes);
    if (length == 0) return nullptr;
    patricia_node* c = descend(root, static_cast<const uint8_t*>(key), length);
    if (length_of(root, c) != length) return nullptr;
    return memcmp(patricia_node_key(root, c), key, patricia_code_bytes(length)) == 0 ? c
                                                                                    : nullptr;
}

patricia_node* patricia_getnext(patricia_root* root, u_int key_bytes, const void* key_,
                                bool or_equal) {
    if (root->top == nullptr) return nullptr;
    const auto* key = static_cast<const uint8_t*>(key_);
    uint16_t length = patricia_length_code(key_bytes ? key_bytes : root->key_bytes);
    if (length == 0) return patricia_find_next(root, nullptr);
    patricia_node* c = descend(root, key, length);
    uint16_t clength = length_of(root, c);
    uint16_t shorter = min(length, clength);
    uint16_t g = first_difference(key, patricia_node_key(root, c), patricia_code_bytes(shorter),
                                  shorter);
    if (g < shorter) {
        // Every key below the position where the descent crosses g shares the candidate's
        // bits before g: all follow the key when it has 0 at g, all precede it otherwise.
        patricia_node* turn = nullptr;
        patricia_node* x = root->top;
        uint16_t prev = 0;
        while (x->bit > prev && x->bit < g) {
            prev = x->bit;
            if (bit_set(key, length, prev)) {
                x = x->right;
            } else {
                turn = x;
                x = x->left;
            }
        }
        if (!bit_set(key, length, g)) return leftmost(x, prev);
        return turn ? leftmost(turn->right, turn->bit) : nullptr;
    }
    if (length < clength || (length == clength && or_equal)) return c;
    return patricia_find_next(root, c);
}

patricia_node* patricia_find_next(patricia_root* root, patricia_node* node) {
    if (root->top == nullptr) return nullptr;
    if (node == nullptr) return leftmost(root->top, 0);
    return neighbour(root, patricia_node_key(root, node), length_of(root, node), true);
}

patricia_node* patricia_find_prev(patricia_root* root, patricia_node* node) {
    if (root->top == nullptr) return nullptr;
    if (node == nullptr) return rightmost(root->top, 0);
    return neighbour(root, patricia_node_key(root, node), length_of(root, node), false);
}

patricia_node* patricia_subtree_match(patricia_root* root, u_int prefix_bits, const void* key) {
    if (root->top == nullptr) return nullptr;
    uint16_t code = prefix_code(prefix_bits);
    patricia_node* c = descend(root, static_cast<const uint8_t*>(key), code);
    if (length_of(root, c) < code) return nullptr;
    return same_prefix(patricia_node_key(root, c), static_cast<const uint8_t*>(key), prefix_bits)
               ? c
               : nullptr;
}

patricia_node* patricia_subtree_next(patricia_root* root, patricia_node* node,
                                     u_int prefix_bits) {
    patricia_node* next = patricia_find_next(root, node);
    if (next == nullptr || length_of(root, next) < prefix_code(prefix_bits)) return nullptr;
    return same_prefix(patricia_node_key(root, next), patricia_node_key(root, node), prefix_bits)
               ? next
               : nullptr;
}

patricia_node* patricia_name_match(patricia_root* root, u_int name_bytes, const char* name_) {
    if (root->top == nullptr) return nullptr;
    const auto* name = reinterpret_cast<const uint8_t*>(name_);
    if (name_bytes && name[name_bytes - 1] == '\0') name_bytes--;
    for (u_int bound = name_bytes;; bound--) {
        uint16_t length = patricia_length_code(bound);
        bool turned_right = false;
        patricia_node* x = root->top;
        for (uint16_t prev = 0; x->bit > prev;) {
            prev = x->bit;
            if (bit_set(name, length, prev)) {
                turned_right = true;
                x = x->right;
            } else {
                x = x->left;
            }
        }
        const uint8_t* key = patricia_node_key(root, x);
        u_int n = patricia_node_key_bytes(root, x);
        if (key[n - 1] == '\0') n--;
        if (n <= name_bytes && memcmp(key, name, n) == 0) return x;
        if (!turned_right || bound < 1) return nullptr;
    }
}

}  // namespace rk
