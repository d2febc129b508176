// Raw IP sockets: superuser-only sockets of one protocol that receive whole datagrams of
// their route table and send with or without a header of their own.
#include "ipc/mbuf/mbuf.h"
#include "ipc/mbuf/mbuf_room.h"
#include "ipc/socket/socketvar.h"
#include "kern/af.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_rtlookup.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip.h"
#include "netinet/ip/ip_parsecontrol.h"
#include "netinet/ip/ip_send.h"
#include "netinet/ip/ip_sockopt.h"
#include "netinet/ip/ip_var.h"
#include "netinet/raw/raw_ip.h"

namespace rk {

inpcbhead ripcb;
inpcbinfo ripcbinfo;
int rip_sendspace = 8192;
int rip_recvspace = 8192;
static sockaddr_in ripsrc = {sizeof(sockaddr_in), AF_INET, 0, {0}, {}};

void rip_init() {
    if (ripcbinfo.ipi_hashbase != nullptr) return;
    in_pcbinfo_init(&ripcbinfo, &ripcb, 1);
}

static bool rip_matches(const inpcb* inp, const ip* h, int proto, u_int table) {
    if (inp->inp_ip.ip_p != 0 && inp->inp_ip.ip_p != proto) return false;
    if (inp->inp_laddr.s_addr != INADDR_ANY && inp->inp_laddr.s_addr != h->ip_dst.s_addr) return false;
    if (inp->inp_faddr.s_addr != INADDR_ANY && inp->inp_faddr.s_addr != h->ip_src.s_addr) return false;
    return match_inp_rtbl_index(AF_INET, inp, table, MATCH_RTBL_ID, 0);
}

static void rip_append(inpcb* inp, mbuf* m) {
    socket* so = inp->inp_socket;
    mbuf* control = nullptr;
    if ((inp->inp_ip.ip_flags & INP_CONTROLOPTS) || (so->so_options & SO_TIMESTAMP))
        ip_savecontrol(inp, &control, mtod<const ip*>(m), m);
    if (sbappendaddr(&so->so_rcv, reinterpret_cast<sockaddr*>(&ripsrc), m, control) == 0) {
        m_freem(m);
        if (control != nullptr) m_freem(control);
        return;
    }
    sorwakeup(so);
}

void rip_input(mbuf* m, int, int proto) {
    const ip* h = mtod<const ip*>(m);
    iff* f = iff_find_by_index(AF_INET, m->m_pkthdr.rcv_ifl);
    rtb* t = f != nullptr ? in_iff_rtb(f) : nullptr;
    u_int table = t != nullptr ? t->rtb_id : MATCH_ANY_ROUTE_TABLE;
    ripsrc.sin_addr = h->ip_src;
    inpcb* last = nullptr;
    for (inpcb* inp : ripcb) {
        if (!rip_matches(inp, h, proto, table)) continue;
        if (last != nullptr) {
            if (mbuf* n = m_copym(m, 0, M_COPYALL, M_DONTWAIT)) rip_append(last, n);
        }
        last = inp;
    }
    if (last != nullptr) {
        rip_append(last, m);
        return;
    }
    m_freem(m);
    ipstat.ips_noproto++;
    ipstat.ips_delivered--;
}

void rip_input_hook(mbuf* m, int hlen) { rip_input(m, hlen, mtod<const ip*>(m)->ip_p); }

// A header the sender gave: lengths in either byte order, identification, optional re-route.
static int rip_hdrincl(inpcb* inp, mbuf** mp, uint32_t dst, const ip_sendctl& c, rtb* t, ip_send_route* sr, int* flags) {
    mbuf* m = *mp;
    if (m->m_pkthdr.len > IP_MAXPACKET) return EMSGSIZE;
    if (m->m_len < IP_HDRMIN) {
        *mp = m = m_pullup(m, IP_HDRMIN);
        if (m == nullptr) return EINVAL;
    }
    ip* h = mtod<ip*>(m);
    auto plen = static_cast<uint16_t>(m->m_pkthdr.len);
    if (h->ip_len != htons(plen) && h->ip_len == plen) {
        h->ip_len = htons(h->ip_len);
        h->ip_off = htons(h->ip_off);
    }
    int total = ntohs(h->ip_len);
    if (m->m_pkthdr.len < total || total < ip_hlen(h) || ip_hlen(h) < IP_HDRMIN || m->m_len < ip_hlen(h))
        return EINVAL;
    if (h->ip_id == 0 && c.second_ifl == 0) {
        SplGuard g(splnet);
        h->ip_id = htons(ip_id++);
    }
    *flags |= IP_OUT_IDSET;
    ipstat.ips_rawout++;
    sr->route = nullptr;
    if (dst != INADDR_ANY && dst != h->ip_dst.s_addr) {
        bool dontroute = inp->inp_socket->so_options & SO_DONTROUTE;
        rt* r = t != nullptr ? ip_rtmatch(dontroute ? IP_RTM_IFNH : IP_RTM_ODD, dst, c.lookup_ifl, t) : nullptr;
        if (r == nullptr) return EHOSTUNREACH;
        rnh* nh = rt_get_final_nexthop(r, 0);
        if (nh != nullptr && nh->rnh_type == RNH_RESOLVE) h->ip_dst.s_addr = dst;
        sr->route = r;
    }
    if (h->ip_src.s_addr == INADDR_ANY) {
        ip_send_route pick;
        pick.mcast = IN_MULTICAST(ntohl(h->ip_dst.s_addr)) || h->ip_dst.s_addr == INADDR_BROADCAST;
        if (int err = ip_send_source(inp, t, h->ip_dst.s_addr, c, &pick); err != 0) return err;
        h->ip_src.s_addr = pick.src;
        if (sr->route == nullptr) sr->route = pick.route;
    }
    return 0;
}

static int rip_buildhdr(inpcb* inp, mbuf** mp, uint32_t dst, const ip_sendctl& c, rtb* t, ip_send_route* sr) {
    const ipoptrec* opts = c.opts != nullptr ? c.opts
                           : inp->inp_options != nullptr ? mtod<const ipoptrec*>(inp->inp_options) : nullptr;
    int hlen = IP_HDRMIN + (opts != nullptr ? opts->ior_len : 0);
    if ((*mp)->m_pkthdr.len + hlen > IP_MAXPACKET) return EMSGSIZE;
    sr->mcast = IN_MULTICAST(ntohl(dst)) || dst == INADDR_BROADCAST;
    if (int err = ip_send_source(inp, t, dst, c, sr); err != 0) return err;
    mbuf* m = m_prepend_room(*mp, hlen);
    *mp = m;
    if (m == nullptr) return ENOBUFS;
    ip* h = mtod<ip*>(m);
    memset(h, 0, static_cast<size_t>(hlen));
    h->ip_vhl = ip_mkvhl(hlen);
    h->ip_tos = inp->inp_ip.ip_tos;
    h->ip_len = htons(static_cast<uint16_t>(m->m_pkthdr.len));
    h->ip_off = (inp->inp_ip.ip_flags & INP_DONTFRAG) ? htons(IP_DF) : 0;
    h->ip_p = inp->inp_ip.ip_p;
    h->ip_ttl = sr->mcast ? inp->inp_ip.ip_mttl : inp->inp_ip.ip_ttl;
    h->ip_src.s_addr = sr->src;
    h->ip_dst.s_addr = dst;
    ip_send_finish_header(m, opts, sr, c, inp->inp_ip.ip_tos);
    return 0;
}

int rip_output(mbuf* m, socket* so, uint32_t dst, mbuf* control) {
    inpcb* inp = sotoinpcb(so);
    int flags = (so->so_options & (SO_DONTROUTE | SO_OPT800)) | IP_OUT_ALLOWBCAST;
    ip_sendctl c;
    c.lookup_ifl = inp->inp_ip.ip_bound_ifl;
    bool mcast = IN_MULTICAST(ntohl(dst)) || dst == INADDR_BROADCAST;
    ip_send_route sr;
    int s = splnet();
    int err = ip_parsecontrol(control, inp, mcast, &c);
    rtb* t = nullptr;
    if (err == 0) {
        t = c.rtbl_index < 0 ? in_rtb_lookup(AF_INET, inp, c.lookup_ifl, 0)
                             : rt_table_lookup(AF_INET, static_cast<u_int>(c.rtbl_index));
        if (inp->inp_ip.ip_flags & INP_HDRINCL) {
            err = rip_hdrincl(inp, &m, dst, c, t, &sr, &flags);
            if (err == 0) {
                ip* h = mtod<ip*>(m);
                if (h->ip_tos >= 192) m->m_flags |= M_PRIO;
                m->m_pkthdr.nh_index = static_cast<uint16_t>(c.lookup_ifl);
                m->m_pkthdr.rcv_ifl = static_cast<uint16_t>(c.second_ifl);
            }
        } else {
            err = rip_buildhdr(inp, &m, dst, c, t, &sr);
        }
    }
    if (err == 0 && c.rec69 != nullptr) err = EOPNOTSUPP;
    if (err != 0) {
        splx(s);
        if (m != nullptr) m_freem(m);
        if (control != nullptr) m_freem(control);
        return err;
    }
    err = ip_output(m, t, sr.route, flags & ~SO_OPT800, inp);
    splx(s);
    if (control != nullptr) m_freem(control);
    return err;
}

}  // namespace rk
