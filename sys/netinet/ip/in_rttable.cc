// IPv4 route tables: each gets its permanent next hops, its default route and, when it
// carries them, the multicast and broadcast routes; its address block lives as long as it.
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/net_notify.h"
#include "net/if/if.h"
#include "net/if/iflist.h"
#include "net/nexthop/rnh.h"
#include "net/nexthop/rnh_kinds.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "net/route/rt_clone.h"
#include "netinet/mcast/in_mgroup.h"
#include "netinet/ip/in_rtlookup.h"
#include "netinet/ip/in_rttable.h"
#include "netinet/ip/in_var.h"
#include "netinet/mcast/ip_mnh.h"
#include "netinet/ip/ip_var.h"

namespace rk {

namespace {

// The permanent next hops in their creation order, with their slot in the table.
struct PermNh {
    int type;
    int slot;
    rnh_output_t output;
};
const PermNh kPerm[RTB_NPERM] = {
    {RNH_MULTICAST, RTB_PERM_MULTICAST, in_bmcast_output},
    {RNH_BROADCAST, RTB_PERM_BROADCAST, in_bmcast_output},
    {RNH_RECEIVE, RTB_PERM_RECEIVE, in_recv_output},
    {RNH_DISCARD, RTB_PERM_DISCARD, discard_output},
    {RNH_MDISCARD, RTB_PERM_MDISCARD, in_mdiscard_output},
    {RNH_REJECT, RTB_PERM_REJECT, in_reject_output},
    {RNH_LOCAL, RTB_PERM_LOCAL, ip_input},
    {RNH_REJECT2, RTB_PERM_REJECT2, in_reject_output},
};

constexpr uint16_t kRouteClassBmcast = 1;  // the table carries the multicast and broadcast routes

iff* local_family(const rtb* t) {
    ifl* l = ifl_find(&ifd_local, t->rtb_id);
    return l != nullptr ? iff_find(l, AF_INET) : nullptr;
}

int permanent_routes(const rtb* t) { return (t->rtb_options & kRouteClassBmcast) ? 4 : 1; }
int clone_routes(const rtb* t) { return t->rtb_clones + t->rtb_ifclones; }

void free_block(rtb* t) {
    if (t->rtb_family_area == nullptr) return;
    free(t->rtb_family_area, M_RTABLE);
    t->rtb_family_area = nullptr;
}

// The create's unwinding: what the layer above does not free itself.
int create_fails(rtb* t, int err) {
    free_block(t);
    rt_table_delete_all_perm_nh(t);
    return err;
}

bool default_type_ok(uint32_t type) {
    return type == RNH_DISCARD || type == RNH_REJECT || type == RNH_RECEIVE || type == RNH_REJECT2;
}

int rttable_add(rtb* t, uint32_t rtflags, uint32_t dflt_type) {
    if (ip_rttable_check(t->rtb_keyoff, t->rtb_options, rtflags, dflt_type) != 0) return EINVAL;
    if (ifl_find(&ifd_local, t->rtb_id) == nullptr) {
        log(LOG_ERR, "%s(): adding a route-table %u (%s) without a local ifl \n", "ip_rttable_op", t->rtb_id,
            t->rtb_name);
        return EINVAL;
    }
    iff* local = local_family(t);
    if (local == nullptr) {
        log(LOG_ERR, "%s(): adding a route-table %u (%s) without a local family \n", "ip_rttable_op", t->rtb_id,
            t->rtb_name);
        return EINVAL;
    }
    local->iff_procs_ = &ipnull_procs;
    if (int err = ip_add_all_perm_nh(t, local)) return create_fails(t, err);
    t->rtb_family_area = malloc(sizeof(in_rtb_block), M_RTABLE, M_NOWAIT | M_ZERO);
    if (t->rtb_family_area == nullptr) return create_fails(t, ENOMEM);
    rnh* dnh = nullptr;
    if (!default_type_ok(dflt_type) || ip_getnh(t, static_cast<int>(dflt_type), 0, t->rtb_id, &dnh) != 0 || dnh == nullptr)
        return create_fails(t, EINVAL);
    t->rtb_procs = &ip_route_procs;
    uint32_t zero = 0;
    rt* dflt = rt_alloc(0, &zero, RTTYPE_PERM, 0, rtflags & RTF_COUNT, dnh, nullptr);
    if (dflt == nullptr) return create_fails(t, ENOMEM);
    if (int err = rn_init(t, t->rtb_id == 0 ? 1 : 0, dflt)) {
        rt_free(dflt);
        return create_fails(t, err);
    }
    net_replicate(&net_replication_ops::rt_attach, dflt, AF_INET, static_cast<void*>(nullptr));
    if (t->rtb_options & kRouteClassBmcast) {
        struct {
            uint32_t key;  // host order
            u_int len;
            int slot;
        } const perm[3] = {{0xe0000000, 4, RTB_PERM_MDISCARD},
                           {0xe0000001, 32, RTB_PERM_MULTICAST},
                           {0xffffffff, 32, RTB_PERM_BROADCAST}};
        for (const auto& p : perm) {
            uint32_t k = htonl(p.key);
            if (rt_add(t, p.len, &k, 0, RTTYPE_PERM, 0, 0, t->rtb_perm[p.slot], nullptr) != nullptr) continue;
            t->rtb_ops->rn_free(t, ip_delete_perm, nullptr);
            return create_fails(t, ENOMEM);
        }
    }
    return 0;
}

int rttable_delete(rtb* t) {
    int perm = permanent_routes(t);
    if (t->rtb_routes - clone_routes(t) != perm) return EBUSY;
    if (t->rtb_flags & RTBF_CLONE_REMOVING) return EBUSY;
    if (clone_routes(t) > 0) {
        // The flag keeps the walk's own deletes from freeing the table under it; it must not
        // outlive the walk, or the table could never be deleted nor freed once clones left.
        t->rtb_flags |= RTBF_CLONE_REMOVING;
        t->rtb_ops->rn_walk(t, nullptr, RNW_ALL, 0, in_remove_clone, t);
        t->rtb_flags &= ~RTBF_CLONE_REMOVING;
        if (clone_routes(t) > 0) return EBUSY;
        if (t->rtb_routes != perm)
            panic("%s() %d routes left in table %s after clone removal; permanent routes: %d\n", "ip_rttable_op",
                  t->rtb_routes, t->rtb_name, perm);
    }
    if (t->rtb_refs != 0) return EBUSY;
    free_block(t);
    return 0;
}

}  // namespace

const iff_procs ipnull_procs = {nullptr, in_nhrequest, nullptr, nullptr, in_ifalrequest, ip_nhfree,
                                nullptr, nullptr, nullptr};
const route_procs ip_route_procs = {ip_ifmulticast, in_getgroup, ip_prefix, ip_getnh, 4, 32};

int ip_rttable_check(int keyoff, u_int options, uint32_t, uint32_t dflt_type) {
    if ((keyoff != -2 && keyoff != 0 && keyoff != 4) || options > 1 || !default_type_ok(dflt_type)) return EINVAL;
    return 0;
}

int ip_rttable_op(rtb* t, int op, uint32_t rtflags, uint32_t dflt_type) {
    if (op == RTB_OP_CREATE) return rttable_add(t, rtflags, dflt_type);
    if (op == RTB_OP_DELETE) return rttable_delete(t);
    panic("%s() not add or delete", "ip_rttable_op");
}

int ip_add_all_perm_nh(rtb* t, iff* local) {
    for (u_int s = 0; s < RTB_NPERM; s++) {
        const PermNh& p = kPerm[s];
        if (t->rtb_perm[p.slot] != nullptr) continue;
        rnh* nh = rt_table_rnh_perm_alloc(local, p.output, p.type, rtb_perm_nh_index_to_use(t, static_cast<int>(s)));
        if (nh == nullptr) return ENOMEM;
        nh->rnh_tableid = t->rtb_id;
        if (p.type == RNH_DISCARD) nh->rnh_flags |= RNHF_TRANSIT;
        t->rtb_perm[p.slot] = nh;
    }
    return 0;
}

int ip_delete_perm(void*, rt* r) {
    net_replicate(&net_replication_ops::rt_detach, r, 0);
    rt_free(r);
    return 0;
}

int in_inithead() { return 1; }

int ip_getnh(rtb* t, int type, u_int index, u_int tableid, rnh** out) {
    *out = nullptr;
    if (t == nullptr && type != RNH_TABLE) return ENOENT;
    switch (type) {
    case RNH_DISCARD:
    case RNH_REJECT:
    case RNH_RECEIVE:
    case RNH_BROADCAST:
    case RNH_MULTICAST:
    case RNH_MDISCARD:
    case RNH_REJECT2:
        return rt_table_getnh(t, type, out);
    case RNH_TABLE: {
        rtb* tt = rt_table_lookup(AF_INET, tableid);
        if (tt == nullptr) return ENOENT;
        if (tt->rtb_table_nh != nullptr) {
            *out = tt->rtb_table_nh;
            return 0;
        }
        iff* f = local_family(tt);
        if (f == nullptr) return ENOENT;
        *out = rnh_table_alloc(tt, f, index);
        if (*out != nullptr) return 0;
        log(LOG_ERR, "%s(): table nexthop <%d> not there for routing instance <%s>\n", "ip_getnh", index,
            tt->rtb_name);
        return ENOMEM;
    }
    default:
        return EOPNOTSUPP;
    }
}

int in_nhrequest(rtb* t, iff*, int type, uint32_t, const uint8_t*, u_int nhindex, u_int, uint32_t,
                 const void* member, const uint8_t*, rnh** out) {
    *out = nullptr;
    u_int count = member != nullptr ? 1 : 0;
    if (type == RNH_MROUTE) return ip_mnhrequest(t, nhindex, count, static_cast<iflist*>(const_cast<void*>(member)), out);
    if (type == RNH_IFLIST) return iflt_nhrequest(nhindex, count, static_cast<iflist*>(const_cast<void*>(member)), out);
    if (count != 0) return EINVAL;
    return ip_getnh(t, type, nhindex, t != nullptr ? t->rtb_id : 0, out);
}

void ip_nhfree(rnh* nh) {
    switch (nh->rnh_type) {
    case RNH_UNILIST: rnhlist_free(nh); return;
    case RNH_INDEXED: rnhidxd_free(nh); return;
    case RNH_INDIRECT: rnhindr_free(nh); return;
    case RNH_RESOLVE: rnh_free(nh); return;
    case RNH_TABLE: rnh_table_free(nh); return;
    case RNH_IFLIST: iflt_nhfree(nh); return;
    case RNH_SAMPLE: rnh_sample_free(nh); return;
    case RNH_MROUTE: (void)ip_mnhfree(nh); return;
    case RNH_MGROUP: rnh_free(nh); return;
    default: panic("in_nhfree: bad next hop type %u", nh->rnh_type);
    }
}

int in_remove_clone(void* table, rt* r) {
    auto* t = static_cast<rtb*>(table);
    if (r->rt_type < RTTYPE_CLONE) return 0;
    SplGuard g(splnet);
    // A tunnel that takes the change over keeps its clone: the table stays busy until it goes.
    if (rt_clone_change(t, r, nullptr) != 0) return 0;
    rt_delete(t, r);
    return 0;
}

int in_iffchange(iff* f, uint32_t mtu, uint32_t flags) {
    {
        SplGuard g(splimp);
        f->iff_mtu = mtu;
        f->iff_flags = flags;
    }
    iff_change(f);
    return 0;
}

}  // namespace rk
