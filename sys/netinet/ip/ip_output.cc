// IP output of packets the router itself originates: table, loopback output filter,
// identification, route (with the multi-field key), counters, interface check, the options a
// local sender placed, checksum, and the next hop's output. Runs at splnet from the lookup on.
#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_var.h"
#include "netinet/icmp/ip_icmp.h"
#include "netinet/ip/ip_input_impl.h"

namespace rk {

rt* (*ip_out_rtlookup)(int mode, const void* iphdr, u_int ifl, bool have_ports, rtb* t) = ip_rtlookup;

static rnh* route_nh(const rt* r) {
    return (r->rt_flags & RTF_PERPREFIX) ? rt_get_final_nexthop(r, 0) : r->rt_nh;
}

uint16_t ip_check(ip* h, int flags) {
    SplGuard g(splnet);
    if (!(flags & IP_OUT_IDSET)) h->ip_id = htons(ip_id++);
    ip_set_sum(h, ip_hlen(h));
    return h->ip_sum;
}

void ip_stripoptions(mbuf* m) {
    ip* h = mtod<ip*>(m);
    int olen = ip_hlen(h) - IP_HDRMIN;
    if (olen <= 0) return;
    caddr_t opts = m->m_data + IP_HDRMIN;
    memmove(opts, opts + olen, static_cast<size_t>(m->m_len - IP_HDRMIN - olen));
    m->m_len -= olen;
    if (m->m_flags & M_PKTHDR) m->m_pkthdr.len -= olen;
    h->ip_vhl = ip_mkvhl(IP_HDRMIN);
    h->ip_len = htons(static_cast<uint16_t>(ntohs(h->ip_len) - olen));
}

int ip_outoptions(rt** rp, mbuf* m) {
    ip* h = mtod<ip*>(m);
    uint8_t* cp = reinterpret_cast<uint8_t*>(h) + IP_HDRMIN;
    int cnt = ip_hlen(h) - IP_HDRMIN;
    rt* r = *rp;
    for (int off = 0, optlen; off < cnt; off += optlen) {
        uint8_t* o = cp + off;
        if (o[0] == IPOPT_EOL) break;
        if (o[0] == IPOPT_NOP) {
            optlen = 1;
            continue;
        }
        if (cnt - off < 2 || o[1] == 0) break;
        optlen = o[1] > cnt - off ? cnt - off : o[1];
        if (o[0] == IPOPT_LSRR || o[0] == IPOPT_SSRR) {
            uint8_t first = reinterpret_cast<const uint8_t*>(&h->ip_dst)[0];
            if (first == 0 || first >= 224) return EADDRNOTAVAIL;
            if (r == nullptr) return EHOSTUNREACH;
            rtb* t = rt_table_lookup(AF_INET, r->rt_tableid);
            if (optlen < 3) continue;
            while (route_nh(r) != nullptr && route_nh(r)->rnh_type == RNH_LOCAL) {
                int p = o[2] - 1;
                if (p < 3 || p + 4 > optlen) break;
                uint32_t a;
                memcpy(&a, o + p, 4);
                rt* nr = ip_rtmatch(o[0] == IPOPT_SSRR ? IP_RTM_IF : IP_RTM_ODD, a, 0, t);
                if (nr == nullptr) return EHOSTUNREACH;
                memcpy(o + p, &h->ip_dst, 4);
                h->ip_dst.s_addr = a;
                o[2] = static_cast<uint8_t>(o[2] + 4);
                r = nr;
            }
        } else if (o[0] == IPOPT_TS && optlen >= 4 && (o[3] & 0x0f) == IPOPT_TS_PRESPEC) {
            if (r == nullptr) return EHOSTUNREACH;
            rtb* t = rt_table_lookup(AF_INET, r->rt_tableid);
            for (int p = o[2] - 1; p >= 3 && p + 8 <= optlen; p += 8) {
                uint32_t a;
                memcpy(&a, o + p, 4);
                if (!in_table_is_local(t, a)) break;
                uint32_t now = iptime();
                memcpy(o + p + 4, &now, 4);
                o[2] = static_cast<uint8_t>(o[2] + 8);
            }
        }
    }
    *rp = r;
    return 0;
}

int ip_output(mbuf* m, rtb* t, rt* r, int flags, inpcb* pcb) {
    if (t == nullptr)
        t = r != nullptr ? rt_table_lookup(AF_INET, r->rt_tableid)
                         : in_rtb_lookup(AF_INET, pcb, m->m_pkthdr.nh_index, 0);
    SplGuard g(splnet);
    ip* h = mtod<ip*>(m);
    int hlen = ip_hlen(h);
    if (!(flags & IP_OUT_IDSET)) h->ip_id = htons(ip_id++);
    rnh* nh = nullptr;
    u_int want = m->m_pkthdr.nh_index;
    if (r == nullptr && t != nullptr) {
        r = ip_out_rtlookup((flags & IP_OUT_DONTROUTE) ? IP_RTM_IFNH : IP_RTM_ODD, h, want, m->m_len >= hlen + 4, t);
        if (r == nullptr && (flags & IP_OUT_DONTROUTE) && want != 0) {
            iff* f = iff_find_by_index(AF_INET, want);
            if (f != nullptr && f->iff_procs_ != nullptr && f->iff_procs_->nhrequest != nullptr &&
                f->iff_procs_->nhrequest(t, f, RNH_UNICAST, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh) != 0)
                nh = nullptr;
        }
    }
    if (r == nullptr && nh == nullptr) {
        m_freem(m);
        return EHOSTUNREACH;
    }
    if (r != nullptr && (r->rt_flags & RTF_COUNT)) {
        SplGuard imp(splimp);
        rt_counters* c = rt_countersp(r);
        c->rtc_packets++;
        c->rtc_bytes += static_cast<uint64_t>(m->m_pkthdr.len);
    }
    if (r != nullptr && (r->rt_flags & RTF_IFCHECK) && r->rt_ifl != m->m_pkthdr.rcv_ifl) {
        ipstat.ips_noroute++;
        m_freem(m);
        return EHOSTUNREACH;
    }
    if (hlen > IP_HDRMIN) {
        // Options are processed against a route's table and next hop; a send whose next hop
        // came from the interface has neither.
        if (r == nullptr) {
            m_freem(m);
            return EHOSTUNREACH;
        }
        if (int err = ip_outoptions(&r, m); err != 0) {
            m_freem(m);
            return err;
        }
    }
    ip_set_sum(h, hlen);
    ipstat.ips_localout++;
    if (r != nullptr) nh = route_nh(r);
    if (nh == nullptr) {
        m_freem(m);
        return EHOSTUNREACH;
    }
    if (nh->rnh_type == RNH_LOCAL && m->m_pkthdr.rcv_ifl == 0) {
        ifl* l = ifl_find(&ifd_local, nh->rnh_tableid);
        if (l == nullptr) {
            ipstat.ips_noroute++;
            m_freem(m);
            return ENOENT;
        }
        m->m_pkthdr.rcv_ifl = l->ifl_index;
    }
    return ip_nh_send(nh, m, RNH_OUT_LOCAL);
}

}  // namespace rk
