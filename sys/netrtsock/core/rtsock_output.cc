// The routing socket's send path: a request is checked in a fixed order, made contiguous,
// handed to the processor of its type and its reply queued on the sender's own receive
// buffer. Runs in the sending process; processors raise the level where they need to.
#include "kern/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/support/kmem_share.h"
#include "kern/support/malloc.h"
#include "kern/cred/ucred.h"
#include "kern/support/ratelimit.h"
#include "kern/systm.h"
#include "netrtsock/core/rtsock_msg.h"

namespace rk {

rts_msgproc_entry rts_msgproc[RTS_MSGPROC_SLOTS];
int (*rts_veto)(mbuf* m, rtcb* cb);

void rts_msg_lock(int type) {
    if (type < 0 || type >= RTS_N_TYPES) return;
    SplGuard g(splnet);
    rts_msgproc[type].locks++;
}

void rts_msg_unlock(int type) {
    if (type < 0 || type >= RTS_N_TYPES) return;
    SplGuard g(splnet);
    if (rts_msgproc[type].locks != 0) rts_msgproc[type].locks--;
}

int rts_msg_locked(int type) {
    if (type < 0 || type >= RTS_N_TYPES) return 255;
    return rts_msgproc[type].locks != 0;
}

static void warn_version(int type, int got) {
    static crv_ratelimit_cookie rl;
    if (crv_ratelimit_throttle_allows(&rl))
        log(LOG_WARNING, "rtsock: received msg %d with version %u, expected %u, a reboot or upgrade may be required\n",
            type, got, rts_version(type));
}

// Copies a request of at most 2048 bytes into one cluster, or gathers the first 1024 bytes
// of a longer one into a new header mbuf; the packet, or null (ENOBUFS, packet freed).
static mbuf* make_contiguous(mbuf* m) {
    int len = m->m_pkthdr.len;
    if (m->m_len >= len || (len > RTS_MSG_MAXLEN && m->m_len >= RTS_MSG_CONTIG)) return m;
    mbuf* n = m_gethdr(M_DONTWAIT, MT_RTSMSG);
    if (n == nullptr || !m_clget(n, M_DONTWAIT)) {
        if (n != nullptr) m_free(n);
        m_freem(m);
        return nullptr;
    }
    // The header moves by hand: a header copy resets the data pointer and drops M_EXT.
    n->m_pkthdr = m->m_pkthdr;
    n->m_pkthdr.aux.take(m->m_pkthdr.aux);
    n->m_flags |= m->m_flags & M_COPYFLAGS;
    m->m_flags &= ~M_PKTHDR;
    int take = len <= RTS_MSG_MAXLEN ? len : RTS_MSG_CONTIG;
    m_copydata(m, 0, take, n->m_data);
    n->m_len = take;
    m_adj(m, take);  // what is left of the chain follows the gathered bytes
    mbuf* rest = m;
    while (rest != nullptr && rest->m_len == 0) rest = m_free(rest);
    n->m_next = rest;
    return n;
}

static bool fits(const socket* so, const mbuf* m) { return m->m_pkthdr.len <= sbspace(&so->so_rcv); }

static void queue_reply(socket* so, rtcb* cb, mbuf* r) {
    r->m_nextpkt = nullptr;
    for (mbuf* t = r; t != nullptr; t = t->m_next)
        if (t->m_next == nullptr) t->m_flags |= M_EOR;
    rts_stat_reply(cb, r);
    sbappendrecord(&so->so_rcv, r);
}

// Steps after the processor. A single reply is queued only when it fits. A list is queued
// as far as the buffer has room, never beyond: each reply left out advances the socket's
// delivery counter, so the reader sees the loss as a gap in the sequence.
static int send_replies(socket* so, rtcb* cb, mbuf* reply) {
    if (reply->m_nextpkt == nullptr) {
        if (!fits(so, reply)) {
            m_freem(reply);
            return ENOBUFS;
        }
        queue_reply(so, cb, reply);
        return 0;
    }
    while (reply != nullptr) {
        mbuf* next = reply->m_nextpkt;
        if (fits(so, reply)) {
            queue_reply(so, cb, reply);
        } else {
            reply->m_nextpkt = nullptr;
            m_freem(reply);
            cb->rtcb_seq++;
        }
        reply = next;
    }
    return 0;
}

static void drop_pending_filter(rtcb* cb) {
    if (cb->rtcb_pending_filter == nullptr) return;
    free(cb->rtcb_pending_filter, M_IPFW);
    cb->rtcb_pending_filter = nullptr;
    cb->rtcb_pending_size = cb->rtcb_pending_have = 0;
}

// The superuser bit is taken when the socket is made; a descriptor kept by a process that
// gave up root afterwards does not keep the right to change anything.
static bool privileged(const rtcb* cb, proc* writer) {
    return (cb->rtcb_flags & ROUTE_F_SUPERUSER) && (writer == nullptr || suser(writer) == 0);
}

// What a request must pass before its processor sees it, in order: its length, type, operation
// and size, the writer's privilege, the type's locks, the socket's filter and the veto hook.
// The category a refusal is counted in goes to *cat; *mp becomes the contiguous request.
static int check_request(mbuf** mp, rtcb* cb, proc* writer, int* cat) {
    mbuf* m = *mp;
    const rts_msghdr* h = rts_hdr(m);
    int type = h->rtm_type, op = h->rtm_op;
    if (h->rtm_len != m->m_pkthdr.len) return EINVAL;
    if (type >= RTS_N_TYPES) return EOPNOTSUPP;
    if (h->rtm_version != rts_version(type)) warn_version(type, h->rtm_version);
    const rts_msgproc_entry& e = rts_msgproc[type];
    if (op == 0 || op >= RTM_N_OPS || e.proc == nullptr) return EOPNOTSUPP;
    rts_stat_request(cb, RTS_STAT_OK, type, op, h->rtm_len);
    if (m->m_pkthdr.len > RTS_MSG_MAXLEN && !(e.flags & RTS_MP_LONG)) return EMSGSIZE;
    if (rtm_op_needs_superuser(op) && !privileged(cb, writer)) return EPERM;
    if (e.locks != 0 && rtm_op_modifies(op)) {
        *cat = RTS_STAT_LOCKED;
        return ENOBUFS;
    }
    if (!(e.flags & RTS_MP_NOFILTER) && !rts_rtcb_op_ok(cb, 0, op)) return ENOENT;
    *mp = make_contiguous(m);
    if (*mp == nullptr) return ENOBUFS;
    if (rts_veto != nullptr) {
        int err = rts_veto(*mp, cb);
        if (err != 0) *cat = RTS_STAT_VETO;
        return err;
    }
    return 0;
}

// A request that makes something (an add or a change) takes kernel memory as a daemon's,
// which stops short of the packet path's share.
static int run_request(const rts_msghdr& h, mbuf* m, mbuf** reply, rtcb* cb) {
    int op = h.rtm_op;
    if (op != RTM_OP_ADD && op != RTM_OP_CHANGE && op != RTM_OP_ADD_GET && op != RTM_OP_CHANGE_GET)
        return rts_msgproc[h.rtm_type].proc(m, reply, cb);
    KmemDaemonShare share;
    return rts_msgproc[h.rtm_type].proc(m, reply, cb);
}

int rts_output(mbuf* m, socket* so) { return rts_output(m, so, nullptr); }

int rts_output(mbuf* m, socket* so, proc* writer) {
    if (m == nullptr) return ENOBUFS;
    if (m->m_len < RTS_MSG_MINLEN && (m = m_pullup(m, RTS_MSG_MINLEN)) == nullptr) return ENOBUFS;
    if (!(m->m_flags & M_PKTHDR) || so->so_pcb == nullptr) panic("rts_output");
    auto* cb = static_cast<rtcb*>(so->so_pcb);
    rts_msghdr h = *rts_hdr(m);  // the processor may rewrite the request in place
    int cat = RTS_STAT_ERROR;
    int err = check_request(&m, cb, writer, &cat);
    if (m == nullptr) return err;
    if (err == 0) {
        if (h.rtm_type != RTS_MSG_DFW) drop_pending_filter(cb);
        mbuf* reply = m;
        cb->rtcb_sender_su = privileged(cb, writer);
        err = run_request(h, m, &reply, cb);
        if (err <= 0 && reply != m) {
            m_freem(m);
            m = reply;  // go on with the reply
        }
        if (err == RTS_PROC_REPLY) {
            err = send_replies(so, cb, m);
            m = nullptr;
        }
    }
    if (err > 0) {
        if (h.rtm_type < RTS_N_TYPES) rts_stat_request(cb, cat, h.rtm_type, h.rtm_op, h.rtm_len);
        if (err != ENOBUFS && err != ENOMEM) drop_pending_filter(cb);
    }
    rts_free_mbuf_pktlist(m);
    return err;
}

}  // namespace rk
