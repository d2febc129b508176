// IPv4 fragmentation for the link outputs: each fragment is built with the link header
// already in front, later fragments' headers in fresh header buffers, and data split inside a
// cluster shares the cluster instead of copying it.
#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/systm.h"
#include "netinet/icmp/ip_icmp.h"
#include "netinet/ip/ip_input_impl.h"

namespace rk {

int fragoptlen;

static caddr_t buf_start(mbuf* m) {
    if (m->m_flags & M_EXT) return m->m_ext.ext_buf;
    return (m->m_flags & M_PKTHDR) ? m->m_pktdat : m->m_dat;
}
static int trailing_space(mbuf* m) {
    if (m->m_flags & M_EXT) return 0;  // a cluster may be shared: never written in place
    return static_cast<int>(buf_start(m) + ((m->m_flags & M_PKTHDR) ? MHLEN : MLEN) - (m->m_data + m->m_len));
}

int ip_optcopy(const ip* from, ip* to) {
    const auto* cp = reinterpret_cast<const uint8_t*>(from) + IP_HDRMIN;
    auto* dp = reinterpret_cast<uint8_t*>(to) + IP_HDRMIN;
    int cnt = ip_hlen(from) - IP_HDRMIN;
    int w = 0;
    while (cnt > 0) {
        uint8_t opt = cp[0];
        if (opt == IPOPT_EOL) break;
        int optlen = 1;
        if (opt != IPOPT_NOP) {
            if (cnt < 2 || cp[1] == 0) break;
            optlen = cp[1] > cnt ? cnt : cp[1];
        }
        if (opt == IPOPT_NOP || (opt & IPOPT_COPIED)) {
            memcpy(dp + w, cp, static_cast<size_t>(optlen));
            w += optlen;
        }
        cp += optlen;
        cnt -= optlen;
    }
    int want = fragoptlen == 0 ? (w + 3) & ~3 : ip_hlen(from) - IP_HDRMIN;
    while (w < want) dp[w++] = IPOPT_EOL;
    return w;
}

// Cuts the chain after pos bytes and gives the rest. The bytes after the cut in the buffer it
// falls inside go into hdr's free space when they fit (hdr then leads the rest), else into a
// new buffer that shares a cluster or copies plain data.
static int cut(mbuf* chain, int pos, mbuf* hdr, mbuf** rest) {
    mbuf* b = chain;
    while (b != nullptr && pos > b->m_len) {
        pos -= b->m_len;
        b = b->m_next;
    }
    if (b == nullptr) return EINVAL;
    *rest = b->m_next;
    b->m_next = nullptr;
    int t = b->m_len - pos;
    if (t == 0) return 0;
    if (t <= trailing_space(hdr)) {
        memcpy(hdr->m_data + hdr->m_len, b->m_data + pos, static_cast<size_t>(t));
        hdr->m_len += t;
    } else {
        mbuf* n = m_get(M_DONTWAIT, MT_IPFRAG);
        if (n == nullptr) {
            b->m_next = *rest;
            *rest = nullptr;
            return ENOBUFS;
        }
        if (b->m_flags & M_EXT) {
            m_share_ext(n, b);
            n->m_data = b->m_data + pos;
        } else {
            memcpy(n->m_dat, b->m_data + pos, static_cast<size_t>(t));
        }
        n->m_len = t;
        n->m_next = *rest;
        *rest = n;
    }
    b->m_len = pos;
    return 0;
}

// A header buffer holding the link header then an IP header of hlen bytes, the IP header on a
// word boundary.
static mbuf* header_buf(const mbuf* from, uint8_t lh_len, const void* lh, const ip* h, int hlen) {
    mbuf* hm = m_gethdr(M_DONTWAIT, MT_HEADER);
    if (hm == nullptr) return nullptr;
    hm->m_data = hm->m_pktdat + ((4 - lh_len % 4) % 4);
    if (lh_len != 0) memcpy(hm->m_data, lh, lh_len);
    memcpy(hm->m_data + lh_len, h, static_cast<size_t>(hlen));
    hm->m_len = lh_len + hlen;
    hm->m_pkthdr.rcv_ifl = from->m_pkthdr.rcv_ifl;
    hm->m_pkthdr.nh_index = from->m_pkthdr.nh_index;
    hm->m_flags = static_cast<uint16_t>(hm->m_flags | (from->m_flags & M_COPYFLAGS & ~M_PKTHDR));
    return hm;
}

static void free_list(mbuf* list) {
    while (list != nullptr) {
        mbuf* n = list->m_nextpkt;
        list->m_nextpkt = nullptr;
        m_freem(list);
        list = n;
    }
}

static int prepend_link(mbuf** mp, uint8_t lh_len, const void* lh) {
    if (lh_len == 0) return 0;
    mbuf* m = *mp;
    if (!(m->m_flags & M_EXT) && m->m_data - buf_start(m) >= lh_len) {
        m->m_data -= lh_len;
        m->m_len += lh_len;
    } else {
        m = m_prepend(m, lh_len, M_DONTWAIT);
        *mp = m;
        if (m == nullptr) return ENOBUFS;
    }
    memcpy(m->m_data, lh, lh_len);
    m->m_pkthdr.len += lh_len;
    return 0;
}

int ip_fragment(mbuf* m, int flags, int mtu, uint8_t lh_len, const void* lh, mbuf** out) {
    *out = nullptr;
    if (m->m_len < IP_HDRMIN && (m = m_pullup(m, IP_HDRMIN)) == nullptr) {
        ipstat.ips_odropped++;
        return ENOBUFS;
    }
    int hl = ip_hlen(mtod<const ip*>(m));
    if (m->m_len < hl && (m = m_pullup(m, hl)) == nullptr) {
        ipstat.ips_odropped++;
        return ENOBUFS;
    }
    ip* h = mtod<ip*>(m);
    uint16_t offw = ntohs(h->ip_off);
    if (offw & IP_DF) {
        if ((flags & IP_FRAG_FORWARDED) && !(m->m_flags & M_BMCAST))
            icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_NEEDFRAG, static_cast<uint32_t>(mtu), 0, nullptr, 0);
        else
            m_freem(m);
        ipstat.ips_cantfrag++;
        return EMSGSIZE;
    }
    int d1 = (mtu - hl) & ~7;
    if (mtu <= hl || d1 < 8) {
        ipstat.ips_cantfrag++;
        m_freem(m);
        return EMSGSIZE;
    }
    int datalen = m->m_pkthdr.len - hl;
    if (datalen <= d1) {  // nothing to split: the caller asked for no reason
        *out = m;
        if (prepend_link(out, lh_len, lh) == 0) return 0;
        ipstat.ips_odropped++;
        return ENOBUFS;
    }
    // The later fragments' header.
    alignas(4) uint8_t nbuf[IP_HDRMAX];
    auto* nh = reinterpret_cast<ip*>(nbuf);
    int nhl = hl;
    memcpy(nbuf, h, static_cast<size_t>(hl));
    if (hl > IP_HDRMIN && (offw & IP_OFFMASK) == 0) {
        nhl = IP_HDRMIN + ip_optcopy(h, nh);
        nh->ip_vhl = ip_mkvhl(nhl);
    }
    mbuf* list = nullptr;
    mbuf** tail = &list;
    mbuf* hm = header_buf(m, lh_len, lh, nh, nhl);
    mbuf* rest = nullptr;
    if (hm == nullptr || cut(m, hl + d1, hm, &rest) != 0) goto nobufs;
    h->ip_len = htons(static_cast<uint16_t>(hl + d1));
    h->ip_off = htons(static_cast<uint16_t>(offw | IP_MF));
    ip_set_sum(h, hl);
    m->m_pkthdr.len = hl + d1;
    *tail = m;
    tail = &m->m_nextpkt;
    m = nullptr;
    {
        int remain = datalen - d1;
        int cur = (offw & IP_OFFMASK) + d1 / 8;
        int d = (mtu - nhl) & ~7;
        uint16_t keep = offw & static_cast<uint16_t>(~IP_OFFMASK);
        for (;;) {
            hm->m_next = rest;
            rest = nullptr;
            bool last = d >= remain;
            int carry = last ? remain : d;
            mbuf* next = nullptr;
            if (!last) {
                next = header_buf(hm, lh_len, hm->m_data, nh, nhl);
                if (next == nullptr || cut(hm, lh_len + nhl + carry, next, &rest) != 0) {
                    if (next != nullptr) m_freem(next);
                    *tail = hm;
                    goto nobufs;
                }
            }
            auto* fh = reinterpret_cast<ip*>(hm->m_data + lh_len);
            fh->ip_len = htons(static_cast<uint16_t>(nhl + carry));
            fh->ip_off = htons(static_cast<uint16_t>(keep | cur | (last ? 0 : IP_MF)));
            ip_set_sum(fh, nhl);
            hm->m_pkthdr.len = lh_len + nhl + carry;
            *tail = hm;
            tail = &hm->m_nextpkt;
            if (last) break;
            remain -= carry;
            cur += carry / 8;
            hm = next;
        }
    }
    {
        mbuf* later = list->m_nextpkt;
        list->m_nextpkt = nullptr;
        if (prepend_link(&list, lh_len, lh) != 0) {  // the first fragment is gone
            free_list(later);
            ipstat.ips_odropped++;
            return ENOBUFS;
        }
        list->m_nextpkt = later;
    }
    ipstat.ips_fragmented++;
    *out = list;
    return 0;
nobufs:
    ipstat.ips_odropped++;
    free_list(list);
    if (m != nullptr) m_freem(m);
    if (hm != nullptr && *tail != hm) m_freem(hm);
    if (rest != nullptr) m_freem(rest);
    return ENOBUFS;
}

int ip_flush(mbuf* list, int adj, ip_send_t send, void* arg) {
    int first = 0;
    while (list != nullptr) {
        mbuf* m = list;
        list = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        if (first != 0) {
            m_freem(m);
            continue;
        }
        if (adj > 0 && adj < m->m_len) {
            m->m_data += adj;
            m->m_len -= adj;
            m->m_pkthdr.len -= adj;
        } else if (adj != 0) {
            m_adj(m, adj);
        }
        first = send(arg, m);
    }
    return first;
}

}  // namespace rk
