// The free procedure of the next-hop kinds the route code builds itself, for the families'
// next-hop free procedures (and for next hops whose owner family has none), and helpers
// the kinds share.
#include "kern/errno.h"
#include "net/if/if.h"
#include "net/if/iflist.h"
#include "net/nexthop/rnh_kinds.h"
#include "net/route/route_table.h"

namespace rk {

bool rnh_kinds_free(rnh* nh) {
    switch (nh->rnh_type) {
    case RNH_UNILIST: rnhlist_free(nh); return true;
    case RNH_INDEXED: rnhidxd_free(nh); return true;
    case RNH_INDIRECT: rnhindr_free(nh); return true;
    case RNH_RESOLVE: rnh_free(nh); return true;
    case RNH_IFLIST: iflt_nhfree(nh); return true;
    case RNH_SAMPLE: rnh_sample_free(nh); return true;
    case RNH_SERVICE: rnh_service_free(nh); return true;
    default: return false;
    }
}

int rnh_traverse_members(rnh* const* members, u_int n, uint8_t* depth, void* arg, rnh_traverse_fn fn) {
    for (u_int i = 0; i < n; i++)
        if (rnh_traverse(members[i], depth, arg, fn) != 0) return EINVAL;
    return 0;
}

iff* rnh_table_local_family(const rtb* t) {
    ifl* l = ifl_find(&ifd_local, t->rtb_id);
    return l != nullptr ? iff_find(l, t->rtb_af) : nullptr;
}

}  // namespace rk
