// Level-0 socket options of internet sockets. Options that move a socket onto another route
// table or unit need the superuser or must stay inside the socket's own logical router.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/af.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip_sockopt.h"

namespace rk {

static int opt_suser(const socket* so, const sockopt* sopt) {
    if (sopt->sopt_p != nullptr) return suser(sopt->sopt_p);
    return suser_xxx(so->so_cred, nullptr, 0);
}

int ip_opt_suser(const socket* so, const sockopt* sopt) { return opt_suser(so, sopt); }

// Whether table t may be reached by the socket without privilege: it belongs to the socket's
// own logical router.
static bool table_in_own_lr(const socket* so, const rtb* t) {
    return so->so_rtbl_index != LOGICAL_ROUTER_ID_UNSPEC && t != nullptr && t->rtb_lrid == so->so_rtbl_index;
}

static int set_rtbl_index(socket* so, sockopt* sopt, inpcb* inp, int v) {
    if (v < 0 || v > 0xffff) return EINVAL;
    if (v != 0 && opt_suser(so, sopt) != 0 && !table_in_own_lr(so, rt_table_lookup(AF_INET, static_cast<u_int>(v))))
        return EPERM;
    inp->inp_rtbl_index = static_cast<uint16_t>(v);
    return 0;
}

int ip_unit_allowed(socket* so, sockopt* sopt, u_int unit) {
    if (opt_suser(so, sopt) == 0) return 0;
    iff* f = iff_find_by_index(AF_INET, unit);
    return f != nullptr && table_in_own_lr(so, in_iff_rtb(f)) ? 0 : EPERM;
}

static int set_bound_ifl(socket* so, sockopt* sopt, inpcb* inp, int v) {
    if (v < 0 || v > 0xffff) return EINVAL;
    if (v != 0) {
        if (int err = ip_unit_allowed(so, sopt, static_cast<u_int>(v)); err != 0) return err;
    }
    inp->inp_ip.ip_bound_ifl = static_cast<uint16_t>(v);
    return 0;
}

static void set_flag(inpcb* inp, uint16_t flag, int v) {
    if (v) inp->inp_ip.ip_flags |= flag;
    else inp->inp_ip.ip_flags &= static_cast<uint16_t>(~flag);
}

// Option 1: raw option bytes, stored as a record without first hop.
static int set_options(sockopt* sopt, inpcb* inp) {
    if (sopt->sopt_valsize > IP_MAX_OPTLEN) return EMSGSIZE;
    if (sopt->sopt_valsize == 0) {
        if (inp->inp_options != nullptr) m_free(inp->inp_options);
        inp->inp_options = nullptr;
        return 0;
    }
    mbuf* m = m_get(sopt->sopt_p != nullptr ? M_WAIT : M_DONTWAIT, MT_SOOPTS);
    if (m == nullptr) return ENOBUFS;
    auto* rec = mtod<ipoptrec*>(m);
    rec->ior_len = static_cast<uint16_t>(sopt->sopt_valsize);
    rec->ior_firsthop = 0;
    int err = sooptcopyin(sopt, rec + 1, sopt->sopt_valsize, sopt->sopt_valsize);
    if (err == 0) err = ip_checkoptions(rec, nullptr);
    if (err != 0) {
        m_free(m);
        return err;
    }
    m->m_len = rec->ior_len + static_cast<int>(sizeof(ipoptrec));
    if (inp->inp_options != nullptr) m_free(inp->inp_options);
    inp->inp_options = m;
    return 0;
}

// Option 8: a whole record with its first hop.
static int set_retopts(sockopt* sopt, inpcb* inp) {
    uint8_t buf[sizeof(ipoptrec) + IP_MAX_OPTLEN];
    size_t n = sopt->sopt_valsize;
    if (n < sizeof(ipoptrec) || n > sizeof buf) return EINVAL;
    if (int err = sooptcopyin(sopt, buf, n, n); err != 0) return err;
    auto* rec = reinterpret_cast<ipoptrec*>(buf);
    if (rec->ior_len + sizeof(ipoptrec) > n) return EINVAL;
    if (int err = ip_checkoptions(rec, nullptr); err != 0) return err;
    if (rec->ior_len == 0) {
        if (inp->inp_options != nullptr) m_free(inp->inp_options);
        inp->inp_options = nullptr;
        return 0;
    }
    mbuf* m = ip_saveoptions(rec, nullptr, inp->inp_options, M_DONTWAIT, 0);
    inp->inp_options = m;
    return m != nullptr ? 0 : ENOBUFS;
}

static int ip_setopt(socket* so, sockopt* sopt, inpcb* inp) {
    int name = sopt->sopt_name;
    if (name == IP_OPTIONS) return set_options(sopt, inp);
    if (name == IP_RETOPTS) return set_retopts(sopt, inp);
    switch (name) {
    case IP_MULTICAST_IF: case IP_ADD_MEMBERSHIP: case IP_DROP_MEMBERSHIP:
    case IP_ADD_MEMBERSHIP_IFL: case IP_DROP_MEMBERSHIP_IFL: case IP_MULTICAST_IFL:
        return ip_setmoptions(sopt, inp, &inp->inp_moptions);
    case IP_MULTICAST_VIF: return EOPNOTSUPP;
    default: break;
    }
    int v = 0;
    if (int err = sooptcopyin(sopt, &v, sizeof v, sizeof v); err != 0) return err;
    switch (name) {
    case IP_TOS: inp->inp_ip.ip_tos = static_cast<uint8_t>(v); return 0;
    case IP_TTL:
        if (static_cast<uint8_t>(v) == 0) return EINVAL;
        inp->inp_ip.ip_ttl = static_cast<uint8_t>(v);
        return 0;
    case IP_MULTICAST_TTL: inp->inp_ip.ip_mttl = static_cast<uint8_t>(v) == 0 ? 1 : static_cast<uint8_t>(v); return 0;
    case IP_RECVOPTS: set_flag(inp, INP_RECVOPTS, v); return 0;
    case IP_RECVRETOPTS: set_flag(inp, INP_RECVRETOPTS, v); return 0;
    case IP_RECVDSTADDR: set_flag(inp, INP_RECVDSTADDR, v); return 0;
    case IP_MULTICAST_LOOP: set_flag(inp, INP_OPT11, v); return 0;
    case IP_RECVIF: set_flag(inp, INP_RECVIF, v); return 0;
    case IP_DONTFRAG: set_flag(inp, INP_DONTFRAG, v); return 0;
    case IP_PORTRANGE:
        if (v < IP_PORTRANGE_DEFAULT || v > IP_PORTRANGE_LOW) return EINVAL;
        inp->inp_ip.ip_flags &= static_cast<uint16_t>(~(INP_HIGHPORT | INP_LOWPORT));
        if (v == IP_PORTRANGE_HIGH) inp->inp_ip.ip_flags |= INP_HIGHPORT;
        if (v == IP_PORTRANGE_LOW) inp->inp_ip.ip_flags |= INP_LOWPORT;
        return 0;
    case IP_BOUND_IFL: return set_bound_ifl(so, sopt, inp, v);
    case IP_RTBL_INDEX: return set_rtbl_index(so, sopt, inp, v);
    case IP_ANY_RTBL:
        // Without a logical router of its own, the socket would hear every router's tables.
        if (v && so->so_rtbl_index == LOGICAL_ROUTER_ID_UNSPEC && opt_suser(so, sopt) != 0) return EPERM;
        set_flag(inp, INP_ANYTABLE, v);
        return 0;
    default: return ENOPROTOOPT;
    }
}

static int ip_getopt(sockopt* sopt, inpcb* inp) {
    int v;
    uint16_t f = inp->inp_ip.ip_flags;
    switch (sopt->sopt_name) {
    case IP_OPTIONS: {
        mbuf* m = inp->inp_options;
        if (m == nullptr) return sooptcopyout(sopt, nullptr, 0);
        auto* rec = mtod<ipoptrec*>(m);
        return sooptcopyout(sopt, rec + 1, rec->ior_len);
    }
    case IP_RETOPTS: {
        static const uint8_t zero[sizeof(ipoptrec)] = {};
        mbuf* m = inp->inp_options;
        if (m == nullptr) return sooptcopyout(sopt, zero, sizeof zero);
        return sooptcopyout(sopt, mtod<const void*>(m), static_cast<size_t>(m->m_len));
    }
    case IP_TOS: v = inp->inp_ip.ip_tos; break;
    case IP_TTL: v = inp->inp_ip.ip_ttl; break;
    case IP_MULTICAST_TTL: return sooptcopyout(sopt, &inp->inp_ip.ip_mttl, 1);
    case IP_MULTICAST_LOOP: {
        uint8_t b = (f & INP_OPT11) != 0;
        return sooptcopyout(sopt, &b, 1);
    }
    case IP_RECVOPTS: v = (f & INP_RECVOPTS) != 0; break;
    case IP_RECVRETOPTS: v = (f & INP_RECVRETOPTS) != 0; break;
    case IP_RECVDSTADDR: v = (f & INP_RECVDSTADDR) != 0; break;
    case IP_RECVIF: v = (f & INP_RECVIF) != 0; break;
    case IP_DONTFRAG: v = (f & INP_DONTFRAG) != 0; break;
    case IP_ANY_RTBL: v = (f & INP_ANYTABLE) != 0; break;
    case IP_MULTICAST_IF: return sooptcopyout(sopt, &inp->inp_ip.ip_mcast_addr, 4);
    case IP_ADD_MEMBERSHIP: case IP_DROP_MEMBERSHIP: case IP_ADD_MEMBERSHIP_IFL: case IP_DROP_MEMBERSHIP_IFL:
        return EOPNOTSUPP;
    case IP_PORTRANGE: v = (f & INP_HIGHPORT) ? IP_PORTRANGE_HIGH : (f & INP_LOWPORT) ? IP_PORTRANGE_LOW : 0; break;
    case IP_MULTICAST_IFL: {
        uint32_t r[2] = {inp->inp_ip.ip_mcast_addr, inp->inp_ip.ip_bound_ifl};
        return sooptcopyout(sopt, r, sizeof r);
    }
    case IP_BOUND_IFL: return sooptcopyout(sopt, &inp->inp_ip.ip_bound_ifl, 2);
    case IP_RTBL_INDEX: v = inp->inp_rtbl_index; break;
    default: return ENOPROTOOPT;
    }
    return sooptcopyout(sopt, &v, sizeof v);
}

int ip_ctloutput(socket* so, sockopt* sopt) {
    if (sopt->sopt_level != IPPROTO_IP) return EINVAL;
    inpcb* inp = sotoinpcb(so);
    if (inp == nullptr) return ECONNRESET;
    return sopt->sopt_dir == SOPT_SET ? ip_setopt(so, sopt, inp) : ip_getopt(sopt, inp);
}

}  // namespace rk
