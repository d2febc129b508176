// IPv4 over Ethernet: the family's creation and change on a unit, and the outputs that build
// Ethernet frames. A unicast frame's link header is prebuilt in its ARP entry and copied whole;
// it is replaced at splimp because the forwarding path reads it.
#include "ipc/mbuf/mbuf.h"
#include "ipc/mbuf/mbuf_room.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if_ether.h"
#include "net/if/if_request.h"
#include "net/if/if_unit_send.h"
#include "net/net_request.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "netinet/arp/in_ether.h"
#include "netinet/ip/ip.h"
#include "netinet/ip/ip_fw.h"
#include "netinet/ip/ip_input_impl.h"
#include "netinet/ip/ip_var.h"

namespace rk {

namespace {

constexpr uint32_t FLAGS_SETTABLE = 0xff93b, FLAGS_SETTABLE_BACKUP = 0xff93f;
constexpr uint32_t FLAGS_KEPT = 0xfff006c4, FLAGS_KEPT_BACKUP = 0xfff006c0;
constexpr uint32_t MTU_MIN = 64;

bool tagged(const ifd* d) { return d->ifd_attr[IFDA_LINKHDR] == ETHER_VLAN_HDR_LEN; }
u_int hdrlen_of(const ifl* l) { return tagged(l->ifl_dev) ? ETHER_VLAN_HDR_LEN : ETHER_HDR_LEN; }
// The largest family MTU the device allows.
uint32_t mtu_limit(const ifl* l) {
    uint32_t dmtu = ifd_mtu(l->ifl_dev), h = hdrlen_of(l);
    return dmtu > h ? dmtu - h : 0;
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// dst, our MAC, then the type (behind the unit's tag on a tagged device); the header length.
u_int put_header(uint8_t* p, const ifl* l, const uint8_t* dst, uint16_t type) {
    const ifd* d = l->ifl_dev;
    memcpy(p, dst, 6);
    static const uint8_t none[6] = {};
    memcpy(p + 6, d->ifd_lladdr != nullptr ? d->ifd_lladdr + offsetof(ether_lladdr, sdl_data) : none, 6);
    u_int off = 12;
    if (tagged(d)) {
        put16(p + 12, ETHERTYPE_VLAN);
        if (l->ifl_vlan != nullptr) memcpy(p + 14, l->ifl_vlan + VLAN_TAG_WORD_OFF, 2);
        else put16(p + 14, 0);
        off = 16;
    }
    put16(p + off, type);
    return off + 2;
}

int send(void* arg, mbuf* m) { return ifl_send(static_cast<ifl*>(arg), m); }

int prepend_send(ifl* l, mbuf* m, const uint8_t* hdr, u_int len) {
    m = m_prepend_room(m, static_cast<int>(len));
    if (m == nullptr) return ENOBUFS;
    memcpy(mtod<uint8_t*>(m), hdr, len);
    return send(l, m);
}

// The family's output filter; true when it took the packet.
bool filtered(iff* f, mbuf** mp) {
    uint16_t fi = iff_output_filter(f);
    if (fi == 0) return false;
    if ((*mp)->m_len < IP_HDRMIN && (*mp = m_pullup(*mp, IP_HDRMIN)) == nullptr) return true;
    int hl = ip_hlen(mtod<const ip*>(*mp));
    rt_lookup_key key;
    ip_input_key(*mp, f, hl, (*mp)->m_len, &key);
    return in_dfw_match(fi, *mp, &key) != 0;
}

// Fragments m to the family MTU with hdr on every fragment and sends them.
int fragment_send(iff* f, mbuf* m, int flags, const uint8_t* hdr, u_int hlen) {
    ifl* l = f->iff_ifl;
    m->m_pkthdr.nh_index = l->ifl_index;
    mbuf* list = nullptr;
    int err = ip_fragment(m, flags, static_cast<int>(f->iff_mtu), static_cast<uint8_t>(hlen), hdr, &list);
    if (err != 0) return err;
    return ip_flush(list, 0, send, l);
}

uint32_t settable() { return net_replicating_backup() ? FLAGS_SETTABLE_BACKUP : FLAGS_SETTABLE; }
uint32_t kept() { return net_replicating_backup() ? FLAGS_KEPT_BACKUP : FLAGS_KEPT; }

int getrewrite(rnh* nh, uint8_t* buf) {
    if (!arp_is_entry(nh)) return 0;
    arp_entry* e = arp_entry_of(nh);
    if (e->ae_hdr[0] == 0) return 0;
    if (buf != nullptr) memcpy(buf, e->ae_hdr + 2, e->ae_hdr[0]);
    return e->ae_hdr[0];
}

int ifchange(iff* f, uint32_t mask, int) {
    ifl* l = f->iff_ifl;
    if (mask & IFD_CHANGE_ADDR) arp_ifaddrchange(f);
    if (mask & IFD_CHANGE_MTU) {
        // A larger device MTU never raises the family's.
        if (uint32_t limit = mtu_limit(l); limit < f->iff_mtu) (void)arp_iffchange(f, limit, f->iff_flags);
    }
    return 0;
}

int config_add(ifl* l, const if_fam_msg* msg, const iff_filter_info* fi, iff** out) {
    uint32_t limit = mtu_limit(l);
    auto* f = static_cast<iff*>(malloc(sizeof(iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
    if (f == nullptr) return ENOMEM;
    f->iff_procs_ = &in_ether_linkprocs;
    f->iff_mtu = msg->fm_mtu == 0 || msg->fm_mtu >= limit ? limit : msg->fm_mtu;
    f->iff_flags = msg->fm_flags & settable();
    f->iff_af = AF_INET;
    f->iff_rtbid = msg->fm_rtbid;
    if (fi != nullptr) (void)iff_copy_filter(f, fi);
    if (int err = arp_iffattach(l, f)) {
        free(f, M_IFFAMILY);
        return err;
    }
    if (out != nullptr) *out = f;
    return 0;
}

int config_change(ifl* l, iff* f, const if_fam_msg* msg, const iff_filter_info* fi) {
    uint32_t limit = mtu_limit(l);
    uint32_t mtu = msg->fm_mtu > limit || msg->fm_mtu == 0 ? limit : msg->fm_mtu;
    uint32_t flags = msg->fm_flags & settable();
    bool filters = fi != nullptr && iff_copy_filter(f, fi);
    if (!filters && mtu == f->iff_mtu && flags == (f->iff_flags & settable())) return 0;
    return arp_iffchange(f, mtu, flags | (f->iff_flags & kept()));
}

}  // namespace

in_ether_procs in_ether_linkprocs = {
    {arp_nhresolve, nullptr, arp_rtrequest, in_ether_moutput, arp_ifarequest, arp_nhfree, getrewrite, arp_mfilter,
     ifchange},
    in_ether_output, in_ether_arpoutput, in_ether_setrewrite, in_ether_setlocal, in_ether_arpoffset,
    in_ether_driver_nh, in_ether_getenaddr};

in_driver_nh_fn in_ether_driver_nh() { return nullptr; }

int in_ether_driver_tell(const iff* f, rnh* nh, int op) {
    if (f == nullptr || f->iff_procs_ != &in_ether_linkprocs || in_ether_linkprocs.driver_nh == nullptr) return 0;
    in_driver_nh_fn hook = in_ether_linkprocs.driver_nh();
    return hook != nullptr ? hook(nh, op) : 0;
}

bool in_ether_link_up(const ifl* l) {
    return !(l->ifl_flags & (IFLF_DOWN1 | IFLF_DOWN2)) && !(l->ifl_dev->ifd_state & (IFDS_LINKDOWN | IFDS_ADMINDOWN));
}

int in_ether_down(ifl* l) {
    ifd* d = l->ifl_dev;
    if (!(d->ifd_flags & IFDF_OACTIVE) && in_ether_link_up(l)) return 0;
    d->ifd_snd.ifq_drops++;
    return (d->ifd_flags & IFDF_OACTIVE) ? ENOBUFS : ENETDOWN;
}

u_int in_ether_arpoffset(const iff* f) { return hdrlen_of(f->iff_ifl); }

const uint8_t* in_ether_getenaddr(const iff* f) {
    static const uint8_t none[6] = {};
    const ifd* d = f->iff_ifl->ifl_dev;
    return d->ifd_lladdr != nullptr ? d->ifd_lladdr + offsetof(ether_lladdr, sdl_data) : none;
}

int in_ether_iffconfig(ifl* l, iff* f, int op, const void* msgv, iff** out, const void* filter) {
    const auto* msg = static_cast<const if_fam_msg*>(msgv);
    const auto* fi = static_cast<const iff_filter_info*>(filter);
    if ((op == RTM_OP_ADD || op == RTM_OP_CHANGE) && msg == nullptr) return EINVAL;
    if ((op == RTM_OP_ADD || op == RTM_OP_CHANGE) && msg->fm_mtu > 0 && msg->fm_mtu < MTU_MIN) return EINVAL;
    switch (op) {
    case RTM_OP_ADD: return config_add(l, msg, fi, out);
    case RTM_OP_CHANGE: return config_change(l, f, msg, fi);
    case RTM_OP_DELETE:
        arp_iffdetach(f);
        free(f, M_IFFAMILY);
        return 0;
    default: return EOPNOTSUPP;
    }
}

int in_ether_output(rnh* nh, mbuf* m, int flags) {
    iff* f = nh->rnh_iff;
    if (f == nullptr || !arp_is_entry(nh)) {
        m_freem(m);
        return ENETDOWN;
    }
    ifl* l = f->iff_ifl;
    if (int err = in_ether_down(l)) {
        m_freem(m);
        return err;
    }
    if ((flags & RNH_OUT_FORWARD) && ip_forward(nh, m) == 0) return 0;
    if (filtered(f, &m)) return 1;
    arp_entry* e = arp_entry_of(nh);
    uint8_t hdr[IN_ETHER_HDRMAX];
    u_int hlen = e->ae_hdr[0];
    memcpy(hdr, e->ae_hdr + 2, hlen);
    if (static_cast<uint32_t>(m->m_pkthdr.len) > f->iff_mtu)
        return fragment_send(f, m, (flags & RNH_OUT_FORWARD) ? IP_FRAG_FORWARDED : 0, hdr, hlen);
    return prepend_send(l, m, hdr, hlen);
}

int in_ether_bmoutput(iff* f, mbuf* m, bool broadcast) {
    ifl* l = f->iff_ifl;
    if (int err = in_ether_down(l)) {
        m_freem(m);
        return err;
    }
    if (filtered(f, &m)) return 1;
    if (m->m_len < IP_HDRMIN && (m = m_pullup(m, IP_HDRMIN)) == nullptr) return ENOBUFS;
    uint8_t dst[6] = {0x01, 0x00, 0x5e, 0, 0, 0};
    if (broadcast) {
        memcpy(dst, ETHER_BCAST, 6);
    } else {
        uint32_t a = ntohl(mtod<const ip*>(m)->ip_dst.s_addr);
        dst[3] = static_cast<uint8_t>((a >> 16) & 0x7f);
        dst[4] = static_cast<uint8_t>(a >> 8);
        dst[5] = static_cast<uint8_t>(a);
    }
    uint8_t hdr[IN_ETHER_HDRMAX];
    u_int hlen = put_header(hdr, l, dst, ETHERTYPE_IP);
    if (static_cast<uint32_t>(m->m_pkthdr.len) > f->iff_mtu) return fragment_send(f, m, 0, hdr, hlen);
    return prepend_send(l, m, hdr, hlen);
}

int in_ether_moutput(iff* f, mbuf* m) { return in_ether_bmoutput(f, m, false); }

int in_ether_arpoutput(ifl* l, mbuf* m, u_int hdrlen, const uint8_t* dst) {
    if (int err = in_ether_down(l)) {
        m_freem(m);
        return err;
    }
    if (dst == nullptr || hdrlen == 0) dst = ETHER_BCAST;
    uint8_t hdr[IN_ETHER_HDRMAX];
    u_int hlen = put_header(hdr, l, dst, ETHERTYPE_ARP);
    return prepend_send(l, m, hdr, hlen);
}

int in_ether_setrewrite(iff* f, arp_entry* e, const uint8_t* mac) {
    ifl* l = f->iff_ifl;
    if (e->ae_hdr[0] != 0) {
        if (memcmp(e->ae_hdr + 2, mac, 6) == 0) return 0;
        arp_log_overwritten(arp_time(), reinterpret_cast<const sockaddr_in*>(e->ae_nh.rnh_gateway), e->ae_hdr + 2,
                            mac);
        SplGuard g(splimp);
        memcpy(e->ae_hdr + 2, mac, 6);
        return 1;
    }
    uint8_t hdr[IN_ETHER_HDRMAX];
    u_int hlen = put_header(hdr, l, mac, ETHERTYPE_IP);
    SplGuard g(splimp);
    memcpy(e->ae_hdr + 2, hdr, hlen);
    e->ae_hdr[0] = static_cast<uint8_t>(hlen);
    return 1;
}

void in_ether_setlocal(rnh* nh, const uint8_t* mac) {
    if (!arp_is_entry(nh)) return;
    arp_entry* e = arp_entry_of(nh);
    if (e->ae_hdr[0] == 0) return;
    SplGuard g(splimp);
    memcpy(e->ae_hdr + 2 + 6, mac, 6);
}

}  // namespace rk
