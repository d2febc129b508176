// Orphans: connections whose socket no process holds any more. They keep charging their
// account and are bounded per account (count maxsockets/8, at least 16; storage a quarter of
// the account's limit) and in all (maxsockets/2; an eighth of the packet pools). Past a bound,
// and while the socket zone is short, orphans are reset one by one: from the account over its
// bound (past a bound of all, the account holding the most), first those making no progress
// (a shut window, nothing acknowledged for tcp_orphan_persist, nothing left to deliver) oldest
// first, then those the peer still takes, the one acknowledged longest ago first. One behind a
// shut window also goes once it made no progress for tcp_orphan_persist. At splnet.
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/systm.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/tcp/tcp_var.h"

namespace rk {

Tailq<tcpcb, &tcpcb::t_orphan> tcp_orphans;

int32_t tcp_orphans_max() { return max(16, maxsockets / 2); }
int32_t tcp_orphans_acct_max() { return max(16, maxsockets / 8); }
int64_t tcp_orphan_store_max() { return sb_pool_share(8); }

// An account's orphans may hold a quarter of its limit: half of what its send buffers may.
static bool acct_over(const uidinfo* acct, int64_t limit) {
    return acct->ui_orphans > tcp_orphans_acct_max() || acct->ui_orphstore > limit / 4;
}

static bool count_over() { return sb_orphans > tcp_orphans_max(); }
static bool store_over() { return sb_orphan_store > tcp_orphan_store_max(); }

static uint32_t since(uint32_t tick) { return static_cast<uint32_t>(ticks) - tick; }

// The peer still takes what the orphan has to deliver.
static bool progressing(const tcpcb* tp) {
    if (tp->snd_wnd == 0) return false;
    if (tp->snd_una == tp->snd_max && tcp_socket(tp)->so_snd.sb_cc == 0) return false;
    return since(tp->t_orphan_acked) < static_cast<uint32_t>(tcp_orphan_persist);
}

// The orphan of acct to reset first, or null.
static tcpcb* victim_of(const uidinfo* acct) {
    tcpcb* taking = nullptr;
    for (tcpcb* tp = tcp_orphans.first(); tp != nullptr; tp = tcp_orphans.next(tp)) {
        if (tcp_socket(tp)->so_acct != acct) continue;
        if (!progressing(tp)) return tp;
        if (taking == nullptr || since(tp->t_orphan_acked) > since(taking->t_orphan_acked)) taking = tp;
    }
    return taking;
}

// The account holding the most orphans (by storage: the most storage).
static const uidinfo* largest_account(bool by_storage) {
    const uidinfo* best = nullptr;
    int64_t most = -1;
    for (tcpcb* tp = tcp_orphans.first(); tp != nullptr; tp = tcp_orphans.next(tp)) {
        const uidinfo* ui = tcp_socket(tp)->so_acct;
        int64_t held = ui == nullptr ? 0 : by_storage ? ui->ui_orphstore : ui->ui_orphans;
        if (held > most) {
            best = ui;
            most = held;
        }
    }
    return best;
}

static bool reset_one_of(const uidinfo* acct) {
    tcpcb* tp = victim_of(acct);
    if (tp == nullptr) return false;
    (void)tcp_drop(tp, ETIMEDOUT);
    return true;
}

static bool reset_one(bool by_storage) {
    return !tcp_orphans.empty() && reset_one_of(largest_account(by_storage));
}

bool tcp_reclaim_orphan() { return reset_one(false); }

// A closed socket whose connection goes on keeps charging its account. A peer that keeps
// connections half-closed (FIN-WAIT-2), in TIME-WAIT or behind a shut window must not pile
// them into the part of the zone kept for processes, nor take another account's room.
void tcp_orphaned(tcpcb* tp) {
    socket* so = tcp_socket(tp);
    tcp_orphans.insert_tail(tp);
    so_set_orphan(so, true);
    tp->t_orphan_una = tp->snd_una;
    tp->t_orphan_since = tp->t_orphan_acked = static_cast<uint32_t>(ticks);
    const uidinfo* acct = so->so_acct;
    const int64_t limit = so->so_sblimit;  // so may go in the loop
    while (acct != nullptr && acct_over(acct, limit)) {
        const bool last = acct->ui_orphans <= 1;  // its going may free the account's record
        if (!reset_one_of(acct) || last) break;
    }
    while ((count_over() || store_over()) && reset_one(!count_over())) {
    }
    if (sozone_short()) (void)tcp_reclaim_orphan();
}

void tcp_orphan_forget(tcpcb* tp) {
    if (!decltype(tcp_orphans)::linked(tp)) return;
    tcp_orphans.remove(tp);
    so_set_orphan(tcp_socket(tp), false);
}

void tcp_orphan_acked(tcpcb* tp) {
    if (decltype(tcp_orphans)::linked(tp)) tp->t_orphan_acked = static_cast<uint32_t>(ticks);
}

// Progress is judged from one persist probe to the next: the peer may take each probe's byte.
bool tcp_orphan_persist_over(tcpcb* tp) {
    if (!decltype(tcp_orphans)::linked(tp)) return false;
    if (tp->snd_una != tp->t_orphan_una) {
        tp->t_orphan_una = tp->snd_una;
        tp->t_orphan_since = static_cast<uint32_t>(ticks);
        return false;
    }
    return since(tp->t_orphan_since) >= static_cast<uint32_t>(tcp_orphan_persist);
}

}  // namespace rk
