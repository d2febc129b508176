// IPv4 input classification: ip_recv_input validates and keys every received packet at
// device-interrupt level, looks its route up once and puts it on one of four queues with a
// reference on the chosen next hop. Queues and reference counts change at splimp.
#include "netinet/ip/ip_input_impl.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/netdaemon.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netinet/ip/ip_fw.h"

namespace rk {

struct ipstat ipstat;
uint16_t ip_recv_all[256];

rnh* (*ip_input_lookup)(const iff* in, const rt_lookup_key* key, rt** route) = rt_lookup;
void (*ip_recv_input_hook)(mbuf* m);

void ipstat_count(int pos) {
    static_assert(sizeof(ipstat) == IPSTAT_NCOUNTERS * sizeof(uint32_t));
    if (pos >= 0 && pos < IPSTAT_NCOUNTERS) reinterpret_cast<uint32_t*>(&ipstat)[pos]++;
}

rtb* ip_in_table(const iff* f) {
    if (f == nullptr) return nullptr;
    if (f->iff_rtbid == 0xffff) return rt_table_default[AF_INET];
    return rt_table_lookup(AF_INET, f->iff_rtbid);
}

uint16_t ip_sum(const void* data, int len) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    int i = 0;
    for (; i + 1 < len; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (i < len) sum += uint32_t(p[i]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint16_t ip_chain_sum(const mbuf* m, int off, int len) {
    uint32_t sum = 0;
    bool odd = false;
    for (; m != nullptr && len > 0; m = m->m_next) {
        if (off >= m->m_len) {
            off -= m->m_len;
            continue;
        }
        const auto* p = mtod<const uint8_t*>(m) + off;
        int n = m->m_len - off < len ? m->m_len - off : len;
        for (int i = 0; i < n; i++, odd = !odd) sum += odd ? p[i] : uint32_t(p[i]) << 8;
        len -= n;
        off = 0;
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// Makes the first pull bytes contiguous; false when the chain is gone.
static bool pull(mbuf** mp, int len) {
    if ((*mp)->m_len >= len) return true;
    *mp = m_pullup(*mp, len);
    return *mp != nullptr;
}

int ip_input_validate(mbuf** mp, int* hlen_out, int* pull_out) {
    mbuf* m = *mp;
    int total = m->m_pkthdr.len;
    if (total < 1) return IPS_TOOSHORT;
    if (m->m_len == 0 && !pull(mp, total < 40 ? total : 40)) return IPS_TOOSMALL;
    m = *mp;
    uint8_t vhl = *mtod<uint8_t*>(m);
    int hlen, len;
    if (vhl == 0x45) {
        hlen = IP_HDRMIN;
        if (total < IP_HDRMIN) return IPS_TOOSHORT;
        len = total >= 40 ? 40 : total;
    } else if (vhl >> 4 != IPVERSION) {
        return IPS_BADVERS;
    } else {
        hlen = (vhl & 0x0f) << 2;
        if (hlen < IP_HDRMIN) return IPS_BADHLEN;
        if (total >= hlen + 4) len = hlen + 4;
        else if (total >= hlen) len = total;
        else return IPS_TOOSHORT;
    }
    if (!pull(mp, len)) return IPS_TOOSMALL;
    m = *mp;
    const ip* h = mtod<const ip*>(m);
    if (ip_hdr_sum(h, hlen) != 0xffff) return IPS_BADSUM;
    int iplen = ntohs(h->ip_len);
    if (iplen < len) {
        if (iplen < hlen) return IPS_BADLEN;
        len = iplen;
    }
    if (total < iplen) return IPS_TOOSHORT;
    if (total > iplen) {
        if (m->m_next == nullptr) {
            m->m_len = iplen;
            m->m_pkthdr.len = iplen;
        } else {
            m_adj(m, iplen - total);
        }
    }
    *hlen_out = hlen;
    *pull_out = len;
    return IPS_OK;
}

void ip_input_key(const mbuf* m, const iff* f, int hlen, int len, rt_lookup_key* k) {
    const ip* h = mtod<const ip*>(m);
    const auto* p = mtod<const uint8_t*>(m);
    *k = {};
    k->rlk_class = f != nullptr ? f->iff_filter[1] : 0;
    k->rlk_iplen = h->ip_len;
    uint16_t ifl = m->m_pkthdr.rcv_ifl;
    k->rlk_ifl = htons(ifl);
    k->rlk_dst = h->ip_dst.s_addr;
    k->rlk_src = h->ip_src.s_addr;
    k->rlk_proto = h->ip_p;
    int after = len - hlen;
    for (int i = 0; i < 4 && i < after; i++) k->rlk_ports[i] = p[hlen + i];
    k->rlk_tos = h->ip_tos;
    memcpy(k->rlk_frag, &h->ip_off, 2);
    k->rlk_tcpflags = after >= 14 ? p[hlen + 13] : 0;
}

uint16_t ip_input_optbits(const uint8_t* opt, int cnt) {
    uint16_t bits = 0;
    while (cnt > 0) {
        uint8_t o = opt[0];
        if (o == IPOPT_EOL) break;
        int olen = 1;
        if (o != IPOPT_NOP) {
            if (cnt < 2 || opt[1] == 0 || opt[1] > cnt) break;
            olen = opt[1];
        }
        switch (o) {
        case IPOPT_LSRR: bits |= M_IPOPT_LSRR; break;
        case IPOPT_SSRR: bits |= M_IPOPT_SSRR; break;
        case IPOPT_RR: bits |= M_IPOPT_RR; break;
        case IPOPT_TS: bits |= M_IPOPT_TS; break;
        case IPOPT_RA: bits |= M_IPOPT_RA; break;
        default: break;
        }
        opt += olen;
        cnt -= olen;
    }
    return bits;
}

ip_inq ip_input_queue(const rnh* nh, int hlen, uint8_t ttl, uint8_t proto) {
    if (hlen > IP_HDRMIN) return ip_inq::option;
    if ((nh->rnh_flags & RNHF_TRANSIT) && (ip_recv_all[proto] == 0 || ttl > 1)) return ip_inq::forward;
    return ip_inq::ip;
}

ifqueue* ip_inq_queue(ip_inq q) {
    switch (q) {
    case ip_inq::forward: return &splfwd_Q;
    case ip_inq::option: return &option_Q;
    case ip_inq::mismatch: return &mismatch_Q;
    case ip_inq::ip: break;
    }
    return &splnet_Q;
}

void ip_signal_ipintr() { netdaemon_schednetisr(NETISR_IP); }

static void ip_signal(ip_inq q) {
    switch (q) {
    case ip_inq::forward: setsoftfwd(); break;
    case ip_inq::option: setsoftopt(); break;
    case ip_inq::mismatch: setsoftmismatch(); break;
    case ip_inq::ip: ip_signal_ipintr(); break;
    }
}

// Enqueues with a reference on nh (none for the mismatch queue); a full queue counts its
// drop and frees the packet.
static int ip_enqueue(ip_inq q, mbuf* m, rnh* nh) {
    SplGuard g(splimp);
    if (nh != nullptr) m->m_pkthdr.nh_index = nh->rnh_index;
    int err = ifq_enqueue(ip_inq_queue(q), m);
    if (err != 0) return err;
    if (nh != nullptr) rnh_ref(nh);
    ip_signal(q);
    return 0;
}

void ip_recv_input(mbuf* m) {
    if (ip_recv_input_hook != nullptr) return ip_recv_input_hook(m);
    ipstat.ips_total++;
    iff* f = iff_find_by_index(AF_INET, m->m_pkthdr.rcv_ifl);
    if (f == nullptr) {
        ipstat.ips_noroute++;
        m_freem(m);
        return;
    }
    rtb* table = ip_in_table(f);
    int hlen = 0, len = 0;
    int drop = ip_input_validate(&m, &hlen, &len);
    if (drop != IPS_OK) {
        ipstat_count(drop);
        if (drop != IPS_TOOSMALL) m_freem(m);  // m_pullup has freed the chain
        return;
    }
    rt_lookup_key key;
    ip_input_key(m, f, hlen, len, &key);
    const ip* h = mtod<const ip*>(m);
    if (hlen > IP_HDRMIN)
        m->m_flags = uint16_t((m->m_flags & ~M_IPOPT_ALL) |
                              ip_input_optbits(mtod<const uint8_t*>(m) + IP_HDRMIN, hlen - IP_HDRMIN));
    if (uint16_t fi = iff_input_filter(f); fi != 0 && in_dfw_match(fi, m, &key) != 0) return;
    if (table != nullptr && table->rtb_input_filter != 0 && in_dfw_match(table->rtb_input_filter, m, &key) != 0)
        return;
    rt* route = nullptr;
    rnh* nh = ip_input_lookup(f, &key, &route);
    if (nh == nullptr) {
        if (route == nullptr) {
            // Every table holds a default route; a table caught mid-change must not panic.
            ipstat.ips_noroute++;
            m_freem(m);
            return;
        }
        (void)ip_enqueue(ip_inq::mismatch, m, nullptr);
        return;
    }
    if (route != nullptr && (route->rt_flags & RTF_PERPREFIX)) {
        rnh* fin = rt_get_final_nexthop(route, 0);
        if (fin != nullptr) nh = fin;
    }
    if (nh->rnh_flags & RNHF_DEAD) {
        ipstat.ips_deadnh++;
        nh = hlen > IP_HDRMIN && table != nullptr ? table->rtb_perm[RTB_PERM_DISCARD] : nullptr;
        if (nh == nullptr) {
            m_freem(m);
            return;
        }
    }
    (void)ip_enqueue(ip_input_queue(nh, hlen, h->ip_ttl, h->ip_p), m, nh);
}

int ip_local_input(mbuf* m, rnh* nh) {
    return ip_enqueue(ip_inq::ip, m, nh);
}

}  // namespace rk
