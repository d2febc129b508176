// The TCP state machine of RFC 793 with the refinements of RFC 1122, 1323 (window scale,
// timestamps, PAWS) and 2001 (slow start, fast retransmit and recovery), for a segment that
// found its connection. At splnet.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/af.h"
#include "kern/kernel.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/tcp/tcp_input_impl.h"
#include "netinet/tcp/tcp_md5.h"
#include "netinet/tcp/tcp_subr_impl.h"

namespace rk {

namespace {

constexpr uint32_t TCP_PAWS_IDLE_DAYS = 24;
constexpr tcp_seq TCP_ISSINCR = 125 * 1024;

bool tstmp_lt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

void seqinit(tcpcb* tp, const tcphdr* th) {
    tp->irs = th->th_seq;
    tp->rcv_adv = tp->rcv_nxt = tp->irs + 1;
}

void sendseqinit(tcpcb* tp) { tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->iss; }

void enter_established(tcpcb* tp) {
    socket* so = tcp_socket(tp);
    tcpstat.tcps_connects++;
    soisconnected(so);
    if ((tp->t_flags & (TF_RCVD_SCALE | TF_REQ_SCALE)) == (TF_RCVD_SCALE | TF_REQ_SCALE)) {
        tp->snd_scale = tp->requested_s_scale;
        tp->rcv_scale = tp->request_r_scale;
    }
    if (tp->t_flags & TF_NEEDFIN) {
        tp->t_state = TCPS_FIN_WAIT_1;
        tp->t_flags &= ~TF_NEEDFIN;
    } else {
        tp->t_state = TCPS_ESTABLISHED;
        tcp_timer_arm(tp, TCPT_KEEP, tcp_keepidle);
    }
}

void enter_time_wait(tcpcb* tp) {
    tp->t_state = TCPS_TIME_WAIT;
    tcp_canceltimers(tp);
    tcp_timer_arm(tp, TCPT_2MSL, 2 * tcp_msl);
    soisdisconnected(tcp_socket(tp));
}

tcp_fate do_listen(tcpcb*& tp, tcp_seg& s) {
    if (s.m->m_flags & M_BMCAST) return tcp_fate::Drop;
    uint32_t d = ntohl(s.iph->ip_dst.s_addr);
    if (IN_MULTICAST(d) || d == INADDR_BROADCAST) return tcp_fate::Drop;
    inpcb* inp = tp->t_inpcb;
    sockaddr_in sin = {sizeof sin, AF_INET, s.th->th_sport, s.iph->ip_src, {}};
    in_addr laddr = inp->inp_laddr;
    if (laddr.s_addr == 0) inp->inp_laddr = s.iph->ip_dst;
    if (in_pcbconnect(inp, reinterpret_cast<sockaddr*>(&sin), nullptr) != 0) {
        inp->inp_laddr = laddr;
        return tcp_fate::Drop;
    }
    if (tcp_template(tp) == nullptr) {
        tp = tcp_drop(tp, ENOBUFS);
        s.dropsocket = nullptr;
        return tcp_fate::Drop;
    }
    tcp_getkey(tp);
    tcp_dooptions(tp, s.optp, s.optlen, s.th, &s.to);
    if (!tcp_auth_ok(s.m, tp, s.iph, s.th, &s.to, s.tlen + s.drop_hdrlen - IP_HDRMIN, s.drop_hdrlen))
        return tcp_fate::Drop;
    tp->iss = tp->iss != 0 ? tp->iss : tcp_new_isn(tp);
    seqinit(tp, s.th);
    sendseqinit(tp);
    if (s.to.to_flags & (TOF_CC | TOF_CCNEW)) tp->cc_recv = s.to.to_cc;
    tp->t_flags |= TF_ACKNOW;
    tp->t_state = TCPS_SYN_RECEIVED;
    tcp_timer_arm(tp, TCPT_KEEP, tcp_keepinit);
    tcpstat.tcps_accepts++;
    s.dropsocket = nullptr;
    return tcp_fate::Done;
}

// Cuts data beyond the receive window from a SYN's segment.
void trim_syn(tcpcb* tp, tcp_seg& s) {
    s.th->th_seq++;
    if (s.tlen > static_cast<int>(tp->rcv_wnd)) {
        int todrop = s.tlen - static_cast<int>(tp->rcv_wnd);
        m_adj(s.m, -todrop);
        s.tlen = static_cast<int>(tp->rcv_wnd);
        s.thflags &= ~TH_FIN;
        tcpstat.tcps_rcvpackafterwin++;
        tcpstat.tcps_rcvbyteafterwin += static_cast<uint32_t>(todrop);
    }
    tp->snd_wl1 = s.th->th_seq - 1;
    tp->rcv_up = s.th->th_seq;
}

tcp_fate do_syn_sent(tcpcb*& tp, tcp_seg& s) {
    tcphdr* th = s.th;
    if ((s.thflags & TH_ACK) && (SEQ_LEQ(th->th_ack, tp->iss) || SEQ_GT(th->th_ack, tp->snd_max)))
        return tcp_fate::DropWithReset;
    if (s.thflags & TH_RST) {
        if (s.thflags & TH_ACK) tp = tcp_drop(tp, ECONNREFUSED);
        return tcp_fate::Drop;
    }
    if (!(s.thflags & TH_SYN)) return tcp_fate::Drop;
    tp->snd_wnd = th->th_win;
    seqinit(tp, th);
    tp->t_flags |= TF_ACKNOW;
    if (s.thflags & TH_ACK) {
        enter_established(tp);
        tp->rcv_adv += tp->rcv_wnd;
        tp->snd_una++;
        if (tp->t_rtttime != 0) tcp_xmit_timer(tp, ticks - tp->t_rtttime);
        if (tp->snd_una == tp->snd_max) tcp_timer_stop(tp, TCPT_REXMT);
    } else {
        tp->t_state = TCPS_SYN_RECEIVED;
        tcp_timer_stop(tp, TCPT_REXMT);
    }
    trim_syn(tp, s);
    return tcp_fate::Done;
}

// RST in window (RFC 793 with the last-ACK check against blind resets).
tcp_fate do_rst(tcpcb*& tp, tcp_seg& s) {
    tcp_seq seq = s.th->th_seq;
    bool inwin = (SEQ_GEQ(seq, tp->last_ack_sent) && SEQ_LT(seq, tp->last_ack_sent + tp->rcv_wnd)) ||
                 (tp->rcv_wnd == 0 && seq == tp->last_ack_sent);
    if (!inwin) return tcp_fate::Drop;
    socket* so = tcp_socket(tp);
    switch (tp->t_state) {
    case TCPS_SYN_RECEIVED:
        so->so_error = ECONNREFUSED;
        goto close;
    case TCPS_ESTABLISHED:
    case TCPS_FIN_WAIT_1:
    case TCPS_FIN_WAIT_2:
    case TCPS_CLOSE_WAIT:
        so->so_error = ECONNRESET;
    close:
        tp->t_state = TCPS_CLOSED;
        tcpstat.tcps_drops++;
        tp = tcp_close(tp);
        break;
    default:
        tp = tcp_close(tp);
        break;
    }
    return tcp_fate::Drop;
}

// PAWS and trimming to the window; Drop/DropAfterAck/... or Done to go on.
tcp_fate trim_to_window(tcpcb*& tp, tcp_seg& s) {
    tcphdr* th = s.th;
    if ((s.to.to_flags & TOF_TS) && tp->ts_recent != 0 && tstmp_lt(s.to.to_tsval, tp->ts_recent)) {
        if (static_cast<uint32_t>(ticks) - tp->ts_recent_age > TCP_PAWS_IDLE_DAYS * 24 * 3600 * static_cast<uint32_t>(hz)) {
            tp->ts_recent = 0;
        } else {
            tcpstat.tcps_rcvduppack++;
            tcpstat.tcps_rcvdupbyte += static_cast<uint32_t>(s.tlen);
            tcpstat.tcps_pawsdrop++;
            return tcp_fate::DropAfterAck;
        }
    }
    if (tp->t_state == TCPS_SYN_RECEIVED && SEQ_LT(th->th_seq, tp->irs)) return tcp_fate::DropWithReset;
    int todrop = static_cast<int>(tp->rcv_nxt - th->th_seq);
    if (todrop > 0) {
        if (s.thflags & TH_SYN) {
            s.thflags &= ~TH_SYN;
            th->th_seq++;
            if (th->th_urp > 1)
                th->th_urp--;
            else
                s.thflags &= ~TH_URG;
            todrop--;
        }
        if (todrop > s.tlen || (todrop == s.tlen && !(s.thflags & TH_FIN))) {
            s.thflags &= ~TH_FIN;
            tp->t_flags |= TF_ACKNOW;
            todrop = s.tlen;
            tcpstat.tcps_rcvduppack++;
            tcpstat.tcps_rcvdupbyte += static_cast<uint32_t>(todrop);
        } else {
            tcpstat.tcps_rcvpartduppack++;
            tcpstat.tcps_rcvpartdupbyte += static_cast<uint32_t>(todrop);
        }
        s.drop_hdrlen += todrop;
        th->th_seq += static_cast<tcp_seq>(todrop);
        s.tlen -= todrop;
        if (th->th_urp > todrop) {
            th->th_urp = static_cast<uint16_t>(th->th_urp - todrop);
        } else {
            s.thflags &= ~TH_URG;
            th->th_urp = 0;
        }
    }
    socket* so = tcp_socket(tp);
    if ((so->so_state & SS_NOFDREF) && tp->t_state > TCPS_CLOSE_WAIT && s.tlen != 0) {
        tp = tcp_close(tp);
        tcpstat.tcps_rcvafterclose++;
        return tcp_fate::DropWithReset;
    }
    todrop = static_cast<int>(th->th_seq + static_cast<tcp_seq>(s.tlen) - (tp->rcv_nxt + tp->rcv_wnd));
    if (todrop > 0) {
        tcpstat.tcps_rcvpackafterwin++;
        if (todrop >= s.tlen) {
            tcpstat.tcps_rcvbyteafterwin += static_cast<uint32_t>(s.tlen);
            // A new SYN for a connection in TIME-WAIT starts a new incarnation.
            if ((s.thflags & TH_SYN) && tp->t_state == TCPS_TIME_WAIT && SEQ_GT(th->th_seq, tp->rcv_nxt)) {
                tcp_seq iss = tp->rcv_nxt + TCP_ISSINCR;
                tp = tcp_close(tp);
                tcp_carry_iss = iss;
                return tcp_fate::Refind;
            }
            if (tp->rcv_wnd == 0 && th->th_seq == tp->rcv_nxt) {
                tp->t_flags |= TF_ACKNOW;
                tcpstat.tcps_rcvwinprobe++;
            } else {
                return tcp_fate::DropAfterAck;
            }
        } else {
            tcpstat.tcps_rcvbyteafterwin += static_cast<uint32_t>(todrop);
        }
        m_adj(s.m, -todrop);
        s.tlen -= todrop;
        s.thflags &= ~(TH_PUSH | TH_FIN);
    }
    if ((s.to.to_flags & TOF_TS) && SEQ_LEQ(th->th_seq, tp->last_ack_sent)) {
        tp->ts_recent_age = static_cast<uint32_t>(ticks);
        tp->ts_recent = s.to.to_tsval;
    }
    return tcp_fate::Done;
}

// Duplicate ACKs: fast retransmit after the third, window inflation during recovery.
// True when the segment was consumed.
bool dupack(tcpcb* tp, tcp_seg& s) {
    if (s.tlen != 0 || s.tiwin != tp->snd_wnd) {
        tp->t_dupacks = 0;
        return false;
    }
    tcpstat.tcps_rcvdupack++;
    if (!tcp_timer_running(tp, TCPT_REXMT) || s.th->th_ack != tp->snd_una) {
        tp->t_dupacks = 0;
        return false;
    }
    if (++tp->t_dupacks == TCPREXMTTHRESH) {
        tcp_seq onxt = tp->snd_nxt;
        uint32_t win = (tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd) / 2 /
                       static_cast<uint32_t>(tp->t_maxseg);
        if (win < 2) win = 2;
        tp->snd_ssthresh = win * static_cast<uint32_t>(tp->t_maxseg);
        tcp_timer_stop(tp, TCPT_REXMT);
        tp->t_rtttime = 0;
        tp->snd_nxt = s.th->th_ack;
        tp->snd_cwnd = static_cast<uint32_t>(tp->t_maxseg);
        (void)tcp_output(tp);
        tp->snd_cwnd = tp->snd_ssthresh + static_cast<uint32_t>(tp->t_maxseg * tp->t_dupacks);
        if (SEQ_GT(onxt, tp->snd_nxt)) tp->snd_nxt = onxt;
        return true;
    }
    if (tp->t_dupacks > TCPREXMTTHRESH) {
        tp->snd_cwnd += static_cast<uint32_t>(tp->t_maxseg);
        (void)tcp_output(tp);
        return true;
    }
    return false;
}

// A new acknowledgement: RTT, timers, congestion window, send buffer, closing states.
tcp_fate process_ack(tcpcb*& tp, tcp_seg& s) {
    tcphdr* th = s.th;
    socket* so = tcp_socket(tp);
    uint32_t acked = th->th_ack - tp->snd_una;
    tcpstat.tcps_rcvackpack++;
    tcpstat.tcps_rcvackbyte += acked;
    if (tp->t_rxtshift == 1 && int32_t(static_cast<uint32_t>(ticks) - tp->t_badrxtwin) < 0) {
        tp->snd_cwnd = tp->snd_cwnd_prev;
        tp->snd_ssthresh = tp->snd_ssthresh_prev;
        tp->snd_nxt = tp->snd_max;
        tp->t_badrxtwin = 0;
    }
    if ((s.to.to_flags & TOF_TS) && s.to.to_tsecr != 0)
        tcp_xmit_timer(tp, static_cast<int>(static_cast<uint32_t>(ticks) - s.to.to_tsecr) + 1);
    else if (tp->t_rtttime != 0 && SEQ_GT(th->th_ack, tp->t_rtseq))
        tcp_xmit_timer(tp, ticks - tp->t_rtttime);
    if (th->th_ack == tp->snd_max) {
        tcp_timer_stop(tp, TCPT_REXMT);
        s.needoutput = true;
    } else if (!tcp_timer_running(tp, TCPT_PERSIST)) {
        tcp_timer_arm(tp, TCPT_REXMT, tp->t_rxtcur);
    }
    if (acked == 0) return tcp_fate::Done;
    uint32_t cw = tp->snd_cwnd, incr = static_cast<uint32_t>(tp->t_maxseg);
    if (cw > tp->snd_ssthresh) incr = incr * incr / cw;
    uint32_t cap = uint32_t(TCP_MAXWIN) << tp->snd_scale;
    tp->snd_cwnd = cw + incr < cap ? cw + incr : cap;
    bool ourfinisacked;
    if (acked > so->so_snd.sb_cc) {
        tp->snd_wnd -= so->so_snd.sb_cc;
        sbdrop(&so->so_snd, static_cast<int>(so->so_snd.sb_cc));
        ourfinisacked = true;
    } else {
        sbdrop(&so->so_snd, static_cast<int>(acked));
        tp->snd_wnd -= acked;
        ourfinisacked = false;
    }
    sowwakeup(so);
    tp->snd_una = th->th_ack;
    tcp_orphan_acked(tp);
    if (SEQ_LT(tp->snd_nxt, tp->snd_una)) tp->snd_nxt = tp->snd_una;
    switch (tp->t_state) {
    case TCPS_FIN_WAIT_1:
        if (ourfinisacked) {
            if (so->so_state & SS_CANTRCVMORE) {
                soisdisconnected(so);
                tcp_timer_arm(tp, TCPT_2MSL, tcp_maxidle);
            }
            tp->t_state = TCPS_FIN_WAIT_2;
        }
        break;
    case TCPS_CLOSING:
        if (ourfinisacked) enter_time_wait(tp);
        break;
    case TCPS_LAST_ACK:
        if (ourfinisacked) {
            tp = tcp_close(tp);
            return tcp_fate::Drop;
        }
        break;
    case TCPS_TIME_WAIT:
        tcp_timer_arm(tp, TCPT_2MSL, 2 * tcp_msl);
        return tcp_fate::DropAfterAck;
    }
    return tcp_fate::Done;
}

tcp_fate do_ack(tcpcb*& tp, tcp_seg& s) {
    tcphdr* th = s.th;
    if (tp->t_state == TCPS_SYN_RECEIVED) {
        if (SEQ_GT(tp->snd_una, th->th_ack) || SEQ_GT(th->th_ack, tp->snd_max)) return tcp_fate::DropWithReset;
        enter_established(tp);
        int zero = 0;
        (void)tcp_reass(tp, nullptr, &zero, nullptr);
        tp->snd_wl1 = th->th_seq - 1;
    }
    if (SEQ_LEQ(th->th_ack, tp->snd_una)) {
        if (dupack(tp, s)) return tcp_fate::Drop;
        return tcp_fate::Done;
    }
    if (tp->t_dupacks >= TCPREXMTTHRESH && tp->snd_cwnd > tp->snd_ssthresh) tp->snd_cwnd = tp->snd_ssthresh;
    tp->t_dupacks = 0;
    if (SEQ_GT(th->th_ack, tp->snd_max)) {
        tcpstat.tcps_rcvacktoomuch++;
        return tcp_fate::DropAfterAck;
    }
    return process_ack(tp, s);
}

void do_window_and_urgent(tcpcb* tp, tcp_seg& s) {
    tcphdr* th = s.th;
    socket* so = tcp_socket(tp);
    if ((s.thflags & TH_ACK) &&
        (SEQ_LT(tp->snd_wl1, th->th_seq) ||
         (tp->snd_wl1 == th->th_seq &&
          (SEQ_LT(tp->snd_wl2, th->th_ack) || (tp->snd_wl2 == th->th_ack && s.tiwin > tp->snd_wnd))))) {
        if (s.tlen == 0 && tp->snd_wl2 == th->th_ack && s.tiwin > tp->snd_wnd) tcpstat.tcps_rcvwinupd++;
        tp->snd_wnd = s.tiwin;
        tp->snd_wl1 = th->th_seq;
        tp->snd_wl2 = th->th_ack;
        if (tp->snd_wnd > tp->max_sndwnd) tp->max_sndwnd = tp->snd_wnd;
        s.needoutput = true;
    }
    if ((s.thflags & TH_URG) && th->th_urp != 0 && !TCPS_HAVERCVDFIN(tp->t_state)) {
        if (th->th_urp + so->so_rcv.sb_cc > sb_max) {
            th->th_urp = 0;
            s.thflags &= ~TH_URG;
            return;
        }
        if (SEQ_GT(th->th_seq + th->th_urp, tp->rcv_up)) {
            tp->rcv_up = th->th_seq + th->th_urp;
            so->so_oobmark = so->so_rcv.sb_cc + (tp->rcv_up - tp->rcv_nxt) - 1;
            if (so->so_oobmark == 0) so->so_state |= SS_RCVATMARK;
            sohasoutofband(so);
            tp->t_oobflags &= ~(TCPOOB_HAVEDATA | TCPOOB_HADDATA);
        }
        if (th->th_urp <= static_cast<uint32_t>(s.tlen) && !(so->so_options & SO_OOBINLINE))
            tcp_pulloutofband(so, th, s.m, s.drop_hdrlen);
    } else if (SEQ_GT(tp->rcv_nxt, tp->rcv_up)) {
        tp->rcv_up = tp->rcv_nxt;
    }
}

void do_data_and_fin(tcpcb* tp, tcp_seg& s) {
    tcphdr* th = s.th;
    socket* so = tcp_socket(tp);
    if ((s.tlen != 0 || (s.thflags & TH_FIN)) && !TCPS_HAVERCVDFIN(tp->t_state)) {
        m_adj(s.m, s.drop_hdrlen);
        mbuf* m = s.m;
        s.m = nullptr;
        if (th->th_seq == tp->rcv_nxt && tp->t_segq == nullptr && TCPS_HAVEESTABLISHED(tp->t_state)) {
            if (!tcp_delay_ack(tp, s))
                tp->t_flags |= TF_ACKNOW;
            else if (!tcp_timer_running(tp, TCPT_DELACK))
                tcp_timer_arm(tp, TCPT_DELACK, tcp_delacktime);
            tp->rcv_nxt += static_cast<tcp_seq>(s.tlen);
            s.thflags &= TH_FIN;
            tcpstat.tcps_rcvpack++;
            tcpstat.tcps_rcvbyte += static_cast<uint32_t>(s.tlen);
            if (so->so_state & SS_CANTRCVMORE)
                m_freem(m);
            else
                sbappend(&so->so_rcv, m);
            sorwakeup(so);
        } else {
            // The queue reads the FIN from the header: one trimmed off with data beyond the
            // window must not come back when the gap fills.
            th->th_flags = static_cast<uint8_t>((th->th_flags & ~TH_FIN) | (s.thflags & TH_FIN));
            s.thflags = tcp_reass(tp, th, &s.tlen, m);
            tp->t_flags |= TF_ACKNOW;
        }
    } else {
        m_freem(s.m);
        s.m = nullptr;
        s.thflags &= ~TH_FIN;
    }
    if (!(s.thflags & TH_FIN)) return;
    if (!TCPS_HAVERCVDFIN(tp->t_state)) {
        socantrcvmore(so);
        tp->t_flags |= TF_ACKNOW;
        tp->rcv_nxt++;
    }
    switch (tp->t_state) {
    case TCPS_SYN_RECEIVED:
    case TCPS_ESTABLISHED:
        tp->t_state = TCPS_CLOSE_WAIT;
        break;
    case TCPS_FIN_WAIT_1:
        tp->t_state = TCPS_CLOSING;
        break;
    case TCPS_FIN_WAIT_2:
        enter_time_wait(tp);
        break;
    case TCPS_TIME_WAIT:
        tcp_timer_arm(tp, TCPT_2MSL, 2 * tcp_msl);
        break;
    }
}

// Step 6 on: window, urgent data, data, FIN.
tcp_fate step6(tcpcb* tp, tcp_seg& s) {
    do_window_and_urgent(tp, s);
    do_data_and_fin(tp, s);
    return tcp_fate::Done;
}

// Header prediction for the bulk receiver: the next in-order data of an established connection
// that acknowledges nothing new, moves no window and finds room in the buffer. It does what the
// full path would do with such a segment, less the output call its unchanged send window would
// have asked for: an ACK due goes out through ACK-now as there.
bool predicted_data(tcpcb* tp, tcp_seg& s, long space) {
    tcphdr* th = s.th;
    if (tp->t_state != TCPS_ESTABLISHED || (s.thflags & (TH_SYN | TH_FIN | TH_RST | TH_URG | TH_ACK)) != TH_ACK ||
        th->th_seq != tp->rcv_nxt || th->th_ack != tp->snd_una || s.tiwin == 0 || s.tiwin != tp->snd_wnd ||
        tp->snd_nxt != tp->snd_max || tp->t_segq != nullptr || s.tlen <= 0 || s.tlen > space)
        return false;
    if ((s.to.to_flags & TOF_TS) && tp->ts_recent != 0 && tstmp_lt(s.to.to_tsval, tp->ts_recent)) return false;
    socket* so = tcp_socket(tp);
    if (so->so_state & SS_CANTRCVMORE) return false;
    tcpstat.tcps_preddat++;
    if ((s.to.to_flags & TOF_TS) && SEQ_LEQ(th->th_seq, tp->last_ack_sent)) {
        tp->ts_recent_age = static_cast<uint32_t>(ticks);
        tp->ts_recent = s.to.to_tsval;
    }
    tp->t_dupacks = 0;
    if (SEQ_LT(tp->snd_wl1, th->th_seq) || (tp->snd_wl1 == th->th_seq && SEQ_LT(tp->snd_wl2, th->th_ack))) {
        tp->snd_wl1 = th->th_seq;
        tp->snd_wl2 = th->th_ack;
        if (tp->snd_wnd > tp->max_sndwnd) tp->max_sndwnd = tp->snd_wnd;
    }
    if (SEQ_GT(tp->rcv_nxt, tp->rcv_up)) tp->rcv_up = tp->rcv_nxt;
    do_data_and_fin(tp, s);
    return true;
}

}  // namespace

tcp_seq tcp_carry_iss;

// A segment that comes while an ACK is already held sends it (RFC 1122: every second segment)
// as long as the process keeps up with the data. While the buffer fills faster than it is read,
// that ACK would offer the sender no room past the edge it has already, and each one costs it
// a frame: the ACK is left for the read that opens the window (its window update carries it)
// or for the timer armed at the first held segment, whichever comes first. Never re-armed, the
// timer bounds the wait.
bool tcp_delay_ack(tcpcb* tp, const tcp_seg& s) {
    if (!tcp_delack_enabled) return false;
    bool held = tcp_timer_running(tp, TCPT_DELACK);
    if (s.thflags & TH_FIN) return !held;
    if (s.tlen <= 0 || !tcp_peer_local(tp)) return false;
    if (!held) return true;
    long offered = static_cast<long>(tp->rcv_adv - tp->last_ack_sent);
    long room = sbspace(&tcp_socket(tp)->so_rcv) - s.tlen;
    return room + tp->t_maxseg < offered;
}

tcp_fate tcp_do_segment(tcpcb*& tp, tcp_seg& s) {
    socket* so = tcp_socket(tp);
    long win = sbspace(&so->so_rcv);
    long adv = static_cast<long>(tp->rcv_adv - tp->rcv_nxt);
    tp->rcv_wnd = static_cast<uint32_t>(win > adv ? win : adv);
    if (predicted_data(tp, s, win)) return tcp_fate::Done;
    switch (tp->t_state) {
    case TCPS_LISTEN: {
        if (tcp_carry_iss != 0) {
            tp->iss = tcp_carry_iss;
            tcp_carry_iss = 0;
        }
        tcp_fate f = do_listen(tp, s);
        if (f != tcp_fate::Done) return f;
        tp->rcv_wnd = static_cast<uint32_t>(sbspace(&so->so_rcv));
        trim_syn(tp, s);
        return step6(tp, s);
    }
    case TCPS_SYN_SENT: {
        tcp_fate f = do_syn_sent(tp, s);
        if (f != tcp_fate::Done) return f;
        if (s.thflags & TH_ACK) {
            // Our SYN is acknowledged: the rest of the ACK processing applies.
            s.thflags &= ~TH_SYN;
        }
        return step6(tp, s);
    }
    default:
        break;
    }
    if (s.thflags & TH_RST) return do_rst(tp, s);
    tcp_fate f = trim_to_window(tp, s);
    if (f != tcp_fate::Done) return f;
    if (s.thflags & TH_SYN) {
        tp = tcp_drop(tp, ECONNRESET);
        return tcp_fate::DropWithReset;
    }
    if (!(s.thflags & TH_ACK)) return tp->t_state == TCPS_SYN_RECEIVED ? step6(tp, s) : tcp_fate::Drop;
    f = do_ack(tp, s);
    if (f != tcp_fate::Done) {
        if (f == tcp_fate::DropAfterAck && tp->t_state == TCPS_SYN_RECEIVED) return tcp_fate::DropWithReset;
        return f;
    }
    return step6(tp, s);
}

}  // namespace rk
