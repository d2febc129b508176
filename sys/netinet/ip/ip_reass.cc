// IPv4 reassembly: hashed queues bounded in number, in fragments and buffers per datagram and
// in fragments overall, timed out 60 s after creation, changed at splimp. Contiguous fragments
// merge on arrival, so a datagram is complete when its first descriptor starts at 0 without
// more to come.
#include "netinet/ip/ip_reass.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "netinet/ip/ip_input_impl.h"

namespace rk {

ipq* ip_frag_hashtable[IPREASS_NHASH];
static ipq* timeout_head;
static ipq** timeout_tail = &timeout_head;
int nipq;
int ip_nfrags;
int maxfragpackets = 200;
int maxfragsperpacket = 128;
int maxmbufsperpacket = 256;
int maxfrags = 800;
static ipq* ipq_in_use;
static bool do_ipdrain;

// Descriptor fields kept in a held fragment's packet header.
static int d_off(const mbuf* d) { return d->m_pkthdr.rcv_ifl; }
static bool d_more(const mbuf* d) { return d->m_pkthdr.nh_index != 0; }
static int d_len(const ipq* q, const mbuf* d) { return d->m_pkthdr.len - (d_off(d) == 0 ? q->ipq_hlen : 0); }
static int d_end(const ipq* q, const mbuf* d) { return d_off(d) + d_len(q, d); }

static int chain_mbufs(const mbuf* m) {
    int n = 0;
    for (; m != nullptr; m = m->m_next) n++;
    return n;
}

static int32_t uptime_sec() {
    timeval now;
    getmicrouptime(&now);
    return now.tv_sec;
}

ipq* ip_reass_oldest() { return timeout_head; }

void ip_freef(ipq* q) {
    *q->ipq_prevp = q->ipq_next;
    if (q->ipq_next != nullptr) q->ipq_next->ipq_prevp = q->ipq_prevp;
    *q->ipq_tprevp = q->ipq_tnext;
    if (q->ipq_tnext != nullptr) q->ipq_tnext->ipq_tprevp = q->ipq_tprevp;
    else timeout_tail = q->ipq_tprevp;
    while (mbuf* d = q->ipq_frags) {
        q->ipq_frags = d->m_nextpkt;
        d->m_nextpkt = nullptr;
        m_freem(d);
    }
    ip_nfrags -= q->ipq_nfrags;
    nipq--;
    (void)m_free(q->ipq_self);
}

static ipq* ipq_new(uint32_t ident, const ip* h, ipq** bucket) {
    mbuf* qm = m_get(M_DONTWAIT, MT_FTABLE);
    if (qm == nullptr) return nullptr;
    static_assert(sizeof(ipq) <= MLEN);
    auto* q = reinterpret_cast<ipq*>(qm->m_dat);
    *q = {};
    q->ipq_self = qm;
    q->ipq_expire = uptime_sec() + IPFRAGTTL_SEC;
    q->ipq_ident = ident;
    q->ipq_hdr.ip_src = h->ip_src;
    q->ipq_hdr.ip_dst = h->ip_dst;
    q->ipq_next = *bucket;
    if (*bucket != nullptr) (*bucket)->ipq_prevp = &q->ipq_next;
    q->ipq_prevp = bucket;
    *bucket = q;
    q->ipq_tprevp = timeout_tail;
    *timeout_tail = q;
    timeout_tail = &q->ipq_tnext;
    nipq++;
    return q;
}

// Makes room for one more held fragment by evicting the oldest other queues.
static void ip_reass_bound_total(const ipq* keep) {
    while (ip_nfrags >= maxfrags && timeout_head != nullptr && timeout_head != keep) {
        ipstat.ips_fragqdropped++;
        ip_freef(timeout_head);
    }
}

// Trims n bytes from the front of a held fragment, keeping its packet length right.
static void d_trim(mbuf* d, int n) { m_adj(d, n); }

// Appends fragment n's data to descriptor d.
static void d_append(mbuf* d, mbuf* n, int add) {
    n->m_flags &= static_cast<uint16_t>(~M_PKTHDR);
    m_cat(d, n);
    d->m_pkthdr.len += add;
}

// Merges the descriptors after d that it touches or overlaps.
static void merge_forward(ipq* q, mbuf* d) {
    int end = d_end(q, d);
    while (mbuf* n = d->m_nextpkt) {
        if (d_off(n) > end) break;
        d->m_nextpkt = n->m_nextpkt;
        n->m_nextpkt = nullptr;
        int overlap = end - d_off(n);
        int nlen = d_len(q, n);
        if (overlap < nlen) {
            d->m_pkthdr.nh_index = n->m_pkthdr.nh_index;
            d_trim(n, overlap);
            d_append(d, n, nlen - overlap);
            end += nlen - overlap;
        } else {
            m_freem(n);
        }
    }
}

// Takes fragment m (header contiguous, data length len) into q; false when it was dropped.
static bool ip_reass_insert(ipq* q, mbuf* m, int hlen, int off, int len, bool more) {
    mbuf* prev = nullptr;
    for (mbuf* d = q->ipq_frags; d != nullptr && d_off(d) < off; d = d->m_nextpkt) prev = d;
    // Another first fragment overlaps the one held from its start: it is merged like any
    // later overlap, without its header.
    bool again_first = off == 0 && q->ipq_frags != nullptr && d_off(q->ipq_frags) == 0;
    if (again_first) prev = q->ipq_frags;
    if (off == 0 && !again_first) {
        memcpy(&q->ipq_hdr, mtod<const ip*>(m), sizeof(ip));
        q->ipq_hlen = static_cast<uint16_t>(hlen);
        q->ipq_rcv_ifl = m->m_pkthdr.rcv_ifl;
        q->ipq_nh_index = m->m_pkthdr.nh_index;
    } else {
        m_adj(m, hlen);
    }
    mbuf* d;
    if (prev != nullptr && d_end(q, prev) >= off) {
        int overlap = d_end(q, prev) - off;
        if (overlap >= len) return false;
        d_trim(m, overlap);
        prev->m_pkthdr.nh_index = more;
        d_append(prev, m, len - overlap);
        d = prev;
    } else {
        m->m_pkthdr.rcv_ifl = static_cast<uint16_t>(off);
        m->m_pkthdr.nh_index = more;
        mbuf** link = prev != nullptr ? &prev->m_nextpkt : &q->ipq_frags;
        m->m_nextpkt = *link;
        *link = m;
        d = m;
    }
    merge_forward(q, d);
    return true;
}

// The complete datagram of q, or null; q is gone either way when the first descriptor says
// it is complete.
static mbuf* ip_reass_complete(ipq* q) {
    mbuf* d = q->ipq_frags;
    if (d == nullptr || d_off(d) != 0 || d_more(d)) return nullptr;
    q->ipq_frags = d->m_nextpkt;
    d->m_nextpkt = nullptr;
    int total = d->m_pkthdr.len;
    mbuf* out = nullptr;
    if (total > IP_MAXPACKET) {
        ipstat.ips_badlen++;
        m_freem(d);
    } else {
        q->ipq_hdr.ip_len = htons(static_cast<uint16_t>(total));
        q->ipq_hdr.ip_off = 0;
        memcpy(mtod<ip*>(d), &q->ipq_hdr, sizeof(ip));
        ip_set_sum(mtod<ip*>(d), q->ipq_hlen);
        d->m_pkthdr.rcv_ifl = q->ipq_rcv_ifl;
        d->m_pkthdr.nh_index = q->ipq_nh_index;
        ipstat.ips_reassembled++;
        out = d;
    }
    ip_freef(q);
    return out;
}

static mbuf* ip_reass_locked(mbuf* m, int hlen) {
    ipstat.ips_fragments++;
    const ip* h = mtod<const ip*>(m);
    int len = ntohs(h->ip_len) - hlen;
    uint16_t offw = ntohs(h->ip_off);
    bool more = (offw & IP_MF) != 0;
    int off = (offw & IP_OFFMASK) << 3;
    if (len <= 0 || (more && (len & 7) != 0) || m->m_pkthdr.len < hlen + len) {
        ipstat.ips_fragdropped++;
        m_freem(m);
        return nullptr;
    }
    uint32_t ident = uint32_t(h->ip_p) << 16 | h->ip_id;
    ipq** bucket = &ip_frag_hashtable[(ident ^ h->ip_src.s_addr ^ h->ip_dst.s_addr) % IPREASS_NHASH];
    ipq* q = *bucket;
    for (; q != nullptr; q = q->ipq_next)
        if (q->ipq_ident == ident && q->ipq_hdr.ip_src.s_addr == h->ip_src.s_addr &&
            q->ipq_hdr.ip_dst.s_addr == h->ip_dst.s_addr)
            break;
    if (q == nullptr) {
        if (nipq > maxfragpackets && timeout_head != nullptr) {
            ipstat.ips_fragqdropped++;
            ip_freef(timeout_head);
        }
        q = ipq_new(ident, h, bucket);
        if (q == nullptr) {
            ipstat.ips_fragdropped++;
            m_freem(m);
            return nullptr;
        }
    }
    ipq_in_use = q;
    int nm = chain_mbufs(m);
    if (q->ipq_nfrags >= maxfragsperpacket || q->ipq_nmbufs + nm > maxmbufsperpacket) {
        // One sender may not pin the pool: a datagram over its bounds is given up whole.
        ipstat.ips_fragdropped += 1u + q->ipq_nfrags;
        m_freem(m);
        ip_freef(q);
        return nullptr;
    }
    ip_reass_bound_total(q);
    if (ip_nfrags >= maxfrags || !ip_reass_insert(q, m, hlen, off, len, more)) {
        ipstat.ips_fragdropped++;
        m_freem(m);
        return nullptr;
    }
    q->ipq_nfrags++;
    q->ipq_nmbufs = static_cast<uint16_t>(q->ipq_nmbufs + nm);
    ip_nfrags++;
    return ip_reass_complete(q);
}

// The queues change at splimp: the allocator drains them (ip_drain) when a device interrupt
// finds it short, and such an interrupt may come while IP input is in the middle of them.
mbuf* ip_reass(mbuf* m, int hlen) {
    SplGuard g(splimp);
    mbuf* out = ip_reass_locked(m, hlen);
    ipq_in_use = nullptr;
    if (do_ipdrain) {
        do_ipdrain = false;
        ip_drain();
    }
    return out;
}

void ip_slowtimo() {
    SplGuard g(splimp);
    int32_t now = uptime_sec();
    while (timeout_head != nullptr && timeout_head->ipq_expire <= now) {
        ipstat.ips_fragtimeout++;
        ip_freef(timeout_head);
    }
}

void ip_drain() {
    while (timeout_head != nullptr) {
        if (timeout_head == ipq_in_use) {
            do_ipdrain = true;
            return;
        }
        ip_freef(timeout_head);
    }
}

}  // namespace rk
