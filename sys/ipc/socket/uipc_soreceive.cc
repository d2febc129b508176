// The generic receive engine: takes the address, control messages and data of the first
// record(s) out of the receive buffer, honouring the out-of-band mark, MSG_PEEK, MSG_WAITALL
// and MSG_DONTWAIT. The receive lock is held across copies and sleeps; the buffer is examined
// at splnet and user copies run below it.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "kern/fd/uio.h"

namespace rk {

namespace {

struct RecvState {
    socket* so;
    uio* uio;
    mbuf** mp;         // where data mbufs go instead of the uio (null: copy out)
    mbuf** controlp;
    sockaddr** psa;
    int flags;
    int orig_resid;
    mbuf* m;           // current mbuf of the first record
    mbuf* nextrecord;
};

bool peeking(const RecvState& r) { return (r.flags & MSG_PEEK) != 0; }

int soreceive_oob(socket* so, uio* uio, int flags) {
    mbuf* m = m_get(M_WAIT, MT_OOBBYTE);
    if (m == nullptr) return ENOBUFS;
    int error = so->so_proto->pr_usrreqs->pru_rcvoob(so, m, flags & MSG_PEEK);
    while (error == 0 && m != nullptr && uio->uio_resid > 0) {
        error = uiomove(mtod<char*>(m), min(uio->uio_resid, static_cast<int>(m->m_len)), uio);
        m = m_free(m);
    }
    if (m != nullptr) m_freem(m);
    return error;
}

// Whether the reader must wait for more before taking anything.
bool must_wait(const socket* so, const mbuf* m, const uio* uio, int flags) {
    if (m == nullptr) return true;
    const sockbuf* sb = &so->so_rcv;
    uint32_t resid = static_cast<uint32_t>(uio->uio_resid);
    return !(flags & MSG_DONTWAIT) && sb->sb_cc < resid &&
           (sb->sb_cc < static_cast<uint32_t>(sb->sb_lowat) || ((flags & MSG_WAITALL) && resid <= sb->sb_hiwat)) &&
           m->m_nextpkt == nullptr && !(so->so_proto->pr_flags & PR_ATOMIC);
}

enum class Next { Deliver, Release, Sleep };

// Decides what a reader that would wait does instead: deliver what there is, end the call
// (with *error), or sleep.
Next soreceive_block(RecvState& r, int* error) {
    socket* so = r.so;
    mbuf* m = r.m;
    if (so->so_error != 0) {
        if (m != nullptr) return Next::Deliver;
        *error = so->so_error;
        if (!peeking(r)) so->so_error = 0;
        return Next::Release;
    }
    if (so->so_state & SS_CANTRCVMORE) return m != nullptr ? Next::Deliver : Next::Release;
    for (; m != nullptr; m = m->m_next)
        if (m->m_type == MT_OOBDATA || (m->m_flags & M_EOR)) return Next::Deliver;
    if (!(so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) && (so->so_proto->pr_flags & PR_CONNREQUIRED)) {
        *error = ENOTCONN;
        return Next::Release;
    }
    if (r.uio->uio_resid == 0) return Next::Release;
    if ((so->so_state & SS_NBIO) || (r.flags & MSG_DONTWAIT)) {
        *error = EWOULDBLOCK;
        return Next::Release;
    }
    return Next::Sleep;
}

// Frees the buffer's first mbuf, which is r.m, and moves on to the next.
void free_first(RecvState& r) {
    sockbuf* sb = &r.so->so_rcv;
    sbfree(sb, r.m);
    sb->sb_mb = m_free(r.m);
    r.m = sb->sb_mb;
}

// Passed rights are kernel file pointers until externalized: a peek never hands them out.
bool carries_rights(const socket* so, const mbuf* m) {
    return so->so_proto->pr_domain->dom_externalize != nullptr &&
           mtod<const cmsghdr*>(m)->cmsg_type == SCM_RIGHTS;
}

// A rights message the caller did not ask for: its files leave flight and are closed, as
// though the message had been received and its descriptors closed at once.
void drop_rights(RecvState& r) {
    sockbuf* sb = &r.so->so_rcv;
    mbuf* m = r.m;
    sbfree(sb, m);
    sb->sb_mb = m->m_next;
    r.m = sb->sb_mb;
    m->m_next = nullptr;
    m->m_nextpkt = nullptr;  // the record link was saved in r.nextrecord
    if (r.so->so_proto->pr_domain->dom_dispose != nullptr) r.so->so_proto->pr_domain->dom_dispose(m);
    m_free(m);
}

int soreceive_control(RecvState& r) {
    socket* so = r.so;
    int error = 0;
    while (r.m != nullptr && r.m->m_type == MT_CONTROL && error == 0) {
        bool given = false;
        if (peeking(r)) {
            if (r.controlp != nullptr && !carries_rights(so, r.m)) {
                *r.controlp = m_copym(r.m, 0, r.m->m_len, M_DONTWAIT);
                given = *r.controlp != nullptr;
            }
            r.m = r.m->m_next;
        } else if (r.controlp != nullptr) {
            sockbuf* sb = &so->so_rcv;
            sbfree(sb, r.m);
            if (carries_rights(so, r.m)) error = so->so_proto->pr_domain->dom_externalize(r.m);
            *r.controlp = r.m;
            sb->sb_mb = r.m->m_next;
            r.m->m_next = nullptr;
            r.m = sb->sb_mb;
            given = true;
        } else if (carries_rights(so, r.m)) {
            drop_rights(r);
        } else {
            free_first(r);
        }
        if (given) {
            r.orig_resid = 0;
            r.controlp = &(*r.controlp)->m_next;
        }
    }
    return error;
}

// The address and control mbufs at the head of the record.
int soreceive_head(RecvState& r) {
    socket* so = r.so;
    if (proc* p = r.uio != nullptr ? r.uio->uio_procp : curproc; p != nullptr && p->p_stats != nullptr)
        p->p_stats->p_ru.ru_msgrcv++;
    r.nextrecord = r.m->m_nextpkt;
    if (so->so_proto->pr_flags & PR_ADDR) {
        r.orig_resid = 0;
        if (r.psa != nullptr) *r.psa = dup_sockaddr(mtod<sockaddr*>(r.m), r.mp == nullptr);
        if (peeking(r)) r.m = r.m->m_next;
        else free_first(r);
    }
    int error = soreceive_control(r);
    if (r.m != nullptr) {
        if (!peeking(r)) r.m->m_nextpkt = r.nextrecord;
        if (r.m->m_type == MT_OOBDATA) r.flags |= MSG_OOB;
    }
    return error;
}

// Takes len bytes of r.m (all of what is left of it, or a part).
void take(RecvState& r, int len, int* moff) {
    sockbuf* sb = &r.so->so_rcv;
    if (len == r.m->m_len - *moff) {
        if (r.m->m_flags & M_EOR) r.flags |= MSG_EOR;
        if (peeking(r)) {
            r.m = r.m->m_next;
            *moff = 0;
            return;
        }
        r.nextrecord = r.m->m_nextpkt;
        sbfree(sb, r.m);
        if (r.mp != nullptr) {
            *r.mp = r.m;
            r.mp = &r.m->m_next;
            sb->sb_mb = r.m = r.m->m_next;
            *r.mp = nullptr;
        } else {
            sb->sb_mb = m_free(r.m);
            r.m = sb->sb_mb;
        }
        if (r.m != nullptr) r.m->m_nextpkt = r.nextrecord;
    } else if (peeking(r)) {
        *moff += len;
    } else {
        if (r.mp != nullptr) *r.mp = m_copym(r.m, 0, len, M_WAIT);
        r.m->m_data += len;
        r.m->m_len -= len;
        sb->sb_cc -= static_cast<uint32_t>(len);
    }
}

// MSG_WAITALL: waits for the rest of a stream read. False when the wait was interrupted.
bool wait_all(RecvState& r) {
    socket* so = r.so;
    while ((r.flags & MSG_WAITALL) && r.m == nullptr && r.uio->uio_resid > 0 &&
           !(so->so_proto->pr_flags & PR_ATOMIC) && r.nextrecord == nullptr) {
        if (so->so_error != 0 || (so->so_state & SS_CANTRCVMORE)) break;
        if (sbwait(&so->so_rcv) != 0) return false;
        r.m = so->so_rcv.sb_mb;
        if (r.m != nullptr) r.nextrecord = r.m->m_nextpkt;
    }
    return true;
}

// The data loop, at splnet (g); false when a MSG_WAITALL wait was interrupted.
bool soreceive_data(RecvState& r, const SplGuard& g, int* error) {
    socket* so = r.so;
    int16_t type = r.m != nullptr ? r.m->m_type : 0;
    int moff = 0, offset = 0;
    while (r.m != nullptr && r.uio->uio_resid > 0 && *error == 0) {
        if ((r.m->m_type == MT_OOBDATA) != (type == MT_OOBDATA)) break;
        so->so_state &= ~SS_RCVATMARK;
        int len = r.uio->uio_resid;
        if (so->so_oobmark != 0 && len > static_cast<int>(so->so_oobmark) - offset)
            len = static_cast<int>(so->so_oobmark) - offset;
        if (len > r.m->m_len - moff) len = r.m->m_len - moff;
        if (r.mp == nullptr) {
            g.lowered([&] { *error = uiomove(mtod<char*>(r.m) + moff, len, r.uio); });
            if (*error != 0) return true;
        } else {
            r.uio->uio_resid -= len;
        }
        take(r, len, &moff);
        if (so->so_oobmark != 0) {
            if (!peeking(r)) {
                so->so_oobmark -= static_cast<uint32_t>(len);
                if (so->so_oobmark == 0) {
                    so->so_state |= SS_RCVATMARK;
                    break;
                }
            } else if ((offset += len) == static_cast<int>(so->so_oobmark)) {
                break;
            }
        }
        if (r.flags & MSG_EOR) break;
        if (!wait_all(r)) return false;
    }
    return true;
}

// The end of a delivery: the rest of an atomic record goes, the protocol hears of the room.
void soreceive_finish(RecvState& r) {
    socket* so = r.so;
    protosw* pr = so->so_proto;
    if (r.m != nullptr && (pr->pr_flags & PR_ATOMIC)) {
        r.flags |= MSG_TRUNC;
        if (!peeking(r)) sbdroprecord(&so->so_rcv);
    }
    if (peeking(r)) return;
    if (r.m == nullptr) so->so_rcv.sb_mb = r.nextrecord;
    if ((pr->pr_flags & PR_WANTRCVD) && so->so_pcb != nullptr) (void)pr->pr_usrreqs->pru_rcvd(so, r.flags);
}

// Done: the call ends, lock held. Slept: the lock was released for a wait, start over.
// Retry: nothing was taken, start over. Interrupted: the wait failed, lock released.
enum class Pass { Done, Slept, Retry, Interrupted };

// One attempt under the receive lock.
Pass soreceive_pass(RecvState& r, int* error) {
    socket* so = r.so;
    SplGuard g(splnet);
    r.m = so->so_rcv.sb_mb;
    if (must_wait(so, r.m, r.uio, r.flags)) {
        switch (soreceive_block(r, error)) {
        case Next::Release: return Pass::Done;
        case Next::Sleep:
            sbunlock(&so->so_rcv);
            *error = sbwait(&so->so_rcv);
            return *error != 0 ? Pass::Interrupted : Pass::Slept;
        case Next::Deliver: r.m = so->so_rcv.sb_mb; break;
        }
    }
    if ((*error = soreceive_head(r)) != 0) {
        // Rights that could not be received: the rest of a message goes with them.
        soreceive_finish(r);
        return Pass::Done;
    }
    if (!soreceive_data(r, g, error)) {
        *error = 0;  // an interrupted MSG_WAITALL returns the short count
        return Pass::Done;
    }
    if (*error != 0) {
        // A copy-out fault in a record: its address and control are gone already, so what is
        // left of it goes too; kept, it would be read next as a record without its head.
        if (r.m != nullptr && (so->so_proto->pr_flags & PR_ATOMIC) && !peeking(r)) sbdroprecord(&so->so_rcv);
        return Pass::Done;
    }
    soreceive_finish(r);
    // A read that took nothing (a record of control messages nobody wanted) tries the next
    // record; a peek took nothing away, so it would find the same record for ever.
    if (r.orig_resid == r.uio->uio_resid && r.orig_resid != 0 && !(r.flags & MSG_EOR) &&
        !(so->so_state & SS_CANTRCVMORE) && !peeking(r))
        return Pass::Retry;
    return Pass::Done;
}

}  // namespace

int soreceive(socket* so, sockaddr** psa, uio* uio, mbuf** mp0, mbuf** controlp, int* flagsp) {
    if (psa != nullptr) *psa = nullptr;
    if (controlp != nullptr) *controlp = nullptr;
    int flags = flagsp != nullptr ? *flagsp & ~MSG_EOR : 0;
    if (flags & MSG_OOB) return soreceive_oob(so, uio, flags);
    if (mp0 != nullptr) *mp0 = nullptr;
    if ((so->so_state & SS_ISCONFIRMING) && uio->uio_resid > 0)
        (void)so->so_proto->pr_usrreqs->pru_rcvd(so, 0);
    for (;;) {
        RecvState r = {so, uio, mp0, controlp, psa, flags, uio->uio_resid, nullptr, nullptr};
        if (int error = sblock(&so->so_rcv, flags)) return error;
        int error = 0;
        Pass pass = soreceive_pass(r, &error);
        if (pass == Pass::Interrupted) return error;
        if (pass == Pass::Slept) continue;
        if (pass == Pass::Retry) {
            sbunlock(&so->so_rcv);
            continue;
        }
        if (error == 0 && flagsp != nullptr) *flagsp |= r.flags;
        sbunlock(&so->so_rcv);
        return error;
    }
}

}  // namespace rk
