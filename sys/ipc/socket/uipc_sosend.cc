// The generic send engine: copies user data into mbufs within the send buffer's limits and
// hands them to the protocol, whole for atomic protocols, as it fits for streams. The send
// lock is held across sleeps and copies; buffer state is examined at splnet.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/support/ratelimit.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "kern/fd/uio.h"

namespace rk {

namespace {

constexpr long kOobSlack = 1024;  // urgent data may exceed the buffer by this much

struct SendState {
    socket* so;
    sockaddr* addr;
    uio* uio;
    mbuf* top;
    mbuf* control;
    int flags;
    proc* p;
    bool atomic;
    long resid;
    long clen;
    long space;
    bool store_wait;  // the account's send storage, not this buffer, is short
};

// Whether the send may go on now; sets *wait when it must sleep for space first.
int sosend_check(SendState& s, bool* wait) {
    socket* so = s.so;
    uint16_t prf = so->so_proto->pr_flags;
    *wait = false;
    if (so->so_state & SS_CANTSENDMORE) return EPIPE;
    if (so->so_error != 0) {
        int error = so->so_error;
        so->so_error = 0;
        return error;
    }
    if (!(so->so_state & SS_ISCONNECTED)) {
        if ((prf & PR_CONNREQUIRED) && !(prf & PR_IMPLOPCL)) {
            if (!(so->so_state & SS_ISCONFIRMING) && !(s.resid == 0 && s.clen > 0)) return ENOTCONN;
        } else if (s.addr == nullptr) {
            return (prf & PR_CONNREQUIRED) ? ENOTCONN : EDESTADDRREQ;
        }
    }
    s.space = sbspace(&so->so_snd) + ((s.flags & MSG_OOB) ? kOobSlack : 0);
    long hiwat = so->so_snd.sb_hiwat;
    if ((s.atomic && s.resid > hiwat) || s.clen > hiwat) return EMSGSIZE;
    if (s.space < s.resid + s.clen && s.uio != nullptr &&
        (s.atomic || s.space < so->so_snd.sb_lowat || s.space < s.clen)) {
        if (so->so_state & SS_NBIO) return EWOULDBLOCK;
        *wait = true;
        s.store_wait = sbspace(&so->so_snd) < sbspace_own(&so->so_snd);
    }
    return 0;
}

// Copies the next piece of user data into a chain at s.top: one mbuf for a stream, the
// whole message for an atomic protocol.
int sosend_fill(SendState& s) {
    mbuf** mp = &s.top;
    do {
        mbuf* m = s.top == nullptr ? m_gethdr(M_WAIT, MT_SOSEND) : m_get(M_WAIT, MT_SOSEND);
        if (m == nullptr) return ENOBUFS;
        long room = MLEN;
        if (s.top == nullptr) {
            room = MHLEN;
            m->m_pkthdr.len = 0;
            m->m_pkthdr.rcv_ifl = 0;
            m->m_pkthdr.nh_index = 0;
        }
        long len;
        if (s.resid >= MINCLSIZE && m_clget(m, M_WAIT)) {
            len = min(min(static_cast<long>(MCLBYTES), s.resid), s.space);
        } else {
            len = min(min(room, s.resid), s.space);
            // A datagram's protocols prepend headers: leave them the room in front.
            if (s.atomic && s.top == nullptr && len < room) m->m_data += (room - len) & ~3L;
        }
        s.space -= len;
        int error = uiomove(mtod<char*>(m), static_cast<int>(len), s.uio);
        s.resid = s.uio->uio_resid;
        m->m_len = static_cast<int32_t>(len);
        *mp = m;
        s.top->m_pkthdr.len += static_cast<int32_t>(len);
        if (error != 0) return error;
        mp = &m->m_next;
        if (s.resid <= 0) {
            if (s.flags & MSG_EOR) s.top->m_flags |= M_EOR;
            break;
        }
    } while (s.space > 0 && s.atomic);
    return 0;
}

int sosend_flags(const SendState& s) {
    if (s.flags & MSG_OOB) return PRUS_OOB;
    if ((s.flags & MSG_EOF) && (s.so->so_proto->pr_flags & PR_IMPLOPCL) && s.resid <= 0) return PRUS_EOF;
    if (s.resid > 0 && s.space > 0) return PRUS_MORETOCOME;
    return 0;
}

// Hands s.top and s.control to the protocol; they are its own from here on.
int sosend_give(SendState& s, bool dontroute) {
    socket* so = s.so;
    if (dontroute) so->so_options |= SO_DONTROUTE;
    s.top->m_flags |= static_cast<uint16_t>((so->so_class << M_CLASS_SHIFT) & M_CLASS);
    int error;
    {
        SplGuard g(splnet);
        static crv_ratelimit_cookie cantsend;
        if ((so->so_state & SS_CANTSENDMORE) && crv_ratelimit_throttle_allows(&cantsend))
            log(LOG_ERR, "sosend(): SS_CANTSENDMORE unexpectedly set\n");
        error = so->so_proto->pr_usrreqs->pru_send(so, sosend_flags(s), s.top, s.addr, s.control, s.p);
    }
    if (dontroute) so->so_options &= ~SO_DONTROUTE;
    s.top = nullptr;
    s.control = nullptr;
    s.clen = 0;
    return error;
}

// Checks, copies and hand-overs under the send lock. *slept: the lock was released to wait
// for space; the caller starts over unless the wait failed.
int sosend_locked(SendState& s, bool dontroute, bool* slept) {
    *slept = false;
    do {
        bool wait;
        int error;
        {
            SplGuard g(splnet);
            if ((error = sosend_check(s, &wait)) != 0) return error;
            if (wait) {
                sbunlock(&s.so->so_snd);
                *slept = true;
                // Storage other buffers hold comes back without a word to this one.
                return s.store_wait ? sbwait_store(&s.so->so_snd) : sbwait(&s.so->so_snd);
            }
        }
        s.space -= s.clen;
        do {
            if (s.uio == nullptr) {
                s.resid = 0;
                if (s.flags & MSG_EOR) s.top->m_flags |= M_EOR;
            } else if ((error = sosend_fill(s)) != 0) {
                return error;
            }
            if ((error = sosend_give(s, dontroute)) != 0) return error;
        } while (s.resid > 0 && s.space > 0);
    } while (s.resid > 0);
    return 0;
}

}  // namespace

int sosend(socket* so, sockaddr* addr, uio* uio, mbuf* top, mbuf* control, int flags, proc* p) {
    SendState s = {so, addr, uio, top, control, flags, p, false, 0, 0, 0, false};
    s.atomic = (so->so_proto->pr_flags & PR_ATOMIC) || top != nullptr;
    s.resid = uio != nullptr ? uio->uio_resid : top->m_pkthdr.len;
    s.clen = control != nullptr ? control->m_len : 0;
    int error = 0;
    if (s.resid < 0 || (so->so_type == SOCK_STREAM && (flags & MSG_EOR))) {
        error = EINVAL;
    } else {
        bool dontroute = (flags & MSG_DONTROUTE) && !(so->so_options & SO_DONTROUTE) &&
                         (so->so_proto->pr_flags & PR_ATOMIC);
        if (p != nullptr && p->p_stats != nullptr) p->p_stats->p_ru.ru_msgsnd++;
        for (bool slept = true; slept && error == 0;) {
            if ((error = sblock(&so->so_snd, flags)) != 0) break;
            error = sosend_locked(s, dontroute, &slept);
            if (!slept) sbunlock(&so->so_snd);
        }
    }
    if (s.top != nullptr) m_freem(s.top);
    if (s.control != nullptr) m_freem(s.control);
    return error;
}

}  // namespace rk
