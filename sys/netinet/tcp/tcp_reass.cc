// The TCP reassembly queue: segments that came ahead of the next expected byte, in sequence
// order. What the queues hold is bounded by storage, not by data: a connection by what its
// receive buffer may hold, all connections together by a quarter of the cluster pool; small
// segments are copied out of the clusters they came in. At splnet.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "netinet/tcp/tcp_subr_impl.h"
#include "netinet/tcp/tcp_var.h"

namespace rk {

uint32_t tcp_reass_mbcnt;

namespace {

uint32_t storage(const mbuf* m) {
    uint32_t n = 0;
    for (; m != nullptr; m = m->m_next) n += MSIZE + ((m->m_flags & M_EXT) ? m->m_ext.ext_size : 0);
    return n;
}

uint32_t total_limit() { return static_cast<uint32_t>(nmbclusters) / 4 * MCLBYTES; }

// Takes q off the queue (prev is its predecessor) and frees it; its successor.
tseg_qent* remove(tcpcb* tp, tseg_qent* prev, tseg_qent* q, bool keep_data) {
    tseg_qent* nq = q->tqe_next;
    if (nq != nullptr) nq->tqe_prev = prev;
    (prev != nullptr ? prev->tqe_next : tp->t_segq) = nq;
    tp->t_segqmbcnt -= q->tqe_mbcnt;
    tcp_reass_mbcnt -= q->tqe_mbcnt;
    if (!keep_data) m_freem(q->tqe_m);
    free(q, M_TSEGQ);
    return nq;
}

// A segment of up to a plain mbuf's room (with its header) that sits in a cluster or in
// several mbufs is copied into one mbuf: the header first, the data after it. m itself when
// it is small already or no mbuf could be had.
mbuf* compact(mbuf* m, tcphdr** th, int len) {
    constexpr int room = MLEN - static_cast<int>(sizeof(tcphdr));
    if (len > room || storage(m) <= MSIZE) return m;
    mbuf* n = m_get(M_DONTWAIT, MT_DATA);
    if (n == nullptr) return m;
    memcpy(n->m_dat, *th, sizeof(tcphdr));
    n->m_data = n->m_dat + sizeof(tcphdr);
    m_copydata(m, 0, len, n->m_data);
    n->m_len = len;
    m_freem(m);
    *th = reinterpret_cast<tcphdr*>(n->m_dat);
    return n;
}

// Drops the first n bytes of a queue entry (the data and its sequence number move on).
void trim_front(tseg_qent* q, int n) {
    m_adj(q->tqe_m, n);
    q->tqe_len -= n;
    q->tqe_th->th_seq += static_cast<tcp_seq>(n);
}

// Puts the segment into the queue in sequence order; false when it was dropped.
bool insert(tcpcb* tp, tcphdr* th, int* tlenp, mbuf* m) {
    tseg_qent* prev = nullptr;
    tseg_qent* q = tp->t_segq;
    for (; q != nullptr && SEQ_LEQ(q->tqe_th->th_seq, th->th_seq); q = q->tqe_next) prev = q;
    if (prev != nullptr) {
        int i = static_cast<int>(prev->tqe_th->th_seq + static_cast<tcp_seq>(prev->tqe_len) - th->th_seq);
        if (i > 0) {
            if (i >= *tlenp) {
                tcpstat.tcps_rcvduppack++;
                tcpstat.tcps_rcvdupbyte += static_cast<uint32_t>(*tlenp);
                m_freem(m);
                return false;
            }
            m_adj(m, i);
            *tlenp -= i;
            th->th_seq += static_cast<tcp_seq>(i);
        }
    }
    tcpstat.tcps_rcvoopack++;
    tcpstat.tcps_rcvoobyte += static_cast<uint32_t>(*tlenp);
    while (q != nullptr) {
        int i = static_cast<int>(th->th_seq + static_cast<tcp_seq>(*tlenp) - q->tqe_th->th_seq);
        if (i <= 0) break;
        if (i < q->tqe_len) {
            trim_front(q, i);
            break;
        }
        q = remove(tp, prev, q, false);
    }
    m = compact(m, &th, *tlenp);
    uint32_t cost = storage(m) + sizeof(tseg_qent);
    // The segment that fills the gap is always taken: it leaves the queue at once.
    bool over = tp->t_segqmbcnt + cost > tcp_socket(tp)->so_rcv.sb_mbmax || tcp_reass_mbcnt + cost > total_limit();
    auto* te = over && th->th_seq != tp->rcv_nxt ? nullptr
                                                  : static_cast<tseg_qent*>(malloc(sizeof(tseg_qent), M_TSEGQ, M_NOWAIT));
    if (te == nullptr) {
        tcpstat.tcps_rcvmemdrop++;
        m_freem(m);
        return false;
    }
    // The header sits in front of the data m now starts at; its fields stay valid.
    te->tqe_th = th;
    te->tqe_len = *tlenp;
    te->tqe_m = m;
    te->tqe_mbcnt = cost;
    te->tqe_prev = prev;
    te->tqe_next = q;
    if (q != nullptr) q->tqe_prev = te;
    (prev != nullptr ? prev->tqe_next : tp->t_segq) = te;
    tp->t_segqmbcnt += cost;
    tcp_reass_mbcnt += cost;
    return true;
}

}  // namespace

int tcp_reass(tcpcb* tp, tcphdr* th, int* tlenp, mbuf* m) {
    if (th != nullptr && !insert(tp, th, tlenp, m)) return 0;
    if (!TCPS_HAVEESTABLISHED(tp->t_state)) return 0;
    tseg_qent* q = tp->t_segq;
    if (q == nullptr || q->tqe_th->th_seq != tp->rcv_nxt) return 0;
    socket* so = tcp_socket(tp);
    int flags = 0;
    do {
        tp->rcv_nxt += static_cast<tcp_seq>(q->tqe_len);
        flags = q->tqe_th->th_flags & TH_FIN;
        mbuf* data = q->tqe_m;
        q = remove(tp, nullptr, q, true);
        if (so->so_state & SS_CANTRCVMORE)
            m_freem(data);
        else
            sbappend(&so->so_rcv, data);
    } while (q != nullptr && q->tqe_th->th_seq == tp->rcv_nxt);
    sorwakeup(so);
    return flags;
}

void tcp_reass_flush(tcpcb* tp) {
    while (tp->t_segq != nullptr) (void)remove(tp, nullptr, tp->t_segq, false);
}

}  // namespace rk
