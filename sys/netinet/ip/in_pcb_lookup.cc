// Pcb lookups confined to route tables and logical routers, the hashes that serve them, the
// error notification of a destination's pcbs and the ephemeral-port range sysctls.
#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip_ctl.h"

namespace rk {

int ipport_lowfirstauto = 1023;
int ipport_lowlastauto = 600;
int ipport_firstauto = 1024;
int ipport_lastauto = 5000;
int ipport_hifirstauto = 49152;
int ipport_hilastauto = 65535;
int lrdebug;

bool match_lr_index(u_int slr_idx, int af, u_int rtbl_idx, int matchtype, u_int lrid) {
    RK_ASSERT(slr_idx != LOGICAL_ROUTER_ID_UNSPEC);
    if (matchtype == MATCH_RTBL_ID) {
        RK_ASSERT(rtbl_idx != (uint16_t)MATCH_ANY_ROUTE_TABLE);
        rtb* t = rt_table_lookup(af, rtbl_idx);
        if (t == nullptr) return false;
        lrid = t->rtb_lrid;
    } else {
        RK_ASSERT(matchtype == MATCH_LR_ID);
    }
    bool ok = slr_idx == lrid;
    if (lrdebug & 1) {
        if (ok) log(LOG_DEBUG, "%s(): matched any route table for lr %d\n", "match_lr_index", lrid);
        else log(LOG_DEBUG, "%s(): rlrid %d does not match slrid %d\n", "match_lr_index", lrid, slr_idx);
    }
    return ok;
}

bool match_inp_rtbl_index(int af, const inpcb* inp, u_int x, int matchtype, u_int lrid) {
    if (inp == nullptr || x == MATCH_ANY_ROUTE_TABLE) return true;
    if (!(inp->inp_ip.ip_flags & INP_ANYTABLE)) {
        if (inp->inp_rtbl_index != 0) return inp->inp_rtbl_index == x;
        if (inp->inp_ip.ip_bound_ifl != 0) {
            iff* f = iff_find_by_index(af, inp->inp_ip.ip_bound_ifl);
            rtb* t = f != nullptr ? in_iff_rtb(f) : nullptr;
            return t != nullptr && t->rtb_id == x;
        }
    }
    const socket* so = inp->inp_socket;
    if (so == nullptr || so->so_rtbl_index == LOGICAL_ROUTER_ID_UNSPEC) {
        // Any table, but without a logical router of its own: the default router's tables
        // only, never another router's.
        if (!(inp->inp_ip.ip_flags & INP_ANYTABLE) || matchtype != MATCH_RTBL_ID) return true;
        rtb* t = rt_table_lookup(af, x);
        rtb* d = rt_table_default[af];
        return t != nullptr && d != nullptr && t->rtb_lrid == d->rtb_lrid;
    }
    return match_lr_index(so->so_rtbl_index, af, x, matchtype, lrid);
}

u_int in_pcb_lookup_table(const inpcb* inp) {
    const socket* so = inp->inp_socket;
    if (inp->inp_rtbl_index == 0 && (so == nullptr || so->so_rtbl_index == LOGICAL_ROUTER_ID_UNSPEC))
        return MATCH_ANY_ROUTE_TABLE;
    return inp->inp_rtbl_index;
}

u_int in_pcb_lookup_lr(const inpcb* inp) {
    const socket* so = inp->inp_socket;
    return so != nullptr ? so->so_rtbl_index : LOGICAL_ROUTER_ID_UNSPEC;
}

static inpcbhashhead* conn_chain(inpcbinfo* info, uint32_t faddr, uint16_t fport, uint16_t lport) {
    return &info->ipi_hashbase[INP_PCBHASH(faddr, fport, lport, info->ipi_hashmask)];
}

static inpcbporthead* port_chain(inpcbinfo* info, uint16_t lport) {
    return &info->ipi_porthashbase[INP_PCBPORTHASH(lport, info->ipi_porthashmask)];
}

static inpcbport* port_group(inpcbinfo* info, uint16_t lport) {
    for (inpcbport* phd : *port_chain(info, lport))
        if (phd->phd_port == lport) return phd;
    return nullptr;
}

inpcb* in_pcblookup_local(inpcbinfo* info, in_addr laddr, u_int lport_arg, u_int x, u_int lr, int wild_okay) {
    auto lport = static_cast<uint16_t>(lport_arg);
    if (!wild_okay) {
        for (inpcb* inp : *conn_chain(info, INADDR_ANY, 0, lport))
            if (inp->inp_faddr.s_addr == INADDR_ANY && inp->inp_laddr.s_addr == laddr.s_addr &&
                inp->inp_lport == lport && match_inp_rtbl_index(AF_INET, inp, x, MATCH_LR_ID, lr))
                return inp;
        return nullptr;
    }
    inpcbport* phd = port_group(info, lport);
    if (phd == nullptr) return nullptr;
    inpcb* match = nullptr;
    int matchwild = 3;
    for (inpcb* inp : phd->phd_pcblist) {
        int wildcard = inp->inp_faddr.s_addr != INADDR_ANY;
        if (inp->inp_laddr.s_addr != INADDR_ANY) {
            if (laddr.s_addr == INADDR_ANY) wildcard++;
            else if (inp->inp_laddr.s_addr != laddr.s_addr) continue;
        } else if (laddr.s_addr != INADDR_ANY) {
            wildcard++;
        }
        if (wildcard >= matchwild || !match_inp_rtbl_index(AF_INET, inp, x, MATCH_LR_ID, lr)) continue;
        match = inp;
        matchwild = wildcard;
        if (matchwild == 0) break;
    }
    return match;
}

inpcb* in_pcblookup_hash(inpcbinfo* info, in_addr faddr, u_int fport_arg, in_addr laddr, u_int lport_arg,
                         int wildcard, u_int x) {
    auto fport = static_cast<uint16_t>(fport_arg), lport = static_cast<uint16_t>(lport_arg);
    for (inpcb* inp : *conn_chain(info, faddr.s_addr, fport, lport))
        if (inp->inp_faddr.s_addr == faddr.s_addr && inp->inp_laddr.s_addr == laddr.s_addr &&
            inp->inp_fport == fport && inp->inp_lport == lport &&
            match_inp_rtbl_index(AF_INET, inp, x, MATCH_RTBL_ID, 0))
            return inp;
    if (!wildcard) return nullptr;
    inpcb* local_wild = nullptr;
    for (inpcb* inp : *conn_chain(info, INADDR_ANY, 0, lport)) {
        if (inp->inp_faddr.s_addr != INADDR_ANY || inp->inp_lport != lport) continue;
        if (!match_inp_rtbl_index(AF_INET, inp, x, MATCH_RTBL_ID, 0)) continue;
        if (inp->inp_laddr.s_addr == laddr.s_addr) return inp;
        if (inp->inp_laddr.s_addr == INADDR_ANY) local_wild = inp;
    }
    return local_wild;
}

int in_pcbinshash(inpcb* inp) {
    inpcbinfo* info = inp->inp_pcbinfo;
    SplGuard g(splnet);
    inpcbport* phd = port_group(info, inp->inp_lport);
    if (phd == nullptr) {
        phd = static_cast<inpcbport*>(malloc(sizeof(inpcbport), M_PCB, M_NOWAIT | M_ZERO));
        if (phd == nullptr) return ENOBUFS;
        phd->phd_port = inp->inp_lport;
        phd->phd_pcblist.init();
        port_chain(info, inp->inp_lport)->insert_head(phd);
    }
    inp->inp_phd = phd;
    phd->phd_pcblist.insert_head(inp);
    conn_chain(info, inp->inp_faddr.s_addr, inp->inp_fport, inp->inp_lport)->insert_head(inp);
    return 0;
}

void in_pcbrehash(inpcb* inp) {
    inpcbinfo* info = inp->inp_pcbinfo;
    SplGuard g(splnet);
    inpcbhashhead::remove(inp);
    conn_chain(info, inp->inp_faddr.s_addr, inp->inp_fport, inp->inp_lport)->insert_head(inp);
}

void in_pcbremlists(inpcb* inp) {
    inpcbinfo* info = inp->inp_pcbinfo;
    SplGuard g(splnet);
    inp->inp_gencnt = ++info->ipi_gencnt;
    if (inp->inp_lport != 0) {
        inpcbport* phd = inp->inp_phd;
        inpcbhashhead::remove(inp);
        inpcbportlist::remove(inp);
        if (phd->phd_pcblist.empty()) {
            inpcbporthead::remove(phd);
            free(phd, M_PCB);
        }
        inp->inp_phd = nullptr;
    }
    inpcbhead::remove(inp);
    info->ipi_count--;
}

void in_pcbnotify(inpcbhead* head, sockaddr* dst, u_int fport_arg, in_addr laddr, u_int lport_arg, int cmd,
                  void (*notify)(inpcb*, int)) {
    auto* sin = reinterpret_cast<sockaddr_in*>(dst);
    if (cmd < 0 || cmd >= PRC_NCMDS || dst->sa_family != AF_INET || sin->sin_addr.s_addr == INADDR_ANY)
        return;
    if (prc_is_redirect(cmd)) return;
    auto fport = static_cast<uint16_t>(fport_arg), lport = static_cast<uint16_t>(lport_arg);
    if (cmd == PRC_HOSTDEAD) {
        fport = lport = 0;
        laddr.s_addr = INADDR_ANY;
    }
    int error = inetctlerrmap[cmd];
    SplGuard g(splnet);
    for (inpcb* inp = head->first(); inp != nullptr;) {
        inpcb* next = inpcbhead::next(inp);  // notify may detach inp
        if (inp->inp_faddr.s_addr == sin->sin_addr.s_addr && inp->inp_socket != nullptr &&
            (lport == 0 || inp->inp_lport == lport) &&
            (laddr.s_addr == INADDR_ANY || inp->inp_laddr.s_addr == laddr.s_addr) &&
            (fport == 0 || inp->inp_fport == fport))
            notify(inp, error);
        inp = next;
    }
}

void in_pcbinfo_init(inpcbinfo* info, inpcbhead* head, int elements) {
    info->ipi_listhead = head;
    info->ipi_hashbase = static_cast<inpcbhashhead*>(hashinit(elements, M_PCB, &info->ipi_hashmask));
    info->ipi_porthashbase = static_cast<inpcbporthead*>(hashinit(elements, M_PCB, &info->ipi_porthashmask));
}

static void clamp(int* v, int lo, int hi) {
    if (*v <= lo) *v = lo;
    else if (*v > hi) *v = hi;
}

void sysctl_net_ipport_check() {
    // The low range is bounded by 1 and 1023: 0 and below read back 1, 1024 and above 1023.
    if (ipport_lowfirstauto <= 0) ipport_lowfirstauto = 1;
    if (ipport_lowfirstauto >= IPPORT_RESERVED) ipport_lowfirstauto = IPPORT_RESERVED - 1;
    if (ipport_lowlastauto <= 0) ipport_lowlastauto = 1;
    if (ipport_lowlastauto >= IPPORT_RESERVED) ipport_lowlastauto = IPPORT_RESERVED - 1;
    clamp(&ipport_firstauto, IPPORT_RESERVED, 65535);
    clamp(&ipport_lastauto, IPPORT_RESERVED, 65535);
    clamp(&ipport_hifirstauto, IPPORT_RESERVED, 65535);
    clamp(&ipport_hilastauto, IPPORT_RESERVED, 65535);
}

static int sysctl_ipport(SYSCTL_HANDLER_ARGS) {
    int error = sysctl_handle_int(oidp, oidp->oid_arg1, oidp->oid_arg2, req);
    if (error == 0 && req->newptr != nullptr) sysctl_net_ipport_check();
    return error;
}

SYSCTL_DECL(_net_inet_ip);
SYSCTL_NODE(_net_inet_ip, 3, portrange, CTLFLAG_RW, 0);
SYSCTL_PROC(_net_inet_ip_portrange, 1, lowfirst, CTLTYPE_INT | CTLFLAG_RW, &ipport_lowfirstauto, 0, sysctl_ipport, "I");
SYSCTL_PROC(_net_inet_ip_portrange, 2, lowlast, CTLTYPE_INT | CTLFLAG_RW, &ipport_lowlastauto, 0, sysctl_ipport, "I");
SYSCTL_PROC(_net_inet_ip_portrange, 3, first, CTLTYPE_INT | CTLFLAG_RW, &ipport_firstauto, 0, sysctl_ipport, "I");
SYSCTL_PROC(_net_inet_ip_portrange, 4, last, CTLTYPE_INT | CTLFLAG_RW, &ipport_lastauto, 0, sysctl_ipport, "I");
SYSCTL_PROC(_net_inet_ip_portrange, 5, hifirst, CTLTYPE_INT | CTLFLAG_RW, &ipport_hifirstauto, 0, sysctl_ipport, "I");
SYSCTL_PROC(_net_inet_ip_portrange, 6, hilast, CTLTYPE_INT | CTLFLAG_RW, &ipport_hilastauto, 0, sysctl_ipport, "I");

}  // namespace rk
