// Raw IP socket requests and options: attach is for the superuser only; option 27 registers
// the socket's protocol for every packet of it, once per socket.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/af.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip_sockopt.h"
#include "netinet/ip/ip_var.h"
#include "netinet/raw/raw_ip.h"

namespace rk {

int rip_ctloutput(socket* so, sockopt* sopt) {
    if (sopt->sopt_level != IPPROTO_IP) return EINVAL;
    inpcb* inp = sotoinpcb(so);
    if (inp == nullptr) return ECONNRESET;
    int name = sopt->sopt_name;
    if (name != IP_HDRINCL && name != IP_RECV_ALL) return ip_ctloutput(so, sopt);
    uint16_t flag = name == IP_HDRINCL ? INP_HDRINCL : INP_RECVALL;
    if (sopt->sopt_dir == SOPT_GET) {
        int v = (inp->inp_ip.ip_flags & flag) != 0;
        return sooptcopyout(sopt, &v, sizeof v);
    }
    int v;
    if (int err = sooptcopyin(sopt, &v, sizeof v, sizeof v); err != 0) return err;
    bool on = (inp->inp_ip.ip_flags & flag) != 0;
    if (name == IP_RECV_ALL && v && !on) ip_recv_all[inp->inp_ip.ip_p]++;
    if (name == IP_RECV_ALL && !v && on) ip_recv_all[inp->inp_ip.ip_p]--;
    if (v) inp->inp_ip.ip_flags |= flag;
    else inp->inp_ip.ip_flags &= static_cast<uint16_t>(~flag);
    return 0;
}

static int rip_usr_detach(socket* so) {
    inpcb* inp = sotoinpcb(so);
    if (inp == nullptr) panic("rip_detach");
    if (inp->inp_ip.ip_flags & INP_RECVALL) {
        ip_recv_all[inp->inp_ip.ip_p]--;
        inp->inp_ip.ip_flags &= static_cast<uint16_t>(~INP_RECVALL);
    }
    in_pcbdetach(inp);
    return 0;
}

static int rip_usr_abort(socket* so) {
    soisdisconnected(so);
    return rip_usr_detach(so);
}

static int rip_usr_attach(socket* so, int proto, proc* p) {
    if (sotoinpcb(so) != nullptr) panic("rip_attach");
    if (int err = p != nullptr ? suser(p) : suser_xxx(so->so_cred, nullptr, 0); err != 0) return err;
    rip_init();
    {
        SplGuard g(splnet);
        if (int err = in_pcballoc(so, &ripcbinfo, p); err != 0) return err;
    }
    if (int err = soreserve(so, static_cast<u_long>(rip_sendspace), static_cast<u_long>(rip_recvspace)); err != 0) {
        in_pcbdetach(sotoinpcb(so));
        return err;
    }
    inpcb* inp = sotoinpcb(so);
    inp->inp_attached |= 1;
    inp->inp_ip.ip_p = static_cast<uint8_t>(proto);
    inp->inp_ip.ip_ttl = IP_MAXTTL;
    return 0;
}

static int rip_addr(socket* so, sockaddr* nam, in_addr* out) {
    if (sotoinpcb(so) == nullptr) return EINVAL;
    auto* sin = reinterpret_cast<sockaddr_in*>(nam);
    if (nam->sa_len != sizeof(sockaddr_in) || sin->sin_family != AF_INET) return EAFNOSUPPORT;
    *out = sin->sin_addr;
    return 0;
}

static int rip_usr_bind(socket* so, sockaddr* nam, proc*) {
    in_addr a;
    if (int err = rip_addr(so, nam, &a); err != 0) return err;
    sotoinpcb(so)->inp_laddr = a;
    return 0;
}

static int rip_usr_connect(socket* so, sockaddr* nam, proc*) {
    in_addr a;
    if (int err = rip_addr(so, nam, &a); err != 0) return err;
    sotoinpcb(so)->inp_faddr = a;
    soisconnected(so);
    return 0;
}

static int rip_usr_disconnect(socket* so) {
    if (!(so->so_state & SS_ISCONNECTED)) return ENOTCONN;
    // The pcb stays: only its foreign address goes, so later sends need one again.
    if (inpcb* inp = sotoinpcb(so)) inp->inp_faddr.s_addr = INADDR_ANY;
    soisdisconnected(so);
    return 0;
}

static int rip_usr_send(socket* so, int, mbuf* m, sockaddr* nam, mbuf* control, proc*) {
    inpcb* inp = sotoinpcb(so);
    int err = 0;
    uint32_t dst = 0;
    if (so->so_state & SS_ISCONNECTED) {
        if (nam != nullptr) err = EISCONN;
        else if (inp != nullptr) dst = inp->inp_faddr.s_addr;
    } else if (nam == nullptr) {
        err = ENOTCONN;
    } else if (nam->sa_len < sizeof(sockaddr_in)) {
        err = EINVAL;
    } else {
        dst = reinterpret_cast<sockaddr_in*>(nam)->sin_addr.s_addr;
    }
    if (err == 0 && inp == nullptr) err = EINVAL;
    if (err != 0) {
        m_freem(m);
        if (control != nullptr) m_freem(control);
        return err;
    }
    return rip_output(m, so, dst, control);
}

static int rip_usr_sense(socket*, stat*) { return 0; }

static int rip_usr_shutdown(socket* so) {
    socantsendmore(so);
    return 0;
}

pr_usrreqs rip_usrreqs = {
    rip_usr_abort, pru_accept_notsupp, rip_usr_attach, rip_usr_bind, rip_usr_connect,
    pru_connect2_notsupp, in_control, rip_usr_detach, rip_usr_disconnect,
    pru_listen_notsupp, in_setpeeraddr, pru_rcvd_notsupp, pru_rcvoob_notsupp, rip_usr_send,
    rip_usr_sense, rip_usr_shutdown, in_setsockaddr, sosend, soreceive, sopoll, nullptr,
};

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, IPPROTO_RAW, raw, CTLFLAG_RW, 0);
SYSCTL_INT(_net_inet_raw, 1, sendspace, CTLFLAG_RW, &rip_sendspace, 0);
SYSCTL_INT(_net_inet_raw, 2, recvspace, CTLFLAG_RW, &rip_recvspace, 0);

}  // namespace rk
