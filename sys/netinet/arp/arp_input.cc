// ARP on the wire: requests for entries and addresses, and the input of the ARP queue, which
// learns senders, answers for our addresses and published entries, and notices other hosts
// claiming our addresses. Every input packet is either answered in place or freed; input runs
// in the network interrupt or the network daemon.
#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/if_ether.h"
#include "net/if/netdaemon.h"
#include "net/net_request.h"
#include "net/route/route.h"
#include "netinet/arp/in_ether.h"
#include "netinet/ip/in_rtlookup.h"
#include "netinet/ip/in_var.h"

namespace rk {

ifqueue arpintrq = {nullptr, nullptr, 0, 50 * MCLBYTES, 0, 0, 50};
arp_stats_t arp_stats;
int arp_max_intr_pkts = 50;
int arp_proxyall;

namespace {

constexpr uint8_t ENCAPS_PADDED = 41;  // units whose ARP packets are padded to 64 bytes
constexpr u_int ARP_PADDED_LEN = 64;

uint32_t dup_count, dup_last;
bool dup_logged;

bool group(const uint8_t* mac) { return (mac[0] & 1) != 0; }

u_int pkt_len(const ifl* l) { return ifl_encaps(l) == ENCAPS_PADDED ? ARP_PADDED_LEN : sizeof(arp_pkt); }

uint32_t get32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The address a local next hop stands for (its socket address).
uint32_t local_addr(const rnh* nh) {
    const uint8_t* g = nh->rnh_gateway;
    if (g == nullptr || g[0] < sizeof(sockaddr_in) || g[1] != AF_INET) return 0;
    return reinterpret_cast<const sockaddr_in*>(g)->sin_addr.s_addr;
}

void send_arp(iff* f, mbuf* m, const uint8_t* dst) {
    (void)in_ether_arpoutput(f->iff_ifl, m, in_ether_arpoffset(f), dst);
}

// Turns the request m into our reply: ip is at mac.
void arp_reply(iff* f, mbuf* m, uint32_t ip, const uint8_t* mac) {
    auto* a = mtod<arp_pkt*>(m);
    u_int len = pkt_len(f->iff_ifl);
    if (static_cast<u_int>(m->m_pkthdr.len) > len) m_adj(m, static_cast<int>(len) - m->m_pkthdr.len);
    a->ap_op = htons(ARPOP_REPLY);
    memcpy(a->ap_tha, a->ap_sha, 6);
    memcpy(a->ap_tpa, a->ap_spa, 4);
    memcpy(a->ap_sha, mac, 6);
    memcpy(a->ap_spa, &ip, 4);
    uint8_t dst[6];
    memcpy(dst, a->ap_tha, 6);
    arp_stats.replies_sent++;
    send_arp(f, m, dst);
}

void log_duplicate(uint32_t s, const uint8_t* mac) {
    dup_count++;
    uint32_t now = arp_time();
    if (dup_logged && now - dup_last < ARP_DUP_LOG_INTERVAL) return;
    dup_logged = true;
    dup_last = now;
    uint32_t h = ntohl(s);
    log(LOG_ERR,
        "KERN_ARP_DUPLICATE_ADDR: duplicate IP address %u.%u.%u.%u! sent from address: "
        "%02x:%02x:%02x:%02x:%02x:%02x (error count = %u)\n",
        h >> 24, (h >> 16) & 0xff, (h >> 8) & 0xff, h & 0xff, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],
        dup_count);
}

// The sender's MAC into its entry; a waiting entry becomes resolved and sends what it held.
// False when the driver refuses the change: the packet is then dropped.
bool update(iff* f, arp_entry* e, const uint8_t* mac) {
    rnh* nh = &e->ae_nh;
    if (nh->rnh_flags & ARPF_PERMANENT) return true;
    bool changed = arp_set_mac(f, e, mac);
    arp_requeue(e, ARP_LIST_AGE);
    e->ae_timed.at_retries = static_cast<uint8_t>(arp_maxtries);
    if (!changed) return true;
    if (in_ether_driver_tell(f, nh, IN_DRIVER_NH_CHANGE) != 0) return false;
    rnh_change(nh);
    return true;
}

// What the route for the target says: a local address, or an entry we answer for.
struct Target {
    bool local = false;
    rnh* entry = nullptr;
};

Target target_of(rtb* t, uint32_t d) {
    Target r;
    for (rt* l = ip_rtfind(d, 0, 0, 0, 0, t); l != nullptr; l = l->rt_next) {
        if (l->rt_nh == nullptr) continue;
        if (l->rt_nh->rnh_type == RNH_LOCAL) r.local = true;
        else if (arp_is_entry(l->rt_nh)) r.entry = l->rt_nh;
    }
    return r;
}

// Answers a request for d, or frees it.
void answer(iff* f, rtb* t, mbuf* m, uint32_t d, const Target& tg) {
    if (tg.local) {
        const uint8_t* own = arp_ownmac(t, d);
        arp_stats.replies_for_requests++;
        arp_reply(f, m, d, own != nullptr ? own : in_ether_getenaddr(f));
        return;
    }
    if (tg.entry != nullptr && (tg.entry->rnh_flags & ARPF_PUBLISHED) &&
        (tg.entry->rnh_type == RNH_UNICAST || tg.entry->rnh_type == RNH_DISCARD)) {
        arp_entry* e = arp_entry_of(tg.entry);
        if (e->ae_hdr[0] != 0) {
            uint8_t mac[6];
            memcpy(mac, e->ae_hdr + 2, 6);
            arp_reply(f, m, d, mac);
            return;
        }
    }
    if (!arp_proxyall) {
        arp_stats.not_for_us++;
        m_freem(m);
        return;
    }
    rt* r = ip_rtmatch(IP_RTM_ODD, d, 0, t);
    rnh* nh = r != nullptr ? r->rt_nh : nullptr;
    bool usable = nh != nullptr && (nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_DISCARD ||
                                    (r->rt_type >= RTTYPE_IFDEST && r->rt_type <= RTTYPE_IFHOST_DOWN));
    if (usable && nh->rnh_iff != f) {
        arp_stats.proxy_replies++;
        arp_reply(f, m, d, in_ether_getenaddr(f));
        return;
    }
    arp_stats.proxy_unanswered++;
    m_freem(m);
}

// Checks the fixed fields; false (counted) when the packet must go.
bool well_formed(const arp_pkt* a) {
    if (ntohs(a->ap_hrd) != ARPHRD_ETHER || ntohs(a->ap_pro) != ETHERTYPE_IP) {
        arp_stats.bad_type++;
        return false;
    }
    uint16_t op = ntohs(a->ap_op);
    if (op != ARPOP_REQUEST && op != ARPOP_REPLY) {
        arp_stats.bad_op++;
        return false;
    }
    if (a->ap_pln != 4) {
        arp_stats.bad_plen++;
        return false;
    }
    if (a->ap_hln != ETHER_ADDR_LEN) {
        arp_stats.bad_hlen++;
        return false;
    }
    return true;
}

}  // namespace

void arprequest(rnh* nh, iff* f) {
    if (f == nullptr || (net_replicating_backup() && !rnh_is_private(nh))) return;
    ifl* l = f->iff_ifl;
    u_int len = pkt_len(l);
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) return;
    m->m_data = m->m_pktdat + ((MHLEN - len) & ~3u);  // room in front for the link header
    m->m_len = m->m_pkthdr.len = static_cast<int32_t>(len);
    memset(m->m_data, 0, len);
    auto* a = mtod<arp_pkt*>(m);
    a->ap_hrd = htons(ARPHRD_ETHER);
    a->ap_pro = htons(ETHERTYPE_IP);
    a->ap_hln = ETHER_ADDR_LEN;
    a->ap_pln = 4;
    a->ap_op = htons(ARPOP_REQUEST);
    uint32_t spa, tpa;
    const uint8_t* sha = nullptr;
    if (nh->rnh_type == RNH_LOCAL) {
        spa = tpa = local_addr(nh);  // gratuitous: announcing our own address
        sha = arp_ownmac(in_iff_rtb(f), spa);
    } else {
        arp_entry* e = arp_entry_of(nh);
        tpa = e->ae_sin.sin_addr.s_addr;
        if (nh->rnh_type == RNH_DISCARD) {
            spa = tpa;
            sha = e->ae_hdr + 2;
        } else {
            spa = in_ifa_addr(nh->rnh_ifa);
        }
    }
    memcpy(a->ap_sha, sha != nullptr ? sha : in_ether_getenaddr(f), 6);
    memcpy(a->ap_spa, &spa, 4);
    memcpy(a->ap_tpa, &tpa, 4);
    arp_stats.requests_sent++;
    send_arp(f, m, nullptr);
}

void in_arpinput(iff* f, mbuf* m) {
    arp_stats.received++;
    if (m->m_len < static_cast<int>(sizeof(arp_pkt)) && (m = m_pullup(m, sizeof(arp_pkt))) == nullptr) return;
    const auto* a = mtod<const arp_pkt*>(m);
    if (!well_formed(a)) {
        m_freem(m);
        return;
    }
    bool request = ntohs(a->ap_op) == ARPOP_REQUEST;
    uint32_t s = get32(a->ap_spa), d = get32(a->ap_tpa);
    uint8_t sha[6];
    memcpy(sha, a->ap_sha, 6);
    uint32_t* counter = nullptr;
    if (group(sha)) counter = &arp_stats.sender_group;
    else if (!request && group(a->ap_tha)) counter = &arp_stats.reply_to_group;
    else if (memcmp(sha, in_ether_getenaddr(f), 6) == 0) counter = &arp_stats.sender_ours;
    rtb* t = in_iff_rtb(f);
    rt* r = counter == nullptr && t != nullptr ? ip_rtmatch(IP_RTM_IF, s, f->iff_ifl->ifl_index, t) : nullptr;
    if (counter == nullptr && r == nullptr) counter = &arp_stats.no_route;
    if (counter != nullptr) {
        (*counter)++;
        m_freem(m);
        return;
    }
    Target tg = target_of(t, d);
    rnh* nh = r->rt_nh;
    switch (nh->rnh_type) {
    case RNH_HOLD:
    case RNH_UNICAST:
        if (!arp_is_entry(nh)) break;
        if (!update(f, arp_entry_of(nh), sha)) m_freem(m);
        else if (request) answer(f, t, m, d, tg);
        else {
            arp_stats.replies_received++;
            m_freem(m);
        }
        return;
    case RNH_RESOLVE: {
        if (!tg.local && tg.entry == nullptr && !arp_proxyall) {
            arp_stats.not_for_us++;
            m_freem(m);
            return;
        }
        if (arp_cache_over() && request) {
            arp_stats.cache_full++;
            m_freem(m);
            return;
        }
        if (arp_entry* e = arp_rtclone(nh, s, 0, sha, false, true)) arp_requeue(e, ARP_LIST_AGE);
        if (request) answer(f, t, m, d, tg);
        else {
            arp_stats.replies_received++;
            m_freem(m);
        }
        return;
    }
    case RNH_LOCAL:
        // Another host claims one of our addresses: tell it, and everyone listening, ours.
        if (arp_ownmac(t, s) != nullptr) {
            m_freem(m);
            return;
        }
        arp_stats.duplicates++;
        log_duplicate(s, sha);
        arp_reply(f, m, s, in_ether_getenaddr(f));
        return;
    default:
        break;
    }
    arp_stats.sender_route_type++;
    m_freem(m);
}

void arpintr() {
    for (int handled = 0;;) {
        mbuf* m = ifq_dequeue(&arpintrq);
        if (m == nullptr) return;
        if (!(m->m_flags & M_PKTHDR)) panic("arpintr");
        iff* f = iff_find_by_index(AF_INET, m->m_pkthdr.rcv_ifl);
        if (f == nullptr || f->iff_procs_ != &in_ether_linkprocs) {
            arp_stats.no_family++;
            m_freem(m);
            continue;
        }
        int h = static_cast<int>(in_ether_arpoffset(f));
        if (m->m_pkthdr.len < h + 8 || (m->m_len < h + 8 && (m = m_pullup(m, h + 8)) == nullptr)) {
            arp_stats.too_short++;
            if (m != nullptr) m_freem(m);
            continue;
        }
        const uint8_t* p = mtod<const uint8_t*>(m) + h;
        int need = h + 8 + 2 * (p[4] + p[5]);
        if (m->m_pkthdr.len < need || m->m_pkthdr.len < h + static_cast<int>(sizeof(arp_pkt))) {
            arp_stats.too_short++;
            m_freem(m);
            continue;
        }
        m_adj(m, h);
        in_arpinput(f, m);
        if (++handled > arp_max_intr_pkts) break;
    }
    if (arpintrq.ifq_head == nullptr) return;
    {
        SplGuard g(splimp);
        netratelimit |= 1u << NETISR_ARP;
    }
    netdaemon_schednetisr(NETISR_ARP);
}

}  // namespace rk
