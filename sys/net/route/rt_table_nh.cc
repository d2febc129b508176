// A table's own next hops: the table next hop that lookups follow into the table, and the
// permanent next hops of its family.
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/route_table.h"

namespace rk {

rnh* rnh_table_alloc(rtb* t, iff* f, u_int index) {
    if (t->rtb_table_nh != nullptr) return t->rtb_table_nh;
    bool priv = f != nullptr && f->iff_ifl != nullptr && ifl_is_private(f->iff_ifl);
    rnh* nh = rnh_alloc2(sizeof(rnh_table), index, priv);
    if (nh != nullptr) {
        nh->rnh_iff = f;
        nh->rnh_output = discard_output;
        nh->rnh_type = RNH_TABLE;
        nh->rnh_flags = RNHF_TRANSIT | RNHF_NOREF_FREE;
        nh->rnh_tableid = t->rtb_id;
        rnh_as_table(nh)->rnht_table = t;
        rnh_attach(nh);
    }
    t->rtb_table_nh = nh;
    return nh;
}

void rnh_table_free(rnh* nh) {
    if (nh->rnh_type != RNH_TABLE) panic("rnh_table_free not table nexthop");
    rnh_table* tnh = rnh_as_table(nh);
    rtb* t = tnh->rnht_table;
    if (t == nullptr) return;
    tnh->rnht_table = nullptr;
    if (t->rtb_table_nh == nh) t->rtb_table_nh = nullptr;
    rnh_detach(nh);
}

static int perm_slot(int type) {
    switch (type) {
    case RNH_REJECT: return RTB_PERM_REJECT;
    case RNH_DISCARD: return RTB_PERM_DISCARD;
    case RNH_RECEIVE: return RTB_PERM_RECEIVE;
    case RNH_BROADCAST: return RTB_PERM_BROADCAST;
    case RNH_MULTICAST: return RTB_PERM_MULTICAST;
    case RNH_MDISCARD: return RTB_PERM_MDISCARD;
    case RNH_REJECT2: return RTB_PERM_REJECT2;
    default: return -1;
    }
}

int rt_table_getnh(rtb* t, int type, rnh** out) {
    int slot = perm_slot(type);
    if (slot < 0) {
        *out = nullptr;
        return EOPNOTSUPP;
    }
    *out = t->rtb_perm[slot];
    return 0;
}

rnh* rt_table_rnh_perm_alloc(iff* f, int (*output)(rnh*, mbuf*, int), int type, u_int index) {
    rnh* nh = rnh_alloc2(sizeof(rnh), index, 0);
    if (nh == nullptr) return nullptr;  // a table add that meets a full kernel fails, not the system
    nh->rnh_iff = f;
    nh->rnh_type = static_cast<uint8_t>(type);
    nh->rnh_output = output;
    rnh_attach(nh);
    return nh;
}

void rt_table_delete_all_perm_nh(rtb* t) {
    for (u_int i = 0; i < RTB_NPERM; i++) {
        if (t->rtb_perm[i] == nullptr) continue;
        rnh* nh = t->rtb_perm[i];
        t->rtb_perm[i] = nullptr;
        rnh_detach(nh);
    }
}

}  // namespace rk
