// An Ethernet device's MAC filter set-up and the 802.3ad slow-protocol input, which answers
// Marker PDUs on aggregate members in place; it runs in the receive path at splimp.
#include "net/if/if_8023ad.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "net/if/if_ether.h"

namespace rk {

int i802_filter_init(ether_ifd* ed, int wait) {
    static const uint8_t broadcast[ETHER_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t* own = ed->ed_lladdr.sdl_data;
    if (own[0] & 1) return EINVAL;
    mac_filter* f = &ed->ed_macfilter;
    *f = mac_filter{};
    f->mf_entries.init();
    f->mf_root = true;
    int uncovered;
    int err = i802_filter_add(f, MAC_PLEN_MAX, broadcast, MACF_BROADCAST, wait, &uncovered, nullptr);
    if (err == 0) err = i802_filter_add(f, MAC_PLEN_MAX, own, MACF_STATION, wait, &uncovered, nullptr);
    if (err != 0) i802_filter_free(f);
    return err;
}

namespace {

int drop(mbuf* m, uint32_t* counter) {
    if (counter != nullptr) (*counter)++;
    m_freem(m);
    return 0;
}

// The member's own hardware address (its link address may carry the bundle's), or null.
const uint8_t* member_address(const ifd* d) {
    auto* a = reinterpret_cast<const ether_lladdr*>(d->ifd_lladdr2);
    if (a == nullptr || a->sdl_nlen != 0 || a->sdl_alen != ETHER_ADDR_LEN) return nullptr;
    return a->sdl_data;
}

}  // namespace

int i802_3ad_recv_input(mbuf* m) {
    SPL_ASSERT(splimp);
    ifl* l = ifl_lookup(m->m_pkthdr.rcv_ifl);
    ifd* d = l != nullptr ? l->ifl_dev : nullptr;
    if (d == nullptr || d->ifd_aggr == nullptr || d->ifd_aggr_link >= AE_MAX_LINKS) return drop(m, nullptr);
    uint32_t* cnt = d->ifd_aggr->aa_link[d->ifd_aggr_link];
    uint8_t* p = mtod<uint8_t*>(m);
    // Ethernet input has the link header in the first buffer; the length test covers the PDU.
    bool tagged = d->ifd_attr[IFDA_LINKHDR] == ETHER_VLAN_HDR_LEN &&
                  (p[ETHER_TYPE_OFF] << 8 | p[ETHER_TYPE_OFF + 1]) == ETHERTYPE_VLAN;
    u_int off = tagged ? ETHER_VLAN_HDR_LEN : ETHER_HDR_LEN;
    if (m->m_len != int(tagged ? MARKER_TAGGED_FRAME_LEN : MARKER_FRAME_LEN)) return drop(m, &cnt[AE_CNT_MALFORMED]);
    if (p[off] != SLOW_SUBTYPE_MARKER) return drop(m, &cnt[AE_CNT_NOT_MARKER]);
    if (p[off + 2] != MARKER_TLV_INFO || p[off + 3] != MARKER_TLV_INFO_LEN) return drop(m, &cnt[AE_CNT_MALFORMED]);
    cnt[AE_CNT_MARKER_IN]++;
    const uint8_t* src = member_address(d);
    if (src == nullptr || d->ifd_procs_.devoutput == nullptr) return drop(m, nullptr);
    memcpy(p + ETHER_ADDR_LEN, src, ETHER_ADDR_LEN);
    p[off + 2] = MARKER_TLV_RESPONSE;
    cnt[AE_CNT_MARKER_OUT]++;
    return d->ifd_procs_.devoutput(d, m);
}

}  // namespace rk
