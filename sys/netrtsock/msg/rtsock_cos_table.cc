// The CoS store: tables in lists sorted by id, device-level policies by device index, and
// one cos_info per unit that has any binding. Maps name tables by id only.
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/ift.h"
#include "net/if/if.h"
#include "netrtsock/msg/rtsock_cos.h"

namespace rk {

cos_fab_table_t cos_fab_table;
cos_table* cos_class_list;
cos_table* cos_rewrt_list;
cos_table* cos_red_list;
cos_policy* rts_cos_fabric_policy;
ift rts_cos_ifd_table;
ift rts_cos_ifl_table;
uint16_t cos_max_num_queues = 4;

namespace {

uint8_t* copy_entries(const uint8_t* src, u_int count, int esize) {
    size_t n = static_cast<size_t>(count) * static_cast<size_t>(esize);
    auto* e = static_cast<uint8_t*>(malloc(n != 0 ? n : 1, M_COS, M_WAITOK | M_ZERO));
    if (e != nullptr && n != 0) memcpy(e, src, n);
    return e;
}

// Replaces the entries of an object: a larger count takes a new array (the old one stays on
// failure), a smaller or equal one reuses the array.
bool replace_entries(uint8_t** entries, u_int oldcount, const uint8_t* src, u_int count, int esize) {
    if (count > oldcount || *entries == nullptr) {
        uint8_t* n = copy_entries(src, count, esize);
        if (n == nullptr) return false;
        if (*entries != nullptr) free(*entries, M_COS);
        *entries = n;
        return true;
    }
    memcpy(*entries, src, static_cast<size_t>(count) * static_cast<size_t>(esize));
    return true;
}

cos_table* list_find(cos_table* head, u_int id) {
    for (cos_table* t = head; t != nullptr && t->id <= id; t = t->next)
        if (t->id == id) return t;
    return nullptr;
}

cos_table* list_next(cos_table* head, u_int id) {
    for (cos_table* t = head; t != nullptr; t = t->next)
        if (t->id > id) return t;
    return nullptr;
}

void table_free(cos_table* t) {
    if (t->entries != nullptr) free(t->entries, M_COS);
    free(t, M_COS);
}

void list_unlink(cos_table* t) {
    *t->prevp = t->next;
    if (t->next != nullptr) t->next->prevp = t->prevp;
    t->next = nullptr;
    t->prevp = nullptr;
}

int list_create(cos_table** head, u_int id, u_int type, u_int count, const uint8_t* ent, int esize, cos_table** out) {
    auto* t = static_cast<cos_table*>(malloc(sizeof(cos_table), M_COS, M_WAITOK | M_ZERO));
    if (t == nullptr) return ENOMEM;
    t->entries = copy_entries(ent, count, esize);
    if (t->entries == nullptr) {
        free(t, M_COS);
        return ENOMEM;
    }
    t->id = static_cast<uint16_t>(id);
    t->type = static_cast<uint16_t>(type);
    t->count = static_cast<uint16_t>(count);
    // Checked again after the allocations, which may sleep.
    cos_table** link = head;
    while (*link != nullptr && (*link)->id < id) link = &(*link)->next;
    if (*link != nullptr && (*link)->id == id) {
        table_free(t);
        return EEXIST;
    }
    t->next = *link;
    t->prevp = link;
    if (*link != nullptr) (*link)->prevp = &t->next;
    *link = t;
    *out = t;
    return 0;
}

int list_update(cos_table* head, u_int id, u_int type, u_int count, const uint8_t* ent, int esize, cos_table** out) {
    cos_table* t = list_find(head, id);
    if (t == nullptr) return ENOENT;
    if (!replace_entries(&t->entries, t->count, ent, count, esize)) return ENOMEM;
    t->type = static_cast<uint16_t>(type);
    t->count = static_cast<uint16_t>(count);
    *out = t;
    return 0;
}

void list_delete(cos_table* head, u_int id, const char* fatal) {
    cos_table* t = list_find(head, id);
    if (t == nullptr) panic("%s", fatal);
    list_unlink(t);
    table_free(t);
}

void policy_free(cos_policy* p) {
    if (p->entries != nullptr) free(p->entries, M_COS);
    free(p, M_COS);
}

// Wire entries (40 bytes) to stored ones and back.
void policy_entries_in(cos_policy_entry* out, const uint8_t* wire, u_int count) {
    for (u_int i = 0; i < count; i++, wire += COS_POLICY_WIRE) {
        memcpy(out[i].p, wire, 20);
        uint16_t sixth;
        memcpy(&sixth, wire + 20, 2);
        out[i].p[5] = sixth;
        memcpy(out[i].q, wire + 22, 16);
    }
}

int policy_fill(cos_policy* p, const rts_cospolicymsg* msg, const uint8_t* ent) {
    u_int count = msg->count;
    if (count > p->count || p->entries == nullptr) {
        auto* e = static_cast<cos_policy_entry*>(
            malloc(sizeof(cos_policy_entry) * (count != 0 ? count : 1), M_COS, M_WAITOK | M_ZERO));
        if (e == nullptr) return ENOMEM;
        if (p->entries != nullptr) free(p->entries, M_COS);
        p->entries = e;
    }
    policy_entries_in(p->entries, ent, count);
    p->count = count;
    p->policy_id = msg->policy_id;
    return 0;
}

cos_policy* policy_new(uint32_t ifd_index, uint32_t ifl_index, const rts_cospolicymsg* msg, const uint8_t* ent) {
    auto* p = static_cast<cos_policy*>(malloc(sizeof(cos_policy), M_COS, M_WAITOK | M_ZERO));
    if (p == nullptr) return nullptr;
    p->ifd_index = ifd_index;
    p->ifl_index = ifl_index;
    p->fabric = msg->fabric;
    if (policy_fill(p, msg, ent) != 0) {
        free(p, M_COS);
        return nullptr;
    }
    return p;
}

// The unit's cos_info, created and entered when it has none (null: ENOMEM).
cos_info* cosinfo_get_or_make(const ifl* l, bool* made) {
    *made = false;
    if (cos_info* ci = rts_cos_cosinfo(l->ifl_index)) return ci;
    cos_info* ci = rts_cos_malloc_cosinfo();
    if (ci == nullptr) return nullptr;
    ci->ifl_index = l->ifl_index;
    if (ift_insert(&rts_cos_ifl_table, ci, l->ifl_index) != 0) {
        free(ci, M_COS);
        return nullptr;
    }
    *made = true;
    return ci;
}

// Frees the cos_info once it holds nothing.
void cosinfo_release_if_empty(cos_info* ci) {
    if (ci == nullptr || rts_cos_nuke_empty_cosinfo(ci)) return;
    ift_remove(&rts_cos_ifl_table, ci->ifl_index);
    free(ci, M_COS);
}

cos_rate** rate_slot(cos_info* ci, int kind) {
    return kind == COS_BW ? &ci->bw : kind == COS_POLICER ? &ci->policer : &ci->shaper;
}

}  // namespace

// ---------------------------------------------------------------- fabric table

int rts_cos_create_fabric_table(const rts_cosfabricmsg* msg, const uint8_t* ent, cos_fab_table_t** out) {
    if (cos_fab_table.count != 0) return EEXIST;
    auto* e = static_cast<cos_fab_entry*>(
        malloc(sizeof(cos_fab_entry) * (msg->count != 0 ? msg->count : 1), M_COS, M_WAITOK | M_ZERO));
    if (e == nullptr) return ENOMEM;
    if (cos_fab_table.count != 0) {
        free(e, M_COS);
        return EEXIST;
    }
    for (u_int i = 0; i < msg->count; i++) {
        memcpy(&e[i].v16, ent + COS_FABRIC_ESIZE * i, 2);
        e[i].v8 = ent[COS_FABRIC_ESIZE * i + 2];
    }
    cos_fab_table.entries = e;
    cos_fab_table.count = msg->count;
    *out = &cos_fab_table;
    return 0;
}

cos_fab_table_t* rts_cos_get_fabric_table() { return cos_fab_table.count != 0 ? &cos_fab_table : nullptr; }

int rts_cos_update_fabric_table(const rts_cosfabricmsg* msg, const uint8_t* ent, cos_fab_table_t** out) {
    if (cos_fab_table.count == 0) return ENOENT;
    if (msg->count > cos_fab_table.count) {
        auto* e = static_cast<cos_fab_entry*>(malloc(sizeof(cos_fab_entry) * msg->count, M_COS, M_WAITOK | M_ZERO));
        if (e == nullptr) return ENOMEM;
        free(cos_fab_table.entries, M_COS);
        cos_fab_table.entries = e;
    }
    for (u_int i = 0; i < msg->count; i++) {
        memcpy(&cos_fab_table.entries[i].v16, ent + COS_FABRIC_ESIZE * i, 2);
        cos_fab_table.entries[i].v8 = ent[COS_FABRIC_ESIZE * i + 2];
    }
    cos_fab_table.count = msg->count;
    *out = &cos_fab_table;
    return 0;
}

void rts_cos_delete_fabric_table(cos_fab_table_t* t) {
    if (t == nullptr) panic("rts_cos_delete_fabric_table: fabric table is NULL\n");
    t->count = 0;
    if (t->entries != nullptr) free(t->entries, M_COS);
    t->entries = nullptr;
}

// ---------------------------------------------------------------- class, rewrite, RED

int rts_cos_create_class_table(const rts_cosclassmsg* msg, const uint8_t* ent, cos_table** out) {
    return list_create(&cos_class_list, msg->id, msg->type, msg->count, ent, COS_CLASS_ESIZE, out);
}
cos_table* rts_cos_get_class_table(u_int id) { return list_find(cos_class_list, id); }
cos_table* rts_cos_getnext_class_table(u_int id) { return list_next(cos_class_list, id); }
int rts_cos_update_class_table(const rts_cosclassmsg* msg, const uint8_t* ent, cos_table** out) {
    return list_update(cos_class_list, msg->id, msg->type, msg->count, ent, COS_CLASS_ESIZE, out);
}
void rts_cos_delete_class_table(u_int id) {
    list_delete(cos_class_list, id, "rts_cos_delete_class_table: class table not found\n");
}

int rts_cos_create_rewrt_table(const rts_cosrewrtmsg* msg, const uint8_t* ent, cos_table** out) {
    return list_create(&cos_rewrt_list, msg->id, msg->type, msg->count, ent, COS_REWRT_ESIZE, out);
}
cos_table* rts_cos_get_rewrt_table(u_int id) { return list_find(cos_rewrt_list, id); }
cos_table* rts_cos_getnext_rewrt_table(u_int id) { return list_next(cos_rewrt_list, id); }
int rts_cos_update_rewrt_table(const rts_cosrewrtmsg* msg, const uint8_t* ent, cos_table** out) {
    return list_update(cos_rewrt_list, msg->id, msg->type, msg->count, ent, COS_REWRT_ESIZE, out);
}
void rts_cos_delete_rewrt_table(u_int id) {
    list_delete(cos_rewrt_list, id, "rts_cos_delete_rewrt_table: rewrt table not found\n");
}

int rts_cos_create_red_table(const rts_cosredmsg* msg, const uint8_t* ent, cos_table** out) {
    return list_create(&cos_red_list, msg->id, 0, msg->count, ent, COS_RED_ESIZE, out);
}
cos_table* rts_cos_get_red_table(u_int id) { return list_find(cos_red_list, id); }
cos_table* rts_cos_getnext_red_table(u_int id) { return list_next(cos_red_list, id); }
int rts_cos_update_red_table(const rts_cosredmsg* msg, const uint8_t* ent, cos_table** out) {
    return list_update(cos_red_list, msg->id, 0, msg->count, ent, COS_RED_ESIZE, out);
}
void rts_cos_delete_red_table(u_int id) {
    list_delete(cos_red_list, id, "rts_cos_delete_red_table: red table not found\n");
}

// ---------------------------------------------------------------- unit maps

cos_info* rts_cos_malloc_cosinfo() {
    auto* ci = static_cast<cos_info*>(malloc(sizeof(cos_info), M_COS, M_WAITOK | M_ZERO));
    if (ci != nullptr) ci->cmap[5].value = COS_CLASS5_UNBOUND;
    return ci;
}

cos_info* rts_cos_cosinfo(u_int ifl_index) { return static_cast<cos_info*>(ift_lookup(&rts_cos_ifl_table, ifl_index)); }

cos_info* rts_cos_getnext_cosinfo(u_int ifl_index) {
    return static_cast<cos_info*>(ift_getnext(&rts_cos_ifl_table, ifl_index, false));
}

int rts_cos_nuke_empty_cosinfo(const cos_info* ci) {
    for (u_int t = 0; t < 5; t++)
        if (ci->cmap[t].value != 0) return 1;
    if (ci->cmap[5].value != COS_CLASS5_UNBOUND) return 1;
    for (u_int t = 0; t < COS_NTYPES; t++)
        for (u_int p = 0; p < COS_NPROTO; p++)
            if (ci->rmap[t][p].id != 0) return 1;
    return ci->policy != nullptr || ci->bw != nullptr || ci->policer != nullptr || ci->shaper != nullptr;
}

static bool class_bound(const cos_info* ci, u_int type) {
    return type == 5 ? ci->cmap[5].value != COS_CLASS5_UNBOUND : ci->cmap[type].value != 0;
}

int rts_cos_class_map_ifl(ifl* l, u_int value, u_int type) {
    if (type >= COS_NTYPES) return EINVAL;
    if (type != 5 && rts_cos_get_class_table(value) == nullptr) return EINVAL;
    if (cos_info* ci = rts_cos_cosinfo(l->ifl_index); ci != nullptr && class_bound(ci, type)) return EEXIST;
    bool made;
    cos_info* ci = cosinfo_get_or_make(l, &made);
    if (ci == nullptr) return ENOMEM;
    ci->cmap[type].value = static_cast<uint16_t>(value);
    return 0;
}

int rts_cos_class_change_map(ifl* l, u_int value, u_int type) {
    if (type >= COS_NTYPES) return EINVAL;
    if (type != 5 && rts_cos_get_class_table(value) == nullptr) return EINVAL;
    cos_info* ci = rts_cos_cosinfo(l->ifl_index);
    if (ci == nullptr || !class_bound(ci, type)) return ENOENT;
    ci->cmap[type].value = static_cast<uint16_t>(value);
    return 0;
}

u_int rts_cos_class_get_map(u_int ifl_index, u_int type) {
    cos_info* ci = rts_cos_cosinfo(ifl_index);
    return ci != nullptr && type < COS_NTYPES ? ci->cmap[type].value : 0;
}

u_int rts_cos_class_getnext_map(u_int ifl_index, u_int* out_ifl, u_int* type) {
    cos_info* ci = rts_cos_cosinfo(ifl_index);
    u_int from = *type + 1;
    if (ci == nullptr) {
        ci = rts_cos_getnext_cosinfo(ifl_index);
        from = 0;
    }
    for (; ci != nullptr; ci = rts_cos_getnext_cosinfo(ci->ifl_index), from = 0)
        for (u_int t = from; t < COS_NTYPES; t++)
            if (class_bound(ci, t)) {
                *out_ifl = ci->ifl_index;
                *type = t;
                return ci->cmap[t].value;
            }
    *type = 0;
    return 0;
}

int rts_cos_class_map_chk(u_int ifl_index, u_int type) {
    cos_info* ci = rts_cos_cosinfo(ifl_index);
    return ci != nullptr && type < COS_NTYPES && class_bound(ci, type) ? 0 : ENOENT;
}

void rts_cos_class_remove_map(u_int ifl_index, u_int type) {
    cos_info* ci = rts_cos_cosinfo(ifl_index);
    if (ci == nullptr) panic("rts_cos_class_remove_map: cos_info not found\n");
    if (type >= COS_NTYPES || !class_bound(ci, type)) panic("rts_cos_class_remove_map: invalid table id\n");
    ci->cmap[type].value = type == 5 ? COS_CLASS5_UNBOUND : 0;
    cosinfo_release_if_empty(ci);
}

int rts_cos_rewrt_map_ifl(ifl* l, u_int id, u_int type, u_int proto) {
    if (type >= COS_NTYPES || proto >= COS_NPROTO || rts_cos_get_rewrt_table(id) == nullptr) return EINVAL;
    if (cos_info* ci = rts_cos_cosinfo(l->ifl_index); ci != nullptr && ci->rmap[type][proto].id != 0) return EEXIST;
    bool made;
    cos_info* ci = cosinfo_get_or_make(l, &made);
    if (ci == nullptr) return ENOMEM;
    ci->rmap[type][proto].id = static_cast<uint16_t>(id);
    return 0;
}

int rts_cos_rewrt_change_map(ifl* l, u_int id, u_int type, u_int proto) {
    if (type >= COS_NTYPES || proto >= COS_NPROTO || rts_cos_get_rewrt_table(id) == nullptr) return EINVAL;
    cos_info* ci = rts_cos_cosinfo(l->ifl_index);
    if (ci == nullptr || ci->rmap[type][proto].id == 0) return ENOENT;
    ci->rmap[type][proto].id = static_cast<uint16_t>(id);
    return 0;
}

u_int rts_cos_rewrt_get_map(u_int ifl_index, u_int type, u_int proto) {
    cos_info* ci = rts_cos_cosinfo(ifl_index);
    return ci != nullptr && type < COS_NTYPES && proto < COS_NPROTO ? ci->rmap[type][proto].id : 0;
}

u_int rts_cos_rewrt_getnext_map(u_int ifl_index, u_int* out_ifl, u_int* type, u_int* proto) {
    cos_info* ci = rts_cos_cosinfo(ifl_index);
    u_int from = *type * COS_NPROTO + *proto + 1;
    if (ci == nullptr) {
        ci = rts_cos_getnext_cosinfo(ifl_index);
        from = 0;
    }
    for (; ci != nullptr; ci = rts_cos_getnext_cosinfo(ci->ifl_index), from = 0)
        for (u_int s = from; s < COS_NTYPES * COS_NPROTO; s++)
            if (ci->rmap[s / COS_NPROTO][s % COS_NPROTO].id != 0) {
                *out_ifl = ci->ifl_index;
                *type = s / COS_NPROTO;
                *proto = s % COS_NPROTO;
                return ci->rmap[*type][*proto].id;
            }
    *type = 0;
    *proto = 0;
    return 0;
}

int rts_cos_rewrt_map_chk(u_int ifl_index, u_int type, u_int proto) {
    return rts_cos_rewrt_get_map(ifl_index, type, proto) != 0 ? 0 : ENOENT;
}

void rts_cos_rewrt_remove_map(u_int ifl_index, u_int type, u_int proto) {
    cos_info* ci = rts_cos_cosinfo(ifl_index);
    if (ci == nullptr || type >= COS_NTYPES || proto >= COS_NPROTO || ci->rmap[type][proto].id == 0)
        panic("rts_cos_rewrt_remove_map: cos_info not found\n");
    ci->rmap[type][proto].id = 0;
    cosinfo_release_if_empty(ci);
}

// ---------------------------------------------------------------- policies

int rts_cos_create_fabric_policy(const rts_cospolicymsg* msg, const uint8_t* ent) {
    if (rts_cos_fabric_policy != nullptr) return EEXIST;
    cos_policy* p = policy_new(COS_NONE, COS_NONE, msg, ent);
    if (p == nullptr) return ENOMEM;
    if (rts_cos_fabric_policy != nullptr) {
        policy_free(p);
        return EEXIST;
    }
    p->fabric = 1;
    rts_cos_fabric_policy = p;
    return 0;
}

cos_policy* rts_cos_get_fabric_policy() { return rts_cos_fabric_policy; }

void rts_cos_delete_fabric_policy() {
    if (rts_cos_fabric_policy == nullptr) panic("rts_cos_delete_fabric_policy: fabric policy not found\n");
    policy_free(rts_cos_fabric_policy);
    rts_cos_fabric_policy = nullptr;
}

cos_policy* rts_cos_ifd_policy(u_int ifd_index) {
    return static_cast<cos_policy*>(ift_lookup(&rts_cos_ifd_table, ifd_index));
}
cos_policy* rts_cos_ifl_policy(u_int ifl_index) {
    cos_info* ci = rts_cos_cosinfo(ifl_index);
    return ci != nullptr ? ci->policy : nullptr;
}

int rts_cos_create_policy_table(ifd* d, ifl* l, const rts_cospolicymsg* msg, const uint8_t* ent, cos_policy** out) {
    if (d != nullptr && l == nullptr) {
        if (rts_cos_ifd_policy(d->ifd_index) != nullptr) return EEXIST;
        cos_policy* p = policy_new(d->ifd_index, COS_NONE, msg, ent);
        if (p == nullptr) return ENOMEM;
        if (rts_cos_ifd_policy(d->ifd_index) != nullptr) {
            policy_free(p);
            return EEXIST;
        }
        if (ift_insert(&rts_cos_ifd_table, p, d->ifd_index) != 0) {
            policy_free(p);
            return ENOMEM;
        }
        *out = p;
        return 0;
    }
    if (d == nullptr || l == nullptr) return EINVAL;
    if (rts_cos_ifl_policy(l->ifl_index) != nullptr) return EEXIST;
    cos_policy* p = policy_new(d->ifd_index, l->ifl_index, msg, ent);
    if (p == nullptr) return ENOMEM;
    bool made;
    cos_info* ci = cosinfo_get_or_make(l, &made);
    if (ci == nullptr || ci->policy != nullptr) {
        policy_free(p);
        return ci == nullptr ? ENOMEM : EEXIST;
    }
    ci->policy = p;
    *out = p;
    return 0;
}

cos_policy* rts_cos_getnext_policy_table(uint32_t ifd_index, uint32_t ifl_index) {
    if (ifd_index == COS_NONE || ifl_index != COS_NONE) {
        for (cos_info* ci = rts_cos_getnext_cosinfo(ifl_index); ci != nullptr;
             ci = rts_cos_getnext_cosinfo(ci->ifl_index))
            if (ci->policy != nullptr && ci->policy->policy_id != 0) return ci->policy;
        return nullptr;
    }
    for (auto* p = static_cast<cos_policy*>(ift_getnext(&rts_cos_ifd_table, ifd_index, false)); p != nullptr;
         p = static_cast<cos_policy*>(ift_getnext(&rts_cos_ifd_table, p->ifd_index, false)))
        if (p->policy_id != 0) return p;
    return nullptr;
}

int rts_cos_change_policy_table(ifd* d, ifl* l, const rts_cospolicymsg* msg, const uint8_t* ent, cos_policy** out) {
    cos_policy* p = l != nullptr ? rts_cos_ifl_policy(l->ifl_index) : d != nullptr ? rts_cos_ifd_policy(d->ifd_index)
                                                                                    : nullptr;
    if (p == nullptr) return ENOENT;
    if (int err = policy_fill(p, msg, ent)) return err;
    *out = p;
    return 0;
}

void rts_cos_delete_policy_table(uint32_t ifd_index, uint32_t ifl_index) {
    if (ifd_index == COS_NONE || ifl_index != COS_NONE) {
        cos_info* ci = rts_cos_cosinfo(ifl_index);
        if (ci == nullptr || ci->policy == nullptr) panic("rts_cos_delete_policy_table: policy table not found\n");
        policy_free(ci->policy);
        ci->policy = nullptr;
        cosinfo_release_if_empty(ci);
        return;
    }
    cos_policy* p = rts_cos_ifd_policy(ifd_index);
    if (p == nullptr) panic("rts_cos_delete_policy_table: policy table not found\n");
    ift_remove(&rts_cos_ifd_table, ifd_index);
    policy_free(p);
}

// ---------------------------------------------------------------- bandwidth, policer, shaper

cos_rate* rts_cos_get_rate(int kind, u_int ifl_index) {
    cos_info* ci = rts_cos_cosinfo(ifl_index);
    return ci != nullptr ? *rate_slot(ci, kind) : nullptr;
}

int rts_cos_create_rate(int kind, ifl* l, const rts_cosbwmsg* msg, cos_rate** out) {
    if (l == nullptr) return EINVAL;
    if (rts_cos_get_rate(kind, l->ifl_index) != nullptr) return EEXIST;
    auto* r = static_cast<cos_rate*>(malloc(sizeof(cos_rate), M_COS, M_WAITOK | M_ZERO));
    if (r == nullptr) return ENOMEM;
    bool made;
    cos_info* ci = cosinfo_get_or_make(l, &made);
    if (ci == nullptr || *rate_slot(ci, kind) != nullptr) {
        free(r, M_COS);
        return ci == nullptr ? ENOMEM : EEXIST;
    }
    r->ifl_index = l->ifl_index;
    r->bw = msg->bw;
    r->burst = kind == COS_BW ? 0 : msg->burst;
    *rate_slot(ci, kind) = r;
    *out = r;
    return 0;
}

cos_rate* rts_cos_getnext_rate(int kind, u_int ifl_index) {
    for (cos_info* ci = rts_cos_getnext_cosinfo(ifl_index); ci != nullptr; ci = rts_cos_getnext_cosinfo(ci->ifl_index))
        if (cos_rate* r = *rate_slot(ci, kind)) return r;
    return nullptr;
}

int rts_cos_change_rate(int kind, ifl* l, const rts_cosbwmsg* msg, cos_rate** out) {
    if (l == nullptr) return EINVAL;
    cos_rate* r = rts_cos_get_rate(kind, l->ifl_index);
    if (r == nullptr) return ENOENT;
    r->ifl_index = l->ifl_index;
    r->bw = msg->bw;
    r->burst = kind == COS_BW ? 0 : msg->burst;
    *out = r;
    return 0;
}

void rts_cos_delete_rate(int kind, u_int ifl_index) {
    cos_info* ci = rts_cos_cosinfo(ifl_index);
    cos_rate* r = ci != nullptr ? *rate_slot(ci, kind) : nullptr;
    if (r == nullptr) {
        if (kind == COS_BW) {
            log(LOG_ERR, "rts_cos_delete_bandwidth_table: bandwidth info is null for ifl %u", ifl_index);
            return;
        }
        panic(kind == COS_POLICER ? "rts_cos_delete_policer_table: policer not found\n"
                                  : "rts_cos_delete_shaper_table: shaper not found\n");
    }
    *rate_slot(ci, kind) = nullptr;
    free(r, M_COS);
    cosinfo_release_if_empty(ci);
}

// ---------------------------------------------------------------- clearing

namespace {

void clear_ifl_mappings() {
    for (cos_info* ci = rts_cos_getnext_cosinfo(0); ci != nullptr;) {
        u_int idx = ci->ifl_index;
        cos_ifl_clean(idx);
        ci = rts_cos_getnext_cosinfo(idx);
    }
    // Index 0 is never a unit, but a cos_info there would be skipped by the walk.
    if (rts_cos_cosinfo(0) != nullptr) cos_ifl_clean(0);
}

void clear_fabric() {
    if (cos_fab_table.count != 0) {
        (void)rts_cos_fabric_announce(RTM_OP_DELETE, &cos_fab_table);
        rts_cos_delete_fabric_table(&cos_fab_table);
    }
    if (rts_cos_fabric_policy != nullptr) {
        (void)rts_cos_policy_announce(RTM_OP_DELETE, rts_cos_fabric_policy, nullptr, nullptr);
        rts_cos_delete_fabric_policy();
    }
}

void clear_list(cos_table** head, int which) {
    while (cos_table* t = *head) {
        if (which == 0) (void)rts_cos_class_detach(nullptr, t->id, t->type, t->count, t);
        else if (which == 1) (void)rts_cos_red_announce(RTM_OP_DELETE, t);
        else (void)rts_cos_rewrt_detach(nullptr, t->id, t->type, 0, t->count, t);
        // A detach refused by a reporter still leaves nothing behind a clear: the entry
        // goes with the table.
        if (t->ifs != nullptr) {
            if (which == 0) rts_cos_class_table_ifstate(RTM_OP_DELETE, t);
            else if (which == 1) rts_cos_red_ifstate(RTM_OP_DELETE, t);
            else rts_cos_rewrt_table_ifstate(RTM_OP_DELETE, t);
        }
        list_unlink(t);
        table_free(t);
    }
}

void clear_ifd() {
    for (cos_policy* p = rts_cos_getnext_policy_table(0, COS_NONE); p != nullptr;
         p = rts_cos_getnext_policy_table(0, COS_NONE)) {
        ifd* d = static_cast<ifd*>(ift_lookup(&ifdevtable, p->ifd_index));
        (void)rts_cos_policy_announce(RTM_OP_DELETE, p, d, nullptr);
        if (p->ifs != nullptr) rts_cos_policy_ifstate(RTM_OP_DELETE, p);
        ift_remove(&rts_cos_ifd_table, p->ifd_index);
        policy_free(p);
    }
}

}  // namespace

void rts_cos_clear() {
    clear_ifl_mappings();
    clear_fabric();
    clear_list(&cos_class_list, 0);
    clear_ifd();
    clear_list(&cos_red_list, 1);
    clear_list(&cos_rewrt_list, 2);
}

void cos_ifd_clean(u_int ifd_index) {
    ifd* d = static_cast<ifd*>(ift_lookup(&ifdevtable, ifd_index));
    if (d == nullptr) {
        log(LOG_ERR, "cos_ifd_clean: ifd for index %d not found\n", ifd_index);
        return;
    }
    cos_policy* p = rts_cos_ifd_policy(ifd_index);
    if (p == nullptr) return;
    if (rts_cos_policy_announce(RTM_OP_DELETE, p, d, nullptr) != 0) return;
    ift_remove(&rts_cos_ifd_table, ifd_index);
    policy_free(p);
}

void cos_ifl_clean(u_int ifl_index) {
    ifl* l = ifl_lookup(ifl_index);
    if (l == nullptr) {
        log(LOG_ERR, "cos_ifl_clean: ifl for index %d not found\n", ifl_index);
        return;
    }
    cos_info* ci = rts_cos_cosinfo(ifl_index);
    if (ci == nullptr) return;
    for (u_int t = 0; t < COS_NTYPES; t++) {
        if (class_bound(ci, t)) {
            if (rts_cos_class_detach(l, ci->cmap[t].value, t, 0, nullptr) != 0) return;
            ci->cmap[t].value = t == 5 ? COS_CLASS5_UNBOUND : 0;
        }
        for (u_int p = 0; p < COS_NPROTO; p++) {
            if (ci->rmap[t][p].id == 0) continue;
            if (rts_cos_rewrt_detach(l, ci->rmap[t][p].id, t, p, 0, nullptr) != 0) return;
            ci->rmap[t][p].id = 0;
        }
    }
    if (ci->policy != nullptr) {
        if (rts_cos_policy_announce(RTM_OP_DELETE, ci->policy, nullptr, l) != 0) return;
        policy_free(ci->policy);
        ci->policy = nullptr;
    }
    for (int kind = COS_BW; kind <= COS_SHAPER; kind++) {
        cos_rate** slot = rate_slot(ci, kind);
        if (*slot == nullptr) continue;
        if (rts_cos_rate_announce(kind, RTM_OP_DELETE, *slot, l) != 0) return;
        free(*slot, M_COS);
        *slot = nullptr;
    }
    ift_remove(&rts_cos_ifl_table, ifl_index);
    free(ci, M_COS);
}

}  // namespace rk
