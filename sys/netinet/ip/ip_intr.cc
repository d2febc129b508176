// The drain handlers of the IPv4 input queues: each gives its packets to the next hop chosen
// at input and releases the packet's reference on it. Dequeues and references at splimp.
#include "ipc/mbuf/mbuf.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/netdaemon.h"
#include "net/nexthop/rnh.h"
#include "net/route/route_table.h"
#include "netinet/ip/ip_input_impl.h"

namespace rk {

int ip_max_intr_pkts = 500;
int option_rate = 10000;
int mismatch_rate = 10;
ip_qrate ipopt_rate_state;
ip_qrate ipmismatch_rate_state;

int ip_nh_send(rnh* nh, mbuf* m, int flags) {
    {
        SplGuard g(splimp);
        nh->rnh_packets++;
        nh->rnh_bytes += static_cast<uint64_t>(m->m_pkthdr.len);
    }
    return nh->rnh_output(nh, m, flags);
}

bool ip_qrate_take(ip_qrate* r, int rate) {
    timeval now;
    {
        SplGuard g(splclock);
        getmicrouptime(&now);
    }
    timeval d = now;
    timevalsub(&d, &r->last);
    if (d.tv_sec > 0) {
        r->last = now;
        r->ration = rate;
    }
    // Not below zero: a hostile rate must not run the ration past INT_MIN.
    if (r->ration <= 0) return false;
    r->ration--;
    return true;
}

// The packet's next hop: the index was valid when the reference was taken, and the
// reference keeps it so.
static rnh* pkt_nh(const mbuf* m) { return rnh_lookup(m->m_pkthdr.nh_index); }

static rtb* pkt_table(const mbuf* m) { return ip_in_table(iff_find_by_index(AF_INET, m->m_pkthdr.rcv_ifl)); }

static void pkt_release(rnh* nh) {
    if (nh != nullptr) rnh_unref(nh);
}

void ipintr() {
    for (int i = 0;; i++) {
        mbuf* m = ifq_dequeue(&splnet_Q);
        if (m == nullptr) return;
        rnh* nh = pkt_nh(m);
        const ip* h = mtod<const ip*>(m);
        if (nh == nullptr || (nh->rnh_flags & RNHF_DEAD)) {
            m_freem(m);
        } else if (h->ip_ttl <= 1 && ip_recv_all[h->ip_p] != 0) {
            rtb* t = pkt_table(m);
            if (t != nullptr && t->rtb_perm[RTB_PERM_RECEIVE] != nullptr)
                (void)ip_input(t->rtb_perm[RTB_PERM_RECEIVE], m, RNH_OUT_FORWARD);
            else
                m_freem(m);
        } else {
            (void)ip_nh_send(nh, m, RNH_OUT_FORWARD);
        }
        pkt_release(nh);
        if (i + 1 > ip_max_intr_pkts) break;
    }
    if (splnet_Q.ifq_head == nullptr) return;
    {
        SplGuard g(splimp);
        netratelimit |= 1u << NETISR_IP;
    }
    ip_signal_ipintr();
}

void ipoptintr() {
    while (mbuf* m = ifq_dequeue(&option_Q)) {
        rnh* nh = pkt_nh(m);
        if (nh == nullptr || !ip_qrate_take(&ipopt_rate_state, option_rate)) {
            if (nh != nullptr) ipstat.ips_optratedrop++;
            m_freem(m);
            pkt_release(nh);
            continue;
        }
        if (nh->rnh_flags & RNHF_DEAD) {
            ipstat.ips_deadnh++;
            rtb* t = pkt_table(m);
            rnh* discard = t != nullptr ? t->rtb_perm[RTB_PERM_DISCARD] : nullptr;
            pkt_release(nh);
            if (discard == nullptr) {
                m_freem(m);
                continue;
            }
            nh = discard;
            SplGuard g(splimp);
            m->m_pkthdr.nh_index = nh->rnh_index;
            rnh_ref(nh);
        }
        ip_dooptions(nh, m, RNH_OUT_FORWARD);
        pkt_release(nh);
    }
}

void ipmismatchintr() {
    while (mbuf* m = ifq_dequeue(&mismatch_Q)) {
        if (ip_qrate_take(&ipmismatch_rate_state, mismatch_rate)) {
            SplGuard g(splnet);
            if_mismatch_notify(AF_INET, m);
        }
        m_freem(m);
    }
}

void ipfwdintr() {
    while (mbuf* m = ifq_dequeue(&splfwd_Q)) {
        rnh* nh = pkt_nh(m);
        if (nh == nullptr || (nh->rnh_flags & RNHF_DEAD)) {
            ipstat.ips_deadnh++;
            m_freem(m);
        } else {
            (void)ip_nh_send(nh, m, RNH_OUT_FORWARD);
        }
        pkt_release(nh);
    }
}

}  // namespace rk
