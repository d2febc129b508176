// ARP entries: next hops of /32 routes cloned under a subnet's resolve route, waiting for an
// answer (packets held) or resolved (a prebuilt link header), aged and retried by the timer
// lists. Entries are made and freed at splnet; type, output and held packets change at splimp.
#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/if_ether.h"
#include "net/net_request.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netinet/arp/in_ether.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip_var.h"

namespace rk {

namespace {

bool entry_type(uint8_t t) { return t == RNH_UNICAST || t == RNH_HOLD || t == RNH_DISCARD; }

const arp_timer_ops kTimerOps = {
    [](arp_timed* t) { return static_cast<int>(arp_entry_of_timed(t)->ae_nh.rnh_refcnt); },
    [](arp_timed* t) { return !net_replicating_backup() || rnh_is_private(&arp_entry_of_timed(t)->ae_nh); },
    [](arp_timed* t) {
        iff* f = arp_entry_of_timed(t)->ae_nh.rnh_iff;
        return f != nullptr && in_ether_link_up(f->iff_ifl);
    },
    [](arp_timed* t) { arp_free(arp_entry_of_timed(t), true); },
    [](arp_timed* t) {
        arp_entry* e = arp_entry_of_timed(t);
        arprequest(&e->ae_nh, e->ae_nh.rnh_iff);
    },
};

void send_held(void* arg, mbuf* m) {
    rnh* nh = &static_cast<arp_entry*>(arg)->ae_nh;
    (void)nh->rnh_output(nh, m, RNH_OUT_LOCAL);
}

// Undoes what arp_rtclone counted and added; the next hop itself is the caller's.
void release(arp_entry* e) {
    rnh* nh = &e->ae_nh;
    if (nh->rnh_type == RNH_DISCARD && e->ae_hdr[0] != 0) arp_delete_mac(nh->rnh_iff->iff_ifl->ifl_dev, e->ae_hdr + 2);
    arp_holdq_flush(&e->ae_hold, true, nullptr, nullptr);
    arp_list_remove(&e->ae_timed);
    arp_cache_count(-1, nh->rnh_type == RNH_HOLD);
}

}  // namespace

bool arp_is_entry(const rnh* nh) {
    return nh != nullptr && !(nh->rnh_flags & RNHF_DEAD) && nh->rnh_iff != nullptr &&
           nh->rnh_iff->iff_procs_ == &in_ether_linkprocs && entry_type(nh->rnh_type);
}

arp_entry* arp_entry_of(rnh* nh) {
    static_assert(offsetof(arp_entry, ae_nh) == 0);
    RK_ASSERT(arp_is_entry(nh));
    return reinterpret_cast<arp_entry*>(nh);
}

arp_entry* arp_entry_of_timed(arp_timed* t) {
    return reinterpret_cast<arp_entry*>(reinterpret_cast<char*>(t) - offsetof(arp_entry, ae_timed));
}

void arpinit() {
    static bool done;
    if (done) return;
    done = true;
    arp_lists_init();
    arp_timer_ops_ = &kTimerOps;
    arpintrq.ifq_maxlen = 50;
    if (register_netisr(NETISR_ARP, arpintr) != 0) panic("%s(): could not register arpintr", "arpinit");
}

void arp_requeue(arp_entry* e, int list) {
    arp_list_remove(&e->ae_timed);
    if (list == ARP_LIST_RETRY) e->ae_timed.at_retries = static_cast<uint8_t>(arp_maxtries);
    arp_expire(&e->ae_timed, list, arp_time());
}

arp_entry* arp_rtclone(rnh* q, uint32_t addr, uint8_t flags, const uint8_t* mac, bool localmac, bool add_route) {
    if (arp_cache_over()) (void)arp_purge_oldest();
    // Unanswered addresses are bounded in number, so a sweep of a subnet cannot pin memory.
    if (mac == nullptr && !arp_wait_admit()) return nullptr;
    iff* f = q->rnh_iff;
    rtb* t = in_iff_rtb(f);
    if (t == nullptr) panic("arp_rtclone: rtb is NULL\n");
    auto* e = reinterpret_cast<arp_entry*>(rnh_alloc2(sizeof(arp_entry), 0, q->rnh_private));
    if (e == nullptr) return nullptr;
    rnh* nh = &e->ae_nh;
    nh->rnh_iff = f;
    nh->rnh_ifa = q->rnh_ifa;
    nh->rnh_flags = flags | RNHF_TRANSIT;
    nh->rnh_tableid = t->rtb_id;
    e->ae_timed.at_list = ARP_LIST_NONE;
    e->ae_sin = {sizeof(sockaddr_in), AF_INET, 0, {addr}, {}};
    nh->rnh_gateway = reinterpret_cast<const uint8_t*>(&e->ae_sin);
    if (mac != nullptr) {
        (void)in_ether_setrewrite(f, e, mac);
        if (localmac) {
            nh->rnh_type = RNH_DISCARD;
            nh->rnh_output = discard_output;
            (void)arp_add_mac(f->iff_ifl->ifl_dev, mac);
        } else {
            nh->rnh_type = RNH_UNICAST;
            nh->rnh_output = in_ether_output;
        }
    } else {
        nh->rnh_type = RNH_HOLD;
        nh->rnh_output = arp_wait_output;
    }
    arp_cache_count(1, nh->rnh_type == RNH_HOLD);
    rnh_attach(nh);
    if (!add_route) return e;
    if (in_ether_driver_tell(f, nh, IN_DRIVER_NH_ADD) != 0) {
        release(e);
        rnh_detach(nh);
        return nullptr;
    }
    const ifa* sub = q->rnh_ifa;
    int type = sub != nullptr && (sub->ifa_flags & IN_IFA_HOST12) ? RTTYPE_IFHOST_DOWN : RTTYPE_IFHOST;
    rt* r = rt_add(t, 32, &addr, 0, type, f->iff_ifl->ifl_index, 0, nh, nullptr);
    if (r == nullptr) {
        (void)in_ether_driver_tell(f, nh, IN_DRIVER_NH_DELETE);
        release(e);
        rnh_detach(nh);
        return nullptr;
    }
    nh->rnh_rt = r;
    return e;
}

int arp_resolve(void*, rnh* res, u_int, u_int keylen, const uint8_t* key, rt** out) {
    if (key == nullptr || out == nullptr) return 0;  // the route's owner deleting it: nothing kept
    if (keylen != ARP_RTR_PARMS) panic("arp_resolve prefix length");
    uint32_t addr;
    memcpy(&addr, key, 4);
    arp_entry* e = arp_rtclone(res, addr, 0, nullptr, false, true);
    if (e == nullptr) return ENOMEM;
    arp_requeue(e, ARP_LIST_RETRY);
    arprequest(&e->ae_nh, e->ae_nh.rnh_iff);
    *out = e->ae_nh.rnh_rt;
    return 0;
}

int arp_nhresolve(rtb*, rnh* res, u_int keylen, const uint8_t* key, rnh** out, const uint8_t* gwobj) {
    *out = nullptr;
    if (keylen != ARP_RTR_PARMS) return EINVAL;
    if (res->rnh_type != RNH_RESOLVE) return ENOENT;
    uint32_t addr;
    memcpy(&addr, key, 4);
    arp_entry* e = arp_rtclone(res, addr, 0, nullptr, false, true);
    if (e == nullptr) return ENOMEM;
    if (gwobj != nullptr) memcpy(e->ae_nh.rnh_rewrite, gwobj, RNH_REWRITE_LEN);
    // Asked for and timed like any unanswered entry, rewrite or not: on no timer list it would
    // stay with its host route for the unit's life once unused, and count against the bound
    // of unanswered entries for good.
    arp_requeue(e, ARP_LIST_RETRY);
    arprequest(&e->ae_nh, e->ae_nh.rnh_iff);
    *out = &e->ae_nh;
    return 0;
}

void arp_free(arp_entry* e, bool delete_route) {
    rnh* nh = &e->ae_nh;
    rtb* t = in_iff_rtb(nh->rnh_iff);
    if (t == nullptr) panic("arp_free: rtb is NULL\n");
    release(e);
    (void)in_ether_driver_tell(nh->rnh_iff, nh, IN_DRIVER_NH_DELETE);
    if (delete_route && nh->rnh_rt != nullptr) {
        rt* r = nh->rnh_rt;
        nh->rnh_rt = nullptr;
        rt_delete(t, r);
    }
    rnh_detach(nh);
}

void arp_nhfree(rnh* nh) {
    if (arp_is_entry(nh)) release(arp_entry_of(nh));
    (void)in_ether_driver_tell(nh->rnh_iff, nh, IN_DRIVER_NH_DELETE);
    rnh_free(nh);
}

int arp_wait_output(rnh* nh, mbuf* m, int flags) {
    if ((flags & RNH_OUT_FORWARD) && ip_forward(nh, m) == 0) return 0;
    if (!arp_is_entry(nh)) {
        m_freem(m);
        return 0;
    }
    arp_hold(&arp_entry_of(nh)->ae_hold, m);
    return 0;
}

void arp_flush(arp_entry* e, bool drop) { arp_holdq_flush(&e->ae_hold, drop, send_held, e); }

bool arp_set_mac(iff* f, arp_entry* e, const uint8_t* mac) {
    rnh* nh = &e->ae_nh;
    bool changed = in_ether_setrewrite(f, e, mac) != 0;
    if (nh->rnh_type != RNH_HOLD) return changed;
    {
        SplGuard g(splimp);
        nh->rnh_type = RNH_UNICAST;
        nh->rnh_output = in_ether_output;
    }
    arp_cache_count(-1, true);
    arp_cache_count(1, false);
    arp_flush(e, false);
    return true;
}

}  // namespace rk
