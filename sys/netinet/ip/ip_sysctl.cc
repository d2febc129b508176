// The operator's IPv4 and ICMP settings and statistics under net.inet.ip and net.inet.icmp.
// Writing takes the superuser (the sysctl layer checks); a refused value changes nothing.
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "net/net_notify.h"
#include "netinet/ip/in.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/ip/in_var.h"
#include "netinet/icmp/ip_icmp.h"
#include "netinet/ip/ip_var.h"

namespace rk {

int sysctl_sendredirects(SYSCTL_HANDLER_ARGS) { return sysctl_handle_int(oidp, arg1, arg2, req); }

void in_sysconf_redirect_control_set(int value) {
    if (value == ipsendredirects) return;
    ipsendredirects = value;
    net_replicate(&net_replication_ops::sysconf_change, 1u);
}

int in_sysconf_redirect_control_get() { return ipsendredirects; }

// A byte of the default IP parameters; values outside [arg2 >> 8, 255] are EINVAL.
static int sysctl_ipparam_byte(SYSCTL_HANDLER_ARGS) {
    auto* b = static_cast<uint8_t*>(arg1);
    int low = static_cast<int>(arg2);
    return sysctl_int_through(oidp, *b, req, [&](int v) -> int {
        if (v < low || v > 255) return EINVAL;
        *b = static_cast<uint8_t>(v);
        return 0;
    });
}

// The token bucket's two settings: nothing at or below zero means anything, so such a write
// leaves the default and says who tried.
static int sysctl_icmp_setting(SYSCTL_HANDLER_ARGS, const char* name, int dflt) {
    int* var = static_cast<int*>(arg1);
    return sysctl_int_through(oidp, *var, req, [&](int v) -> int {
        if (v <= 0) {
            const proc* p = req->p != nullptr ? req->p : curproc;
            log(LOG_EMERG, "icmp.%s: proc %d (%s) tried to set to zero, using default\n", name,
                p != nullptr ? p->p_pid : 0, p != nullptr ? p->p_comm : "");
            v = dflt;
        }
        *var = v;
        return 0;
    });
}

int sctl_tokenrate(SYSCTL_HANDLER_ARGS) { return sysctl_icmp_setting(oidp, arg1, arg2, req, "tokenrate", 1000); }
int sctl_bucketsize(SYSCTL_HANDLER_ARGS) { return sysctl_icmp_setting(oidp, arg1, arg2, req, "bucketsize", 5); }

SYSCTL_DECL(_net_inet);
SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, forwarding, CTLFLAG_RW, &ipforwarding, 0);
SYSCTL_PROC(_net_inet_ip, OID_AUTO, redirect, CTLTYPE_INT | CTLFLAG_RW, &ipsendredirects, 0, sysctl_sendredirects,
            "I");
SYSCTL_INT(_net_inet_ip, OID_AUTO, sourceroute, CTLFLAG_RW, &ip_dosourceroute, 0);
SYSCTL_INT(_net_inet_ip, OID_AUTO, accept_sourceroute, CTLFLAG_RW, &ip_acceptsourceroute, 0);
SYSCTL_INT(_net_inet_ip, OID_AUTO, maxfragpackets, CTLFLAG_RW, &maxfragpackets, 0);
SYSCTL_STRUCT(_net_inet_ip, OID_AUTO, stats, CTLFLAG_RD, &ipstat, struct ipstat);
SYSCTL_INT(_net_inet_ip, OID_AUTO, option_rate, CTLFLAG_RW, &option_rate, 0);
SYSCTL_INT(_net_inet_ip, OID_AUTO, mismatch_rate, CTLFLAG_RW, &mismatch_rate, 0);
SYSCTL_INT(_net_inet_ip, OID_AUTO, ip_max_intr_pkts, CTLFLAG_RW, &ip_max_intr_pkts, 0);
// A default time-to-live of 0 would make every locally sent packet die at the first hop.
SYSCTL_PROC(_net_inet_ip, OID_AUTO, ttl, CTLTYPE_INT | CTLFLAG_RW, &in_default_parameters.ip_ttl, 1,
            sysctl_ipparam_byte, "I");
SYSCTL_PROC(_net_inet_ip, OID_AUTO, mcast_ttl, CTLTYPE_INT | CTLFLAG_RW, &in_default_parameters.ip_mttl, 0,
            sysctl_ipparam_byte, "I");
SYSCTL_PROC(_net_inet_ip, OID_AUTO, tos, CTLTYPE_INT | CTLFLAG_RW, &in_default_parameters.ip_tos, 0,
            sysctl_ipparam_byte, "I");
SYSCTL_INT(_net_inet_ip, OID_AUTO, fragment_option_length, CTLFLAG_RW, &fragoptlen, 0);
SYSCTL_STRUCT(_net_inet_ip, OID_AUTO, system_default_address, CTLFLAG_RD, &in_system_default_address,
              struct sockaddr_in);

SYSCTL_NODE(_net_inet, IPPROTO_ICMP, icmp, CTLFLAG_RW, 0);
SYSCTL_PROC(_net_inet_icmp, OID_AUTO, tokenrate, CTLTYPE_INT | CTLFLAG_RW, &icmptokenrate, 0, sctl_tokenrate, "I");
SYSCTL_PROC(_net_inet_icmp, OID_AUTO, bucketsize, CTLTYPE_INT | CTLFLAG_RW, &icmpbucketsize, 0, sctl_bucketsize,
            "I");
SYSCTL_STRUCT(_net_inet_icmp, OID_AUTO, stats, CTLFLAG_RD, &icmpstat, struct icmpstat);
SYSCTL_INT(_net_inet_icmp, OID_AUTO, maskrepl, CTLFLAG_RW, &icmpmaskrepl, 0);
SYSCTL_INT(_net_inet_icmp, OID_AUTO, bmcastecho, CTLFLAG_RW, &icmpbmcastecho, 0);

}  // namespace rk
