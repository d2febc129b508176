// Local delivery and the forwarding check: ip_input is the output of every local and receive
// next hop (reassembly, then the transport protocol); ip_forward runs in the link output for
// every transit packet.
#include "ipc/socket/domain.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "netinet/ip/in_var.h"
#include "netinet/icmp/ip_icmp.h"
#include "netinet/ip/ip_input_impl.h"

namespace rk {

int ipforwarding = 1;
int ipsendredirects = 1;

// from ipv4a: the protocol switch.
extern protosw inetsw[];
extern uint8_t ip_protox[256];

int ip_input(rnh* nh, mbuf* m, int flags) {
    if (flags & RNH_OUT_LOCAL) return ip_local_input(m, nh);
    if (iff_find_by_index(AF_INET, m->m_pkthdr.rcv_ifl) == nullptr) {
        m_freem(m);
        return 1;
    }
    ip* h = mtod<ip*>(m);
    int hlen = ip_hlen(h);
    if (ntohs(h->ip_off) & (IP_MF | IP_OFFMASK)) {
        m = ip_reass(m, hlen);
        if (m == nullptr) return 0;
        hlen = ip_hlen(mtod<ip*>(m));
    }
    ipstat.ips_delivered++;
    protosw* pr = &inetsw[ip_protox[mtod<ip*>(m)->ip_p]];
    if (pr->pr_input == nullptr) {
        m_freem(m);
        return 0;
    }
    pr->pr_input(m, hlen);
    return 0;
}

// Whether a redirect to the gateway of nh makes sense for the packet that arrived on the unit
// it leaves by: the source must sit on the subnet nh's address serves.
static bool want_redirect(rnh* nh, const mbuf* m, const ip* h, uint32_t* gw) {
    iff* f = nh->rnh_iff;
    if (!ipsendredirects || f == nullptr || f->iff_ifl == nullptr) return false;
    if (m->m_pkthdr.rcv_ifl != f->iff_ifl->ifl_index || (f->iff_flags & IFFF_NOREDIRECT)) return false;
    if (ip_hlen(h) != IP_HDRMIN) return false;
    const uint8_t* g = nh->rnh_gateway;
    if (g == nullptr || g[0] < 8 || g[1] != AF_INET) return false;
    ifa* a = nh->rnh_ifa;
    if (a == nullptr || a->ifa_dest == nullptr || a->ifa_dest->rnh_rt == nullptr) return false;
    const rt* sub = a->ifa_dest->rnh_rt;
    if (sub->rt_keylen > 32) return false;
    uint32_t mask = sub->rt_keylen == 0 ? 0 : ~0u << (32 - sub->rt_keylen);
    uint32_t net;
    memcpy(&net, rt_keyp(sub), 4);
    if (((ntohl(h->ip_src.s_addr) ^ ntohl(net)) & mask) != 0) return false;
    memcpy(gw, g + 4, 4);
    return true;
}

int ip_forward(rnh* nh, mbuf* m) {
    if (!ipforwarding) {
        m_freem(m);
        return 0;
    }
    ip* h = mtod<ip*>(m);
    if (h->ip_ttl <= 1) {
        icmp_error(m, ICMP_TIMXCEED, ICMP_TIMXCEED_INTRANS, 0, 0, nullptr, 0);
        return 0;
    }
    uint32_t gw;
    if (want_redirect(nh, m, h, &gw)) {
        icmp_error(m, ICMP_REDIRECT, ICMP_REDIRECT_HOST, gw, ICMP_ERR_KEEP, nullptr, 0);
        ipstat.ips_redirectsent++;
        h = mtod<ip*>(m);
    }
    // RFC 1141: the TTL is the high byte of its word, so the sum grows by 0x0100.
    h->ip_ttl--;
    uint32_t sum = uint32_t(ntohs(h->ip_sum)) + 0x0100;
    sum = (sum & 0xffff) + (sum >> 16);
    h->ip_sum = htons(static_cast<uint16_t>(sum));
    ipstat.ips_forward++;
    return 1;
}

}  // namespace rk
