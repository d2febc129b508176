// Circuit cross-connects of Ethernet units: the family-36 record makes the one next hop that
// sends frames out of its unit; input units reach such next hops through 16-bit routes keyed
// by their index in the table of their label family. Frames are switched whole, never parsed.
// What the kinds share is in if_xconnect_enc.cc.
#include "net/if/if_xconnect.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "net/if/if_ether.h"
#include "net/if/if_request.h"
#include "net/if/if_xconnect_enc.h"
#include "net/net_request.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route_table.h"
#include "net/route/rtm_op.h"

namespace rk {

xc_counters xc_stats;

uint32_t xc_flags_settable() { return net_replicating_backup() ? XC_FLAGS_SETTABLE_BACKUP : XC_FLAGS_SETTABLE; }
uint32_t xc_flags_kept() { return net_replicating_backup() ? XC_FLAGS_KEPT_BACKUP : XC_FLAGS_KEPT; }

int ccc_ether_getrewrite(rnh*, uint8_t*) { return 0; }

const iff_procs ccc_ether_procs = {nullptr, ccc_ether_nhrequest, nullptr, nullptr, nullptr,
                                   nullptr, ccc_ether_getrewrite, nullptr, nullptr};

rnh* ccc_findnh(u_int index) {
    iff* f = iff_lookup(AF_MPLS, index);
    if (f == nullptr) return nullptr;
    rtb* t = f->iff_rtbid == RTB_ID_BYNAME ? rt_table_default[AF_MPLS] : rt_table_lookup(AF_MPLS, f->iff_rtbid);
    if (t == nullptr || t->rtb_head == nullptr) return nullptr;
    uint16_t k = static_cast<uint16_t>(index << 2);
    const uint8_t key[2] = {static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
    rt* r = rn_find(t, 16, key, 0, 0, 0, 0);
    return r != nullptr ? r->rt_nh : nullptr;
}

int ccc_ether_nhrequest(rtb*, iff* f, int type, uint32_t, const uint8_t*, u_int, u_int, uint32_t kind,
                        const void*, const uint8_t* rewrite, rnh** out) {
    return xc_nhrequest(xc_kind::ether, f, type, kind, rewrite, out);
}

int ccc_ether_output(rnh* nh, mbuf* m, int) { return xc_output(nh, m); }
int ccc_ether_tag_output(rnh* nh, mbuf* m, int) { return xc_tag_output(nh, m); }

int ccc_ether_input(ifl* l, mbuf* m) {
    if ((l->ifl_dev->ifd_state & 0x8) || (l->ifl_flags & IFLF_DOWN2)) {
        xc_stats.ccc_in++;
        xc_stats.ccc_down++;
        m_freem(m);
        return 0;
    }
    return xc_switch(l->ifl_index, m);
}

int ccc_ether_iffconfig(ifl* l, iff* f, int op, const void* msg, iff** out, const void* filter) {
    return xc_iffconfig(xc_kind::ether, l, f, op, msg, out, filter);
}

}  // namespace rk
