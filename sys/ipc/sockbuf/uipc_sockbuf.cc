// Socket-buffer reservations charged to the socket's user, the buffer I/O lock, sleeping for
// data or space and waking whoever waits, selects, asked for a signal or an upcall.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/event/event.h"
#include "kern/errno.h"
#include "kern/sched/kern_synch.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sig/sigio.h"
#include "kern/sysctl/sysctl.h"
#include "kern/cred/ucred.h"
#include "kern/kernel.h"

namespace rk {

u_long sb_max = 1048576;
u_long sb_efficiency = 8;

SYSCTL_DECL(_kern_ipc);
SYSCTL_ULONG(_kern_ipc, OID_AUTO, maxsockbuf, CTLFLAG_RW, &sb_max, 0);
SYSCTL_ULONG(_kern_ipc, OID_AUTO, sockbuf_waste_factor, CTLFLAG_RW, &sb_efficiency, 0);

constexpr int kDefaultSendLowat = 2048;

int soreserve(socket* so, u_long sndcc, u_long rcvcc) {
    if (sbreserve(&so->so_snd, sndcc, so, nullptr) == 0) return ENOBUFS;
    if (sbreserve(&so->so_rcv, rcvcc, so, nullptr) == 0) {
        sbrelease(&so->so_snd, so);
        return ENOBUFS;
    }
    if (so->so_rcv.sb_lowat == 0) so->so_rcv.sb_lowat = 1;
    if (so->so_snd.sb_lowat == 0) so->so_snd.sb_lowat = kDefaultSendLowat;
    if (static_cast<uint32_t>(so->so_snd.sb_lowat) > so->so_snd.sb_hiwat)
        so->so_snd.sb_lowat = static_cast<int32_t>(so->so_snd.sb_hiwat);
    return 0;
}

static int64_t sbsize_limit(proc* p) {
    if (p == nullptr || p->p_limit == nullptr) return RLIM_INFINITY;
    return p->p_limit->pl_rlimit[RLIMIT_SBSIZE].rlim_cur;
}

// Moves the buffer's high-water mark to cc, charged to the socket's user. A socket made
// without a credential (inside the kernel) charges nobody.
static bool sbcharge(sockbuf* sb, uint32_t cc, socket* so, int64_t limit) {
    uidinfo* ui = so->so_cred != nullptr ? so->so_cred->cr_uidinfo : nullptr;
    if (ui == nullptr) {
        sb->sb_hiwat = cc;
        return true;
    }
    return chgsbsize(ui, &sb->sb_hiwat, cc, limit);
}

// The storage cap counts the mbuf headers as waste: a buffer of cc bytes needs at most
// cc * MSIZE / MCLBYTES more storage, and that must stay within sb_max.
int sbreserve(sockbuf* sb, u_long cc, socket* so, proc* p) {
    if (static_cast<uint64_t>(cc) > static_cast<uint64_t>(sb_max) * MCLBYTES / (MSIZE + MCLBYTES))
        return 0;
    if (!sbcharge(sb, static_cast<uint32_t>(cc), so, sbsize_limit(p))) return 0;
    sb->sb_mbmax = static_cast<uint32_t>(min(static_cast<u_long>(cc) * sb_efficiency, sb_max));
    if (static_cast<uint32_t>(sb->sb_lowat) > sb->sb_hiwat) sb->sb_lowat = static_cast<int32_t>(sb->sb_hiwat);
    return 1;
}

void sbrelease(sockbuf* sb, socket* so) {
    sbflush(sb);
    (void)sbcharge(sb, 0, so, RLIM_INFINITY);
    sb->sb_mbmax = 0;
}

static int sbprio(const sockbuf* sb) { return (sb->sb_flags & SB_NOINTR) ? PSOCK : PSOCK | PCATCH; }

int sbwait(sockbuf* sb) {
    sb->sb_flags |= SB_WAIT;
    return tsleep(&sb->sb_cc, sbprio(sb), "sbwait", sb->sb_timeo);
}

int sb_lock(sockbuf* sb) {
    while (sb->sb_flags & SB_LOCK) {
        sb->sb_flags |= SB_WANT;
        if (int error = tsleep(&sb->sb_flags, sbprio(sb), "sblock", 0)) return error;
    }
    sb->sb_flags |= SB_LOCK;
    return 0;
}

int sblock(sockbuf* sb, int flags) {
    if (!(sb->sb_flags & SB_LOCK)) {
        sb->sb_flags |= SB_LOCK;
        return 0;
    }
    return (flags & MSG_DONTWAIT) ? EWOULDBLOCK : sb_lock(sb);
}

void sbunlock(sockbuf* sb) {
    sb->sb_flags &= ~SB_LOCK;
    if (sb->sb_flags & SB_WANT) {
        sb->sb_flags &= ~SB_WANT;
        wakeup(&sb->sb_flags);
    }
}

void sowakeup(socket* so, sockbuf* sb) {
    selwakeup(&sb->sb_sel);
    sb->sb_flags &= ~SB_SEL;
    if (sb->sb_flags & SB_WAIT) {
        sb->sb_flags &= ~SB_WAIT;
        wakeup(&sb->sb_cc);
    }
    if ((so->so_state & SS_ASYNC) && so->so_sigio != nullptr) pgsigio(so->so_sigio, SIGIO, 0);
    if ((sb->sb_flags & SB_UPCALL) && so->so_upcall != nullptr) so->so_upcall(so, so->so_upcallarg, M_DONTWAIT);
    // Asynchronous I/O does not exist: its hook is empty.
    if (sb->sb_flags & SB_KNOTE) knote(&sb->sb_sel.sel_note, 0);
}

}  // namespace rk
