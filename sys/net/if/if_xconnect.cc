// Circuit cross-connects of Ethernet units: the family-36 record makes the one next hop that
// sends frames out of its unit; input units reach such next hops through 16-bit routes keyed
// by their index in the table of their label family. Frames are switched whole, never parsed.
#include "net/if/if_xconnect.h"

#include "ipc/mbuf.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "net/if/if_ether.h"
#include "net/if/if_request.h"
#include "net/net_request.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route_table.h"
#include "net/route/rtm_op.h"

namespace rk {

xc_counters xc_stats;

uint32_t xc_flags_settable() { return net_replicating_backup() ? XC_FLAGS_SETTABLE_BACKUP : XC_FLAGS_SETTABLE; }
uint32_t xc_flags_kept() { return net_replicating_backup() ? XC_FLAGS_KEPT_BACKUP : XC_FLAGS_KEPT; }

namespace {

ccc_iff* ccc_of(iff* f) {
    static_assert(offsetof(ccc_iff, cc_iff) == 0);
    RK_ASSERT(f->iff_af == AF_CCC);
    return reinterpret_cast<ccc_iff*>(f);
}

int ccc_ether_getrewrite(rnh*, uint8_t*) { return 0; }

const iff_procs ccc_ether_procs = {nullptr, ccc_ether_nhrequest, nullptr, nullptr, nullptr,
                                   nullptr, ccc_ether_getrewrite, nullptr, nullptr};

uint32_t unit_mtu(const ifl* l) {
    uint32_t mtu;
    memcpy(&mtu, l->ifl_link + IFL_LINK_MTU, sizeof mtu);
    return mtu;
}

void detach_nh(rnh** nh) {
    if (*nh == nullptr) return;
    rnh_detach(*nh);
    *nh = nullptr;
}

}  // namespace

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
    *out = nullptr;
    if (kind != 0 || type != RNH_UNICAST) return EINVAL;
    ccc_iff* c = ccc_of(f);
    rnh_output_t output = rewrite != nullptr ? ccc_ether_tag_output : ccc_ether_output;
    if (rnh* nh = c->cc_nh) {
        if (nh->rnh_output == output && (rewrite == nullptr || memcmp(nh->rnh_rewrite, rewrite, RNH_REWRITE_LEN) == 0)) {
            *out = nh;
            return 0;
        }
        detach_nh(&c->cc_nh);
    }
    u_int index = 0;
    rnh_addi_get_nhindex(&index, nullptr);
    rnh* nh = rnh_alloc2(sizeof(rnh), index, ifl_is_private(f->iff_ifl));
    if (nh == nullptr) return ENOMEM;
    nh->rnh_output = output;
    nh->rnh_iff = f;
    nh->rnh_type = RNH_UNICAST;
    if (rewrite != nullptr) memcpy(nh->rnh_rewrite, rewrite, RNH_REWRITE_LEN);
    c->cc_nh = nh;
    rnh_attach(nh);
    *out = nh;
    return 0;
}

int ccc_ether_output(rnh* nh, mbuf* m, int) {
    // A detached next hop still referenced by routes has lost its record.
    ifd* d = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl->ifl_dev : nullptr;
    if (d == nullptr || (d->ifd_state & IFDS_XC_STOP) || d->ifd_procs_.devoutput == nullptr) {
        m_freem(m);
        return ENETDOWN;
    }
    return d->ifd_procs_.devoutput(d, m);
}

int ccc_ether_tag_output(rnh* nh, mbuf* m, int flags) {
    if (m->m_pkthdr.len < 4) {
        m_freem(m);
        return EINVAL;
    }
    m_adj(m, 4);  // the label in front
    return ccc_ether_output(nh, m, flags);
}

int ccc_ether_input(ifl* l, mbuf* m) {
    xc_stats.ccc_in++;
    if ((l->ifl_dev->ifd_state & 0x8) || (l->ifl_flags & IFLF_DOWN2)) {
        xc_stats.ccc_down++;
        m_freem(m);
        return 0;
    }
    rnh* nh = ccc_findnh(l->ifl_index);
    if (nh == nullptr || nh->rnh_output == nullptr) {
        xc_stats.ccc_noroute++;
        m_freem(m);
        return 0;
    }
    (void)nh->rnh_output(nh, m, 0);
    return 0;
}

int ccc_ether_iffconfig(ifl* l, iff* f, int op, const void* msgv, iff** out, const void* filter) {
    const auto* msg = static_cast<const if_fam_msg*>(msgv);
    const auto* fi = static_cast<const iff_filter_info*>(filter);
    switch (op) {
    case RTM_OP_ADD: {
        auto* c = static_cast<ccc_iff*>(malloc(sizeof(ccc_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
        if (c == nullptr) return ENOMEM;
        f = &c->cc_iff;
        f->iff_procs_ = &ccc_ether_procs;
        f->iff_af = AF_CCC;
        f->iff_rtbid = msg->fm_rtbid;
        f->iff_mtu = unit_mtu(l);
        f->iff_flags = msg->fm_flags & xc_flags_settable();
        (void)iff_copy_filter(f, fi);
        if (int err = iff_attach(l, f)) {
            free(c, M_IFFAMILY);
            return err;
        }
        if (out != nullptr) *out = f;
        return 0;
    }
    case RTM_OP_CHANGE: {
        bool filters = iff_copy_filter(f, fi);
        uint32_t flags = (msg != nullptr ? msg->fm_flags : f->iff_flags) & xc_flags_settable();
        if (filters || flags != (f->iff_flags & xc_flags_settable())) {
            f->iff_flags = flags | (f->iff_flags & xc_flags_kept());
            iff_change(f);
        }
        return 0;
    }
    case RTM_OP_DELETE:
        detach_nh(&ccc_of(f)->cc_nh);
        iff_detach(f);
        free(f, M_IFFAMILY);
        return 0;
    default:
        return EOPNOTSUPP;
    }
}

}  // namespace rk
