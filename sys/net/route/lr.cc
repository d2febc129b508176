// Logical routers: the groups of route tables, each with a default table per family.
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/route/route_table.h"

namespace rk {

ift lrtable;

int lr_alloc(u_int id, u_int namelen, const char* name, lr** out) {
    auto* l = static_cast<lr*>(malloc(sizeof(lr), M_LOGICALROUTER, M_NOWAIT | M_ZERO));
    if (l == nullptr) return ENOMEM;
    l->lr_id = static_cast<uint8_t>(id);
    if (name != nullptr) memcpy(l->lr_name, name, min(namelen, RTB_NAME_LENGTH));
    l->lr_name[RTB_NAME_LENGTH - 1] = '\0';
    int err = ift_insert(&lrtable, l, id);
    if (err != 0) {
        free(l, M_LOGICALROUTER);
        return err;
    }
    *out = l;
    return 0;
}

void lr_rtb_attach(struct rtb* rtb, struct lr* lr) {
    struct rtb* t = rtb;
    struct lr* l = lr;
    if (l == nullptr) {
        log(LOG_ERR, "%s: rtb id %d name %s lr is null\n", "lr_rtb_attach", t->rtb_id, t->rtb_name);
        return;
    }
    RK_ASSERT(rtb->rtb_lrid == lr->lr_id);
    t->rtb_lrname = l->lr_name;
    struct rtb*& dflt = l->lr_default[t->rtb_af];
    if (dflt == nullptr || dflt->rtb_id > t->rtb_id) dflt = t;
    l->lr_references++;
}

void lr_rtb_detach(rtb* t) {
    auto* lr = static_cast<struct lr*>(ift_lookup(&lrtable, t->rtb_lrid));
    struct lr* l = lr;
    if (l == nullptr) {
        log(LOG_ERR, "%s: could not find logical router id %d for rtb %d name %s\n", "lr_rtb_detach",
            t->rtb_lrid, t->rtb_id, t->rtb_name);
        return;
    }
    struct rtb*& dflt = l->lr_default[t->rtb_af];
    if (dflt == t) {
        rtb* next = nullptr;
        for (u_int id = t->rtb_id;;) {
            next = static_cast<rtb*>(ift_getnext(&rt_table_list[t->rtb_af], id, false));
            if (next == nullptr) break;
            if (!(next->rtb_flags & RTBF_DELETED) && next->rtb_lrid == t->rtb_lrid && next != t) break;
            id = next->rtb_id;
        }
        log(LOG_DEBUG, "%s: Updated default rtb for lr %d af %d from rtbid %d to rtbid %d\n",
            "lr_rtb_detach", l->lr_id, t->rtb_af, t->rtb_id, next != nullptr ? next->rtb_id : -1);
        dflt = next;
    }
    RK_ASSERT(lr->lr_references > 0);
    if (--l->lr_references == 0) {
        ift_remove(&lrtable, l->lr_id);
        log(LOG_DEBUG, "%s: Freeing logical router id %d\n", "lr_rtb_detach", l->lr_id);
        free(l, M_LOGICALROUTER);
    }
}

}  // namespace rk
