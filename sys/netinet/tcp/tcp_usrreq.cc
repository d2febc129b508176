// TCP user requests: the socket layer's switch into TCP, connection set-up and release.
// Every request runs at splnet so that it does not interleave with input or timers.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/ip/in_var.h"
#include "netinet/tcp/tcp_md5.h"
#include "netinet/tcp/tcp_rmx.h"
#include "netinet/tcp/tcp_subr_impl.h"
#include "netinet/tcp/tcp_var.h"

namespace rk {

u_long tcp_sendspace = 16384;
u_long tcp_recvspace = 16384;

namespace {

constexpr int TCP_LINGERTIME = 120;
constexpr int OOB_SLACK = 512;  // urgent data may overfill the send buffer by this much
constexpr uint32_t TCP_MAXWIN_IMPLICIT = 4096;  // send window of an implied connect until the peer's

bool is_multicast(const sockaddr* nam) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(nam);
    return sin->sin_family == AF_INET && IN_MULTICAST(ntohl(sin->sin_addr.s_addr));
}

uint8_t scale_for(u_long hiwat) {
    uint8_t sh = 0;
    while (sh < TCP_MAXWINSHIFT && (u_long(TCP_MAXWIN) << sh) < hiwat) sh++;
    return sh;
}

int tcp_attach(socket* so, proc* p) {
    if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0)
        if (int error = soreserve(so, tcp_sendspace, tcp_recvspace)) return error;
    if (int error = in_pcballoc(so, &tcbinfo, p)) return error;
    auto* inp = static_cast<inpcb*>(so->so_pcb);
    tcp_pcb_mark_tcp(inp);
    tcpcb* tp = tcp_newtcpcb(inp);
    if (tp == nullptr) {
        int16_t nofd = so->so_state & SS_NOFDREF;
        so->so_state &= static_cast<int16_t>(~SS_NOFDREF);  // keep the socket for the caller
        in_pcbdetach(inp);
        so->so_state |= nofd;
        return ENOBUFS;
    }
    tp->t_state = TCPS_CLOSED;
    return 0;
}

int tcp_connect(tcpcb* tp, sockaddr* nam, proc* p) {
    inpcb* inp = tp->t_inpcb;
    socket* so = inp->inp_socket;
    if (inp->inp_lport == 0)
        if (int error = in_pcbbind(inp, nullptr, p)) return error;
    in_addr ifaddr{};
    if (int error = in_pcbladdr(inp, nam, &ifaddr)) return error;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(nam);
    in_addr laddr = inp->inp_laddr.s_addr != 0 ? inp->inp_laddr : ifaddr;
    inpcb* oinp = in_pcblookup_hash(&tcbinfo, sin->sin_addr, sin->sin_port, laddr, inp->inp_lport, 0,
                                    tcp_pcb_table_index(inp));
    if (oinp != nullptr) {
        auto* otp = static_cast<tcpcb*>(oinp->inp_ppcb);
        if (oinp != inp && otp != nullptr && otp->t_state == TCPS_TIME_WAIT &&
            static_cast<int>(static_cast<uint32_t>(ticks) - otp->t_starttime) < tcp_msl &&
            (otp->t_flags & TF_RCVD_CC))
            (void)tcp_close(otp);
        else
            return EADDRINUSE;
    }
    if (inp->inp_laddr.s_addr == 0) inp->inp_laddr = ifaddr;
    inp->inp_faddr = sin->sin_addr;
    inp->inp_fport = sin->sin_port;
    in_pcbrehash(inp);
    if (tcp_template(tp) == nullptr) {
        in_pcbdisconnect(inp);
        return ENOBUFS;
    }
    tcp_getkey(tp);
    tp->request_r_scale = scale_for(so->so_rcv.sb_hiwat);
    soisconnecting(so);
    tcpstat.tcps_connattempt++;
    tp->t_state = TCPS_SYN_SENT;
    tcp_timer_arm(tp, TCPT_KEEP, tcp_keepinit);
    tp->iss = tcp_new_isn(tp);
    tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->iss;
    tp->t_starttime = static_cast<uint32_t>(ticks);
    tp->cc_send = tcp_ccgen++;
    if (tp->cc_send == 0) tp->cc_send = tcp_ccgen++;
    if (rmx_taocache* taop = tcp_gettaocache(inp)) {
        if (taop->tao_ccsent != 0 && !CC_GT(tp->cc_send, taop->tao_ccsent)) {
            taop->tao_ccsent = 0;
            tp->t_flags |= TF_SENDCCNEW;
        } else {
            taop->tao_ccsent = tp->cc_send;
        }
    }
    return 0;
}

void tcp_disconnect(tcpcb* tp) {
    socket* so = tcp_socket(tp);
    if (tp->t_state < TCPS_ESTABLISHED) {
        (void)tcp_close(tp);
    } else if ((so->so_options & SO_LINGER) && so->so_linger == 0) {
        (void)tcp_drop(tp, 0);
    } else {
        soisdisconnecting(so);
        sbflush(&so->so_rcv);
        if ((tp = tcp_usrclosed(tp)) != nullptr) (void)tcp_output(tp);
    }
}

// The control block of a socket, or null (the request answers EINVAL).
tcpcb* tcb_of(socket* so) { return so->so_pcb != nullptr ? sototcpcb(so) : nullptr; }

int tcp_usr_abort(socket* so) {
    SplGuard g(splnet);
    tcpcb* tp = tcb_of(so);
    if (tp == nullptr) return EINVAL;
    (void)tcp_drop(tp, ECONNABORTED);
    return 0;
}

int tcp_usr_accept(socket* so, sockaddr** nam) {
    SplGuard g(splnet);
    if (tcb_of(so) == nullptr) return EINVAL;
    if (so->so_state & SS_ISDISCONNECTED) return ECONNABORTED;
    return in_setpeeraddr(so, nam);
}

int tcp_usr_attach(socket* so, int, proc* p) {
    SplGuard g(splnet);
    if (so->so_pcb != nullptr) return EISCONN;
    int error = tcp_attach(so, p);
    if (error == 0 && (so->so_options & SO_LINGER) && so->so_linger == 0) so->so_linger = TCP_LINGERTIME;
    return error;
}

int tcp_usr_bind(socket* so, sockaddr* nam, proc* p) {
    SplGuard g(splnet);
    if (tcb_of(so) == nullptr) return EINVAL;
    if (is_multicast(nam)) return EAFNOSUPPORT;
    return in_pcbbind(static_cast<inpcb*>(so->so_pcb), nam, p);
}

int tcp_usr_connect(socket* so, sockaddr* nam, proc* p) {
    SplGuard g(splnet);
    tcpcb* tp = tcb_of(so);
    if (tp == nullptr) return EINVAL;
    if (is_multicast(nam)) return EAFNOSUPPORT;
    if (int error = tcp_connect(tp, nam, p)) return error;
    return tcp_output(tp);
}

int tcp_usr_disconnect(socket* so) {
    SplGuard g(splnet);
    tcpcb* tp = tcb_of(so);
    if (tp == nullptr) return EINVAL;
    tcp_disconnect(tp);
    return 0;
}

// The process lets go of the socket: what is left of the connection is an orphan.
int tcp_usr_detach(socket* so) {
    SplGuard g(splnet);
    if (int error = tcp_usr_disconnect(so)) return error;
    if (tcpcb* tp = tcb_of(so)) tcp_orphaned(tp);
    return 0;
}

int tcp_usr_listen(socket* so, proc* p) {
    SplGuard g(splnet);
    tcpcb* tp = tcb_of(so);
    if (tp == nullptr) return EINVAL;
    if (tp->t_inpcb->inp_lport == 0)
        if (int error = in_pcbbind(tp->t_inpcb, nullptr, p)) return error;
    tp->t_state = TCPS_LISTEN;
    return 0;
}

int tcp_usr_rcvd(socket* so, int) {
    SplGuard g(splnet);
    tcpcb* tp = tcb_of(so);
    if (tp == nullptr) return EINVAL;
    (void)tcp_output(tp);
    return 0;
}

int tcp_usr_rcvoob(socket* so, mbuf* m, int flags) {
    SplGuard g(splnet);
    tcpcb* tp = tcb_of(so);
    if (tp == nullptr) return EINVAL;
    if ((so->so_oobmark == 0 && !(so->so_state & SS_RCVATMARK)) || (so->so_options & SO_OOBINLINE) ||
        (tp->t_oobflags & TCPOOB_HADDATA))
        return EINVAL;
    if (!(tp->t_oobflags & TCPOOB_HAVEDATA)) return EWOULDBLOCK;
    m->m_len = 1;
    *mtod<char*>(m) = tp->t_iobc;
    if (!(flags & MSG_PEEK)) tp->t_oobflags ^= (TCPOOB_HAVEDATA | TCPOOB_HADDATA);
    return 0;
}

int tcp_usr_send(socket* so, int flags, mbuf* m, sockaddr* nam, mbuf* control, proc* p) {
    SplGuard g(splnet);
    tcpcb* tp = tcb_of(so);
    if (tp == nullptr) {
        m_freem(m);
        m_freem(control);
        return ECONNRESET;
    }
    if (control != nullptr) {
        bool empty = control->m_len == 0;
        m_freem(control);
        if (!empty) {
            m_freem(m);
            return EINVAL;
        }
    }
    bool unconnected = tp->t_state == TCPS_CLOSED || tp->t_state == TCPS_LISTEN;
    if (flags & PRUS_OOB) {
        if (static_cast<long>(so->so_snd.sb_hiwat) - static_cast<long>(so->so_snd.sb_cc) < -OOB_SLACK) {
            m_freem(m);
            return ENOBUFS;
        }
        sbappend(&so->so_snd, m);
        if (nam != nullptr && unconnected) {
            if (int error = tcp_connect(tp, nam, p)) return error;
            tp->snd_wnd = TCP_MAXWIN_IMPLICIT;
            tcp_mss(tp, -1);
        }
        tp->snd_up = tp->snd_una + so->so_snd.sb_cc;
        tp->t_force = 1;
        int error = tcp_output(tp);
        tp->t_force = 0;
        return error;
    }
    sbappend(&so->so_snd, m);
    if (nam != nullptr && unconnected) {
        if (int error = tcp_connect(tp, nam, p)) return error;
        tp->snd_wnd = TCP_MAXWIN_IMPLICIT;
        tcp_mss(tp, -1);
    }
    if (flags & PRUS_EOF) {
        socantsendmore(so);
        tp = tcp_usrclosed(tp);
    }
    if (tp == nullptr) return 0;
    if (flags & PRUS_MORETOCOME) tp->t_flags |= TF_MORETOCOME;
    int error = tcp_output(tp);
    tp->t_flags &= ~TF_MORETOCOME;
    return error;
}

int tcp_usr_sense(socket*, stat*) { return 0; }

int tcp_usr_shutdown(socket* so) {
    SplGuard g(splnet);
    tcpcb* tp = tcb_of(so);
    if (tp == nullptr) return EINVAL;
    socantsendmore(so);
    if ((tp = tcp_usrclosed(tp)) != nullptr) return tcp_output(tp);
    return 0;
}

}  // namespace

tcpcb* tcp_usrclosed(tcpcb* tp) {
    switch (tp->t_state) {
    case TCPS_CLOSED:
    case TCPS_LISTEN:
        tp->t_state = TCPS_CLOSED;
        return tcp_close(tp);
    case TCPS_SYN_SENT:
    case TCPS_SYN_RECEIVED:
        tp->t_flags |= TF_NEEDFIN;
        break;
    case TCPS_ESTABLISHED:
        tp->t_state = TCPS_FIN_WAIT_1;
        break;
    case TCPS_CLOSE_WAIT:
        tp->t_state = TCPS_LAST_ACK;
        break;
    }
    if (tp->t_state >= TCPS_FIN_WAIT_2) {
        soisdisconnected(tcp_socket(tp));
        if (tp->t_state == TCPS_FIN_WAIT_2) tcp_timer_arm(tp, TCPT_2MSL, tcp_maxidle);
    }
    return tp;
}

pr_usrreqs tcp_usrreqs = {
    tcp_usr_abort, tcp_usr_accept, tcp_usr_attach, tcp_usr_bind, tcp_usr_connect, pru_connect2_notsupp,
    in_control, tcp_usr_detach, tcp_usr_disconnect, tcp_usr_listen, in_setpeeraddr,
    tcp_usr_rcvd, tcp_usr_rcvoob, tcp_usr_send, tcp_usr_sense, tcp_usr_shutdown, in_setsockaddr,
    sosend, soreceive, sopoll, nullptr,
};

}  // namespace rk
