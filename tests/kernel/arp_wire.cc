// ARP on the internal Ethernet against a host peer: an address put on fxp0 is announced by a
// gratuitous request, and the peer's request for it is answered. Run by tests/kernel/arp_wire.py,
// which plays the peer on the host side of a QEMU UDP socket link. inet_peer gives the Linux
// peer an address to ping; ip_hostile counts what tests/kernel/ip_hostile.py throws at it;
// arp_retry asks for a silent neighbour until it gives up (tests/kernel/arp_retry.py times it);
// inet_router forwards between fxp0 and fxp1 (tests/tools/linux_trace_ours.py).
#include "dev/fxp/if_fxpvar.h"
#include "i386/intr/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/sched/kern_synch.h"
#include "kern/shutdown/shutdown.h"
#include "inet_fxp.h"
#include "ktest.h"
#include "net/if/if_request.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "net/route/rtm_op.h"
#include "netinet/arp/in_ether.h"
#include "netinet/arp/arp_hold.h"
#include "netinet/ip/in_rtlookup.h"
#include "netinet/mcast/in_mgroup.h"
#include "netinet/ip/in_rttable.h"
#include "netinet/ip/ip.h"
#include "netinet/icmp/ip_icmp.h"
#include "netinet/ip/ip_var.h"

namespace rk::kinet {

template <typename F>
bool wait_for(F cond) {
    for (int i = 0; i < 30000; i++) {
        if (cond()) return true;
        DELAY(1000);
    }
    return cond();
}

fxp_softc* unit_n(int n) {
    for (fxp_softc* sc = fxp_scs; sc != nullptr; sc = sc->next)
        if (sc->unit == n) return sc;
    return nullptr;
}

bool inet_on_fxp(int n, if_ident* id, uint32_t mtu) {
    if (rt_table_default[AF_INET] == nullptr) ip_init();
    fxp_softc* sc = unit_n(n);
    KCHECK(sc != nullptr, "fxp attached");
    if (sc == nullptr) return false;
    ifd* d = &sc->sc_ed.ed_if;
    if_dev_msg dm = {};
    dm.dm_index = d->ifd_index;
    KCHECK_EQ(d->ifd_procs_.ifdconfig(d, RTM_OP_CHANGE, &dm), 0, "fxp up");
    KCHECK(wait_for([&] { return (d->ifd_flags & (IFDF_LINKDOWN | IFDF_RUNNING)) == IFDF_RUNNING; }), "link up");
    *id = {d->ifd_index, 0, nullptr, 0, 0};
    uint8_t link[8] = {0, 0, 0, 0, IFL_KIND_ETHER, IFL_ENCAPS_DEFAULT, 0, 0};
    if_unit_msg um = {};
    um.um_link = link;
    ifl* l = nullptr;
    KCHECK_EQ(ifl_request(RTM_OP_ADD, *id, &um, &l), 0, "unit 0");
    if (l == nullptr) return false;
    id->unit_index = l->ifl_index;
    if_fam_msg fm = {};
    fm.fm_af = AF_INET;
    fm.fm_mtu = mtu;
    iff* f = nullptr;
    KCHECK_EQ(iff_request(RTM_OP_ADD, *id, AF_INET, nullptr, &fm, &f), 0, "IPv4 on unit 0");
    return f != nullptr;
}

int add_address(const if_ident& id, uint32_t host_addr, int plen) {
    uint32_t addr = htonl(host_addr), sub = htonl(host_addr & ~((1u << (32 - plen)) - 1));
    ifa_fields q = {};
    q.af_plen = uint8_t(plen);
    q.af_key[IFA_KEY_DEST] = {uint8_t(plen), reinterpret_cast<const uint8_t*>(&sub)};
    q.af_key[IFA_KEY_LOCAL] = {32, reinterpret_cast<const uint8_t*>(&addr)};
    ifa* a = nullptr;
    return ifa_request(RTM_OP_ADD, id, AF_INET, &q, nullptr, &a);
}

}  // namespace rk::kinet

namespace {
using namespace rk;
using namespace rk::kinet;
}  // namespace

KSCENARIO(arp_wire, STARTUP_DAEMONS) {
    if_ident id;
    if (!inet_on_fxp(0, &id)) return;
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
    if (!inet_on_fxp(0, &id)) return;
    KCHECK_EQ(add_address(id, 0xc0000202, 24), 0, "192.0.2.2/24 on fxp0.0");
    printf("inet_peer: ready\n");
    static int chan;
    for (;;) (void)tsleep(&chan, PWAIT, "peer", hz);
}

// 10.9.0.1/24 on fxp0 for hostile IPv4 frames from the host peer. Its ICMP timestamp request
// says that everything before it was sent: the scenario then waits for the counters to settle
// and prints what changed, and every mbuf and cluster must be back.
KSCENARIO(ip_hostile, STARTUP_DAEMONS) {
    if_ident id;
    if (!inet_on_fxp(0, &id)) return;
    KCHECK_EQ(add_address(id, 0x0a090001, 24), 0, "10.9.0.1/24 on fxp0.0");
    uint32_t mbufs = mbufs_in_use(), clusters = clusters_in_use();
    const struct ipstat ip0 = ipstat;
    const struct icmpstat icmp0 = icmpstat;
    printf("ip_hostile: ready\n");
    for (int i = 0; i < 300000 && icmpstat.icps_inhist[ICMP_TSTAMP] == icmp0.icps_inhist[ICMP_TSTAMP]; i++)
        DELAY(1000);
    KCHECK(icmpstat.icps_inhist[ICMP_TSTAMP] != icmp0.icps_inhist[ICMP_TSTAMP], "the peer's end mark arrived");
    // Option packets take their own queue: wait until nothing has changed for two seconds.
    for (int quiet = 0; quiet < 20;) {
        const struct ipstat before = ipstat;
        DELAY(100000);
        quiet = memcmp(&before, &ipstat, sizeof before) == 0 ? quiet + 1 : 0;
    }
    fxp_softc* sc = unit_n(0);
    KCHECK(settle([&] {
               {
                   SplGuard g(splimp);
                   fxp_start(sc);  // reaps what the ring has sent
               }
               return mbufs_in_use() == mbufs && clusters_in_use() == clusters;
           }),
           "every mbuf and cluster came back");
    printf("ip_hostile: mbufs %u/%u clusters %u/%u\n", mbufs_in_use(), mbufs, clusters_in_use(), clusters);
    const struct ipstat& ip = ipstat;
    printf("ip_hostile: counts received=%u badsum=%u tooshort=%u badhlen=%u badlen=%u badvers=%u "
           "fragments=%u fragdropped=%u reassembled=%u delivered=%u badoptions=%u ssrr=%u lsrr=%u "
           "icmp_badaddr=%u icmp_errors=%u\n",
           ip.ips_total - ip0.ips_total, ip.ips_badsum - ip0.ips_badsum, ip.ips_tooshort - ip0.ips_tooshort,
           ip.ips_badhlen - ip0.ips_badhlen, ip.ips_badlen - ip0.ips_badlen, ip.ips_badvers - ip0.ips_badvers,
           ip.ips_fragments - ip0.ips_fragments, ip.ips_fragdropped - ip0.ips_fragdropped,
           ip.ips_reassembled - ip0.ips_reassembled, ip.ips_delivered - ip0.ips_delivered,
           ip.ips_badoptions - ip0.ips_badoptions, ip.ips_ssrr - ip0.ips_ssrr, ip.ips_lsrr - ip0.ips_lsrr,
           icmpstat.icps_badaddr - icmp0.icps_badaddr, icmpstat.icps_error - icmp0.icps_error);
}

// One datagram to 10.9.0.77, which never answers: the entry asks again until its retries run
// out, then goes with the held datagram. The host reads the requests' times from the capture.
KSCENARIO(arp_retry, STARTUP_DAEMONS) {
    if_ident id;
    if (!inet_on_fxp(0, &id)) return;
    KCHECK_EQ(add_address(id, 0x0a090001, 24), 0, "10.9.0.1/24 on fxp0.0");
    uint32_t mbufs = mbufs_in_use(), clusters = clusters_in_use();
    const uint32_t requests0 = arp_stats.requests_sent;
    const int cache0 = arp_cache_size;
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    KCHECK(m != nullptr, "a datagram");
    if (m == nullptr) return;
    m->m_data += 32;
    ip h = {};
    h.ip_vhl = 0x45;
    h.ip_len = htons(28);
    h.ip_ttl = 64;
    h.ip_p = 17;
    h.ip_src.s_addr = htonl(0x0a090001);
    h.ip_dst.s_addr = htonl(0x0a09004d);
    memcpy(m->m_data, &h, sizeof h);
    memset(m->m_data + sizeof h, 0, 8);
    m->m_len = m->m_pkthdr.len = 28;
    rt* r = ip_rtmatch(IP_RTM_ODD, h.ip_dst.s_addr, 0, rt_table_default[AF_INET]);
    KCHECK(r != nullptr && r->rt_nh != nullptr, "a route to the neighbour");
    if (r == nullptr || r->rt_nh == nullptr) {
        m_freem(m);
        return;
    }
    {
        SplGuard g(splnet);
        (void)r->rt_nh->rnh_output(r->rt_nh, m, RNH_OUT_LOCAL);
    }
    printf("arp_retry: sent\n");
    KCHECK(arp_cache_size == cache0 + 1, "a waiting entry");
    KCHECK(settle([&] { return arp_cache_size == cache0 && arp_waiting == 0; }), "the entry gave up");
    fxp_softc* sc = unit_n(0);
    KCHECK(settle([&] {
               {
                   SplGuard g(splimp);
                   fxp_start(sc);
               }
               return mbufs_in_use() == mbufs && clusters_in_use() == clusters;
           }),
           "the held datagram was freed");
    printf("arp_retry: requests=%u\n", arp_stats.requests_sent - requests0);
}

namespace {

// The router between fxp0 (192.0.2.1/24) and fxp1 (198.51.100.1/24, family MTU mtu); the test
// ends the machine, until then the scenario only sleeps.
void route_between(const char* name, uint32_t mtu) {
    if_ident a, b;
    if (!inet_on_fxp(0, &a) || !inet_on_fxp(1, &b, mtu)) return;
    KCHECK_EQ(add_address(a, 0xc0000201, 24), 0, "192.0.2.1/24 on fxp0.0");
    KCHECK_EQ(add_address(b, 0xc6336401, 24), 0, "198.51.100.1/24 on fxp1.0");
    printf("%s: ready\n", name);
    static int chan;
    for (;;) (void)tsleep(&chan, PWAIT, "router", hz);
}

}  // namespace

// Towards the Linux peer on fxp0 and a host station on fxp1, whose family MTU of 1400 refuses
// larger datagrams with DF set (tests/tools/linux_trace_ours.py).
KSCENARIO(inet_router, STARTUP_DAEMONS) { route_between("inet_router", 1400); }

// Between two host stations, at the devices' MTU (tests/tools/linux_router_bench.py --ours).
KSCENARIO(inet_router_bench, STARTUP_DAEMONS) { route_between("inet_router_bench", 0); }
// 192.0.2.2/24 on fxp0 before /sbin/init runs the programs that talk to a peer on the link.
// The peer asks for our address first, so that its ARP entry predates init's leak census.
KSCENARIO(inet_fxp, STARTUP_DAEMONS) {
    if_ident id;
    if (!inet_on_fxp(0, &id)) return;
    KCHECK_EQ(add_address(id, 0xc0000202, 24), 0, "192.0.2.2/24 on fxp0.0");
    // The first join grows the next-hop index table for good; done here, init's census sees
    // the program's own joins come back.
    in_grentry* g = nullptr;
    KCHECK_EQ(in_addgroup(htonl(0xefff0001), static_cast<uint16_t>(id.unit_index), &g), 0, "239.255.0.1 joined");
    if (g != nullptr) in_remgroup(g);
    printf("inet_fxp: waiting for the peer\n");
    KCHECK(wait_for([] { return arp_cache_size > 0; }), "the peer is in the ARP cache");
}
