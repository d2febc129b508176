// UDP input: length and checksum checks, the one pcb the table-confined lookup finds, and a
// port unreachable only for datagrams addressed to the router itself.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/af.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_cksum.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip.h"
#include "netinet/icmp/ip_icmp.h"
#include "netinet/ip/ip_sockopt.h"
#include "netinet/udp/udp_var.h"

namespace rk {

static sockaddr_in udp_in = {sizeof(sockaddr_in), AF_INET, 0, {0}, {}};

static u_int arrival_table(const mbuf* m) {
    iff* f = iff_find_by_index(AF_INET, m->m_pkthdr.rcv_ifl);
    rtb* t = f != nullptr ? in_iff_rtb(f) : nullptr;
    return t != nullptr ? t->rtb_id : MATCH_ANY_ROUTE_TABLE;
}

static void log_addr(char* buf, uint32_t a) {
    uint32_t h = ntohl(a);
    snprintf(buf, 16, "%u.%u.%u.%u", h >> 24, (h >> 16) & 0xff, (h >> 8) & 0xff, h & 0xff);
}

static void udp_deliver(inpcb* inp, mbuf* m, int hlen) {
    const ip* h = mtod<const ip*>(m);
    const auto* uh = reinterpret_cast<const udphdr*>(mtod<const uint8_t*>(m) + hlen);
    udp_in.sin_port = uh->uh_sport;
    udp_in.sin_addr = h->ip_src;
    socket* so = inp->inp_socket;
    mbuf* control = nullptr;
    if ((inp->inp_ip.ip_flags & INP_CONTROLOPTS) || (so->so_options & SO_TIMESTAMP))
        ip_savecontrol(inp, &control, h, m);
    if (!(inp->inp_ip.ip_flags & INP_UDPHDRS)) m_adj(m, hlen + static_cast<int>(sizeof(udphdr)));
    if (sbappendaddr(&so->so_rcv, reinterpret_cast<sockaddr*>(&udp_in), m, control) == 0) {
        udpstat.udps_fullsock++;
        m_freem(m);
        if (control != nullptr) m_freem(control);
        return;
    }
    sorwakeup(so);
}

void udp_input(mbuf* m, int hlen) {
    udpstat.udps_ipackets++;
    if (m->m_len < hlen + static_cast<int>(sizeof(udphdr))) {
        m = m_pullup(m, hlen + static_cast<int>(sizeof(udphdr)));
        if (m == nullptr) {
            udpstat.udps_hdrops++;
            return;
        }
    }
    ip* h = mtod<ip*>(m);
    auto* uh = reinterpret_cast<udphdr*>(mtod<uint8_t*>(m) + hlen);
    int ulen = ntohs(uh->uh_ulen);
    int payload = ntohs(h->ip_len) - hlen;
    if (ulen < static_cast<int>(sizeof(udphdr))) {
        m_freem(m);
        return;
    }
    if (payload != ulen) {
        if (payload < ulen || m->m_pkthdr.len < hlen + ulen) {
            udpstat.udps_badlen++;
            m_freem(m);
            return;
        }
        m_adj(m, -(m->m_pkthdr.len - hlen - ulen));
        h = mtod<ip*>(m);
        h->ip_len = htons(static_cast<uint16_t>(hlen + ulen));
        uh = reinterpret_cast<udphdr*>(mtod<uint8_t*>(m) + hlen);
    }
    if (uh->uh_sum != 0) {
        uint32_t seed = in_pseudo(h->ip_src.s_addr, h->ip_dst.s_addr, htonl(static_cast<uint32_t>(ulen + IPPROTO_UDP)));
        if (in_checksum(m, ulen, hlen, seed) != 0) {
            udpstat.udps_badsum++;
            m_freem(m);
            return;
        }
    }
    inpcb* inp = in_pcblookup_hash(&udbinfo, h->ip_src, uh->uh_sport, h->ip_dst, uh->uh_dport, 1, arrival_table(m));
    if (inp != nullptr) {
        udp_deliver(inp, m, hlen);
        return;
    }
    if (udp_log_in_vain) {
        char d[16], s[16];
        log_addr(d, h->ip_dst.s_addr);
        log_addr(s, h->ip_src.s_addr);
        log(LOG_INFO, "Connection attempt to UDP %s:%d from %s:%d\n", d, ntohs(uh->uh_dport), s, ntohs(uh->uh_sport));
    }
    udpstat.udps_noport++;
    if (m->m_flags & M_BMCAST) {
        udpstat.udps_noportbcast++;
        m_freem(m);
        return;
    }
    icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_PORT, 0, ICMP_ERR_IFLOCAL, nullptr, 0);
}

}  // namespace rk
