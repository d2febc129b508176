// Storage accounts of socket buffers: every mbuf a buffer holds is charged, as the storage it
// takes, to the socket's account (its user's record, or the account of the connections the
// superuser's listeners accepted). Receive and send storage are counted apart and refused
// apart: a receive buffer refuses data (and TCP shuts its window) by receive storage only,
// a sender waits for send storage. Changed at splnet.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/proc/kern_synch.h"
#include "kern/proc/proc.h"
#include "kern/proc/resourcevar.h"
#include "kern/proc/ucred.h"
#include "kern/spl.h"
#include "kern/time/callout.h"

namespace rk {

int64_t sb_user_store;
int64_t sb_user_send;
int32_t sb_orphans;
int64_t sb_orphan_store;
uidinfo sb_peers = {nullptr, nullptr, 0, 0, -1, 1, 0, 0, 0, 0};

// Writers waiting for send storage another buffer holds sleep on this count.
static int sb_send_waiters;
// Sockets polled for writing while short of their account's storage, told once some comes back.
static Tailq<socket, &socket::so_starved> sb_starved;
static bool sb_starved_wake_pending;

// The packet pools, in bytes. Unsized pools (no start-up) bound nothing.
static int64_t pool_storage() {
    return static_cast<int64_t>(nmbufs) * MSIZE + static_cast<int64_t>(nmbclusters) * MCLBYTES;
}

static int64_t pool_share(int divisor) {
    int64_t pools = pool_storage();
    return pools > 0 ? pools / divisor : RLIM_INFINITY;
}

int64_t sb_user_store_max() { return pool_share(2); }
int64_t sb_user_send_max() { return pool_share(4); }
int64_t sb_peers_limit() { return pool_share(8); }

// A user's limit (RLIMIT_SBSIZE) is a quarter of the pools by default.
static void sbsize_default(void*) {
    int64_t pools = pool_storage();
    if (pools > 0 && proc0.p_limit != nullptr) proc0.p_limit->pl_rlimit[RLIMIT_SBSIZE] = {pools / 4, pools / 4};
}
SYSINIT(sbsize_default, STARTUP_MBUF, STARTUP_ORDER_ANY, sbsize_default, nullptr);

// Users but the superuser share the users' part of the pools; the superuser's own sockets and
// the peers' account are held by their own limits alone.
static bool sb_is_user(const uidinfo* ui) { return ui != &sb_peers && ui->ui_uid != 0; }

uidinfo* so_account_for(const socket* head, const cred* cr, bool for_peer) {
    if (cr == nullptr) return nullptr;
    if (for_peer && head != nullptr && head->so_cred != nullptr && head->so_cred->cr_uid == 0) return &sb_peers;
    return cr->cr_uidinfo;
}

// Not from inside the buffer code: another socket's upcall must not run in the middle of this one's.
static void sb_starved_wake(void*) {
    SplGuard g(splnet);
    sb_starved_wake_pending = false;
    while (socket* so = sb_starved.first()) {
        sb_starved.remove(so);
        sowwakeup(so);
    }
}

static void sbstore_given_back() {
    if (sb_send_waiters > 0) wakeup(&sb_send_waiters);
    if (!sb_starved.empty() && !sb_starved_wake_pending) {
        sb_starved_wake_pending = true;
        (void)timeout(sb_starved_wake, nullptr, 1);
    }
}

void so_starve(socket* so) {
    SplGuard g(splnet);
    if (!decltype(sb_starved)::linked(so)) sb_starved.insert_tail(so);
}

void so_unstarve(socket* so) {
    SplGuard g(splnet);
    if (decltype(sb_starved)::linked(so)) sb_starved.remove(so);
}

void sbcharge_store(const sockbuf* sb, const mbuf* m, int sign) {
    socket* so = sb->sb_so;
    if (so == nullptr || so->so_acct == nullptr) return;
    uidinfo* ui = so->so_acct;
    int32_t size = sign * (MSIZE + ((m->m_flags & M_EXT) ? static_cast<int32_t>(m->m_ext.ext_size) : 0));
    if (sb->sb_flags & SB_SND) {
        ui->ui_sbsend += size;
        if (sb_is_user(ui)) sb_user_send += size;
        if (size < 0) sbstore_given_back();
    } else {
        ui->ui_sbstore += size;
        if (sb_is_user(ui)) sb_user_store += size;
    }
    if (so->so_orphan) {
        ui->ui_orphstore += size;
        sb_orphan_store += size;
    }
}

static long room_below(int64_t limit, int64_t used) {
    if (used >= limit) return 0;
    int64_t room = limit - used;
    return room > SB_ROOM_ANY ? SB_ROOM_ANY : static_cast<long>(room);
}

long sbstore_room(const sockbuf* sb) {
    const socket* so = sb->sb_so;
    if (so == nullptr || so->so_acct == nullptr) return SB_ROOM_ANY;
    const uidinfo* ui = so->so_acct;
    if (sb->sb_flags & SB_SND) {
        // Datagrams and records leave at once: only a stream's unsent data waits in the buffer.
        if (so->so_proto == nullptr || (so->so_proto->pr_flags & PR_ATOMIC)) return SB_ROOM_ANY;
        long room = room_below(so->so_sblimit / 2, ui->ui_sbsend);
        if (sb_is_user(ui)) room = min(room, room_below(sb_user_send_max(), sb_user_send));
        return room;
    }
    long room = room_below(so->so_sblimit, ui->ui_sbstore);
    if (sb_is_user(ui)) room = min(room, room_below(sb_user_store_max(), sb_user_store));
    return room;
}

int sbwait_store(sockbuf* sb) {
    sb_send_waiters++;
    // Storage may also come back without a charge going (a limit raised): without a time-out
    // of the socket's own, look again each second.
    int timo = sb->sb_timeo != 0 ? sb->sb_timeo : hz;
    int error = tsleep(&sb_send_waiters, (sb->sb_flags & SB_NOINTR) ? PSOCK : PSOCK | PCATCH, "sbstore", timo);
    sb_send_waiters--;
    return error == EWOULDBLOCK && sb->sb_timeo == 0 ? 0 : error;
}

void sballoc(sockbuf* sb, const mbuf* m) {
    sb->sb_cc += static_cast<uint32_t>(m->m_len);
    sb->sb_mbcnt += MSIZE;
    if (m->m_flags & M_EXT) sb->sb_mbcnt += m->m_ext.ext_size;
    sbcharge_store(sb, m, 1);
}

void sbfree(sockbuf* sb, const mbuf* m) {
    sb->sb_cc -= static_cast<uint32_t>(m->m_len);
    sb->sb_mbcnt -= MSIZE;
    if (m->m_flags & M_EXT) sb->sb_mbcnt -= m->m_ext.ext_size;
    sbcharge_store(sb, m, -1);
}

// ---------------------------------------------------------------- orphans

void so_set_orphan(socket* so, bool on) {
    SplGuard g(splnet);
    if (so->so_orphan == on) return;
    so->so_orphan = on;
    uidinfo* ui = so->so_acct;
    int sign = on ? 1 : -1;
    int64_t held = sign * static_cast<int64_t>(so->so_snd.sb_mbcnt + so->so_rcv.sb_mbcnt);
    sb_orphans += sign;
    sb_orphan_store += held;
    if (ui != nullptr) {
        ui->ui_orphans += sign;
        ui->ui_orphstore += held;
    }
}

int32_t sb_orphans_max() { return max(16, maxsockets / 2); }
int32_t sb_orphans_acct_max() { return max(16, maxsockets / 8); }
int64_t sb_orphan_store_max() { return pool_share(8); }

// An account's orphans may hold a quarter of its limit: half of what its send buffers may.
bool so_orphans_over(const uidinfo* acct, int64_t limit) {
    return acct->ui_orphans > sb_orphans_acct_max() || acct->ui_orphstore > limit / 4;
}

bool sb_orphans_over() { return sb_orphans > sb_orphans_max() || sb_orphan_store > sb_orphan_store_max(); }

}  // namespace rk
