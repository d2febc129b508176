// Segment sizes and the per-destination metrics: the MSS rules, the RTT and window seeds a
// connection takes from its destination's metrics, and what it gives back at close.
#include "ipc/socket/socketvar.h"
#include "kern/af.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/ip/in_rtlookup.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip.h"
#include "netinet/tcp/tcp_rmx.h"
#include "netinet/tcp/tcp_subr_impl.h"
#include "netinet/tcp/tcp_var.h"

namespace rk {

rmx_taocache* tcp_gettaocache(const inpcb* inp) {
    in_rmx* r = tcp_rmx_of(inp);
    return r != nullptr ? &r->rmx_tao : nullptr;
}

bool tcp_peer_local(tcpcb* tp) {
    inpcb* inp = tp->t_inpcb;
    rtb* t = in_rtb_lookup(AF_INET, inp, 0, tp->t_bindrcvif ? tp->t_rcvif : 0);
    return t != nullptr && ip_rtmatch(IP_RTM_IF, inp->inp_faddr.s_addr, 0, t) != nullptr;
}

// An MTU as TCP may use it: no datagram is larger than IP's length field allows, whatever a
// family without a limit (the loopback's, IFF_MTU_UNLIMITED) or a stored metric says.
static int usable_mtu(uint32_t mtu) {
    return mtu > static_cast<uint32_t>(IP_MAXPACKET) ? IP_MAXPACKET : static_cast<int>(mtu);
}

// The MTU of the family of the route's smallest next hop, 0 when unknown.
static int route_family_mtu(const inpcb* inp) {
    const rt* r = inp->inp_route;
    if (r == nullptr) return 0;
    rnh* nh = rt_get_minmtu_nexthop(r, nullptr);
    if (nh == nullptr || nh->rnh_iff == nullptr) return 0;
    return usable_mtu(nh->rnh_iff->iff_mtu);
}

void tcp_set_maxseg(tcpcb* tp, int offer_default) {
    inpcb* inp = tp->t_inpcb;
    in_rmx* rmx = tcp_rmx_of(inp);
    int mtu = 0;
    if (rmx != nullptr) {
        int fmtu = route_family_mtu(inp);
        SplGuard g(splnet);
        if (rmx->rmx_mtu == 0)
            rmx->rmx_mtu = static_cast<uint32_t>(fmtu);
        else if (fmtu != 0 && static_cast<uint32_t>(fmtu) < rmx->rmx_mtu)
            rmx->rmx_mtu = static_cast<uint32_t>(fmtu);
        mtu = usable_mtu(rmx->rmx_mtu);
    } else {
        mtu = route_family_mtu(inp);
    }
    int mss;
    if (mtu != 0) {
        int optlen = 0;
        uint32_t fh;
        (void)tcp_pcb_options(inp, &optlen, &fh);
        if (optlen < mtu) mtu -= optlen;
        mss = mtu > TCP_TEMPLATE_HDR ? mtu - TCP_TEMPLATE_HDR : 0;
        if (tp->t_mss_cap != 0) {
            if (tp->t_mss_cap < mss) mss = tp->t_mss_cap;
        } else if (!(tp->t_flags & TF_PMTUD) && !tcp_peer_local(tp) && mss > tcp_mssdflt) {
            mss = tcp_mssdflt;
        }
    } else {
        mss = tp->t_mss_cap != 0 ? tp->t_mss_cap : tcp_mssdflt;
    }
    if (tp->t_peer_mss != 0 && tp->t_peer_mss < mss) mss = tp->t_peer_mss;
    if (mss < TCP_MINMSS) mss = TCP_MINMSS;
    tp->t_maxopd = mss;
    if ((tp->t_flags & (TF_REQ_TSTMP | TF_NOOPT)) == TF_REQ_TSTMP &&
        ((tp->t_flags & TF_RCVD_TSTMP) || offer_default))
        mss -= TCPOLEN_TSTAMP_APPA;
    if ((tp->t_flags & (TF_REQ_CC | TF_NOOPT)) == TF_REQ_CC && ((tp->t_flags & TF_RCVD_CC) || offer_default))
        mss -= TCPOLEN_CC_APPA;
    if (mss > 2048) mss &= ~2047;
    tp->t_maxseg = mss;
}

int tcp_rexmtval(const tcpcb* tp) {
    int v = ((tp->t_srtt >> 3) + tp->t_rttvar) >> 2;
    return v < tp->t_rttmin ? tp->t_rttmin : v;
}

// A buffer sized from a pipe metric: at most the pipe when it is below the MSS, else whole
// segments (at most sb_max).
static int size_buffer(sockbuf* sb, socket* so, uint32_t pipe, int mss) {
    u_long size = pipe != 0 ? pipe : sb->sb_hiwat;
    if (size < static_cast<u_long>(mss)) return static_cast<int>(size);
    size = (size + static_cast<u_long>(mss) - 1) / static_cast<u_long>(mss) * static_cast<u_long>(mss);
    if (size > sb_max) size = sb_max;
    if (size > sb->sb_hiwat) (void)sbreserve(sb, size, so, nullptr);
    return mss;
}

void tcp_mss(tcpcb* tp, int offer) {
    inpcb* inp = tp->t_inpcb;
    socket* so = inp->inp_socket;
    in_rmx* rmx = tcp_rmx_of(inp);
    if (rmx == nullptr) {
        tp->t_maxopd = tp->t_maxseg = tcp_mssdflt;
        return;
    }
    int orig = offer;
    if (offer == -1)
        offer = rmx->rmx_tao.tao_mssopt;
    if (offer == 0)
        offer = tcp_mssdflt;
    else if (offer < TCP_MINMSS)
        offer = TCP_MINMSS;
    rmx->rmx_tao.tao_mssopt = static_cast<uint16_t>(offer);
    tp->t_peer_mss = offer;
    tcp_set_maxseg(tp, orig == -1);
    if (tp->t_srtt == 0 && rmx->rmx_rtt != 0) {
        tp->t_srtt = static_cast<int>(rmx->rmx_rtt / (RTM_RTTUNIT / (hz * 32)));
        tcpstat.tcps_usedrtt++;
        if (rmx->rmx_rttvar != 0) {
            tp->t_rttvar = static_cast<int>(rmx->rmx_rttvar / (RTM_RTTUNIT / (hz * 16)));
            tcpstat.tcps_usedrttvar++;
        } else {
            tp->t_rttvar = tp->t_srtt / 2;  // half the RTT, in the variance's scale
        }
        if (rmx->rmx_locks & RTV_RTT) tp->t_rttmin = static_cast<int>(rmx->rmx_rtt / (RTM_RTTUNIT / hz));
        int rxt = tcp_rexmtval(tp);
        tp->t_rxtcur = rxt > 64 * hz ? 64 * hz : rxt;
    }
    int mss = tp->t_maxseg;
    mss = size_buffer(&so->so_snd, so, rmx->rmx_sendpipe, mss);
    mss = size_buffer(&so->so_rcv, so, rmx->rmx_recvpipe, mss);
    tp->t_maxseg = mss;
    tp->snd_cwnd = static_cast<uint32_t>(mss) *
                   static_cast<uint32_t>(tcp_peer_local(tp) ? ss_fltsz_local : ss_fltsz);
    if (rmx->rmx_ssthresh != 0) {
        uint32_t floor = 2 * static_cast<uint32_t>(mss);
        tp->snd_ssthresh = rmx->rmx_ssthresh > floor ? rmx->rmx_ssthresh : floor;
        tcpstat.tcps_usedssthresh++;
    }
}

int tcp_mssopt(tcpcb* tp) {
    int mtu = route_family_mtu(tp->t_inpcb);
    if (mtu == 0) return tcp_mssdflt;
    int optlen = 0;
    uint32_t fh;
    (void)tcp_pcb_options(tp->t_inpcb, &optlen, &fh);
    return mtu - optlen - TCP_TEMPLATE_HDR;
}

void tcp_msseval(tcpcb* tp) {
    socket* so = tcp_socket(tp);
    if (!(so->so_state & SS_ISCONNECTED)) return;
    tcp_set_maxseg(tp, 0);
    if (static_cast<uint32_t>(tp->t_maxseg) > so->so_snd.sb_hiwat) tp->t_maxseg = static_cast<int>(so->so_snd.sb_hiwat);
}

void tcp_rmx_save(tcpcb* tp) {
    in_rmx* rmx = tcp_rmx_of(tp->t_inpcb);
    if (rmx == nullptr || tp->t_rttupdated < 16) return;
    if (!(rmx->rmx_locks & RTV_RTT)) {
        uint32_t i = static_cast<uint32_t>(tp->t_srtt) * (RTM_RTTUNIT / (hz * 32));
        rmx->rmx_rtt = rmx->rmx_rtt != 0 && i != 0 ? (rmx->rmx_rtt + i) / 2 : i;
        tcpstat.tcps_cachedrtt++;
    }
    if (!(rmx->rmx_locks & RTV_RTTVAR)) {
        uint32_t i = static_cast<uint32_t>(tp->t_rttvar) * (RTM_RTTUNIT / (hz * 16));
        rmx->rmx_rttvar = rmx->rmx_rttvar != 0 && i != 0 ? (rmx->rmx_rttvar + i) / 2 : i;
        tcpstat.tcps_cachedrttvar++;
    }
    if (!(rmx->rmx_locks & RTV_SSTHRESH) &&
        (rmx->rmx_ssthresh != 0 || tp->snd_ssthresh < rmx->rmx_sendpipe / 2)) {
        uint32_t segs = tp->snd_ssthresh / static_cast<uint32_t>(tp->t_maxseg);
        if (segs < 2) segs = 2;
        uint32_t i = segs * static_cast<uint32_t>(tp->t_maxseg + TCP_TEMPLATE_HDR);
        rmx->rmx_ssthresh = rmx->rmx_ssthresh != 0 ? (rmx->rmx_ssthresh + i) / 2 : i;
        tcpstat.tcps_cachedssthresh++;
    }
}

void tcp_pcbinherit(inpcb* listener, inpcb* inp) {
    auto* ltp = static_cast<tcpcb*>(listener->inp_ppcb);
    auto* tp = static_cast<tcpcb*>(inp->inp_ppcb);
    tp->t_mss_cap = ltp->t_mss_cap;
    tp->t_flags = (tp->t_flags & ~TF_PMTUD) | (ltp->t_flags & TF_PMTUD);
    tp->t_rcvif = ltp->t_rcvif;
    tp->t_bindrcvif = ltp->t_bindrcvif;
    in_pcbinherit(inp, listener);
}

}  // namespace rk
