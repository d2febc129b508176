// Walks of devices and units that honour the requester's permission: a unit or device the
// routing-socket client may not see is skipped as if absent.
#include "net/if_request.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_report.h"

namespace rk {

static bool visible(bool priv) { return rts_rtcb_op_ok(current_rtcb, priv ? 1 : 0, RTM_OP_GETNEXT) != 0; }

ifd* ifd_rtcb_getnext_ifd(ifd* d) {
    do {
        d = ifd_findnext(d);
    } while (d != nullptr && !visible((d->ifd_ifstate.ifs_flags & IFS_PRIVATE) != 0));
    return d;
}

ifl* ifl_rtcb_getnext_ifl(ifd* d, ifl* l, u_int unit) {
    if (d == nullptr) {
        bool priv_only = rts_rtcb_read_mode(current_rtcb) != 0;
        u_int index = l != nullptr ? l->ifl_index : 0;
        for (;;) {
            auto* next = static_cast<ifl*>(ift_getnext(&iftable[0], index, priv_only));
            if (next == nullptr || visible(ifl_is_private(next))) return next;
            index = next->ifl_index;
        }
    }
    ifl* next = l != nullptr ? ifl_findnext(d, l) : ifl_getnext(d, unit);
    while (next != nullptr && !visible(ifl_is_private(next))) next = ifl_findnext(d, next);
    return next;
}

}  // namespace rk
