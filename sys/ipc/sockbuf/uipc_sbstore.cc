// Storage accounts of socket buffers: every mbuf a buffer holds is charged, as the storage it
// takes, to the socket's account (its user's record, or the record of the service whose
// superuser's listener took the connection). Receive and send storage are counted apart and
// refused apart: a receive buffer refuses data (and TCP shuts its window) by receive storage
// only, a sender waits for send storage. The room a buffer has (sbspace) is decided here
// alone. Changed at splnet.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/time/callout.h"

namespace rk {

int64_t sb_user_store;
int64_t sb_user_send;
int64_t sb_service_store;
int64_t sb_service_send;
int32_t sb_orphans;
int64_t sb_orphan_store;

// Writers waiting for send storage another buffer holds sleep on this count.
static int sb_send_waiters;
// Sockets polled for writing while short of their account's storage, told once some comes back.
static Tailq<socket, &socket::so_starved> sb_starved;
static int sb_starved_count;
static bool sb_starved_wake_pending;

// The packet pools, in bytes. Unsized pools (no start-up) bound nothing.
static int64_t pool_storage() {
    return static_cast<int64_t>(nmbufs) * MSIZE + static_cast<int64_t>(nmbclusters) * MCLBYTES;
}

int64_t sb_pool_share(int divisor) {
    int64_t pools = pool_storage();
    return pools > 0 ? pools / divisor : RLIM_INFINITY;
}

int64_t sb_user_store_max() { return sb_pool_share(2); }
int64_t sb_user_send_max() { return sb_pool_share(4); }
int64_t sb_service_limit() { return sb_pool_share(8); }
// What all services together hold before each is held to its floor, an eighth of its share.
static int64_t sb_services_store_max() { return sb_pool_share(4); }
static int64_t sb_services_send_max() { return sb_pool_share(8); }
constexpr int SERVICE_FLOOR = 8;

// A user's limit (RLIMIT_SBSIZE) is a quarter of the pools by default.
static void sbsize_default(void*) {
    int64_t pools = pool_storage();
    if (pools > 0 && proc0.p_limit != nullptr) proc0.p_limit->pl_rlimit[RLIMIT_SBSIZE] = {pools / 4, pools / 4};
}
SYSINIT(sbsize_default, STARTUP_MBUF, STARTUP_ORDER_ANY, sbsize_default, nullptr);

// ---------------------------------------------------------------- accounts

static bool sb_is_service(const socket* so) { return so->so_svc != nullptr && so->so_acct == &so->so_svc->sv_acct; }

// Users but the superuser share the users' part of the pools; the superuser's own sockets are
// held by its limit alone, services by theirs and the services' part.
static bool sb_is_user(const socket* so) { return !sb_is_service(so) && so->so_acct->ui_uid != 0; }

void so_service_open(socket* so) {
    if (so->so_svc != nullptr || so->so_cred == nullptr || so->so_cred->cr_uid != 0) return;
    auto* sv = static_cast<so_service*>(malloc(sizeof(so_service), M_SOCKET, M_WAITOK | M_ZERO));
    sv->sv_acct.ui_uid = -1;  // nobody's: no process is ever charged here
    sv->sv_acct.ui_ref = 1;
    sv->sv_refs = 1;
    so->so_svc = sv;
}

void so_charge_like(socket* so, socket* head, proc* p) {
    if (p == nullptr && head->so_svc != nullptr) {
        so->so_svc = head->so_svc;
        so->so_svc->sv_refs++;
        so->so_acct = &so->so_svc->sv_acct;
        so->so_sblimit = sb_service_limit();
        return;
    }
    so->so_acct = so->so_cred != nullptr ? so->so_cred->cr_uidinfo : nullptr;
    so->so_sblimit = p != nullptr && p->p_limit != nullptr ? p->p_limit->pl_rlimit[RLIMIT_SBSIZE].rlim_cur
                                                           : head->so_sblimit;
}

void so_service_release(socket* so) {
    so_service* sv = so->so_svc;
    if (sv == nullptr) return;
    so->so_svc = nullptr;
    if (--sv->sv_refs == 0) free(sv, M_SOCKET);
}

// ---------------------------------------------------------------- writers short of storage

// Not from inside the buffer code: another socket's upcall must not run in the middle of this
// one's. A wake-up's filter puts a writer still short back on the list for the next time, so
// a round takes only as many as waited when it began.
static void sb_starved_wake(void*) {
    SplGuard g(splnet);
    sb_starved_wake_pending = false;
    for (int n = sb_starved_count; n > 0; n--) {
        socket* so = sb_starved.first();
        if (so == nullptr) break;
        sb_starved.remove(so);
        sb_starved_count--;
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
    if (decltype(sb_starved)::linked(so) || sbspace(&so->so_snd) >= sbspace_own(&so->so_snd)) return;
    sb_starved.insert_tail(so);
    sb_starved_count++;
}

void so_unstarve(socket* so) {
    SplGuard g(splnet);
    if (!decltype(sb_starved)::linked(so)) return;
    sb_starved.remove(so);
    sb_starved_count--;
}

// ---------------------------------------------------------------- charges and room

void sbcharge_store(const sockbuf* sb, const mbuf* m, int sign) {
    socket* so = sb->sb_so;
    if (so == nullptr || so->so_acct == nullptr) return;
    uidinfo* ui = so->so_acct;
    int32_t size = sign * (MSIZE + ((m->m_flags & M_EXT) ? static_cast<int32_t>(m->m_ext.ext_size) : 0));
    const bool user = sb_is_user(so), service = sb_is_service(so);
    if (sb->sb_flags & SB_SND) {
        ui->ui_sbsend += size;
        if (user) sb_user_send += size;
        if (service) sb_service_send += size;
        if (size < 0) sbstore_given_back();
    } else {
        ui->ui_sbstore += size;
        if (user) sb_user_store += size;
        if (service) sb_service_store += size;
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

// A service's room: within its own share, and within the services' part unless it holds
// less than its floor.
static long service_room(int64_t share, int64_t used, int64_t all_max, int64_t all) {
    long room = room_below(share, used);
    long beside = max(room_below(all_max, all), room_below(share / SERVICE_FLOOR, used));
    return min(room, beside);
}

long sbstore_room(const sockbuf* sb) {
    const socket* so = sb->sb_so;
    if (so == nullptr || so->so_acct == nullptr) return SB_ROOM_ANY;
    const uidinfo* ui = so->so_acct;
    if (sb->sb_flags & SB_SND) {
        // Datagrams and records leave at once: only a stream's unsent data waits in the buffer.
        if (so->so_proto == nullptr || (so->so_proto->pr_flags & PR_ATOMIC)) return SB_ROOM_ANY;
        if (sb_is_service(so)) return service_room(so->so_sblimit / 2, ui->ui_sbsend, sb_services_send_max(), sb_service_send);
        long room = room_below(so->so_sblimit / 2, ui->ui_sbsend);
        if (sb_is_user(so)) room = min(room, room_below(sb_user_send_max(), sb_user_send));
        return room;
    }
    if (sb_is_service(so)) return service_room(so->so_sblimit, ui->ui_sbstore, sb_services_store_max(), sb_service_store);
    long room = room_below(so->so_sblimit, ui->ui_sbstore);
    if (sb_is_user(so)) room = min(room, room_below(sb_user_store_max(), sb_user_store));
    return room;
}

long sbspace(const sockbuf* sb) {
    long own = sbspace_own(sb);
    if (own > 0 && sb->sb_so != nullptr) {
        long room = sbstore_room(sb);
        if (room < own) return room;
    }
    return own;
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

}  // namespace rk
