// Routes: allocation and freeing, and the add, change, delete and retype operations that
// put them in their table and report them.
#include "net/route/route.h"

#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/support/malloc_pool.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route_table.h"
#include "net/route/rt_cos.h"
#include "net/net_notify.h"

namespace rk {

static_assert(RT_KEYLEN_MAX == 8 * sizeof(rt_lookup_key));

// Routes of one key word without counters (every IPv4 route but counting ones) are the
// bulk of a full table: they come from a pool of their exact size (32 bytes), whose pages
// go back as they empty, where the allocator's classes would keep them.
static constexpr size_t kRtSmall = offsetof(rt, rt_key) + 4;
static_assert(kRtSmall % 4 == 0 && alignof(rt) <= 4);
static malloc_pool rt_small_pool = {M_RTABLE, kRtSmall, nullptr};

static size_t rt_size(u_int keylen, u_int flags) {
    size_t size = offsetof(rt, rt_key) + 4 * rt_keywords(keylen);
    if (flags & RTF_COUNT) size += sizeof(rt_counters);
    return size;
}

rt* rt_alloc(u_int keylen, const void* key, int type, u_int ifl, u_int flags, rnh* nh,
             rt_tunnel* tunnel) {
    if (keylen > RT_KEYLEN_MAX) return nullptr;
    size_t size = rt_size(keylen, flags);
    void* mem = size == kRtSmall ? malloc_pool_get(&rt_small_pool, M_NOWAIT | M_ZERO)
                                 : malloc(size, M_RTABLE, M_NOWAIT | M_ZERO);
    auto* r = static_cast<rt*>(mem);
    if (r == nullptr) return nullptr;
    r->rt_keylen = static_cast<uint16_t>(keylen);
    r->rt_type = static_cast<uint8_t>(type);
    r->rt_ifl = static_cast<uint16_t>(ifl);
    r->rt_flags = static_cast<uint16_t>(flags);
    // A clone always has the record: wiring it to its parent cannot fail.
    if ((tunnel != nullptr || type >= RTTYPE_CLONE) && rt_ext_make(r) != 0) {
        if (size == kRtSmall) malloc_pool_put(&rt_small_pool, r);
        else free(r, M_RTABLE);
        return nullptr;
    }
    if (tunnel != nullptr) {
        rt_ext_of(r)->rt_tunnel = tunnel;
        tunnel->rtt_rt = r;
    }
    if (nh != nullptr) {
        rnh_ref(nh);
        r->rt_nh = nh;
    }
    auto* k = reinterpret_cast<uint8_t*>(r->rt_key);
    const auto* src = static_cast<const uint8_t*>(key);
    for (u_int i = 0; i < (keylen + 7) / 8; i++) k[i] = src[i];
    if (keylen != 0) r->rt_key[(keylen - 1) / 32] &= prf_tmask[(keylen - 1) % 32 + 1];
    return r;
}

void rt_free(struct rt* rt) {
    RK_ASSERT(rt->rt_ifstate == NULL);
    if (rn_clone_wire_defers_free(rt)) return;
    rt_tunnel* tun = rtx_tunnel(rt);
    if (tun != nullptr && tun->rtt_rt == rt) tun->rtt_rt = nullptr;
    if (rt->rt_nh != nullptr) rnh_unref(rt->rt_nh);
    rt_cos_delete_rtdata(rt);
    if (rnh* rpf = rtx_rpf(rt)) rnh_unref(rpf);
    if (rt_ext* x = rt_ext_detach(rt)) free(x, M_RTABLE);
    if (rt_size(rt->rt_keylen, rt->rt_flags) == kRtSmall) malloc_pool_put(&rt_small_pool, rt);
    else free(rt, M_RTABLE);
}

bool rt_is_private(const rt* r) { return r == nullptr || rnh_is_private(r->rt_nh); }

void rt_report(rtb* t, int op, rt* r, rt* old, const void* sender) {
    int type = r->rt_type;
    if (type < RTTYPE_PERM || type == RTTYPE_IFDEST || type == RTTYPE_IFDEST_DOWN) {
        if (rts_rtlisteners) rts_rtreport(t, op, r, old, sender);
    } else if (type == RTTYPE_IFHOST || type == RTTYPE_IFHOST_DOWN) {
        if (rts_rtiflisteners) rts_rtifreport(t, op, r, old);
    } else if (type >= RTTYPE_CLONE) {
        if (rts_rtclisteners) rts_rtcreport(t, op, r);
    }
}

rt* rt_add(rtb* t, u_int keylen, const void* key, uint32_t creator, int type, u_int ifl,
           u_int flags, rnh* nh, rt_tunnel* tunnel) {
    rt* r = rt_alloc(keylen, key, type, ifl, flags, nh, tunnel);
    if (r == nullptr) return nullptr;
    if (creator != 0) {
        if (rt_ext_make(r) != 0) {
            rt_free(r);
            return nullptr;
        }
        rt_ext_of(r)->rt_creator = creator;
    }
    RtbHold hold(t);  // clone callbacks inside the tree operations may free the table
    SplGuard g(splnet);
    r->rt_tableid = t->rtb_id;
    iff* f = iff_lookup(t->rtb_af, ifl);
    if (f != nullptr && (f->iff_flags & IFFF_RPF)) {
        // The reverse-path next hop is part of what was asked: no record, no route.
        if (rt_ext_make(r) != 0) {
            rt_free(r);
            return nullptr;
        }
        rt_rpf_info_update(RT_RPF_ADD, r, t->rtb_af, 0);
    }
    if (t->rtb_ops->rn_add(t, r) != 0) {
        rt_free(r);
        return nullptr;
    }
    rt_report(t, RTM_OP_ADD, r, nullptr, nullptr);
    net_replicate(&net_replication_ops::rt_attach, r, t->rtb_af, nullptr);
    return r;
}

rt* rt_change(rtb* t, rt* old, rnh* nh) {
    RtbHold hold(t);
    SplGuard g(splnet);
    if (old->rt_type > RTTYPE_IFHOST_DOWN) panic("rt_change: just changed a clone!");
    rt* nw = rt_alloc(old->rt_keylen, rt_keyp(old), old->rt_type, old->rt_ifl,
                      old->rt_flags & RTF_REQMASK, nh, rtx_tunnel(old));
    if (nw == nullptr) return nullptr;
    // The new route carries what the old one had: its record is made before anything moves.
    if (const rt_ext* ox = rt_ext_get(old)) {
        if (rt_ext_make(nw) != 0) {
            rt_free(nw);
            return nullptr;
        }
        rt_ext* nx = rt_ext_of(nw);
        nx->rt_reqval1 = ox->rt_reqval1;
        nx->rt_reqval2 = ox->rt_reqval2;
        nx->rt_creator = ox->rt_creator;
    }
    if (old->rt_nh != nullptr && old->rt_nh->rnh_rt == old && nh != nullptr) nh->rnh_rt = nw;
    // The RPF data is found through the route's table: the new route needs its ids first.
    nw->rt_tableid = old->rt_tableid;
    nw->rt_lrid = old->rt_lrid;
    if (rtx_rpf(old) != nullptr) rt_rpf_info_update(RT_RPF_RENEW, nw, t->rtb_af, 0);
    rt_ext_trim(nw);
    t->rtb_ops->rn_change(t, old, nw);
    rt_report(t, RTM_OP_CHANGE, nw, old, nullptr);
    net_replicate(&net_replication_ops::rt_change, nw, old, 0);
    return nw;
}

void rt_delete(rtb* t, rt* r) {
    RtbHold hold(t);  // a clone callback inside rn_delete may free the table
    SplGuard g(splnet);
    // A clone deleted by its own callback while it is first wired was never announced.
    if (!rn_clone_being_wired(r)) rt_report(t, RTM_OP_DELETE, r, nullptr, nullptr);
    net_replicate(&net_replication_ops::rt_detach, r, 0);
    t->rtb_ops->rn_delete(t, r);
    nuke_rtb_if_required(t);
    rt_free(r);
}

void rt_retype(rtb* t, rt* r, int type) {
    if (r->rt_type == type) return;
    RtbHold hold(t);
    SplGuard g(splnet);
    t->rtb_ops->rn_retype(t, r, type);
    rt_report(t, RTM_OP_CHANGE, r, nullptr, nullptr);
    net_replicate(&net_replication_ops::rt_change, r, nullptr, 0);
}

void nuke_rtb_if_required(rtb* t) {
    // A table being freed deletes its own routes: it must not be freed again from here.
    if (t->rtb_freeing || !(t->rtb_flags & RTBF_DELETED) || (t->rtb_flags & RTBF_CLONE_REMOVING))
        return;
    if (t->rtb_routes - t->rtb_clones - t->rtb_ifclones <= 4) rt_table_unref(t);
}

}  // namespace rk
