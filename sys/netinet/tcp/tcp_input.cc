// TCP input: checks, the connection lookup in the arrival table, the listener's new
// connection (with listen-queue overflow eviction), and the reject path. At splnet.
#include "netinet/tcp/tcp_input_impl.h"

#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "netinet/ip/in_cksum.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip_var.h"
#include "netinet/tcp/tcp_md5.h"
#include "netinet/tcp/tcp_subr_impl.h"

namespace rk {

namespace {

void log_in_vain(const ip* iph, const tcphdr* th, int flags) {
    if (tcp_log_in_vain == 0 || (tcp_log_in_vain == 1 && (flags & (TH_SYN | TH_ACK)) != TH_SYN)) return;
    uint32_t d = ntohl(iph->ip_dst.s_addr), s = ntohl(iph->ip_src.s_addr);
    char ds[16], ss[16];
    snprintf(ds, sizeof ds, "%u.%u.%u.%u", d >> 24, (d >> 16) & 0xff, (d >> 8) & 0xff, d & 0xff);
    snprintf(ss, sizeof ss, "%u.%u.%u.%u", s >> 24, (s >> 16) & 0xff, (s >> 8) & 0xff, s & 0xff);
    if (tcp_log_in_vain == 1)
        log(LOG_INFO, "Connection attempt to TCP %s:%d from %s:%d\n", ds, ntohs(th->th_dport), ss, ntohs(th->th_sport));
    else
        log(LOG_INFO, "Connection attempt to TCP %s:%d from %s:%d flags:0x%x\n", ds, ntohs(th->th_dport), ss,
            ntohs(th->th_sport), flags);
}

bool to_bmcast(const mbuf* m, const ip* iph) {
    uint32_t d = ntohl(iph->ip_dst.s_addr), s = ntohl(iph->ip_src.s_addr);
    return (m->m_flags & M_BMCAST) || IN_MULTICAST(d) || d == INADDR_BROADCAST || IN_MULTICAST(s);
}

void drop_with_reset(tcpcb* tp, tcp_seg& s) {
    if ((s.thflags & TH_RST) || to_bmcast(s.m, s.iph)) {
        m_freem(s.m);
    } else {
        s.th->th_flags = static_cast<uint8_t>(s.thflags);
        tcp_reset_for(tp, s.m, s.iph, s.th, s.tlen);
    }
}

void finish(tcpcb* tp, tcp_seg& s, tcp_fate f) {
    switch (f) {
    case tcp_fate::Done:
        if (tp != nullptr && (s.needoutput || (tp->t_flags & TF_ACKNOW))) (void)tcp_output(tp);
        return;
    case tcp_fate::DropAfterAck:
        m_freem(s.m);
        tp->t_flags |= TF_ACKNOW;
        (void)tcp_output(tp);
        return;
    case tcp_fate::DropWithReset:
        drop_with_reset(tp, s);
        break;
    case tcp_fate::Drop:
    case tcp_fate::Refind:
        m_freem(s.m);
        break;
    }
    if (s.dropsocket != nullptr) (void)soabort(s.dropsocket);
}

// The smallest shift that lets a 65535 window cover the buffer.
uint8_t scale_for(u_long hiwat) {
    uint8_t sh = 0;
    while (sh < TCP_MAXWINSHIFT && (u_long(TCP_MAXWIN) << sh) < hiwat) sh++;
    return sh;
}

// A SYN to a listener: a new connection in LISTEN, or null (segment dropped).
tcpcb* spawn(tcpcb* ltp, tcp_seg& s) {
    socket* so = tcp_socket(ltp);
    if (sozone_short()) (void)tcp_reclaim_orphan();
    socket* so2 = sonewconn(so, 0);
    if (so2 == nullptr) {
        tcpstat.tcps_listendrop++;
        if (socket* victim = sodropablereq(so)) {
            tcpcb* vtp = sototcpcb(victim);
            if (vtp != nullptr) {
                if (tcp_lq_overflow) vtp->t_flags |= TF_LQ_OVERFLOW;
                (void)tcp_drop(vtp, ETIMEDOUT);
            }
            so2 = sonewconn(so, 0);
        }
        if (so2 == nullptr) return nullptr;
    }
    if (ltp->t_bindrcvif) ltp->t_rcvif = s.m->m_pkthdr.rcv_ifl;
    auto* inp = static_cast<inpcb*>(so2->so_pcb);
    tcpcb* tp = sototcpcb(so2);
    s.dropsocket = so2;
    if (tp == nullptr) return nullptr;
    tcp_pcbinherit(ltp->t_inpcb, inp);
    inp->inp_laddr = s.iph->ip_dst;
    inp->inp_lport = s.th->th_dport;
    if (in_pcbinshash(inp) != 0) {
        inp->inp_laddr.s_addr = 0;
        inp->inp_lport = 0;
        return nullptr;
    }
    if (tcp_copykeys(ltp, tp) != 0) return nullptr;
    tp->t_state = TCPS_LISTEN;
    tp->t_flags |= ltp->t_flags & (TF_NOPUSH | TF_NOOPT);
    tp->request_r_scale = scale_for(so2->so_rcv.sb_hiwat);
    return tp;
}

}  // namespace

void tcp_input(mbuf* m, int hl) {
    tcpstat.tcps_rcvtotal++;
    iff* inf = iff_find_by_index(AF_INET, m->m_pkthdr.rcv_ifl);
    rtb* arrival = inf != nullptr ? in_iff_rtb(inf) : nullptr;
    uint16_t table = arrival != nullptr ? tcp_table_index(arrival) : 0xffff;
    const int thmin = static_cast<int>(sizeof(tcphdr));
    if (m->m_len < hl + thmin && (m = m_pullup(m, hl + thmin)) == nullptr) {
        tcpstat.tcps_rcvshort++;
        return;
    }
    auto* iph = mtod<ip*>(m);
    int tlen = ntohs(iph->ip_len) - hl;
    uint32_t seed = in_pseudo(iph->ip_src.s_addr, iph->ip_dst.s_addr,
                              htonl(static_cast<uint32_t>(IPPROTO_TCP + tlen)));
    if (tlen < thmin || m->m_pkthdr.len < hl + tlen || in_checksum(m, tlen, hl, seed) != 0) {
        tcpstat.tcps_rcvbadsum++;
        m_freem(m);
        return;
    }
    uint8_t ipopts[IP_HDRMAX - IP_HDRMIN];
    int ipoptlen = hl - IP_HDRMIN;
    if (ipoptlen > 0) {
        memcpy(ipopts, mtod<uint8_t*>(m) + IP_HDRMIN, static_cast<size_t>(ipoptlen));
        ip_stripoptions(m);
        hl = IP_HDRMIN;
        iph = mtod<ip*>(m);
    }
    auto* th = reinterpret_cast<tcphdr*>(mtod<uint8_t*>(m) + hl);
    int off = th_off(th) << 2;
    if (off < thmin || off > tlen) {
        tcpstat.tcps_rcvbadoff++;
        m_freem(m);
        return;
    }
    if (m->m_len < hl + off) {
        if ((m = m_pullup(m, hl + off)) == nullptr) {
            tcpstat.tcps_rcvshort++;
            return;
        }
        iph = mtod<ip*>(m);
        th = reinterpret_cast<tcphdr*>(mtod<uint8_t*>(m) + hl);
    }
    tcp_seg s{};
    s.m = m;
    s.iph = iph;
    s.th = th;
    s.optp = reinterpret_cast<const uint8_t*>(th + 1);
    s.optlen = off - thmin;
    s.tlen = tlen - off;
    s.drop_hdrlen = hl + off;
    th->th_seq = ntohl(th->th_seq);
    th->th_ack = ntohl(th->th_ack);
    th->th_win = ntohs(th->th_win);
    th->th_urp = ntohs(th->th_urp);
    s.thflags = th->th_flags;

    for (;;) {
        inpcb* inp = in_pcblookup_hash(&tcbinfo, iph->ip_src, th->th_sport, iph->ip_dst,
                                       th->th_dport, 1, table);
        tcpcb* tp = inp != nullptr ? static_cast<tcpcb*>(inp->inp_ppcb) : nullptr;
        if (tp == nullptr || tp->t_state == TCPS_CLOSED) {
            log_in_vain(iph, th, s.thflags);
            if (tcp_blackhole == 2 || (tcp_blackhole == 1 && (s.thflags & TH_SYN))) {
                m_freem(m);
                return;
            }
            finish(nullptr, s, tcp_fate::DropWithReset);
            return;
        }
        s.tiwin = th->th_win;
        if (!(s.thflags & TH_SYN)) s.tiwin <<= tp->snd_scale;
        if (tp->t_state == TCPS_LISTEN && (inp->inp_socket->so_options & SO_ACCEPTCONN)) {
            if ((s.thflags & (TH_RST | TH_ACK | TH_SYN)) != TH_SYN) {
                if (s.thflags & TH_ACK) {
                    tcpstat.tcps_badsyn++;
                    finish(tp, s, tcp_fate::DropWithReset);
                } else {
                    finish(tp, s, tcp_fate::Drop);
                }
                return;
            }
            tp = spawn(tp, s);
            if (tp == nullptr) {
                finish(nullptr, s, tcp_fate::Drop);
                return;
            }
            if (ipoptlen > 0) tcp_save_synoptions(tp->t_inpcb, ipopts, ipoptlen);
        }
        tp->t_rcvtime = static_cast<uint32_t>(ticks);
        if (TCPS_HAVEESTABLISHED(tp->t_state)) tcp_timer_arm(tp, TCPT_KEEP, tcp_keepidle);
        if (tp->t_state != TCPS_LISTEN) {
            tcp_dooptions(tp, s.optp, s.optlen, th, &s.to);
            if (!tcp_auth_ok(m, tp, iph, th, &s.to, tlen, s.drop_hdrlen)) {
                finish(tp, s, tcp_fate::Drop);
                return;
            }
        }
        tcp_fate f = tcp_do_segment(tp, s);
        if (f != tcp_fate::Refind) {
            finish(tp, s, f);
            return;
        }
        s.to = tcpopt{};
    }
}

}  // namespace rk
