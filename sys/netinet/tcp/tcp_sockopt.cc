// TCP socket options (level IPPROTO_TCP); other levels go to IP's. At splnet.
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/ip/ip_sockopt.h"
#include "netinet/tcp/tcp_md5.h"
#include "netinet/tcp/tcp_subr_impl.h"
#include "netinet/tcp/tcp_var.h"

namespace rk {

namespace {

// The flag a boolean option drives, 0 for the others.
uint32_t flag_of(int name) {
    switch (name) {
    case TCP_NODELAY: return TF_NODELAY;
    case TCP_NOPUSH: return TF_NOPUSH;
    case TCP_NOOPT: return TF_NOOPT;
    case TCP_PMTUD: return TF_PMTUD;
    default: return 0;
    }
}

int set(tcpcb* tp, sockopt* sopt) {
    if (sopt->sopt_name == TCP_MD5SIG) return tcp_md5sig_setopt(tp, sopt);
    if (sopt->sopt_name == TCP_RCVIF) return ENOPROTOOPT;
    uint32_t flag = flag_of(sopt->sopt_name);
    if (flag == 0 && sopt->sopt_name != TCP_MAXSEG && sopt->sopt_name != TCP_BINDRCVIF) return ENOPROTOOPT;
    int v;
    if (int error = sooptcopyin(sopt, &v, sizeof v, sizeof v)) return error;
    switch (sopt->sopt_name) {
    case TCP_MAXSEG:
        if (v < 0) return EINVAL;
        tp->t_mss_cap = v;
        tcp_msseval(tp);
        return 0;
    case TCP_BINDRCVIF:
        if (v < 0) return EINVAL;
        tp->t_bindrcvif = static_cast<uint8_t>(v != 0);
        return 0;
    default: {
        uint32_t old = tp->t_flags;
        tp->t_flags = v ? (tp->t_flags | flag) : (tp->t_flags & ~flag);
        if (flag == TF_PMTUD && old != tp->t_flags) tcp_msseval(tp);
        return 0;
    }
    }
}

int get(tcpcb* tp, sockopt* sopt) {
    int v;
    switch (sopt->sopt_name) {
    case TCP_MAXSEG: v = tp->t_mss_cap; break;
    case TCP_RCVIF: v = tp->t_rcvif; break;
    case TCP_BINDRCVIF: v = tp->t_bindrcvif; break;
    default: {
        uint32_t flag = flag_of(sopt->sopt_name);
        if (flag == 0) return ENOPROTOOPT;  // TCP_MD5SIG keys are never read back
        v = static_cast<int>(tp->t_flags & flag);
    }
    }
    return sooptcopyout(sopt, &v, sizeof v);
}

}  // namespace

int tcp_ctloutput(socket* so, sockopt* sopt) {
    SplGuard g(splnet);
    auto* inp = static_cast<inpcb*>(so->so_pcb);
    if (inp == nullptr) return ECONNRESET;
    if (sopt->sopt_level != IPPROTO_TCP) return ip_ctloutput(so, sopt);
    tcpcb* tp = static_cast<tcpcb*>(inp->inp_ppcb);
    if (tp == nullptr) return ECONNRESET;
    return sopt->sopt_dir == SOPT_SET ? set(tp, sopt) : get(tp, sopt);
}

}  // namespace rk
