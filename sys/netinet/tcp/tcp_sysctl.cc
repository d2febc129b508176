// TCP's tunables and statistics under net.inet.tcp; times are shown in milliseconds and
// kept in ticks.
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/systm.h"
#include "kern/sysctl/sysctl.h"
#include "netinet/ip/in.h"
#include "netinet/tcp/tcp_var.h"

namespace rk {

int tcp_mssdflt = TCP_MSS;
int tcp_send_mssdflt = 0;
int tcp_rttdflt = 3;
int tcp_do_rfc1323 = 1;
int tcp_do_rfc1644 = 0;
int tcp_do_pmtu_discovery = 1;
int path_mtu_discovery = 1;
int tcp_keepinit, tcp_keepidle, tcp_keepintvl, tcp_delacktime, tcp_msl;  // set by tcp_init
int tcp_maxidle, tcp_maxpersistidle;
int tcp_orphan_persist;
int tcp_delack_enabled = 1;
int always_keepalive = 0;
int tcp_log_in_vain = 0;
int tcp_blackhole = 0;
int tcp_lq_overflow = 1;
int ss_fltsz = 1;
int ss_fltsz_local = 65535;
int ss_bump_retrans = 1;
extern int tcp_strict_rfc1948, tcp_isn_reseed_interval;

int sysctl_msec_to_ticks(SYSCTL_HANDLER_ARGS) {
    int* var = static_cast<int*>(arg1);
    int ms = static_cast<int>(static_cast<int64_t>(*var) * 1000 / hz);
    int error = sysctl_handle_int(oidp, &ms, 0, req);
    if (error != 0 || req->newptr == nullptr) return error;
    int64_t t = static_cast<int64_t>(ms) * hz / 1000;
    if (t < 1 || t > INT32_MAX) return EINVAL;
    *var = static_cast<int>(t);
    return 0;
}

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, IPPROTO_TCP, tcp, CTLFLAG_RW, 0);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, mssdflt, CTLFLAG_RW, &tcp_mssdflt, 0);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, send_mssdflt, CTLFLAG_RW, &tcp_send_mssdflt, 0);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, rttdflt, CTLFLAG_RW, &tcp_rttdflt, 0);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, rfc1323, CTLFLAG_RW, &tcp_do_rfc1323, 0);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, rfc1644, CTLFLAG_RW, &tcp_do_rfc1644, 0);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, pmtu_discovery, CTLFLAG_RW, &tcp_do_pmtu_discovery, 0);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, path_mtu_discovery, CTLFLAG_RW, &path_mtu_discovery, 0);
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, keepinit, CTLTYPE_INT | CTLFLAG_RW, &tcp_keepinit, 0, sysctl_msec_to_ticks, "I");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, keepidle, CTLTYPE_INT | CTLFLAG_RW, &tcp_keepidle, 0, sysctl_msec_to_ticks, "I");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, keepintvl, CTLTYPE_INT | CTLFLAG_RW, &tcp_keepintvl, 0, sysctl_msec_to_ticks, "I");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, delacktime, CTLTYPE_INT | CTLFLAG_RW, &tcp_delacktime, 0, sysctl_msec_to_ticks, "I");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, orphan_persist, CTLTYPE_INT | CTLFLAG_RW, &tcp_orphan_persist, 0,
            sysctl_msec_to_ticks, "I");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, msl, CTLTYPE_INT | CTLFLAG_RW, &tcp_msl, 0, sysctl_msec_to_ticks, "I");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, delayed_ack, CTLFLAG_RW, &tcp_delack_enabled, 0);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, always_keepalive, CTLFLAG_RW, &always_keepalive, 0);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, log_in_vain, CTLFLAG_RW, &tcp_log_in_vain, 0);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, blackhole, CTLFLAG_RW, &tcp_blackhole, 0);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, tcp_lq_overflow, CTLFLAG_RW, &tcp_lq_overflow, 0);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, strict_rfc1948, CTLFLAG_RW, &tcp_strict_rfc1948, 0);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, isn_reseed_interval, CTLFLAG_RW, &tcp_isn_reseed_interval, 0);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, slowstart_flightsize, CTLFLAG_RW, &ss_fltsz, 0);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, local_slowstart_flightsize, CTLFLAG_RW, &ss_fltsz_local, 0);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, bump_retrans, CTLFLAG_RW, &ss_bump_retrans, 0);
SYSCTL_ULONG(_net_inet_tcp, OID_AUTO, sendspace, CTLFLAG_RW, &tcp_sendspace, 0);
SYSCTL_ULONG(_net_inet_tcp, OID_AUTO, recvspace, CTLFLAG_RW, &tcp_recvspace, 0);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, tcbhashsize, CTLFLAG_RD, &tcp_tcbhashsize, 0);
SYSCTL_STRUCT(_net_inet_tcp, OID_AUTO, stats, CTLFLAG_RD, &tcpstat, struct tcpstat);
SYSCTL_INT(_debug, OID_AUTO, do_tcpdrain, CTLFLAG_RW, &do_tcpdrain, 0);

}  // namespace rk
