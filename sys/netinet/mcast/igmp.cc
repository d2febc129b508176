// IGMP on the host side for the router's own groups. Each unit record keeps its members on a
// pending list (by report time) and an idle list; records with a pending report sit on
// in_ifmulti_active by their earliest time, and one callout serves the head of that list.
#include "netinet/mcast/igmp.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/support/random.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/callout.h"
#include "net/if/if.h"
#include "net/route/route_table.h"
#include "netinet/arp/arp_timer.h"
#include "netinet/ip/in_cksum.h"
#include "netinet/mcast/in_mgroup.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip.h"
#include "netinet/ip/ip_var.h"
#include "netinet/raw/raw_ip.h"

namespace rk {

struct igmpstat igmpstat;
uint32_t igmp_next_time;
int igmp_timer_fudge;
static callout igmp_co;
static bool igmp_co_ready;

static uint32_t default_random() { return static_cast<uint32_t>(random()); }
uint32_t (*igmp_random)() = default_random;


namespace {

constexpr int kHdrLen = 24;  // with the router-alert option

// ---- Member lists of a record.

void pend_unlink(in_ifmulti* r, in_grentry* m) {
    if (m->ge_prev != nullptr) m->ge_prev->ge_next = m->ge_next;
    else r->im_pending = m->ge_next;
    if (m->ge_next != nullptr) m->ge_next->ge_prev = m->ge_prev;
    m->ge_prev = m->ge_next = nullptr;
    m->ge_time = 0;
}

void idle_unlink(in_ifmulti* r, in_grentry* m) {
    if (m->ge_prev != nullptr) m->ge_prev->ge_next = m->ge_next;
    else r->im_idlelist = m->ge_next;
    if (m->ge_next != nullptr) m->ge_next->ge_prev = m->ge_prev;
    m->ge_prev = m->ge_next = nullptr;
    r->im_idle--;
}

// Off whichever list holds it.
void take_off(in_ifmulti* r, in_grentry* m) {
    if (m->ge_time != 0) pend_unlink(r, m);
    else idle_unlink(r, m);
}

void idle_push(in_ifmulti* r, in_grentry* m) {
    m->ge_time = 0;
    m->ge_prev = nullptr;
    m->ge_next = r->im_idlelist;
    if (m->ge_next != nullptr) m->ge_next->ge_prev = m;
    r->im_idlelist = m;
    r->im_idle++;
}

void pend_insert(in_ifmulti* r, in_grentry* m, uint32_t t) {
    m->ge_time = t != 0 ? t : 1;
    in_grentry* prev = nullptr;
    in_grentry* x = r->im_pending;
    for (; x != nullptr && x->ge_time <= m->ge_time; x = x->ge_next) prev = x;
    m->ge_prev = prev;
    m->ge_next = x;
    if (x != nullptr) x->ge_prev = m;
    if (prev != nullptr) prev->ge_next = m;
    else r->im_pending = m;
}

// The record's earliest time and place follow its pending list; the timer follows.
void settle(in_ifmulti* r) {
    uint32_t t = r->im_pending != nullptr ? r->im_pending->ge_time : 0;
    in_ifmulti_unlink(r);
    r->im_time = t;
    in_ifmulti_place(r);
    if (t != 0 && (igmp_next_time == 0 || igmp_next_time > t + 2)) igmp_timer_set(t);
}

void schedule(in_ifmulti* r, in_grentry* m, uint32_t t) {
    pend_insert(r, m, t);
    settle(r);
}

bool v1_querier(in_ifmulti* r, uint32_t now) {
    if (r->im_v1until != 0 && r->im_v1until <= now) r->im_v1until = 0;
    return r->im_v1until != 0;
}

uint8_t report_type(const in_ifmulti* r) {
    return r->im_v1until != 0 ? IGMP_V1_MEMBERSHIP_REPORT : IGMP_V2_MEMBERSHIP_REPORT;
}

// The router's own address on the unit: the family primary's, else the table's.
uint32_t own_address(iff* f, rtb* t) {
    for (ifa* a = f->iff_addrs.first(); a != nullptr; a = iff_addr_list::next(a))
        if (a->ifa_flags & IN_IFA_PRIMARY) return in_ifa_addr(a);
    in_rtb_block* b = t != nullptr ? in_rtb_blockp(t) : nullptr;
    return b != nullptr ? b->irb_primary : 0;
}

int ticks_until(uint32_t t) {
    uint32_t now = arp_time();
    if (static_cast<int32_t>(t - now) <= 0) return 1;
    int ticks = static_cast<int>((t - now) * static_cast<uint32_t>(hz) / 10);
    if (igmp_timer_fudge > 0) ticks += static_cast<int>(igmp_random() % static_cast<uint32_t>(igmp_timer_fudge));
    return ticks > 0 ? ticks : 1;
}

void arm(uint32_t t) {
    if (!igmp_co_ready) {
        callout_init(&igmp_co);
        igmp_co_ready = true;
    }
    igmp_next_time = t;
    callout_reset(&igmp_co, ticks_until(t), igmp_timeout, nullptr);
}

}  // namespace

void igmp_init() {
    igmp_next_time = 0;
    igmp_timer_fudge = hz / 10;
}

void igmp_timer_set(uint32_t t) {
    uint32_t now = arp_time();
    if (igmp_next_time != 0 && static_cast<int32_t>(igmp_next_time - now) <= 0) return;
    if (igmp_co_ready) callout_stop(&igmp_co);
    arm(t);
}

void igmp_timeout(void*) {
    SplGuard s(splnet);
    uint32_t now = arp_time();
    while (in_ifmulti* r = in_ifmulti_active) {
        if (r->im_time > now) break;
        in_ifmulti_unlink(r);
        (void)v1_querier(r, now);
        while (in_grentry* m = r->im_pending) {
            if (m->ge_time > now) break;
            igmp_sendmsg(r->im_unit, in_mgroup_addr(m), report_type(r), in_mgroup_addr(m));
            pend_unlink(r, m);
            idle_push(r, m);
        }
        r->im_time = r->im_pending != nullptr ? r->im_pending->ge_time : 0;
        in_ifmulti_place(r);
    }
    if (in_ifmulti_active != nullptr) arm(in_ifmulti_active->im_time);
    else igmp_next_time = 0;
}

void igmp_sendmsg(u_int unit, uint32_t dst, uint8_t type, uint32_t group) {
    iff* f = iff_lookup(AF_INET, unit);
    if (f == nullptr || f->iff_procs_ == nullptr || f->iff_procs_->moutput == nullptr) return;
    rtb* t = in_iff_rtb(f);
    rnh* mnh = t != nullptr ? t->rtb_perm[RTB_PERM_MULTICAST] : nullptr;
    if (mnh == nullptr) return;
    mbuf* m = m_gethdr(M_DONTWAIT, MT_HEADER);
    if (m == nullptr) return;
    m->m_len = m->m_pkthdr.len = kHdrLen + static_cast<int>(sizeof(igmp));
    m->m_data += 16;  // room for a link header in front
    auto* h = mtod<ip*>(m);
    memset(h, 0, static_cast<size_t>(m->m_len));
    h->ip_vhl = ip_mkvhl(kHdrLen);
    h->ip_len = htons(static_cast<uint16_t>(m->m_len));
    h->ip_id = htons(ip_id++);
    h->ip_ttl = 1;
    h->ip_p = IPPROTO_IGMP;
    uint32_t src = own_address(f, t);
    h->ip_src.s_addr = src;
    h->ip_dst.s_addr = dst;
    uint8_t* opt = reinterpret_cast<uint8_t*>(h) + IP_HDRMIN;
    opt[0] = 0x94;
    opt[1] = 0x04;
    h->ip_sum = in_cksum(m, kHdrLen);
    auto* g = reinterpret_cast<igmp*>(reinterpret_cast<uint8_t*>(h) + kHdrLen);
    g->igmp_type = type;
    g->igmp_group = group;
    g->igmp_cksum = in_checksum(m, sizeof(igmp), kHdrLen, 0);
    m->m_pkthdr.rcv_ifl = 0;
    m->m_pkthdr.nh_index = static_cast<uint16_t>(unit);
    if (mbuf* copy = m_copym(m, 0, M_COPYALL, M_DONTWAIT)) (void)ip_local_input(copy, mnh);
    (void)f->iff_procs_->moutput(f, m);
    igmpstat.igps_snd_reports++;
}

void igmp_joingroup(in_ifmulti* r, in_grentry* m) {
    if (ip_ifmulti_users(r->im_unit) != 0) {
        idle_push(r, m);
        return;
    }
    uint32_t now = arp_time();
    (void)v1_querier(r, now);
    schedule(r, m, now + igmp_random() % 100);
    igmp_sendmsg(r->im_unit, in_mgroup_addr(m), report_type(r), in_mgroup_addr(m));
}

void igmp_leavegroup(in_ifmulti* r, in_grentry* m) {
    if (ip_ifmulti_users(r->im_unit) == 0 && !m->ge_reported && r->im_v1until == 0)
        igmp_sendmsg(r->im_unit, htonl(INADDR_ALLRTRS_GROUP), IGMP_V2_LEAVE_GROUP, in_mgroup_addr(m));
    take_off(r, m);
    settle(r);
}

void igmp_ifchange(iff* f) {
    in_ifmulti* r = in_ifmulti_lookup(f->iff_ifl->ifl_index);
    if (r == nullptr) return;
    SplGuard s(splnet);
    if (ip_ifmulti_users(r->im_unit) != 0) {
        r->im_v1until = 0;
        while (in_grentry* m = r->im_pending) {
            pend_unlink(r, m);
            m->ge_reported = 0;
            idle_push(r, m);
        }
        settle(r);
        return;
    }
    uint32_t now = arp_time();
    while (in_grentry* m = r->im_idlelist) {
        idle_unlink(r, m);
        pend_insert(r, m, now + igmp_random() % 100);
        igmp_sendmsg(r->im_unit, in_mgroup_addr(m), IGMP_V2_MEMBERSHIP_REPORT, in_mgroup_addr(m));
    }
    settle(r);
}

void igmp_input(mbuf* m, int hlen) {
    igmpstat.igps_rcv_total++;
    auto* h = mtod<ip*>(m);
    int iplen = ntohs(h->ip_len);
    int len = iplen - hlen;
    if (len < static_cast<int>(sizeof(igmp)) || iplen > m->m_pkthdr.len) {
        igmpstat.igps_rcv_tooshort++;
        m_freem(m);
        return;
    }
    int want = hlen + static_cast<int>(sizeof(igmp));
    if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) {
        igmpstat.igps_rcv_tooshort++;
        return;
    }
    h = mtod<ip*>(m);
    auto* g = reinterpret_cast<igmp*>(reinterpret_cast<uint8_t*>(h) + hlen);
    bool bad = in_checksum(m, sizeof(igmp), hlen, 0) != 0;
    if (len > static_cast<int>(sizeof(igmp))) {
        // A longer message sums whole, unless its first eight bytes already sum clean.
        bool first8 = g->igmp_type == 0x14 && g->igmp_code == 0x01 && !bad;
        if (!first8) bad = in_checksum(m, len, hlen, 0) != 0;
    }
    if (bad) {
        igmpstat.igps_rcv_badsum++;
        m_freem(m);
        return;
    }
    uint8_t type = g->igmp_type;
    u_int unit = m->m_pkthdr.rcv_ifl;
    in_ifmulti* r = in_ifmulti_lookup(unit);
    iff* f = iff_lookup(AF_INET, unit);
    // A unit with multicast users keeps its memberships idle: queries schedule nothing there.
    if ((type == IGMP_MEMBERSHIP_QUERY || type == IGMP_V1_MEMBERSHIP_REPORT || type == IGMP_V2_MEMBERSHIP_REPORT) &&
        r != nullptr && f != nullptr && ip_ifmulti_users(unit) == 0) {
        SplGuard s(splnet);
        uint32_t group = g->igmp_group;
        in_grentry* mb = group != 0 ? in_findgroup(group, static_cast<uint16_t>(unit)) : nullptr;
        uint32_t now = arp_time();
        if (type == IGMP_MEMBERSHIP_QUERY) {
            igmpstat.igps_rcv_queries++;
            uint32_t max = g->igmp_code;
            bool valid;
            if (max != 0) {
                valid = group == 0 || IN_MULTICAST(ntohl(group));
            } else {
                valid = h->ip_dst.s_addr == htonl(INADDR_ALLHOSTS_GROUP) && group == 0;
                if (valid) {
                    r->im_v1until = now + IGMP_V1_QUERIER_PRESENT;
                    max = IGMP_V1_MAX_RESPONSE;
                }
            }
            if (!valid) {
                igmpstat.igps_rcv_badqueries++;
            } else if (group != 0) {
                if (mb != nullptr && !(mb->ge_time != 0 && mb->ge_time <= now + max)) {
                    take_off(r, mb);
                    mb->ge_reported = 0;
                    pend_insert(r, mb, now + 1 + igmp_random() % max);
                }
                settle(r);
            } else {
                uint32_t d = now + max;
                // Pending reports due after the deadline are moved before it.
                for (in_grentry* x = r->im_pending; x != nullptr;) {
                    in_grentry* next = x->ge_next;
                    if (x->ge_time > d) {
                        pend_unlink(r, x);
                        x->ge_reported = 0;
                        pend_insert(r, x, d - igmp_random() % max);
                    }
                    x = next;
                }
                while (in_grentry* x = r->im_idlelist) {
                    idle_unlink(r, x);
                    x->ge_reported = 0;
                    pend_insert(r, x, d - igmp_random() % max);
                }
                r->im_idle = 0;
                settle(r);
            }
        } else {
            igmpstat.igps_rcv_reports++;
            if (mb != nullptr) {
                if (h->ip_src.s_addr != own_address(f, in_iff_rtb(f))) {
                    igmpstat.igps_rcv_ourreports++;
                    mb->ge_reported = 1;
                    if (mb->ge_time != 0) {
                        pend_unlink(r, mb);
                        idle_push(r, mb);
                        settle(r);
                    }
                }
            } else if (!IN_MULTICAST(ntohl(group))) {
                igmpstat.igps_rcv_badreports++;
            }
        }
    }
    rip_input(m, hlen, IPPROTO_IGMP);
}

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, IPPROTO_IGMP, igmp, CTLFLAG_RW, 0);
SYSCTL_STRUCT(_net_inet_igmp, 1, stats, CTLFLAG_RD, &igmpstat, igmpstat);

}  // namespace rk
