// ICMP notifications for TCP (errors, quench, path MTU) and initial sequence numbers.
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/support/md5.h"
#include "kern/support/random.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/ip/ip.h"
#include "netinet/ip/ip_ctl.h"
#include "netinet/icmp/ip_icmp.h"
#include "netinet/tcp/tcp_rmx.h"
#include "netinet/tcp/tcp_subr_impl.h"
#include "netinet/tcp/tcp_var.h"

namespace rk {

namespace {
constexpr int TCP_MTU_LOCKED_BELOW = 296;  // announced MTUs this small lock the MTU instead
}  // namespace

void tcp_notify(inpcb* inp, int error) {
    auto* tp = static_cast<tcpcb*>(inp->inp_ppcb);
    socket* so = inp->inp_socket;
    if (tp == nullptr) return;
    if (tp->t_state == TCPS_ESTABLISHED &&
        (error == EHOSTDOWN || error == EHOSTUNREACH || error == ENETDOWN || error == ENETUNREACH))
        return;
    if (tp->t_state < TCPS_ESTABLISHED && tp->t_rxtshift > 3 && tp->t_softerror)
        so->so_error = static_cast<uint16_t>(error);
    else
        tp->t_softerror = error;
    wakeup(&so->so_timeo);
    sorwakeup(so);
    sowwakeup(so);
}

void tcp_quench(inpcb* inp, int) {
    if (auto* tp = static_cast<tcpcb*>(inp->inp_ppcb)) tp->snd_cwnd = static_cast<uint32_t>(tp->t_maxseg);
}

void tcp_mtudisc(inpcb* inp, int) {
    auto* tp = static_cast<tcpcb*>(inp->inp_ppcb);
    if (tp == nullptr) return;
    int old = tp->t_maxseg;
    tcp_set_maxseg(tp, 0);
    socket* so = inp->inp_socket;
    if (static_cast<uint32_t>(tp->t_maxseg) > so->so_snd.sb_hiwat) tp->t_maxseg = static_cast<int>(so->so_snd.sb_hiwat);
    if (tp->t_maxseg == old) return;
    tcpstat.tcps_mturesent++;
    tp->t_rtttime = 0;
    tp->snd_nxt = tp->snd_una;
    (void)tcp_output(tp);
}

// The connection a quoted segment (IP header, then at least 8 bytes of TCP) came from, when
// its sequence number lies in what that connection has sent and not seen acknowledged: an
// error that quotes anything else was not caused by us, or is forged.
static tcpcb* quoted_connection(const ip* q, rtb* table) {
    const auto* th = reinterpret_cast<const tcphdr*>(reinterpret_cast<const uint8_t*>(q) + ip_hlen(q));
    inpcb* inp = in_pcblookup_hash(&tcbinfo, q->ip_dst, th->th_dport, q->ip_src, th->th_sport, 0,
                                   tcp_table_index(table));
    if (inp == nullptr || inp->inp_ppcb == nullptr) return nullptr;
    auto* tp = static_cast<tcpcb*>(inp->inp_ppcb);
    tcp_seq seq = ntohl(th->th_seq);
    if (SEQ_LT(seq, tp->snd_una) || SEQ_GEQ(seq, tp->snd_max)) return nullptr;
    return tp;
}

void tcp_ctlinput(int cmd, sockaddr* sa, void* extra) {
    auto* param = static_cast<ip_ctlparam*>(extra);
    const ip* q = param != nullptr ? param->icp_ip : nullptr;
    void (*notify)(inpcb*, int) = tcp_notify;
    if (cmd == PRC_QUENCH) {
        notify = tcp_quench;
    } else if (cmd == PRC_MSGSIZE) {
        tcpcb* tp = q != nullptr ? quoted_connection(q, param->icp_table) : nullptr;
        if (tp == nullptr) return;
        in_rmx* rmx = tcp_rmx_of(tp->t_inpcb);
        if (rmx != nullptr && !(rmx->rmx_locks & RTV_MTU)) {
            int mtu = param->icp_mtu != 0 ? param->icp_mtu : ip_next_mtu(static_cast<int>(rmx->rmx_mtu), 1);
            if (mtu < TCP_MTU_LOCKED_BELOW) {
                rmx->rmx_locks |= RTV_MTU;
            } else if (static_cast<uint32_t>(mtu) < rmx->rmx_mtu || rmx->rmx_mtu == 0) {
                uint32_t d = ntohl(q->ip_dst.s_addr);
                log(LOG_NOTICE, "MTU for %u.%u.%u.%u reduced to %d\n", d >> 24, (d >> 16) & 0xff,
                    (d >> 8) & 0xff, d & 0xff, mtu);
                rmx->rmx_mtu = static_cast<uint32_t>(mtu);
            }
        }
        notify = tcp_mtudisc;
    } else if (prc_is_redirect(cmd)) {
        // Redirects are the route layer's.
    } else if (cmd >= PRC_NCMDS || inetctlerrmap[cmd] == 0) {
        return;
    }
    if (q != nullptr) {
        const auto* th = reinterpret_cast<const tcphdr*>(reinterpret_cast<const uint8_t*>(q) + ip_hlen(q));
        in_pcbnotify(&tcb, sa, th->th_dport, q->ip_src, th->th_sport, cmd, notify);
    } else {
        in_pcbnotify(&tcb, sa, 0, in_addr{0}, 0, cmd, notify);
    }
}

int tcp_strict_rfc1948 = 0;
int tcp_isn_reseed_interval = 0;

tcp_seq tcp_new_isn(tcpcb* tp) {
    static uint8_t secret[32];
    static bool drawn;
    static time_t drawn_at;
    if ((tp->t_state == TCPS_LISTEN || tp->t_state == TCPS_TIME_WAIT) && tcp_strict_rfc1948 == 0)
        return arc4random();
    if (!drawn || (!tcp_strict_rfc1948 && tcp_isn_reseed_interval > 0 &&
                   time_second - drawn_at > tcp_isn_reseed_interval)) {
        (void)read_random_unlimited(secret, sizeof secret);
        drawn = true;
        drawn_at = time_second;
    }
    inpcb* inp = tp->t_inpcb;
    MD5_CTX ctx;
    md5_init(&ctx);
    md5_update(&ctx, &inp->inp_fport, sizeof inp->inp_fport);
    md5_update(&ctx, &inp->inp_lport, sizeof inp->inp_lport);
    md5_update(&ctx, &inp->inp_faddr, sizeof inp->inp_faddr);
    md5_update(&ctx, &inp->inp_laddr, sizeof inp->inp_laddr);
    md5_update(&ctx, secret, sizeof secret);
    uint32_t digest[4];
    md5_final(reinterpret_cast<uint8_t*>(digest), &ctx);
    return digest[0] + static_cast<uint32_t>((1048576 / hz) * ticks);
}

}  // namespace rk
