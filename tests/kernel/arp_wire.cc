// ARP on the internal Ethernet against a host peer: an address put on fxp0 is announced by a
// gratuitous request, and the peer's request for it is answered. Run by tests/kernel/arp_wire.py,
// which plays the peer on the host side of a QEMU UDP socket link.
#include "dev/fxp/if_fxpvar.h"
#include "i386/spl.h"
#include "kern/af.h"
#include "kern/shutdown.h"
#include "ktest.h"
#include "net/if/if_request.h"
#include "net/route/route_table.h"
#include "net/route/rtm_op.h"
#include "netinet/in_ether.h"
#include "netinet/in_rttable.h"

namespace {

using namespace rk;

template <typename F>
bool wait_for(F cond) {
    for (int i = 0; i < 30000; i++) {
        if (cond()) return true;
        DELAY(1000);
    }
    return cond();
}

fxp_softc* unit0() {
    for (fxp_softc* sc = fxp_scs; sc != nullptr; sc = sc->next)
        if (sc->unit == 0) return sc;
    return nullptr;
}

}  // namespace

KSCENARIO(arp_wire, STARTUP_DAEMONS) {
    if (rt_table_default[AF_INET] == nullptr) ip_init();
    fxp_softc* sc = unit0();
    KCHECK(sc != nullptr, "fxp0 attached");
    if (sc == nullptr) return;
    ifd* d = &sc->sc_ed.ed_if;
    if_dev_msg dm = {};
    dm.dm_index = d->ifd_index;
    KCHECK_EQ(d->ifd_procs_.ifdconfig(d, RTM_OP_CHANGE, &dm), 0, "fxp0 up");
    KCHECK(wait_for([&] { return (d->ifd_flags & (IFDF_LINKDOWN | IFDF_RUNNING)) == IFDF_RUNNING; }), "link up");
    if_ident id = {d->ifd_index, 0, nullptr, 0, 0};
    uint8_t link[8] = {0, 0, 0, 0, IFL_KIND_ETHER, IFL_ENCAPS_DEFAULT, 0, 0};
    if_unit_msg um = {};
    um.um_link = link;
    ifl* l = nullptr;
    KCHECK_EQ(ifl_request(RTM_OP_ADD, id, &um, &l), 0, "unit fxp0.0");
    if (l == nullptr) return;
    id.unit_index = l->ifl_index;
    if_fam_msg fm = {};
    fm.fm_af = AF_INET;
    iff* f = nullptr;
    KCHECK_EQ(iff_request(RTM_OP_ADD, id, AF_INET, nullptr, &fm, &f), 0, "IPv4 on fxp0.0");
    if (f == nullptr) return;
    printf("arp_wire: ready\n");
    // The address goes on once the peer listens, so that it sees the announcement.
    KCHECK(wait_for([] { return arp_stats.received > 0; }), "the peer's hello arrived");
    uint32_t addr = htonl(0x0a090001), sub = htonl(0x0a090000);
    ifa_fields q = {};
    q.af_plen = 24;
    q.af_key[IFA_KEY_DEST] = {24, reinterpret_cast<const uint8_t*>(&sub)};
    q.af_key[IFA_KEY_LOCAL] = {32, reinterpret_cast<const uint8_t*>(&addr)};
    ifa* a = nullptr;
    KCHECK_EQ(ifa_request(RTM_OP_ADD, id, AF_INET, &q, nullptr, &a), 0, "10.9.0.1/24 on fxp0.0");
    KCHECK(wait_for([] { return arp_stats.replies_for_requests > 0; }), "the peer's request answered");
    KCHECK(wait_for([] { return arp_cache_size > 0; }), "the peer learned");
    printf("arp_wire: counts received=%u replies=%u requests=%u\n", arp_stats.received, arp_stats.replies_sent,
           arp_stats.requests_sent);
}
