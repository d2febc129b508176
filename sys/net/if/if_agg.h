// Aggregated-Ethernet bundles by name and the member links each holds: the interface the
// bundle driver uses to record its members. Process level only.
#pragma once

#include "kern/types.h"
#include "net/route/patricia.h"

namespace rk {

constexpr u_int AGG_NAMELEN = 16;  // with its NUL
constexpr u_int AGG_MAX_LINKS = 8;
enum : int { AGG_OP_ADD = 1, AGG_OP_DELETE = 3 };

struct agg_link {
    uint32_t al_id;       // 0: free slot
    uint32_t al_bundled;  // membership flag
    uint32_t al_word;
};

struct agg_bnode {
    patricia_node ab_node;
    char ab_name[AGG_NAMELEN];  // the key: the name with its NUL
    agg_link ab_link[AGG_MAX_LINKS];
};

extern patricia_root agg_ptree_root;
extern bool agg_ptree_initialized;

void agg_ptree_init_root();
// The bundle of this name, or null (also for a null name or one too long to be a bundle).
agg_bnode* agg_get_bnode_from_name(const char* name);
agg_bnode* agg_ptree_create_bnode(const char* name);
// AGG_OP_ADD creates the bundle, AGG_OP_DELETE frees it; 1 on success, else 0.
int agg_ptree_bundle(const char* name, int op);
// AGG_OP_ADD puts the link in the bundle (created when absent), AGG_OP_DELETE takes it out;
// 1 on success, 0 for no such bundle, no free slot or link id 0.
int agg_ptree_handle_link(const char* name, uint32_t link, int op);
int agg_ptree_link(agg_bnode* b, uint32_t link, int op);
int agg_ptree_mark_link_bundled(const char* name, uint32_t link, uint32_t value);
// Calls fn for every bundle in name order.
void agg_tree_walk(void (*fn)(agg_bnode*, void*), void* arg);

}  // namespace rk
