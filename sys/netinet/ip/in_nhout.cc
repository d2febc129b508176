// Outputs of the permanent next hops of every IPv4 table and of the broadcast and network
// next hops of the addresses: receive, broadcast and multicast, multicast discard, reject.
// Each consumes the packet; flag RNH_OUT_FORWARD means it came from input or forwarding.
#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_rttable.h"
#include "netinet/ip/ip.h"
#include "netinet/icmp/ip_icmp.h"
#include "netinet/ip/ip_var.h"

namespace rk {

namespace {

int drop(mbuf* m, int err) {
    m_freem(m);
    return err;
}

constexpr uint16_t kUnitNoMulticast = 0x40;  // the unit sends no multicast

bool receiving_kind(const rnh* nh) {
    return nh != nullptr && (nh->rnh_type == RNH_RECEIVE || nh->rnh_type == RNH_BROADCAST ||
                             nh->rnh_type == RNH_MULTICAST);
}

// A route bound to another unit than the arrival one hands over to its same-key sibling
// bound to the arrival unit; null when there is none.
rnh* receiving_sibling(rnh* nh, const mbuf* m) {
    rt* r = nh->rnh_rt;
    u_int in = m->m_pkthdr.rcv_ifl;
    if (r == nullptr || r->rt_ifl == 0 || r->rt_ifl == in) return nh;
    for (rt* s = r->rt_next; s != nullptr; s = s->rt_next)
        if (s->rt_ifl == in && receiving_kind(s->rt_nh)) return s->rt_nh;
    return nullptr;
}

int deliver(rnh* nh, mbuf* m, int flags) {
    nh = receiving_sibling(nh, m);
    if (nh == nullptr) return drop(m, EHOSTUNREACH);
    m->m_flags |= M_BMCAST;
    return ip_input(nh, m, flags);
}

bool on_real_device(const iff* f) {
    return f != nullptr && f->iff_ifl != nullptr && f->iff_ifl->ifl_dev != &ifd_local;
}

int moutput(iff* f, mbuf* m) {
    if (f == nullptr) return drop(m, EDESTADDRREQ);
    if (f->iff_procs_ == nullptr || f->iff_procs_->moutput == nullptr) return drop(m, EHOSTUNREACH);
    return f->iff_procs_->moutput(f, m);
}

}  // namespace

int in_recv_output(rnh* nh, mbuf* m, int flags) {
    if (!(flags & RNH_OUT_FORWARD)) return drop(m, EADDRNOTAVAIL);
    return deliver(nh, m, RNH_OUT_FORWARD);
}

int in_bmcast_output(rnh* nh, mbuf* m, int flags) {
    if (flags & RNH_OUT_FORWARD) return deliver(nh, m, RNH_OUT_FORWARD);
    u_int unit = m->m_pkthdr.nh_index;
    iff* f = nh->rnh_iff;
    if (on_real_device(f)) {
        if (unit != 0 && unit != f->iff_ifl->ifl_index) return drop(m, EHOSTUNREACH);
        return moutput(f, m);
    }
    const rt* r = nh->rnh_rt;
    if (r != nullptr && r->rt_ifl != 0) {
        if (unit != 0 && unit != r->rt_ifl) return drop(m, EHOSTUNREACH);
        f = iff_find_by_index(AF_INET, r->rt_ifl);
    } else if (unit == 0) {
        rtb* t = rt_table_default[AF_INET];
        f = t != nullptr ? t->rtb_primary : nullptr;
    } else {
        f = iff_find_by_index(AF_INET, unit);
    }
    return moutput(f, m);
}

int in_mdiscard_output(rnh*, mbuf* m, int flags) {
    if (flags & RNH_OUT_FORWARD) return drop(m, EHOSTUNREACH);
    u_int unit = m->m_pkthdr.nh_index;
    iff* f = unit != 0 ? iff_find_by_index(AF_INET, unit) : nullptr;
    if (f == nullptr || f->iff_procs_ == nullptr || f->iff_procs_->moutput == nullptr) return drop(m, EHOSTUNREACH);
    const ifl* l = f->iff_ifl;
    if ((l->ifl_flags & kUnitNoMulticast) || (l->ifl_dev->ifd_state & IFDS_NOMCAST)) return drop(m, EHOSTUNREACH);
    return f->iff_procs_->moutput(f, m);
}

int in_reject_output(rnh* nh, mbuf* m, int flags) {
    if (!(flags & RNH_OUT_FORWARD) || (m->m_flags & M_BMCAST)) return drop(m, EHOSTUNREACH);
    if (mtod<const ip*>(m)->ip_ttl > 1)
        icmp_error(m, ICMP_UNREACH, nh->rnh_type == RNH_REJECT2 ? ICMP_UNREACH_FILTER_PROHIB : ICMP_UNREACH_HOST, 0, 0,
                   nullptr, 0);
    else
        icmp_error(m, ICMP_TIMXCEED, ICMP_TIMXCEED_INTRANS, 0, 0, nullptr, 0);
    return EHOSTUNREACH;
}

}  // namespace rk
