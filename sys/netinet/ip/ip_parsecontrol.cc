// The level-0 control messages of a UDP or raw-IP send. A route table or unit named here
// obeys the same privilege rule as the socket options that set them for good.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/af.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip.h"
#include "netinet/ip/ip_input_impl.h"
#include "netinet/ip/ip_parsecontrol.h"
#include "netinet/ip/ip_sockopt.h"

namespace rk {

int ip_checkopts(const ipoptrec* rec) {
    int len = rec->ior_len;
    if (len < 1 || len > IP_MAX_OPTLEN || len % 4 != 0) return EINVAL;
    const auto* cp = reinterpret_cast<const uint8_t*>(rec + 1);
    bool seen = false;
    for (int off = 0, olen; off < len && cp[off] != IPOPT_EOL; off += olen) {
        if (cp[off] == IPOPT_NOP) {
            olen = 1;
            continue;
        }
        if (off + 1 >= len) return EMSGSIZE;
        olen = cp[off + IPOPT_OLEN];
        if (olen == 0 || olen > len - off) return EMSGSIZE;
        if (cp[off] != IPOPT_LSRR && cp[off] != IPOPT_SSRR) continue;
        if (seen || olen < 3 || cp[off + IPOPT_OFFSET] != IPOPT_MINOFF || (olen & 3) != 3) return EINVAL;
        seen = true;
        int naddr = (olen - 3) / 4;
        for (int i = 0; i < naddr; i++) {
            uint8_t b = cp[off + 3 + 4 * i];
            if (b < 1 || b > 223) return EADDRNOTAVAIL;
        }
        int want = naddr > 0 ? off + 3 + 4 * (naddr - 1) : 0;
        if (rec->ior_firsthop != want) return EINVAL;
    }
    return !seen && rec->ior_firsthop != 0 ? EINVAL : 0;
}

static bool ctl_privileged(const inpcb* inp) {
    return suser_xxx(inp->inp_socket->so_cred, nullptr, 0) == 0;
}

static int ctl_unit(const inpcb* inp, const uint8_t* d, uint32_t len, u_int* unit) {
    if (len < 16 || len < d[0] + sizeof(cmsghdr)) return EMSGSIZE;
    if (d[0] <= 3 || d[1] != 18) return EINVAL;
    uint16_t u;
    memcpy(&u, d + 2, 2);
    if (u != 0 && !ctl_privileged(inp)) {
        iff* f = iff_find_by_index(AF_INET, u);
        rtb* t = f != nullptr ? in_iff_rtb(f) : nullptr;
        const socket* so = inp->inp_socket;
        if (t == nullptr || so->so_rtbl_index == LOGICAL_ROUTER_ID_UNSPEC || t->rtb_lrid != so->so_rtbl_index)
            return EPERM;
    }
    *unit = u;
    return 0;
}

static int ctl_one(inpcb* inp, bool mcast, int type, const uint8_t* d, uint32_t len, ip_sendctl* out) {
    uint32_t v = 0;
    if (type != IP_CTL_OPTIONS && type != IP_CTL_SECOND_IFL && type != IP_CTL_LOOKUP_IFL && type != IP_CTL_69) {
        if (len < 16) return EMSGSIZE;
        memcpy(&v, d, 4);
    }
    switch (type) {
    case IP_CTL_OPTIONS: {
        if (len < 16) return EMSGSIZE;
        const auto* rec = reinterpret_cast<const ipoptrec*>(d);
        if (len < rec->ior_len + 16u) return EMSGSIZE;
        if (int err = ip_checkopts(rec); err != 0) return err;
        out->opts = rec;
        return 0;
    }
    case IP_CTL_SRCADDR:
        if (v == 0 || mcast || in_table_is_local(in_rtb_lookup(AF_INET, inp, out->lookup_ifl, 0), v)) {
            out->src = v;
            out->src_given = true;
        }
        return 0;
    case IP_CTL_SECOND_IFL: return ctl_unit(inp, d, len, &out->second_ifl);
    case IP_CTL_LOOKUP_IFL: return ctl_unit(inp, d, len, &out->lookup_ifl);
    case IP_CTL_RTBL: {
        auto idx = static_cast<int32_t>(v);
        if (idx < 0 || idx > 0xffff) return EINVAL;
        const socket* so = inp->inp_socket;
        rtb* t = rt_table_lookup(AF_INET, static_cast<u_int>(idx));
        if (!ctl_privileged(inp) &&
            (t == nullptr || so->so_rtbl_index == LOGICAL_ROUTER_ID_UNSPEC || t->rtb_lrid != so->so_rtbl_index))
            return EPERM;
        out->rtbl_index = idx;
        return 0;
    }
    case IP_CTL_GATEWAY:
        out->gw = v;
        out->gw_given = true;
        return 0;
    case IP_CTL_69:
        if (len < 20) return EMSGSIZE;
        if (d[1] == 0 || d[1] * 4u + 16 > len) return EINVAL;
        out->rec69 = d;
        return 0;
    default: return 0;
    }
}

int ip_parsecontrol(mbuf* control, inpcb* inp, bool mcast, ip_sendctl* out) {
    if (control == nullptr) return 0;
    // A chain of several buffers is walked in its first one; sockargs builds a single one.
    const auto* base = mtod<const uint8_t*>(control);
    uint32_t total = static_cast<uint32_t>(control->m_len);
    for (uint32_t at = 0; total - at >= sizeof(cmsghdr);) {
        cmsghdr h;
        memcpy(&h, base + at, sizeof h);
        if (h.cmsg_len < sizeof(cmsghdr) || h.cmsg_len > total - at) return EMSGSIZE;
        if (h.cmsg_level == IPPROTO_IP) {
            if (int err = ctl_one(inp, mcast, h.cmsg_type, base + at + sizeof h, h.cmsg_len, out); err != 0)
                return err;
        }
        uint32_t step = cmsg_align(h.cmsg_len);
        if (step >= total - at) break;
        at += step;
    }
    return 0;
}

}  // namespace rk
