// The five timers of a connection (retransmit, persist, keepalive, 2MSL/FIN-WAIT-2, delayed
// ACK), the persist interval and the protocol's slow timer. Handlers run from the callout
// interrupt and raise to splnet.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/tcp/tcp_subr_impl.h"
#include "netinet/tcp/tcp_var.h"

namespace rk {

const int tcp_backoff[TCP_MAXRXTSHIFT + 1] = {1, 2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64, 64};

namespace {
constexpr int TCPTV_PERSMIN_S = 5, TCPTV_PERSMAX_S = 60, TCPTV_REXMTMAX_S = 64;
const timeout_t handlers[TCPT_NTIMERS] = {tcp_timer_rexmt, tcp_timer_persist, tcp_timer_keep,
                                          tcp_timer_2msl, tcp_timer_delack};

// A handler acts only for a callout that fired and was neither stopped nor re-armed since.
bool fired(tcpcb* tp, int which) {
    callout* c = &tp->t_timer[which];
    if (callout_pending(c) || !callout_active(c)) return false;
    c->c_flags &= ~CALLOUT_ACTIVE;
    return true;
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

uint32_t idle(const tcpcb* tp) { return static_cast<uint32_t>(ticks) - tp->t_rcvtime; }
}  // namespace

void tcp_timer_arm(tcpcb* tp, int which, int t) { callout_reset(&tp->t_timer[which], t, handlers[which], tp); }
void tcp_timer_stop(tcpcb* tp, int which) { callout_stop(&tp->t_timer[which]); }
bool tcp_timer_running(const tcpcb* tp, int which) { return callout_active(&tp->t_timer[which]); }

void tcp_canceltimers(tcpcb* tp) {
    static const int which[] = {TCPT_2MSL, TCPT_PERSIST, TCPT_KEEP, TCPT_REXMT};
    for (int w : which) tcp_timer_stop(tp, w);
}

void tcp_setpersist(tcpcb* tp) {
    if (tcp_timer_running(tp, TCPT_REXMT)) panic("tcp_setpersist: retransmit pending");
    int t = ((tp->t_srtt >> 2) + tp->t_rttvar) >> 1;
    t = clamp(t * tcp_backoff[tp->t_rxtshift], TCPTV_PERSMIN_S * hz, TCPTV_PERSMAX_S * hz);
    tcp_timer_arm(tp, TCPT_PERSIST, t);
    if (tp->t_rxtshift < TCP_MAXRXTSHIFT) tp->t_rxtshift++;
}

void tcp_slowtimo() {
    SplGuard g(splnet);
    tcp_maxidle = TCP_KEEPCNT * tcp_keepintvl;
    if (tcp_drain_wanted) tcp_drain_run();
}

void tcp_timer_delack(void* arg) {
    SplGuard g(splnet);
    auto* tp = static_cast<tcpcb*>(arg);
    if (!fired(tp, TCPT_DELACK)) return;
    tp->t_flags |= TF_ACKNOW;
    tcpstat.tcps_delack++;
    (void)tcp_output(tp);
}

void tcp_timer_2msl(void* arg) {
    SplGuard g(splnet);
    auto* tp = static_cast<tcpcb*>(arg);
    if (!fired(tp, TCPT_2MSL)) return;
    if (tp->t_state != TCPS_TIME_WAIT && idle(tp) <= static_cast<uint32_t>(tcp_maxidle))
        tcp_timer_arm(tp, TCPT_2MSL, tcp_keepintvl);
    else
        (void)tcp_close(tp);
}

void tcp_timer_keep(void* arg) {
    SplGuard g(splnet);
    auto* tp = static_cast<tcpcb*>(arg);
    if (!fired(tp, TCPT_KEEP)) return;
    tcpstat.tcps_keeptimeo++;
    if (tp->t_state < TCPS_ESTABLISHED) {
        tcpstat.tcps_keepdrops++;
        (void)tcp_drop(tp, ETIMEDOUT);
        return;
    }
    socket* so = tcp_socket(tp);
    if ((always_keepalive || (so->so_options & SO_KEEPALIVE)) && tp->t_state <= TCPS_CLOSING) {
        if (idle(tp) >= static_cast<uint32_t>(tcp_keepidle + tcp_maxidle)) {
            tcpstat.tcps_keepdrops++;
            (void)tcp_drop(tp, ETIMEDOUT);
            return;
        }
        tcpstat.tcps_keepprobe++;
        if (mbuf* t = tcp_template(tp)) {
            auto* tt = mtod<tcptemp*>(t);
            (void)tcp_respond(tp, tt->tt_ipgen, &tt->tt_t, nullptr, tp->rcv_nxt, tp->snd_una - 1, 0);
        }
        tcp_timer_arm(tp, TCPT_KEEP, tcp_keepintvl);
    } else {
        tcp_timer_arm(tp, TCPT_KEEP, tcp_keepidle);
    }
}

void tcp_timer_persist(void* arg) {
    SplGuard g(splnet);
    auto* tp = static_cast<tcpcb*>(arg);
    if (!fired(tp, TCPT_PERSIST)) return;
    tcpstat.tcps_persisttimeo++;
    if (tp->t_rxtshift == TCP_MAXRXTSHIFT &&
        (idle(tp) >= static_cast<uint32_t>(tcp_maxpersistidle) ||
         idle(tp) >= static_cast<uint32_t>(tcp_rexmtval(tp) * TCP_TOTBACKOFF))) {
        tcpstat.tcps_persistdrop++;
        (void)tcp_drop(tp, ETIMEDOUT);
        return;
    }
    // No process will ever read or close an orphan: one the peer keeps behind a shut window goes.
    if (tcp_orphan_persist_over(tp)) {
        tcpstat.tcps_persistdrop++;
        (void)tcp_drop(tp, ETIMEDOUT);
        return;
    }
    tcp_setpersist(tp);
    tp->t_force = 1;
    (void)tcp_output(tp);
    tp->t_force = 0;
}

void tcp_timer_rexmt(void* arg) {
    SplGuard g(splnet);
    auto* tp = static_cast<tcpcb*>(arg);
    if (!fired(tp, TCPT_REXMT)) return;
    if (++tp->t_rxtshift > TCP_MAXRXTSHIFT) {
        tp->t_rxtshift = TCP_MAXRXTSHIFT;
        tcpstat.tcps_timeoutdrop++;
        (void)tcp_drop(tp, tp->t_softerror ? tp->t_softerror : ETIMEDOUT);
        return;
    }
    if (tp->t_rxtshift == 1) {
        // Kept so that an ACK arriving soon after shows the retransmission was needless.
        tp->snd_cwnd_prev = tp->snd_cwnd;
        tp->snd_ssthresh_prev = tp->snd_ssthresh;
        tp->t_badrxtwin = static_cast<uint32_t>(ticks) + static_cast<uint32_t>(tp->t_srtt >> 6);
    }
    tcpstat.tcps_rexmttimeo++;
    int rxt = tcp_rexmtval(tp) * tcp_backoff[tp->t_rxtshift];
    tp->t_rxtcur = rxt > TCPTV_REXMTMAX_S * hz ? TCPTV_REXMTMAX_S * hz : rxt;
    if (tp->t_rxtshift > TCP_MAXRXTSHIFT / 4) {
        in_losing(tp->t_inpcb);
        tp->t_rttvar += tp->t_srtt >> 5;
        tp->t_srtt = 0;
    }
    tp->snd_nxt = tp->snd_una;
    tp->snd_recover = tp->snd_max;
    tp->t_flags |= TF_ACKNOW;
    tp->t_rtttime = 0;
    uint32_t win = tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd;
    win = win / 2 / static_cast<uint32_t>(tp->t_maxseg);
    if (win < 2) win = 2;
    tp->snd_cwnd = static_cast<uint32_t>(tp->t_maxseg);
    tp->snd_ssthresh = win * static_cast<uint32_t>(tp->t_maxseg);
    tp->t_dupacks = 0;
    (void)tcp_output(tp);
}

}  // namespace rk
