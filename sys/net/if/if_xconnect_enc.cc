// Circuit cross-connects over ATM circuits, frame-relay circuits and PPP links: each kind's
// family record makes the one next hop that sends frames out of its unit, and input units
// find theirs through ccc_findnh. The PPP device carries a single cross-connect unit whose
// "CCC-Down" status is told to the far end with control frames.
#include "net/if/if_xconnect_enc.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/support/log.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "net/if/if_ether.h"
#include "net/if/if_request.h"
#include "net/if/if_vc.h"
#include "net/if/if_xconnect.h"
#include "net/net_request.h"
#include "net/nexthop/rnh.h"
#include "net/route/rtm_op.h"

namespace rk {

namespace {

struct xc_outputs {
    rnh_output_t plain, tag;
};

ccc_iff* record_of(iff* f) {
    static_assert(offsetof(ccc_iff, cc_iff) == 0);
    RK_ASSERT(f->iff_af == AF_CCC || f->iff_af == AF_TCC);
    return reinterpret_cast<ccc_iff*>(f);
}

uint32_t u32_at(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
uint32_t unit_mtu(const ifl* l) { return u32_at(l->ifl_link + IFL_LINK_MTU); }
uint32_t dev_mtu(const ifd* d) { return u32_at(d->ifd_attr + IFDA_MTU); }

int family_of(xc_kind k, const ifl* l) {
    uint8_t e = ifl_encaps(l);
    switch (k) {
    case xc_kind::atm: return e == XC_ENC_ATM_TCC1 || e == XC_ENC_ATM_TCC2 ? AF_TCC : AF_CCC;
    case xc_kind::fr: return e == XC_ENC_FR_TCC ? AF_TCC : AF_CCC;
    case xc_kind::ppp: return l->ifl_link[IFL_LINK_KIND] == XC_LINK_KIND_PPP_TCC ? AF_TCC : AF_CCC;
    case xc_kind::ether: return AF_CCC;
    }
    return AF_CCC;
}

uint32_t mtu_of(xc_kind k, const ifl* l, int af) {
    if (k != xc_kind::ppp) return unit_mtu(l);
    uint32_t mtu = dev_mtu(l->ifl_dev);
    return af == AF_TCC && mtu >= 4 ? mtu - 4 : mtu;
}

const iff_procs* procs_of(xc_kind k) {
    switch (k) {
    case xc_kind::atm: return &ccc_atm_procs;
    case xc_kind::fr: return &ccc_fr_procs;
    case xc_kind::ppp: return &ccc_ppp_procs;
    case xc_kind::ether: return &ccc_ether_procs;
    }
    return nullptr;
}

void detach_nh(ccc_iff* c, bool atm) {
    rnh* nh = c->cc_nh;
    if (nh == nullptr) return;
    if (ifl* l = c->cc_iff.iff_ifl; atm && l != nullptr) {
        ifvc* vc = ifvc_findnext(l, nullptr);
        if (vc != nullptr && vc->ifvc_nh == nh) vc->ifvc_nh = nullptr;
    }
    c->cc_nh = nullptr;
    rnh_detach(nh);
}

}  // namespace

int xc_nhrequest(xc_kind k, iff* f, int type, uint32_t kind, const uint8_t* rewrite, rnh** out) {
    static const xc_outputs outs_of[] = {{ccc_atm_output, ccc_atm_tag_output},
                                         {ccc_fr_output, ccc_fr_tag_output},
                                         {ccc_ppp_output, ccc_ppp_tag_output},
                                         {ccc_ether_output, ccc_ether_tag_output}};
    const xc_outputs outs = outs_of[static_cast<int>(k)];
    bool atm = k == xc_kind::atm;
    *out = nullptr;
    if (kind != 0 || type != RNH_UNICAST) return EINVAL;
    ccc_iff* c = record_of(f);
    rnh_output_t output = rewrite != nullptr ? outs.tag : outs.plain;
    if (rnh* nh = c->cc_nh) {
        if (nh->rnh_output == output && (rewrite == nullptr || memcmp(nh->rnh_rewrite, rewrite, RNH_REWRITE_LEN) == 0)) {
            *out = nh;
            return 0;
        }
        detach_nh(c, atm);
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
    if (atm) {
        ifvc* vc = ifvc_findnext(f->iff_ifl, nullptr);
        if (vc != nullptr) vc->ifvc_nh = nh;
        else
            log(LOG_DEBUG, "%s:(%s) ADD vn->vn_nh vpcinode not found \n", "ccc_atm_nhrequest",
                f->iff_ifl->ifl_dev->ifd_name);
    }
    *out = nh;
    return 0;
}

int xc_output(rnh* nh, mbuf* m) {
    // A detached next hop still referenced by routes has lost its record.
    ifd* d = nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != nullptr ? nh->rnh_iff->iff_ifl->ifl_dev : nullptr;
    if (d == nullptr || (d->ifd_state & IFDS_XC_STOP) || d->ifd_procs_.devoutput == nullptr) {
        m_freem(m);
        return ENETDOWN;
    }
    return d->ifd_procs_.devoutput(d, m);
}

int xc_tag_output(rnh* nh, mbuf* m) {
    if (m->m_pkthdr.len < 4) {
        m_freem(m);
        return EINVAL;
    }
    m_adj(m, 4);  // the label in front
    return xc_output(nh, m);
}

int xc_switch(u_int index, mbuf* m) {
    xc_stats.ccc_in++;
    rnh* nh = ccc_findnh(index);
    if (nh == nullptr || nh->rnh_output == nullptr) {
        xc_stats.ccc_noroute++;
        m_freem(m);
        return 0;
    }
    (void)nh->rnh_output(nh, m, 0);
    return 0;
}

int xc_iffconfig(xc_kind k, ifl* l, iff* f, int op, const void* msgv, iff** out, const void* filter) {
    const auto* msg = static_cast<const if_fam_msg*>(msgv);
    const auto* fi = static_cast<const iff_filter_info*>(filter);
    // Only PPP and Ethernet records take flags from the daemon.
    bool flagged = k == xc_kind::ppp || k == xc_kind::ether;
    switch (op) {
    case RTM_OP_ADD: {
        if (msg == nullptr) return EINVAL;
        auto* c = static_cast<ccc_iff*>(malloc(sizeof(ccc_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
        if (c == nullptr) return ENOMEM;
        f = &c->cc_iff;
        f->iff_procs_ = procs_of(k);
        f->iff_af = static_cast<uint8_t>(family_of(k, l));
        f->iff_rtbid = msg->fm_rtbid;
        f->iff_mtu = mtu_of(k, l, f->iff_af);
        if (flagged) f->iff_flags = msg->fm_flags & xc_flags_settable();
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
        if (filters || (flagged && flags != (f->iff_flags & xc_flags_settable()))) {
            f->iff_flags = flags | (f->iff_flags & xc_flags_kept());
            iff_change(f);
        }
        return 0;
    }
    case RTM_OP_DELETE:
        detach_nh(record_of(f), k == xc_kind::atm);
        iff_detach(f);
        free(f, M_IFFAMILY);
        return 0;
    default:
        return EOPNOTSUPP;
    }
}


const iff_procs ccc_atm_procs = {nullptr, ccc_atm_nhrequest, nullptr, nullptr, nullptr,
                                 nullptr, ccc_atm_getrewrite, nullptr, nullptr};
const iff_procs ccc_fr_procs = {nullptr, ccc_fr_nhrequest, nullptr, nullptr, nullptr,
                                nullptr, ccc_fr_getrewrite, nullptr, nullptr};
const iff_procs ccc_ppp_procs = {nullptr, ccc_ppp_nhrequest, nullptr, nullptr, nullptr,
                                 nullptr, ccc_ppp_getrewrite, nullptr, nullptr};

int ccc_atm_iffconfig(ifl* l, iff* f, int op, const void* msg, iff** out, const void* filter) {
    return xc_iffconfig(xc_kind::atm, l, f, op, msg, out, filter);
}
int ccc_fr_iffconfig(ifl* l, iff* f, int op, const void* msg, iff** out, const void* filter) {
    return xc_iffconfig(xc_kind::fr, l, f, op, msg, out, filter);
}
int ccc_ppp_iffconfig(ifl* l, iff* f, int op, const void* msg, iff** out, const void* filter) {
    return xc_iffconfig(xc_kind::ppp, l, f, op, msg, out, filter);
}

int ccc_atm_nhrequest(rtb*, iff* f, int type, uint32_t, const uint8_t*, u_int, u_int, uint32_t kind, const void*,
                      const uint8_t* rewrite, rnh** out) {
    return xc_nhrequest(xc_kind::atm, f, type, kind, rewrite, out);
}
int ccc_fr_nhrequest(rtb*, iff* f, int type, uint32_t, const uint8_t*, u_int, u_int, uint32_t kind, const void*,
                     const uint8_t* rewrite, rnh** out) {
    return xc_nhrequest(xc_kind::fr, f, type, kind, rewrite, out);
}
int ccc_ppp_nhrequest(rtb*, iff* f, int type, uint32_t, const uint8_t*, u_int, u_int, uint32_t kind, const void*,
                      const uint8_t* rewrite, rnh** out) {
    return xc_nhrequest(xc_kind::ppp, f, type, kind, rewrite, out);
}

int ccc_atm_output(rnh* nh, mbuf* m, int) { return xc_output(nh, m); }
int ccc_fr_output(rnh* nh, mbuf* m, int) { return xc_output(nh, m); }
int ccc_ppp_output(rnh* nh, mbuf* m, int) { return xc_output(nh, m); }
int ccc_atm_tag_output(rnh* nh, mbuf* m, int) { return xc_tag_output(nh, m); }
int ccc_fr_tag_output(rnh* nh, mbuf* m, int) { return xc_tag_output(nh, m); }
int ccc_ppp_tag_output(rnh* nh, mbuf* m, int) { return xc_tag_output(nh, m); }
// Circuits and links carry no link header the forwarding engine would rewrite.
int ccc_atm_getrewrite(rnh*, uint8_t*) { return 0; }
int ccc_fr_getrewrite(rnh*, uint8_t*) { return 0; }
int ccc_ppp_getrewrite(rnh*, uint8_t*) { return 0; }

int ccc_atm_input(ifl* l, mbuf* m) { return xc_switch(l->ifl_index, m); }
int ccc_fr_input(ifl* l, mbuf* m) { return xc_switch(l->ifl_index, m); }

int ccc_ppp_input(ifd* d, mbuf* m) {
    ifl* l = ifl_findnext(d, nullptr);
    if ((d->ifd_state & IFDS_XC_KEEPALIVE) || l == nullptr || (l->ifl_flags & IFLF_DOWN2)) {
        xc_stats.ccc_in++;
        xc_stats.ccc_down++;
        m_freem(m);
        return 0;
    }
    return xc_switch(l->ifl_index, m);
}

// ---------------------------------------------------------------- the PPP unit

bool sppp_is_ccc(const ifl* l) {
    uint8_t e = ifl_encaps(l);
    return e == XC_ENC_PPP || e == XC_ENC_CISCO;
}

int ccc_ppp_cp_send(ifl* l) {
    ifd* d = l->ifl_dev;
    static const uint8_t lcp_term[XC_LCP_TERM_LEN] = {0xff, 0x03, 0xc0, 0x21, 0x05, 0x00, 0x00, 0x04};
    uint8_t slarp[XC_SLARP_LEN] = {0x8f, 0x00, 0x80, 0x35, 0, 0, 0, 2, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    timeval up;
    getmicrouptime(&up);
    xc_put32(slarp + 18, static_cast<uint32_t>(up.tv_sec) * 1000);
    bool ppp = ifl_encaps(l) == XC_ENC_PPP;
    const uint8_t* frame = ppp ? lcp_term : slarp;
    int len = ppp ? XC_LCP_TERM_LEN : XC_SLARP_LEN;
    if (d == nullptr || d->ifd_procs_.devoutput == nullptr) return ENETDOWN;
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) return ENOBUFS;
    memcpy(m->m_data, frame, static_cast<size_t>(len));
    m->m_len = m->m_pkthdr.len = len;
    m->m_flags |= M_PRIO;
    m->m_pkthdr.nh_index = l->ifl_index;
    return d->ifd_procs_.devoutput(d, m);
}

namespace {

uint16_t ppp_unit_flags() { return net_replicating_backup() ? XC_PPP_UNIT_FLAGS_BACKUP : XC_PPP_UNIT_FLAGS; }

bool is_ccc_unit(const ifl* l) {
    for (const iff* f = l->ifl_families.first(); f != nullptr; f = l->ifl_families.next(f))
        if (f->iff_af == AF_CCC || f->iff_af == AF_TCC) return true;
    return false;
}

int ppp_unit_add(ifd* d, const if_unit_msg* m, ifl** out) {
    if (ifl_findnext(d, nullptr) != nullptr) return EEXIST;
    auto* l = static_cast<ifl*>(malloc(sizeof(ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
    if (l == nullptr) return ENOMEM;
    uint32_t mtu = m->um_link != nullptr ? u32_at(m->um_link + IFL_LINK_MTU) : 0;
    if (mtu == 0) mtu = dev_mtu(d);
    memcpy(l->ifl_link + IFL_LINK_MTU, &mtu, sizeof mtu);
    l->ifl_link[IFL_LINK_KIND] = XC_LINK_KIND_PPP;
    l->ifl_link[IFL_LINK_ENCAPS] = d->ifd_attr[IFDA_FRAMING] == XC_FRAMING_PPP ? XC_ENC_PPP : XC_ENC_CISCO;
    l->ifl_flags = static_cast<uint16_t>((m->um_flags & ppp_unit_flags()) | XC_PPP_UNIT_ALWAYS);
    l->ifl_index = m->um_index;
    l->ifl_linkp1 = m->um_linkp1 != 0 ? m->um_linkp1 : u32_at(d->ifd_attr + IFDA_LINKP1);
    l->ifl_linkp2 = m->um_linkp2 != 0 ? m->um_linkp2 : u32_at(d->ifd_attr + IFDA_LINKP2);
    if (int err = ifl_attach(d, l)) {
        free(l, M_IFLOGICAL);
        return err;
    }
    if (out != nullptr) *out = l;
    return 0;
}

void ppp_ccc_status(ifd* d, ifl* l, uint16_t value) {
    if ((d->ifd_state & IFDS_ADMINDOWN) || (l->ifl_flags & (IFLF_DOWN1 | IFLF_DOWN2))) return;
    if (value != 0) {
        log(LOG_WARNING, "%s: received CCC status, setting CCC-Down\n", d->ifd_name);
        l->ifl_flags |= IFLF_CCC_DOWN;
        const iff* f = l->ifl_families.first();
        if (f != nullptr && (f->iff_flags & XC_IFF_NO_SIGNAL)) return;
        for (int i = 0; i < XC_CCC_DOWN_FRAMES; i++) (void)ccc_ppp_cp_send(l);
    } else if (l->ifl_flags & IFLF_CCC_DOWN) {
        log(LOG_WARNING, "%s: received CCC status, removing CCC-Down status\n", d->ifd_name);
        l->ifl_flags &= static_cast<uint16_t>(~IFLF_CCC_DOWN);
    }
}

}  // namespace

int ccc_ppp_iflconfig(ifd* d, ifl* l, int op, const void* msgv, ifl** out) {
    const auto* m = static_cast<const if_unit_msg*>(msgv);
    // The one unit is number 0 and carries no tag.
    if (m == nullptr || m->um_unit != 0 || m->um_vlan != nullptr) return EINVAL;
    switch (op) {
    case RTM_OP_ADD: return ppp_unit_add(d, m, out);
    case RTM_OP_CHANGE: {
        if (l == nullptr) return EINVAL;
        uint16_t value = 0;
        if (is_ccc_unit(l) && m->um_info != nullptr && if_process_ccc_info(l, m->um_info, 1, &value) == 1) {
            ppp_ccc_status(d, l, value);
            return 0;
        }
        uint16_t down = m->um_flags & IFLF_DOWN2;
        if ((l->ifl_flags & IFLF_DOWN2) != down) {
            l->ifl_flags = static_cast<uint16_t>((l->ifl_flags & ~IFLF_DOWN2) | down);
            ifl_change(l, IFL_CHG_FLAGS);
        }
        return 0;
    }
    case RTM_OP_DELETE:
        if (l == nullptr) return EINVAL;
        ifl_detach(l);
        free(l, M_IFLOGICAL);
        return 0;
    default:
        return 0;
    }
}

uint32_t ccc_reset_ka(ifd* d, uint32_t flags) {
    uint32_t result = 0;
    if (d->ifd_state & IFDS_XC_KEEPALIVE) {
        d->ifd_state &= static_cast<uint16_t>(~IFDS_XC_KEEPALIVE);
        result |= XC_KA_DEV_CLEARED;
    }
    ifl* l = ifl_findnext(d, nullptr);
    if (l == nullptr) return result;
    uint16_t before = l->ifl_flags;
    if (flags & XC_KA_CLEAR) l->ifl_flags &= static_cast<uint16_t>(~IFLF_DOWN1);
    else if (flags & XC_KA_SET) l->ifl_flags |= IFLF_DOWN1;
    else l->ifl_flags &= static_cast<uint16_t>(~IFLF_DOWN1);
    if (l->ifl_flags == before) return result;
    ifl_change(l, IFL_CHG_FLAGS);
    return result | XC_KA_UNIT_CHANGED;
}

}  // namespace rk
