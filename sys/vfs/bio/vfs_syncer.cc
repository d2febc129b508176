// The syncer wheel and the kernel process "syncer", which writes back one slot of vnodes a
// second. The wheel changes at splbio: buffer completion moves vnodes off it.
#include "vfs/bio/vfs_syncer.h"
#include "kern/kernel.h"
#include "kern/sched/kern_synch.h"
#include "kern/proc/proc.h"
#include "kern/cred/ucred.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/support/eventhandler.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "vfs/bio/buf.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode_if.h"

namespace rk {

SyncerSlot syncer_workitem_pending[SYNCER_MAXDELAY];
int syncer_maxdelay = SYNCER_MAXDELAY, syncer_mask = SYNCER_MAXDELAY - 1, syncer_delayno;
int syncdelay = 30, filedelay = 30, dirdelay = 29, metadelay = 28;
int rushjob, stat_rush_requests;
proc* updateproc;

SYSCTL_INT(_kern, OID_AUTO, filedelay, CTLFLAG_RW, &filedelay, 0);
SYSCTL_INT(_kern, OID_AUTO, dirdelay, CTLFLAG_RW, &dirdelay, 0);
SYSCTL_INT(_kern, OID_AUTO, metadelay, CTLFLAG_RW, &metadelay, 0);
SYSCTL_INT(_debug, OID_AUTO, rush_requests, CTLFLAG_RW, &stat_rush_requests, 0);

constexpr int kSyncerPri = 40;  // PPAUSE

void vn_syncer_add_to_worklist(vnode* vp, int delay) {
    SplGuard g(splbio);
    if (vp->v_flag & VONWORKLIST) SyncerSlot::remove(vp);
    if (delay > syncer_maxdelay - 2) delay = syncer_maxdelay - 2;
    int slot = (syncer_delayno + delay) & syncer_mask;
    syncer_workitem_pending[slot].insert_head(vp);
    vp->v_flag |= VONWORKLIST;
}

// Lazily writes back one vnode taken from the head of slot.
static void sync_one(SyncerSlot* slot, vnode* vp, proc* p) {
    if (VOP_ISLOCKED(vp, nullptr) == 0) {
        if (vn_lock(vp, static_cast<uint32_t>(LK_EXCLUSIVE) | LK_RETRY, p) == 0) {
            (void)VOP_FSYNC(vp, p != nullptr && p->p_cred != nullptr ? p->p_cred->pc_ucred : nullptr, MNT_LAZY, p);
            VOP_UNLOCK(vp, 0, p);
        }
    }
    SplGuard g(splbio);
    if (slot->first() != vp) return;
    if (vp->v_dirtyblkhd.empty() && !vn_isdisk(vp, nullptr))
        panic("sched_sync: fsync failed vp %p tag %d", static_cast<void*>(vp), vp->v_tag);
    // Still first: locked, or still dirty; tried again a full delay later.
    vn_syncer_add_to_worklist(vp, syncdelay);
}

void sched_sync_slot() {
    proc* p = curproc;
    SyncerSlot* slot;
    {
        SplGuard g(splbio);
        slot = &syncer_workitem_pending[syncer_delayno];
        syncer_delayno += 1;
        if (syncer_delayno == syncer_maxdelay) syncer_delayno = 0;
    }
    for (;;) {
        vnode* vp;
        {
            SplGuard g(splbio);
            vp = slot->first();
        }
        if (vp == nullptr) break;
        sync_one(slot, vp, p);
    }
    if (bioops.io_sync != nullptr) bioops.io_sync(nullptr);
}

static void sched_sync(void*) {
    for (;;) {
        kproc_suspend_loop(updateproc);
        time_t starttime = time_second;
        sched_sync_slot();
        if (rushjob > 0) {
            rushjob -= 1;
            continue;
        }
        if (time_second == starttime) {
            tsleep(&lbolt, kSyncerPri, "syncer", 0);
        }
    }
}

static const kproc_desc up_kp = {"syncer", sched_sync, &updateproc};
// The shutdown hook is registered here, not by the process when it first runs: what runs
// later would count as grown at init's first census.
static void syncer_start(void*) {
    kproc_start(&up_kp);
    eventhandler_register(nullptr, "shutdown_pre_sync", shutdown_kproc, updateproc, SHUTDOWN_PRI_LAST);
}
SYSINIT(syncer, STARTUP_SYNCER, STARTUP_ORDER_FIRST, syncer_start, nullptr);

int speedup_syncer() {
    {
        SplGuard g(splhigh);
        if (updateproc != nullptr && updateproc->p_wchan == &lbolt) setrunnable(updateproc);
    }
    if (rushjob < syncdelay / 2) {
        rushjob += 1;
        stat_rush_requests += 1;
        return 1;
    }
    return 0;
}

// Placement of successive syncer vnodes: halving strides over the wheel.
static int sync_start, sync_incr, sync_next;

void syncer_vnode_placement_reset() { sync_start = sync_incr = sync_next = 0; }

int syncer_vnode_next_delay() {
    sync_next += sync_incr;
    if (sync_next == 0 || sync_next > syncer_maxdelay) {
        sync_start /= 2;
        sync_incr /= 2;
        if (sync_start == 0) {
            sync_start = syncer_maxdelay / 2;
            sync_incr = syncer_maxdelay;
        }
        sync_next = sync_start;
    }
    return syncdelay > 0 ? sync_next % syncdelay : 0;
}

// The syncer vnode's operations: a lazy fsync syncs its whole mount.
int sync_fsync(void* v) {
    auto* ap = static_cast<vop_fsync_args*>(v);
    vnode* syncvp = ap->a_vp;
    mount* mp = syncvp->v_mount;
    if (ap->a_waitfor != MNT_LAZY) return 0;
    vn_syncer_add_to_worklist(syncvp, syncdelay);
    if (vfs_busy(mp, LK_NOWAIT, nullptr, ap->a_p) != 0) return 0;
    bool asyncflag = mp->mnt_flag & MNT_ASYNC;
    mp->mnt_flag &= ~MNT_ASYNC;
    vfs_msync(mp, MNT_NOWAIT);
    (void)VFS_SYNC(mp, MNT_LAZY, ap->a_cred, ap->a_p);
    if (asyncflag) mp->mnt_flag |= MNT_ASYNC;
    vfs_unbusy(mp, ap->a_p);
    return 0;
}

int sync_inactive(void* v) {
    vgone(static_cast<vop_inactive_args*>(v)->a_vp);
    return 0;
}

int sync_reclaim(void* v) {
    vnode* vp = static_cast<vop_reclaim_args*>(v)->a_vp;
    SplGuard g(splbio);
    if (vp->v_mount != nullptr) vp->v_mount->mnt_syncer = nullptr;
    if (vp->v_flag & VONWORKLIST) {
        SyncerSlot::remove(vp);
        vp->v_flag &= ~VONWORKLIST;
    }
    return 0;
}

int sync_print(void* v) {
    vnode* vp = static_cast<vop_print_args*>(v)->a_vp;
    printf("syncer vnode");
    if (vp->v_vnlock != nullptr) lockmgr_printinfo(vp->v_vnlock);
    printf("\n");
    return 0;
}

static vop_t** sync_vnodeop_p;
static const vnodeopv_entry_desc sync_vnodeop_entries[] = {
    {&vop_default_desc, vop_eopnotsupp},
    {&vop_close_desc, vop_null},
    {&vop_fsync_desc, sync_fsync},
    {&vop_inactive_desc, sync_inactive},
    {&vop_reclaim_desc, sync_reclaim},
    {&vop_lock_desc, vop_nolock},
    {&vop_unlock_desc, vop_nounlock},
    {&vop_print_desc, sync_print},
    {&vop_islocked_desc, vop_noislocked},
    {nullptr, nullptr},
};
static const vnodeopv_desc sync_vnodeop_opv_desc = {&sync_vnodeop_p, sync_vnodeop_entries};

int vfs_allocate_syncvnode(mount* mp) {
    if (sync_vnodeop_p == nullptr) vfs_add_vnodeops(&sync_vnodeop_opv_desc);
    vnode* vp;
    if (int error = getnewvnode(VT_VFS, mp, sync_vnodeop_p, &vp); error != 0) {
        mp->mnt_syncer = nullptr;
        return error;
    }
    vp->v_type = VNON;
    vn_syncer_add_to_worklist(vp, syncer_vnode_next_delay());
    mp->mnt_syncer = vp;
    return 0;
}

}  // namespace rk
