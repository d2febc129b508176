// Asynchronous routing sockets: switching a socket between listener and replication client,
// delivering replication messages to it, and the read side that builds them one at a time.
// Client state changes at splnet; messages are built by the reading process at splnet.
#include "kern/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/systm.h"
#include "netrtsock/core/rtsock_async.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "netrtsock/core/rtsock_listen.h"
#include "netrtsock/core/rtsock_msg.h"
#include "net/net_notify.h"
#include "netrtsock/msg/rtsock_rtproc.h"
#include "netrtsock/repl/rtsock_sysconf.h"

namespace rk {

static void rts_ifstate_wakeup(rts_ifs_client** owner) {
    rtcb* cb = rtcb_of_owner(owner);
    if (cb->rtcb_socket != nullptr) sorwakeup(cb->rtcb_socket);
}
static const rts_ifs_client_methods rtsock_client_methods = {rts_ifstate_wakeup};

int rts_deliver_ifstate(void* owner, ifstate_handle* h, mbuf* m) {
    if (m == nullptr) return ENOBUFS;
    int err = rts_inputifstate(m, h, rtcb_of_owner(owner));
    if (err != 0) m_freem(m);
    return err;
}

void rts_init() {
    rts_init_lists();
    rts_rtproc_init();
    rts_ifstate_client_type_register(0, &rtsock_client_methods);
}

int rts_inputifstate(mbuf* m, ifstate_handle* h, rtcb* cb) {
    socket* so = cb->rtcb_socket;
    if (m->m_pkthdr.len > sbspace(&so->so_rcv)) return ENOBUFS;
    rts_msghdr* hdr = rts_hdr(m);
    hdr->rtm_seq = ++cb->rtcb_seq;
    hdr->rtm_flags |= h->ifs_flags & IFS_HF_PRIVATE;
    hdr->rtm_origin = h->ifs_sender_pid != 0 && h->ifs_sender_pid == cb->rtcb_pid ? RTS_ORIGIN_OWN : h->ifs_sender_rtsid;
    rts_stat_reply(cb, m);
    int op = hdr->rtm_op;
    uint32_t origin = hdr->rtm_origin;
    sbappendrecord(&so->so_rcv, m);
    // A tracing socket also gets the entry's raw state; one that does not fit is lost.
    mbuf* t = nullptr;
    if ((cb->rtcb_async & RTS_ASYNC_TRACE) && rts_ifstrace(op, h, &t) < 0) {
        if (t->m_pkthdr.len <= sbspace(&so->so_rcv)) {
            rts_hdr(t)->rtm_seq = ++cb->rtcb_seq;
            rts_hdr(t)->rtm_origin = origin;
            rts_stat_reply(cb, t);
            sbappendrecord(&so->so_rcv, t);
        } else {
            m_freem(t);
        }
    }
    sorwakeup(so);
    return 0;
}

void rts_async_fill(rtcb* cb) {
    if (!(cb->rtcb_socket->so_options & SO_ASYNC_IFSTATE)) return;
    SplGuard g(splnet);
    // A resynchronised client's reader sees a gap in the delivery counter, as for a dropped report.
    if (cb->rtcb_client != nullptr && cb->rtcb_client->lost) {
        cb->rtcb_client->lost = 0;
        cb->rtcb_seq++;
    }
    while (cb->rtcb_client != nullptr) {
        ifstate* e = rts_ifstate_get_next(cb->rtcb_client);
        if (e == nullptr) return;
        int rv = rts_ifstate_asyncmsg(&cb->rtcb_client, e, cb->rtcb_client);
        if (rv > 0) return;  // not delivered: stays pending for the next read
        rts_ifstate_dispose(e, cb->rtcb_client);
        if (rv == 0) return;
    }
}

// Entries of no interest to the client are stepped over, as a read would.
bool rts_async_ready(rtcb* cb) {
    SplGuard g(splnet);
    return (cb->rtcb_socket->so_options & SO_ASYNC_IFSTATE) && cb->rtcb_client != nullptr &&
           rts_ifstate_get_next(cb->rtcb_client) != nullptr;
}

int rts_setasyncflags(rtcb* cb, uint32_t flags, uint32_t mode) {
    uint32_t old = cb->rtcb_flags;
    if (flags == old && (cb->rtcb_async & RTS_ASYNC_IFSTATE)) return 0;
    uint32_t added = flags & RTS_GROUP_BITS;
    if (cb->rtcb_async & RTS_ASYNC_IFSTATE) added &= ~old;
    uint32_t removed = old & ~flags & RTS_GROUP_BITS;
    if (removed != 0 && (flags & RTS_GROUP_BITS) != 0) {
        log(LOG_ERR, "setsockopt() failed (%s): Cannot delete set ifstate ROUTE_FLAGS flags=0x%x", "rtsock", removed);
        return EINVAL;
    }
    if (added != 0) {
        uint32_t types = 0;
        rts_ifstate_interests_init(added, &types);
        if (cb->rtcb_client != nullptr) {
            rts_ifstate_set_interesting(cb->rtcb_client, types);
        } else {
            int err = rts_ifstate_client_open(&cb->rtcb_client, 0, types, (mode & RTS_ASYNC_SUPPRESS_DEL) != 0,
                                              (mode & RTS_ASYNC_NEED_RESYNC) != 0, "rtsock");
            if (err != 0) return err;
        }
    }
    if ((flags & RTS_GROUP_BITS) == 0 && cb->rtcb_client != nullptr) rts_ifstate_client_close(cb->rtcb_client);
    flags = (flags & ~ROUTE_F_SUPERUSER) | (old & ROUTE_F_SUPERUSER);
    if ((flags ^ old) & ROUTE_F_NOREDIRECTS) rts_noredirects += (flags & ROUTE_F_NOREDIRECTS) ? 1 : -1;
    cb->rtcb_flags = flags;
    return 0;
}

static int enter_async(rtcb* cb, uint32_t mode) {
    uint32_t groups = cb->rtcb_flags & RTS_GROUP_BITS;
    if (cb->rtcb_client != nullptr || groups == 0 || (cb->rtcb_async & RTS_ASYNC_IFSTATE)) return 0;
    uint32_t word = cb->rtcb_flags;
    cb->rtcb_flags &= ~RTS_GROUP_BITS;  // so that every group counts as added
    int err = rts_setasyncflags(cb, word, mode);
    if (err != 0) {
        cb->rtcb_flags = word;
        return err;
    }
    // Leave the legacy groups, keep their bits in the word.
    cb->rtcb_flags = word;
    (void)rts_setflags(cb, word & ~RTS_GROUP_BITS);
    cb->rtcb_flags |= groups;
    return 0;
}

int rts_setasyncmode(rtcb* cb, uint32_t mode) {
    uint32_t old = cb->rtcb_async;
    if (mode == old) return 0;
    if (mode != 0 && !(mode & RTS_ASYNC_IFSTATE)) {
        log(LOG_ERR, "setsockopt(ROUTE_ASYNC_MODE) failed (%s): RTS_ASYNC_IFSTATE must be set in order for other flags "
                     "to be set, flags = 0x%x\n", "rtsock", mode);
        return EINVAL;
    }
    socket* so = cb->rtcb_socket;
    if (mode == 0) {
        cb->rtcb_async = 0;
        uint32_t groups = cb->rtcb_flags & RTS_GROUP_BITS;
        if (cb->rtcb_client != nullptr) rts_ifstate_client_close(cb->rtcb_client);
        cb->rtcb_flags &= ~RTS_GROUP_BITS;
        (void)rts_setflags(cb, cb->rtcb_flags | groups);
        so->so_options = static_cast<int16_t>(so->so_options & ~SO_ASYNC_IFSTATE);
        return 0;
    }
    bool had_client = cb->rtcb_client != nullptr;
    if (had_client && ((mode ^ old) & RTS_ASYNC_SUPPRESS_DEL))
        rts_ifstate_client_suppress_del(cb->rtcb_client, (mode & RTS_ASYNC_SUPPRESS_DEL) != 0);
    if (!had_client) {
        int err = enter_async(cb, mode);
        if (err != 0) return err;
    }
    if ((mode ^ old) & RTS_ASYNC_TRACE)
        log(LOG_INFO, "setsockopt(RTS_ASYNC_TRACE): Ifstate tracing option changed from %s to %s\n",
            (old & RTS_ASYNC_TRACE) ? "on" : "off", (mode & RTS_ASYNC_TRACE) ? "on" : "off");
    if (had_client && ((mode ^ old) & RTS_ASYNC_NEED_RESYNC))
        log(LOG_DEBUG, "setsockopt(RTS_ASYNC_NEED_RESYNC) ignored (%s): client already active\n", "rtsock");
    so->so_options = static_cast<int16_t>(so->so_options | SO_ASYNC_IFSTATE);
    cb->rtcb_async = mode;
    return 0;
}

}  // namespace rk
