// The IPv4 family's start-up: its table operation and table 0, the identification counter,
// the input queues and their limits, and the handlers that drain them.
#include "ipc/socket/domain.h"
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socket.h"
#include "kern/af.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/swi.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "net/if/if.h"
#include "net/if/if_tunnel.h"
#include "net/if/if_loop.h"
#include "net/nexthop/rnh.h"
#include "net/route/route_table.h"
#include "netinet/mcast/in_mgroup.h"
#include "netinet/ip/in_rmx.h"
#include "netinet/ip/in_rttable.h"
#include "netinet/mcast/ip_mnh.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip_var.h"

namespace rk {

extern domain inetdomain;
extern protosw inetsw[];
extern uint8_t ip_protox[256];

// Small queues until ip_init sets the family's limits.
ifqueue option_Q = {nullptr, nullptr, 0, 50 * MCLBYTES, 0, 0, 50};
ifqueue mismatch_Q = {nullptr, nullptr, 0, 50 * MCLBYTES, 0, 0, 50};
ifqueue splnet_Q = {nullptr, nullptr, 0, 50 * MCLBYTES, 0, 0, 50};
ifqueue splfwd_Q = {nullptr, nullptr, 0, 50 * MCLBYTES, 0, 0, 50};
ifqueue icmp_Q = {nullptr, nullptr, 0, 50 * MCLBYTES, 0, 0, 50};  // nothing enqueues on it yet
uint16_t ip_id;

namespace {

struct QueueLimit {
    ifqueue* q;
    int32_t packets;
    int32_t bytes;
};
const QueueLimit kLimits[] = {
    {&option_Q, 200, 200000}, {&mismatch_Q, 200, 200000}, {&splnet_Q, 1000, 1000000},
    {&splfwd_Q, 1000, 1000000}, {&icmp_Q, 50, 50000},
};

}  // namespace

int ip_init_table0(rtb** out) {
    rt_table_register(AF_INET, ip_rttable_op);
    rt_table_register_check(AF_INET, ip_rttable_check);
    rt_table_req q = {};
    q.op = RTM_OP_ADD;
    q.af = AF_INET;
    q.id = 0;
    q.name = "default";
    q.namelen = 8;
    q.lrname = "null";
    q.lrnamelen = 5;
    q.options = 1;                // multicast and broadcast routes
    q.fam_arg2 = RNH_REJECT;      // default route
    q.table_nh_index = rtb_table_nh_index_to_use(AF_INET);
    return rt_table_request(q, out);
}

bool ip_protox_init() {
    protosw* raw = pffindproto(AF_INET, IPPROTO_RAW, SOCK_RAW);
    if (raw == nullptr) return false;
    for (auto& x : ip_protox) x = static_cast<uint8_t>(raw - inetsw);
    for (protosw* pr = inetsw; pr < inetdomain.dom_protoswNPROTOSW; pr++)
        if (pr->pr_domain->dom_family == AF_INET && pr->pr_protocol != 0 && pr->pr_protocol != IPPROTO_RAW)
            ip_protox[pr->pr_protocol] = static_cast<uint8_t>(pr - inetsw);
    return true;
}

void ip_init() {
    rtb* t = nullptr;
    if (ip_init_table0(&t) != 0) panic("%s() - table init failed", "ip_init");
    if (!ip_protox_init()) panic("%s(): could not find rawip protocol switch table", "ip_init");
    timeval tv;
    getmicrouptime(&tv);
    ip_id = static_cast<uint16_t>(tv.tv_sec ^ tv.tv_usec);
    for (const auto& l : kLimits) {
        l.q->ifq_maxlen = l.packets;
        l.q->ifq_maxbytes = l.bytes;
    }
    in_rttimo(nullptr);
    iff_mcast_check = in_mcast_check_iff;
    if_tunnel_mroute_mtu = ip_mnh_minmtu;
    loop_inet_procs = &in_loop_procs;
    if (register_netisr(NETISR_IP, ipintr) != 0) panic("%s(): could not register ipintr", "ip_init");
    register_swi(SWI_FWD, ipfwdintr);
    register_swi(SWI_MISMATCH, ipmismatchintr);
    register_swi(SWI_OPT, ipoptintr);
}

// Right after the domains: the table layer, the units of ".local." and the protocol switch
// are all in place by then.
void ip_init_startup(void*) { ip_init(); }
SYSINIT(ip_init, STARTUP_DOMAINS, STARTUP_ORDER_THIRD + 1, ip_init_startup, nullptr);

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, option_Q_maxlen, CTLFLAG_RW, &option_Q.ifq_maxbytes, 0);
SYSCTL_UINT(_net_inet_ip, OID_AUTO, option_Q_drops, CTLFLAG_RD, &option_Q.ifq_drops, 0);
SYSCTL_INT(_net_inet_ip, OID_AUTO, mismatch_Q_maxlen, CTLFLAG_RW, &mismatch_Q.ifq_maxbytes, 0);
SYSCTL_UINT(_net_inet_ip, OID_AUTO, mismatch_Q_drops, CTLFLAG_RD, &mismatch_Q.ifq_drops, 0);
SYSCTL_INT(_net_inet_ip, OID_AUTO, net_Q_maxlen, CTLFLAG_RW, &splnet_Q.ifq_maxbytes, 0);
SYSCTL_UINT(_net_inet_ip, OID_AUTO, net_Q_drops, CTLFLAG_RD, &splnet_Q.ifq_drops, 0);
SYSCTL_INT(_net_inet_ip, OID_AUTO, splfwd_Q_maxlen, CTLFLAG_RW, &splfwd_Q.ifq_maxbytes, 0);
SYSCTL_UINT(_net_inet_ip, OID_AUTO, splfwd_Q_drops, CTLFLAG_RD, &splfwd_Q.ifq_drops, 0);
SYSCTL_INT(_net_inet_ip, OID_AUTO, icmp_Q_maxlen, CTLFLAG_RW, &icmp_Q.ifq_maxbytes, 0);
SYSCTL_UINT(_net_inet_ip, OID_AUTO, icmp_Q_drops, CTLFLAG_RD, &icmp_Q.ifq_drops, 0);

}  // namespace rk
