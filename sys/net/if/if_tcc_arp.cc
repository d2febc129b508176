// Translational cross-connect: ARP input and replies, learning the remote MAC, the unit's next
// hop and its link header. Input runs at splimp from ether_input and always takes the frame.
#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "net/if/if_ether.h"
#include "net/if/if_unit_send.h"
#include "net/if/if_xconnect.h"
#include "net/nexthop/rnh.h"

namespace rk {

namespace {

constexpr uint16_t ARP_HW_ETHER = 1, ARP_REQUEST = 1, ARP_REPLY = 2;
// Offsets in an ARP message.
enum : u_int { ARP_HRD = 0, ARP_PRO = 2, ARP_HLN = 4, ARP_PLN = 5, ARP_OP = 6, ARP_SHA = 8, ARP_SPA = 14,
               ARP_THA = 18, ARP_TPA = 24 };

tcc_iff* record_of(iff* f) {
    return f != nullptr && f->iff_af == AF_TCC ? reinterpret_cast<tcc_iff*>(f) : nullptr;
}

int drop(mbuf* m, uint32_t* counter, int err = 0) {
    (*counter)++;
    m_freem(m);
    return err;
}

// An ARP message this record may act on: Ethernet and IPv4, for the local address, from the
// remote address when there is one, from a unicast sender.
bool acceptable(const tcc_iff* t, const uint8_t* a) {
    return xc_get16(a + ARP_HRD) == ARP_HW_ETHER && xc_get16(a + ARP_PRO) == ETHERTYPE_IP &&
           a[ARP_HLN] == ETHER_ADDR_LEN && a[ARP_PLN] == 4 && xc_get32(a + ARP_TPA) == t->tc_local &&
           (t->tc_remote == 0 || xc_get32(a + ARP_SPA) == t->tc_remote) && !(a[ARP_SHA] & 1);
}

// Turns the request at a (behind the link header at p) into its reply, in place.
void make_reply(const tcc_iff* t, const ifl* l, uint8_t* p, uint8_t* a) {
    uint8_t sha[ETHER_ADDR_LEN], spa[4];
    memcpy(sha, a + ARP_SHA, sizeof sha);
    memcpy(spa, a + ARP_SPA, sizeof spa);
    xc_put16(a + ARP_OP, ARP_REPLY);
    memcpy(a + ARP_THA, sha, sizeof sha);
    memcpy(a + ARP_TPA, spa, sizeof spa);
    memcpy(a + ARP_SHA, tcc_dev_mac(l->ifl_dev), ETHER_ADDR_LEN);
    xc_put32(a + ARP_SPA, t->tc_local);
    // The frame goes back where it came from; a received tag stays as it was.
    memcpy(p, p + 6, ETHER_ADDR_LEN);
    memcpy(p + 6, tcc_dev_mac(l->ifl_dev), ETHER_ADDR_LEN);
}

}  // namespace

int tcc_ether_input(ifl* l, mbuf* m) {
    xc_stats.tcc_in++;
    if (int err = tcc_unit_blocked(l)) {
        m_freem(m);
        return err;
    }
    int32_t len = m->m_pkthdr.len;
    uint8_t h[ETHER_VLAN_HDR_LEN];
    if (len < int32_t(ETHER_HDR_LEN)) return drop(m, &xc_stats.tcc_short);
    m_copydata(m, 0, len < int32_t(sizeof h) ? len : int32_t(sizeof h), reinterpret_cast<caddr_t>(h));
    u_int hdr = ETHER_HDR_LEN;
    uint16_t type = xc_get16(h + ETHER_TYPE_OFF);
    if (type == ETHERTYPE_VLAN) {
        if (len < int32_t(ETHER_VLAN_HDR_LEN)) return drop(m, &xc_stats.tcc_short);
        hdr = ETHER_VLAN_HDR_LEN;
        type = xc_get16(h + ETHER_INNER_TYPE_OFF);
    }
    tcc_iff* t = record_of(iff_find(l, AF_TCC));
    if (type != ETHERTYPE_ARP || t == nullptr || t->tc_local == 0) return drop(m, &xc_stats.tcc_notarp);
    u_int need = hdr + TCC_ARP_LEN;
    if (len < int32_t(need)) return drop(m, &xc_stats.tcc_short);
    if (m->m_len < int32_t(need) && (m = m_pullup(m, int(need))) == nullptr) return 0;
    uint8_t* p = mtod<uint8_t*>(m);
    uint8_t* a = p + hdr;
    if (!acceptable(t, a)) return drop(m, &xc_stats.tcc_badarp);
    uint16_t op = xc_get16(a + ARP_OP);
    if (op == ARP_REPLY) {
        tcc_ether_arp_recv(t, a);
        m_freem(m);
        return 0;
    }
    if (op != ARP_REQUEST || (t->tc_resolved && memcmp(a + ARP_SHA, t->tc_remote_mac, ETHER_ADDR_LEN) != 0))
        return drop(m, &xc_stats.tcc_badarp);
    make_reply(t, l, p, a);
    if (len > int32_t(need)) m_adj(m, -(len - int32_t(need)));  // no padding back
    xc_stats.tcc_replies++;
    (void)ifl_send(l, m);
    return 0;
}

void tcc_ether_arp_recv(tcc_iff* t, const uint8_t* a) {
    const uint8_t* params = t->tc_iff.iff_record;
    static const uint8_t none[ETHER_ADDR_LEN] = {};
    if (t->tc_remote == 0 || (params != nullptr && memcmp(params + TCC_PARAM_MAC, none, ETHER_ADDR_LEN) != 0))
        return;
    memcpy(t->tc_remote_mac, a + ARP_SHA, ETHER_ADDR_LEN);
    t->tc_resolved = 1;
    t->tc_built = 0;
    xc_stats.tcc_learned++;
    tcc_ether_arp_untimeout(t);
    if (rnh* nh = t->tc_nh) {
        nh->rnh_type = RNH_UNICAST;
        rnh_change(nh);
    }
}

int tcc_ether_nhrequest(rtb*, iff* f, int type, uint32_t, const uint8_t*, u_int, u_int, uint32_t kind,
                        const void*, const uint8_t* rewrite, rnh** out) {
    *out = nullptr;
    tcc_iff* t = record_of(f);
    if (t == nullptr) return EAFNOSUPPORT;
    if (kind != 0 || type != RNH_UNICAST) return EINVAL;
    if (rnh* nh = t->tc_nh) {
        bool same = rewrite != nullptr ? memcmp(nh->rnh_rewrite, rewrite, RNH_REWRITE_LEN) == 0 : !rnh_rewrite_present(nh);
        if (same) {
            *out = nh;
            return 0;
        }
        rnh_detach(nh);
        t->tc_nh = nullptr;
    }
    u_int index = 0;
    rnh_addi_get_nhindex(&index, nullptr);
    rnh* nh = rnh_alloc2(sizeof(rnh), index, ifl_is_private(f->iff_ifl));
    if (nh == nullptr) return ENOMEM;
    nh->rnh_output = tcc_ether_output;
    nh->rnh_iff = f;
    if (rewrite != nullptr) memcpy(nh->rnh_rewrite, rewrite, RNH_REWRITE_LEN);
    nh->rnh_type = t->tc_resolved ? RNH_UNICAST : RNH_DISCARD;
    t->tc_nh = nh;
    rnh_attach(nh);
    *out = nh;
    return 0;
}

int tcc_ether_getrewrite(rnh* nh, int kind, const uint8_t** hdr) {
    tcc_iff* t = nh != nullptr ? record_of(nh->rnh_iff) : nullptr;
    if (t == nullptr) return EAFNOSUPPORT;
    if (!t->tc_built) {
        (void)tcc_put_header(t->tc_hdr, t->tc_iff.iff_ifl, t->tc_remote_mac, ETHERTYPE_IP);
        t->tc_built = 1;
    }
    int n = kind == 0 ? int(ETHER_HDR_LEN) : kind == 2 ? int(ETHER_ADDR_LEN) : 0;
    if (n != 0 && hdr != nullptr) *hdr = t->tc_hdr;
    return n;
}

int tcc_ether_output(rnh* nh, mbuf* m, int) {
    tcc_iff* t = nh != nullptr ? record_of(nh->rnh_iff) : nullptr;
    if (t == nullptr) {
        m_freem(m);
        return EAFNOSUPPORT;
    }
    ifd* d = t->tc_iff.iff_ifl->ifl_dev;
    if ((d->ifd_state & IFDS_XC_STOP) || d->ifd_procs_.devoutput == nullptr) {
        m_freem(m);
        return ENETDOWN;
    }
    if (!t->tc_built) {
        m_freem(m);
        return EAFNOSUPPORT;
    }
    // The caller left room for the link header at the front; a packet without it is refused.
    int hl = d->ifd_attr[IFDA_LINKHDR] == ETHER_VLAN_HDR_LEN ? int(ETHER_VLAN_HDR_LEN) : int(ETHER_HDR_LEN);
    if (m->m_pkthdr.len < hl) {
        m_freem(m);
        return EINVAL;
    }
    if (m->m_len < hl && (m = m_pullup(m, hl)) == nullptr) return ENOBUFS;
    memcpy(mtod<uint8_t*>(m), t->tc_hdr, static_cast<size_t>(hl));
    return d->ifd_procs_.devoutput(d, m);
}

}  // namespace rk
