// Lock manager: sleeping shared/exclusive locks with recursion, upgrade, downgrade and drain,
// for objects held across sleeps (address maps, vnodes, buffers). One processor: no inner
// lock; only the wait loop raises the level. Interrupt handlers never take these locks.
#pragma once

#include "kern/types.h"

namespace rk {

struct proc;

// Requests (low four bits of the flags argument).
enum : uint32_t {
    LK_TYPE_MASK = 0x0000000f,
    LK_SHARED = 1, LK_EXCLUSIVE = 2, LK_UPGRADE = 3, LK_EXCLUPGRADE = 4, LK_DOWNGRADE = 5,
    LK_RELEASE = 6, LK_DRAIN = 7,
    // options, stored at initialisation or given per call
    LK_NOWAIT = 0x10, LK_SLEEPFAIL = 0x20, LK_CANRECURSE = 0x40, LK_NOPAUSE = 0x1000000,
    LK_EXTFLG_MASK = 0x1000070,
    // state bits
    LK_WANT_UPGRADE = 0x100, LK_WANT_EXCL = 0x200, LK_HAVE_EXCL = 0x400, LK_WAITDRAIN = 0x800,
    LK_DRAINING = 0x4000, LK_SHARE_NONZERO = 0x100000, LK_WAIT_NONZERO = 0x200000,
};
// lockstatus results.
constexpr int LK_UNLOCKED = 0, LK_EXCLOTHER = 8;  // besides LK_SHARED, LK_EXCLUSIVE

constexpr pid_t LK_NOPROC = -1;    // no exclusive holder
constexpr pid_t LK_KERNPROC = -2;  // held by the kernel (a request without a process)
constexpr uint32_t P_DEADLKTREAT = 0x800000;  // process flag: shared requests skip waiters

struct lock {
    uint32_t lk_flags;
    int32_t lk_sharecount;
    int32_t lk_waitcount;
    int16_t lk_exclusivecount;
    uint16_t lk_prio;
    const char* lk_wmesg;
    int lk_timo;
    pid_t lk_lockholder;
};

void lockinit(lock* lkp, int prio, const char* wmesg, int timo, uint32_t flags);
// 0, EBUSY (no-wait would block), ENOLCK (slept with fail-after-sleep) or the sleep's error.
[[nodiscard]] int lockmgr(lock* lkp, uint32_t flags, void* interlock, proc* p);
int lockstatus(const lock* lkp, const proc* p);
int lockcount(const lock* lkp);
void lockmgr_printinfo(const lock* lkp);

}  // namespace rk
