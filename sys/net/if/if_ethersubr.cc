// Ethernet attach defaults, frame input and dispatch, device-change propagation and family
// configuration. ether_input runs whole at splimp and always consumes the frame.
#include "kern/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if_8023ad.h"
#include "net/if/if_ether.h"
#include "net/if/if_request.h"
#include "net/if/if_xconnect.h"
#include "net/net_notify.h"

SET_DECLARE(ether_family_set);

namespace rk {

// The family that takes frames of `type`, or the one configured for `af`; null for none.
static const ether_family* family_of_type(uint16_t type) {
    for (void** p = SET_BEGIN(ether_family_set); p < SET_LIMIT(ether_family_set); p++) {
        auto* ef = static_cast<const ether_family*>(*p);
        if (type != 0 && (ef->ef_types[0] == type || ef->ef_types[1] == type)) return ef;
    }
    return nullptr;
}
static const ether_family* family_of_af(int af) {
    for (void** p = SET_BEGIN(ether_family_set); p < SET_LIMIT(ether_family_set); p++) {
        auto* ef = static_cast<const ether_family*>(*p);
        if (ef->ef_af == af) return ef;
    }
    return nullptr;
}

static void ether_input_proc(ifd* d, mbuf* m) { (void)ether_input(d, m); }

ether_ifd* ether_of(ifd* d) {
    RK_ASSERT(d->ifd_procs_.iflconfig == ether_iflconfig);
    static_assert(offsetof(ether_ifd, ed_if) == 0);
    return reinterpret_cast<ether_ifd*>(d);
}

static void set_lladdr(ether_lladdr* a, const uint8_t* mac) {
    a->sdl_len = sizeof *a;
    a->sdl_family = AF_LINK;
    a->sdl_index = 0;
    a->sdl_type = IFD_MEDIA_ETHER;
    a->sdl_nlen = 0;
    a->sdl_alen = ETHER_ADDR_LEN;
    a->sdl_slen = 0;
    memcpy(a->sdl_data, mac, ETHER_ADDR_LEN);
}

void ether_ifattach(ether_ifd* ed) {
    ifd* d = &ed->ed_if;
    d->ifd_attr[IFDA_LINKHDR] = ETHER_HDR_LEN;
    uint32_t mtu = ETHER_MTU_DEFAULT;
    memcpy(d->ifd_attr + IFDA_MTU, &mtu, sizeof mtu);
    d->ifd_attr[IFDA_MEDIA] = IFD_MEDIA_ETHER;
    d->ifd_attr[IFDA_ATTR16] = 3;
    d->ifd_attr[IFDA_ATTR17] = 1;
    d->ifd_attr[IFDA_ATTR13] = 0;
    memset(d->ifd_attr + IFDA_LINKP1, 0, 8);
    // The driver stored the MAC in the link-address record before calling.
    uint8_t mac[ETHER_ADDR_LEN];
    memcpy(mac, ed->ed_lladdr.sdl_data, sizeof mac);
    static const uint8_t broadcast[ETHER_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    set_lladdr(&ed->ed_lladdr, mac);
    set_lladdr(&ed->ed_broadaddr, broadcast);
    d->ifd_lladdr = reinterpret_cast<const uint8_t*>(&ed->ed_lladdr);
    d->ifd_broadaddr = reinterpret_cast<const uint8_t*>(&ed->ed_broadaddr);
    d->ifd_lladdr2 = nullptr;
    d->ifd_traffic[IF_TRAFFIC_KIND] = IF_TRAFFIC_KIND_SETUP;
    d->ifd_procs_.input = ether_input_proc;
    d->ifd_procs_.iflconfig = ether_iflconfig;
    d->ifd_procs_.iffconfig = ether_iffconfig;
    if (i802_filter_init(ed, M_NOWAIT) != 0) panic("ether_attach filter init");
    if (ifd_attach(d) != 0) panic("ether_ifattach");
}

void ether_ifdetach(ether_ifd* ed) {
    ifd_detach(&ed->ed_if);
    i802_filter_free(&ed->ed_macfilter);
}

bool ether_is_ccc(const ifl* l) {
    uint8_t e = ifl_encaps(l);
    return e == 27 || e == 45 || e == 39;
}

namespace {

constexpr uint16_t IFL_DOWN_BITS = IFLF_DOWN1 | IFLF_DOWN2;
constexpr uint16_t IFD_DOWN_BITS = IFDS_LINKDOWN | IFDS_ADMINDOWN;

uint16_t be16_at(const mbuf* m, u_int off) {
    const uint8_t* p = mtod<const uint8_t*>(m) + off;
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The unit at the top of the device's unit tree.
ifl* untagged_unit(ifd* d) {
    ifl* l = ifl_find(d, 0);
    return l != nullptr ? l : ifl_getnext(d, 0);
}

void count64(uint32_t* words, u_int at, uint32_t add) {
    uint64_t v = uint64_t(words[at]) | uint64_t(words[at + 1]) << 32;
    v += add;
    words[at] = static_cast<uint32_t>(v);
    words[at + 1] = static_cast<uint32_t>(v >> 32);
}

// The unit a frame is for, its type after any tag and its link-header length; null drops.
struct classified {
    ifl* unit;
    uint16_t type;
    u_int hdrlen;
    int err;
};

classified classify(ether_ifd* ed, mbuf*& m) {
    ifd* d = &ed->ed_if;
    bool tagged_dev = d->ifd_attr[IFDA_LINKHDR] == ETHER_VLAN_HDR_LEN;
    bool member = d->ifd_aggr != 0;
    uint16_t kind = static_cast<uint16_t>(d->ifd_attr[IFDA_KIND] << 8 | d->ifd_attr[IFDA_KIND + 1]);
    uint16_t t = be16_at(m, ETHER_TYPE_OFF);
    if (t != ETHERTYPE_VLAN && !tagged_dev) return {untagged_unit(d), t, ETHER_HDR_LEN, 0};
    if (t == ETHERTYPE_SLOW && tagged_dev) return {member ? untagged_unit(d) : nullptr, t, ETHER_HDR_LEN, 0};
    if (t == ETHERTYPE_VLAN && tagged_dev) {
        if (m->m_len < int(ETHER_VLAN_HDR_LEN) && (m = m_pullup(m, ETHER_VLAN_HDR_LEN)) == nullptr)
            return {nullptr, 0, 0, 0};
        uint16_t vid = be16_at(m, ETHER_TAG_OFF) & VLAN_ID_MASK;
        uint16_t inner = be16_at(m, ETHER_INNER_TYPE_OFF);
        if (inner == ETHERTYPE_SLOW && member && kind == IFD_KIND_AE_MEMBER)
            return {vid == VLAN_ID_MARKER ? untagged_unit(d) : nullptr, ETHERTYPE_SLOW, ETHER_VLAN_HDR_LEN, 0};
        vlan_node* vn = ether_vlan_lookup(ed, vid);
        if (vn == nullptr) {
            d->ifd_errors[IF_ERR_UNKNOWN_VLAN]++;
            return {nullptr, 0, 0, ENETDOWN};
        }
        return {vn->vn_ifl, inner, ETHER_VLAN_HDR_LEN, 0};
    }
    d->ifd_errors[IF_ERR_TAG_MISMATCH]++;
    return {nullptr, 0, 0, 0};
}

int dispatch(ifd* d, ifl* l, mbuf* m, uint16_t type, u_int hdrlen) {
    if (type == ETHERTYPE_SLOW) return i802_3ad_recv_input(m);
    const ether_family* ef = family_of_type(type);
    if (ef != nullptr && iff_lookup(ef->ef_af, l->ifl_index) != nullptr) {
        ef->ef_input(m, type, hdrlen);
        return 0;
    }
    d->ifd_traffic[IF_TRAFFIC_NOPROTO]++;
    m_freem(m);
    return 0;
}

}  // namespace

int ether_input(ifd* d, mbuf* m) {
    SplGuard guard(splimp);
    ether_ifd* ed = ether_of(d);
    if ((d->ifd_state & IFD_DOWN_BITS) || m->m_pkthdr.len < int(ETHER_HDR_LEN)) {
        m_freem(m);
        return 0;
    }
    // Drivers may split the header across buffers: everything below reads it in place.
    if (m->m_len < int(ETHER_HDR_LEN) && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr) return 0;
    classified c = classify(ed, m);
    if (m == nullptr) return 0;
    if (c.unit == nullptr || (c.unit->ifl_flags & IFL_DOWN_BITS)) {
        m_freem(m);
        return c.err;
    }
    ifl* l = c.unit;
    m->m_pkthdr.nh_index = 0;
    if (mtod<const uint8_t*>(m)[0] & 1) m->m_flags |= M_BMCAST;
    m->m_pkthdr.rcv_ifl = l->ifl_index;
    if (l->ifl_stats != nullptr) {
        count64(l->ifl_stats, IF_TRAFFIC_IBYTES, static_cast<uint32_t>(m->m_pkthdr.len));
        count64(l->ifl_stats, IF_TRAFFIC_IPACKETS, 1);
    }
    uint8_t e = ifl_encaps(l);
    if (e == 27 || e == 42 || e == 39) return ccc_ether_input(l, m);
    if (e == 45 || e == 47) return tcc_ether_input(l, m);
    if (c.type <= ETHER_MAX_LEN_FIELD || c.type == ETHERTYPE_RESERVED) {
        d->ifd_traffic[IF_TRAFFIC_NOPROTO]++;
        m_freem(m);
        return 0;
    }
    return dispatch(d, l, m, c.type, c.hdrlen);
}

void ether_do_ifchange(ifd* d, ifl* l, uint32_t mask) {
    uint32_t mtu;
    memcpy(&mtu, l->ifl_link + IFL_LINK_MTU, sizeof mtu);
    int kind = 0;
    if (mtu != ifd_mtu(d)) {
        mtu = ifd_mtu(d);
        memcpy(l->ifl_link + IFL_LINK_MTU, &mtu, sizeof mtu);
        ifl_change(l, IFL_CHG_MTU);
        kind = IFL_CHG_MTU;
    }
    for (iff* f : l->ifl_families)
        if (f->iff_procs_ != nullptr && f->iff_procs_->ifchange != nullptr) (void)f->iff_procs_->ifchange(f, mask, kind);
}

void ether_ifchange(ifd* d, uint32_t mask) {
    if (!(mask & (IFD_CHANGE_ADDR | IFD_CHANGE_MTU))) return;
    ether_ifd* ed = ether_of(d);
    if (ed->ed_vlanroot != nullptr) {
        struct ctx {
            ifd* d;
            uint32_t mask;
        } c{d, mask};
        ether_vlan_walk(ed, [](vlan_node* vn, void* a) {
            auto* cx = static_cast<ctx*>(a);
            if (vn->vn_ifl != nullptr) ether_do_ifchange(cx->d, vn->vn_ifl, cx->mask);
        }, &c);
        return;
    }
    if (ifl* l = ifl_find(d, 0)) ether_do_ifchange(d, l, mask);
}

int ether_iffconfig(ifl* l, iff* f, int op, const void* msg, iff** out, const void* filter) {
    const auto* m = static_cast<const if_fam_msg*>(msg);
    switch (m->fm_af) {
    case AF_CCC: return ccc_ether_iffconfig(l, f, op, msg, out, filter);
    case AF_TCC: return tcc_ether_iffconfig(l, f, op, msg, out, filter);
    default:
        if (const ether_family* ef = family_of_af(m->fm_af)) return ef->ef_iffconfig(l, f, op, msg, out, filter);
        return EPFNOSUPPORT;
    }
}

}  // namespace rk
