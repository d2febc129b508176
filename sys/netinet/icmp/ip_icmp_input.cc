// Received ICMP: errors become control notices for the quoted protocol, redirects may change
// a host route, and echo, timestamp and mask requests are answered through icmp_reflect.
#include "ipc/socket/domain.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_var.h"
#include "netinet/icmp/ip_icmp.h"
#include "netinet/raw/raw_ip.h"
#include "netinet/ip/ip_input_impl.h"

namespace rk {

// from ipv4a: the protocol switch.
extern protosw inetsw[];
extern uint8_t ip_protox[256];

// Protocol control command of a received error, or -1 for a bad code.
int icmp_ctlcmd(int type, int code) {
    switch (type) {
    case ICMP_UNREACH:
        if (code <= 3 || code == 5) return code + 8;
        if (code == 4) return 5;
        if (code == 6 || code == 9 || code == 11) return 8;
        if (code >= 13 && code <= 15) return 11;
        if (code == 7 || code == 8 || code == 10 || code == 12) return 9;
        return -1;
    case ICMP_SOURCEQUENCH: return code == 0 ? 4 : -1;
    case ICMP_TIMXCEED: return code <= 1 ? code + 18 : -1;
    case ICMP_PARAMPROB: return code <= 1 ? 20 : -1;
    default: return -1;
    }
}

// A redirect may change a route only when it makes sense for the router: a known code, a
// gateway that is a plain unicast address and not our own, a destination that is not
// multicast or broadcast. rt_redirect then insists that the sender is the current gateway.
bool icmp_redirect_acceptable(rtb* t, int code, uint32_t gw, uint32_t dst) {
    if (code > 3) return false;
    uint32_t g = ntohl(gw), d = ntohl(dst);
    if (g == INADDR_ANY || g == INADDR_BROADCAST || IN_MULTICAST(g) || IN_EXPERIMENTAL(g)) return false;
    if (d == INADDR_ANY || d == INADDR_BROADCAST || IN_MULTICAST(d)) return false;
    return !in_table_is_local(t, gw);
}

// With a route given the answer goes to the broadcast address along that route.
static void icmp_reflect(mbuf* m, rtb* t, rt* via_route);

// The attached-network route to a mask request's sender and the prefix length of the address
// it names, or null.
static rt* icmp_mask_route(rtb* t, uint32_t src, u_int ifl, u_int* plen) {
    rt* r = t != nullptr ? ip_rtmatch(IP_RTM_IF, src, ifl, t) : nullptr;
    const rnh* nh = r != nullptr ? r->rt_nh : nullptr;
    const ifa* a = nh != nullptr ? nh->rnh_ifa : nullptr;
    if (a == nullptr || a->ifa_plen == 0 || a->ifa_plen > 32) return nullptr;
    *plen = a->ifa_plen;
    return r;
}

// The ICMP checksum over the whole message, which may span buffers.
static void icmp_set_sum(mbuf* m, icmp_hdr* ic, int hlen, int icmplen) {
    ic->icmp_cksum = 0;
    ic->icmp_cksum = htons(static_cast<uint16_t>(~ip_chain_sum(m, hlen, icmplen)));
}

void icmp_input(mbuf* m, int hlen, int) {
    ip* h = mtod<ip*>(m);
    int iplen = ntohs(h->ip_len);
    int icmplen = iplen - hlen;
    if (iplen > m->m_pkthdr.len || icmplen < ICMP_MINLEN) {
        icmpstat.icps_tooshort++;
        m_freem(m);
        return;
    }
    int want = iplen < hlen + ICMP_ADVLENMIN ? iplen : hlen + ICMP_ADVLENMIN;
    if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) {
        icmpstat.icps_tooshort++;
        return;
    }
    h = mtod<ip*>(m);
    uint32_t src = ntohl(h->ip_src.s_addr);
    if (src == INADDR_ANY || src == INADDR_BROADCAST) {
        icmpstat.icps_badaddr++;
        m_freem(m);
        return;
    }
    // The checksum covers the whole message, which may span buffers.
    uint32_t sum = ip_chain_sum(m, hlen, icmplen);
    if (sum != 0xffff) {
        icmpstat.icps_checksum++;
        m_freem(m);
        return;
    }
    h = mtod<ip*>(m);
    auto* ic = reinterpret_cast<icmp_hdr*>(mtod<uint8_t*>(m) + hlen);
    rtb* t = ip_in_table(iff_find_by_index(AF_INET, m->m_pkthdr.rcv_ifl));
    int type = ic->icmp_type, code = ic->icmp_code;
    if (type > ICMP_MAXTYPE) {
        m_freem(m);
        return;
    }
    icmpstat.icps_inhist[type]++;
    switch (type) {
    case ICMP_UNREACH:
    case ICMP_SOURCEQUENCH:
    case ICMP_TIMXCEED:
    case ICMP_PARAMPROB: {
        int cmd = icmp_ctlcmd(type, code);
        if (cmd < 0) {
            icmpstat.icps_badcode++;
            break;
        }
        const auto* q = reinterpret_cast<const ip*>(reinterpret_cast<const uint8_t*>(ic) + ICMP_MINLEN);
        if (icmplen < ICMP_ADVLENMIN || m->m_len < hlen + ICMP_ADVLENMIN || ip_hl(q) < 5) {
            icmpstat.icps_badlen++;
            m_freem(m);
            return;
        }
        uint32_t qd = ntohl(q->ip_dst.s_addr);
        if (IN_MULTICAST(qd) || qd == INADDR_BROADCAST) {
            icmpstat.icps_badcode++;
            break;
        }
        protosw* pr = &inetsw[ip_protox[q->ip_p]];
        if (pr->pr_ctlinput != nullptr) {
            sockaddr_in sin = {sizeof(sockaddr_in), AF_INET, 0, q->ip_dst, {}};
            struct {
                const ip* hdr;
                rtb* table;
                uint16_t mtu;
            } extra = {q, t, ntohs(ic->icmp_nextmtu)};
            pr->pr_ctlinput(cmd, reinterpret_cast<sockaddr*>(&sin), &extra);
        }
        break;
    }
    case ICMP_REDIRECT: {
        if (code > 3) {
            icmpstat.icps_badcode++;
            break;
        }
        const auto* q = reinterpret_cast<const ip*>(reinterpret_cast<const uint8_t*>(ic) + ICMP_MINLEN);
        if (icmplen < ICMP_ADVLENMIN || m->m_len < hlen + ICMP_ADVLENMIN || ip_hl(q) < 5) {
            icmpstat.icps_badlen++;
            break;
        }
        if (t == nullptr || !icmp_redirect_acceptable(t, code, ic->icmp_gwaddr.s_addr, q->ip_dst.s_addr)) break;
        // Whole socket addresses, as the gateways of next hops are kept: the sender must equal
        // the current gateway's to be heard.
        sockaddr_in gw = {sizeof(sockaddr_in), AF_INET, 0, ic->icmp_gwaddr, {}};
        sockaddr_in sender = {sizeof(sockaddr_in), AF_INET, 0, h->ip_src, {}};
        rt_redirect(t, 32, &q->ip_dst, m->m_pkthdr.rcv_ifl, reinterpret_cast<const uint8_t*>(&gw),
                    reinterpret_cast<const uint8_t*>(&sender));
        break;
    }
    case ICMP_ECHO:
        if ((m->m_flags & M_BMCAST) && !icmpbmcastecho) {
            icmpstat.icps_bmcastecho++;
            break;
        }
        ic->icmp_type = ICMP_ECHOREPLY;
        {
            // One's-complement adjustment for the type byte going from 8 to 0.
            uint32_t s = uint32_t(ntohs(ic->icmp_cksum)) + 0x0800;
            s = (s & 0xffff) + (s >> 16);
            ic->icmp_cksum = htons(static_cast<uint16_t>(s));
        }
        icmpstat.icps_reflect++;
        icmpstat.icps_outhist[ICMP_ECHOREPLY]++;
        icmp_reflect(m, t, nullptr);
        return;
    case ICMP_TSTAMP:
        if ((m->m_flags & M_BMCAST) && !icmpbmcastecho) {
            icmpstat.icps_bmcasttstamp++;
            break;
        }
        if (icmplen < ICMP_TSLEN || m->m_len < hlen + ICMP_TSLEN) {
            icmpstat.icps_badlen++;
            break;
        }
        {
            ic->icmp_type = ICMP_TSTAMPREPLY;
            uint32_t now = iptime();
            uint8_t* p = reinterpret_cast<uint8_t*>(ic);
            memcpy(p + 12, &now, 4);
            memcpy(p + 16, &now, 4);
            icmp_set_sum(m, ic, hlen, icmplen);
        }
        icmpstat.icps_reflect++;
        icmpstat.icps_outhist[ICMP_TSTAMPREPLY]++;
        icmp_reflect(m, t, nullptr);
        return;
    case ICMP_MASKREQ: {
        u_int plen = 0;
        rt* r = nullptr;
        if (icmpmaskrepl && icmplen >= ICMP_MASKLEN && m->m_len >= hlen + ICMP_MASKLEN)
            r = icmp_mask_route(t, h->ip_src.s_addr, m->m_pkthdr.rcv_ifl, &plen);
        if (r == nullptr) break;
        ic->icmp_type = ICMP_MASKREPLY;
        memcpy(reinterpret_cast<uint8_t*>(ic) + ICMP_MINLEN, &prf_tmask[plen], 4);
        icmp_set_sum(m, ic, hlen, icmplen);
        icmpstat.icps_reflect++;
        icmpstat.icps_outhist[ICMP_MASKREPLY]++;
        icmp_reflect(m, t, r);
        return;
    }
    default:
        break;
    }
    // What was neither answered nor dropped goes on to the raw sockets.
    rip_input(m, hlen, IPPROTO_ICMP);
}

static void icmp_reflect(mbuf* m, rtb* t, rt* via_route) {
    bool to_broadcast = via_route != nullptr;
    if (icmp_overrate()) {
        icmpstat.icps_overrate++;
        m_freem(m);
        return;
    }
    ifl* lo = t != nullptr ? ifl_find(&ifd_local, t->rtb_id) : nullptr;
    if (lo == nullptr) {
        icmpstat.icps_badaddr++;
        m_freem(m);
        return;
    }
    m->m_pkthdr.nh_index = m->m_pkthdr.rcv_ifl;
    u_int inifl = m->m_pkthdr.rcv_ifl;
    m->m_pkthdr.rcv_ifl = lo->ifl_index;
    m->m_flags = static_cast<uint16_t>(m->m_flags & ~M_BMCAST);
    ip* h = mtod<ip*>(m);
    in_addr nsrc = h->ip_dst;
    h->ip_dst.s_addr = to_broadcast ? htonl(INADDR_BROADCAST) : h->ip_src.s_addr;
    rt* r = to_broadcast ? via_route : ip_rtmatch(IP_RTM_ODD, h->ip_dst.s_addr, 0, t);
    if (!in_table_is_local(t, nsrc.s_addr)) {
        rnh* via = r != nullptr ? ((r->rt_flags & RTF_PERPREFIX) ? rt_get_final_nexthop(r, 0) : r->rt_nh) : nullptr;
        if (via == nullptr) {
            m_freem(m);
            return;
        }
        nsrc.s_addr = in_primary(t, via, 0, inifl, 0);
    }
    h->ip_src = nsrc;
    h->ip_ttl = to_broadcast ? 1 : IP_MAXTTL;
    // Options of the request are not carried into the answer.
    ip_stripoptions(m);
    (void)ip_output(m, t, r, to_broadcast ? IP_OUT_DONTROUTE : 0, nullptr);
}

}  // namespace rk
