// Aggregated-Ethernet bundles by name. Every name is keyed with its NUL, so that no bundle's
// key is a prefix of another's and any two distinct names can both be present.
#include "net/if/if_agg.h"

#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

static_assert(offsetof(agg_bnode, ab_name) == sizeof(patricia_node), "the key follows the node head");

patricia_root agg_ptree_root;
bool agg_ptree_initialized;

namespace {

constexpr u_int AGG_KEY_DEFAULT = 13;

// Key bytes of a name (with its NUL), or 0 for a name that does not fit a bundle.
u_int key_bytes(const char* name) {
    if (name == nullptr) return 0;
    u_int n = 0;
    while (n < AGG_NAMELEN && name[n] != '\0') n++;
    return n < AGG_NAMELEN ? n + 1 : 0;
}

agg_link* slot_of(agg_bnode* b, uint32_t link) {
    for (agg_link& l : b->ab_link)
        if (l.al_id == link) return &l;
    return nullptr;
}

}  // namespace

void agg_ptree_init_root() {
    if (agg_ptree_initialized) return;
    patricia_root_init(&agg_ptree_root, false, AGG_KEY_DEFAULT, 0);  // the name follows the node head
    agg_ptree_initialized = true;
}

agg_bnode* agg_get_bnode_from_name(const char* name) {
    u_int len = key_bytes(name);
    if (!agg_ptree_initialized || len == 0) return nullptr;
    patricia_node* n = patricia_get(&agg_ptree_root, len, name);
    return n != nullptr ? PATRICIA_RECORD(n, agg_bnode, ab_node) : nullptr;
}

agg_bnode* agg_ptree_create_bnode(const char* name) {
    u_int len = key_bytes(name);
    if (len == 0) return nullptr;
    agg_ptree_init_root();
    auto* b = static_cast<agg_bnode*>(malloc(sizeof(agg_bnode), M_IFFAMILY, M_NOWAIT | M_ZERO));
    if (b == nullptr) return nullptr;
    memcpy(b->ab_name, name, len);
    patricia_node_init_length(&b->ab_node, len);
    if (!patricia_add(&agg_ptree_root, &b->ab_node)) panic("Insert agg_new_bnode failed");
    return b;
}

int agg_ptree_bundle(const char* name, int op) {
    if (op == AGG_OP_ADD) return agg_get_bnode_from_name(name) == nullptr && agg_ptree_create_bnode(name) != nullptr;
    if (op != AGG_OP_DELETE) panic("agg_ptree_bundle");
    agg_bnode* b = agg_get_bnode_from_name(name);
    if (b == nullptr) return 0;
    if (!patricia_delete(&agg_ptree_root, &b->ab_node)) panic("agg_ptree_bundle");
    free(b, M_IFFAMILY);
    return 1;
}

int agg_ptree_link(agg_bnode* b, uint32_t link, int op) {
    if (op != AGG_OP_ADD && op != AGG_OP_DELETE) panic("agg_ptree_link");
    agg_link* l = slot_of(b, link);
    if (op == AGG_OP_DELETE) {
        if (l != nullptr) *l = agg_link{};
        return 1;
    }
    if (l != nullptr) return 1;
    if ((l = slot_of(b, 0)) == nullptr) return 0;
    *l = agg_link{link, 0, 0};
    return 1;
}

int agg_ptree_handle_link(const char* name, uint32_t link, int op) {
    if (op != AGG_OP_ADD && op != AGG_OP_DELETE) panic("agg_ptree_handle_link");
    if (link == 0) return 0;  // 0 marks a free slot
    agg_bnode* b = agg_get_bnode_from_name(name);
    if (b == nullptr && op == AGG_OP_ADD) b = agg_ptree_create_bnode(name);
    return b != nullptr ? agg_ptree_link(b, link, op) : 0;
}

int agg_ptree_mark_link_bundled(const char* name, uint32_t link, uint32_t value) {
    agg_bnode* b = agg_get_bnode_from_name(name);
    agg_link* l = b != nullptr && link != 0 ? slot_of(b, link) : nullptr;
    if (l == nullptr) return 0;
    l->al_bundled = value;
    return 1;
}

void agg_tree_walk(void (*fn)(agg_bnode*, void*), void* arg) {
    if (!agg_ptree_initialized) return;
    for (patricia_node* n = patricia_find_next(&agg_ptree_root, nullptr); n != nullptr;) {
        patricia_node* next = patricia_find_next(&agg_ptree_root, n);  // fn may free the bundle
        fn(PATRICIA_RECORD(n, agg_bnode, ab_node), arg);
        n = next;
    }
}

}  // namespace rk
