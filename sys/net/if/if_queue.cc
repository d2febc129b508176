// Interface queues: packets chained through their packet link, bounded in bytes and packets.
// Every operation runs at splimp (drivers take packets off at interrupt level).
#include "kern/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/systm.h"
#include "net/if/if.h"

namespace rk {

static int32_t pkt_bytes(const mbuf* m) { return (m->m_flags & M_PKTHDR) ? m->m_pkthdr.len : m->m_len; }

int ifq_enqueue(ifqueue* q, mbuf* m) {
    SplGuard g(splimp);
    if (ifq_full(q)) {
        q->ifq_drops++;
        m_freem(m);
        return ENOBUFS;
    }
    m->m_nextpkt = nullptr;
    if (q->ifq_tail != nullptr) q->ifq_tail->m_nextpkt = m;
    else q->ifq_head = m;
    q->ifq_tail = m;
    q->ifq_bytes += pkt_bytes(m);
    q->ifq_len++;
    return 0;
}

mbuf* ifq_dequeue(ifqueue* q) {
    SplGuard g(splimp);
    mbuf* m = q->ifq_head;
    if (m == nullptr) return nullptr;
    q->ifq_head = m->m_nextpkt;
    if (q->ifq_head == nullptr) q->ifq_tail = nullptr;
    m->m_nextpkt = nullptr;
    q->ifq_bytes -= pkt_bytes(m);
    q->ifq_len--;
    return m;
}

void ifqflush(ifqueue* q) {
    SplGuard g(splimp);
    while (mbuf* m = q->ifq_head) {
        q->ifq_head = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        q->ifq_bytes -= pkt_bytes(m);
        q->ifq_len--;
        q->ifq_drops++;
        m_freem(m);
    }
    q->ifq_tail = nullptr;
    if (q->ifq_bytes < 0) printf("ifq_len? %d", q->ifq_bytes);
}

}  // namespace rk
