// Tunnel endpoints: one cloned host route per remote endpoint, shared by every tunnel unit
// that sends there, whose next-hop changes and path-MTU reports reach each unit through its
// cookie. An endpoint lives while it has cookies. Runs at splnet.
#include "net/if/if_tunnel.h"

#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route_table.h"
#include "net/route/rt_clone.h"

namespace rk {

uint32_t (*if_tunnel_mroute_mtu)(const rnh* nh);

namespace {

if_tunnel_data* if_tunnel_to_head;
if_tunnel_data* if_tunnel_to_tail;
uint32_t if_tunnel_nexttime;  // the armed expiry; 0: none
callout_handle if_tunnel_thandle;

uint32_t uptime_sec() {
    timeval tv;
    getmicrouptime(&tv);
    return static_cast<uint32_t>(tv.tv_sec);
}

if_tunnel_data* data_of(rt* r) {
    rt_tunnel* tun = r != nullptr ? rtx_tunnel(r) : nullptr;
    if (tun == nullptr || tun->rtt_change != if_tunnel_rtchange) return nullptr;
    return reinterpret_cast<if_tunnel_data*>(tun);
}

// What a next hop says of an endpoint.
struct endpoint_view {
    uint32_t mtu = IF_TUNNEL_MTU_UNKNOWN;
    uint16_t ifl = 0;
    uint8_t unreach = 1;
    bool unicast = false;  // types 2-7: the MTU is the route's and may yield to a report
};

uint16_t unit_of(const rnh* nh) {
    return nh != nullptr && nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != nullptr ? nh->rnh_iff->iff_ifl->ifl_index
                                                                                       : 0;
}
uint32_t known(uint32_t mtu) { return mtu == 0 ? IF_TUNNEL_MTU_UNKNOWN : mtu; }

endpoint_view view_of(rtb* t, rt* r, rnh* nh) {
    endpoint_view v;
    if (nh == nullptr) return v;
    int type = nh->rnh_type;
    if (type == RNH_INDIRECT && t != nullptr && t != rt_table_default[t->rtb_af]) {
        log(LOG_WARNING,
            "Tunnel route in route-table %s resolved through an indirect nexthop (NH-id %d); not bringing up the "
            "tunnel.\n",
            t->rtb_name, nh->rnh_index);
        return v;
    }
    if (type >= RNH_UNICAST && type <= RNH_RESOLVE) {
        rnh* m = rt_get_minmtu_nexthop(r, nh);
        v.ifl = unit_of(m);
        v.mtu = known(m != nullptr && m->rnh_iff != nullptr ? m->rnh_iff->iff_mtu : 0);
        v.unreach = 0;
        v.unicast = true;
    } else if (type >= RNH_MROUTE && type <= RNH_MDISCARD) {
        v.ifl = unit_of(nh);
        v.mtu = type == RNH_MROUTE && if_tunnel_mroute_mtu != nullptr ? known(if_tunnel_mroute_mtu(nh))
                                                                   : IF_TUNNEL_MTU_UNKNOWN;
        v.unreach = 0;
    }
    return v;
}

void notify_all(if_tunnel_data* d) {
    for (if_tunnel_cookie* c = d->td_head; c != nullptr; c = c->tc_next) {
        if (c->tc_ifl->tu_ifl.ifl_index == d->td_ifl) c->tc_notify(c, IF_TUNNEL_MTU_UNKNOWN, IF_TUNNEL_LOOPED);
        else c->tc_notify(c, d->td_mtu, d->td_unreach ? IF_TUNNEL_UNREACH : IF_TUNNEL_UP);
    }
}

// Takes the view; the units hear of it when anything changed.
void apply(if_tunnel_data* d, const endpoint_view& v) {
    bool changed = d->td_ifl != v.ifl || d->td_mtu != v.mtu || d->td_unreach != v.unreach;
    d->td_ifl = v.ifl;
    d->td_mtu = v.mtu;
    d->td_unreach = v.unreach;
    if (changed) notify_all(d);
}

void cookie_append(if_tunnel_data* d, if_tunnel_cookie* c) {
    c->tc_data = d;
    c->tc_next = nullptr;
    c->tc_prev = d->td_tail;
    (d->td_tail != nullptr ? d->td_tail->tc_next : d->td_head) = c;
    d->td_tail = c;
}

void cookie_unlink(if_tunnel_cookie* c) {
    if_tunnel_data* d = c->tc_data;
    (c->tc_prev != nullptr ? c->tc_prev->tc_next : d->td_head) = c->tc_next;
    (c->tc_next != nullptr ? c->tc_next->tc_prev : d->td_tail) = c->tc_prev;
    c->tc_next = c->tc_prev = nullptr;
    c->tc_data = nullptr;
}

// ---------------------------------------------------------------- expiry

void timer_fire(void*) {
    if_tunnel_nexttime = 0;
    if_tunnel_thandle.callout = nullptr;
    if_tunnel_do_timeout();
}

void timer_set(uint32_t expiry, uint32_t now) {
    if (if_tunnel_nexttime != 0) untimeout(timer_fire, nullptr, if_tunnel_thandle);
    uint32_t secs = expiry > now ? expiry - now : 0;
    if_tunnel_thandle = timeout(timer_fire, nullptr, static_cast<int>(secs) * hz);
    if_tunnel_nexttime = expiry;
}

void timer_stop(if_tunnel_data* d) {
    if (d->td_expiry == 0) return;
    (d->td_to_prev != nullptr ? d->td_to_prev->td_to_next : if_tunnel_to_head) = d->td_to_next;
    (d->td_to_next != nullptr ? d->td_to_next->td_to_prev : if_tunnel_to_tail) = d->td_to_prev;
    d->td_to_next = d->td_to_prev = nullptr;
    d->td_expiry = 0;
}

void timer_arm(if_tunnel_data* d) {
    timer_stop(d);
    uint32_t now = uptime_sec();
    d->td_expiry = now + IF_TUNNEL_PMTU_TIMEOUT;
    d->td_to_prev = if_tunnel_to_tail;
    (if_tunnel_to_tail != nullptr ? if_tunnel_to_tail->td_to_next : if_tunnel_to_head) = d;
    if_tunnel_to_tail = d;
    if (if_tunnel_nexttime == 0) timer_set(d->td_expiry, now);
}

void release(if_tunnel_data* d) {
    timer_stop(d);
    if (d->td_rtt.rtt_rt != nullptr) rt_delete(d->td_table, d->td_rtt.rtt_rt);
    free(d, M_RTDATA);
}

}  // namespace

bool if_is_tunnel_ifl(const ifl* l) {
    switch (l->ifl_link[5]) {
    case 20: case 21: case 22: case 24: case 40:
        return true;
    default:
        return false;
    }
}

int if_tunnel_rtchange(rtb* t, int kind, rt* clone, rnh* nh) {
    if_tunnel_data* d = data_of(clone);
    if (d == nullptr) return 0;
    if (nh == nullptr) {
        // The route goes: no unit can use its cookies any more.
        for (if_tunnel_cookie* c = d->td_head; c != nullptr; c = c->tc_next) if_tunnel_cookie_free(c);
        return 0;
    }
    (void)kind;
    endpoint_view v = view_of(t, nullptr, nh);
    // A reported path MTU below the route's stands until it expires.
    if (v.unicast && d->td_expiry != 0 && !d->td_unreach && d->td_mtu < v.mtu) v.mtu = d->td_mtu;
    else timer_stop(d);
    apply(d, v);
    return 0;
}

if_tunnel_data* if_tunnel_new(rtb* t, const void* key, u_int keylen) {
    for (rt* r = rn_find(t, keylen, key, 0, 0, 0, 0); r != nullptr; r = r->rt_next)
        if (r->rt_type == RTTYPE_CLONE && data_of(r) != nullptr) return data_of(r);
    auto* d = static_cast<if_tunnel_data*>(malloc(sizeof(if_tunnel_data), M_RTDATA, M_NOWAIT | M_ZERO));
    if (d == nullptr) return nullptr;
    d->td_rtt.rtt_change = if_tunnel_rtchange;
    d->td_type = IF_TUNNEL_DATA_TYPE;
    d->td_table = t;
    d->td_rtbid = t->rtb_id;
    d->td_mtu = IF_TUNNEL_MTU_UNKNOWN;
    d->td_unreach = 1;
    rt* r = rt_clone_add(t, keylen, key, RTTYPE_CLONE, 0, &d->td_rtt);
    if (r == nullptr) {
        free(d, M_RTDATA);
        return nullptr;
    }
    endpoint_view v = view_of(t, r, r->rt_nh);
    d->td_ifl = v.ifl;
    d->td_mtu = v.mtu;
    d->td_unreach = v.unreach;
    return d;
}

int if_tunnel_add(rtb* t, if_tunnel_cookie* c, const void* key, u_int keylen, uint32_t* mtu, uint8_t* unreach) {
    if (c->tc_ifl == nullptr || c->tc_notify == nullptr) panic("if_tunnel_add cookie not filled in");
    SplGuard g(splnet);
    if_tunnel_data* d = if_tunnel_new(t, key, keylen);
    if (d == nullptr) return ENOMEM;
    cookie_append(d, c);
    *mtu = d->td_mtu;
    *unreach = d->td_unreach;
    return 0;
}

void if_tunnel_change(if_tunnel_data* d, if_tunnel_cookie* c, uint32_t* mtu, uint8_t* unreach) {
    if (c->tc_ifl == nullptr || c->tc_notify == nullptr) panic("if_tunnel_add cookie not filled in");
    SplGuard g(splnet);
    if_tunnel_data* old = c->tc_data;
    if (old != d) {
        if (old != nullptr) cookie_unlink(c);
        cookie_append(d, c);
        if (old != nullptr) if_tunnel_abort(old);
    }
    *mtu = d->td_mtu;
    *unreach = d->td_unreach;
}

void if_tunnel_delete(if_tunnel_cookie* c) {
    if (c->tc_data == nullptr) panic("if_tunnel_delete no tunnel");
    SplGuard g(splnet);
    if_tunnel_data* d = c->tc_data;
    cookie_unlink(c);
    if_tunnel_abort(d);
}

void if_tunnel_abort(if_tunnel_data* d) {
    if (d->td_head == nullptr) release(d);
}

void if_tunnel_pmtu(rt* r, uint32_t mtu) {
    if_tunnel_data* d = data_of(r);
    if (d == nullptr) panic("if_tunnel_pmtu not my route");
    SplGuard g(splnet);
    if (mtu < IF_TUNNEL_PMTU_MIN) mtu = IF_TUNNEL_PMTU_MIN;
    if (d->td_unreach || mtu >= d->td_mtu) return;
    d->td_mtu = mtu;
    timer_arm(d);
    for (if_tunnel_cookie* c = d->td_head; c != nullptr; c = c->tc_next)
        if (c->tc_ifl->tu_ifl.ifl_index != d->td_ifl) c->tc_notify(c, mtu, IF_TUNNEL_UP);
}

void if_tunnel_set_encap_ifl(if_tunnel_cookie*) {}

void if_tunnel_do_timeout() {
    SplGuard g(splnet);
    uint32_t now = uptime_sec();
    while (if_tunnel_to_head != nullptr && if_tunnel_to_head->td_expiry <= now) {
        if_tunnel_data* d = if_tunnel_to_head;
        timer_stop(d);
        rt* r = d->td_rtt.rtt_rt;
        if (d->td_unreach || r == nullptr) continue;
        endpoint_view v = view_of(d->td_table, r, r->rt_nh);
        if (!v.unicast) continue;
        apply(d, v);
    }
    if (if_tunnel_to_head != nullptr) timer_set(if_tunnel_to_head->td_expiry, now);
    else if (if_tunnel_nexttime != 0) {
        untimeout(timer_fire, nullptr, if_tunnel_thandle);
        if_tunnel_nexttime = 0;
    }
}

}  // namespace rk
