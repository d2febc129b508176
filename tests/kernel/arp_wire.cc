// ARP on the internal Ethernet against a host peer: an address put on fxp0 is announced by a
// gratuitous request, and the peer's request for it is answered. Run by tests/kernel/arp_wire.py,
// which plays the peer on the host side of a QEMU UDP socket link. inet_peer gives the Linux
// peer an address to ping.
#include "dev/fxp/if_fxpvar.h"
#include "i386/spl.h"
#include "kern/af.h"
#include "kern/proc/kern_synch.h"
#include "kern/shutdown.h"
#include "ktest.h"
#include "net/if/if_request.h"
#include "net/route/route_table.h"
#include "net/route/rtm_op.h"
#include "netinet/in_ether.h"
#include "netinet/in_mgroup.h"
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

// fxp0 up with unit 0 and the IPv4 family on it; false (checks failed) when something is missing.
bool inet_on_fxp0(if_ident* id) {
    if (rt_table_default[AF_INET] == nullptr) ip_init();
    fxp_softc* sc = unit0();
    KCHECK(sc != nullptr, "fxp0 attached");
    if (sc == nullptr) return false;
    ifd* d = &sc->sc_ed.ed_if;
    if_dev_msg dm = {};
    dm.dm_index = d->ifd_index;
    KCHECK_EQ(d->ifd_procs_.ifdconfig(d, RTM_OP_CHANGE, &dm), 0, "fxp0 up");
    KCHECK(wait_for([&] { return (d->ifd_flags & (IFDF_LINKDOWN | IFDF_RUNNING)) == IFDF_RUNNING; }), "link up");
    *id = {d->ifd_index, 0, nullptr, 0, 0};
    uint8_t link[8] = {0, 0, 0, 0, IFL_KIND_ETHER, IFL_ENCAPS_DEFAULT, 0, 0};
    if_unit_msg um = {};
    um.um_link = link;
    ifl* l = nullptr;
    KCHECK_EQ(ifl_request(RTM_OP_ADD, *id, &um, &l), 0, "unit fxp0.0");
    if (l == nullptr) return false;
    id->unit_index = l->ifl_index;
    if_fam_msg fm = {};
    fm.fm_af = AF_INET;
    iff* f = nullptr;
    KCHECK_EQ(iff_request(RTM_OP_ADD, *id, AF_INET, nullptr, &fm, &f), 0, "IPv4 on fxp0.0");
    return f != nullptr;
}

// addr/plen (host order) on the unit.
int add_address(const if_ident& id, uint32_t host_addr, int plen) {
    uint32_t addr = htonl(host_addr), sub = htonl(host_addr & ~((1u << (32 - plen)) - 1));
    ifa_fields q = {};
    q.af_plen = uint8_t(plen);
    q.af_key[IFA_KEY_DEST] = {uint8_t(plen), reinterpret_cast<const uint8_t*>(&sub)};
    q.af_key[IFA_KEY_LOCAL] = {32, reinterpret_cast<const uint8_t*>(&addr)};
    ifa* a = nullptr;
    return ifa_request(RTM_OP_ADD, id, AF_INET, &q, nullptr, &a);
}

}  // namespace

KSCENARIO(arp_wire, STARTUP_DAEMONS) {
    if_ident id;
    if (!inet_on_fxp0(&id)) return;
    printf("arp_wire: ready\n");
    // The address goes on once the peer listens, so that it sees the announcement.
    KCHECK(wait_for([] { return arp_stats.received > 0; }), "the peer's hello arrived");
    KCHECK_EQ(add_address(id, 0x0a090001, 24), 0, "10.9.0.1/24 on fxp0.0");
    KCHECK(wait_for([] { return arp_stats.replies_for_requests > 0; }), "the peer's request answered");
    KCHECK(wait_for([] { return arp_cache_size > 0; }), "the peer learned");
    printf("arp_wire: counts received=%u replies=%u requests=%u\n", arp_stats.received, arp_stats.replies_sent,
           arp_stats.requests_sent);
}

// 192.0.2.2/24 on fxp0 for the Linux peer's arping and ping (tests/tools/linux_ping_ours.py),
// which ends the machine when it is done: until then the scenario only sleeps.
KSCENARIO(inet_peer, STARTUP_DAEMONS) {
    if_ident id;
    if (!inet_on_fxp0(&id)) return;
    KCHECK_EQ(add_address(id, 0xc0000202, 24), 0, "192.0.2.2/24 on fxp0.0");
    printf("inet_peer: ready\n");
    static int chan;
    for (;;) (void)tsleep(&chan, PWAIT, "peer", hz);
}

// 192.0.2.2/24 on fxp0 before /sbin/init runs the programs that talk to a peer on the link.
// The peer asks for our address first, so that its ARP entry predates init's leak census.
KSCENARIO(inet_fxp, STARTUP_DAEMONS) {
    if_ident id;
    if (!inet_on_fxp0(&id)) return;
    KCHECK_EQ(add_address(id, 0xc0000202, 24), 0, "192.0.2.2/24 on fxp0.0");
    // The first join grows the next-hop index table for good; done here, init's census sees
    // the program's own joins come back.
    in_grentry* g = nullptr;
    KCHECK_EQ(in_addgroup(htonl(0xefff0001), static_cast<uint16_t>(id.unit_index), &g), 0, "239.255.0.1 joined");
    if (g != nullptr) in_remgroup(g);
    printf("inet_fxp: waiting for the peer\n");
    KCHECK(wait_for([] { return arp_cache_size > 0; }), "the peer is in the ARP cache");
}
