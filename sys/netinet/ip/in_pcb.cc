// Internet pcbs: allocation, binding (with the ephemeral-port ranges), connection, detach and
// the socket-address requests. Lists and hashes change at splnet.
#include "netinet/ip/in_pcb.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/support/random.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_rmx.h"
#include "netinet/ip/in_rtlookup.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip_sockopt.h"

namespace rk {

in_ipparams in_default_parameters = {0, 0, 64, 1, 0, 0, 0, {}};
u_int (*in_pcb_ppcb_unit)(const inpcb* inp);

static bool is_tcp(const inpcb* inp) {
    return inp->inp_socket != nullptr && inp->inp_socket->so_proto != nullptr &&
           inp->inp_socket->so_proto->pr_protocol == IPPROTO_TCP;
}

// The superuser test of a request: the process when there is one, else the socket's owner.
static int in_suser(const inpcb* inp, proc* p) {
    if (p != nullptr) return suser(p);
    return suser_xxx(inp->inp_socket->so_cred, nullptr, 0);
}

int in_pcballoc(socket* so, inpcbinfo* pcbinfo, proc*) {
    auto* inp = static_cast<inpcb*>(malloc(sizeof(inpcb), M_PCB, M_NOWAIT | M_ZERO));
    if (inp == nullptr) return ENOBUFS;
    inp->inp_gencnt = ++pcbinfo->ipi_gencnt;
    inp->inp_pcbinfo = pcbinfo;
    inp->inp_socket = so;
    inp->inp_ip = in_default_parameters;
    {
        SplGuard g(splnet);
        pcbinfo->ipi_listhead->insert_head(inp);
        pcbinfo->ipi_count++;
    }
    so->so_pcb = inp;
    return 0;
}

// Whether a is one of the router's addresses in the pcb's table (local, broadcast or
// multicast next hop).
static bool in_pcb_addr_is_ours(inpcb* inp, uint32_t a) {
    u_int unit = is_tcp(inp) && in_pcb_ppcb_unit != nullptr ? in_pcb_ppcb_unit(inp) : 0;
    rtb* t = in_rtb_lookup(AF_INET, inp, unit, 0);
    if (t == nullptr) return false;
    rt* r = ip_rtmatch(IP_RTM_IFNH, a, 0, t);
    if (r == nullptr) return false;
    rnh* nh = (r->rt_flags & RTF_PERPREFIX) ? rt_get_final_nexthop(r, 0) : r->rt_nh;
    return nh != nullptr && (nh->rnh_type == RNH_LOCAL ||
                             (nh->rnh_type >= RNH_BROADCAST && nh->rnh_type <= RNH_MDISCARD));
}

// The ephemeral range of the pcb: first, last and the cursor that keeps the last port used.
static int in_pcb_range(inpcb* inp, proc* p, int* first, int* last, uint16_t** lastp) {
    inpcbinfo* info = inp->inp_pcbinfo;
    if (inp->inp_ip.ip_flags & INP_HIGHPORT) {
        *first = ipport_hifirstauto;
        *last = ipport_hilastauto;
        *lastp = &info->ipi_lasthi;
    } else if (inp->inp_ip.ip_flags & INP_LOWPORT) {
        if (int err = in_suser(inp, p); err != 0) return EACCES;
        *first = ipport_lowfirstauto;
        *last = ipport_lowlastauto;
        *lastp = &info->ipi_lastlow;
    } else {
        *first = ipport_firstauto;
        *last = ipport_lastauto;
        *lastp = &info->ipi_lastport;
    }
    return 0;
}

static bool port_free(inpcb* inp, in_addr laddr, int port, int wild) {
    return in_pcblookup_local(inp->inp_pcbinfo, laddr, htons(static_cast<uint16_t>(port)),
                              in_pcb_lookup_table(inp), in_pcb_lookup_lr(inp), wild) == nullptr;
}

// Picks a free port of the range from a random start; 0 when every one is taken.
static int in_pcb_pickport(inpcb* inp, int first, int last, int wild) {
    in_addr la = inp->inp_laddr;
    int lo = first < last ? first : last, hi = first < last ? last : first;
    int start = lo + static_cast<int>(arc4random() % static_cast<uint32_t>(hi - lo + 1));
    if (first > last) {
        for (int port = start; port >= last; port--)
            if (port_free(inp, la, port, wild)) return port;
        for (int port = start + 1; port <= first; port++)
            if (port_free(inp, la, port, wild)) return port;
    } else {
        for (int port = start; port <= last; port++)
            if (port_free(inp, la, port, wild)) return port;
        for (int port = first; port < start; port++)
            if (port_free(inp, la, port, wild)) return port;
    }
    return 0;
}

// The checks of an explicit port: privilege, another user's binding, reuse options.
static int in_pcb_port_check(inpcb* inp, in_addr a, uint16_t lport, int reuseport, int wild, proc* p) {
    socket* so = inp->inp_socket;
    if (ntohs(lport) < IPPORT_RESERVED && in_suser(inp, p) != 0) return EACCES;
    u_int x = in_pcb_lookup_table(inp), lr = in_pcb_lookup_lr(inp);
    if (so->so_cred != nullptr && so->so_cred->cr_uid != 0) {
        inpcb* t = in_pcblookup_local(inp->inp_pcbinfo, a, lport, x, lr, 1);
        if (t != nullptr && t->inp_socket != nullptr && t->inp_socket->so_cred != nullptr &&
            t->inp_socket->so_cred->cr_uid != so->so_cred->cr_uid)
            return EADDRINUSE;
    }
    inpcb* t = in_pcblookup_local(inp->inp_pcbinfo, a, lport, x, lr, wild);
    if (t != nullptr && (reuseport & t->inp_socket->so_options) == 0) return EADDRINUSE;
    return 0;
}

int in_pcbbind(inpcb* inp, sockaddr* nam, proc* p) {
    socket* so = inp->inp_socket;
    if (inp->inp_lport != 0 || inp->inp_laddr.s_addr != INADDR_ANY) return EINVAL;
    int wild = (so->so_options & (SO_REUSEADDR | SO_REUSEPORT)) == 0;
    int reuseport = so->so_options & SO_REUSEPORT;
    uint16_t lport = 0;
    if (nam != nullptr) {
        auto* sin = reinterpret_cast<sockaddr_in*>(nam);
        if (nam->sa_len != sizeof(sockaddr_in)) return EINVAL;
        if (sin->sin_family != AF_INET) return EAFNOSUPPORT;
        lport = sin->sin_port;
        uint32_t a = sin->sin_addr.s_addr;
        if (IN_MULTICAST(ntohl(a))) {
            if (so->so_options & SO_REUSEADDR) reuseport = SO_REUSEADDR | SO_REUSEPORT;
        } else if (a != INADDR_ANY && !in_pcb_addr_is_ours(inp, a)) {
            return EADDRNOTAVAIL;
        }
        if (lport != 0) {
            if (int err = in_pcb_port_check(inp, sin->sin_addr, lport, reuseport, wild, p); err != 0)
                return err;
        }
        inp->inp_laddr = sin->sin_addr;
    }
    if (lport == 0) {
        inp->inp_ip.ip_flags |= INP_ANONPORT;
        int first, last;
        uint16_t* lastp;
        if (int err = in_pcb_range(inp, p, &first, &last, &lastp); err != 0) {
            inp->inp_laddr.s_addr = INADDR_ANY;
            return err;
        }
        int port = in_pcb_pickport(inp, first, last, wild);
        if (port == 0) {
            inp->inp_laddr.s_addr = INADDR_ANY;
            return EADDRNOTAVAIL;
        }
        *lastp = static_cast<uint16_t>(port);
        lport = htons(static_cast<uint16_t>(port));
    }
    inp->inp_lport = lport;
    if (int err = in_pcbinshash(inp); err != 0) {
        inp->inp_laddr.s_addr = INADDR_ANY;
        inp->inp_lport = 0;
        return err;
    }
    return 0;
}

// The source for a destination: the table's primary, or in_primary over the route to it.
static uint32_t in_pcb_source(inpcb* inp, uint32_t dst, bool dontroute) {
    rtb* t = in_rtb_lookup(AF_INET, inp, 0, 0);
    bool bcast = IN_MULTICAST(ntohl(dst)) || dst == INADDR_BROADCAST;
    if (!bcast && (inp->inp_socket->so_options & SO_OPT800)) {
        in_rtb_block* b = t != nullptr ? in_rtb_blockp(t) : nullptr;
        return b != nullptr ? b->irb_primary : 0;
    }
    rnh* nh = nullptr;
    if (!bcast) {
        rt* r = inp->inp_route;
        if (r == nullptr && t != nullptr) r = ip_rtmatch(dontroute ? IP_RTM_IFNH : IP_RTM_ODD, dst, 0, t);
        if (r != nullptr) nh = rt_get_final_nexthop(r, 0);
    } else if (inp->inp_ip.ip_bound_ifl == 0) {
        rtb* pt = t != nullptr ? t : rt_table_default[AF_INET];
        if (pt != nullptr && pt->rtb_primary != nullptr && pt->rtb_primary->iff_ifl != nullptr)
            inp->inp_ip.ip_bound_ifl = pt->rtb_primary->iff_ifl->ifl_index;
    }
    return in_primary(t, nh, inp->inp_ip.ip_bound_ifl, 0, dontroute ? SO_DONTROUTE : 0);
}

int in_pcbladdr(inpcb* inp, sockaddr* nam, in_addr* out) {
    auto* sin = reinterpret_cast<sockaddr_in*>(nam);
    if (nam->sa_len != sizeof(sockaddr_in)) return EINVAL;
    if (sin->sin_family != AF_INET) return EAFNOSUPPORT;
    if (sin->sin_port == 0) return EADDRNOTAVAIL;
    bool dontroute = inp->inp_socket->so_options & SO_DONTROUTE;
    uint32_t dst = sin->sin_addr.s_addr;
    if (inp->inp_route != nullptr && (dontroute || !in_rmx_route_is(inp->inp_route, dst)))
        in_rtfree(inp, 0);
    if (is_tcp(inp) && inp->inp_route == nullptr) {
        if (in_rtlookup(inp, dst, in_rtb_lookup(AF_INET, inp, 0, 0)) == nullptr) return ENOMEM;
    }
    if (inp->inp_laddr.s_addr != INADDR_ANY) {
        *out = inp->inp_laddr;
        return 0;
    }
    uint32_t src;
    {
        SplGuard g(splnet);
        src = in_pcb_source(inp, dst, dontroute);
    }
    if (src == 0) {
        in_rtfree(inp, 0);
        return EADDRNOTAVAIL;
    }
    out->s_addr = src;
    return 0;
}

int in_pcbconnect(inpcb* inp, sockaddr* nam, proc* p) {
    in_addr src;
    if (int err = in_pcbladdr(inp, nam, &src); err != 0) return err;
    auto* sin = reinterpret_cast<sockaddr_in*>(nam);
    if (in_pcblookup_hash(inp->inp_pcbinfo, sin->sin_addr, sin->sin_port, src, inp->inp_lport, 0,
                          inp->inp_rtbl_index != 0 ? inp->inp_rtbl_index : MATCH_ANY_ROUTE_TABLE) != nullptr)
        return EADDRINUSE;
    if (inp->inp_laddr.s_addr == INADDR_ANY) {
        if (inp->inp_lport == 0) {
            if (int err = in_pcbbind(inp, nullptr, p); err != 0) return err;
        }
        inp->inp_laddr = src;
    }
    inp->inp_faddr = sin->sin_addr;
    inp->inp_fport = sin->sin_port;
    in_pcbrehash(inp);
    return 0;
}

void in_pcbdisconnect(inpcb* inp) {
    in_rtfree(inp, 0);
    inp->inp_faddr.s_addr = INADDR_ANY;
    inp->inp_fport = 0;
    in_pcbrehash(inp);
    if (inp->inp_socket->so_state & SS_NOFDREF) in_pcbdetach(inp);
}

void in_pcbdetach(inpcb* inp) {
    socket* so = inp->inp_socket;
    inp->inp_gencnt = ++inp->inp_pcbinfo->ipi_gencnt;
    in_pcbremlists(inp);
    so->so_pcb = nullptr;
    sofree(so);
    if (inp->inp_options != nullptr) m_free(inp->inp_options);
    in_rtfree(inp, 0);
    ip_freemoptions(inp->inp_moptions);
    inp->inp_attached = 0;
    free(inp, M_PCB);
}

static int in_sockaddr(socket* so, sockaddr** nam, bool peer) {
    auto* sin = static_cast<sockaddr_in*>(malloc(sizeof(sockaddr_in), M_SONAME, M_WAITOK | M_ZERO));
    sin->sin_len = sizeof(sockaddr_in);
    sin->sin_family = AF_INET;
    SplGuard g(splnet);
    inpcb* inp = sotoinpcb(so);
    if (inp == nullptr) {
        free(sin, M_SONAME);
        return ECONNRESET;
    }
    sin->sin_port = peer ? inp->inp_fport : inp->inp_lport;
    sin->sin_addr = peer ? inp->inp_faddr : inp->inp_laddr;
    *nam = reinterpret_cast<sockaddr*>(sin);
    return 0;
}

int in_setsockaddr(socket* so, sockaddr** nam) { return in_sockaddr(so, nam, false); }
int in_setpeeraddr(socket* so, sockaddr** nam) { return in_sockaddr(so, nam, true); }

void in_pcbinherit(inpcb* inp, const inpcb* listener) {
    uint16_t flags = inp->inp_ip.ip_flags;
    inp->inp_ip = listener->inp_ip;
    inp->inp_ip.ip_flags = flags;
    inp->inp_rtbl_index = listener->inp_rtbl_index;
}

void in_losing(inpcb*) {}

}  // namespace rk
