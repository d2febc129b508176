// The ARP settings and counters under net.link.ether.inet. Timeouts are tenths of a second,
// as the timer lists keep them.
#include "kern/af.h"
#include "kern/sysctl/sysctl.h"
#include "net/if/if.h"
#include "netinet/arp/in_ether.h"

namespace rk {

namespace {

int stats_req(SYSCTL_HANDLER_ARGS) {
    arp_stats_t s = arp_stats;
    s.held_dropped = arp_held_dropped;
    s.held_sent = arp_held_sent;
    return SYSCTL_OUT(req, &s, sizeof s);
}

}  // namespace

SYSCTL_NODE(_net, AF_LINK, link, CTLFLAG_RW, nullptr);
SYSCTL_NODE(_net_link, OID_AUTO, ether, CTLFLAG_RW, nullptr);
SYSCTL_NODE(_net_link_ether, AF_INET, inet, CTLFLAG_RW, nullptr);
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, max_age, CTLFLAG_RW, &arpt_timeouts[ARP_LIST_AGE], 0);
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, rearp_intvl, CTLFLAG_RW, &arpt_timeouts[ARP_LIST_REFRESH], 0);
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, maxtries, CTLFLAG_RW, &arp_maxtries, 0);
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, proxyall, CTLFLAG_RW, &arp_proxyall, 0);
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, holdpkts, CTLFLAG_RW, &arp_holdpkts, 0);
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_max_intr_pkts, CTLFLAG_RW, &arp_max_intr_pkts, 0);
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_cache_size_threshold, CTLFLAG_RW, &arp_cache_size_threshold, 0);
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_cache_size, CTLFLAG_RD, &arp_cache_size, 0);
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, Q_maxlen, CTLFLAG_RW, &arpintrq.ifq_maxlen, 0);
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, Q_drops, CTLFLAG_RD, &arpintrq.ifq_drops, 0);
SYSCTL_PROC(_net_link_ether_inet, OID_AUTO, stats, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, stats_req, "S,arp_stats");

}  // namespace rk
