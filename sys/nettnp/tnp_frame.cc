// Forwarding-engine transport frames: header decoding, the transport checksum, fragmentation.
#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/systm.h"
#include "nettnp/tnp_hdr.h"

namespace rk {

struct tnpstat tnpstat;

namespace {
// Where the 16-bit checksum sits inside each checksummed transport header.
constexpr int kRdpSumOff = 16;
constexpr int kDatagramSumOff = 6;

int sum_off(uint8_t type) {
    if (type == TNP_TYPE_RDP) return kRdpSumOff;
    if (type == TNP_TYPE_DATAGRAM) return kDatagramSumOff;
    return -1;
}

// Ones'-complement sum of len bytes of chain m from off; odd is true while a high byte waits
// for its low half across an mbuf boundary.
uint32_t chain_sum(const mbuf* m, int off, int len, uint32_t sum, bool* odd) {
    for (; m != nullptr && len > 0; m = m->m_next) {
        if (off >= m->m_len) {
            off -= m->m_len;
            continue;
        }
        const uint8_t* p = mtod<const uint8_t*>(m) + off;
        int n = m->m_len - off < len ? m->m_len - off : len;
        off = 0;
        len -= n;
        for (int i = 0; i < n; i++) {
            sum += *odd ? p[i] : uint32_t(p[i]) << 8;
            *odd = !*odd;
        }
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

uint16_t frame_sum(const mbuf* m, const tnp_hdr_common* th) {
    uint8_t version = tnp_version(th->th_vt);
    int hlen = tnp_hdrlen(version), aoff = tnp_addr_off(version);
    bool odd = false;
    uint32_t sum = chain_sum(m, aoff, hlen - aoff, 0, &odd);
    sum = chain_sum(m, hlen, tnp_be16(th->th_len), sum, &odd);
    return static_cast<uint16_t>(~sum);
}

// The caller has checked that the chain holds off + 2 bytes, so nothing is allocated.
void put16(mbuf* m, int off, uint16_t v) {
    char b[2] = {char(v >> 8), char(v)};
    int err = m_copyback(m, off, 2, b);
    RK_ASSERT(err == 0);
}
}  // namespace

int tnp_hdr_parse(const uint8_t* p, int avail, tnp_hdr_info* out) {
    if (avail < TNP_HDR_MINLEN) return EMSGSIZE;
    out->version = tnp_version(p[0]);
    if (out->version == 0) return EPROTONOSUPPORT;
    out->hdrlen = tnp_hdrlen(out->version);
    if (avail < out->hdrlen) return EMSGSIZE;
    out->type = tnp_type(p[0]);
    out->frag = p[1];
    out->len = static_cast<uint16_t>(p[2] << 8 | p[3]);
    out->seq = static_cast<uint16_t>(p[4] << 8 | p[5]);
    if (out->version == TNP_VERSION_1) {
        out->dst = p[6] == TNP_BROADCAST_V1 ? TNP_BROADCAST : p[6];
        out->src = p[7];
    } else {
        out->dst = uint32_t(p[8]) << 24 | p[9] << 16 | p[10] << 8 | p[11];
        out->src = uint32_t(p[12]) << 24 | p[13] << 16 | p[14] << 8 | p[15];
    }
    return 0;
}

int tnp_setsum(mbuf* m) {
    auto* th = mtod<tnp_hdr_common*>(m);
    int off = sum_off(tnp_type(th->th_vt));
    if (off < 0) return 0;
    int hlen = tnp_hdrlen(tnp_version(th->th_vt));
    if (tnp_be16(th->th_len) < off + 2 || m->m_pkthdr.len < hlen + tnp_be16(th->th_len)) return EINVAL;
    put16(m, hlen + off, 0);
    uint16_t sum = frame_sum(m, th);
    put16(m, hlen + off, sum == 0 ? 0xffff : sum);
    return 0;
}

int tnp_checksum(mbuf* m) {
    auto* th = mtod<const tnp_hdr_common*>(m);
    int off = sum_off(tnp_type(th->th_vt));
    int hlen = tnp_hdrlen(tnp_version(th->th_vt));
    if (off < 0) return 0;
    uint8_t stored[2];
    if (tnp_be16(th->th_len) < off + 2 || m->m_pkthdr.len < hlen + tnp_be16(th->th_len)) {
        tnpstat.tnps_cksum_bad++;
        return 1;
    }
    m_copydata(m, hlen + off, 2, reinterpret_cast<caddr_t>(stored));
    if (stored[0] == 0 && stored[1] == 0) return 0;
    if (frame_sum(m, th) == 0) return 0;
    tnpstat.tnps_cksum_bad++;
    return 1;
}

mbuf* tnp_fragment(mbuf* m, int mtu) {
    auto* th = mtod<tnp_hdr_common*>(m);
    int hlen = tnp_hdrlen(tnp_version(th->th_vt));
    int per = mtu - hlen, total = tnp_be16(th->th_len);
    if (total <= per) {
        th->th_frag = 0;
        return m;
    }
    // The fragment number has 7 bits: more pieces could not be told apart.
    if (per <= 0 || (total + per - 1) / per > TNP_FRAG_NUM + 1) {
        m_freem(m);
        return nullptr;
    }
    mbuf** link = &m->m_nextpkt;
    for (int n = 1, off = per; off < total; n++, off += per) {
        int len = total - off < per ? total - off : per;
        mbuf* f = m_gethdr(M_DONTWAIT, MT_DATA);
        mbuf* data = f != nullptr ? m_copym(m, hlen + off, len, M_DONTWAIT) : nullptr;
        if (data == nullptr) {
            if (f != nullptr) m_free(f);
            goto bad;
        }
        memcpy(mtod<caddr_t>(f), th, hlen);
        f->m_len = hlen;
        f->m_next = data;
        f->m_pkthdr.len = hlen + len;
        f->m_pkthdr.rcv_ifl = m->m_pkthdr.rcv_ifl;
        auto* fh = mtod<tnp_hdr_common*>(f);
        fh->th_frag = static_cast<uint8_t>(n | (off + len < total ? TNP_FRAG_MORE : 0));
        fh->th_len = tnp_be16(static_cast<uint16_t>(len));
        *link = f;
        link = &f->m_nextpkt;
    }
    m_adj(m, mtu - m->m_pkthdr.len);
    th->th_frag = TNP_FRAG_FIRST;
    th->th_len = tnp_be16(static_cast<uint16_t>(per));
    return m;
bad:
    while (m != nullptr) {
        mbuf* next = m->m_nextpkt;
        m_freem(m);
        m = next;
    }
    return nullptr;
}

}  // namespace rk
