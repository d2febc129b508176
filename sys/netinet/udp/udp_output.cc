// UDP output: the whole IP and UDP header built here, with the route table, units, source and
// gateway chosen from the socket and the send's control messages. Consumes packet and control.
#include "ipc/mbuf/mbuf.h"
#include "ipc/mbuf/mbuf_room.h"
#include "ipc/socket/socketvar.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_cksum.h"
#include "netinet/ip/in_rtlookup.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip_parsecontrol.h"
#include "netinet/ip/ip_send.h"
#include "netinet/ip/ip_sockopt.h"
#include "netinet/ip/ip_var.h"
#include "netinet/udp/udp_var.h"

namespace rk {

int udpcksum = 1;


static bool is_mcast_or_bcast(uint32_t a) { return IN_MULTICAST(ntohl(a)) || a == INADDR_BROADCAST; }

int ip_send_source(inpcb* inp, rtb* t, uint32_t dst, const ip_sendctl& c, ip_send_route* out) {
    socket* so = inp->inp_socket;
    bool dontroute = so->so_options & SO_DONTROUTE;
    out->route = nullptr;
    if (inp->inp_laddr.s_addr != INADDR_ANY) out->src = inp->inp_laddr.s_addr;
    else if (c.src_given) out->src = c.src;
    else out->src = 0;
    bool need_src = out->src == 0 && inp->inp_laddr.s_addr == INADDR_ANY && !c.src_given;
    if (out->mcast) {
        if (!need_src) return 0;
        if (inp->inp_ip.ip_mcast_addr != 0 && c.lookup_ifl == inp->inp_ip.ip_bound_ifl) {
            out->src = inp->inp_ip.ip_mcast_addr;
            return 0;
        }
        // Unit 0 would mean the default table's default multicast unit, which is not kept.
        if (c.lookup_ifl == 0) return EHOSTUNREACH;
        out->src = in_primary(t, nullptr, c.lookup_ifl, 0, 1);
        return 0;
    }
    rt* r = nullptr;
    if (!dontroute || (c.lookup_ifl == 0 && !c.gw_given)) {
        if (t == nullptr) return EHOSTUNREACH;
        r = ip_rtmatch(dontroute ? IP_RTM_IFNH : IP_RTM_ODD, dst, c.lookup_ifl, t);
        if (r == nullptr) return EHOSTUNREACH;
        rnh* nh = rt_get_final_nexthop(r, 0);
        if (nh != nullptr && nh->rnh_type >= RNH_MROUTE && nh->rnh_type <= RNH_MDISCARD) out->mcast = true;
    } else if (c.gw_given) {
        if (t == nullptr) return EHOSTUNREACH;
        r = ip_rtmatch(IP_RTM_IFNH, c.gw, c.lookup_ifl, t);
        if (r == nullptr) return EHOSTUNREACH;
    }
    out->route = r;
    if (!need_src) return 0;
    if (so->so_options & SO_OPT800) {
        if (t == nullptr) return EOPNOTSUPP;
        in_rtb_block* b = in_rtb_blockp(t);
        out->src = b != nullptr ? b->irb_primary : 0;
        return 0;
    }
    rnh* nh = r != nullptr ? rt_get_final_nexthop(r, 0) : nullptr;
    out->src = in_primary(t, nh, c.lookup_ifl, 0, dontroute ? SO_DONTROUTE : 0);
    return 0;
}

void ip_send_finish_header(mbuf* m, const ipoptrec* opts, ip_send_route* sr, const ip_sendctl& c, uint8_t tos) {
    ip* h = mtod<ip*>(m);
    if (opts != nullptr && opts->ior_len != 0) {
        auto* ob = reinterpret_cast<uint8_t*>(h) + IP_HDRMIN;
        memcpy(ob, opts + 1, opts->ior_len);
        if (opts->ior_firsthop != 0) {
            // The datagram goes to the first hop; the final destination takes the last slot.
            uint32_t first;
            memcpy(&first, ob + opts->ior_firsthop, 4);
            memcpy(ob + opts->ior_firsthop, &h->ip_dst, 4);
            h->ip_dst.s_addr = first;
            sr->route = nullptr;
        }
    }
    if (tos >= 192) m->m_flags |= M_PRIO;
    m->m_pkthdr.nh_index = static_cast<uint16_t>(c.lookup_ifl);
    m->m_pkthdr.rcv_ifl = static_cast<uint16_t>(c.second_ifl);
}

static int udp_fill(inpcb* inp, mbuf* m, int e, int len, const ip_send_route& sr, uint32_t dst, uint16_t dport) {
    ip* h = mtod<ip*>(m);
    memset(h, 0, static_cast<size_t>(e));
    h->ip_vhl = ip_mkvhl(e);
    h->ip_tos = inp->inp_ip.ip_tos;
    h->ip_len = htons(static_cast<uint16_t>(e + 8 + len));
    h->ip_off = (inp->inp_ip.ip_flags & INP_DONTFRAG) ? htons(IP_DF) : 0;
    h->ip_ttl = sr.mcast ? inp->inp_ip.ip_mttl : inp->inp_ip.ip_ttl;
    h->ip_p = IPPROTO_UDP;
    h->ip_src.s_addr = sr.src;
    h->ip_dst.s_addr = dst;
    auto* uh = reinterpret_cast<udphdr*>(mtod<uint8_t*>(m) + e);
    uh->uh_sport = inp->inp_lport;
    uh->uh_dport = dport;
    uh->uh_ulen = htons(static_cast<uint16_t>(8 + len));
    uh->uh_sum = 0;
    if (udpcksum) {
        uh->uh_sum =
            static_cast<uint16_t>(in_pseudo(sr.src, dst, htonl(static_cast<uint32_t>(IPPROTO_UDP + 8 + len))));
        // The pseudo-header sum is folded into the field, so the whole sum covers it.
        uint16_t s = in_checksum(m, 8 + len, e, 0);
        uh->uh_sum = s == 0 ? 0xffff : s;
    }
    return 0;
}

int udp_output(inpcb* inp, mbuf* m, sockaddr* addr, mbuf* control, proc* p) {
    ip_sendctl c;
    c.lookup_ifl = inp->inp_ip.ip_bound_ifl;
    auto* sin = reinterpret_cast<sockaddr_in*>(addr);
    ip_send_route sr;
    sr.mcast = sin != nullptr && sin->sin_family == AF_INET && is_mcast_or_bcast(sin->sin_addr.s_addr);
    int err = ip_parsecontrol(control, inp, sr.mcast, &c);
    int s = splnet();  // held until ip_output returns once a route was looked up
    rtb* t = nullptr;
    const ipoptrec* opts = nullptr;
    int len = m->m_pkthdr.len, e = IP_HDRMIN;
    uint32_t dst = 0;
    uint16_t dport = 0;
    if (err != 0) goto bad;
    t = c.rtbl_index < 0 ? in_rtb_lookup(AF_INET, inp, c.lookup_ifl, 0)
                         : rt_table_lookup(AF_INET, static_cast<u_int>(c.rtbl_index));
    opts = c.opts != nullptr ? c.opts : inp->inp_options != nullptr ? mtod<const ipoptrec*>(inp->inp_options) : nullptr;
    e += opts != nullptr ? opts->ior_len : 0;
    if (e + 8 + len >= 65536) {
        err = EMSGSIZE;
        goto bad;
    }
    if (sin != nullptr) {
        if (inp->inp_faddr.s_addr != INADDR_ANY) err = EISCONN;
        else if (addr->sa_family != AF_INET || addr->sa_len < sizeof(sockaddr_in)) err = EAFNOSUPPORT;
        else if (sin->sin_port == 0 || sin->sin_addr.s_addr == INADDR_ANY) err = EADDRNOTAVAIL;
        else if (inp->inp_lport == 0) err = in_pcbbind(inp, nullptr, p);
        if (err == 0) err = ip_send_source(inp, t, sin->sin_addr.s_addr, c, &sr);
        if (err != 0) goto bad;
        dst = sin->sin_addr.s_addr;
        dport = sin->sin_port;
    } else {
        if (inp->inp_faddr.s_addr == INADDR_ANY) {
            err = ENOTCONN;
            goto bad;
        }
        sr.src = inp->inp_laddr.s_addr;
        dst = inp->inp_faddr.s_addr;
        dport = inp->inp_fport;
        sr.mcast = is_mcast_or_bcast(dst);
    }
    m = m_prepend_room(m, e + 8);
    if (m == nullptr) {
        err = ENOBUFS;
        goto bad;
    }
    udp_fill(inp, m, e, len, sr, dst, dport);
    ip_send_finish_header(m, opts, &sr, c, inp->inp_ip.ip_tos);
    udpstat.udps_opackets++;
    if (c.rec69 != nullptr) {
        err = EOPNOTSUPP;
        goto bad;
    }
    err = ip_output(m, t, sr.route, inp->inp_socket->so_options & (SO_DONTROUTE | SO_BROADCAST), inp);
    splx(s);
    if (control != nullptr) m_freem(control);
    return err;
bad:
    splx(s);
    if (m != nullptr) m_freem(m);
    if (control != nullptr) m_freem(control);
    return err;
}

}  // namespace rk
