// The free procedure of the next-hop kinds the route code builds itself, for the families'
// next-hop free procedures (and for next hops whose owner family has none).
#include "net/iflist.h"
#include "net/rnh_kinds.h"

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

}  // namespace rk
