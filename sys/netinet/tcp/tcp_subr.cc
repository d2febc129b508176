// TCP control blocks: creation, the header template, bare replies and resets, drop and close
// with the return of measured path properties to the per-destination route, the drain and
// the start-up. At splnet.
#include "ipc/socket/domain.h"
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/start/kern_environment.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "netinet/ip/in_cksum.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/ip/ip.h"
#include "netinet/ip/ip_var.h"
#include "netinet/tcp/tcp_md5.h"
#include "netinet/tcp/tcp_rmx.h"
#include "netinet/tcp/tcp_subr_impl.h"
#include "netinet/tcp/tcp_var.h"

namespace rk {

struct tcpstat tcpstat;
tcp_cc tcp_ccgen;
int tcp_tcbhashsize;


void tcp_init() {
    tcp_ccgen = 1;
    tcp_delacktime = hz / 10;
    tcp_keepinit = 75 * hz;
    tcp_keepidle = tcp_maxpersistidle = 7200 * hz;
    tcp_keepintvl = 75 * hz;
    tcp_maxidle = TCP_KEEPCNT * tcp_keepintvl;
    tcp_msl = 30 * hz;
    tcp_orphan_persist = 60 * hz;
    so_reclaim_orphan = tcp_reclaim_orphan;
    int size = 512;
    (void)getenv_int("net.inet.tcp.tcbhashsize", &size);
    if (size <= 0 || (size & (size - 1)) != 0) {
        printf("WARNING: TCB hash size not a power of 2\n");
        size = 512;
    }
    tcp_tcbhashsize = size;
    tcp_pcbinfo_init(size);
    if (max_protohdr < TCP_TEMPLATE_HDR) {
        max_protohdr = TCP_TEMPLATE_HDR;
        max_hdr_recompute();
    }
    if (max_linkhdr + TCP_TEMPLATE_HDR > MHLEN) panic("tcp_init");
}

tcpcb* tcp_newtcpcb(inpcb* inp) {
    auto* tp = static_cast<tcpcb*>(malloc(sizeof(tcpcb), M_PCB, M_NOWAIT | M_ZERO));
    if (tp == nullptr) return nullptr;
    tp->t_maxseg = tp->t_maxopd = tcp_mssdflt;
    if (tcp_send_mssdflt) tp->t_mss_cap = tcp_mssdflt;
    for (callout& c : tp->t_timer) callout_init(&c);
    if (tcp_do_rfc1323) tp->t_flags |= TF_REQ_SCALE | TF_REQ_TSTMP;
    if (tcp_do_rfc1644) tp->t_flags |= TF_REQ_CC;
    if (tcp_do_pmtu_discovery) tp->t_flags |= TF_PMTUD;
    tp->t_inpcb = inp;
    tp->t_srtt = 0;
    tp->t_rttvar = (TCPTV_SRTTDFLT_HZ * hz) << 2;  // 3 s × 4 in the ×16 scale: 12 s
    tp->t_rttmin = hz;
    tp->t_rxtcur = 3 * hz;
    tp->snd_cwnd = tp->snd_ssthresh = TCP_MAXWIN_SCALED;
    tp->t_rcvtime = static_cast<uint32_t>(ticks);
    inp->inp_ppcb = tp;
    return tp;
}

mbuf* tcp_template(tcpcb* tp) {
    inpcb* inp = tp->t_inpcb;
    mbuf* m = tp->t_template;
    if (m == nullptr) {
        m = m_get(M_DONTWAIT, MT_HEADER);
        if (m == nullptr) return nullptr;
        m->m_len = sizeof(tcptemp);
        tp->t_template = m;
    }
    auto* t = mtod<tcptemp*>(m);
    memset(t, 0, sizeof *t);
    auto* iph = reinterpret_cast<ip*>(t->tt_ipgen);
    iph->ip_vhl = ip_mkvhl(IP_HDRMIN);
    iph->ip_p = IPPROTO_TCP;
    iph->ip_src = inp->inp_laddr;
    iph->ip_dst = inp->inp_faddr;
    iph->ip_sum = static_cast<uint16_t>(
        in_pseudo(inp->inp_laddr.s_addr, inp->inp_faddr.s_addr, htonl(IPPROTO_TCP)));
    t->tt_t.th_sport = inp->inp_lport;
    t->tt_t.th_dport = inp->inp_fport;
    t->tt_t.th_x2off = th_mkoff(sizeof(tcphdr));
    return m;
}

// NOP, NOP, kind 19, length 18 and the digest of the finished segment.
void tcp_sign(mbuf* m, ip* iph, tcphdr* th, uint8_t* opt, int tlen, int hlen, const tcp_key* key) {
    opt[0] = opt[1] = TCPOPT_NOP;
    opt[2] = TCPOPT_SIGNATURE;
    opt[3] = TCPOLEN_SIGNATURE;
    tcp_compute_digest(m, iph, th, tlen, hlen + (th_off(th) << 2), opt + 4, key);
}

void tcp_checksum(mbuf* m, ip* iph, tcphdr* th, int hlen, int tlen) {
    th->th_sum = 0;
    uint32_t seed = in_pseudo(iph->ip_src.s_addr, iph->ip_dst.s_addr,
                              htonl(static_cast<uint32_t>(IPPROTO_TCP + tlen)));
    th->th_sum = in_checksum(m, tlen, hlen, seed);
}

int tcp_respond(tcpcb* tp, void* ipgen, tcphdr* th, mbuf* m, tcp_seq ack, tcp_seq seq, int flags) {
    inpcb* inp = tp != nullptr ? tp->t_inpcb : nullptr;
    long win = 0;
    if (tp != nullptr && !(flags & TH_RST)) {
        win = sbspace(&tcp_socket(tp)->so_rcv);
        if (win > long(TCP_MAXWIN) << tp->rcv_scale) win = long(TCP_MAXWIN) << tp->rcv_scale;
    }
    const tcp_key* key = tp != nullptr && (tp->t_flags & TF_SIGNATURE) ? tp->t_key : nullptr;
    int siglen = key != nullptr ? TCPOLEN_SIGNATURE_APPA : 0;
    int optlen = 0;
    uint32_t firsthop = 0;
    ip* iph;
    if (m == nullptr) {
        m = m_gethdr(M_DONTWAIT, MT_HEADER);
        if (m == nullptr) return ENOBUFS;
        m->m_data += max_linkhdr;
        const uint8_t* opts = tcp_pcb_options(inp, &optlen, &firsthop);
        iph = mtod<ip*>(m);
        memcpy(iph, ipgen, IP_HDRMIN);
        if (optlen > 0) memcpy(reinterpret_cast<uint8_t*>(iph) + IP_HDRMIN, opts, static_cast<size_t>(optlen));
        auto* nth = reinterpret_cast<tcphdr*>(reinterpret_cast<uint8_t*>(iph) + IP_HDRMIN + optlen);
        memcpy(nth, th, sizeof *nth);
        th = nth;
        flags = TH_ACK;
    } else {
        m_freem(m->m_next);
        m->m_next = nullptr;
        iph = static_cast<ip*>(ipgen);
        m->m_data = reinterpret_cast<caddr_t>(iph);
        // A header with options (a firewall reject) loses them: the TCP header moves up.
        auto* nth = reinterpret_cast<tcphdr*>(reinterpret_cast<uint8_t*>(iph) + IP_HDRMIN);
        if (nth != th) memmove(nth, th, sizeof *nth);
        th = nth;
        in_addr a = iph->ip_dst;
        iph->ip_dst = iph->ip_src;
        iph->ip_src = a;
        uint16_t p = th->th_dport;
        th->th_dport = th->th_sport;
        th->th_sport = p;
    }
    int tlen = static_cast<int>(sizeof(tcphdr)) + siglen;
    int hlen = IP_HDRMIN + optlen;
    m->m_len = m->m_pkthdr.len = hlen + tlen;
    m->m_pkthdr.rcv_ifl = 0;
    m->m_pkthdr.nh_index = 0;
    iph->ip_vhl = ip_mkvhl(hlen);
    iph->ip_len = htons(static_cast<uint16_t>(hlen + tlen));
    iph->ip_ttl = inp != nullptr ? inp->inp_ip.ip_ttl : static_cast<uint8_t>(tcp_default_ttl());
    iph->ip_tos = inp != nullptr ? inp->inp_ip.ip_tos : 0;
    iph->ip_off = 0;
    iph->ip_p = IPPROTO_TCP;
    iph->ip_sum = 0;
    th->th_seq = htonl(seq);
    th->th_ack = htonl(ack);
    th->th_x2off = th_mkoff(tlen);
    th->th_flags = static_cast<uint8_t>(flags);
    th->th_win = htons(static_cast<uint16_t>(tp != nullptr ? win >> tp->rcv_scale : win));
    th->th_urp = 0;
    th->th_sum = 0;
    if (key != nullptr)
        tcp_sign(m, iph, th, reinterpret_cast<uint8_t*>(th + 1), tlen, hlen, key);
    tcp_checksum(m, iph, th, hlen, tlen);
    rt* route = inp != nullptr ? inp->inp_route : nullptr;
    if (firsthop != 0) {
        tcp_swap_firsthop(iph, firsthop);
        route = nullptr;
    }
    return ip_output(m, nullptr, route, 0, inp);
}

// A reset for a segment held with its IP header: RST at its acknowledgement, or RST|ACK
// covering it.
void tcp_reset_for(tcpcb* tp, mbuf* m, ip* iph, tcphdr* th, int tlen) {
    if (th->th_flags & TH_ACK) {
        (void)tcp_respond(tp, iph, th, m, 0, th->th_ack, TH_RST);
    } else {
        if (th->th_flags & TH_SYN) tlen++;
        (void)tcp_respond(tp, iph, th, m, th->th_seq + static_cast<tcp_seq>(tlen), 0, TH_RST | TH_ACK);
    }
}

void tcp_sendreset(mbuf* m, int hl) {
    if (m->m_len < hl + static_cast<int>(sizeof(tcphdr)) &&
        (m = m_pullup(m, hl + static_cast<int>(sizeof(tcphdr)))) == nullptr) {
        tcpstat.tcps_rcvshort++;
        return;
    }
    auto* iph = mtod<ip*>(m);
    int tlen = ntohs(iph->ip_len) - hl;
    uint32_t seed = in_pseudo(iph->ip_src.s_addr, iph->ip_dst.s_addr,
                              htonl(static_cast<uint32_t>(IPPROTO_TCP + tlen)));
    if (tlen < static_cast<int>(sizeof(tcphdr)) || in_checksum(m, tlen, hl, seed) != 0) {
        tcpstat.tcps_rcvbadsum++;
        m_freem(m);
        return;
    }
    uint32_t src = ntohl(iph->ip_src.s_addr), dst = ntohl(iph->ip_dst.s_addr);
    if ((m->m_flags & M_BMCAST) || IN_MULTICAST(src) || IN_MULTICAST(dst) || dst == INADDR_BROADCAST) {
        m_freem(m);
        return;
    }
    auto* th = reinterpret_cast<tcphdr*>(mtod<uint8_t*>(m) + hl);
    int off = th_off(th) << 2;
    if (off < static_cast<int>(sizeof(tcphdr)) || off > tlen) {
        tcpstat.tcps_rcvbadoff++;
        m_freem(m);
        return;
    }
    if (off > static_cast<int>(sizeof(tcphdr)) && m->m_len < hl + off) {
        if ((m = m_pullup(m, hl + off)) == nullptr) {
            tcpstat.tcps_rcvshort++;
            return;
        }
        iph = mtod<ip*>(m);
        th = reinterpret_cast<tcphdr*>(mtod<uint8_t*>(m) + hl);
    }
    th->th_seq = ntohl(th->th_seq);
    th->th_ack = ntohl(th->th_ack);
    tcp_reset_for(nullptr, m, iph, th, tlen - off);
}

tcpcb* tcp_drop(tcpcb* tp, int error) {
    socket* so = tcp_socket(tp);
    if (TCPS_HAVERCVDSYN(tp->t_state)) {
        tp->t_state = TCPS_CLOSED;
        (void)tcp_output(tp);
        tcpstat.tcps_drops++;
    } else {
        tcpstat.tcps_conndrops++;
    }
    if (error == ETIMEDOUT && tp->t_softerror) error = tp->t_softerror;
    so->so_error = static_cast<uint16_t>(error);
    return tcp_close(tp);
}

tcpcb* tcp_close(tcpcb* tp) {
    inpcb* inp = tp->t_inpcb;
    socket* so = inp->inp_socket;
    tcp_orphan_forget(tp);
    for (int i = 0; i < TCPT_NTIMERS; i++) callout_stop(&tp->t_timer[i]);
    tcp_rmx_save(tp);
    if (tp->t_flags & TF_LQ_OVERFLOW) in_rtfree(inp, 1);
    tcp_reass_flush(tp);
    if (tp->t_template != nullptr) m_free(tp->t_template);
    tcp_freekey(tp);
    free(tp, M_PCB);
    inp->inp_ppcb = nullptr;
    soisdisconnected(so);
    in_pcbdetach(inp);
    tcpstat.tcps_closed++;
    return nullptr;
}

// On by default: a router short of buffers gives up what peers sent ahead of time first.
int do_tcpdrain = 1;
bool tcp_drain_wanted;

// The allocator may call this from a device interrupt, in the middle of TCP input: the queues
// are freed by the next slow timer, which never runs inside TCP code.
void tcp_drain() {
    if (do_tcpdrain) tcp_drain_wanted = true;
}

void tcp_drain_run() {
    tcp_drain_wanted = false;
    tcp_foreach(tcp_reass_flush);
}

}  // namespace rk
