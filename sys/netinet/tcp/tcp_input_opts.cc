// Pieces of segment input: option parsing, the RTT estimator and the urgent byte. At splnet.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "netinet/tcp/tcp_subr_impl.h"
#include "netinet/tcp/tcp_var.h"

namespace rk {

namespace {
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }
constexpr int TCPTV_REXMTMAX_S = 64;
}  // namespace

void tcp_dooptions(tcpcb* tp, const uint8_t* cp, int cnt, const tcphdr* th, tcpopt* to) {
    bool syn = th->th_flags & TH_SYN;
    bool early = tp->t_state <= TCPS_SYN_RECEIVED;
    int mss = 0;
    for (int optlen; cnt > 0; cnt -= optlen, cp += optlen) {
        int opt = cp[0];
        if (opt == TCPOPT_EOL) break;
        if (opt == TCPOPT_NOP) {
            optlen = 1;
            continue;
        }
        if (cnt < 2) break;
        optlen = cp[1];
        if (optlen <= 0 || optlen > cnt) break;
        switch (opt) {
        case TCPOPT_MAXSEG:
            if (optlen == TCPOLEN_MAXSEG && syn) {
                mss = get16(cp + 2);
                to->to_flags |= TOF_MSS;
                to->to_mss = static_cast<uint16_t>(mss);
            }
            break;
        case TCPOPT_WINDOW:
            if (optlen == TCPOLEN_WINDOW && syn && early) {
                tp->t_flags |= TF_RCVD_SCALE;
                int s = cp[2] > TCP_MAXWINSHIFT ? TCP_MAXWINSHIFT : cp[2];
                tp->requested_s_scale = static_cast<uint8_t>(s);
                to->to_flags |= TOF_SCALE;
                to->to_requested_s_scale = static_cast<uint8_t>(s);
            }
            break;
        case TCPOPT_TIMESTAMP:
            if (optlen == TCPOLEN_TIMESTAMP) {
                to->to_flags |= TOF_TS;
                to->to_tsval = get32(cp + 2);
                to->to_tsecr = get32(cp + 6);
                if (syn) {
                    tp->t_flags |= TF_RCVD_TSTMP;
                    tp->ts_recent = to->to_tsval;
                    tp->ts_recent_age = static_cast<uint32_t>(ticks);
                }
            }
            break;
        case TCPOPT_CC:
            if (optlen == TCPOLEN_CC) {
                to->to_flags |= TOF_CC;
                to->to_cc = get32(cp + 2);
                if (syn) tp->t_flags |= TF_RCVD_CC;
            }
            break;
        case TCPOPT_CCNEW:
            if (optlen == TCPOLEN_CC && syn) {
                to->to_flags |= TOF_CCNEW;
                to->to_cc = get32(cp + 2);
                tp->t_flags |= TF_RCVD_CC;
            }
            break;
        case TCPOPT_CCECHO:
            if (optlen == TCPOLEN_CC && syn) {
                to->to_flags |= TOF_CCECHO;
                to->to_ccecho = get32(cp + 2);
            }
            break;
        case TCPOPT_SIGNATURE:
            if (optlen == TCPOLEN_SIGNATURE) {
                to->to_flags |= TOF_SIGNATURE;
                memcpy(to->to_digest, cp + 2, TCP_SIGLEN);
            }
            break;
        default:
            break;
        }
    }
    if (syn && early) tcp_mss(tp, mss);
}

void tcp_xmit_timer(tcpcb* tp, int rtt) {
    tcpstat.tcps_rttupdated++;
    tp->t_rttupdated++;
    if (tp->t_srtt != 0) {
        int delta = ((rtt - 1) << 2) - (tp->t_srtt >> 3);
        if ((tp->t_srtt += delta) <= 0) tp->t_srtt = 1;
        if (delta < 0) delta = -delta;
        delta -= tp->t_rttvar >> 2;
        if ((tp->t_rttvar += delta) <= 0) tp->t_rttvar = 1;
    } else {
        tp->t_srtt = rtt << 5;
        tp->t_rttvar = rtt << 3;
    }
    tp->t_rtttime = 0;
    tp->t_rxtshift = 0;
    int rxt = tcp_rexmtval(tp);
    if (rxt < rtt + 2) rxt = rtt + 2;
    tp->t_rxtcur = rxt > TCPTV_REXMTMAX_S * hz ? TCPTV_REXMTMAX_S * hz : rxt;
    tp->t_softerror = 0;
}

void tcp_pulloutofband(socket* so, const tcphdr* th, mbuf* m, int off) {
    int cnt = off + th->th_urp - 1;
    for (; m != nullptr; m = m->m_next) {
        if (m->m_len > cnt) {
            char* cp = mtod<char*>(m) + cnt;
            tcpcb* tp = sototcpcb(so);
            tp->t_iobc = *cp;
            tp->t_oobflags |= TCPOOB_HAVEDATA;
            memmove(cp, cp + 1, static_cast<size_t>(m->m_len - cnt - 1));
            m->m_len--;
            if (m->m_flags & M_PKTHDR) m->m_pkthdr.len--;
            return;
        }
        cnt -= m->m_len;
    }
    panic("tcp_pulloutofband");
}

}  // namespace rk
