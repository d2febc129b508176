// The loopback device lo0. Its configuration procedures need the routing-socket message
// formats and the IPv4 family procedures; until those exist the device is attached bare.
#include "kern/kernel.h"
#include "kern/systm.h"
#include "net/if/if.h"

namespace rk {

ifd lodev;

static void loop_attach(void*) {
    ifd* d = &lodev;
    strlcpy(d->ifd_name, "lo0", sizeof d->ifd_name);
    d->ifd_index = 6;
    d->ifd_flags = IFDF_ATTACHED | IFDF_RUNNING | IFDF_INTERNAL;
    d->ifd_state = IFDS_ADMINDOWN;  // down until configured
    memset(d->ifd_attr + IFDA_MTU, 0xff, 4);
    d->ifd_attr[IFDA_MEDIA] = IFD_MEDIA_LOOP;
    d->ifd_attr[IFDA_ATTR16] = 1;
    d->ifd_attr[IFDA_PFE_SLOT] = IFD_PFE_SLOT_RE;
    d->ifd_traffic[IF_TRAFFIC_KIND] = IF_TRAFFIC_KIND_SETUP;
    if (ifd_attach(d) != 0) panic("loop_attach");
}
SYSINIT(if_loop, STARTUP_PSEUDO, STARTUP_ORDER_LAST, loop_attach, nullptr);

}  // namespace rk
