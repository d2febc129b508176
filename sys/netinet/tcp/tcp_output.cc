// TCP output: decide whether a segment is due, build it (options, data, signature,
// checksum) and hand it to IP output; map send errors to quench, path-MTU and soft errors.
// At splnet.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/systm.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/ip/ip_var.h"
#include "netinet/tcp/tcp_md5.h"
#include "netinet/tcp/tcp_rmx.h"
#include "netinet/tcp/tcp_subr_impl.h"
#include "netinet/tcp/tcp_var.h"

namespace rk {

namespace {
const uint8_t tcp_outflags[TCP_NSTATES] = {
    TH_RST | TH_ACK, 0,      TH_SYN,          TH_SYN | TH_ACK, TH_ACK,          TH_ACK,
    TH_FIN | TH_ACK, TH_FIN | TH_ACK, TH_FIN | TH_ACK, TH_ACK, TH_ACK,
};

void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

// The options of a segment with these flags, in the order of the layout; the offset of
// the signature option (or -1) in *sigoff.
int build_options(tcpcb* tp, int flags, uint8_t* opt, int* sigoff) {
    int n = 0;
    bool noopt = tp->t_flags & TF_NOOPT;
    if ((flags & TH_SYN) && !noopt) {
        opt[n++] = TCPOPT_MAXSEG;
        opt[n++] = TCPOLEN_MAXSEG;
        put16(opt + n, static_cast<uint32_t>(tcp_mssopt(tp)));
        n += 2;
        if ((tp->t_flags & TF_REQ_SCALE) && (!(flags & TH_ACK) || (tp->t_flags & TF_RCVD_SCALE))) {
            opt[n++] = TCPOPT_NOP;
            opt[n++] = TCPOPT_WINDOW;
            opt[n++] = TCPOLEN_WINDOW;
            opt[n++] = tp->request_r_scale;
        }
    }
    if ((tp->t_flags & TF_REQ_TSTMP) && !noopt && !(flags & TH_RST) &&
        (!(flags & TH_ACK) || (tp->t_flags & TF_RCVD_TSTMP))) {
        opt[n++] = TCPOPT_NOP;
        opt[n++] = TCPOPT_NOP;
        opt[n++] = TCPOPT_TIMESTAMP;
        opt[n++] = TCPOLEN_TIMESTAMP;
        put32(opt + n, static_cast<uint32_t>(ticks));
        put32(opt + n + 4, tp->ts_recent);
        n += 8;
    }
    bool sign = (tp->t_flags & TF_SIGNATURE) && tp->t_key != nullptr;
    if ((tp->t_flags & TF_REQ_CC) && !noopt && !(flags & TH_RST)) {
        auto cc = [&](uint8_t kind, uint32_t v) {
            opt[n++] = TCPOPT_NOP;
            opt[n++] = TCPOPT_NOP;
            opt[n++] = kind;
            opt[n++] = TCPOLEN_CC;
            put32(opt + n, v);
            n += 4;
        };
        int sa = flags & (TH_SYN | TH_ACK);
        bool rcvd = tp->t_flags & TF_RCVD_CC;
        bool both = sa == (TH_SYN | TH_ACK) && rcvd;
        bool one = sa == TH_SYN || sa == 0 || (sa == TH_ACK && rcvd);
        // 40 bytes cannot hold the counts beside a signature on a SYN: the counts give way,
        // since the signature is what the peer insists on.
        int room = TCP_MAXOLEN - n - (sign ? TCPOLEN_SIGNATURE_APPA : 0);
        if ((both ? 2 : one ? 1 : 0) * TCPOLEN_CC_APPA > room) both = one = false;
        if (sa == TH_SYN && one)
            cc((tp->t_flags & TF_SENDCCNEW) ? TCPOPT_CCNEW : TCPOPT_CC, tp->cc_send);
        else if (one)
            cc(TCPOPT_CC, tp->cc_send);
        else if (both) {
            cc(TCPOPT_CC, tp->cc_send);
            cc(TCPOPT_CCECHO, tp->cc_recv);
        }
    }
    *sigoff = -1;
    if (sign) {
        *sigoff = n;
        n += TCPOLEN_SIGNATURE_APPA;
    }
    return n;
}

enum class Verdict { Send, Wait };

// Whether a segment of len bytes (and the flags) is worth sending now.
Verdict decide(tcpcb* tp, socket* so, long len, long off, int flags, bool idle, long win) {
    if (len != 0) {
        if (len == tp->t_maxseg) return Verdict::Send;
        if (!(tp->t_flags & TF_MORETOCOME) && (idle || (tp->t_flags & TF_NODELAY)) &&
            !(tp->t_flags & TF_NOPUSH) && len + off >= static_cast<long>(so->so_snd.sb_cc))
            return Verdict::Send;
        if (tp->t_force) return Verdict::Send;
        if (tp->max_sndwnd > 0 && len >= static_cast<long>(tp->max_sndwnd / 2)) return Verdict::Send;
        if (SEQ_LT(tp->snd_nxt, tp->snd_max)) return Verdict::Send;
    }
    if (win > 0) {
        long cap = long(TCP_MAXWIN) << tp->rcv_scale;
        long adv = (win < cap ? win : cap) - static_cast<long>(tp->rcv_adv - tp->rcv_nxt);
        if (adv >= 2L * tp->t_maxseg) return Verdict::Send;
        if (2 * adv >= static_cast<long>(so->so_rcv.sb_hiwat)) return Verdict::Send;
    }
    if (tp->t_flags & TF_ACKNOW) return Verdict::Send;
    if ((flags & TH_RST) || ((flags & TH_SYN) && !(tp->t_flags & TF_NEEDSYN))) return Verdict::Send;
    if (SEQ_GT(tp->snd_up, tp->snd_una)) return Verdict::Send;
    if ((flags & TH_FIN) && (!(tp->t_flags & TF_SENTFIN) || tp->snd_nxt == tp->snd_una)) return Verdict::Send;
    return Verdict::Wait;
}

void count_send(tcpcb* tp, long len, int flags) {
    if (len != 0) {
        if (tp->t_force && len == 1)
            tcpstat.tcps_sndprobe++;
        else if (SEQ_LT(tp->snd_nxt, tp->snd_max)) {
            tcpstat.tcps_sndrexmitpack++;
            tcpstat.tcps_sndrexmitbyte += static_cast<uint32_t>(len);
        } else {
            tcpstat.tcps_sndpack++;
            tcpstat.tcps_sndbyte += static_cast<uint32_t>(len);
        }
    } else if (tp->t_flags & TF_ACKNOW) {
        tcpstat.tcps_sndacks++;
    } else if (flags & (TH_SYN | TH_FIN | TH_RST)) {
        tcpstat.tcps_sndctrl++;
    } else if (SEQ_GT(tp->snd_up, tp->snd_una)) {
        tcpstat.tcps_sndurg++;
    } else {
        tcpstat.tcps_sndwinup++;
    }
}

// Header buffer with IP header, IP options, TCP header and options, then the data.
mbuf* build_segment(tcpcb* tp, socket* so, long off, long len, int hdrlen) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_HEADER);
    if (m == nullptr) return nullptr;
    m->m_data += max_linkhdr;
    m->m_len = hdrlen;
    if (len == 0) return m;
    if (len <= MHLEN - hdrlen - max_linkhdr) {
        m_copydata(so->so_snd.sb_mb, static_cast<int>(off), static_cast<int>(len), m->m_data + hdrlen);
        m->m_len += static_cast<int>(len);
    } else {
        m->m_next = m_copym(so->so_snd.sb_mb, static_cast<int>(off), static_cast<int>(len), M_DONTWAIT);
        if (m->m_next == nullptr) {
            m_free(m);
            return nullptr;
        }
    }
    return m;
}
}  // namespace

int tcp_output(tcpcb* tp) {
    inpcb* inp = tp->t_inpcb;
    socket* so = inp->inp_socket;
    bool idle = tp->snd_max == tp->snd_una;
    if (idle && static_cast<int>(static_cast<uint32_t>(ticks) - tp->t_rcvtime) >= tp->t_rxtcur)
        tp->snd_cwnd = static_cast<uint32_t>(tp->t_maxseg) *
                       static_cast<uint32_t>(tcp_peer_local(tp) ? ss_fltsz_local : ss_fltsz);
    bool sendalot;
    do {
        sendalot = false;
        long off = static_cast<long>(tp->snd_nxt - tp->snd_una);
        long win = static_cast<long>(tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd);
        int flags = tcp_outflags[tp->t_state];
        if (tp->t_flags & TF_NEEDFIN) flags |= TH_FIN;
        if (tp->t_flags & TF_NEEDSYN) flags |= TH_SYN;
        if (tp->t_force) {
            if (win == 0) {
                if (off < static_cast<long>(so->so_snd.sb_cc)) flags &= ~TH_FIN;
                win = 1;
            } else {
                tcp_timer_stop(tp, TCPT_PERSIST);
                tp->t_rxtshift = 0;
            }
        }
        long cc = static_cast<long>(so->so_snd.sb_cc);
        long len = (cc < win ? cc : win) - off;
        if ((flags & TH_SYN) && SEQ_GT(tp->snd_nxt, tp->snd_una)) {
            flags &= ~TH_SYN;
            off--;
            len++;
            // Data waits for the handshake unless connection counts vouch for the peer.
            if (len > 0 && tp->t_state == TCPS_SYN_SENT && !(tp->t_flags & TF_REQ_CC)) return 0;
        }
        if ((flags & TH_SYN) && ((tp->t_flags & TF_NOOPT) || !(tp->t_flags & TF_REQ_CC) ||
                                 ((flags & TH_ACK) && !(tp->t_flags & TF_RCVD_CC)))) {
            len = 0;
            flags &= ~TH_FIN;
        }
        if (flags & TH_RST) len = 0;
        if (len < 0) {
            len = 0;
            if (win == 0) {
                tcp_timer_stop(tp, TCPT_REXMT);
                tp->t_rxtshift = 0;
                tp->snd_nxt = tp->snd_una;
                if (!tcp_timer_running(tp, TCPT_PERSIST)) tcp_setpersist(tp);
            }
        }
        if (len > tp->t_maxseg) {
            len = tp->t_maxseg;
            sendalot = true;
        }
        if (SEQ_LT(tp->snd_nxt + static_cast<tcp_seq>(len), tp->snd_una + so->so_snd.sb_cc)) flags &= ~TH_FIN;
        long rwin = sbspace(&so->so_rcv);
        if (decide(tp, so, len, off, flags, idle, rwin) == Verdict::Wait) {
            if (so->so_snd.sb_cc != 0 && !tcp_timer_running(tp, TCPT_REXMT) &&
                !tcp_timer_running(tp, TCPT_PERSIST)) {
                tp->t_rxtshift = 0;
                tcp_setpersist(tp);
            }
            return 0;
        }

        if (flags & TH_SYN) tp->snd_nxt = tp->iss;
        uint8_t opt[TCP_MAXOLEN];
        int sigoff;
        int optlen = build_options(tp, flags, opt, &sigoff);
        if (optlen > TCP_MAXOLEN) panic("tcp_output: options");
        if (len > tp->t_maxopd - optlen) {
            len = tp->t_maxopd - optlen;
            sendalot = true;
            flags &= ~TH_FIN;
        }
        int ipoptlen = 0;
        uint32_t firsthop = 0;
        const uint8_t* ipopts = tcp_pcb_options(inp, &ipoptlen, &firsthop);
        int iphlen = IP_HDRMIN + ipoptlen;
        int hdrlen = iphlen + static_cast<int>(sizeof(tcphdr)) + optlen;
        count_send(tp, len, flags);
        mbuf* m = build_segment(tp, so, off, len, hdrlen);
        if (m == nullptr || tp->t_template == nullptr) {
            if (m != nullptr) m_freem(m);
            if (!tcp_timer_running(tp, TCPT_REXMT) && !tcp_timer_running(tp, TCPT_PERSIST))
                tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
            tcp_quench(inp, 0);
            return 0;
        }
        if (len != 0 && off + len == static_cast<long>(so->so_snd.sb_cc)) flags |= TH_PUSH;
        auto* tt = mtod<tcptemp*>(tp->t_template);
        auto* iph = mtod<ip*>(m);
        memcpy(iph, tt->tt_ipgen, IP_HDRMIN);
        if (ipoptlen != 0) memcpy(reinterpret_cast<uint8_t*>(iph) + IP_HDRMIN, ipopts, static_cast<size_t>(ipoptlen));
        auto* th = reinterpret_cast<tcphdr*>(reinterpret_cast<uint8_t*>(iph) + iphlen);
        memcpy(th, &tt->tt_t, sizeof *th);

        if ((flags & TH_FIN) && (tp->t_flags & TF_SENTFIN) && tp->snd_nxt == tp->snd_max) tp->snd_nxt--;
        bool persisting = tcp_timer_running(tp, TCPT_PERSIST);
        th->th_seq = htonl(len != 0 || (flags & (TH_SYN | TH_FIN)) || persisting ? tp->snd_nxt : tp->snd_max);
        th->th_ack = htonl(tp->rcv_nxt);
        memcpy(th + 1, opt, static_cast<size_t>(optlen));
        th->th_x2off = th_mkoff(static_cast<int>(sizeof(tcphdr)) + optlen);
        th->th_flags = static_cast<uint8_t>(flags);
        if (rwin < static_cast<long>(so->so_rcv.sb_hiwat / 4) && rwin < tp->t_maxseg) rwin = 0;
        if (rwin > long(TCP_MAXWIN) << tp->rcv_scale) rwin = long(TCP_MAXWIN) << tp->rcv_scale;
        if (rwin < static_cast<long>(tp->rcv_adv - tp->rcv_nxt)) rwin = static_cast<long>(tp->rcv_adv - tp->rcv_nxt);
        th->th_win = htons(static_cast<uint16_t>(rwin >> tp->rcv_scale));
        if (SEQ_GT(tp->snd_up, tp->snd_nxt)) {
            th->th_urp = htons(static_cast<uint16_t>(tp->snd_up - tp->snd_nxt));
            th->th_flags |= TH_URG;
        } else {
            tp->snd_up = tp->snd_una;
        }
        int tlen = hdrlen - iphlen + static_cast<int>(len);
        m->m_pkthdr.len = hdrlen + static_cast<int>(len);
        iph->ip_vhl = ip_mkvhl(iphlen);
        iph->ip_len = htons(static_cast<uint16_t>(m->m_pkthdr.len));
        if (sigoff >= 0)
            tcp_sign(m, iph, th, reinterpret_cast<uint8_t*>(th + 1) + sigoff, tlen, iphlen, tp->t_key);
        tcp_checksum(m, iph, th, iphlen, tlen);

        if (!tp->t_force || !persisting) {
            tcp_seq startseq = tp->snd_nxt;
            if (flags & TH_SYN) tp->snd_nxt++;
            if (flags & TH_FIN) {
                tp->snd_nxt++;
                tp->t_flags |= TF_SENTFIN;
            }
            tp->snd_nxt += static_cast<tcp_seq>(len);
            if (SEQ_GT(tp->snd_nxt, tp->snd_max)) {
                tp->snd_max = tp->snd_nxt;
                if (tp->t_rtttime == 0) {
                    tp->t_rtttime = ticks;
                    tp->t_rtseq = startseq;
                    tcpstat.tcps_segstimed++;
                }
            }
            if (!tcp_timer_running(tp, TCPT_REXMT) && tp->snd_nxt != tp->snd_una) {
                if (tcp_timer_running(tp, TCPT_PERSIST)) {
                    tcp_timer_stop(tp, TCPT_PERSIST);
                    tp->t_rxtshift = 0;
                }
                tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
            }
        } else if (SEQ_GT(tp->snd_nxt + static_cast<tcp_seq>(len), tp->snd_max)) {
            tp->snd_max = tp->snd_nxt + static_cast<tcp_seq>(len);
        }

        iph->ip_ttl = inp->inp_ip.ip_ttl;
        iph->ip_tos = inp->inp_ip.ip_tos;
        in_rmx* rmx = tcp_rmx_of(inp);
        iph->ip_off = (tp->t_flags & TF_PMTUD) && ipoptlen == 0 && rmx != nullptr && !(rmx->rmx_locks & RTV_MTU)
                          ? htons(IP_DF) : 0;
        m->m_pkthdr.rcv_ifl = 0;
        m->m_pkthdr.nh_index = static_cast<uint16_t>(tp->t_bindrcvif && tp->t_rcvif ? tp->t_rcvif : tcp_pcb_unit(inp));
        if (ss_bump_retrans && tcp_timer_running(tp, TCPT_REXMT) && iph->ip_tos >= 192) m->m_flags |= M_PRIO;
        rt* route = inp->inp_route;
        if (firsthop != 0) {
            tcp_swap_firsthop(iph, firsthop);
            route = nullptr;
        }
        int error = ip_output(m, nullptr, route, (so->so_options & SO_DONTROUTE) ? IP_OUT_DONTROUTE : 0, inp);
        if (error != 0) {
            if (!(tp->t_force && persisting) && !(flags & TH_SYN)) tp->snd_nxt -= static_cast<tcp_seq>(len);
            if (error == ENOBUFS) {
                if (!tcp_timer_running(tp, TCPT_REXMT) && !tcp_timer_running(tp, TCPT_PERSIST))
                    tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
                tcp_quench(inp, 0);
                return 0;
            }
            if (error == EMSGSIZE) {
                tcp_mtudisc(inp, 0);
                return 0;
            }
            if ((error == EHOSTUNREACH || error == ENETDOWN) && TCPS_HAVERCVDSYN(tp->t_state)) {
                tp->t_softerror = error;
                return 0;
            }
            return error;
        }
        tcpstat.tcps_sndtotal++;
        tp->last_ack_sent = tp->rcv_nxt;
        if (rwin > 0 && SEQ_GT(tp->rcv_nxt + static_cast<tcp_seq>(rwin), tp->rcv_adv))
            tp->rcv_adv = tp->rcv_nxt + static_cast<tcp_seq>(rwin);
        tp->t_flags &= ~(TF_ACKNOW | TF_DELACK);
        tcp_timer_stop(tp, TCPT_DELACK);
    } while (sendalot);
    return 0;
}

}  // namespace rk
