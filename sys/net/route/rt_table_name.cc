// Route-table names: a name tree per family and one shared name index that gives every name
// the same table id in all families.
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/net_request.h"
#include "net/route/route_table.h"

namespace rk {

patricia_root* rt_table_name_roots[RT_MAX_AF];
ift rt_table_nameidx_list;
patricia_root* rt_table_nameidx_tree;

static u_int name_bytes(const char* name) {
    u_int n = 0;
    while (n < RTB_NAME_LENGTH && name[n] != '\0') n++;
    return n < RTB_NAME_LENGTH ? n + 1 : RTB_NAME_LENGTH;
}

static rtb* node_rtb(patricia_node* n) { return PATRICIA_RECORD(n, rtb, rtb_name_node); }
static rt_table_nameidx* node_idx(patricia_node* n) { return PATRICIA_RECORD(n, rt_table_nameidx, rni_node); }

static rt_table_nameidx* nameidx_new(const char* name) {
    auto* rec = static_cast<rt_table_nameidx*>(malloc(sizeof(rt_table_nameidx), M_RTABLE, M_NOWAIT | M_ZERO));
    if (rec == nullptr) return nullptr;
    strncpy(rec->rni_name, name, RTB_NAME_LENGTH);
    patricia_node_init_length(&rec->rni_node, name_bytes(rec->rni_name));
    return rec;
}

void rt_table_id_set_reserved_range() {
    rt_table_nameidx* rec = nameidx_new("dont_use_ggsn_only");
    if (rec == nullptr) panic("%s name add failed", "rt_table_id_set_reserved_range");
    rec->rni_id = 1;
    rec->rni_refs = 1;
    if (ift_insert(&rt_table_nameidx_list, rec, 1) != 0 || !patricia_add(rt_table_nameidx_tree, &rec->rni_node))
        panic("%s name add failed", "rt_table_id_set_reserved_range");
}

// The shared name index, made with the first table (the default one, at start-up) rather
// than with the first table named later: it is kept for good once made.
static int name_index_ready() {
    if (rt_table_nameidx_tree != nullptr) return 0;
    rt_table_nameidx_tree = patricia_root_init(nullptr, false, RTB_NAME_LENGTH, 0);
    if (rt_table_nameidx_tree == nullptr) return ENOMEM;
    rt_table_id_set_reserved_range();
    return 0;
}

int rt_table_name_to_index(const char* name, u_int* id) {
    if (int err = name_index_ready()) return err;
    rt_table_nameidx* rec = nullptr;
    if (patricia_node* n = patricia_get(rt_table_nameidx_tree, name_bytes(name), name)) rec = node_idx(n);
    if (rec == nullptr) {
        rec = nameidx_new(name);
        if (rec == nullptr) return ENOMEM;
        int err;
        if (*id == RTB_ID_BYNAME) {
            uint16_t idx;
            err = ift_alloc(&rt_table_nameidx_list, rec, nullptr, &idx, false);
            rec->rni_id = idx;
        } else {
            err = ift_lookup(&rt_table_nameidx_list, *id) != nullptr ? EEXIST
                                                                     : ift_insert(&rt_table_nameidx_list, rec, *id);
            rec->rni_id = static_cast<uint16_t>(*id);
        }
        if (err != 0) {
            free(rec, M_RTABLE);
            return ENOMEM;
        }
        if (!patricia_add(rt_table_nameidx_tree, &rec->rni_node))
            panic("%s name add failed", "rt_table_name_to_index");
    }
    rec->rni_refs++;
    *id = rec->rni_id;
    return 0;
}

void rt_table_name_index_unref(const char* name) {
    patricia_node* n = rt_table_nameidx_tree != nullptr
                           ? patricia_get(rt_table_nameidx_tree, name_bytes(name), name) : nullptr;
    if (n == nullptr) panic("%s : no such node in the name index tree", "rt_table_name_index_unref");
    rt_table_nameidx* rec = node_idx(n);
    if (--rec->rni_refs != 0) return;
    if (!patricia_delete(rt_table_nameidx_tree, &rec->rni_node))
        panic("%s : delete from name-index tree failed", "rt_table_name_index_unref");
    ift_remove(&rt_table_nameidx_list, rec->rni_id);
    free(rec, M_RTABLE);
}

int rt_table_name_add(rtb* t, u_int id) {
    int af = t->rtb_af;
    if (af < 1 || af >= static_cast<int>(RT_MAX_AF)) panic("rt_table_name_add bad family");
    bool byname = id == RTB_ID_BYNAME || (id > 1 && net_replicating_backup());
    if (int err = name_index_ready()) return err;
    if (byname) {
        int err = rt_table_name_to_index(t->rtb_name, &id);
        if (err != 0) return err;
    }
    t->rtb_id = static_cast<uint16_t>(id);
    int err = ift_insert(&rt_table_list[af], t, id);
    if (err != 0) {
        if (byname) rt_table_name_index_unref(t->rtb_name);
        return err;
    }
    if (rt_table_name_roots[af] == nullptr) {
        rt_table_name_roots[af] = patricia_root_init(nullptr, false, RTB_NAME_LENGTH, 5);
        if (rt_table_name_roots[af] == nullptr) panic("%s name add failed", "rt_table_name_add");
    }
    patricia_node_init_length(&t->rtb_name_node, name_bytes(t->rtb_name));
    if (!patricia_add(rt_table_name_roots[af], &t->rtb_name_node))
        panic("%s name add failed", "rt_table_name_add");
    return 0;
}

void rt_table_name_delete(rtb* t) {
    int af = t->rtb_af;
    if (af < 1 || af >= static_cast<int>(RT_MAX_AF)) panic("rt_table_name_delete bad family");
    ift_remove(&rt_table_list[af], t->rtb_id);
    if (rt_table_name_roots[af] == nullptr || !patricia_delete(rt_table_name_roots[af], &t->rtb_name_node))
        panic("%s : rt_table_request name delete failed", "rt_table_name_delete");
    if (t->rtb_id >= 2) rt_table_name_index_unref(t->rtb_name);
}

rtb* rt_table_name_find(int af, u_int len, const char* name) {
    if (af < 1 || af >= static_cast<int>(RT_MAX_AF) || rt_table_name_roots[af] == nullptr || name == nullptr)
        return nullptr;
    if (len == 0) len = name_bytes(name);
    if (len > RTB_NAME_LENGTH) return nullptr;
    patricia_node* n = patricia_get(rt_table_name_roots[af], len, name);
    return n != nullptr ? node_rtb(n) : nullptr;
}

rtb* rt_table_name_getnext(int af, u_int len, const char* name) {
    if (af < 1 || af >= static_cast<int>(RT_MAX_AF) || rt_table_name_roots[af] == nullptr) return nullptr;
    patricia_node* n = len == 0 || name == nullptr
                           ? patricia_find_next(rt_table_name_roots[af], nullptr)
                           : patricia_getnext(rt_table_name_roots[af], len, name, false);
    return n != nullptr ? node_rtb(n) : nullptr;
}

}  // namespace rk
