// Stand-in until the sockets issue lands: socket-buffer accounting and reader wake-up.
#include "ipc/mbuf.h"
#include "ipc/socketvar.h"
#include "kern/errno.h"
#include "kern/systm.h"

namespace rk {

static uint32_t storage_of(const mbuf* m) {
    uint32_t n = 0;
    for (; m != nullptr; m = m->m_next) n += MSIZE + ((m->m_flags & M_EXT) ? m->m_ext.ext_size : 0);
    return n;
}

int sooptcopyin(sockopt* sopt, void* buf, size_t len, size_t minlen) {
    if (sopt->sopt_valsize < minlen || sopt->sopt_val == nullptr) return EINVAL;
    size_t n = sopt->sopt_valsize < len ? sopt->sopt_valsize : len;
    memcpy(buf, sopt->sopt_val, n);
    return 0;
}

int sooptcopyout(sockopt* sopt, const void* buf, size_t len) {
    if (sopt->sopt_val == nullptr) return EINVAL;
    size_t n = sopt->sopt_valsize < len ? sopt->sopt_valsize : len;
    memcpy(sopt->sopt_val, buf, n);
    sopt->sopt_valsize = n;
    return 0;
}

long sbspace(const sockbuf* sb) {
    if (sb->sb_cc >= sb->sb_hiwat || sb->sb_mbcnt >= sb->sb_mbmax) return 0;
    long bytes = static_cast<long>(sb->sb_hiwat - sb->sb_cc);
    long store = static_cast<long>(sb->sb_mbmax - sb->sb_mbcnt);
    return bytes < store ? bytes : store;
}

void sbappendrecord(sockbuf* sb, mbuf* m) {
    m->m_nextpkt = nullptr;
    mbuf** p = &sb->sb_mb;
    while (*p != nullptr) p = &(*p)->m_nextpkt;
    *p = m;
    sb->sb_cc += static_cast<uint32_t>(m_length(m));
    sb->sb_mbcnt += storage_of(m);
}

void sbflush(sockbuf* sb) {
    while (mbuf* m = sb->sb_mb) {
        sb->sb_mb = m->m_nextpkt;
        m_freem(m);
    }
    sb->sb_cc = sb->sb_mbcnt = 0;
}

void sorwakeup(socket* so) {
    if (so->so_rcv.sb_flags & (SB_WAIT | SB_SEL | SB_ASYNC)) so->so_rwakeups++;
}

}  // namespace rk
