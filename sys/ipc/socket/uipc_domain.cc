// Protocol domains: registration, protocol lookup for new sockets, control notifications,
// the protocols' fast and slow timers and the global header-size limits. Registration and
// the lists change at splnet; the timers run from the callout software interrupt.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/domain.h"
#include "ipc/socket/socketvar.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/callout.h"
#include "vm/vm_zone.h"

namespace rk {

domain* domains;
pr_usrreqs nousrreqs;
int max_linkhdr;
int max_protohdr;
int max_hdr;
int max_datalen;

void max_hdr_recompute() {
    max_hdr = max_linkhdr + max_protohdr;
    max_datalen = MHLEN - max_hdr;
}

void domain_drain() {
    for (domain* dp = domains; dp != nullptr; dp = dp->dom_next)
        for (protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
            if (pr->pr_drain != nullptr) pr->pr_drain();
}

// A change that would leave no room for data in a header mbuf is refused.
static int set_hdr_limit(int* var, int* old, const int* newval, int other) {
    if (old != nullptr) *old = *var;
    if (newval == nullptr) return 0;
    if (*newval < 0 || *newval > MHLEN - other) return EINVAL;
    *var = *newval;
    max_hdr_recompute();
    return 0;
}

int sysctl_kern_ipc_max_linkhdr(int* old, const int* newval) {
    return set_hdr_limit(&max_linkhdr, old, newval, max_protohdr);
}

int sysctl_kern_ipc_max_protohdr(int* old, const int* newval) {
    return set_hdr_limit(&max_protohdr, old, newval, max_linkhdr);
}

SYSCTL_DECL(_kern_ipc);

static int sysctl_max_linkhdr(SYSCTL_HANDLER_ARGS) {
    return sysctl_int_through(oidp, max_linkhdr, req, [](int v) { return sysctl_kern_ipc_max_linkhdr(nullptr, &v); });
}
static int sysctl_max_protohdr(SYSCTL_HANDLER_ARGS) {
    return sysctl_int_through(oidp, max_protohdr, req, [](int v) { return sysctl_kern_ipc_max_protohdr(nullptr, &v); });
}
SYSCTL_PROC(_kern_ipc, OID_AUTO, max_linkhdr, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_max_linkhdr, "I");
SYSCTL_PROC(_kern_ipc, OID_AUTO, max_protohdr, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_max_protohdr, "I");
SYSCTL_INT(_kern_ipc, OID_AUTO, max_hdr, CTLFLAG_RW, &max_hdr, 0);
SYSCTL_INT(_kern_ipc, OID_AUTO, max_datalen, CTLFLAG_RW, &max_datalen, 0);

template <typename F>
static void each_protosw(F&& fn) {
    for (domain* dp = domains; dp != nullptr; dp = dp->dom_next)
        for (protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) fn(pr);
}

void net_init_domain(domain* dp) {
    SplGuard g(splnet);
    if (dp->dom_init != nullptr) dp->dom_init();
    for (protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
        if (pr->pr_usrreqs == nullptr)
            panic("domaininit: %ssw[%d] has no usrreqs!", dp->dom_name,
                  static_cast<int>(pr - dp->dom_protosw));
        if (pr->pr_init != nullptr) pr->pr_init();
    }
    max_hdr_recompute();
}

void net_add_domain(domain* dp) {
    {
        SplGuard g(splnet);
        dp->dom_next = domains;
        domains = dp;
    }
    net_init_domain(dp);
}

void domaininit(void*) {
    socket_zone = zinit("socket", sizeof(socket), maxsockets, ZONE_INTERRUPT, 1);
    if (max_linkhdr < MIN_LINKHDR) max_linkhdr = MIN_LINKHDR;
    max_hdr_recompute();
    (void)timeout(pffasttimo, nullptr, 1);
    (void)timeout(pfslowtimo, nullptr, 1);
}

static domain* pffinddomain(int family) {
    for (domain* dp = domains; dp != nullptr; dp = dp->dom_next)
        if (dp->dom_family == family) return dp;
    return nullptr;
}

protosw* pffindtype(int family, int type) {
    domain* dp = pffinddomain(family);
    if (dp == nullptr) return nullptr;
    for (protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
        if (pr->pr_type != 0 && pr->pr_type == type) return pr;
    return nullptr;
}

// An exact match wins; otherwise the first wildcard entry: any entry of protocol 0 in the
// routing domain, or a raw entry of protocol 0 for a raw socket.
protosw* pffindproto(int family, int protocol, int type) {
    if (family == AF_UNSPEC) return nullptr;
    domain* dp = pffinddomain(family);
    if (dp == nullptr) return nullptr;
    protosw* maybe = nullptr;
    for (protosw* pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
        if (pr->pr_protocol == protocol && pr->pr_type == type) return pr;
        bool wild = family == AF_ROUTE || (type == SOCK_RAW && pr->pr_type == SOCK_RAW);
        if (wild && pr->pr_protocol == 0 && maybe == nullptr) maybe = pr;
    }
    return maybe;
}

void pfctlinput(int cmd, sockaddr* sa) {
    each_protosw([&](protosw* pr) {
        if (pr->pr_ctlinput != nullptr) pr->pr_ctlinput(cmd, sa, nullptr);
    });
}

void pffasttimo(void*) {
    each_protosw([](protosw* pr) {
        if (pr->pr_fasttimo != nullptr) pr->pr_fasttimo();
    });
    (void)timeout(pffasttimo, nullptr, hz / 5);
}

void pfslowtimo(void*) {
    if (m_reclaim_wanted) {
        m_reclaim_wanted = false;
        m_reclaim();
    }
    each_protosw([](protosw* pr) {
        if (pr->pr_slowtimo != nullptr) pr->pr_slowtimo();
    });
    (void)timeout(pfslowtimo, nullptr, hz / 2);
}

int pru_accept_notsupp(socket*, sockaddr**) { return EOPNOTSUPP; }
int pru_connect_notsupp(socket*, sockaddr*, proc*) { return EOPNOTSUPP; }
int pru_connect2_notsupp(socket*, socket*) { return EOPNOTSUPP; }
int pru_control_notsupp(socket*, u_long, caddr_t, void*, proc*) { return EOPNOTSUPP; }
int pru_listen_notsupp(socket*, proc*) { return EOPNOTSUPP; }
int pru_rcvd_notsupp(socket*, int) { return EOPNOTSUPP; }
int pru_rcvoob_notsupp(socket*, mbuf*, int) { return EOPNOTSUPP; }

}  // namespace rk
