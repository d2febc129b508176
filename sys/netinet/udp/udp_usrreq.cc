// UDP sockets: the pcb list, the user requests, control input from ICMP and the level-17
// option. Requests run at process level; the pcb changes happen at splnet.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip.h"
#include "netinet/ip/ip_ctl.h"
#include "netinet/ip/ip_sockopt.h"
#include "netinet/udp/udp_var.h"

namespace rk {

struct udpstat udpstat;
inpcbhead udb;
inpcbinfo udbinfo;
int udp_sendspace = 9216;
int udp_recvspace = 40 * (1024 + 16);
int udp_log_in_vain;

void udp_init() {
    if (udbinfo.ipi_hashbase != nullptr) return;
    in_pcbinfo_init(&udbinfo, &udb, 64);
}

void udp_notify(inpcb* inp, int error) {
    inp->inp_socket->so_error = static_cast<uint16_t>(error);
    sorwakeup(inp->inp_socket);
    sowwakeup(inp->inp_socket);
}

void udp_ctlinput(int cmd, sockaddr* sa, void* arg) {
    if (cmd < 0) return;
    if (!prc_is_redirect(cmd) && (cmd >= PRC_NCMDS || inetctlerrmap[cmd] == 0)) return;
    const auto* param = static_cast<const ip_ctlparam*>(arg);
    const ip* h = param != nullptr ? param->icp_ip : nullptr;
    if (h != nullptr) {
        const auto* uh = reinterpret_cast<const udphdr*>(reinterpret_cast<const uint8_t*>(h) + ip_hlen(h));
        in_pcbnotify(&udb, sa, uh->uh_dport, h->ip_src, uh->uh_sport, cmd, udp_notify);
    } else {
        in_pcbnotify(&udb, sa, 0, in_addr{INADDR_ANY}, 0, cmd, udp_notify);
    }
}

int udp_ctloutput(socket* so, sockopt* sopt) {
    SplGuard g(splnet);
    inpcb* inp = sotoinpcb(so);
    if (inp == nullptr) return ECONNRESET;
    if (sopt->sopt_level != IPPROTO_UDP) return ip_ctloutput(so, sopt);
    if (sopt->sopt_name != UDP_KEEPHDRS) return ENOPROTOOPT;
    if (sopt->sopt_dir == SOPT_GET) {
        int v = inp->inp_ip.ip_flags & INP_UDPHDRS;
        return sooptcopyout(sopt, &v, sizeof v);
    }
    int v;
    if (int err = sooptcopyin(sopt, &v, sizeof v, sizeof v); err != 0) return err;
    if (v) inp->inp_ip.ip_flags |= INP_UDPHDRS;
    else inp->inp_ip.ip_flags &= static_cast<uint16_t>(~INP_UDPHDRS);
    return 0;
}

static void udp_detach_pcb(inpcb* inp) {
    SplGuard g(splnet);
    in_pcbdetach(inp);
}

static int udp_usr_abort(socket* so) {
    inpcb* inp = sotoinpcb(so);
    if (inp == nullptr) return EINVAL;
    soisdisconnected(so);
    udp_detach_pcb(inp);
    return 0;
}

static int udp_usr_attach(socket* so, int, proc* p) {
    if (sotoinpcb(so) != nullptr) return EINVAL;
    udp_init();
    int err;
    {
        SplGuard g(splnet);
        err = in_pcballoc(so, &udbinfo, p);
    }
    if (err != 0) return err;
    sotoinpcb(so)->inp_attached |= 1;
    return soreserve(so, static_cast<u_long>(udp_sendspace), static_cast<u_long>(udp_recvspace));
}

static int udp_usr_bind(socket* so, sockaddr* nam, proc* p) {
    inpcb* inp = sotoinpcb(so);
    if (inp == nullptr) return EINVAL;
    SplGuard g(splnet);
    return in_pcbbind(inp, nam, p);
}

static int udp_usr_connect(socket* so, sockaddr* nam, proc* p) {
    inpcb* inp = sotoinpcb(so);
    if (inp == nullptr) return EINVAL;
    if (inp->inp_faddr.s_addr != INADDR_ANY) return EISCONN;
    int err;
    {
        SplGuard g(splnet);
        err = in_pcbconnect(inp, nam, p);
    }
    if (err == 0) soisconnected(so);
    return err;
}

static int udp_usr_detach(socket* so) {
    inpcb* inp = sotoinpcb(so);
    if (inp == nullptr) return EINVAL;
    udp_detach_pcb(inp);
    return 0;
}

static int udp_usr_disconnect(socket* so) {
    inpcb* inp = sotoinpcb(so);
    if (inp == nullptr) return EINVAL;
    if (inp->inp_faddr.s_addr == INADDR_ANY) return ENOTCONN;
    {
        SplGuard g(splnet);
        in_pcbdisconnect(inp);
        inp->inp_laddr.s_addr = INADDR_ANY;
    }
    so->so_state &= ~SS_ISCONNECTED;
    return 0;
}

static int udp_usr_send(socket* so, int, mbuf* m, sockaddr* addr, mbuf* control, proc* p) {
    inpcb* inp = sotoinpcb(so);
    if (inp == nullptr) {
        if (control != nullptr) {
            printf("udp control data unexpectedly retained\n");
            m_freem(control);
        }
        if (m != nullptr) m_freem(m);
        return EINVAL;
    }
    return udp_output(inp, m, addr, control, p);
}

static int udp_usr_sense(socket*, stat*) { return 0; }

static int udp_usr_shutdown(socket* so) {
    if (sotoinpcb(so) == nullptr) return EINVAL;
    socantsendmore(so);
    return 0;
}

pr_usrreqs udp_usrreqs = {
    udp_usr_abort, pru_accept_notsupp, udp_usr_attach, udp_usr_bind, udp_usr_connect,
    pru_connect2_notsupp, in_control, udp_usr_detach, udp_usr_disconnect,
    pru_listen_notsupp, in_setpeeraddr, pru_rcvd_notsupp, pru_rcvoob_notsupp, udp_usr_send,
    udp_usr_sense, udp_usr_shutdown, in_setsockaddr, sosend, soreceive, sopoll, nullptr,
};

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, IPPROTO_UDP, udp, CTLFLAG_RW, 0);
SYSCTL_INT(_net_inet_udp, 1, checksum, CTLFLAG_RW, &udpcksum, 0);
SYSCTL_STRUCT(_net_inet_udp, 2, stats, CTLFLAG_RD, &udpstat, udpstat);
SYSCTL_INT(_net_inet_udp, 3, maxdgram, CTLFLAG_RW, &udp_sendspace, 0);
SYSCTL_INT(_net_inet_udp, 4, recvspace, CTLFLAG_RW, &udp_recvspace, 0);
SYSCTL_INT(_net_inet_udp, 5, log_in_vain, CTLFLAG_RW, &udp_log_in_vain, 0);

}  // namespace rk
