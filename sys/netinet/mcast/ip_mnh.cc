// Multicast-route next hops: the output copies a packet to each listed unit's multicast
// output and, for index 0, to local delivery; forwarded packets pass ip_forward first.
#include "netinet/mcast/ip_mnh.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "net/if/if.h"
#include "net/if/iflist.h"
#include "net/nexthop/rnh.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip.h"
#include "netinet/ip/ip_var.h"

namespace rk {

ift ip_nhmulti_table;

namespace {

struct rnh_mroute {
    rnh mr_nh;
    iflist* mr_list;
};

rnh_mroute* as_mroute(const rnh* nh) {
    if (nh == nullptr || nh->rnh_type != RNH_MROUTE || nh->rnh_output != ip_multirt_output) return nullptr;
    return reinterpret_cast<rnh_mroute*>(const_cast<rnh*>(nh));
}

iff* family_with_moutput(u_int unit) {
    iff* f = iff_lookup(AF_INET, unit);
    return f != nullptr && f->iff_procs_ != nullptr && f->iff_procs_->moutput != nullptr ? f : nullptr;
}

// The local next hop of the table the packet arrived in (the default table for none).
rnh* local_nh(const mbuf* m) {
    iff* f = iff_lookup(AF_INET, m->m_pkthdr.rcv_ifl);
    rtb* t = f != nullptr ? in_iff_rtb(f) : rt_table_default[AF_INET];
    return t != nullptr ? t->rtb_perm[RTB_PERM_LOCAL] : nullptr;
}

void deliver_local(rnh* lnh, mbuf* m) {
    if (lnh == nullptr) {
        m_freem(m);
        return;
    }
    (void)ip_local_input(m, lnh);
}

}  // namespace

iflist* ip_mnh_list(const rnh* nh) {
    rnh_mroute* x = as_mroute(nh);
    return x != nullptr ? x->mr_list : nullptr;
}

int ip_mnhrequest(rtb*, u_int index, int op, iflist* l, rnh** out) {
    *out = nullptr;
    if (op == 0) {
        if (index == 0) return EINVAL;
        rnh* nh = rnh_lookup(index);
        if (as_mroute(nh) == nullptr) return EDESTADDRREQ;
        *out = nh;
        return 0;
    }
    if (op != 1 || l == nullptr) return EINVAL;
    if (auto* nh = static_cast<rnh*>(ift_lookup(&ip_nhmulti_table, l->il_index))) {
        *out = nh;
        return 0;
    }
    auto* x = reinterpret_cast<rnh_mroute*>(rnh_alloc2(sizeof(rnh_mroute), index, 0));
    if (x == nullptr) return ENOMEM;
    if (int err = ift_insert(&ip_nhmulti_table, x, l->il_index)) {
        rnh_free(&x->mr_nh);
        return err;
    }
    x->mr_nh.rnh_type = RNH_MROUTE;
    x->mr_nh.rnh_output = ip_multirt_output;
    x->mr_nh.rnh_flags = RNHF_NOREF_FREE;
    x->mr_nh.rnh_iff = iff_lookup(AF_INET, 0);
    x->mr_nh.rnh_tableid = 0;
    x->mr_list = l;
    {
        SplGuard g(splnet);
        l->il_refcnt++;
    }
    rnh_attach(&x->mr_nh);
    *out = &x->mr_nh;
    return 0;
}

int ip_mnhfree(rnh* nh) {
    rnh_mroute* x = as_mroute(nh);
    iflist* l = x != nullptr ? x->mr_list : nullptr;
    if (l != nullptr && ift_lookup(&ip_nhmulti_table, l->il_index) == nh) ift_remove(&ip_nhmulti_table, l->il_index);
    rnh_free(nh);
    if (l != nullptr) iflt_free(l, IP_MNH_IFLIST_TREE);
    return 0;
}

int ip_multirt_output(rnh* nh, mbuf* m, int flags) {
    iflist* l = ip_mnh_list(nh);
    if (l == nullptr || l->il_count == 0) {
        m_freem(m);
        return 0;
    }
    rnh* lnh = local_nh(m);
    u_int first = 0;
    mbuf* local = nullptr;
    if (l->il_entries[0] == 0) {
        if (l->il_count == 1 || (local = m_copym(m, 0, M_COPYALL, M_DONTWAIT)) == nullptr) {
            deliver_local(lnh, m);
            return 0;
        }
        // A copy sharing a cluster is made contiguous over its header (null: no local copy).
        if (local->m_len < IP_HDRMIN) local = m_pullup(local, IP_HDRMIN);
        first = 1;
    }
    // ip_forward consumes a packet it refuses.
    if ((flags & RNH_OUT_FORWARD) && ip_forward(nh, m) == 0) m = nullptr;
    if (m != nullptr) {
        int last = -1;
        for (u_int i = first; i < l->il_count; i++)
            if (family_with_moutput(l->il_entries[i]) != nullptr) last = static_cast<int>(i);
        if (last < 0) m_freem(m);
        for (u_int i = first; last >= 0 && i <= static_cast<u_int>(last); i++) {
            iff* f = family_with_moutput(l->il_entries[i]);
            if (f == nullptr) continue;
            if (i == static_cast<u_int>(last)) {
                (void)f->iff_procs_->moutput(f, m);
                break;
            }
            if (mbuf* c = m_copym(m, 0, M_COPYALL, M_DONTWAIT)) (void)f->iff_procs_->moutput(f, c);
        }
    }
    if (local != nullptr) deliver_local(lnh, local);
    return 0;
}

uint32_t ip_mnh_minmtu(const rnh* nh) {
    iflist* l = ip_mnh_list(nh);
    if (l == nullptr) return 0;
    uint32_t mtu = 0;
    for (u_int i = 0; i < l->il_count; i++) {
        // Index 0 is the router itself, not a unit.
        iff* f = l->il_entries[i] != 0 ? iff_lookup(AF_INET, l->il_entries[i]) : nullptr;
        if (f == nullptr) continue;
        if (mtu == 0 || f->iff_mtu < mtu) mtu = f->iff_mtu;
    }
    return mtu;
}

}  // namespace rk
