// Delivery of reports to the members of a listener group: family filter, own-process
// suppression, backup-engine permission, receive-buffer space, the member's delivery
// counter and the origin. Runs at the level of the report's producer (splnet or above).
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/systm.h"
#include "netrtsock/core/rtsock_listen.h"
#include "netrtsock/core/rtsock_msg.h"

namespace rk {

void rts_stat_request(rtcb* cb, int cat, int type, int op, uint32_t len) {
    if (cb == nullptr || cb->rtcb_stats == nullptr || type >= RTS_N_TYPES || op >= RTM_N_OPS) return;
    rts_stat_cell& c = cb->rtcb_stats->cell[cat][type][op];
    c.requests++;
    c.request_bytes += len;
    if (len > c.max_request) c.max_request = len;
}

void rts_stat_reply(rtcb* cb, const mbuf* m) {
    const auto* h = reinterpret_cast<const rts_msghdr*>(m->m_data);
    if (cb == nullptr || cb->rtcb_stats == nullptr || h->rtm_type >= RTS_N_TYPES || h->rtm_op >= RTM_N_OPS) return;
    rts_stat_cell& c = cb->rtcb_stats->cell[RTS_STAT_OK][h->rtm_type][h->rtm_op];
    auto len = static_cast<uint32_t>(m->m_pkthdr.len);
    c.replies++;
    c.reply_bytes += len;
    if (len > c.max_reply) c.max_reply = len;
}

bool rts_member_wants(const rtcbl* l, int af, int type) {
    if (af != 0 && l->rl_family != 0 && l->rl_family != af) return false;
    const rtcb* cur = rts_current_request();
    if (cur == nullptr || l->rl_cb->rtcb_pid != cur->rtcb_pid) return true;
    return (l->rl_cb->rtcb_ownmask >> type & 1) != 0 || (l->rl_cb->rtcb_flags & ROUTE_F_OWNREPORTS) != 0;
}

bool rts_group_wants(const rts_group* group, int af, int type) {
    for (rtcbl* l : group->members)
        if (rts_member_wants(l, af, type)) return true;
    return false;
}

static uint32_t origin_for(const rtcb* receiver) {
    const rtcb* cur = rts_current_request();
    if (cur == nullptr) return RTS_ORIGIN_KERNEL;
    return cur->rtcb_pid == receiver->rtcb_pid ? RTS_ORIGIN_OWN : cur->rtcb_rtsid;
}

static void deliver(rtcb* cb, mbuf* m) {
    rts_msghdr* h = rts_hdr(m);
    h->rtm_seq = cb->rtcb_seq;
    h->rtm_origin = origin_for(cb);
    rts_stat_reply(cb, m);
    socket* so = cb->rtcb_socket;
    sbappendrecord(&so->so_rcv, m);
    sorwakeup(so);
}

// A copy whose header the receiver may write.
static mbuf* private_copy(mbuf* m) {
    mbuf* c = m_copypacket(m, M_DONTWAIT);
    if (c != nullptr && (c->m_flags & M_EXT)) c = m_pullup(c, RTS_MSG_MINLEN);
    return c;
}

int rts_input(mbuf* m, int af, rts_group* group) {
    const rts_msghdr* h = rts_hdr(m);
    int priv = h->rtm_flags & RTM_F_PRIVATE, type = h->rtm_type;
    long len = m->m_pkthdr.len;
    rtcb* prev = nullptr;
    for (rtcbl* l : group->members) {
        if (!rts_member_wants(l, af, type)) continue;
        rtcb* cb = l->rl_cb;
        if (!rts_rtcb_op_ok(cb, priv, RTM_OP_GET)) continue;
        cb->rtcb_seq++;  // a message dropped for lack of room still takes its number
        if (len > sbspace(&cb->rtcb_socket->so_rcv)) continue;
        if (prev != nullptr)
            if (mbuf* c = private_copy(m)) deliver(prev, c);
        prev = cb;
    }
    if (prev != nullptr) deliver(prev, m);
    else m_freem(m);
    return 0;
}

void rts_bumpseq(rts_group* group, int af, int type) {
    for (rtcbl* l : group->members)
        if (rts_member_wants(l, af, type)) l->rl_cb->rtcb_seq++;
}

}  // namespace rk
