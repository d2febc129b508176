// Start-up of the interface tables and the ".local." device, whose units back route tables
// (one unit per table id, its unit number being the id).
#include "kern/time/callout.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/net_notify.h"
#include "net/nexthop/rnh.h"

namespace rk {

void ifinit() {
    patricia_root_init(&ifd_root, true, IFD_NAMELEN, 0);
    if_snmp_init();
    ift_init(&ifdevtable, 1, 1);
    for (u_int af = 0; af < IFT_NFAMILIES; af++) ift_init(&iftable[af], 1, 0);
    rnhtable_init();

    ifd* d = &ifd_local;
    strlcpy(d->ifd_name, ".local.", sizeof d->ifd_name);
    d->ifd_flags = IFDF_ATTACHED | IFDF_RUNNING | IFDF_INTERNAL;
    d->ifd_state = IFDS_P2P;
    memset(d->ifd_attr + IFDA_MTU, 0xff, 4);
    d->ifd_attr[IFDA_MEDIA] = IFD_MEDIA_OTHER;
    d->ifd_attr[IFDA_ATTR16] = 1;
    d->ifd_attr[IFDA_ATTR17] = 255;
    d->ifd_traffic[IF_TRAFFIC_KIND] = IF_TRAFFIC_KIND_SETUP;
    d->ifd_ifstate.ifs_flags |= IFS_PRIVATE;
    if (ift_insert(&ifdevtable, d, 0) != 0) panic("ifinit ifdevtable");
    ifd_add(d);
    net_replicate(&net_replication_ops::ifd_attach, d);

    auto* l = static_cast<ifl*>(malloc(sizeof(ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
    if (l == nullptr) panic("%s(): No memory for initial ifl \n", "ifinit");
    l->ifl_unit = 0;
    l->ifl_flags = IFLF_NOPRIMARY_LO;
    memset(l->ifl_link, 0xff, 4);
    if (ift_insert(&iftable[0], l, 0) != 0) panic("%s(): Error in inserting initial ifl \n", "ifinit");
    ifl_add(d, l);
    net_replicate(&net_replication_ops::ifl_attach, d, l);
}

// At device configuration: the tables, ".local." and the watchdog timer.
static void ifinit_sysinit(void*) {
    ifinit();
    timeout(if_slowtimo, nullptr, hz);
}
SYSINIT(ifinit, STARTUP_CONFIGURE, STARTUP_ORDER_FIRST, ifinit_sysinit, nullptr);

int local_iflconfig(ifd* d, ifl* l, int op, const local_ifl_req* req, ifl** out) {
    switch (op) {
    case RTM_OP_ADD: {
        l = static_cast<ifl*>(malloc(sizeof(ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
        if (l == nullptr) return ENOMEM;
        l->ifl_unit = static_cast<uint16_t>(req->unit);
        l->ifl_index = static_cast<uint16_t>(req->index);
        l->ifl_flags = req->flags;
        l->ifl_byte = static_cast<uint8_t>(req->lrid);
        memcpy(l->ifl_link, d->ifd_attr + IFDA_MTU, 4);
        int err = ifl_attach(d, l);
        if (err != 0) {
            free(l, M_IFLOGICAL);
            log(LOG_ERR, "%s: error in attaching ifl %u\n", "local_iflconfig", req->unit);
            return err;
        }
        if (out != nullptr) *out = l;
        return 0;
    }
    case RTM_OP_DELETE:
        if (!l->ifl_families.empty()) return EISCONN;
        ifl_detach(l);
        free(l, M_IFLOGICAL);
        return 0;
    default:
        return EOPNOTSUPP;
    }
}

int local_iffconfig(ifl* l, iff* f, int op, const local_iff_req* req, iff** out) {
    switch (op) {
    case RTM_OP_ADD: {
        f = static_cast<iff*>(malloc(sizeof(iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
        if (f == nullptr) return ENOMEM;  // a table add that meets a full kernel fails, not the system
        f->iff_mtu = IFF_MTU_UNLIMITED;
        f->iff_af = static_cast<uint8_t>(req->af);
        f->iff_rtbid = static_cast<uint16_t>(req->rtbid);
        int err = iffl_attach(f, l->ifl_unit);
        if (err != 0) {
            char text[16];
            snprintf(text, sizeof text, "error %d", err);
            panic("%s()- cannot attach family: %s", "local_iffconfig", text);
        }
        if (out != nullptr) *out = f;
        return 0;
    }
    case RTM_OP_DELETE:
        if (!f->iff_addrs.empty()) return EISCONN;
        if (int err = iffl_detach(f)) return err;
        free(f, M_IFFAMILY);
        return 0;
    default:
        return EOPNOTSUPP;
    }
}

}  // namespace rk
