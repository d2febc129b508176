// ICMP redirects: host routes of type 3 through the gateway a redirect names.
#include "kern/spl.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "net/net_notify.h"

namespace rk {

redirect_stats_t redirect_stats;

static void report(rtb* t, int op, rt* r, rt* old, const uint8_t* sender) {
    if (rts_rtlisteners) rts_rtreport(t, op, r, old, sender);
}

void rt_redirect(rtb* t, u_int len, const void* dstv, u_int ifl, const uint8_t* gw, const uint8_t* sender) {
    const auto* dst = static_cast<const uint8_t*>(dstv);
    RtbHold hold(t);  // the table's last route going frees it only on the way out
    redirect_stats.received++;
    if (rts_noredirects) {
        redirect_stats.off++;
        return;
    }
    SplGuard g(splnet);
    rt* r = t->rtb_ops->rn_match(t, RNM_ODD, len, dst, 0);
    rnh* cur = r != nullptr ? r->rt_nh : nullptr;
    iff* f = cur != nullptr ? cur->rnh_iff : nullptr;
    if (f == nullptr || f->iff_ifl == nullptr || f->iff_ifl->ifl_index != ifl ||
        (f->iff_ifl->ifl_flags & IFLF_NOPRIMARY_LO)) {
        redirect_stats.noroute++;
        return;
    }
    // Only the current first-hop gateway may redirect; a route without one has none.
    const uint8_t* cgw = cur->rnh_gateway;
    if (cgw == nullptr || sender == nullptr || sender[0] != cgw[0] || memcmp(sender, cgw, cgw[0]) != 0) {
        redirect_stats.badsource++;
        return;
    }
    rt* redir = nullptr;
    rt* cover = r;
    if (r->rt_keylen == len) {
        if (r->rt_type != RTTYPE_REDIRECT) {
            redirect_stats.notredirect++;
            return;
        }
        redir = r;
        cover = len > 0 ? t->rtb_ops->rn_match(t, RNM_ODD, len - 1, dst, 0) : nullptr;
    }
    rnh* nh = nullptr;
    if (rt_nhfind(t, ifl, gw, 0, 0, 0, nullptr, &nh, nullptr, 0) != 0 || nh == nullptr) {
        redirect_stats.unreachable++;
        return;
    }
    if (cover != nullptr && cover->rt_nh == nh) {
        rnh_free_if_unused(nh);
        if (redir == nullptr) {
            redirect_stats.redundant++;
            return;
        }
        report(t, RTM_OP_DELETE, redir, nullptr, sender);
        net_replicate(&net_replication_ops::rt_detach, redir, 0);
        t->rtb_ops->rn_delete(t, redir);
        nuke_rtb_if_required(t);
        rt_free(redir);
        redirect_stats.deleted++;
        return;
    }
    if (redir == nullptr && t->rtb_redirects >= RT_REDIRECT_MAX) {
        rnh_free_if_unused(nh);
        redirect_stats.nomem++;
        return;
    }
    rt* nr = rt_alloc(len, dst, RTTYPE_REDIRECT, 0, 0, nh, nullptr);
    if (nr == nullptr) {
        rnh_free_if_unused(nh);
        redirect_stats.nomem++;
        return;
    }
    if (redir != nullptr) {
        t->rtb_ops->rn_change(t, redir, nr);
        redirect_stats.changed++;
    } else if (t->rtb_ops->rn_add(t, nr) != 0) {
        rt_free(nr);
        redirect_stats.nomem++;
        return;
    } else {
        redirect_stats.added++;
    }
    report(t, redir != nullptr ? RTM_OP_CHANGE : RTM_OP_ADD, nr, redir, sender);
    if (redir != nullptr) {
        net_replicate(&net_replication_ops::rt_change, nr, redir, 0);
        rt_free(redir);
    } else {
        net_replicate(&net_replication_ops::rt_attach, nr, t->rtb_af, nullptr);
    }
}

}  // namespace rk
