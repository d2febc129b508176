// Reverse-path information: a route's interface-list next hop, for reverse-path checks.
#include "ipc/mbuf/mbuf.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/iflist.h"
#include "net/net_notify.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "net/route/route_table.h"

namespace rk {

struct rpf_walk_arg {
    int mode;
};

static int rt_rpf_info_update_if_rt(void* arg, rt* r) {
    int af = r->rt_nh != nullptr ? r->rt_nh->rnh_af : 0;
    rt_rpf_info_update(static_cast<rpf_walk_arg*>(arg)->mode, r, af, 1);
    return 0;
}

void rt_rpf_info_update(int mode, rt* r, int af, int walk) {
    rtb* t = rt_table_lookup(af, r->rt_tableid);
    if (t == nullptr) return;
    if ((mode == RT_RPF_RENEW || mode == RT_RPF_REMOVE) && rtx_rpf(r) != nullptr) {
        rt_ext* x = rt_ext_of(r);
        rnh* old = x->rt_rpf;
        x->rt_rpf = nullptr;  // the record stays for a renewal: trimmed below
        rnh_unref(old);
    }
    if (mode == RT_RPF_ADD || mode == RT_RPF_RENEW) {
        if (rtx_rpf(r) != nullptr) panic("route already has RPF info");
        // Without memory for the record the route goes without, as without an mbuf.
        mbuf* m = rt_ext_make(r) == 0 ? m_get(M_DONTWAIT, MT_DATA) : nullptr;
        if (m != nullptr) {
            uint16_t key = r->rt_ifl;
            memcpy(mtod<uint8_t*>(m), &key, sizeof key);
            m->m_len = sizeof key;
            iflist* l = nullptr;
            if (iflt_find(m, sizeof key, 0, IFLT_NH_TREE, &l) == 0) {
                rnh* nh = nullptr;
                if (iflt_nhrequest(0, 1, l, &nh) == 0 && nh != nullptr) {
                    rnh_ref(nh);
                    rtx_set_rpf(r, nh);
                }
                // The next hop holds the list for itself.
                iflt_free(l, IFLT_NH_TREE);
            }
            m_freem(m);
        }
    }
    rt_ext_trim(r);
    if (walk) {
        iff* f = iff_lookup(t->rtb_af, r->rt_ifl);
        if (f != nullptr && f->iff_ifl != nullptr && !(f->iff_ifl->ifl_flags & IFLF_NOPRIMARY_LO)) {
            rpf_walk_arg a = {mode};
            t->rtb_ops->rn_walk(t, r, RNW_HEADS, 0, rt_rpf_info_update_if_rt, &a);
        }
        rt_report(t, RTM_OP_CHANGE, r, nullptr, nullptr);
        net_replicate(&net_replication_ops::rt_change, r, nullptr, 0);
    }
}

}  // namespace rk
