// Interface destinations: the subnet routes of a family's addresses, whose state the daemon
// sets (usable or not) together with the host routes under them.
#include "kern/spl.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/net_notify.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "net/route/route_table.h"

namespace rk {

static const rt* ifa_route(const ifa* a) { return a->ifa_local != nullptr ? a->ifa_local->rnh_rt : nullptr; }

struct ifdest_state {
    rtb* table;
    bool down;
};

static int rt_change_ifdest_state(void* arg, rt* r) {
    auto* s = static_cast<ifdest_state*>(arg);
    if (r->rt_type == RTTYPE_IFHOST || r->rt_type == RTTYPE_IFHOST_DOWN)
        rt_retype(s->table, r, s->down ? RTTYPE_IFHOST_DOWN : RTTYPE_IFHOST);
    return 0;
}

int rt_ifdest_request(int op, u_int ifl_index, u_int dev_index, u_int namelen, const char* devname, u_int unit,
                      int af, u_int state, u_int keylen, const void* key, ifa** out) {
    if (out != nullptr) *out = nullptr;
    if (af < 1 || af >= static_cast<int>(RT_MAX_AF)) return EINVAL;
    iff* f;
    if (ifl_index != 0 || (dev_index == 0 && devname == nullptr)) {
        f = iff_lookup(af, ifl_index);
    } else {
        ifd* d = dev_index != 0 ? static_cast<ifd*>(ift_lookup(&ifdevtable, dev_index)) : ifd_find(devname, namelen);
        if (d == nullptr) return ENOENT;
        ifl* l = ifl_find(d, unit);
        f = l != nullptr ? iff_find(l, af) : nullptr;
    }
    if (f == nullptr) return EAFNOSUPPORT;
    ifa* dest = nullptr;
    if (keylen == 0) {
        if (op != RTM_OP_GETNEXT) return EINVAL;
        dest = f->iff_addrs.first();
    } else {
        for (ifa* a = f->iff_addrs.first(); a != nullptr && dest == nullptr; a = iff_addr_list::next(a)) {
            const rt* r = ifa_route(a);
            if (a->ifa_group == a && r != nullptr && r->rt_keylen == keylen &&
                rn_cpl(rt_keyp(r), static_cast<const uint8_t*>(key), keylen) == keylen)
                dest = a;
        }
    }
    if (dest == nullptr) return ENOENT;
    switch (op) {
    case RTM_OP_CHANGE: {
        rt* r = const_cast<rt*>(ifa_route(dest));
        rtb* t = r != nullptr ? rt_table_lookup(af, r->rt_tableid) : nullptr;
        if (t == nullptr) return ENOENT;
        bool down = state & 1;
        rt_retype(t, r, down ? RTTYPE_IFDEST_DOWN : RTTYPE_IFDEST);
        if (!(f->iff_ifl->ifl_flags & IFLF_NOPRIMARY_LO)) {
            ifdest_state st = {t, down};
            t->rtb_ops->rn_walk(t, r, RNW_IF, f->iff_ifl->ifl_index, rt_change_ifdest_state, &st);
        }
        for (ifa* a : f->iff_addrs) {
            if (a->ifa_group != dest) continue;
            a->ifa_flags = static_cast<uint16_t>(down ? a->ifa_flags | IFAF_DOWN : a->ifa_flags & ~IFAF_DOWN);
            net_replicate(&net_replication_ops::ifa_change, a, 1);
        }
        if (out != nullptr) *out = dest;
        return 0;
    }
    case RTM_OP_GET:
        if (out != nullptr) *out = dest;
        return 0;
    case RTM_OP_GETNEXT: {
        ifa* next = dest;
        if (keylen != 0) {
            next = nullptr;
            for (ifa* a = iff_addr_list::next(dest); a != nullptr; a = iff_addr_list::next(a))
                if (a->ifa_group != dest) {
                    next = a;
                    break;
                }
        }
        if (next == nullptr) return ENOENT;
        if (out != nullptr) *out = next;
        return 0;
    }
    default:
        return EOPNOTSUPP;
    }
}

}  // namespace rk
