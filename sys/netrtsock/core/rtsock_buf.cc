// Buffers of routing-socket messages: one packet per message, its first mbuf a header mbuf
// or cluster, further clusters and a plain tail for long messages.
#include "ipc/mbuf/mbuf.h"
#include "kern/systm.h"
#include "netrtsock/core/rtsock_msg.h"

namespace rk {

const uint8_t rts_versions[RTS_MSGPROC_SLOTS] = {
    RTS_N_TYPES,
    35, 35, 38, 38, 36, 37, 39, 37, 36, 0,   // types 0-9
    37, 36, 36, 36, 36, 36, 36, 36, 36, 36,  // 10-19
    37, 36, 36, 36, 36, 36, 36, 42, 36, 36,  // 20-29
    36, 36, 35, 35, 35, 35, 35, 35, 35, 35,  // 30-39
    35, 35, 35, 36, 36, 36, 38, 36, 36, 35,  // 40-49
    36, 36, 36, 36, 36, 36,                  // 50-55
};

// Smallest remainder behind the first cluster that gets a cluster of its own.
constexpr int RTS_TAIL_CLUSTER = MLEN + 1;

// Frees what hangs behind a reused first mbuf and makes it a bare packet head again.
static void reset_reused(mbuf* m) {
    if (m->m_next != nullptr) m_freem(m->m_next);
    m->m_next = nullptr;
    m->m_nextpkt = nullptr;
    m->m_data = (m->m_flags & M_EXT) ? m->m_ext.ext_buf : m->m_pktdat;
}

// Chains clusters and a plain tail behind `head` for `rest` bytes; false on shortage.
static bool chain_tail(mbuf* head, int rest) {
    mbuf* last = head;
    while (rest > 0) {
        mbuf* n = m_get(M_DONTWAIT, MT_RTSMSG);
        if (n == nullptr) return false;
        int take = rest;
        if (rest >= RTS_TAIL_CLUSTER) {
            if (!m_clget(n, M_DONTWAIT)) {
                m_free(n);
                return false;
            }
            take = rest < MCLBYTES ? rest : MCLBYTES;
        }
        n->m_len = take;
        last->m_next = n;
        last = n;
        rest -= take;
    }
    return true;
}

mbuf* rts_getbuf(int len, mbuf* reuse, int how) {
    bool fresh = false;
    mbuf* m = reuse;
    if (m != nullptr && len <= MHLEN && (m->m_flags & M_EXT)) m = nullptr;  // caller frees it
    if (m == nullptr) {
        m = m_gethdr(how, MT_RTSMSG);
        if (m == nullptr) return nullptr;
        fresh = true;
    }
    reset_reused(m);
    if (len > MHLEN && !(m->m_flags & M_EXT)) {
        if (!m_clget(m, how)) {
            if (fresh) m_free(m);
            return nullptr;
        }
        m->m_data = m->m_ext.ext_buf;
    }
    m->m_len = len > MCLBYTES ? MCLBYTES : len;
    m->m_pkthdr.len = len;
    if (len > MCLBYTES && !chain_tail(m, len - MCLBYTES)) {
        if (fresh) {
            m_freem(m);
        } else {
            if (m->m_next != nullptr) m_freem(m->m_next);
            m->m_next = nullptr;
        }
        return nullptr;
    }
    return m;
}

caddr_t rts_chain_alloc(mbuf** last, int* room) {
    mbuf* n = m_gethdr(M_DONTWAIT, MT_RTSMSG);
    if (n == nullptr) return nullptr;
    if (!m_clget(n, M_DONTWAIT)) {
        m_free(n);
        return nullptr;
    }
    n->m_data = n->m_ext.ext_buf;
    n->m_len = MCLBYTES;
    (*last)->m_len -= *room;
    (*last)->m_next = n;
    *last = n;
    *room = MCLBYTES;
    return n->m_data;
}

mbuf* rts_free_mbuf_pktlist(mbuf* m) {
    while (m != nullptr) {
        mbuf* next = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        m_freem(m);
        m = next;
    }
    return nullptr;
}

void rts_check_put(const char* writer, int want, int wrote) {
    if (want != wrote) panic("%s length mismatch, allocated %d bytes, wrote %d bytes", writer, want, wrote);
}

void rts_check_put_text(const char* mismatch, int want, int wrote) {
    if (want != wrote) panic(mismatch, want, wrote);
}

}  // namespace rk
