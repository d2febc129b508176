// The source address of a send: the table's primary when the router is told to prefer it,
// else the first unit's primary, the address the next hop serves, the second unit's
// primary, and the table's primary last.
#include "kern/af.h"
#include "kern/sysctl/sysctl.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_var.h"

namespace rk {

int in_local_address_sel;
SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, local_address_selection, CTLFLAG_RW, &in_local_address_sel, 0);

namespace {

constexpr int kFamilyMpls = 33;  // its units carry the IPv4 family's addresses

uint32_t family_primary(iff* f) {
    if (f == nullptr) return 0;
    for (ifa* a = f->iff_addrs.first(); a != nullptr; a = iff_addr_list::next(a))
        if ((a->ifa_flags & IN_IFA_PRIMARY) != 0) return in_ifa_addr(a);
    return 0;
}

uint32_t unit_primary(u_int unit) { return unit != 0 ? family_primary(iff_find_by_index(AF_INET, unit)) : 0; }

uint32_t table_primary(const rtb* t) {
    const in_rtb_block* b = in_rtb_blockp(t);
    return b != nullptr ? b->irb_primary : 0;
}

// A resolve next hop of a class-D route stands for a group, not for a unit's subnet.
bool multicast_resolve(const rnh* nh) {
    return nh->rnh_type == RNH_RESOLVE && nh->rnh_rt != nullptr && nh->rnh_rt->rt_keylen >= 4 &&
           (rt_keyp(nh->rnh_rt)[0] & 0xf0) == 0xe0;
}

// The address the next hop's owner serves in t, or 0.
uint32_t served(rtb* t, const rnh* nh) {
    iff* f = nh->rnh_iff;
    if (f == nullptr || in_iff_rtb(f) != t) return 0;
    if (nh->rnh_ifa != nullptr && nh->rnh_ifa->ifa_local != nullptr) return in_ifa_addr(nh->rnh_ifa);
    if (f->iff_ifl->ifl_dev != &ifd_local) return family_primary(f);
    if (f->iff_af == kFamilyMpls) return family_primary(iff_find(f->iff_ifl, AF_INET));
    return 0;
}

}  // namespace

uint32_t in_primary(rtb* t, rnh* nh, u_int unit_a, u_int unit_b, int nopref) {
    if (t != nullptr && nh != nullptr && nopref == 0 && in_local_address_sel != 0 &&
        (nh->rnh_type < RNH_LOCAL || nh->rnh_type > RNH_MDISCARD) && !multicast_resolve(nh)) {
        if (in_rtb_blockp(t) != nullptr) return table_primary(t);
    }
    if (uint32_t a = unit_primary(unit_a)) return a;
    if (t != nullptr && nh != nullptr)
        if (uint32_t a = served(t, nh)) return a;
    if (uint32_t a = unit_primary(unit_b)) return a;
    return table_primary(t);
}

}  // namespace rk
