// Firewall hooks of IPv4: the filter key built from a packet, the verdict carried out
// (discard, or reject with a TCP reset or an ICMP unreachable), and the callbacks the filter
// interpreter calls for policers and log lines. Runs at the level of its caller.
#include "netinet/ip/ip_fw.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/systm.h"
#include "net/dfw/dfw.h"
#include "net/if/if.h"
#include "net/route/rnode.h"
#include "netinet/icmp/ip_icmp.h"
#include "netinet/ip/ip_input_impl.h"
#include "netinet/tcp/tcp_var.h"

namespace rk {

const char* ip_proto_to_string(int p) {
    switch (p) {
    case 1: return "icmp";
    case 2: return "igmp";
    case 4: return "ipip";
    case 6: return "tcp";
    case 8: return "egp";
    case 17: return "udp";
    case 41: return "ipv6";
    case 46: return "rsvp";
    case 47: return "gre";
    case 89: return "ospf";
    case 103: return "pim";
    case 112: return "vrrp";
    default: return "unkn";
    }
}

void in_dfw_facts(const mbuf* m, const rt_lookup_key* key, in_dfw_facts_t* f) {
    *f = {};
    const ip* h = mtod<const ip*>(m);
    int hlen = ip_hlen(h);
    f->cls = key != nullptr ? key->rlk_class : 0;
    f->len = htons(static_cast<uint16_t>(m->m_pkthdr.len));
    f->optflag = hlen > IP_HDRMIN ? 0x80 : 0;
    f->ifl = htons(m->m_pkthdr.rcv_ifl);
    f->dst = h->ip_dst.s_addr;
    f->src = h->ip_src.s_addr;
    f->proto = h->ip_p;
    f->tos = h->ip_tos;
    memcpy(&f->frag, &h->ip_off, 2);
    f->optsum = static_cast<uint8_t>(m->m_flags >> M_IPOPT_SHIFT);
    if ((ntohs(h->ip_off) & IP_OFFMASK) != 0) return;
    int avail = m->m_pkthdr.len - hlen;
    for (int i = 0; i < 4 && i < avail; i++) (void)m_copydata_checked(m, hlen + i, 1, reinterpret_cast<caddr_t>(&f->ports[i]));
    if (avail >= 14) (void)m_copydata_checked(m, hlen + 13, 1, reinterpret_cast<caddr_t>(&f->tcpflags));
}

int in_dfw_key(const in_dfw_facts_t* f, int chip, uint8_t* k) {
    if (chip == 0) {
        memset(k, 0, 29);
        k[1] = f->cls;
        memcpy(k + 2, &f->len, 2);
        k[5] = static_cast<uint8_t>(f->optflag | f->optsum);
        memcpy(k + 6, &f->ifl, 2);
        memcpy(k + 8, &f->dst, 4);
        memcpy(k + 12, &f->src, 4);
        k[16] = f->proto;
        memcpy(k + 17, f->ports, 4);
        k[25] = f->tos;
        memcpy(k + 26, &f->frag, 2);
        k[28] = f->tcpflags;
        return 29;
    }
    if (chip == 1) {
        memset(k, 0, 30);
        k[1] = f->cls;
        memcpy(k + 2, &f->len, 2);
        k[6] = f->optflag ? 0x20 : 0;
        uint16_t ifl = ntohs(f->ifl);
        k[7] = static_cast<uint8_t>(ifl);
        k[8] = static_cast<uint8_t>(ifl >> 8);
        memcpy(k + 12, &f->dst, 4);
        memcpy(k + 16, &f->src, 4);
        k[20] = f->proto;
        memcpy(k + 21, f->ports, 4);
        k[25] = f->tos;
        memcpy(k + 26, &f->frag, 2);
        k[28] = f->tcpflags;
        k[29] = f->optsum;
        return 30;
    }
    return 0;
}

static int in_dfw_police(dfw_policer* p, dfw_polstate* s, void* ctx) {
    const auto* f = static_cast<const in_dfw_facts_t*>(ctx);
    return dfw_police(p, s, ntohs(f->len)) ? 1 : 0;
}

void in_dfw_alert(void* ctx, int action) {
    const auto* f = static_cast<const in_dfw_facts_t*>(ctx);
    char where[32];
    uint16_t ifl = ntohs(f->ifl);
    iff* fam = iff_find_by_index(AF_INET, ifl);
    if (fam != nullptr && fam->iff_ifl != nullptr && fam->iff_ifl->ifl_dev != nullptr)
        snprintf(where, sizeof where, "%s.%u", fam->iff_ifl->ifl_dev->ifd_name, fam->iff_ifl->ifl_unit);
    else
        snprintf(where, sizeof where, "iif %u", ifl);
    char letter = action == 0 ? 'A' : action == 1 ? 'D' : action == 2 ? 'R' : ' ';
    u_int a = 0, b = 0;
    if (f->proto == IPPROTO_ICMP) {
        a = f->ports[0];
        b = f->ports[1];
    } else if (f->proto == IPPROTO_TCP || f->proto == IPPROTO_UDP) {
        a = u_int(f->ports[0]) << 8 | f->ports[1];
        b = u_int(f->ports[2]) << 8 | f->ports[3];
    }
    char s[16], d[16];
    const auto* sp = reinterpret_cast<const uint8_t*>(&f->src);
    const auto* dp = reinterpret_cast<const uint8_t*>(&f->dst);
    snprintf(s, sizeof s, "%u.%u.%u.%u", sp[0], sp[1], sp[2], sp[3]);
    snprintf(d, sizeof d, "%u.%u.%u.%u", dp[0], dp[1], dp[2], dp[3]);
    log(LOG_LOCAL3 | LOG_INFO, "FW: %-12s %c %4s %s %s %5u %5u\n", where, letter, ip_proto_to_string(f->proto), s, d,
        a, b);
}

// A reject code usable as an ICMP unreachable code; 255 (reset) and codes ICMP does not
// define become "administratively prohibited".
int in_dfw_reject_code(uint8_t code) {
    return code <= ICMP_UNREACH_MAXCODE ? code : ICMP_UNREACH_FILTER_PROHIB;
}

int in_dfw_match(u_int index, mbuf* m, const rt_lookup_key* key) {
    auto* filt = static_cast<dfw_filter*>(ift_lookup(&dfw_tables[AF_INET], index));
    if (filt == nullptr || filt->df_blob == nullptr) return 0;
    int chip = filt->df_blob[4] >> 4;
    in_dfw_facts_t facts;
    in_dfw_facts(m, key, &facts);
    uint8_t k[32];
    int klen = in_dfw_key(&facts, chip, k);
    if (klen == 0) return 0;
    uint8_t result = 0;
    int verdict = dfw_match(index, filt->df_blob, static_cast<u_int>(klen), k, 30, m, in_dfw_police, in_dfw_alert,
                            &result, &facts);
    if (verdict == DFW_ACCEPT) return 0;
    if (verdict == DFW_REJECT) {
        if (result == DFW_RESULT_TCP_RESET && facts.proto == IPPROTO_TCP) {
            tcp_sendreset(m, ip_hlen(mtod<const ip*>(m)));
            return 1;
        }
        icmp_error(m, ICMP_UNREACH, in_dfw_reject_code(result), 0, 0, nullptr, 0);
        return 1;
    }
    m_freem(m);
    return 1;
}

}  // namespace rk
