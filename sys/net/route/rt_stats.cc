// Statistics of counting routes.
#include "chassis/crv_re.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "net/net_request.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "net/route/route_table.h"

namespace rk {

int rt_getstats(rtb* t, int op, int kind, u_int keylen, const void* key, int type, u_int ifl, u_int tk1,
                u_int tk2, rt** out, rt_stats_rec* stats) {
    *out = nullptr;
    // The key and type are checked as a route request's lookup checks them.
    if (keylen > rtb_max_keylen(t) || (key == nullptr && keylen != 0) || type < 0 || type > 0xff) return EINVAL;
    rt* r;
    if (op == RTM_OP_GET) r = t->rtb_ops->rn_find(t, keylen, key, type, ifl, tk1, tk2);
    else if (op == RTM_OP_GETNEXT) r = rt_rtcb_getnext_rt(net_current_request(), t, keylen, key, type, ifl, tk1, tk2);
    else return EOPNOTSUPP;
    if (r == nullptr) return ENOENT;
    if (!(r->rt_flags & RTF_COUNT)) return EPROTONOSUPPORT;
    if (!net_request_op_ok(net_current_request(), rt_is_private(r), op)) return ENOENT;
    rt_table_stats_fn fn = rt_table_stats[t->rtb_af];
    int rv = 0;
    if (kind == 2) {
        if (crv_re_type == 0) return EOPNOTSUPP;
        memset(stats, 0, sizeof *stats);
        if (fn == nullptr) return EPROTONOSUPPORT;
        int err = fn(t, r, kind, stats);
        rv = err == 0 ? -1 : err;
    } else if (kind == 3 && crv_re_type != 0) {
        if (fn == nullptr) return EPROTONOSUPPORT;
        {
            SplGuard g(splimp);
            stats->rs_bytes = rt_countersp(r)->rtc_bytes;
            stats->rs_packets = rt_countersp(r)->rtc_packets;
        }
        int err = fn(t, r, kind, stats);
        rv = err == 0 ? -1 : err;
    } else if (kind == 1 || kind == 3) {
        {
            SplGuard g(splimp);
            stats->rs_bytes = rt_countersp(r)->rtc_bytes;
            stats->rs_packets = rt_countersp(r)->rtc_packets;
        }
        stats->rs_one = 1;
        stats->rs_three = 3;
        stats->rs_zero = 0;
    }
    if (rv == 0) *out = r;
    return rv;
}

}  // namespace rk
