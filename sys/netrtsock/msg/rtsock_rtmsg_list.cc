// The member lists of route and next-hop messages: unilist and indexed member entries, the
// resolve word and interface lists. Lengths and writes follow the same walk.
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/iflist.h"
#include "net/nexthop/rnh.h"
#include "net/nexthop/rnh_kinds.h"
#include "netrtsock/msg/rtsock_rtmsg.h"

namespace rk {


bool rts_rnh_dead(const rnh* nh) { return (nh->rnh_flags & RNHF_DEAD) != 0; }

constexpr int RTS_UNILIST_ENTRY = 36;  // a unilist member entry without its address item
constexpr u_int RTS_MAX_IFLIST = 500;  // interface indexes a message carries at most


static const uint8_t* member_item(const rnh* m, uint8_t* scratch, int full) {
    return rts_rnh_good_addr(m, scratch, full);
}

static int entry_len(int base, const rnh* m, int full) {
    uint8_t scratch[2];
    return rts_round4(base + rts_item_len(member_item(m, scratch, full)));
}

// The ten bytes every member entry starts with (length, type, flags, unit, index twice);
// the member's address item and its length come back.
static const uint8_t* entry_head(uint8_t* e, int base, const rnh* m, int full, uint8_t* scratch, int* itemlen) {
    const uint8_t* item = member_item(m, scratch, full);
    *itemlen = item != nullptr ? item[0] : 0;
    auto elen = static_cast<uint16_t>(rts_round4(base + *itemlen));
    uint16_t ifl = m->rnh_iff != nullptr && m->rnh_iff->iff_ifl != nullptr ? m->rnh_iff->iff_ifl->ifl_index : 0;
    memcpy(e, &elen, 2);
    e[2] = m->rnh_type;
    e[3] = m->rnh_flags;
    memcpy(e + 4, &ifl, 2);
    memcpy(e + 6, &m->rnh_index, 2);
    memcpy(e + 8, &m->rnh_index, 2);
    return item;
}

static void unilist_entry_put(rts_wcursor* w, const rnhl_slot& s, int full) {
    const rnh* m = s.nh;
    uint8_t scratch[2], e[RTS_UNILIST_ENTRY] = {};
    int itemlen;
    const uint8_t* item = entry_head(e, RTS_UNILIST_ENTRY, m, full, scratch, &itemlen);
    memcpy(e + 12, m->rnh_rewrite, RTS_ATTR_LEN);
    memcpy(e + 32, &s.weight, 2);
    memcpy(e + 34, &s.second, 2);
    rts_wput(w, e, RTS_UNILIST_ENTRY, false);
    rts_wput(w, item, itemlen);  // the entry's length is rounded like its item
}

constexpr int RTS_INDEXED_ENTRY = 44;  // an indexed member entry without its address item

// One entry of an indexed next hop's class: a member of the class's unilist (list non-null)
// or the class's own next hop.
static void indexed_entry_put(rts_wcursor* w, const rnh_idxd* x, u_int k, const rnh* list, const rnhl_slot* s,
                              int full) {
    const rnh* m = s != nullptr ? s->nh : x->rnhx_members[k];
    uint8_t scratch[2], e[RTS_INDEXED_ENTRY] = {};
    int itemlen;
    const uint8_t* item = entry_head(e, RTS_INDEXED_ENTRY, m, full, scratch, &itemlen);
    uint16_t listidx = list != nullptr ? list->rnh_index : 0, attr = x->rnhx_zero;
    memcpy(e + 10, &listidx, 2);
    memcpy(e + 12, &x->rnhx_class[k], 2);
    memcpy(e + 14, &attr, 2);
    memcpy(e + 16, m->rnh_rewrite, RTS_ATTR_LEN);
    if (s != nullptr) {
        memcpy(e + 36, &s->weight, 2);
        memcpy(e + 38, &s->second, 2);
    }
    rts_wput(w, e, RTS_INDEXED_ENTRY, false);
    rts_wput(w, item, itemlen);
}

constexpr int RTS_SAMPLE_ENTRY = 32;   // a sample member entry without its address item
constexpr int RTS_SERVICE_RECORD = 40;

// A sample member carries its own address item, never the family-only address.
static void sample_entry_put(rts_wcursor* w, const rnh* m) {
    uint8_t scratch[2], e[RTS_SAMPLE_ENTRY] = {};
    int itemlen;
    const uint8_t* item = entry_head(e, RTS_SAMPLE_ENTRY, m, 0, scratch, &itemlen);
    memcpy(e + 12, m->rnh_rewrite, RTS_ATTR_LEN);
    rts_wput(w, e, RTS_SAMPLE_ENTRY, false);
    rts_wput(w, item, itemlen);
}

static void service_record_put(rts_wcursor* w, const rnh* nh) {
    const auto* v = reinterpret_cast<const rnh_service*>(nh);
    uint8_t rec[RTS_SERVICE_RECORD] = {};
    memcpy(rec, &v->rnhv_id, 4);
    memcpy(rec + 4, v->rnhv_key, RNHSV_KEYLEN);  // the two selector bytes, then the name
    rts_wput(w, rec, RTS_SERVICE_RECORD);
}

int rts_rnh_sample_len(const rnh* nh) {
    if (nh->rnh_type != RNH_SAMPLE) return 0;
    return 4 * reinterpret_cast<const rnh_sample*>(nh)->rnhs_nwords;
}

const uint8_t* rts_rnh_sample_data(const rnh* nh) {
    return nh->rnh_type == RNH_SAMPLE ? reinterpret_cast<const rnh_sample*>(nh)->rnhs_params : nullptr;
}

// Walks the entries of an indexed next hop: fn(class, unilist or null, slot or null).
template <typename Fn>
static void indexed_walk(const rnh_idxd* x, Fn fn) {
    for (u_int k = 0; k < x->rnhx_count && k < RNHX_MAX_ENTRIES; k++) {
        const rnh* c = x->rnhx_members[k];
        if (c == nullptr) continue;
        if (c->rnh_type != RNH_UNILIST) {
            fn(k, nullptr, nullptr);
            continue;
        }
        const auto* l = reinterpret_cast<const rnh_list*>(c);
        for (u_int i = 0; i < l->rnhl_nhops && i < RNH_MAX_MEMBERS; i++) fn(k, c, &l->rnhl_slots[i]);
    }
}

static const iflist* ifl_list(const rnh* nh) { return nh->rnh_type == RNH_IFLIST ? iflt_nh_list(nh) : nullptr; }

// The list a next hop carries in a route message (route = true) or its own message: kind and
// bytes; a dead next hop carries none.
int rts_nh_list_len(const rnh* nh, int full, bool route, uint8_t* kind) {
    *kind = RTS_LIST_NONE;
    if (nh == nullptr || rts_rnh_dead(nh)) return 0;
    if (nh->rnh_type == RNH_UNILIST) {
        const auto* l = reinterpret_cast<const rnh_list*>(nh);
        int n = 0;
        for (u_int i = 0; i < l->rnhl_nhops && i < RNH_MAX_MEMBERS; i++) n += entry_len(RTS_UNILIST_ENTRY, l->rnhl_slots[i].nh, full);
        *kind = RTS_LIST_MEMBERS;
        return n;
    }
    if (nh->rnh_type == RNH_INDEXED) {
        const auto* x = reinterpret_cast<const rnh_idxd*>(nh);
        int n = 0;
        indexed_walk(x, [&](u_int k, const rnh*, const rnhl_slot* s) {
            n += entry_len(RTS_INDEXED_ENTRY, s != nullptr ? s->nh : x->rnhx_members[k], full);
        });
        *kind = RTS_LIST_INDEXED;
        return n;
    }
    if (!route && nh->rnh_type == RNH_SAMPLE) {
        const auto* x = reinterpret_cast<const rnh_sample*>(nh);
        int n = 0;
        for (u_int i = 0; i < x->rnhs_count && i < RNH_MAX_MEMBERS; i++) n += entry_len(RTS_SAMPLE_ENTRY, x->rnhs_members[i], 0);
        *kind = RTS_LIST_MEMBERS;
        return n;
    }
    if (!route && nh->rnh_type == RNH_SERVICE) {
        *kind = RTS_LIST_SERVICE;
        return RTS_SERVICE_RECORD;
    }
    if (route && nh->rnh_type == RNH_RESOLVE) {
        *kind = RTS_LIST_RESOLVE;
        return 4;
    }
    const iflist* il = route ? nullptr : ifl_list(nh);
    if (il == nullptr) return 0;
    *kind = RTS_LIST_IFLIST;
    return 2 * static_cast<int>(il->il_count < RTS_MAX_IFLIST ? il->il_count : RTS_MAX_IFLIST);
}

void rts_nh_list_put(rts_wcursor* w, const rnh* nh, int full, uint8_t kind, int len) {
    if (kind == RTS_LIST_MEMBERS && nh->rnh_type == RNH_SAMPLE) {
        const auto* x = reinterpret_cast<const rnh_sample*>(nh);
        for (u_int i = 0; i < x->rnhs_count && i < RNH_MAX_MEMBERS; i++) sample_entry_put(w, x->rnhs_members[i]);
    } else if (kind == RTS_LIST_SERVICE) {
        service_record_put(w, nh);
    } else if (kind == RTS_LIST_MEMBERS) {
        const auto* l = reinterpret_cast<const rnh_list*>(nh);
        for (u_int i = 0; i < l->rnhl_nhops && i < RNH_MAX_MEMBERS; i++) unilist_entry_put(w, l->rnhl_slots[i], full);
    } else if (kind == RTS_LIST_INDEXED) {
        const auto* x = reinterpret_cast<const rnh_idxd*>(nh);
        indexed_walk(x, [&](u_int k, const rnh* l, const rnhl_slot* s) { indexed_entry_put(w, x, k, l, s, full); });
    } else if (kind == RTS_LIST_RESOLVE) {
        rts_wput(w, &reinterpret_cast<const rnh_resolve*>(nh)->rnhr_params, 4);
    } else if (kind == RTS_LIST_IFLIST) {
        rts_wput(w, ifl_list(nh)->il_entries, len);
    }
}

}  // namespace rk
