// Reassembly of fragmented transport frames, one queue per source neighbour: fragments must
// arrive in order; anything that breaks the run flushes the queue. The queue dies with its
// neighbour, which bounds how long a partial frame can wait.
#include "ipc/mbuf/mbuf.h"
#include "nettnp/tnp_neighbor.h"

namespace rk {

namespace {
const tnp_hdr_common* hdr(const mbuf* m) { return mtod<const tnp_hdr_common*>(m); }

// The joined frame's payload length must still fit its 16-bit field.
bool continues(const ifqueue* q, const mbuf* m) {
    const tnp_hdr_common* first = hdr(q->ifq_head);
    const tnp_hdr_common* th = hdr(m);
    int payload = tnp_be16(th->th_len);
    for (const mbuf* f = q->ifq_head; f != nullptr; f = f->m_nextpkt) payload += tnp_be16(hdr(f)->th_len);
    return th->th_seq == first->th_seq && tnp_type(th->th_vt) == tnp_type(first->th_vt) &&
           (th->th_frag & TNP_FRAG_NUM) == q->ifq_len && q->ifq_bytes < TNP_REASS_MAXBYTES &&
           q->ifq_len < TNP_REASS_MAXLEN && payload <= 0xffff;
}

// The first fragment keeps its header and grows by every later fragment's payload.
mbuf* join(ifqueue* q) {
    mbuf* whole = ifq_dequeue(q);
    auto* th = mtod<tnp_hdr_common*>(whole);
    int hlen = tnp_hdrlen(tnp_version(th->th_vt));
    while (mbuf* m = ifq_dequeue(q)) {
        int len = tnp_be16(hdr(m)->th_len);
        m_adj(m, hlen);
        m->m_flags &= ~M_PKTHDR;
        m_cat(whole, m);
        whole->m_pkthdr.len += len;
        th->th_len = tnp_be16(static_cast<uint16_t>(tnp_be16(th->th_len) + len));
    }
    th->th_frag = 0;
    return whole;
}
}  // namespace

void tnp_dropQ(ifqueue* q) {
    while (mbuf* m = ifq_dequeue(q)) m_freem(m);
    tnpstat.tnps_reass_flushes++;
}

mbuf* tnp_reassemble(mbuf* m) {
    const tnp_hdr_common* th = hdr(m);
    if (th->th_frag == 0) return m;
    tnp_hdr_info info;
    tnp_neighbor* nb = tnp_hdr_parse(mtod<const uint8_t*>(m), m->m_len, &info) == 0
                           ? tnp_neighbor_lookup(info.src, nullptr) : nullptr;
    ifqueue* q = nb != nullptr ? &nb->tn_reassq : nullptr;
    if (q != nullptr && q->ifq_len != 0) {
        if (continues(q, m)) {
            bool more = th->th_frag & TNP_FRAG_MORE;
            (void)ifq_enqueue(q, m);  // room checked by continues()
            return more ? nullptr : join(q);
        }
        tnp_dropQ(q);
    }
    if (q != nullptr && th->th_frag == TNP_FRAG_FIRST) {
        (void)ifq_enqueue(q, m);  // an empty queue has room
        return nullptr;
    }
    tnpstat.tnps_reass_drops++;
    m_freem(m);
    return nullptr;
}

}  // namespace rk
