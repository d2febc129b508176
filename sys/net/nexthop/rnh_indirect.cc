// Indirect next hops: a named level of indirection whose target the routing daemon switches
// in one request. The target pointer and the references change at splimp, so packet output,
// which reads the target, always finds a referenced next hop.
#include "kern/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/nexthop/rnh_kinds.h"
#include "net/route/route.h"
#include "net/route/route_table.h"

namespace rk {

namespace {

constexpr u_int INDR_MAX_DEPTH = 4;
// How far the cycle check follows members before it gives up and refuses.
constexpr u_int INDR_CYCLE_DEPTH = 32;

rnh_indirect* as_indr(rnh* nh) {
    RK_ASSERT(nh->rnh_type == RNH_INDIRECT);
    return reinterpret_cast<rnh_indirect*>(nh);
}

bool af_ok(int af) { return af >= 1 && af < static_cast<int>(IFT_NFAMILIES); }

int family_nhrequest(rtb* t, int af, u_int ifl, int type, const rnh_req& q, rnh** out) {
    iff* f = iff_lookup(af, ifl);
    if (f == nullptr) return ENOENT;
    if (f->iff_procs_ == nullptr || f->iff_procs_->nhrequest == nullptr) return EOPNOTSUPP;
    return f->iff_procs_->nhrequest(t, f, type, q.linkarg, nullptr, 0, q.ifl, q.member_kind, q.member, q.rewrite,
                                    out);
}

// Whether goal can be reached from nh through targets and members; a chain too deep to
// follow counts as reaching it.
bool reaches(const rnh* nh, const rnh* goal, u_int depth) {
    if (nh == nullptr) return false;
    if (nh == goal || depth == 0) return true;
    switch (nh->rnh_type) {
    case RNH_INDIRECT:
        return reaches(reinterpret_cast<const rnh_indirect*>(nh)->rnhi_target, goal, depth - 1);
    case RNH_UNILIST: {
        const auto* l = reinterpret_cast<const rnh_list*>(nh);
        for (u_int i = 0; i < l->rnhl_nhops; i++)
            if (reaches(l->rnhl_slots[i].nh, goal, depth - 1)) return true;
        return false;
    }
    case RNH_INDEXED: {
        const auto* x = reinterpret_cast<const rnh_idxd*>(nh);
        for (u_int i = 0; i < x->rnhx_count; i++)
            if (reaches(x->rnhx_members[i], goal, depth - 1)) return true;
        return false;
    }
    default:
        return false;
    }
}

}  // namespace

bool rnhindr_is_deleted(const rnh* nh) {
    return nh->rnh_type == RNH_INDIRECT && (reinterpret_cast<const rnh_indirect*>(nh)->rnhi_flags & RNHINDR_DELETED);
}

rnh* rnhindr_target(const rnh* nh) {
    if (nh == nullptr || nh->rnh_type != RNH_INDIRECT) return nullptr;
    return reinterpret_cast<const rnh_indirect*>(nh)->rnhi_target;
}

int rnhindr_get_nhs(rtb* t, int af, const rnh_req& q, rnh** target) {
    *target = nullptr;
    u_int aggregate = 0;
    switch (q.target_type) {
    case RNH_DISCARD: case RNH_REJECT: case RNH_RECEIVE: case RNH_BROADCAST: case RNH_MULTICAST:
    case RNH_MDISCARD: case RNH_REJECT2:
        return family_nhrequest(t, af, q.ifl, q.target_type, q, target);
    case RNH_UNICAST:
        return rt_nhfind(t, q.ifl, q.addr, q.linkarg, 0, 0, nullptr, target, q.rewrite, af);
    case RNH_UNILIST:
        rnh_addi_get_nhindex(&aggregate, nullptr);
        return rnhlist_request(t, af, q.member_kind, q.memberlen, q.member, aggregate, target);
    case RNH_INDEXED:
        rnh_addi_get_nhindex(&aggregate, nullptr);
        return rnhidxd_request(t, af, q.member_kind, q.memberlen, q.member, aggregate, target);
    case RNH_TABLE:
        return family_nhrequest(t, af, 0, RNH_TABLE, q, target);
    default:
        return EINVAL;
    }
}

static int rnhindr_add(const rnh_req& q, rnh** out) {
    if (!af_ok(q.af)) return EINVAL;
    rtb* t = rt_table_lookup(q.af, q.tableid);
    auto* ind = static_cast<rnh_indirect*>(malloc(sizeof(rnh_indirect), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
    if (ind == nullptr) return ENOMEM;
    rnh* target = nullptr;
    int err = rnhindr_get_nhs(t, q.af, q, &target);
    if (err == 0) err = rnh_take_index(&ind->rnhi_nh, q.index, "rnhindr_add");
    if (err != 0) {
        // A target made for this request alone goes with it.
        rnh_free_if_unused(target);
        free(ind, M_RTNEXTHOP);
        return err;
    }
    rnh* nh = &ind->rnhi_nh;
    nh->rnh_output = rnhindr_output;
    nh->rnh_get_minmtu = rnhindr_get_minmtu_rnh;
    nh->rnh_iff = iff_lookup(q.af, 0);
    nh->rnh_type = RNH_INDIRECT;
    nh->rnh_flags = RNHF_NOREF_FREE;
    {
        SplGuard g(splimp);
        ind->rnhi_target = target;
        target->rnh_refcnt++;
        nh->rnh_refcnt++;  // the owner's
    }
    rnh_attach(nh);
    *out = nh;
    return 0;
}

static int rnhindr_change(rnh* nh, const rnh_req& q, rnh** out) {
    if (!af_ok(q.af)) return EINVAL;
    rnh_indirect* ind = as_indr(nh);
    if (ind->rnhi_flags & RNHINDR_DELETED) return ENOENT;
    rnh* target = nullptr;
    int err = rnhindr_get_nhs(rt_table_lookup(q.af, q.tableid), q.af, q, &target);
    if (err != 0) return err;
    if (target != ind->rnhi_target) {
        // Output would follow a cycle for ever.
        if (reaches(target, nh, INDR_CYCLE_DEPTH)) {
            rnh_free_if_unused(target);
            return ELOOP;
        }
        rnh* old;
        {
            SplGuard g(splimp);
            target->rnh_refcnt++;
            old = ind->rnhi_target;
            ind->rnhi_target = target;
        }
        rnh_unref(old);
        uint8_t af = nh->rnh_af, pfe = nh->rnh_pfe;
        (void)rnh_traverse(target, nullptr, &af, rnh_set_af);
        (void)rnh_traverse(target, nullptr, &pfe, rnh_set_pfe);
        rnh_change(nh);
    }
    *out = nh;
    return 0;
}

static int rnhindr_delete(rnh* nh) {
    if (nh == nullptr || nh->rnh_type != RNH_INDIRECT) return ENOENT;
    rnh_indirect* ind = as_indr(nh);
    if (ind->rnhi_flags & RNHINDR_DELETED) return ENOENT;
    ind->rnhi_flags |= RNHINDR_DELETED;
    bool gone;
    {
        SplGuard g(splimp);
        nh->rnh_refcnt--;
        gone = nh->rnh_refcnt == 0;
    }
    if (gone) rnh_noref(nh);
    return 0;
}

int rnhindr_request(const rnh_req& q, rnh** out) {
    *out = nullptr;
    switch (q.op) {
    case RTM_OP_ADD: return rnhindr_add(q, out);
    case RTM_OP_CHANGE: return rnhindr_change(rnh_lookup(q.index), q, out);
    case RTM_OP_DELETE: return rnhindr_delete(rnh_lookup(q.index));
    default: return EOPNOTSUPP;
    }
}

void rnhindr_free(rnh* nh) {
    rnh_indirect* ind = as_indr(nh);
    rnh* target;
    {
        SplGuard g(splimp);
        target = ind->rnhi_target;
        ind->rnhi_target = nullptr;
    }
    if (target != nullptr) rnh_unref(target);
    rnh_free(nh);
}

int rnhindr_output(rnh* nh, mbuf* m, int flags) {
    rnh* target = as_indr(nh)->rnhi_target;
    target->rnh_packets++;
    target->rnh_bytes += static_cast<uint32_t>(m->m_pkthdr.len);
    return target->rnh_output(target, m, flags);
}

rnh* rnhindr_get_minmtu_rnh(rnh* nh, int* depth) {
    if (nh->rnh_type != RNH_INDIRECT) return nh;
    if (depth != nullptr && ++*depth > static_cast<int>(INDR_MAX_DEPTH)) return nh;
    rnh* target = as_indr(nh)->rnhi_target;
    return target->rnh_get_minmtu != nullptr ? target->rnh_get_minmtu(target, depth) : target;
}

int rnhindr_traverse(rnh* nh, uint8_t* depth, void* arg, rnh_traverse_fn fn) {
    if (nh->rnh_type != RNH_INDIRECT || *depth < 1 || *depth > INDR_MAX_DEPTH) return EINVAL;
    --*depth;
    int rv = rnh_traverse(as_indr(nh)->rnhi_target, depth, arg, fn);
    ++*depth;
    return rv != 0 ? EINVAL : 0;
}

}  // namespace rk
