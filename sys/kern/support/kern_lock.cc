// Lock manager. State changes run in the calling process without interrupt protection; only
// the wait loop holds splhigh between its test and its sleep.
#include "kern/support/lock.h"
#include "kern/spl.h"
#include "kern/errno.h"
#include "kern/sched/kern_synch.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "machine/kstack.h"

namespace rk {

void lockinit(lock* lkp, int prio, const char* wmesg, int timo, uint32_t flags) {
    lkp->lk_flags = flags & LK_EXTFLG_MASK;
    lkp->lk_sharecount = 0;
    lkp->lk_waitcount = 0;
    lkp->lk_exclusivecount = 0;
    lkp->lk_prio = static_cast<uint16_t>(prio);
    lkp->lk_wmesg = wmesg;
    lkp->lk_timo = timo;
    lkp->lk_lockholder = LK_NOPROC;
}

// Sleeps while any of `wanted` is set in the flags.
[[nodiscard]] static int acquire(lock* lkp, uint32_t extflags, uint32_t wanted) {
    if ((extflags & LK_NOWAIT) && (lkp->lk_flags & wanted)) return EBUSY;
    if ((lkp->lk_flags & wanted) == 0) return 0;
    SplGuard g(splhigh);
    while (lkp->lk_flags & wanted) {
        lkp->lk_flags |= LK_WAIT_NONZERO;
        lkp->lk_waitcount++;
        int error = tsleep(lkp, lkp->lk_prio, lkp->lk_wmesg, lkp->lk_timo);
        if (--lkp->lk_waitcount == 0) lkp->lk_flags &= ~LK_WAIT_NONZERO;
        if (error) return error;
        if (extflags & LK_SLEEPFAIL) return ENOLCK;
    }
    return 0;
}

static void shareunlock(lock* lkp) {
    if (lkp->lk_sharecount == 1) {
        lkp->lk_flags &= ~LK_SHARE_NONZERO;
        if (lkp->lk_flags & (LK_WANT_UPGRADE | LK_WANT_EXCL)) wakeup(lkp);
        lkp->lk_sharecount = 0;
    } else if (lkp->lk_sharecount > 0) {
        lkp->lk_sharecount--;
    }
}

static void take_exclusive(lock* lkp, pid_t pid) {
    lkp->lk_flags |= LK_HAVE_EXCL;
    lkp->lk_lockholder = pid;
    if (lkp->lk_exclusivecount != 0) panic("lockmgr: non-zero exclusive count");
    lkp->lk_exclusivecount = 1;
}

static void downgrade(lock* lkp, pid_t pid) {
    if (lkp->lk_lockholder != pid || lkp->lk_exclusivecount == 0)
        panic("lockmgr: not holding exclusive lock");
    lkp->lk_sharecount += lkp->lk_exclusivecount;
    if (lkp->lk_sharecount > 0) lkp->lk_flags |= LK_SHARE_NONZERO;
    lkp->lk_exclusivecount = 0;
    lkp->lk_flags &= ~LK_HAVE_EXCL;
    lkp->lk_lockholder = LK_NOPROC;
    if (lkp->lk_waitcount) wakeup(lkp);
}

static int lock_shared(lock* lkp, uint32_t extflags, pid_t pid, const proc* p) {
    if (lkp->lk_lockholder == pid) {  // a shared request by the holder downgrades
        lkp->lk_sharecount++;
        lkp->lk_flags |= LK_SHARE_NONZERO;
        downgrade(lkp, pid);
        return 0;
    }
    uint32_t wanted = LK_HAVE_EXCL | LK_WANT_EXCL | LK_WANT_UPGRADE;
    if (p != nullptr && (p->p_flag & P_DEADLKTREAT)) wanted = LK_HAVE_EXCL;
    if (int error = acquire(lkp, extflags, wanted)) return error;
    lkp->lk_sharecount++;
    lkp->lk_flags |= LK_SHARE_NONZERO;
    return 0;
}

static int lock_exclusive(lock* lkp, uint32_t extflags, pid_t pid) {
    if (lkp->lk_lockholder == pid && pid != LK_KERNPROC) {
        if ((extflags & (LK_NOWAIT | LK_CANRECURSE)) == 0) panic("lockmgr: locking against myself");
        if (extflags & LK_CANRECURSE) {
            lkp->lk_exclusivecount++;
            return 0;
        }
    }
    if ((extflags & LK_NOWAIT) &&
        (lkp->lk_flags & (LK_HAVE_EXCL | LK_WANT_EXCL | LK_WANT_UPGRADE | LK_SHARE_NONZERO)))
        return EBUSY;
    if (int error = acquire(lkp, extflags, LK_HAVE_EXCL | LK_WANT_EXCL)) return error;
    lkp->lk_flags |= LK_WANT_EXCL;
    int error = acquire(lkp, extflags, LK_WANT_UPGRADE | LK_SHARE_NONZERO);
    lkp->lk_flags &= ~LK_WANT_EXCL;
    if (error) return error;
    take_exclusive(lkp, pid);
    return 0;
}

static int lock_upgrade(lock* lkp, uint32_t extflags, pid_t pid) {
    if (lkp->lk_lockholder == pid || lkp->lk_sharecount <= 0) panic("lockmgr: upgrade exclusive lock");
    shareunlock(lkp);
    if ((extflags & LK_NOWAIT) && ((lkp->lk_flags & LK_WANT_UPGRADE) || lkp->lk_sharecount > 0))
        return EBUSY;
    if ((lkp->lk_flags & LK_WANT_UPGRADE) == 0) {
        lkp->lk_flags |= LK_WANT_UPGRADE;
        int error = acquire(lkp, extflags, LK_SHARE_NONZERO);
        lkp->lk_flags &= ~LK_WANT_UPGRADE;
        if (error) return error;
        take_exclusive(lkp, pid);
        return 0;
    }
    // Someone else is upgrading: this request becomes a plain exclusive one.
    if ((lkp->lk_flags & LK_SHARE_NONZERO) == 0 && (lkp->lk_flags & LK_WAIT_NONZERO)) wakeup(lkp);
    return lock_exclusive(lkp, extflags, pid);
}

static void lock_release(lock* lkp, pid_t pid) {
    if (lkp->lk_exclusivecount != 0) {
        if (lkp->lk_lockholder != pid && lkp->lk_lockholder != LK_KERNPROC)
            panic("lockmgr: pid %d, not %s %d unlocking", pid, "exclusive lock holder", lkp->lk_lockholder);
        if (lkp->lk_exclusivecount == 1) {
            lkp->lk_flags &= ~LK_HAVE_EXCL;
            lkp->lk_lockholder = LK_NOPROC;
            lkp->lk_exclusivecount = 0;
        } else {
            lkp->lk_exclusivecount--;
        }
    } else if (lkp->lk_flags & LK_SHARE_NONZERO) {
        shareunlock(lkp);
    }
    if (lkp->lk_flags & LK_WAIT_NONZERO) wakeup(lkp);
}

static constexpr uint32_t kBusyBits = LK_HAVE_EXCL | LK_WANT_EXCL | LK_WANT_UPGRADE |
                                      LK_SHARE_NONZERO | LK_WAIT_NONZERO;

static int lock_drain(lock* lkp, uint32_t extflags, pid_t pid) {
    if (lkp->lk_lockholder == pid) panic("lockmgr: draining against myself");
    if ((extflags & LK_NOWAIT) && (lkp->lk_flags & kBusyBits)) return EBUSY;
    while (lkp->lk_flags & kBusyBits) {
        lkp->lk_flags |= LK_WAITDRAIN;
        int error = tsleep(&lkp->lk_flags, lkp->lk_prio, lkp->lk_wmesg, lkp->lk_timo);
        if (error) return error;
        if (extflags & LK_SLEEPFAIL) return ENOLCK;
    }
    lkp->lk_flags |= LK_DRAINING;
    take_exclusive(lkp, pid);
    return 0;
}

int lockmgr(lock* lkp, uint32_t flags, void*, proc* p) {
    kstack_probe();
    pid_t pid = p != nullptr ? p->p_pid : LK_KERNPROC;
    // The uncontended exclusive lock and its release, which every vnode lookup takes and
    // drops, without the general paths: the same state changes, nothing to wait for or wake.
    uint32_t type = flags & LK_TYPE_MASK;
    if (type == LK_EXCLUSIVE && (lkp->lk_flags & kBusyBits) == 0 && lkp->lk_lockholder != pid &&
        lkp->lk_exclusivecount == 0) {
        lkp->lk_flags |= LK_HAVE_EXCL;
        lkp->lk_lockholder = pid;
        lkp->lk_exclusivecount = 1;
        return 0;
    }
    if (type == LK_RELEASE && lkp->lk_exclusivecount == 1 && lkp->lk_lockholder == pid &&
        (lkp->lk_flags & (LK_WAIT_NONZERO | LK_WAITDRAIN)) == 0) {
        lkp->lk_flags &= ~LK_HAVE_EXCL;
        lkp->lk_lockholder = LK_NOPROC;
        lkp->lk_exclusivecount = 0;
        return 0;
    }
    uint32_t extflags = (flags | lkp->lk_flags) & LK_EXTFLG_MASK;
    int error = 0;
    switch (type) {
    case LK_SHARED: error = lock_shared(lkp, extflags, pid, p); break;
    case LK_EXCLUSIVE: error = lock_exclusive(lkp, extflags, pid); break;
    case LK_EXCLUPGRADE:
        if (lkp->lk_flags & LK_WANT_UPGRADE) {
            shareunlock(lkp);
            error = EBUSY;
            break;
        }
        error = lock_upgrade(lkp, extflags, pid);
        break;
    case LK_UPGRADE: error = lock_upgrade(lkp, extflags, pid); break;
    case LK_DOWNGRADE: downgrade(lkp, pid); break;
    case LK_RELEASE: lock_release(lkp, pid); break;
    case LK_DRAIN: error = lock_drain(lkp, extflags, pid); break;
    default: panic("lockmgr: unknown locktype request %d", flags & LK_TYPE_MASK);
    }
    if ((lkp->lk_flags & LK_WAITDRAIN) && (lkp->lk_flags & kBusyBits) == 0) {
        lkp->lk_flags &= ~LK_WAITDRAIN;
        wakeup(&lkp->lk_flags);
    }
    return error;
}

int lockstatus(const lock* lkp, const proc* p) {
    if (lkp->lk_exclusivecount != 0)
        return (p != nullptr && lkp->lk_lockholder != p->p_pid) ? LK_EXCLOTHER : int(LK_EXCLUSIVE);
    return lkp->lk_sharecount != 0 ? int(LK_SHARED) : int(LK_UNLOCKED);
}

int lockcount(const lock* lkp) { return lkp->lk_sharecount + lkp->lk_exclusivecount; }

void lockmgr_printinfo(const lock* lkp) {
    if (lkp->lk_sharecount)
        printf(" lock type %s: SHARED (count %d)", lkp->lk_wmesg, lkp->lk_sharecount);
    else if (lkp->lk_flags & LK_HAVE_EXCL)
        printf(" lock type %s: EXCL (count %d) by pid %d", lkp->lk_wmesg, lkp->lk_exclusivecount,
               lkp->lk_lockholder);
    if (lkp->lk_waitcount > 0) printf(" with %d pending", lkp->lk_waitcount);
}

}  // namespace rk
