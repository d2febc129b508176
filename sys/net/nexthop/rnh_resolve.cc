// Resolve and hold next hops: the first packet for an unresolved host makes a hold next hop
// and a host clone route; packets wait in the hold until the resolver installs a route for
// the host or the hold time runs out. Output runs in packet paths; expiry at splnet from a
// callout; held packets are re-sent at splnet by whoever installed the resolving route.
#include "kern/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/time/callout.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "net/if/if.h"
#include "net/net_request.h"
#include "net/nexthop/rnh_kinds.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "net/route/route_table.h"

namespace rk {

uint32_t rtr_hold_discard;
u_int rtr_holds;

namespace {

// Sorted by expiry, earliest first.
rnh_hold* rtr_timeout_head;
rnh_hold* rtr_timeout_tail;
uint32_t rtr_timeout_time;  // expiry the pending callout is set for; 0: none
callout_handle rtr_thandle;

rt_tunnel rtr_data = {nullptr, rtr_clone_change, 0, 0};

rnh_resolve* as_res(rnh* nh) {
    RK_ASSERT(nh->rnh_type == RNH_RESOLVE);
    return reinterpret_cast<rnh_resolve*>(nh);
}
rnh_hold* as_hold(rnh* nh) {
    RK_ASSERT(nh->rnh_type == RNH_HOLD);
    return reinterpret_cast<rnh_hold*>(nh);
}

uint32_t uptime_sec() {
    timeval tv;
    getmicrouptime(&tv);
    return static_cast<uint32_t>(tv.tv_sec);
}

void drop(mbuf* m) {
    if (m != nullptr) m_freem(m);
    rtr_hold_discard++;
}

void timeout_unlink(rnh_hold* h) {
    if (!h->rnhh_timed) return;
    (h->rnhh_prev != nullptr ? h->rnhh_prev->rnhh_next : rtr_timeout_head) = h->rnhh_next;
    (h->rnhh_next != nullptr ? h->rnhh_next->rnhh_prev : rtr_timeout_tail) = h->rnhh_prev;
    h->rnhh_next = h->rnhh_prev = nullptr;
    h->rnhh_timed = false;
}

void rtr_timeout_fire(void*) {
    rtr_timeout_time = 0;
    rtr_thandle.callout = nullptr;
    rtr_do_timeout();
}

void arm(uint32_t expiry, uint32_t now) {
    if (rtr_timeout_time != 0) untimeout(rtr_timeout_fire, nullptr, rtr_thandle);
    uint32_t secs = expiry > now ? expiry - now : 0;
    rtr_thandle = timeout(rtr_timeout_fire, nullptr, static_cast<int>(secs) * hz);
    rtr_timeout_time = expiry;
}

// Empties the queue in arrival order: through nh, forwarded packets as re-sent and local
// ones as local, or dropped when nh is null.
void queue_drain(rnh_hold* h, rnh* nh) {
    mbuf* m = h->rnhh_head;
    h->rnhh_head = h->rnhh_tail = nullptr;
    h->rnhh_count = 0;
    while (m != nullptr) {
        mbuf* next = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        if (nh != nullptr) (void)nh->rnh_output(nh, m, m->m_pkthdr.rcv_ifl != 0 ? RNH_OUT_RESENT : RNH_OUT_LOCAL);
        else drop(m);
        m = next;
    }
}

// Ends a hold: its queue goes, and so does the hold (its clone route already went).
void hold_end(rnh_hold* h) {
    timeout_unlink(h);
    queue_drain(h, nullptr);
    rtr_holds--;
    rnh_detach(&h->rnhh_nh);
}

// A hold and its clone route for key; the packet (may be null) is its first.
int hold_make(rnh_resolve* r, u_int keylen, const uint8_t* key, mbuf* m, rt** clone) {
    *clone = nullptr;
    rtb* t = r->rnhr_table;
    if (rtr_holds >= RTR_MAX_HOLDS) {
        drop(m);
        return ENOMEM;
    }
    auto* h = reinterpret_cast<rnh_hold*>(rnh_alloc2(sizeof(rnh_hold), 0, r->rnhr_nh.rnh_private));
    if (h == nullptr) {
        drop(m);
        return ENOMEM;
    }
    rtr_holds++;
    rnh* nh = &h->rnhh_nh;
    nh->rnh_output = rtr_hold_output;
    nh->rnh_iff = iff_lookup(t->rtb_af, 0);
    nh->rnh_type = RNH_HOLD;
    nh->rnh_flags = RNHF_TRANSIT;
    h->rnhh_res = r;
    h->rnhh_table = t;
    h->rnhh_limit = static_cast<uint8_t>(rtr_limit(r->rnhr_params));
    if (m != nullptr) {
        if (h->rnhh_limit > 0) {
            m->m_nextpkt = nullptr;
            h->rnhh_head = h->rnhh_tail = m;
            h->rnhh_count = 1;
        } else {
            drop(m);
        }
    }
    rnh_attach(nh);
    rt* c = rt_add(t, keylen, key, 0, RTTYPE_CLONE, 0, 0, nh, &rtr_data);
    if (c == nullptr) {
        hold_end(h);
        return ENOMEM;
    }
    nh->rnh_rt = c;
    rtr_timeout(h, rtr_holdtime(r->rnhr_params));
    *clone = c;
    return 0;
}

// The route the table or the resolver has for the host, or none.
int resolve_lookup(rnh_resolve* r, u_int keylen, const uint8_t* key, u_int ifl, bool local, rt** out) {
    *out = nullptr;
    rtb* t = r->rnhr_table;
    rt* found = local ? nullptr : t->rtb_ops->rn_match(t, RNM_PARENT, keylen, key, ifl);
    if (found == nullptr || found->rt_nh == &r->rnhr_nh || local) {
        found = nullptr;
        if (r->rnhr_callback != nullptr) {
            int err = r->rnhr_callback(r->rnhr_cookie, &r->rnhr_nh, ifl, keylen, key, &found);
            if (err != 0) return err;
        }
    }
    // A route back to this resolve next hop would only bring the packet here again.
    if (found != nullptr && found->rt_nh != &r->rnhr_nh) *out = found;
    return 0;
}

}  // namespace

rnh_resolve* rtr_nhalloc(rtb* t, iff* f, ifa* a, u_int index, uint8_t flags, uint32_t params, rtr_callback_t cb,
                         void* cookie) {
    if (rtr_keylen(params) > RTR_MAX_KEYBYTES * 8) return nullptr;
    bool priv = f->iff_ifl != nullptr && ifl_is_private(f->iff_ifl);
    auto* r = reinterpret_cast<rnh_resolve*>(rnh_alloc2(sizeof(rnh_resolve), index, priv));
    if (r == nullptr) return nullptr;
    rnh* nh = &r->rnhr_nh;
    nh->rnh_output = rtr_output;
    nh->rnh_iff = f;
    nh->rnh_ifa = a;
    nh->rnh_type = RNH_RESOLVE;
    nh->rnh_tableid = t->rtb_id;
    // Packets for unresolved hosts are never forwarded as transit.
    nh->rnh_flags = flags & ~RNHF_TRANSIT;
    r->rnhr_params = params;
    r->rnhr_callback = cb;
    r->rnhr_cookie = cookie;
    r->rnhr_table = t;
    rnh_attach(nh);
    return r;
}

rt* rtr_add(rtb* t, u_int keylen, const void* key, int type, u_int ifl, uint8_t flags, ifa* a, uint32_t params,
            rtr_callback_t cb, void* cookie) {
    iff* f = iff_lookup(t->rtb_af, ifl);
    if (f == nullptr) return nullptr;
    if (keylen >= rtr_keylen(params)) panic("rtr_add parameter plen");
    u_int index = 0;
    net_request* current_rtcb = net_current_request();
    if (net_replicating_backup() && current_rtcb != nullptr && current_rtcb->rtcb_master_indexes) {
        rtcb_obj_index* addi = current_rtcb->rtcb_addi;
        if (!(addi && current_rtcb->rtcb_type == 8))
            panic("assertion \"%s\" failed: file \"%s\"", "addi && current_rtcb->rtcb_type == 8", "sys/net/rtresolve");
        index = addi[0].value;
    }
    if (rtr_holdtime(params) == 0) params |= rtr_params(0, 0, RTR_DEFAULT_HOLDTIME);
    rnh_resolve* r = rtr_nhalloc(t, f, a, index, flags, params, cb, cookie);
    if (r == nullptr) return nullptr;
    // Held across rt_add, so that a failed add leaves the next hop to be freed here once.
    rnh_ref(&r->rnhr_nh);
    rt* route = rt_add(t, keylen, key, 0, type, ifl, 0, &r->rnhr_nh, nullptr);
    if (route == nullptr) {
        {
            SplGuard g(splimp);
            r->rnhr_nh.rnh_refcnt--;
        }
        rnh_free(&r->rnhr_nh);
        return nullptr;
    }
    rnh_unref(&r->rnhr_nh);
    r->rnhr_nh.rnh_rt = route;
    if (!(flags & RNHF_NOREF_FREE)) rnh_change(&r->rnhr_nh);
    return route;
}

int rtr_nhrequest(rtb* t, u_int keylen, u_int index, uint32_t kind, const void* params, rnh** out) {
    *out = nullptr;
    const auto* p = static_cast<const rtr_param_rec*>(params);
    // Clone keys are built in a buffer of their longest size.
    if (kind != RTR_NHREQUEST_KIND || p == nullptr || keylen >= rtr_keylen(p->word) ||
        rtr_keylen(p->word) > RTR_MAX_KEYBYTES * 8)
        return EINVAL;
    iff* f = rnh_table_local_family(t);
    if (f == nullptr) return ENOPROTOOPT;
    rnh_resolve* r = rtr_nhalloc(t, f, nullptr, index, RNHF_NOREF_FREE, p->word, p->callback, p->cookie);
    if (r == nullptr) return ENOMEM;
    *out = &r->rnhr_nh;
    return 0;
}

int rtr_output(rnh* nh, mbuf* m, int flags) {
    rnh_resolve* r = as_res(nh);
    rtb* t = r->rnhr_table;
    u_int keylen = rtr_keylen(r->rnhr_params);
    uint8_t key[RTR_MAX_KEYBYTES] = {};
    if (t->rtb_procs == nullptr || t->rtb_procs->rp_prefix == nullptr) {
        drop(m);
        return ENOPROTOOPT;
    }
    int err = t->rtb_procs->rp_prefix(t, m, &keylen, key);
    if (err == 0 && keylen != rtr_keylen(r->rnhr_params)) err = EINVAL;
    u_int ifl = m->m_pkthdr.rcv_ifl;
    rt* route = nullptr;
    if (err == 0) err = resolve_lookup(r, keylen, key, ifl, (flags & RNH_OUT_LOCAL) != 0, &route);
    if (err != 0) {
        drop(m);
        return err;
    }
    if (route != nullptr) {
        if ((route->rt_flags & RTF_IFCHECK) && route->rt_ifl != ifl) {
            drop(m);
            return 0;
        }
        rnh* to = route->rt_nh;
        return to->rnh_output(to, m, flags);
    }
    rt* clone;
    return hold_make(r, keylen, key, m, &clone);
}

rt* rtr_resolve(rnh* nh, const uint8_t* key, u_int keylen, u_int ifl) {
    rnh_resolve* r = as_res(nh);
    if (keylen != rtr_keylen(r->rnhr_params)) return nullptr;
    rt* route = nullptr;
    if (resolve_lookup(r, keylen, key, ifl, false, &route) != 0) return nullptr;
    if (route != nullptr) return route;
    rt* clone;
    return hold_make(r, keylen, key, nullptr, &clone) == 0 ? clone : nullptr;
}

int rtr_hold_output(rnh* nh, mbuf* m, int) {
    rnh_hold* h = as_hold(nh);
    if (h->rnhh_limit == 0) {
        drop(m);
        return 0;
    }
    m->m_nextpkt = nullptr;
    if (h->rnhh_tail != nullptr) h->rnhh_tail->m_nextpkt = m;
    else h->rnhh_head = m;
    h->rnhh_tail = m;
    if (h->rnhh_count >= h->rnhh_limit) {
        mbuf* oldest = h->rnhh_head;
        h->rnhh_head = oldest->m_nextpkt;
        oldest->m_nextpkt = nullptr;
        drop(oldest);
    } else {
        h->rnhh_count++;
    }
    return 0;
}

void rtr_timeout(rnh_hold* h, u_int secs) {
    uint32_t now = uptime_sec();
    timeout_unlink(h);
    h->rnhh_expiry = now + secs;
    rnh_hold* after = rtr_timeout_tail;
    while (after != nullptr && after->rnhh_expiry > h->rnhh_expiry) after = after->rnhh_prev;
    h->rnhh_prev = after;
    h->rnhh_next = after != nullptr ? after->rnhh_next : rtr_timeout_head;
    (h->rnhh_next != nullptr ? h->rnhh_next->rnhh_prev : rtr_timeout_tail) = h;
    (after != nullptr ? after->rnhh_next : rtr_timeout_head) = h;
    h->rnhh_timed = true;
    if (rtr_timeout_head != h) return;
    if (rtr_timeout_time == 0 || h->rnhh_expiry + 1 < rtr_timeout_time) arm(h->rnhh_expiry, now);
}

void rtr_do_timeout() {
    SplGuard g(splnet);
    uint32_t now = uptime_sec();
    while (rtr_timeout_head != nullptr && rtr_timeout_head->rnhh_expiry <= now) {
        rnh_hold* h = rtr_timeout_head;
        timeout_unlink(h);
        // The clone holds the only reference; a table that went took its clone along.
        rt* clone = h->rnhh_nh.rnh_rt;
        if (h->rnhh_nh.rnh_refcnt != 0 && clone != nullptr) rt_delete(h->rnhh_table, clone);
        hold_end(h);
    }
    if (rtr_timeout_head != nullptr) {
        uint32_t e = rtr_timeout_head->rnhh_expiry;
        arm(max(e, now + 1), now);
        rtr_timeout_time = e;
    } else if (rtr_timeout_time != 0) {
        untimeout(rtr_timeout_fire, nullptr, rtr_thandle);
        rtr_timeout_time = 0;
    }
}

int rtr_clone_change(rtb* t, int, rt* clone, rnh* nh) {
    rnh_hold* h = as_hold(clone->rt_nh);
    // Still being added, or the parent is the resolve route itself: the clone keeps its hold.
    if (h->rnhh_nh.rnh_rt != clone || nh == &h->rnhh_res->rnhr_nh) return 1;
    rt_delete(t, clone);
    timeout_unlink(h);
    queue_drain(h, nh);
    hold_end(h);
    return 1;
}

void rtr_user_delete(rtb*, rt* r) {
    rnh_resolve* res = as_res(r->rt_nh);
    if (res->rnhr_callback != nullptr) (void)res->rnhr_callback(res->rnhr_cookie, &res->rnhr_nh, 0, 0, nullptr, nullptr);
}

void rtr_delete(rtb* t, rt* r) {
    rnh* nh = r->rt_nh;
    // One that goes with its last reference may have gone with the route.
    bool detach = nh != nullptr && !(nh->rnh_flags & RNHF_NOREF_FREE);
    rt_delete(t, r);
    if (detach) rnh_detach(nh);
}

}  // namespace rk
