// CoS replication types 10-19: one entry per CoS object and per bound map slot of a unit.
// A deleted object's entry keeps what its delete message and identity record need.
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/support/container_of.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/ift.h"
#include "net/if/if.h"
#include "netrtsock/core/rtsock_async.h"
#include "netrtsock/msg/rtsock_cos.h"
#include "netrtsock/repl/rtsock_ifstate.h"

namespace rk {

namespace {

uint8_t marker_of(const ifd* d) { return d != nullptr && ifd_is_private(d) ? 0xff : 0; }
ifd* device_at(uint32_t index) {
    return index != 0 && index != COS_NONE ? static_cast<ifd*>(ift_lookup(&ifdevtable, index)) : nullptr;
}
ifl* unit_at(uint32_t index) { return index != 0 && index != COS_NONE ? ifl_lookup(index) : nullptr; }
ifd* device_of_unit(uint32_t index) {
    ifl* l = unit_at(index);
    return l != nullptr ? l->ifl_dev : nullptr;
}
ifstate* unit_entry(uint32_t index) {
    ifl* l = unit_at(index);
    return l != nullptr ? l->ifl_ifstate.ifs_entry : nullptr;
}

struct policy_ifs {
    ifstate head;
    uint32_t ifd_index, ifl_index, policy_id, fabric;
    uint8_t marker;
};
struct red_ifs {
    ifstate head;
    uint16_t id;
};
struct table_ifs {
    ifstate head;
    uint16_t id, type;
};
struct map_ifs {
    ifstate head;
    uint32_t ifl_index;
    uint16_t value;  // table id, or the type-5 class value
    uint16_t type;
    uint16_t proto;
    uint16_t ifd_index;  // kept at the delete
    uint8_t marker;
};
struct rate_ifs {
    ifstate head;
    cos_rate del;
    uint16_t ifd_index;
    uint8_t marker;
};

template <typename Ifs>
Ifs* ifs_cast(ifstate_handle* h) {
    return reinterpret_cast<Ifs*>(ifs_of(h));
}

// Entry life, common to every type. A change of an object that has no entry (its attach
// found no registered type) enters it instead of stopping the system.
template <typename Ifs>
Ifs* entry_attach(int kind, ifstate** field) {
    if (rts_ifs_methods(kind) == nullptr) return nullptr;
    if (*field != nullptr) {
        ifstate_handle* h;
        rts_ifstate_chg(*field, &h, 0);
        rts_ifstate_stamp(h);
        return reinterpret_cast<Ifs*>(*field);
    }
    auto* s = static_cast<Ifs*>(malloc(sizeof(Ifs), M_IFSTATE, M_WAITOK | M_ZERO));
    ifstate_handle* h;
    rts_ifstate_new(&s->head, kind, field, &h, 0, IFS_AT_TAIL);
    rts_ifstate_stamp(h);
    return s;
}

template <typename Ifs>
Ifs* entry_change(int kind, ifstate** field) {
    return entry_attach<Ifs>(kind, field);
}

void entry_detach(ifstate* e) {
    rts_ifstate_stamp(&e->ifs_h);
    rts_ifstate_del(e);
}

void entry_free(ifstate* e) { free(e, M_IFSTATE); }

template <typename Put>
int send_built(void* owner, ifstate_handle* h, const char* writer, int len, Put put) {
    return rts_deliver_ifstate(owner, h, rts_build(writer, len, nullptr, put));
}

template <typename T>
int info_out(void* buf, const T& rec) {
    if (buf != nullptr) memcpy(buf, &rec, sizeof rec);
    return sizeof rec;
}

// ---------------------------------------------------------------- 10 fabric

int fabric_asyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if (op == RTM_OP_DELETE)
        return send_built(owner, h, "rts_cos_fabricdelmput", rts_cosfabricmlen(0),
                          [](mbuf* m) { return rts_cosfabricmput(RTM_OP_DELETE, 0, nullptr, m); });
    if (obj == nullptr) return EINVAL;
    return send_built(owner, h, "rts_cosfabricmput", rts_cosfabricmlen(cos_fab_table.count),
                      [&](mbuf* m) { return rts_cosfabricmput(op, 0, &cos_fab_table, m); });
}
int fabric_info(ifstate** obj, ifstate_handle*, void* buf) {
    uint16_t count = obj != nullptr ? cos_fab_table.count : 0;
    return info_out(buf, count);
}
void fabric_log(ifstate* e, const char* tag, char* buf, int size, int) {
    snprintf(buf, static_cast<size_t>(size), "%s  COS_FABRIC: num_entries %d\n", tag,
             ifs_obj(e) != nullptr ? cos_fab_table.count : 0);
}

// ---------------------------------------------------------------- 11 policy

cos_policy* policy_of(ifstate** obj) { return obj != nullptr ? container_of(obj, &cos_policy::ifs) : nullptr; }

uint8_t policy_marker(const cos_policy* p) {
    if (p->ifd_index != COS_NONE && p->ifl_index == COS_NONE) return marker_of(device_at(p->ifd_index));
    if (p->ifl_index != COS_NONE) return marker_of(device_of_unit(p->ifl_index));
    return 0;
}

struct policy_ident {
    uint32_t ifd, ifl, marker, policy_id, fabric, count;
};
static_assert(sizeof(policy_ident) == 24);

policy_ident policy_identity(ifstate** obj, ifstate_handle* h) {
    if (cos_policy* p = policy_of(obj))
        return {p->ifd_index, p->ifl_index, policy_marker(p), p->policy_id, p->fabric, p->count};
    auto* s = ifs_cast<policy_ifs>(h);
    return {s->ifd_index, s->ifl_index, s->marker, s->policy_id, s->fabric, 0};
}

int policy_asyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if (op == RTM_OP_DELETE) {
        auto* s = ifs_cast<policy_ifs>(h);
        cos_policy p = {s->ifd_index, s->ifl_index, s->policy_id, s->fabric, 0, nullptr, nullptr};
        return send_built(owner, h, "rts_cos_policydelmput", rts_cospolicymlen(0),
                          [&](mbuf* m) { return rts_cospolicymput(RTM_OP_DELETE, 0, &p, m); });
    }
    cos_policy* p = policy_of(obj);
    if (p == nullptr) return EINVAL;
    return send_built(owner, h, "rts_cospolicymput", rts_cospolicymlen(p->count),
                      [&](mbuf* m) { return rts_cospolicymput(op, 0, p, m); });
}

ifstate* policy_parent(rts_ifs_client* c, ifstate** obj) {
    cos_policy* p = policy_of(obj);
    if (p == nullptr) return nullptr;
    bool unit_none = p->ifl_index == 0 || p->ifl_index == COS_NONE;
    if (p->ifd_index != 0 && p->ifd_index != COS_NONE && unit_none)
        if (ifd* d = device_at(p->ifd_index))
            if (ifstate* e = rts_ifstate_chk_if_interesting(c, d->ifd_ifstate.ifs_entry, 1)) return e;
    if (!unit_none)
        if (ifstate* e = rts_ifstate_chk_if_interesting(c, unit_entry(p->ifl_index), 0)) return e;
    for (u_int i = 0; i < p->count; i++)
        for (u_int r = 2; r < 6; r++) {
            uint16_t id = p->entries[i].q[r];
            bool seen = false;
            for (u_int k = 2; k < r; k++) seen |= p->entries[i].q[k] == id;
            if (seen) continue;
            cos_table* red = rts_cos_get_red_table(id);
            if (red == nullptr) continue;
            if (ifstate* e = rts_ifstate_chk_if_interesting(c, red->ifs, 1)) return e;
        }
    return nullptr;
}

int policy_info(ifstate** obj, ifstate_handle* h, void* buf) { return info_out(buf, policy_identity(obj, h)); }
void policy_log(ifstate* e, const char* tag, char* buf, int size, int) {
    policy_ident id = policy_identity(ifs_obj(e), &e->ifs_h);
    snprintf(buf, static_cast<size_t>(size), "%s  COS_POLICY: ifdidx %d iflidx %d policy_id %d isfabric %d num_entries %d\n",
             tag, id.ifd, id.ifl, id.policy_id, id.fabric, id.count);
}

// ---------------------------------------------------------------- 12 RED, 13/15 tables

cos_table* table_of(ifstate** obj) { return obj != nullptr ? container_of(obj, &cos_table::ifs) : nullptr; }

struct red_ident {
    uint16_t id, count;
};
red_ident red_identity(ifstate** obj, ifstate_handle* h) {
    if (cos_table* t = table_of(obj)) return {t->id, t->count};
    return {ifs_cast<red_ifs>(h)->id, 0};
}

int red_asyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if (op == RTM_OP_DELETE) {
        cos_table t = {};
        t.id = ifs_cast<red_ifs>(h)->id;
        return send_built(owner, h, "rts_cos_reddelmput", rts_cosredmlen(0),
                          [&](mbuf* m) { return rts_cosredmput(RTM_OP_DELETE, 0, &t, m); });
    }
    cos_table* t = table_of(obj);
    if (t == nullptr) return EINVAL;
    return send_built(owner, h, "rts_cosredmput", rts_cosredmlen(t->count),
                      [&](mbuf* m) { return rts_cosredmput(op, 0, t, m); });
}
int red_info(ifstate** obj, ifstate_handle* h, void* buf) { return info_out(buf, red_identity(obj, h)); }
void red_log(ifstate* e, const char* tag, char* buf, int size, int) {
    red_ident id = red_identity(ifs_obj(e), &e->ifs_h);
    snprintf(buf, static_cast<size_t>(size), "%s  COS_RED: profile_id %d num_entries %d\n", tag, id.id, id.count);
}

struct table_ident {
    uint16_t id, type, count;
};
table_ident table_identity(ifstate** obj, ifstate_handle* h) {
    if (cos_table* t = table_of(obj)) return {t->id, t->type, t->count};
    auto* s = ifs_cast<table_ifs>(h);
    return {s->id, s->type, 0};
}
int table_info(ifstate** obj, ifstate_handle* h, void* buf) { return info_out(buf, table_identity(obj, h)); }

int rewrt_table_asyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if (op == RTM_OP_DELETE) {
        table_ident id = table_identity(nullptr, h);
        return send_built(owner, h, "rts_cos_rewrt_tabledelmput", rts_cosrewrtmlen(nullptr), [&](mbuf* m) {
            return rts_cosrewrtmput(RTM_OP_DELETE, 0, nullptr, id.id, 0, id.type, 0, m);
        });
    }
    cos_table* t = table_of(obj);
    if (t == nullptr) return EINVAL;
    return send_built(owner, h, "rts_cosrewrtmput", rts_cosrewrtmlen(t),
                      [&](mbuf* m) { return rts_cosrewrtmput(op, 0, t, t->id, 0, t->type, 0, m); });
}
void rewrt_table_log(ifstate* e, const char* tag, char* buf, int size, int) {
    table_ident id = table_identity(ifs_obj(e), &e->ifs_h);
    snprintf(buf, static_cast<size_t>(size), "%s  COS_REWRT_TABLE: tableid %d type %d num_entries %d\n", tag, id.id,
             id.type, id.count);
}

int class_table_asyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if (op == RTM_OP_DELETE) {
        table_ident id = table_identity(nullptr, h);
        return send_built(owner, h, "rts_cos_class_tabledelmput", rts_cosclassmlen(nullptr, 0), [&](mbuf* m) {
            // A type-5 table does not exist; the map form of any other type is count 0.
            return rts_cosclassmput(RTM_OP_DELETE, 0, nullptr, id.id, 0, id.type == 5 ? 0 : id.type, m);
        });
    }
    cos_table* t = table_of(obj);
    if (t == nullptr) return EINVAL;
    return send_built(owner, h, "rts_cosclassmput", rts_cosclassmlen(t, t->type),
                      [&](mbuf* m) { return rts_cosclassmput(op, 0, t, t->id, 0, t->type, m); });
}
void class_table_log(ifstate* e, const char* tag, char* buf, int size, int) {
    table_ident id = table_identity(ifs_obj(e), &e->ifs_h);
    snprintf(buf, static_cast<size_t>(size), "%s  COS_CLASS_TABLE: tableid %d type %d num_entries %d\n", tag, id.id,
             id.type, id.count);
}

// ---------------------------------------------------------------- 14/16 map slots

void map_device(ifstate** obj, const map_ifs* s, uint16_t* ifd_index, uint8_t* marker) {
    *ifd_index = s->ifd_index;
    *marker = s->marker;
    if (obj == nullptr) return;
    ifd* d = device_of_unit(s->ifl_index);
    *ifd_index = d != nullptr ? d->ifd_index : 0;
    *marker = marker_of(d);
}

struct rewrt_map_ident {
    uint32_t ifl;
    uint16_t id, type, proto, ifd;
    uint8_t marker, zero[3];
};
static_assert(sizeof(rewrt_map_ident) == 16);

int rewrt_map_asyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if (op != RTM_OP_DELETE && obj == nullptr) return EINVAL;
    auto* s = ifs_cast<map_ifs>(h);
    return send_built(owner, h, op == RTM_OP_DELETE ? "rts_cos_rewrt_iflmapdelmput" : "rts_cosrewrtmput",
                      rts_cosrewrtmlen(nullptr), [&](mbuf* m) {
                          return rts_cosrewrtmput(op, 0, nullptr, s->value, s->ifl_index, s->type, s->proto, m);
                      });
}
ifstate* rewrt_map_parent(rts_ifs_client* c, ifstate** obj) {
    if (obj == nullptr) return nullptr;
    auto* s = reinterpret_cast<map_ifs*>(*obj);
    if (ifstate* e = rts_ifstate_chk_if_interesting(c, unit_entry(s->ifl_index), 0)) return e;
    cos_table* t = rts_cos_get_rewrt_table(s->value);
    return t != nullptr ? rts_ifstate_chk_if_interesting(c, t->ifs, 1) : nullptr;
}
int rewrt_map_info(ifstate** obj, ifstate_handle* h, void* buf) {
    auto* s = ifs_cast<map_ifs>(h);
    rewrt_map_ident id = {s->ifl_index, s->value, s->type, s->proto, 0, 0, {}};
    map_device(obj, s, &id.ifd, &id.marker);
    return info_out(buf, id);
}
void rewrt_map_log(ifstate* e, const char* tag, char* buf, int size, int) {
    auto* s = reinterpret_cast<map_ifs*>(e);
    snprintf(buf, static_cast<size_t>(size), "%s  COS_REWRT_IFLMAP: iflidx %d tableid %d table_type %d proto %d\n", tag,
             s->ifl_index, s->value, s->type, s->proto);
}

struct class_map_ident {
    uint32_t ifl;
    uint16_t value, type, ifd;
    uint8_t marker, zero;
};
static_assert(sizeof(class_map_ident) == 12);

int class_map_asyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if (op != RTM_OP_DELETE && obj == nullptr) return EINVAL;
    auto* s = ifs_cast<map_ifs>(h);
    return send_built(owner, h, op == RTM_OP_DELETE ? "rts_cos_class_iflmapdelmput" : "rts_cosclassmput",
                      rts_cosclassmlen(nullptr, s->type), [&](mbuf* m) {
                          return rts_cosclassmput(op, 0, nullptr, s->value, s->ifl_index, s->type, m);
                      });
}
ifstate* class_map_parent(rts_ifs_client* c, ifstate** obj) {
    if (obj == nullptr) return nullptr;
    auto* s = reinterpret_cast<map_ifs*>(*obj);
    if (ifstate* e = rts_ifstate_chk_if_interesting(c, unit_entry(s->ifl_index), 0)) return e;
    if (s->type == 5) return nullptr;
    cos_table* t = rts_cos_get_class_table(s->value);
    return t != nullptr ? rts_ifstate_chk_if_interesting(c, t->ifs, 1) : nullptr;
}
int class_map_info(ifstate** obj, ifstate_handle* h, void* buf) {
    auto* s = ifs_cast<map_ifs>(h);
    class_map_ident id = {s->ifl_index, s->value, s->type, 0, 0, 0};
    map_device(obj, s, &id.ifd, &id.marker);
    return info_out(buf, id);
}
void class_map_log(ifstate* e, const char* tag, char* buf, int size, int) {
    auto* s = reinterpret_cast<map_ifs*>(e);
    snprintf(buf, static_cast<size_t>(size), "%s  COS_CLASS_IFLMAP: iflidx %d tableid %d table_type %d\n", tag,
             s->ifl_index, s->value, s->type);
}

// ---------------------------------------------------------------- 17-19 rates

cos_rate* rate_of(ifstate** obj) { return obj != nullptr ? container_of(obj, &cos_rate::ifs) : nullptr; }

struct rate_state {
    cos_rate r;
    uint16_t ifd;
    uint8_t marker;
};
rate_state rate_current(ifstate** obj, ifstate_handle* h) {
    if (cos_rate* r = rate_of(obj)) {
        ifd* d = device_of_unit(r->ifl_index);
        return {*r, static_cast<uint16_t>(d != nullptr ? d->ifd_index : 0), marker_of(d)};
    }
    auto* s = ifs_cast<rate_ifs>(h);
    return {s->del, s->ifd_index, s->marker};
}

template <int Kind>
int rate_asyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    static const char* const del[] = {"rts_cos_bandwidthdelmput", "rts_cos_policerdelmput", "rts_cos_shaperdelmput"};
    static const char* const put[] = {"rts_cosbwmput", "rts_cospolicermput", "rts_cosshapermput"};
    if (op != RTM_OP_DELETE && obj == nullptr) return EINVAL;
    rate_state st = rate_current(op == RTM_OP_DELETE ? nullptr : obj, h);
    return send_built(owner, h, op == RTM_OP_DELETE ? del[Kind] : put[Kind], rts_cosratemlen(Kind),
                      [&](mbuf* m) { return rts_cosratemput(Kind, op, 0, &st.r, m); });
}
ifstate* rate_parent(rts_ifs_client* c, ifstate** obj) {
    cos_rate* r = rate_of(obj);
    return r != nullptr ? rts_ifstate_chk_if_interesting(c, unit_entry(r->ifl_index), 0) : nullptr;
}

struct bw_ident {
    uint16_t ifd, zero2;
    uint32_t ifl, bw;
    uint8_t marker, zero13[3];
};
struct pol_ident {
    uint32_t ifl, bw, burst;
    uint16_t ifd;
    uint8_t marker, zero15;
};
static_assert(sizeof(bw_ident) == 16 && sizeof(pol_ident) == 16);

template <int Kind>
int rate_info(ifstate** obj, ifstate_handle* h, void* buf) {
    rate_state st = rate_current(obj, h);
    if (Kind == COS_BW) return info_out(buf, bw_ident{st.ifd, 0, st.r.ifl_index, st.r.bw, st.marker, {}});
    return info_out(buf, pol_ident{st.r.ifl_index, st.r.bw, st.r.burst, st.ifd, st.marker, 0});
}
template <int Kind>
void rate_log(ifstate* e, const char* tag, char* buf, int size, int) {
    rate_state st = rate_current(ifs_obj(e), &e->ifs_h);
    if (Kind == COS_BW)
        snprintf(buf, static_cast<size_t>(size), "%s COS_BANDWIDTH: iflidx %d ibw %d\n", tag, st.r.ifl_index, st.r.bw);
    else if (Kind == COS_POLICER)
        snprintf(buf, static_cast<size_t>(size), "%s  COS_POLICER: iflidx %d ibwidth %d iburst %d\n", tag,
                 st.r.ifl_index, st.r.bw, st.r.burst);
    else
        snprintf(buf, static_cast<size_t>(size), "%s  COS_SHAPER: iflidx %d obwidth %d oburst %d\n", tag,
                 st.r.ifl_index, st.r.bw, st.r.burst);
}

const rts_ifstate_methods rts_cos_fabric_methods = {
    .asyncmsg = fabric_asyncmsg, .ifstate_free = entry_free, .ifstate_info = fabric_info, .log = fabric_log};
const rts_ifstate_methods rts_cos_policy_methods = {.asyncmsg = policy_asyncmsg,
                                                    .get_parent = policy_parent,
                                                    .ifstate_free = entry_free,
                                                    .ifstate_info = policy_info,
                                                    .log = policy_log};
const rts_ifstate_methods rts_cos_red_methods = {
    .asyncmsg = red_asyncmsg, .ifstate_free = entry_free, .ifstate_info = red_info, .log = red_log};
const rts_ifstate_methods rts_cos_rewrt_table_methods = {
    .asyncmsg = rewrt_table_asyncmsg, .ifstate_free = entry_free, .ifstate_info = table_info, .log = rewrt_table_log};
const rts_ifstate_methods rts_cos_rewrt_iflmap_methods = {.asyncmsg = rewrt_map_asyncmsg,
                                                          .get_parent = rewrt_map_parent,
                                                          .ifstate_free = entry_free,
                                                          .ifstate_info = rewrt_map_info,
                                                          .log = rewrt_map_log};
const rts_ifstate_methods rts_cos_class_table_methods = {
    .asyncmsg = class_table_asyncmsg, .ifstate_free = entry_free, .ifstate_info = table_info, .log = class_table_log};
const rts_ifstate_methods rts_cos_class_iflmap_methods = {.asyncmsg = class_map_asyncmsg,
                                                          .get_parent = class_map_parent,
                                                          .ifstate_free = entry_free,
                                                          .ifstate_info = class_map_info,
                                                          .log = class_map_log};
template <int Kind>
constexpr rts_ifstate_methods rate_methods = {.asyncmsg = rate_asyncmsg<Kind>,
                                              .get_parent = rate_parent,
                                              .ifstate_free = entry_free,
                                              .ifstate_info = rate_info<Kind>,
                                              .log = rate_log<Kind>};

cos_info* cosinfo_of(const ifl* l) { return rts_cos_cosinfo(l->ifl_index); }

}  // namespace

// ---------------------------------------------------------------- object side

namespace {
struct fabric_ifs {
    ifstate head;
};
}  // namespace

void rts_cos_fabric_ifstate(int op, cos_fab_table_t* t) {
    if (op != RTM_OP_DELETE) (void)entry_attach<fabric_ifs>(IFS_KIND_COS_FABRIC, &t->ifs);
    else if (t->ifs != nullptr) entry_detach(t->ifs);
}

void rts_cos_policy_ifstate(int op, cos_policy* p) {
    if (op != RTM_OP_DELETE) {
        (void)entry_attach<policy_ifs>(IFS_KIND_COS_POLICY, &p->ifs);
        return;
    }
    if (p->ifs == nullptr) return;
    auto* s = reinterpret_cast<policy_ifs*>(p->ifs);
    s->ifd_index = p->ifd_index;
    s->ifl_index = p->ifl_index;
    s->policy_id = p->policy_id;
    s->fabric = p->fabric;
    s->marker = policy_marker(p);
    entry_detach(p->ifs);
}

void rts_cos_red_ifstate(int op, cos_table* p) {
    if (op != RTM_OP_DELETE) {
        if (auto* s = entry_attach<red_ifs>(IFS_KIND_COS_RED, &p->ifs)) s->id = p->id;
        return;
    }
    if (p->ifs != nullptr) entry_detach(p->ifs);
}

static void table_ifstate(int kind, int op, cos_table* t) {
    if (op != RTM_OP_DELETE) {
        (void)entry_attach<table_ifs>(kind, &t->ifs);
        return;
    }
    if (t->ifs == nullptr) return;
    auto* s = reinterpret_cast<table_ifs*>(t->ifs);
    s->id = t->id;
    s->type = t->type;
    entry_detach(t->ifs);
}
void rts_cos_rewrt_table_ifstate(int op, cos_table* t) { table_ifstate(IFS_KIND_COS_REWRT_TABLE, op, t); }
void rts_cos_class_table_ifstate(int op, cos_table* t) { table_ifstate(IFS_KIND_COS_CLASS_TABLE, op, t); }

// A map slot's entry lives in the unit's cos_info, which exists while the slot is bound.
static void map_ifstate(int kind, int op, ifl* l, ifstate** field, u_int value, u_int type, u_int proto) {
    if (op != RTM_OP_DELETE) {
        if (auto* s = entry_attach<map_ifs>(kind, field)) {
            s->ifl_index = l->ifl_index;
            s->value = static_cast<uint16_t>(value);
            s->type = static_cast<uint16_t>(type);
            s->proto = static_cast<uint16_t>(proto);
        }
        return;
    }
    if (*field == nullptr) return;
    auto* s = reinterpret_cast<map_ifs*>(*field);
    ifd* d = l->ifl_dev;
    s->ifd_index = d != nullptr ? d->ifd_index : 0;
    s->marker = marker_of(d);
    entry_detach(*field);
}

void rts_cos_rewrt_iflmap_ifstate(int op, ifl* l, u_int id, u_int type, u_int proto) {
    cos_info* ci = cosinfo_of(l);
    if (ci == nullptr || type >= COS_NTYPES || proto >= COS_NPROTO) return;
    map_ifstate(IFS_KIND_COS_REWRT_IFLMAP, op, l, &ci->rmap[type][proto].ifs, id, type, proto);
}

void rts_cos_class_iflmap_ifstate(int op, ifl* l, u_int value, u_int type) {
    cos_info* ci = cosinfo_of(l);
    if (ci == nullptr || type >= COS_NTYPES) return;
    map_ifstate(IFS_KIND_COS_CLASS_IFLMAP, op, l, &ci->cmap[type].ifs, value, type, 0);
}

void rts_cos_rate_ifstate(int kind, int op, cos_rate* r) {
    static const int kinds[] = {IFS_KIND_COS_BANDWIDTH, IFS_KIND_COS_POLICER, IFS_KIND_COS_SHAPER};
    if (op != RTM_OP_DELETE) {
        (void)entry_attach<rate_ifs>(kinds[kind], &r->ifs);
        return;
    }
    if (r->ifs == nullptr) return;
    auto* s = reinterpret_cast<rate_ifs*>(r->ifs);
    s->del = *r;
    s->del.ifs = nullptr;
    ifd* d = device_of_unit(r->ifl_index);
    s->ifd_index = d != nullptr ? d->ifd_index : 0;
    s->marker = marker_of(d);
    entry_detach(r->ifs);
}

void rts_cos_ifstate_init(void*) {
    int ret = 0;
    ret += rts_ifstate_register(IFS_KIND_COS_FABRIC, &rts_cos_fabric_methods, 0);
    ret += rts_ifstate_register(IFS_KIND_COS_CLASS_TABLE, &rts_cos_class_table_methods, 0);
    ret += rts_ifstate_register(IFS_KIND_COS_CLASS_IFLMAP, &rts_cos_class_iflmap_methods, 0);
    ret += rts_ifstate_register(IFS_KIND_COS_BANDWIDTH, &rate_methods<COS_BW>, 0);
    ret += rts_ifstate_register(IFS_KIND_COS_POLICER, &rate_methods<COS_POLICER>, 0);
    ret += rts_ifstate_register(IFS_KIND_COS_SHAPER, &rate_methods<COS_SHAPER>, 0);
    ret += rts_ifstate_register(IFS_KIND_COS_RED, &rts_cos_red_methods, 0);
    ret += rts_ifstate_register(IFS_KIND_COS_POLICY, &rts_cos_policy_methods, 0);
    ret += rts_ifstate_register(IFS_KIND_COS_REWRT_TABLE, &rts_cos_rewrt_table_methods, 0);
    ret += rts_ifstate_register(IFS_KIND_COS_REWRT_IFLMAP, &rts_cos_rewrt_iflmap_methods, 0);
    if (ret != 0) panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_cos_ifstate", 247);
}
SYSINIT(rts_cos_ifstate, STARTUP_CONFIGURE, STARTUP_ORDER_MIDDLE, rts_cos_ifstate_init, nullptr);

}  // namespace rk
