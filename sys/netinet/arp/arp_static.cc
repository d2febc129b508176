// Static ARP entries from the routing daemon (the rtrequest slot of IPv4 families on Ethernet):
// permanent entries that never age and that ARP input does not overwrite, published entries
// this router answers requests for, and entries for MACs of its own. Every field comes from a
// routing-socket message. Runs at splnet in the requesting process; headers and types change
// at splimp inside the helpers.
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/if_ether.h"
#include "net/net_request.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netinet/arp/in_ether.h"
#include "netinet/ip/in_rtlookup.h"
#include "netinet/ip/in_var.h"

namespace rk {

namespace {

constexpr uint8_t ARPF_STATIC = ARPF_PUBLISHED | ARPF_PERMANENT;
// A link-level gateway: length, family, index, interface type, name length, address length.
constexpr u_int LA_TYPE = 4, LA_NLEN = 5, LA_ALEN = 6, LA_DATA = 8, LA_MIN = 14;

bool link_type_ok(uint8_t t) { return (t >= 6 && t <= 9) || t == 15 || t == 37; }

// The MAC a link-level gateway carries behind its name.
int gateway_mac(const uint8_t* la, const uint8_t** mac) {
    *mac = nullptr;
    if (la == nullptr) return 0;
    if (la[1] != AF_LINK || !link_type_ok(la[LA_TYPE])) return EADDRNOTAVAIL;
    if (la[0] < LA_MIN || la[LA_ALEN] != ETHER_ADDR_LEN || LA_DATA + la[LA_NLEN] + ETHER_ADDR_LEN > la[0])
        return EINVAL;
    *mac = la + LA_DATA + la[LA_NLEN];
    return 0;
}

// The ARP entry behind an interface host route of the family, or null.
arp_entry* entry_of(const rt* r, const iff* f) {
    if (r == nullptr || (r->rt_type != RTTYPE_IFHOST && r->rt_type != RTTYPE_IFHOST_DOWN)) return nullptr;
    if (!arp_is_entry(r->rt_nh) || r->rt_nh->rnh_iff != f) return nullptr;
    return arp_entry_of(r->rt_nh);
}

void set_flags(rnh* nh, uint8_t flags) {
    SplGuard g(splimp);
    nh->rnh_flags = static_cast<uint8_t>((nh->rnh_flags & ~ARPF_STATIC) | (flags & ARPF_STATIC));
}

// Turns a static entry back into a learned one that asks for its neighbour again.
int unpin(arp_entry* e) {
    rnh* nh = &e->ae_nh;
    if (nh->rnh_refcnt <= 1) {
        arp_free(e, true);
        return 0;
    }
    uint8_t was = nh->rnh_flags & ARPF_STATIC;
    arp_requeue(e, (was & ARPF_PERMANENT) ? ARP_LIST_REFRESH : ARP_LIST_RETRY);
    set_flags(nh, 0);
    arprequest(nh, nh->rnh_iff);
    if (was != 0) {
        (void)in_ether_driver_tell(nh->rnh_iff, nh, IN_DRIVER_NH_CHANGE);
        rnh_change(nh);
    }
    return 0;
}

// A new entry for addr under the subnet next hop q, with its route.
int clone(rnh* q, uint32_t addr, uint8_t flags, const uint8_t* mac, bool localmac, rt** out) {
    arp_entry* e = arp_rtclone(q, addr, flags & ARPF_STATIC, mac, localmac, true);
    if (e == nullptr) return ENOMEM;
    if (mac == nullptr) arp_requeue(e, ARP_LIST_RETRY);
    else arp_requeue(e, (flags & ARPF_PERMANENT) ? ARP_LIST_PERM : ARP_LIST_AGE);
    if (localmac) arprequest(&e->ae_nh, e->ae_nh.rnh_iff);
    *out = e->ae_nh.rnh_rt;
    return 0;
}

// An existing resolved or waiting entry changed in place.
int restate(iff* f, arp_entry* e, uint8_t flags, const uint8_t* mac, rt** out) {
    rnh* nh = &e->ae_nh;
    *out = nh->rnh_rt;
    bool was_perm = (nh->rnh_flags & ARPF_PERMANENT) != 0;
    bool perm = (flags & ARPF_PERMANENT) != 0;
    if (mac == nullptr && was_perm == perm) {
        set_flags(nh, flags);
        return 0;
    }
    bool changed = mac != nullptr && arp_set_mac(f, e, mac);
    set_flags(nh, flags);
    if (perm) arp_requeue(e, ARP_LIST_PERM);
    else if (mac == nullptr) arp_requeue(e, ARP_LIST_REFRESH);
    else arp_requeue(e, ARP_LIST_AGE);
    if (!perm && mac == nullptr) arprequest(nh, f);
    if (changed) {
        (void)in_ether_driver_tell(f, nh, IN_DRIVER_NH_CHANGE);
        rnh_change(nh);
    }
    return 0;
}

}  // namespace

int arp_rtrequest(rtb* t, int op, u_int keylen, const void* key, int type, u_int nhifl, int nhtype, uint32_t flags,
                  const uint8_t* la, rt** out) {
    *out = nullptr;
    if (keylen != 32 || key == nullptr || (type != RTTYPE_IFHOST && type != RTTYPE_IFHOST_DOWN))
        return EADDRNOTAVAIL;
    if (nhtype != RNH_UNICAST && nhtype != RNH_DISCARD) return EADDRNOTAVAIL;
    iff* f = iff_lookup(AF_INET, nhifl);
    // The entry lives in its family's table: a request naming another table is refused.
    if (f == nullptr || f->iff_procs_ != &in_ether_linkprocs || in_iff_rtb(f) != t) return EINVAL;
    bool localmac = nhtype == RNH_DISCARD;
    if (localmac && (flags & ARPF_STATIC) != ARPF_STATIC) return EINVAL;
    if (op != RTM_OP_ADD && op != RTM_OP_CHANGE && op != RTM_OP_DELETE) return EOPNOTSUPP;
    uint32_t addr;
    memcpy(&addr, key, 4);
    rt* found = t->rtb_ops->rn_find(t, 32, reinterpret_cast<const uint8_t*>(&addr), 0, 0, 0, 0);
    arp_entry* e = entry_of(found, f);
    if (op == RTM_OP_DELETE) return e != nullptr ? unpin(e) : EADDRNOTAVAIL;

    const uint8_t* mac;
    if (int err = gateway_mac(la, &mac)) return err;
    if (mac == nullptr && (flags & ARPF_PERMANENT) &&
        (e == nullptr || e->ae_nh.rnh_type == RNH_HOLD))
        return EDESTADDRREQ;
    if ((flags & ARPF_STATIC) == ARPF_PUBLISHED) return EINVAL;
    if (found != nullptr && e == nullptr) return EADDRNOTAVAIL;
    if (e != nullptr) {
        // A MAC of our own and a neighbour's are different kinds of entry: one replaces the other.
        if (!localmac && e->ae_nh.rnh_type != RNH_DISCARD) return restate(f, e, static_cast<uint8_t>(flags), mac, out);
        if (mac == nullptr) return EDESTADDRREQ;
        arp_free(e, true);  // its subnet's resolve route makes the new one below
    }
    rt* sub = ip_rtmatch(IP_RTM_IF, addr, f->iff_ifl->ifl_index, t);
    if (sub == nullptr || sub->rt_nh == nullptr || sub->rt_nh->rnh_type != RNH_RESOLVE || sub->rt_nh->rnh_iff != f)
        return EADDRNOTAVAIL;
    if (mac == nullptr && !net_replicating_backup()) return EDESTADDRREQ;
    return clone(sub->rt_nh, addr, static_cast<uint8_t>(flags), mac, localmac, out);
}

}  // namespace rk
