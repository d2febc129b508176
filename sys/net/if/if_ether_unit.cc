// Ethernet unit configuration: add, change and delete of untagged and VLAN units.
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if_ether.h"
#include "net/if/if_request.h"
#include "net/net_notify.h"
#include "net/net_request.h"

namespace rk {

namespace {

constexpr uint16_t IFL_FLAGS_MASK = 0xacdf;
constexpr uint16_t IFL_FLAGS_MASK_BACKUP = 0xacd6;
// A tag record holds at least its length byte and the tag word at bytes 8-9.
constexpr u_int VLAN_TAG_MIN = VLAN_TAG_WORD_OFF + 2;
constexpr u_int CCC_OPCODE_UP = 1;

uint16_t flags_mask() { return net_replicating_backup() ? IFL_FLAGS_MASK_BACKUP : IFL_FLAGS_MASK; }

uint32_t attr32(const ifd* d, u_int off) {
    uint32_t v;
    memcpy(&v, d->ifd_attr + off, sizeof v);
    return v;
}

bool tag_ok(const uint8_t* tag) { return tag[0] >= VLAN_TAG_MIN; }

void set_link(ifl* l, const ifd* d, const uint8_t* link) {
    uint32_t mtu = ifd_mtu(d);
    uint8_t kind = IFL_KIND_ETHER, encaps = IFL_ENCAPS_DEFAULT;
    memset(l->ifl_link, 0, sizeof l->ifl_link);
    if (link != nullptr) {
        memcpy(l->ifl_link, link, sizeof l->ifl_link);
        uint32_t given;
        memcpy(&given, link + IFL_LINK_MTU, sizeof given);
        if (given != 0) mtu = given;
        if (link[IFL_LINK_KIND] != 0) kind = link[IFL_LINK_KIND];
        if (link[IFL_LINK_ENCAPS] != 0) encaps = link[IFL_LINK_ENCAPS];
    }
    memcpy(l->ifl_link + IFL_LINK_MTU, &mtu, sizeof mtu);
    l->ifl_link[IFL_LINK_KIND] = kind;
    l->ifl_link[IFL_LINK_ENCAPS] = encaps;
}

void set_linkp(ifl* l, const ifd* d, const if_unit_msg* m) {
    if (m->um_linkp1 != 0 || m->um_linkp2 != 0) {
        l->ifl_linkp1 = m->um_linkp1;
        l->ifl_linkp2 = m->um_linkp2;
    } else {
        l->ifl_linkp1 = attr32(d, IFDA_LINKP1);
        l->ifl_linkp2 = attr32(d, IFDA_LINKP2);
    }
}

int unit_add(ifd* d, const if_unit_msg* m, ifl** out) {
    bool tagged = m->um_vlan != nullptr;
    uint16_t vid = 0;
    if (tagged) {
        if (!tag_ok(m->um_vlan)) return EINVAL;
        vid = vlan_tag_vid(m->um_vlan);
        uint16_t raw = static_cast<uint16_t>(m->um_vlan[VLAN_TAG_WORD_OFF] << 8 | m->um_vlan[VLAN_TAG_WORD_OFF + 1]);
        if ((raw & VLAN_ID_MASK) > VLAN_ID_MAX) return EINVAL;
        // Refused before the unit is attached: a unit made and deleted again was reported.
        if (ether_vlan_lookup(ether_of(d), vid) != nullptr) return EADDRINUSE;
        d->ifd_attr[IFDA_LINKHDR] = ETHER_VLAN_HDR_LEN;
    } else {
        if (ifl_getnext(d, 0) != nullptr || ifl_find(d, 0) != nullptr) return EEXIST;
        if (m->um_unit != 0) return EINVAL;
        d->ifd_attr[IFDA_LINKHDR] = ETHER_HDR_LEN;
    }
    auto* l = static_cast<ifl*>(malloc(sizeof(ifl), M_IFLOGICAL, M_WAITOK | M_ZERO));
    if (l == nullptr) return ENOMEM;
    l->ifl_dev = d;
    l->ifl_unit = m->um_unit;
    l->ifl_flags = m->um_flags & flags_mask();
    l->ifl_byte = m->um_byte;
    set_link(l, d, m->um_link);
    l->ifl_snmp = m->um_snmp;
    l->ifl_index = m->um_index;
    set_linkp(l, d, m);
    int err = ifl_attach(d, l);
    if (err != 0) {
        free(l, M_IFLOGICAL);
        return err;
    }
    if (tagged) {
        err = ether_vid_add(l, vid, m);
        if (err != 0) {
            ifl_detach(l);
            free(l, M_IFLOGICAL);
            return err;
        }
        l->ifl_link[IFL_LINK_KIND] = IFL_KIND_VLAN;
    }
    *out = l;
    return 0;
}

bool any_unit_ccc_down(ifd* d, const ifl* except) {
    for (ifl* u = ifl_findnext(d, nullptr); u != nullptr; u = ifl_findnext(d, u))
        if (u != except && (u->ifl_flags & IFLF_CCC_DOWN)) return true;
    return false;
}

// Cross-connect state from the unit's info TLVs (opcode 1), told to the VLAN hardware.
void ccc_update(ifd* d, ifl* l, const if_unit_msg* m) {
    uint16_t value = 0;
    if (!ether_is_ccc(l) || m->um_info == nullptr || if_process_ccc_info(l, m->um_info, CCC_OPCODE_UP, &value) != 1)
        return;
    if ((d->ifd_state & (IFDS_LINKDOWN | IFDS_ADMINDOWN)) || (l->ifl_flags & (IFLF_DOWN1 | IFLF_DOWN2))) return;
    auto* hw = static_cast<const ether_vlanhw*>(d->ifd_vlanhw);
    if (value != 0) {
        l->ifl_flags |= IFLF_CCC_DOWN;
        bool skip = !l->ifl_families.empty() && (l->ifl_families.first()->iff_flags & 0x80000);
        uint16_t chan = 0;
        if (hw != nullptr && !skip) (void)hw->vh_proc(d, VLANHW_CCC, 0, &chan, VLANHW_CCC_ARG | 1);
    } else {
        l->ifl_flags &= static_cast<uint16_t>(~IFLF_CCC_DOWN);
        uint16_t chan = 0;
        if (hw != nullptr && !any_unit_ccc_down(d, l)) (void)hw->vh_proc(d, VLANHW_CCC, 0, &chan, VLANHW_CCC_ARG);
    }
}

int unit_change(ifd* d, ifl* l, const if_unit_msg* m) {
    uint32_t mask = 0;
    uint16_t old_vid = l->ifl_vlan != nullptr ? vlan_tag_vid(l->ifl_vlan) : 0;
    if (m->um_vlan != nullptr && l->ifl_vlan != nullptr) {
        if (!tag_ok(m->um_vlan)) return EINVAL;
        uint16_t vid = vlan_tag_vid(m->um_vlan);
        if (vid != old_vid) {
            if (!l->ifl_families.empty()) return EINVAL;
            uint8_t* old_tag = const_cast<uint8_t*>(l->ifl_vlan);
            uint32_t* stats = l->ifl_stats;
            int err = ether_vid_add(l, vid, m);
            if (err != 0) return err;
            // The old node still holds the unit's counters: move them to the new one.
            memcpy(l->ifl_stats, stats, sizeof(uint32_t) * IF_TRAFFIC_WORDS);
            uint8_t* new_tag = const_cast<uint8_t*>(l->ifl_vlan);
            uint32_t* new_stats = l->ifl_stats;
            ether_vid_delete(l, old_vid);
            l->ifl_vlan = new_tag;
            l->ifl_stats = new_stats;
            free(old_tag, M_RNODE);
            mask |= IFL_CHG_VLAN;
        }
    }
    if (m->um_snmp != 0 && m->um_snmp != l->ifl_snmp) {
        l->ifl_snmp = m->um_snmp;
        mask |= IFL_CHG_SNMP;
    }
    uint32_t p1 = l->ifl_linkp1, p2 = l->ifl_linkp2;
    set_linkp(l, d, m);
    if (p1 != l->ifl_linkp1 || p2 != l->ifl_linkp2) mask |= IFL_CHG_LINKP;
    uint16_t flags = m->um_flags & flags_mask();
    uint16_t keep = l->ifl_flags & static_cast<uint16_t>(~flags_mask());
    if ((l->ifl_flags & flags_mask()) != flags) {
        l->ifl_flags = keep | flags;
        mask |= IFL_CHG_FLAGS;
    }
    ifl_change(l, mask);
    ccc_update(d, l, m);
    return 0;
}

int unit_delete(ifl* l) {
    if (!l->ifl_families.empty()) return EISCONN;
    uint8_t* tag = const_cast<uint8_t*>(l->ifl_vlan);
    if (tag != nullptr) ether_vid_delete(l, vlan_tag_vid(tag));
    ifl_detach(l);
    if (tag != nullptr) free(tag, M_RNODE);
    free(l, M_IFLOGICAL);
    return 0;
}

}  // namespace

int ether_iflconfig(ifd* d, ifl* l, int op, const void* msg, ifl** out) {
    const auto* m = static_cast<const if_unit_msg*>(msg);
    switch (op) {
    case RTM_OP_ADD: return unit_add(d, m, out);
    case RTM_OP_CHANGE: return unit_change(d, l, m);
    case RTM_OP_DELETE: return unit_delete(l);
    default: return EOPNOTSUPP;
    }
}

}  // namespace rk
