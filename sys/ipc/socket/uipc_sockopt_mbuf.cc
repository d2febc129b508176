// Option values carried in mbuf chains, for protocols that keep options as mbufs: a chain
// sized for the value, and copies between the value and the chain.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/systm.h"

namespace rk {

// One mbuf of the chain: a cluster for pieces over MLEN.
static mbuf* soopt_piece(int how, size_t* left) {
    mbuf* m = m_get(how, MT_DATA);
    if (m == nullptr) return nullptr;
    if (*left > static_cast<size_t>(MLEN)) {
        if (!m_clget(m, how)) {
            m_free(m);
            return nullptr;
        }
        m->m_len = static_cast<int32_t>(min(static_cast<size_t>(MCLBYTES), *left));
    } else {
        m->m_len = static_cast<int32_t>(*left);
    }
    *left -= static_cast<size_t>(m->m_len);
    return m;
}

int soopt_getm(sockopt* sopt, mbuf** mp) {
    int how = sopt->sopt_p != nullptr ? M_WAIT : M_DONTWAIT;
    size_t left = sopt->sopt_valsize;
    mbuf** tail = mp;
    *mp = nullptr;
    do {
        mbuf* m = soopt_piece(how, &left);
        if (m == nullptr) {
            m_freem(*mp);
            *mp = nullptr;
            return ENOBUFS;
        }
        *tail = m;
        tail = &m->m_next;
    } while (left > 0);
    return 0;
}

// Copies one mbuf's worth between the value and m, advancing the value.
static int soopt_move(sockopt* sopt, mbuf* m, bool in) {
    size_t n = static_cast<size_t>(m->m_len);
    int error = 0;
    if (sopt->sopt_p != nullptr)
        error = in ? copyin(sopt->sopt_val, mtod<char*>(m), n) : copyout(mtod<char*>(m), sopt->sopt_val, n);
    else if (in)
        bcopy(sopt->sopt_val, mtod<char*>(m), n);
    else
        bcopy(mtod<char*>(m), sopt->sopt_val, n);
    if (error != 0) return error;
    sopt->sopt_valsize -= n;
    sopt->sopt_val = static_cast<char*>(sopt->sopt_val) + n;
    return 0;
}

int soopt_mcopyin(sockopt* sopt, mbuf* m0) {
    if (sopt->sopt_val == nullptr) return 0;
    mbuf* m = m0;
    for (; m != nullptr && sopt->sopt_valsize >= static_cast<size_t>(m->m_len); m = m->m_next)
        if (int error = soopt_move(sopt, m, true)) {
            m_freem(m0);
            return error;
        }
    if (m != nullptr) panic("ip6_sooptmcopyin");  // soopt_getm sized it for the value
    return 0;
}

int soopt_mcopyout(sockopt* sopt, mbuf* m0) {
    if (sopt->sopt_val == nullptr) return 0;
    size_t copied = 0;
    mbuf* m = m0;
    for (; m != nullptr && sopt->sopt_valsize >= static_cast<size_t>(m->m_len); m = m->m_next) {
        if (int error = soopt_move(sopt, m, false)) {
            m_freem(m0);
            return error;
        }
        copied += static_cast<size_t>(m->m_len);
    }
    if (m != nullptr) {
        m_freem(m0);
        return EINVAL;
    }
    sopt->sopt_valsize = copied;
    return 0;
}

}  // namespace rk
