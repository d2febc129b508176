// Per-destination metrics records on host clones: shared by the TCP pcbs of a destination,
// kept rmx_expire_time seconds after the last one lets go, revived by a lookup in that time.
// Lists and counts change at splnet; the expiry runs from a callout.
#include "netinet/ip/in_rmx.h"

#include "kern/af.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "net/route/route_table.h"
#include "net/route/rt_clone.h"
#include "netinet/ip/in_rtlookup.h"

namespace rk {

rmx_list rmx_livelist;
rmx_list rmx_timolist;
int rmx_expire_time = 120;
static callout rmx_callout;
static bool rmx_lists_ready;
static bool rmx_armed;  // the expiry callout runs; armed by the first record that waits

static void rmx_arm(int seconds) {
    if (!rmx_armed) callout_init(&rmx_callout);
    rmx_armed = true;
    callout_reset(&rmx_callout, seconds * hz, in_rttimo, nullptr);
}

static void rmx_lists_init() {
    if (rmx_lists_ready) return;
    rmx_lists_ready = true;
    rmx_livelist.init();
    rmx_timolist.init();
}

static uint32_t uptime_sec() {
    timeval tv;
    getmicrouptime(&tv);
    return static_cast<uint32_t>(tv.tv_sec);
}

in_rmx* in_rmx_of(const rt* r) {
    rt_tunnel* tun = r != nullptr ? rtx_tunnel(r) : nullptr;
    if (tun == nullptr || tun->rtt_key1 != RMX_KIND_METRICS) return nullptr;
    return reinterpret_cast<in_rmx*>(tun);
}

bool in_rmx_route_is(const rt* r, uint32_t dst) {
    return r->rt_keylen == 32 && r->rt_key[0] == dst;
}

static int rmx_type(const inpcb* inp) {
    return (inp->inp_socket->so_options & SO_DONTROUTE) ? RTTYPE_IFCLONE : RTTYPE_CLONE;
}

rt* in_rtlookup(inpcb* inp, uint32_t dst, rtb* t) {
    if (inp->inp_route != nullptr || t == nullptr || dst == INADDR_ANY) return inp->inp_route;
    rmx_lists_init();
    SplGuard g(splnet);
    int type = rmx_type(inp);
    rt* r = ip_rtfind(dst, static_cast<u_int>(type), 0, RMX_KIND_METRICS, 0, t);
    if (r != nullptr) {
        in_rmx* x = in_rmx_of(r);
        if (x == nullptr) return nullptr;
        x->rmx_refcnt++;
        if (x->rmx_expire != 0) {
            rmx_timolist.remove(x);
            x->rmx_expire = 0;
            rmx_livelist.insert_tail(x);
        }
        x->rmx_pcbs.insert_tail(inp);
        inp->inp_route = r;
        return r;
    }
    auto* x = static_cast<in_rmx*>(malloc(sizeof(in_rmx), M_METRICS, M_NOWAIT | M_ZERO));
    if (x == nullptr) return nullptr;
    x->rmx_tun.rtt_change = tcp_clone_change;
    x->rmx_tun.rtt_key1 = RMX_KIND_METRICS;
    x->rmx_refcnt = 1;
    x->rmx_family = t->rtb_af;
    x->rmx_pcbs.init();
    r = rt_clone_add(t, 32, &dst, type, inp->inp_ip.ip_bound_ifl, &x->rmx_tun);
    if (r == nullptr) {
        free(x, M_METRICS);
        return nullptr;
    }
    rmx_livelist.insert_tail(x);
    x->rmx_pcbs.insert_tail(inp);
    inp->inp_route = r;
    return r;
}

// Deletes a record's clone from its table and frees the record.
static void rmx_destroy(in_rmx* x) {
    rt* r = x->rmx_tun.rtt_rt;
    if (r != nullptr) {
        rtb* t = rt_table_lookup(x->rmx_family, r->rt_tableid);
        RK_ASSERT(t != nullptr && r->rt_tableid == t->rtb_id);
        rtx_set_tunnel(r, nullptr);
        rt_delete(t, r);
    }
    free(x, M_METRICS);
}

void in_rtfree(inpcb* inp, int now) {
    rt* r = inp->inp_route;
    if (r == nullptr) return;
    SplGuard g(splnet);
    in_rmx* x = in_rmx_of(r);
    if (x != nullptr && x->rmx_refcnt > 0) {
        x->rmx_pcbs.remove(inp);
        if (--x->rmx_refcnt == 0) {
            rmx_livelist.remove(x);
            x->rmx_expire = uptime_sec() + static_cast<uint32_t>(rmx_expire_time);
            RK_ASSERT(r == x->rmx_tun.rtt_rt);
            if (now) rmx_destroy(x);
            else rmx_timolist.insert_tail(x);
            if (!now && !rmx_armed) rmx_arm(rmx_expire_time);
        }
    }
    inp->inp_route = nullptr;
}

void in_rttimo(void*) {
    rmx_lists_init();
    int delay = rmx_expire_time;
    {
        SplGuard g(splnet);
        uint32_t now = uptime_sec();
        while (in_rmx* x = rmx_timolist.first()) {
            if (x->rmx_expire > now) {
                delay = static_cast<int>(x->rmx_expire - now);
                break;
            }
            rmx_timolist.remove(x);
            rmx_destroy(x);
        }
    }
    rmx_arm(delay);
}

int tcp_clone_change(rtb*, int op, rt* r, rnh*) {
    if (op != 3) return 0;
    in_rmx* x = in_rmx_of(r);
    if (x == nullptr) return 0;
    if (x->rmx_refcnt <= 0) {
        if (inpcb* inp = x->rmx_pcbs.first())
            panic("tcp_clone_change(): Got an inp %p when on rmx with zero refcnt\n", inp);
        return 0;
    }
    SplGuard g(splnet);
    while (inpcb* inp = x->rmx_pcbs.first()) {
        if (inp->inp_route != r) panic("tcp_clone_change: route on inpcb is different from that on rmx\n");
        x->rmx_pcbs.remove(inp);
        inp->inp_route = nullptr;
    }
    if (x->rmx_expire != 0) rmx_timolist.remove(x);
    else rmx_livelist.remove(x);
    rtx_set_tunnel(r, nullptr);
    x->rmx_tun.rtt_rt = nullptr;
    free(x, M_METRICS);
    return 0;
}

}  // namespace rk
